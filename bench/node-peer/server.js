'use strict';
// POST /webhook as a Node.js user would write it, fastify and one synchronous
// better-sqlite3 connection, with the receiver's rules for the body and its
// schema, pragmas and upserts: the peer of the service in bench/run.sh.
// Environment: PEER_PORT, PEER_SQLITE_PATH (a file name and the service's
// "?_pragma=..." options), PEER_INGEST_TOKEN (a bearer token, when set).
const crypto = require('node:crypto');
const Database = require('better-sqlite3');
const app = require('fastify')({ logger: false, bodyLimit: 1 << 20 });

// The file, then every _pragma value: busy_timeout first, the rest by their trimmed lower-case text.
function openDatabase(path) {
  const q = path.indexOf('?');
  const pragmas = [];
  for (const pair of q > 0 ? path.slice(q + 1).split('&') : []) {
    const eq = pair.indexOf('=') < 0 ? pair.length : pair.indexOf('=');
    try {
      const decode = (s) => decodeURIComponent(s.replace(/\+/g, ' '));
      if (decode(pair.slice(0, eq)) === '_pragma') pragmas.push(decode(pair.slice(eq + 1)));
    } catch {} // a pair that does not decode is skipped
  }
  const key = (p) => (p.trim().toLowerCase().startsWith('busy_timeout') ? '0' : '1') + p.trim().toLowerCase();
  pragmas.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
  const db = new Database(q > 0 ? path.slice(0, q) : path);
  db.exec('pragma journal_size_limit = 67108864');
  for (const p of pragmas) db.exec('pragma ' + p);
  return db;
}

const db = openDatabase(process.env.PEER_SQLITE_PATH);
const count = (sql) => db.prepare(sql).pluck().get();
if (count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'") === 0) db.exec('PRAGMA auto_vacuum = INCREMENTAL');
db.exec(`CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS traversals (id VARCHAR(64) NOT NULL PRIMARY KEY, domain VARCHAR(255) NOT NULL DEFAULT '',
  query_type VARCHAR(16) NOT NULL DEFAULT '', all_roots BOOLEAN NOT NULL DEFAULT 0, client_ip VARCHAR(64) NOT NULL DEFAULT '',
  started_at TEXT NULL, done_at TEXT NULL, duration_ms BIGINT NULL, status VARCHAR(16) NOT NULL DEFAULT '', error TEXT NULL,
  result_count INT NULL, summary TEXT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);`);
for (const [name, columns] of Object.entries({ started_at: 'started_at', domain: 'domain', client_ip: 'client_ip',
  status: 'status', domain_window: 'domain, client_ip, started_at, status', client_ip_window: 'client_ip, started_at',
  status_window: 'status, started_at', window: 'started_at, status, query_type, duration_ms' })) {
  db.exec(`CREATE INDEX IF NOT EXISTS idx_traversals_${name} ON traversals (${columns})`);
}
if (count('SELECT COUNT(*) FROM schema_version') === 0) db.prepare('INSERT INTO schema_version (version) VALUES (?)').run(1);
const upsert = (columns, updates) => db.prepare(`INSERT INTO traversals (${columns.join(', ')}) VALUES (${columns.map(() => '?')})
  ON CONFLICT(id) DO UPDATE SET ${updates.map((c) => `${c}=excluded.${c}`).join(', ')}`);
const insertStart = upsert(['id', 'domain', 'query_type', 'all_roots', 'client_ip', 'started_at', 'status', 'first_seen', 'last_seen'],
  ['domain', 'query_type', 'all_roots', 'client_ip', 'started_at', 'last_seen']);
const insertComplete = upsert(['id', 'domain', 'query_type', 'client_ip', 'started_at', 'done_at', 'duration_ms', 'status', 'error',
  'result_count', 'summary', 'first_seen', 'last_seen'], ['domain', 'query_type', 'client_ip', 'started_at', 'done_at',
  'duration_ms', 'status', 'error', 'result_count', 'summary', 'last_seen']);

// The members each event reads and their types; JSON null leaves a field at its zero value.
const S = 'string', T = 'time', I = 'int64';
const kFields = { start: new Map(Object.entries({ event: S, id: S, domain: S, query_type: S, all_roots: 'bool', client_ip: S,
  started_at: T })), complete: new Map(Object.entries({ event: S, id: S, domain: S, query_type: S, client_ip: S, started_at: T,
  done_at: T, duration_ms: I, status: S, error: S, result_count: I, summary: 'raw JSON' })), name: new Map([['event', S]]) };
const kZero = { string: '', bool: 0, int64: 0, time: null, 'raw JSON': null };
const jsonType = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v === 'boolean' ? 'bool' : typeof v);
const RFC3339 = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?(?:Z|([+-])(\d\d):(\d\d))$/;

// A time as stored: UTC "YYYY-MM-DD HH:MM:SS.ffffff", NULL for the zero time. Date computes in
// the year of the same 400-year calendar cycle from 2000 on, so that years below 100 stay themselves.
function dbTime(field, text) {
  const m = RFC3339.exec(text) || [];
  const [y, mo, d, h, mi, s, , sign, oh, om] = m.slice(1).map((x) => (x === '+' || x === '-' ? x : Number(x)));
  const shift = 2000 + (y % 400) - y;
  if (!m.length || mo < 1 || mo > 12 || d < 1 || d > new Date(Date.UTC(y + shift, mo, 0)).getUTCDate() || h > 23 || mi > 59 ||
      s > 59 || (sign && (oh > 23 || om > 59))) {
    throw `json: invalid time in field ${field}: cannot parse ${JSON.stringify(text)} as an RFC 3339 date-time`;
  }
  const t = new Date(Date.UTC(y + shift, mo - 1, d, h, mi, s) - (sign === '-' ? -1 : 1) * ((oh || 0) * 3600 + (om || 0) * 60) * 1000);
  const year = t.getUTCFullYear() - shift;
  if (year < 1 || year > 9999) throw `json: time in field ${field} is outside the years 0001 to 9999 in UTC`;
  const stored = `${String(year).padStart(4, '0')}-${t.toISOString().slice(5, 19).replace('T', ' ')}.${(m[7] || '').padEnd(6, '0').slice(0, 6)}`;
  return stored === '0001-01-01 00:00:00.000000' && !/[1-9]/.test((m[7] || '').slice(0, 9)) ? null : stored;
}

// The fields of one event from the parsed body: names matched exactly, else without regard to
// letter case (the Kelvin sign and long s included); the first fault of type is thrown. What
// JSON.parse hides is not redone: integers are JavaScript's safe ones (1e3 passes, 2^60 does
// not), a summary is stored as JSON.stringify writes it, and syntax errors keep its wording.
function decode(doc, fields) {
  const out = {};
  for (const [name, type] of fields) out[name] = kZero[type];
  if (doc === null) return out;
  if (jsonType(doc) !== 'object') throw `json: cannot unmarshal ${jsonType(doc)} into an event object`;
  for (const [key, v] of Object.entries(doc)) {
    const name = fields.has(key) ? key : key.toLowerCase().replace(/ſ/g, 's');
    const type = fields.get(name);
    if (!type) continue;
    const got = jsonType(v);
    if (type === 'raw JSON') out[name] = JSON.stringify(v);
    else if (got === 'null') out[name] = kZero[type];
    else if (type === S && got === S) out[name] = v;
    else if (type === 'bool' && got === 'bool') out[name] = v ? 1 : 0;
    else if (type === I && got === 'number' && Number.isSafeInteger(v)) out[name] = v;
    else if (type === T && got === S) out[name] = dbTime(name, v);
    else throw `json: cannot unmarshal ${type === I && got === 'number' ? `number ${v}` : got} into field ${name} of type ${type}`;
  }
  return out;
}

const secretEqual = (a, b) => a.length === b.length && crypto.timingSafeEqual(a, b);
const token = Buffer.from(process.env.PEER_INGEST_TOKEN || '');
function authorize(req, reply, done) {
  const value = req.headers.authorization || '';
  if (!token.length || (value.startsWith('Bearer ') && secretEqual(Buffer.from(value.slice(7)), token))) return done();
  reply.code(401).header('WWW-Authenticate', 'Bearer').send({ error: 'missing or invalid bearer token' });
}

// Every body is read as text, whatever its Content-Type, and parsed here.
app.removeAllContentTypeParsers();
app.addContentTypeParser('*', { parseAs: 'string' }, (req, body, done) => done(null, body));
app.post('/webhook', { onRequest: authorize }, (req, reply) => {
  let doc, name, e;
  try { doc = JSON.parse(typeof req.body === 'string' ? req.body : ''); } catch (err) {
    return reply.code(400).send({ error: 'invalid JSON: ' + err.message });
  }
  try { name = decode(doc, kFields.name).event; } catch (fault) { return reply.code(400).send({ error: 'invalid JSON: ' + fault }); }
  if (name !== 'start' && name !== 'complete') return reply.code(400).send({ error: `unknown event ${JSON.stringify(name)}` });
  try { e = decode(doc, kFields[name]); } catch (fault) {
    return reply.code(400).send({ error: `invalid ${name} event: ${fault}` });
  }
  const now = new Date().toISOString().replace('T', ' ').replace('Z', '000');
  try {
    if (name === 'start') insertStart.run(e.id, e.domain, e.query_type, e.all_roots, e.client_ip, e.started_at, 'running', now, now);
    else insertComplete.run(e.id, e.domain, e.query_type, e.client_ip, e.started_at, e.done_at, e.duration_ms, e.status,
      e.error || null, e.result_count, e.summary, now, now);
  } catch (err) {
    console.error(`peer: store ${name} event: ${err.message}`);
    return reply.code(500).send({ error: 'store event failed' });
  }
  reply.code(204).send();
});

for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => app.close().then(() => { db.close(); process.exit(0); }));
app.listen({ host: '127.0.0.1', port: Number(process.env.PEER_PORT) }).then(() => {
  const versions = `SQLite ${count('SELECT sqlite_version()')}, better-sqlite3 ${require('better-sqlite3/package.json').version}, ` +
    `fastify ${app.version}, Node.js ${process.versions.node}`;
  console.error(`peer listening on 127.0.0.1:${process.env.PEER_PORT} (${versions})`);
}, (err) => { console.error(`peer: listen: ${err.message}`); process.exit(1); });
