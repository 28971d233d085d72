// Reading and waiting on the dashboard page.
import assert from 'node:assert/strict';

export const STAT_IDS = ['statAllTime', 'statLast24h', 'statLast7d', 'statDomains', 'statClients', 'statErrorRate'];
export const CHART_IDS = ['perDayChart', 'statusChart', 'domainsChart', 'typesChart'];

const WAIT_MS = 10000;

// Waits until the element's text equals `expected`; on time-out fails naming what it saw.
export async function waitText(page, selector, expected) {
  try {
    await page.waitForFunction(
      ([sel, exp]) => document.querySelector(sel)?.textContent === exp,
      [selector, expected],
      { timeout: WAIT_MS },
    );
  } catch {
    const actual = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);
    assert.fail(`${selector}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Waits until the error bar shows `expected`.
export async function waitError(page, expected) {
  await waitText(page, '#errorBar', expected);
  assert.equal(await page.isVisible('#errorBar'), true, 'error bar visible');
}

// Opens the dashboard and waits until the first log response has been drawn.
export async function openDashboard(context, base, address = `${base}/admin`) {
  const page = await context.newPage();
  await page.goto(address);
  try {
    await page.waitForFunction(() => document.getElementById('pageInfo').textContent !== '', null, { timeout: WAIT_MS });
  } catch {
    const shown = await page.evaluate(() => document.getElementById('errorBar').textContent);
    assert.fail(`the log never loaded; error bar: ${JSON.stringify(shown)}`);
  }
  return page;
}

// Runs `action` and waits until the log table has been rebuilt by a later response.
export async function afterLogRefresh(page, action) {
  await page.evaluate(() => {
    for (const row of document.getElementById('logBody').rows) row.dataset.stale = '1';
  });
  await action();
  await page.waitForFunction(() => {
    const body = document.getElementById('logBody');
    return body.rows.length > 0 && body.rows[0].dataset.stale === undefined;
  }, null, { timeout: WAIT_MS });
}

export async function statCards(page) {
  return page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])), STAT_IDS);
}

// The cell texts of every data row of the log, in order.
export async function logRows(page) {
  return page.$$eval('#logBody tr.row', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
}

// The pager's range text and which buttons are enabled.
export async function pager(page) {
  return page.evaluate(() => ({
    info: document.getElementById('pageInfo').textContent,
    prev: !document.getElementById('prevPage').disabled,
    next: !document.getElementById('nextPage').disabled,
  }));
}

// Labels and series of every chart drawn so far, keyed by canvas id.
export async function chartData(page) {
  return page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
    const chart = window.Chart?.getChart(id);
    return [id, chart ? { type: chart.config.type, labels: [...chart.data.labels], data: chart.data.datasets.map((d) => [...d.data]) } : null];
  })), CHART_IDS);
}
