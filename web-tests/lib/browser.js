// Headless Debian Chromium through playwright-core, with the chart library's CDN
// address answered from the npm copy of the same release.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { ADMIN_PASSWORD, ADMIN_USER } from './receiver.js';

export const CHROMIUM = '/usr/bin/chromium';
export const CHART_SRC = 'https://cdn.jsdelivr.net/npm/chart.js@4.6.3/dist/chart.umd.min.js';
// The receiver's own copy of the same file, loaded when the CDN fails.
export const CHART_LOCAL_PATH = '/admin/assets/chart.umd.min.js';
export const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');

// The exports map of chart.js hides dist/, so resolve the package and take its folder.
const chartDist = path.dirname(createRequire(import.meta.url).resolve('chart.js'));
export const CHART_BYTES = readFileSync(path.join(chartDist, 'chart.umd.min.js'));
export const CHART_SRI = 'sha384-' + createHash('sha384').update(CHART_BYTES).digest('base64');

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Answers a request for the chart library: 'serve' with the npm bytes, 'tamper'
// with bytes that fail the integrity check, 'abort' as an unreachable host,
// 'pass' by letting it through to the receiver.
export async function answerChart(route, mode) {
  if (mode === 'pass') return route.continue();
  if (mode === 'abort') return route.abort('internetdisconnected');
  const body = mode === 'tamper'
    ? Buffer.concat([CHART_BYTES, Buffer.from('\n/* altered */\n')])
    : CHART_BYTES;
  return route.fulfill({ status: 200, contentType: 'application/javascript; charset=utf-8', body });
}

// Opens a browser context logged in with Basic credentials for the receiver.
// Nothing leaves the machine: every non-loopback request is aborted, except the
// chart library address, which `chart` decides ('serve', 'tamper' or 'abort';
// change it later through the returned setChart). `localChart` decides the
// receiver's own copy the same way ('pass' lets the receiver answer).
export async function newDashboardContext(browser, receiver,
  { chart = 'serve', localChart = 'pass', credentials = true, ...options } = {}) {
  const context = await browser.newContext({
    ...(credentials
      ? { httpCredentials: { username: ADMIN_USER, password: ADMIN_PASSWORD, origin: receiver.base } }
      : {}),
    viewport: { width: 1280, height: 900 },
    ...options,
  });
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort('blockedbyclient'));
  let chartMode = chart;
  const chartRequests = [];
  await context.route(CHART_SRC, (route) => {
    chartRequests.push(chartMode);
    return answerChart(route, chartMode);
  });
  const localChartRequests = [];
  await context.route(receiver.base + CHART_LOCAL_PATH, (route) => {
    localChartRequests.push(localChart);
    return answerChart(route, localChart);
  });
  return {
    context,
    chartRequests,
    localChartRequests,
    setChart(mode) { chartMode = mode; },
  };
}

// Records every API request a page sends, as path plus query.
export function recordAPIRequests(page) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/admin/api/')) seen.push(url.pathname + url.search);
  });
  return seen;
}

export async function saveScreenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
