// The log's pager and filters: page boundaries, Apply and Enter, unapplied filters,
// date-time bounds and the auto-refresh timer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newDashboardContext, recordAPIRequests } from './lib/browser.js';
import { afterLogRefresh, logRows, openDashboard, pager, waitText } from './lib/dashboard.js';
import { ago, complete, start, startReceiver } from './lib/receiver.js';

// `count` complete traversals under `prefix`, newest first by start time offset `base` minutes.
function batch(prefix, count, base, fields = {}) {
  return Array.from({ length: count }, (_, i) => complete({
    id: `${prefix}-${i}`,
    domain: `${prefix}-${String(i).padStart(2, '0')}.example`,
    started_at: ago({ minutes: base + i }),
    ...fields,
  }));
}

describe('log pager and filters', () => {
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

  test('exactly 50 rows fit one page; a 51st opens a second page', async () => {
    for (const e of batch('page', 50, 100)) await receiver.post(e);
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    assert.deepEqual(await pager(page), { info: '1–50 of 50', prev: false, next: false });
    assert.equal((await logRows(page)).length, 50);

    // The oldest start goes last.
    await receiver.post(complete({ id: 'page-oldest', domain: 'oldest.example', started_at: ago({ days: 2 }) }));
    await afterLogRefresh(page, () => page.reload());
    assert.deepEqual(await pager(page), { info: '1–50 of 51', prev: false, next: true });

    const requests = recordAPIRequests(page);
    await afterLogRefresh(page, () => page.click('#nextPage'));
    assert.deepEqual(await pager(page), { info: '51–51 of 51', prev: true, next: false });
    assert.deepEqual((await logRows(page)).map((r) => r[1]), ['oldest.example']);
    assert.deepEqual(requests, ['/admin/api/traversals?limit=50&offset=50']);

    // A disabled button sends nothing.
    await page.click('#nextPage', { force: true });
    await afterLogRefresh(page, () => page.click('#prevPage'));
    assert.deepEqual(await pager(page), { info: '1–50 of 51', prev: false, next: true });
    assert.deepEqual(requests, ['/admin/api/traversals?limit=50&offset=50', '/admin/api/traversals?limit=50&offset=0']);
    await context.close();
  });

  test('Apply and Enter return to the first page; a selector change alone sends nothing', async () => {
    // 55 failed traversals join the 51 of the first test.
    for (const e of batch('fail', 55, 10, { status: 'error', error: 'timeout' })) await receiver.post(e);
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    assert.deepEqual(await pager(page), { info: '1–50 of 106', prev: false, next: true });
    await afterLogRefresh(page, () => page.click('#nextPage'));
    await afterLogRefresh(page, () => page.click('#nextPage'));
    assert.deepEqual(await pager(page), { info: '101–106 of 106', prev: true, next: false });

    const requests = recordAPIRequests(page);
    await page.selectOption('#filterStatus', 'error');
    await page.fill('#filterDomain', '  fail-  ');
    await page.waitForTimeout(300);
    assert.deepEqual(requests, [], 'changing fields fetches nothing');

    await afterLogRefresh(page, () => page.click('#applyFilters'));
    assert.deepEqual(requests, ['/admin/api/traversals?limit=50&offset=0&domain=fail-&status=error']);
    assert.deepEqual(await pager(page), { info: '1–50 of 55', prev: false, next: true });
    assert.ok((await logRows(page)).every((r) => r[1].startsWith('fail-') && r[3] === 'error'));

    await afterLogRefresh(page, () => page.click('#nextPage'));
    await page.selectOption('#filterStatus', '');
    await page.fill('#filterDomain', 'page 4');
    await afterLogRefresh(page, () => page.press('#filterDomain', 'Enter'));
    assert.equal(requests.at(-1), '/admin/api/traversals?limit=50&offset=0&domain=page+4');
    assert.deepEqual(await pager(page), { info: '0–0 of 0', prev: false, next: false });
    await context.close();
  });

  test('a filter typed but not applied takes effect at the next pager click, on that page', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    assert.deepEqual(await pager(page), { info: '1–50 of 106', prev: false, next: true });

    const requests = recordAPIRequests(page);
    await page.fill('#filterDomain', 'fail-');
    await afterLogRefresh(page, () => page.click('#nextPage'));
    assert.deepEqual(requests, ['/admin/api/traversals?limit=50&offset=50&domain=fail-']);
    assert.deepEqual(await pager(page), { info: '51–55 of 55', prev: true, next: false });
    assert.ok((await logRows(page)).every((r) => r[1].startsWith('fail-')));
    await context.close();
  });

  test('date-time bounds are read in local time and sent as UTC instants', async () => {
    // In a zone ten hours ahead of UTC, 1 March 2025 10:00 local is 00:00 UTC.
    await receiver.post(start({ id: 'bound-before', domain: 'bound.example', started_at: '2025-02-28T23:59:59Z' }));
    await receiver.post(start({ id: 'bound-inside', domain: 'bound.example', started_at: '2025-03-01T00:30:00+00:00' }));
    await receiver.post(start({ id: 'bound-after', domain: 'bound.example', started_at: '2025-03-01T03:00:00Z' }));
    const { context } = await newDashboardContext(browser, receiver, { timezoneId: 'Australia/Brisbane' });
    const page = await openDashboard(context, receiver.base);

    const requests = recordAPIRequests(page);
    await page.fill('#filterFrom', '2025-03-01T10:00');
    await page.fill('#filterTo', '2025-03-01T12:00');
    await afterLogRefresh(page, () => page.click('#applyFilters'));
    assert.deepEqual(requests, [
      '/admin/api/traversals?limit=50&offset=0&from=2025-03-01T00%3A00%3A00.000Z&to=2025-03-01T02%3A00%3A00.000Z',
    ]);
    assert.deepEqual(await pager(page), { info: '1–1 of 1', prev: false, next: false });
    const [row] = await logRows(page);
    assert.deepEqual(row.slice(1, 4), ['bound.example', 'A', 'running']);
    await context.close();
  });

  test('auto-refresh repeats the full refresh every 30 s, starting 30 s after ticking', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(`${receiver.base}/admin`);
    await waitText(page, '#pageInfo', '1–50 of 109');
    await afterLogRefresh(page, () => page.click('#nextPage'));

    const requests = recordAPIRequests(page);
    await page.check('#autoRefresh');
    await page.fill('#filterDomain', 'fail-');
    await page.clock.runFor(29000);
    assert.deepEqual(requests, [], 'nothing at once');

    // The tick applies the typed filter on the current page and clears the error bar.
    await page.evaluate(() => { const bar = document.getElementById('errorBar'); bar.textContent = 'Error: stale'; bar.hidden = false; });
    await afterLogRefresh(page, () => page.clock.runFor(1000));
    assert.deepEqual(requests.sort(), ['/admin/api/stats?days=30', '/admin/api/traversals?limit=50&offset=50&domain=fail-']);
    assert.deepEqual(await pager(page), { info: '51–55 of 55', prev: true, next: false });
    assert.equal(await page.isVisible('#errorBar'), false);

    await afterLogRefresh(page, () => page.clock.runFor(30000));
    assert.equal(requests.length, 4, 'a second tick 30 s later');

    await page.uncheck('#autoRefresh');
    await page.clock.runFor(90000);
    await page.waitForTimeout(300);
    assert.equal(requests.length, 4, 'no tick after clearing');
    await context.close();
  });
});
