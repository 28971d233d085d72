// The top-10 bar chart names every bar, however long the names.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newDashboardContext } from './lib/browser.js';
import { openDashboard } from './lib/dashboard.js';
import { ago, complete, startReceiver } from './lib/receiver.js';

// Ten domain names of 8 to 60 characters, the i-th seen 10 - i times.
const NAME_LENGTHS = [8, 13, 19, 25, 31, 36, 42, 48, 54, 60];
const DOMAINS = NAME_LENGTHS.map((n, i) => (`d${i}-` + 'subdomain-'.repeat(6)).slice(0, n - 4) + '.org');

describe('top domains chart', () => {
  let receiver;
  let browser;

  before(async () => {
    receiver = await startReceiver();
    browser = await launchBrowser();
    let n = 0;
    for (const [i, domain] of DOMAINS.entries()) {
      for (let k = 0; k < 10 - i; k++, n++) {
        const startedAt = ago({ minutes: 5 + n });
        await receiver.post(complete({
          id: `top-${n}`, domain, query_type: 'A', client_ip: '198.51.100.9', started_at: startedAt,
          done_at: startedAt, duration_ms: 50, status: 'complete', result_count: 1, summary: {},
        }));
      }
    }
  });

  after(async () => {
    await browser?.close();
    await receiver?.stop();
  });

  test('all ten names are drawn on the axis, long ones shortened, whole in the tooltip', async () => {
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    await page.waitForFunction(() => window.Chart?.getChart('domainsChart')?.data.labels.length === 10);

    const axis = await page.evaluate(() => {
      const chart = Chart.getChart('domainsChart');
      const y = chart.scales.y;
      const ticks = y.ticks.map((t) => t.label);
      const pixels = ticks.map((_, i) => y.getPixelForTick(i));
      // The tooltip of the bar with the longest name.
      const longest = chart.data.labels.reduce((best, l, i, all) => (l.length > all[best].length ? i : best), 0);
      const bar = chart.getDatasetMeta(0).data[longest];
      chart.tooltip.setActiveElements([{ datasetIndex: 0, index: longest }], { x: bar.x, y: bar.y });
      chart.update();
      return {
        labels: [...chart.data.labels],
        ticks,
        spacing: Math.min(...pixels.slice(1).map((p, i) => p - pixels[i])),
        fontSize: y.options.ticks.font?.size ?? Chart.defaults.font.size,
        tooltip: chart.tooltip.title,
        longest: chart.data.labels[longest],
        height: chart.canvas.getBoundingClientRect().height,
      };
    });

    assert.deepEqual(axis.labels, DOMAINS, 'most seen first');
    assert.equal(axis.ticks.length, 10, `ticks drawn: ${JSON.stringify(axis.ticks)}`);
    let shortened = 0;
    for (const [i, tick] of axis.ticks.entries()) {
      const name = DOMAINS[i];
      if (tick === name) continue;
      shortened++;
      assert.ok(tick.endsWith('…') && tick.length < name.length && name.startsWith(tick.slice(0, -1)),
        `tick ${JSON.stringify(tick)} for ${name}`);
    }
    assert.ok(shortened > 0 && shortened < 10, `${shortened} names shortened`);
    assert.ok(axis.spacing >= axis.fontSize, `ticks ${axis.spacing}px apart at a ${axis.fontSize}px font`);
    assert.ok(axis.height <= 260, `chart height ${axis.height}`);
    assert.deepEqual(axis.tooltip, [axis.longest]);
    assert.equal(axis.longest.length, 60);
    await context.close();
  });
});
