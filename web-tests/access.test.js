// How the page is served and reached: the document's bytes, and an address with
// the credentials inside it.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newDashboardContext } from './lib/browser.js';
import { logRows, openDashboard, statCards, waitText } from './lib/dashboard.js';
import { ADMIN_PASSWORD, ADMIN_USER, complete, startReceiver } from './lib/receiver.js';

const DOCUMENT = new URL('../internal/receiver/server/dashboard.html', import.meta.url);

describe('dashboard access', () => {
  let receiver;
  let browser;

  before(async () => {
    receiver = await startReceiver();
    browser = await launchBrowser();
    await receiver.post(complete({ id: 'a-1', domain: 'access.example' }));
  });

  after(async () => {
    await browser?.close();
    await receiver?.stop();
  });

  test('/admin and /admin/ serve the source document byte for byte as UTF-8 HTML', async () => {
    const source = await readFile(DOCUMENT);
    const auth = 'Basic ' + Buffer.from(`${ADMIN_USER}:${ADMIN_PASSWORD}`).toString('base64');
    for (const path of ['/admin', '/admin/']) {
      const res = await fetch(receiver.base + path, { headers: { Authorization: auth } });
      assert.equal(res.status, 200, path);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8', path);
      assert.ok(Buffer.from(await res.arrayBuffer()).equals(source), `${path} body equals dashboard.html`);
    }
  });

  test('opened through an address with embedded credentials, the API requests still succeed', async () => {
    const { context } = await newDashboardContext(browser, receiver, { credentials: false });
    const apiStatuses = [];
    context.on('response', (r) => { if (r.url().includes('/admin/api/')) apiStatuses.push(r.status()); });
    const port = new URL(receiver.base).port;
    const page = await openDashboard(context, receiver.base, `http://${ADMIN_USER}:${ADMIN_PASSWORD}@127.0.0.1:${port}/admin`);

    await waitText(page, '#statAllTime', '1');
    await waitText(page, '#pageInfo', '1–1 of 1');
    assert.deepEqual((await logRows(page)).map((r) => r[1]), ['access.example']);
    assert.equal((await statCards(page)).statClients, '1');
    assert.equal(await page.isVisible('#errorBar'), false, await page.textContent('#errorBar'));
    assert.ok(apiStatuses.includes(200));
    await context.close();
  });
});
