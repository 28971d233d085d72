// The dashboard over an empty store, before its data arrives and when an API refuses.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newDashboardContext } from './lib/browser.js';
import { CHART_IDS, STAT_IDS, chartData, openDashboard, pager, statCards, waitError, waitText } from './lib/dashboard.js';
import { startReceiver } from './lib/receiver.js';

describe('dashboard over an empty store', () => {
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

  test('before the first answers every card shows an en dash and the log is blank', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await context.route('**/admin/api/**', async (route) => {
      await held;
      await route.continue();
    });
    const page = await context.newPage();
    await page.goto(`${receiver.base}/admin`);

    assert.deepEqual(await statCards(page), Object.fromEntries(STAT_IDS.map((id) => [id, '–'])));
    assert.equal(await page.$eval('#logBody', (b) => b.rows.length), 0);
    assert.deepEqual(await pager(page), { info: '', prev: true, next: true });
    assert.equal(await page.isVisible('#errorBar'), false);
    for (const id of CHART_IDS) {
      assert.equal(await page.$eval(`#${id}`, (c) => c.closest('.card').textContent.trim() !== ''), true, `${id} card keeps its title`);
    }
    assert.equal(await page.evaluate(() => typeof window.Chart), 'undefined', 'chart library not loaded before statistics');

    release();
    await waitText(page, '#pageInfo', '0–0 of 0');
    await context.close();
  });

  test('zero counts, no traversals and a disabled pager', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    await waitText(page, '#statErrorRate', '0.0%');

    assert.deepEqual(await statCards(page), {
      statAllTime: '0', statLast24h: '0', statLast7d: '0', statDomains: '0', statClients: '0', statErrorRate: '0.0%',
    });
    const cells = await page.$$eval('#logBody tr td', (tds) => tds.map((td) => [td.textContent, td.colSpan]));
    assert.deepEqual(cells, [['no traversals', 7]]);
    assert.deepEqual(await pager(page), { info: '0–0 of 0', prev: false, next: false });

    await page.waitForFunction(() => window.Chart?.getChart('typesChart') !== undefined);
    const charts = await chartData(page);
    for (const id of CHART_IDS) assert.deepEqual(charts[id].labels, [], `${id} has no data`);
    assert.equal(await page.isVisible('#errorBar'), false);
    await context.close();
  });

  test('a refused list request names its path and status while the cards still fill', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    await context.route('**/admin/api/traversals?*', (route) => route.fulfill({
      status: 401, contentType: 'application/json', body: '{"error":"authentication required"}',
    }));
    const page = await context.newPage();
    await page.goto(`${receiver.base}/admin`);

    await waitError(page, 'Error: /admin/api/traversals?limit=50&offset=0: HTTP 401');
    await waitText(page, '#statAllTime', '0');
    assert.equal(await page.$eval('#logBody', (b) => b.rows.length), 0, 'the table keeps its (empty) content');
    assert.equal(await page.textContent('#pageInfo'), '');

    // A later successful statistics refresh leaves the error on screen.
    const stats = page.waitForResponse((r) => r.url().includes('/admin/api/stats?days=7') && r.status() === 200);
    await page.selectOption('#daysSelect', '7');
    await stats;
    await page.waitForFunction(() => window.Chart?.getChart('perDayChart') !== undefined);
    await waitError(page, 'Error: /admin/api/traversals?limit=50&offset=0: HTTP 401');
    await context.close();
  });
});
