// Cards and charts: the chart library from its CDN address, its failures, and the window selector.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { CHART_BYTES, CHART_LOCAL_PATH, CHART_SRC, CHART_SRI, launchBrowser, newDashboardContext, recordAPIRequests, saveScreenshot } from './lib/browser.js';
import { CHART_IDS, chartData, openDashboard, pager, statCards, waitError, waitText } from './lib/dashboard.js';
import { ADMIN_PASSWORD, ADMIN_USER, ago, complete, start, startReceiver } from './lib/receiver.js';

const CHART_ERROR = 'Error: failed to load Chart.js';

// Traversals spread over today, three and ten days ago (ten days lies outside a 7-day window).
function sampleEvents() {
  const events = [];
  const domains = ['example.com', 'example.org', 'wikipedia.org', 'kernel.org', 'debian.org'];
  const types = ['A', 'AAAA', 'MX', 'NS', 'TXT'];
  let n = 0;
  for (const [days, count] of [[0, 9], [3, 5], [10, 4]]) {
    for (let i = 0; i < count; i++, n++) {
      const startedAt = ago({ days, minutes: 30 + i * 7 });
      const fields = {
        id: `c-${n}`,
        domain: domains[n % domains.length],
        query_type: types[(n * 3) % types.length],
        client_ip: `198.51.100.${1 + (n % 4)}`,
        started_at: startedAt,
        done_at: startedAt,
        duration_ms: 40 + n * 97,
        result_count: n % 3,
        summary: { answers: n % 3, servers_queried: 4 + n },
      };
      if (n % 6 === 5) events.push(complete({ ...fields, status: 'error', error: 'SERVFAIL from every server' }));
      else if (n === 7) events.push(start({ id: fields.id, domain: fields.domain, query_type: 'A', client_ip: fields.client_ip, started_at: startedAt }));
      else events.push(complete({ ...fields, status: n === 4 ? 'timeout' : 'complete' }));
    }
  }
  return events;
}

describe('dashboard charts', () => {
  let receiver;
  let browser;
  let events;

  before(async () => {
    receiver = await startReceiver();
    browser = await launchBrowser();
    events = sampleEvents();
    for (const e of events) await receiver.post(e);
  });

  after(async () => {
    await browser?.close();
    await receiver?.stop();
  });

  test('the library from its pinned address passes the integrity check and draws all four charts', async () => {
    const { context, chartRequests } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    await page.waitForFunction(() => window.Chart?.getChart('typesChart') !== undefined);

    assert.deepEqual(chartRequests, ['serve']);
    const script = await page.$eval(`script[src="${CHART_SRC}"]`, (s) => ({ integrity: s.integrity, crossOrigin: s.crossOrigin, inHead: s.parentNode === document.head }));
    assert.deepEqual(script, { integrity: CHART_SRI, crossOrigin: 'anonymous', inHead: true });

    const stats = await (await context.request.get(`${receiver.base}/admin/api/stats?days=30`)).json();
    const charts = await chartData(page);
    assert.deepEqual(charts.perDayChart, {
      type: 'line',
      labels: stats.per_day.map((d) => d.day),
      data: [stats.per_day.map((d) => d.total), stats.per_day.map((d) => d.errors)],
    });
    assert.deepEqual(charts.statusChart.labels, stats.statuses.map((s) => s.name));
    assert.deepEqual(charts.domainsChart.labels, stats.top_domains.map((s) => s.name));
    assert.deepEqual(charts.typesChart.data, [stats.query_types.map((s) => s.count)]);

    const look = await page.evaluate(() => {
      const status = Chart.getChart('statusChart');
      const perDay = Chart.getChart('perDayChart');
      return {
        textColor: Chart.defaults.color,
        borderColor: Chart.defaults.borderColor,
        slices: Object.fromEntries(status.data.labels.map((name, i) => [name, status.data.datasets[0].backgroundColor[i]])),
        lines: perDay.data.datasets.map((d) => [d.label, d.borderColor, d.fill, d.tension]),
        domainsAxis: Chart.getChart('domainsChart').options.indexAxis,
      };
    });
    assert.equal(look.textColor, '#8b8fa8');
    assert.equal(look.borderColor, '#353847');
    assert.deepEqual(look.slices, { complete: '#3ecf8e', error: '#f04438', running: '#38bdf8', timeout: '#f5a623' });
    assert.deepEqual(look.lines, [['traversals', '#4a7cf6', true, 0.25], ['errors', '#f04438', false, 0.25]]);
    assert.equal(look.domainsAxis, 'y');

    // No chart grows past 260px, and the per-day card spans the whole row.
    const heights = await page.$$eval('canvas', (cs) => cs.map((c) => c.getBoundingClientRect().height));
    for (const h of heights) assert.ok(h > 0 && h <= 260, `chart height ${h}`);
    const widths = await page.$$eval('.chart-grid > .card', (cards) => cards.map((c) => c.getBoundingClientRect().width));
    assert.ok(widths[0] > widths[1] * 1.9, `per-day card ${widths[0]}px against ${widths[1]}px`);

    assert.equal(await page.isVisible('#errorBar'), false);
    await saveScreenshot(page, 'dashboard.png');

    // Narrower than two 300px columns, the chart cards stack one under the other.
    await page.setViewportSize({ width: 560, height: 900 });
    const boxes = await page.$$eval('.chart-grid > .card', (cards) => cards.map((c) => c.getBoundingClientRect()).map((r) => [r.x, r.width]));
    for (const box of boxes) assert.deepEqual(box, boxes[0], 'one column');
    await context.close();
  });

  test('the window selector refetches only the statistics and updates the same chart objects', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    await page.waitForFunction(() => window.Chart?.getChart('typesChart') !== undefined);
    const before30 = await chartData(page);
    await page.evaluate((ids) => { window.firstCharts = ids.map((id) => Chart.getChart(id)); }, CHART_IDS);
    const cardsBefore = await statCards(page);
    const requests = recordAPIRequests(page);

    await page.selectOption('#daysSelect', '7');
    await page.waitForFunction((n) => Chart.getChart('perDayChart').data.labels.length < n, before30.perDayChart.labels.length);

    assert.deepEqual(requests, ['/admin/api/stats?days=7']);
    const stats7 = await (await context.request.get(`${receiver.base}/admin/api/stats?days=7`)).json();
    const after7 = await chartData(page);
    assert.deepEqual(after7.perDayChart.labels, stats7.per_day.map((d) => d.day));
    assert.deepEqual(after7.statusChart.labels, stats7.statuses.map((s) => s.name));
    assert.deepEqual(after7.domainsChart.data, [stats7.top_domains.map((s) => s.count)]);
    assert.deepEqual(after7.typesChart.labels, stats7.query_types.map((s) => s.name));
    const same = await page.evaluate((ids) => ids.map((id, i) => Chart.getChart(id) === window.firstCharts[i]), CHART_IDS);
    assert.deepEqual(same, [true, true, true, true], 'charts are updated in place');
    // The cards count fixed spans: the window does not change them.
    assert.deepEqual(await statCards(page), cardsBefore);
    await context.close();
  });

  test('the receiver serves the same bytes as the CDN, cacheable, to the admin only', async () => {
    const url = receiver.base + CHART_LOCAL_PATH;
    const auth = 'Basic ' + Buffer.from(`${ADMIN_USER}:${ADMIN_PASSWORD}`).toString('base64');
    const res = await fetch(url, { headers: { Authorization: auth } });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('cache-control'), 'public, max-age=31536000, immutable');
    assert.equal(res.headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(CHART_BYTES), 'same bytes as the npm package');
    assert.equal((await fetch(url)).status, 401);
  });

  for (const [mode, why] of [['abort', 'unreachable'], ['tamper', 'not matching its digest']]) {
    test(`with the CDN copy ${why} the charts are drawn from the receiver's copy`, async () => {
      const { context, chartRequests, localChartRequests } = await newDashboardContext(browser, receiver, { chart: mode });
      const page = await openDashboard(context, receiver.base);
      await page.waitForFunction(() => window.Chart?.getChart('typesChart') !== undefined);

      assert.deepEqual(chartRequests, [mode]);
      assert.ok(localChartRequests.length > 0, 'the local copy was requested');
      const local = new URL(CHART_LOCAL_PATH, receiver.base).href;
      const scripts = await page.$$eval('script[src]', (ss) => ss.map((s) => ({ src: s.src, integrity: s.integrity })));
      assert.deepEqual(scripts, [{ src: local, integrity: CHART_SRI }], 'only the local element stays');
      const stats = await (await context.request.get(`${receiver.base}/admin/api/stats?days=30`)).json();
      assert.deepEqual((await chartData(page)).domainsChart.labels, stats.top_domains.map((s) => s.name));
      assert.equal(await page.isVisible('#errorBar'), false);
      await context.close();
    });
  }

  for (const [mode, why] of [['abort', 'unreachable'], ['tamper', 'failing the integrity check']]) {
    test(`with both copies ${why} everything but the charts works, and a window change retries`, async () => {
      const { context, chartRequests, localChartRequests, setChart } =
        await newDashboardContext(browser, receiver, { chart: mode, localChart: mode });
      const page = await openDashboard(context, receiver.base);

      await waitError(page, CHART_ERROR);
      assert.equal(await page.evaluate(() => typeof window.Chart), 'undefined', 'no library runs');
      assert.deepEqual(await statCards(page), {
        statAllTime: String(events.length), statLast24h: '9', statLast7d: '14', statDomains: '5', statClients: '4',
        statErrorRate: (100 * events.filter((e) => e.status === 'error').length / events.length).toFixed(1) + '%',
      });
      assert.deepEqual(await pager(page), { info: `1–${events.length} of ${events.length}`, prev: false, next: false });
      await page.click('#logBody tr.row');
      assert.equal(await page.isVisible('#logBody tr.detail'), true, 'detail rows open');
      const filtered = page.waitForResponse((r) => r.url().includes('domain=kernel.org'));
      await page.fill('#filterDomain', 'kernel.org');
      await page.click('#applyFilters');
      await filtered;
      await waitText(page, '#pageInfo', `1–${events.filter((e) => e.domain === 'kernel.org').length} of ${events.filter((e) => e.domain === 'kernel.org').length}`);

      // The next window change loads the library again, now served intact.
      setChart('serve');
      await page.selectOption('#daysSelect', '90');
      await page.waitForFunction(() => window.Chart?.getChart('typesChart') !== undefined);
      assert.deepEqual(chartRequests, [mode, 'serve']);
      assert.deepEqual(localChartRequests, [mode], 'the local copy only after the CDN failed');
      assert.equal(await page.$$eval(`script[src="${CHART_SRC}"]`, (s) => s.length), 1, 'the failed element is gone');
      assert.equal(await page.$$eval('script[src]', (s) => s.length), 1, 'the failed local element is gone');
      // Only the start of a full refresh hides the bar.
      await waitError(page, CHART_ERROR);
      await context.close();
    });
  }
});
