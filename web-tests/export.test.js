// The log card's "Export CSV" link: it carries the applied filters, and the
// file it downloads holds exactly the filtered rows.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newDashboardContext } from './lib/browser.js';
import { afterLogRefresh, logRows, openDashboard } from './lib/dashboard.js';
import { ago, complete, startReceiver } from './lib/receiver.js';

// Records of RFC 4180 text: quoted fields may hold commas, line breaks and doubled quotes.
function parseCSV(text) {
  const records = [];
  let record = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      record.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      record.push(field);
      records.push(record);
      record = [];
      field = '';
      i++;
    } else {
      field += c;
    }
  }
  assert.equal(field + record.join(''), '', 'the text ends with a whole record');
  return records;
}

describe('export link', () => {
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

  test('"Export CSV" downloads the rows of the applied filters', async () => {
    const events = [
      complete({ id: 'x-1', domain: 'keep, "quoted".example', status: 'error', error: '=cmd|line\nbreak', started_at: ago({ minutes: 1 }) }),
      complete({ id: 'x-2', domain: 'keep.example', status: 'complete', started_at: ago({ minutes: 2 }) }),
      complete({ id: 'x-3', domain: 'keep-ünï.example', status: 'error', error: 'timeout', started_at: ago({ minutes: 3 }) }),
      complete({ id: 'x-4', domain: 'other.example', status: 'error', started_at: ago({ minutes: 4 }) }),
    ];
    for (const e of events) await receiver.post(e);
    const { context } = await newDashboardContext(browser, receiver);
    const page = await openDashboard(context, receiver.base);
    assert.equal(await page.getAttribute('#exportCSV', 'href'), '/admin/api/export?format=csv');

    await page.fill('#filterDomain', 'keep');
    await page.selectOption('#filterStatus', 'error');
    await afterLogRefresh(page, () => page.click('#applyFilters'));
    assert.deepEqual((await logRows(page)).map((r) => r[1]), ['keep, "quoted".example', 'keep-ünï.example']);
    assert.equal(await page.getAttribute('#exportCSV', 'href'), '/admin/api/export?format=csv&domain=keep&status=error');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportCSV')]);
    assert.equal(download.suggestedFilename(), 'traversals.csv');
    const records = parseCSV(await readFile(await download.path(), 'utf8'));
    assert.deepEqual(records[0].slice(0, 3), ['id', 'domain', 'query_type']);
    const errorColumn = records[0].indexOf('error');
    assert.deepEqual(records.slice(1).map((r) => [r[0], r[1], r[errorColumn]]), [
      ['x-1', 'keep, "quoted".example', "'=cmd|line\nbreak"],
      ['x-3', 'keep-ünï.example', 'timeout'],
    ]);
    await context.close();
  });
});
