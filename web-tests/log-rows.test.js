// What a log row shows: durations, result counts, status chips, literal text,
// detail rows; and the error-rate card.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newDashboardContext } from './lib/browser.js';
import { afterLogRefresh, logRows, openDashboard, waitText } from './lib/dashboard.js';
import { ago, complete, start, startReceiver } from './lib/receiver.js';

const MARKUP_DOMAIN = '<img src=x onerror="window.injected=1">&amp;\'q\'.example';

describe('log rows', () => {
  let receiver;
  let browser;

  before(async () => {
    receiver = await startReceiver();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await receiver?.stop();
  });

  test('one failed traversal of one gives an error rate of 100.0%', async () => {
    await receiver.post(complete({ id: 'r-error', domain: 'error.example', status: 'error', error: 'SERVFAIL', started_at: ago({ minutes: 1 }) }));
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    await waitText(page, '#statErrorRate', '100.0%');
    await context.close();
  });

  test('durations, result counts, chips and the 12.5% error rate', async () => {
    // Start times set the row order: r-running is newest, r-error (above) oldest.
    const events = [
      start({ id: 'r-running', domain: 'running.example', started_at: ago({ minutes: 0 }) }),
      complete({ id: 'r-zero', domain: 'zero.example', duration_ms: 0, result_count: 0, started_at: ago({ minutes: 0.1 }), summary: { answers: [], note: 'nothing' } }),
      complete({ id: 'r-999', domain: 'd999.example', duration_ms: 999, result_count: 3, started_at: ago({ minutes: 0.2 }) }),
      complete({ id: 'r-1000', domain: 'd1000.example', duration_ms: 1000, started_at: ago({ minutes: 0.3 }), summary: null }),
      complete({ id: 'r-1500', domain: 'd1500.example', duration_ms: 1500, started_at: ago({ minutes: 0.4 }) }),
      complete({ id: 'r-timeout', domain: 'timeout.example', status: 'timeout', started_at: ago({ minutes: 0.5 }) }),
      complete({ id: 'r-markup', domain: MARKUP_DOMAIN, query_type: '<b>MX</b>', status: '<i>odd</i>', started_at: ago({ minutes: 0.6 }) }),
    ];
    for (const e of events) await receiver.post(e);
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    await waitText(page, '#statErrorRate', '12.5%');

    const rows = await logRows(page);
    const byDomain = Object.fromEntries(rows.map((r) => [r[1], { type: r[2], status: r[3], duration: r[4], results: r[6] }]));
    assert.deepEqual(byDomain['running.example'], { type: 'A', status: 'running', duration: '—', results: '—' });
    assert.deepEqual(byDomain['zero.example'], { type: 'A', status: 'complete', duration: '0 ms', results: '0' });
    assert.deepEqual(byDomain['d999.example'], { type: 'A', status: 'complete', duration: '999 ms', results: '3' });
    assert.deepEqual(byDomain['d1000.example'].duration, '1.00 s');
    assert.deepEqual(byDomain['d1500.example'].duration, '1.50 s');
    assert.deepEqual(byDomain[MARKUP_DOMAIN], { type: '<b>MX</b>', status: '<i>odd</i>', duration: '120 ms', results: '1' });
    assert.deepEqual(rows.map((r) => r[1]).slice(0, 2), ['running.example', 'zero.example'], 'newest start first');
    for (const r of rows) assert.notEqual(r[0], '—', 'every row has a received time');

    // Markup from the API stays text.
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.$$eval('#logBody img, #logBody b, #logBody i', (els) => els.length), 0);

    const chipLook = (domain) => page.evaluate((d) => {
      const row = [...document.querySelectorAll('#logBody tr.row')].find((r) => r.cells[1].textContent === d);
      const chip = row.cells[3].querySelector('.chip');
      const style = getComputedStyle(chip);
      return { color: style.color, background: style.backgroundColor };
    }, domain);
    const completeChip = await chipLook('zero.example');
    assert.equal(completeChip.color, 'rgb(62, 207, 142)');
    assert.match(completeChip.background, /\/ 0\.15\)$|, 0\.15\)$/, 'its own colour at 15% behind it');
    assert.equal((await chipLook('error.example')).color, 'rgb(240, 68, 56)');
    assert.equal((await chipLook('running.example')).color, 'rgb(56, 189, 248)');
    for (const d of ['timeout.example', MARKUP_DOMAIN]) {
      assert.deepEqual(await chipLook(d), { color: 'rgb(232, 234, 240)', background: 'rgba(0, 0, 0, 0)' }, `${d} chip is plain`);
    }
    await context.close();
  });

  test('a row click toggles its detail: the summary when there is one, else the whole item', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    const list = await (await context.request.get(`${receiver.base}/admin/api/traversals`)).json();
    const item = (id) => list.items.find((i) => i.id === id);
    const row = (domain) => page.locator('#logBody tr.row', { has: page.locator('td', { hasText: domain }) });
    const detailOf = (domain) => row(domain).locator('xpath=following-sibling::tr[1]');

    await row('zero.example').click();
    await row('running.example').click();
    await row('d1000.example').click();
    assert.equal(await detailOf('zero.example').isVisible(), true);
    assert.equal(await detailOf('zero.example').locator('pre').textContent(), JSON.stringify({ answers: [], note: 'nothing' }, null, 2));
    // A start without completion, and a summary of null, print the whole item.
    assert.equal(await detailOf('running.example').locator('pre').textContent(), JSON.stringify(item('r-running'), null, 2));
    assert.equal(await detailOf('d1000.example').locator('pre').textContent(), JSON.stringify(item('r-1000'), null, 2));
    assert.equal(await detailOf('d999.example').isVisible(), false, 'an unclicked row stays closed');
    assert.equal(await detailOf('zero.example').locator('td').getAttribute('colspan'), '7');

    await row('zero.example').click();
    assert.equal(await detailOf('zero.example').isVisible(), false, 'a second click closes');
    assert.equal(await detailOf('running.example').isVisible(), true, 'others stay open');

    // A log refresh rebuilds the rows, all closed.
    await afterLogRefresh(page, () => page.click('#applyFilters'));
    assert.equal(await page.locator('#logBody tr.detail:visible').count(), 0);
    await context.close();
  });
});
