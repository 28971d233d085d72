// Starts the real receiver binary on a free loopback port with a fresh SQLite
// file, and feeds it events through its webhook.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const ADMIN_USER = 'admin';
export const ADMIN_PASSWORD = 'browser-test-pw';

const START_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 20000;
const START_LINE =
  /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Tarnwick receiver v\S+ listening on (127\.0\.0\.1:\d+), storing to sqlite (.+)$/;

// Launches TARNWICK_BINARY and resolves once its start line names the bound port.
// The returned handle offers base (the service's origin), post(event), stop().
export async function startReceiver() {
  const binary = process.env.TARNWICK_BINARY;
  if (!binary) throw new Error('TARNWICK_BINARY must name the tarnwick-receiver binary');
  const dir = await mkdtemp(path.join(tmpdir(), 'dashboard-test-'));
  const dbPath = path.join(dir, 't.db');

  // Only the variables of this test reach the service; inherited RECEIVER_* settings would change it.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('RECEIVER_')));
  Object.assign(env, {
    RECEIVER_ADDR: '127.0.0.1:0',
    RECEIVER_ADMIN_USER: ADMIN_USER,
    RECEIVER_ADMIN_PASSWORD: ADMIN_PASSWORD,
    RECEIVER_SQLITE_PATH: dbPath,
  });
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  let stderr = '';
  const address = await new Promise((resolve, reject) => {
    let pending = '';
    let settled = false;
    const timer = setTimeout(() => fail(`no start line within ${START_TIMEOUT_MS} ms`), START_TIMEOUT_MS);
    function fail(why) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`receiver did not start: ${why}\nstderr:\n${stderr}`));
    }
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      pending += chunk;
      // Only whole lines are matched; a partial line waits for its end.
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl).replace(/\r$/, '');
        pending = pending.slice(nl + 1);
        const m = START_LINE.exec(line);
        if (m && !settled) {
          settled = true;
          clearTimeout(timer);
          resolve(m[1]);
          return;
        }
      }
    });
    child.once('error', (err) => fail(err.message));
    exited.then(({ code, signal }) => fail(`exited with ${signal ?? code}`));
  });

  const base = `http://${address}`;
  return {
    base,
    port: Number(address.split(':')[1]),
    dbPath,
    stderr: () => stderr,

    // Posts one webhook event and insists on the 204 of a recorded event.
    async post(event) {
      const res = await fetch(`${base}/webhook`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(event),
      });
      if (res.status !== 204) {
        throw new Error(`POST /webhook ${JSON.stringify(event)}: HTTP ${res.status} ${await res.text()}`);
      }
    },

    // Sends SIGTERM, waits for the exit and removes the database directory.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      const result = await exited;
      clearTimeout(timer);
      await rm(dir, { recursive: true, force: true });
      return result;
    },
  };
}

// A point in time `days` whole days and `minutes` minutes before now, as RFC 3339 UTC text.
export function ago({ days = 0, minutes = 0 } = {}) {
  return new Date(Date.now() - days * 86400000 - minutes * 60000).toISOString();
}

// A complete event with sensible defaults, overridden by `fields`.
export function complete(fields) {
  return {
    event: 'complete',
    query_type: 'A',
    client_ip: '192.0.2.10',
    started_at: ago({ minutes: 5 }),
    done_at: ago({ minutes: 4 }),
    duration_ms: 120,
    status: 'complete',
    result_count: 1,
    ...fields,
  };
}

// A start event with sensible defaults, overridden by `fields`.
export function start(fields) {
  return {
    event: 'start',
    query_type: 'A',
    all_roots: false,
    client_ip: '192.0.2.10',
    started_at: ago({ minutes: 5 }),
    ...fields,
  };
}
