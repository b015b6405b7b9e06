// Tests of the test sync server itself: run with `node --test tests/sync-server/`.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import server from './server.js';

let srv;
before(async () => { srv = await server.startSyncServer({ port: 0 }); });
after(async () => { await srv.close(); });
beforeEach(async () => { await call('POST', '/__control/reset'); });

async function call(method, path, { body, token, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  if (body !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(srv.url + path, {
    method, headers: h, body: body === undefined ? undefined : JSON.stringify(body), redirect: 'manual',
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: res.status, text, json, headers: res.headers };
}

async function seed(...users) {
  const r = await call('POST', '/__control/seed', { body: { users } });
  assert.equal(r.status, 200);
  return r.json.users;
}

function payloadOf(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('latin1'));
}

test('sign-up, sign-in and /me; wrong password, taken address and short password are refused', async () => {
  const up = await call('POST', '/api/v1/auth/register', { body: { email: 'ann@example.org', password: 'long enough' } });
  assert.equal(up.status, 201);
  assert.ok(up.json.token);
  assert.equal((await call('POST', '/api/v1/auth/register', { body: { email: 'ANN@example.org', password: 'long enough' } })).status, 409);
  const short = await call('POST', '/api/v1/auth/register', { body: { email: 'bob@example.org', password: 'short' } });
  assert.equal(short.status, 422);
  assert.equal(typeof short.json.message, 'string');

  const bad = await call('POST', '/api/v1/auth/login', { body: { email: 'ann@example.org', password: 'wrong one' } });
  assert.deepEqual([bad.status, bad.json.code], [401, 'INVALID_CREDENTIALS']);
  const login = await call('POST', '/api/v1/auth/login', { body: { email: 'ann@example.org', password: 'long enough' } });
  assert.equal(login.status, 200);
  const me = await call('GET', '/api/v1/me', { token: login.json.token });
  assert.equal(me.json.user.email, 'ann@example.org');
  assert.equal((await call('GET', '/api/v1/me')).status, 401);
  assert.equal((await call('GET', '/api/v1/me', { token: `${login.json.token}x` })).status, 401);
});

test('tokens carry a readable exp; the clock expires them, refresh renews within grace, logout revokes', async () => {
  await call('POST', '/__control/clock', { body: { now: '2026-03-01T12:00:00Z' } });
  const [ann] = await seed({ email: 'ann@example.org', token: { expiresIn: 3600 } });
  assert.equal(payloadOf(ann.token).exp, Date.parse('2026-03-01T13:00:00Z') / 1000);
  assert.equal((await call('GET', '/api/v1/me', { token: ann.token })).status, 200);

  await call('POST', '/__control/clock', { body: { advanceSeconds: 3600 } });
  const expired = await call('GET', '/api/v1/me', { token: ann.token });
  assert.deepEqual([expired.status, expired.json.code], [401, 'TOKEN_EXPIRED']);
  const renewed = await call('POST', '/api/v1/auth/refresh', { token: ann.token });
  assert.equal(renewed.status, 200);
  assert.ok(payloadOf(renewed.json.token).exp > Date.parse('2026-03-01T13:00:00Z') / 1000);

  await call('POST', '/__control/clock', { body: { advanceSeconds: 8 * 86400 } });
  assert.equal((await call('POST', '/api/v1/auth/refresh', { token: ann.token })).json.code, 'TOKEN_EXPIRED');

  const { json: { token } } = await call('POST', '/__control/token', { body: { email: 'ann@example.org' } });
  assert.deepEqual((await call('POST', '/api/v1/auth/logout', { token })).json, { revoked: true });
  assert.equal((await call('GET', '/api/v1/me', { token })).json.code, 'TOKEN_REVOKED');
  assert.equal((await call('POST', '/api/v1/auth/refresh', { token })).json.code, 'TOKEN_REVOKED');
});

test('data is per user: rules, projects, devices and uploads', async () => {
  const [ann, bob] = await seed(
    { email: 'ann@example.org', rules: [{ id: 'r1', ruleType: 'app', matchValue: 'Secret', mode: 'never_sync' }],
      projects: [{ id: 'p1', name: 'Ann', color: null, archived: false, createdAt: null }] },
    { email: 'bob@example.org' },
  );
  assert.equal((await call('GET', '/api/v1/privacy/rules', { token: ann.token })).json.rules.length, 1);
  assert.deepEqual((await call('GET', '/api/v1/privacy/rules', { token: bob.token })).json, { rules: [] });
  assert.deepEqual((await call('GET', '/api/v1/projects', { token: bob.token })).json, { projects: [] });

  const dev = await call('POST', '/api/v1/devices/register', { token: ann.token, body: { name: 'Desk', os: 'Linux', timezone: 'UTC' } });
  assert.equal(dev.status, 201);
  const deviceId = dev.json.device.id;
  const log = (id, appName) => ({ id, appName, windowTitle: 't', startTime: '2026-03-01T10:00:00+00:00',
    endTime: '2026-03-01T10:01:00+00:00', duration: 60 });
  const up = await call('POST', '/api/v1/activity/sync', {
    token: ann.token, body: { deviceId, schemaVersion: 1, logs: [log('a', 'Editor'), log('b', 'TOP SECRET app')] } });
  assert.deepEqual(up.json, { accepted: 1, excluded: 1 });
  // Bob cannot upload with Ann's device.
  const foreign = await call('POST', '/api/v1/activity/sync', { token: bob.token, body: { deviceId, schemaVersion: 1, logs: [] } });
  assert.equal(foreign.status, 404);
  const state = (await call('GET', '/__control/state?email=ann@example.org')).json.users[0];
  assert.deepEqual(state.activity.map((l) => l.id), ['a']);
});

test('time entries: a repeated id answers the same entry; one running timer per user; PATCH closes', async () => {
  const [ann] = await seed({ email: 'ann@example.org' });
  const t = { token: ann.token };
  const open = { id: 'e1', startTime: '2026-03-01T10:00:00+00:00' };
  assert.equal((await call('POST', '/api/v1/time-entries', { ...t, body: open })).status, 201);
  const again = await call('POST', '/api/v1/time-entries', { ...t, body: { ...open, endTime: '2026-03-01T11:00:00+00:00' } });
  assert.equal(again.json.entry.endTime, null);
  const other = await call('POST', '/api/v1/time-entries', { ...t, body: { id: 'e2', startTime: '2026-03-01T10:30:00+00:00' } });
  assert.deepEqual([other.status, other.json.code], [409, 'TIMER_ALREADY_RUNNING']);
  assert.equal((await call('GET', '/api/v1/time-entries/running', t)).json.entry.id, 'e1');
  const patched = await call('PATCH', '/api/v1/time-entries/e1', { ...t, body: { endTime: '2026-03-01T11:00:00+00:00' } });
  assert.equal(patched.json.entry.endTime, '2026-03-01T11:00:00+00:00');
  assert.deepEqual((await call('GET', '/api/v1/time-entries/running', t)).json, { entry: null });
});

test('focus sessions: one running; stop ends it; end times outside the session are refused', async () => {
  await call('POST', '/__control/clock', { body: { now: '2026-03-01T12:00:00Z' } });
  const [ann] = await seed({ email: 'ann@example.org' });
  const t = { token: ann.token };
  const started = await call('POST', '/api/v1/focus/start', { ...t, body: { id: 'f1', plannedMinutes: 25 } });
  assert.equal(started.json.session.startedAt, '2026-03-01T12:00:00.000Z');
  assert.equal((await call('POST', '/api/v1/focus/start', { ...t, body: { id: 'f2' } })).json.code, 'FOCUS_ALREADY_RUNNING');
  await call('POST', '/__control/clock', { body: { advanceSeconds: 600 } });
  const early = await call('POST', '/api/v1/focus/stop', { ...t, body: { endedAt: '2026-03-01T11:00:00+00:00' } });
  assert.equal(early.json.code, 'INVALID_TIME_RANGE');
  const stop = await call('POST', '/api/v1/focus/stop', { ...t, body: { outcome: 'completed', endedAt: '2026-03-01T12:05:00+00:00' } });
  assert.equal(stop.json.session.endedAt, '2026-03-01T12:05:00+00:00');
  assert.equal((await call('POST', '/api/v1/focus/stop', { ...t, body: {} })).json.code, 'NO_RUNNING_FOCUS');
  assert.deepEqual((await call('GET', '/api/v1/focus/current', t)).json, { session: null });
});

test('focus start keeps a sent start time unless it lies in the server future', async () => {
  await call('POST', '/__control/clock', { body: { now: '2026-03-01T12:00:00Z' } });
  const [ann] = await seed({ email: 'ann@example.org' });
  const t = { token: ann.token };
  const cases = [
    ['2026-03-01T11:00:00+00:00', '2026-03-01T11:00:00+00:00'], // published late: its own start
    ['2026-03-01T12:00:00Z', '2026-03-01T12:00:00Z'], // exactly now
    ['2026-03-01T12:00:01Z', '2026-03-01T12:00:00.000Z'], // ahead of the server: its clock
    [undefined, '2026-03-01T12:00:00.000Z'],
  ];
  for (const [i, [sent, kept]] of cases.entries()) {
    const r = await call('POST', '/api/v1/focus/start', { ...t, body: { id: `f${i}`, startedAt: sent } });
    assert.equal(r.json.session.startedAt, kept, String(sent));
    // An end after that start is taken as sent, so the length is the device's own.
    await call('POST', '/__control/clock', { body: { now: '2026-03-01T12:00:01Z' } });
    const stop = await call('POST', '/api/v1/focus/stop', { ...t, body: { endedAt: '2026-03-01T12:00:00.500Z' } });
    assert.equal(stop.json.session.endedAt, '2026-03-01T12:00:00.500Z', String(sent));
    await call('POST', '/__control/clock', { body: { now: '2026-03-01T12:00:00Z' } });
  }
  const bad = await call('POST', '/api/v1/focus/start', { ...t, body: { id: 'fx', startedAt: 'yesterday' } });
  assert.deepEqual([bad.status, bad.json.code], [422, 'VALIDATION']);
});

test('a "domain" rule of just "www." holds back no upload', async () => {
  const [ann] = await seed({ email: 'ann@example.org', rules: [
    { id: 'r1', ruleType: 'domain', matchValue: ' WWW. ', mode: 'never_sync' },
    { id: 'r2', ruleType: 'domain', matchValue: 'www.bank.example', mode: 'never_record' },
  ] });
  const t = { token: ann.token };
  const deviceId = (await call('POST', '/api/v1/devices/register', { ...t, body: { name: 'Desk' } })).json.device.id;
  const log = (id, windowTitle) => ({ id, appName: 'Browser', windowTitle, startTime: '2026-03-01T10:00:00+00:00',
    endTime: '2026-03-01T10:01:00+00:00', duration: 60 });
  const up = await call('POST', '/api/v1/activity/sync', { ...t, body: { deviceId, schemaVersion: 1,
    logs: [log('a', 'www.news.example'), log('b', 'Login — BANK.example')] } });
  assert.deepEqual(up.json, { accepted: 1, excluded: 1 });
});

test('a strict server: an upload over its size is answered 413, one holding a refused log is refused whole', async () => {
  const [ann] = await seed({ email: 'ann@example.org' });
  const t = { token: ann.token };
  const deviceId = (await call('POST', '/api/v1/devices/register', { ...t, body: { name: 'Desk' } })).json.device.id;
  const log = (id) => ({ id, appName: 'Editor', windowTitle: 'notes', startTime: '2026-03-01T10:00:00+00:00',
    endTime: '2026-03-01T10:01:00+00:00', duration: 60 });
  const upload = (...ids) => call('POST', '/api/v1/activity/sync', { ...t, body: { deviceId, schemaVersion: 1, logs: ids.map(log) } });
  const set = await call('POST', '/__control/settings', { body: {
    maxActivityLogs: 2, refuseLogs: [{ id: 'bad' }, { id: 'odd', status: 400, body: 'no thanks' }, { id: '' }],
  } });
  assert.deepEqual([set.json.maxActivityLogs, set.json.refuseLogs], [2, ['bad', 'odd']]);

  for (const [ids, status, text] of [
    [['a', 'b', 'c'], 413, null],
    [['a', 'bad'], 422, '{"code":"LOG_REFUSED","message":"This log cannot be stored."}'],
    [['odd'], 400, 'no thanks'],
    [['a', 'b'], 200, '{"accepted":2,"excluded":0}'],
  ]) {
    const r = await upload(...ids);
    assert.equal(r.status, status, ids.join());
    if (status === 413) assert.equal(r.json.code, 'TOO_LARGE');
    else assert.equal(r.text, text);
  }
  const stored = async () => (await call('GET', '/__control/state')).json.users[0].activity.map((a) => a.id);
  assert.deepEqual(await stored(), ['a', 'b']);

  // Lifted by null and an empty list, and forgotten at a reset.
  await call('POST', '/__control/settings', { body: { maxActivityLogs: null, refuseLogs: [] } });
  assert.equal((await upload('c', 'd', 'bad')).status, 200);
  await call('POST', '/__control/settings', { body: { maxActivityLogs: 1, refuseLogs: [{ id: 'x' }] } });
  await call('POST', '/__control/reset');
  const [bo] = await seed({ email: 'bo@example.org' });
  const device = (await call('POST', '/api/v1/devices/register', { token: bo.token, body: { name: 'Desk' } })).json.device.id;
  const again = await call('POST', '/api/v1/activity/sync', { token: bo.token, body: { deviceId: device, schemaVersion: 1, logs: [log('x'), log('y')] } });
  assert.equal(again.status, 200);
});

test('a server that keeps no old logs refuses whole an upload holding one that starts before its limit', async () => {
  const [ann] = await seed({ email: 'ann@example.org' });
  const t = { token: ann.token };
  const deviceId = (await call('POST', '/api/v1/devices/register', { ...t, body: { name: 'Desk' } })).json.device.id;
  const log = (id, startTime) => ({ id, appName: 'Editor', windowTitle: 'notes', startTime, endTime: '2026-03-01T12:00:00+00:00', duration: 60 });
  const upload = (...logs) => call('POST', '/api/v1/activity/sync', { ...t, body: { deviceId, schemaVersion: 1, logs } });
  const limit = '2026-03-01T10:00:00+01:00';
  const set = await call('POST', '/__control/settings', { body: { refuseLogsBefore: { time: limit } } });
  assert.equal(set.json.refuseLogsBefore, '2026-03-01T09:00:00.000Z');

  const old = log('old', '2026-03-01T08:59:59Z');
  const fresh = log('fresh', '2026-03-01T09:00:00Z');
  const refused = await upload(fresh, old);
  assert.equal(refused.status, 422);
  assert.deepEqual(refused.json, { code: 'LOG_TOO_OLD', message: 'Logs older than 60 days are not accepted.' });
  assert.equal((await upload(fresh)).status, 200);

  // Its own status and words; lifted by null, and forgotten at a reset.
  await call('POST', '/__control/settings', { body: { refuseLogsBefore: { time: limit, status: 400, body: 'too old' } } });
  assert.deepEqual([(await upload(old)).status, (await upload(old)).text], [400, 'too old']);
  const lifted = await call('POST', '/__control/settings', { body: { refuseLogsBefore: null } });
  assert.equal(lifted.json.refuseLogsBefore, null);
  assert.equal((await upload(old)).status, 200);
  await call('POST', '/__control/settings', { body: { refuseLogsBefore: { time: limit } } });
  await call('POST', '/__control/reset');
  const [bo] = await seed({ email: 'bo@example.org' });
  const device = (await call('POST', '/api/v1/devices/register', { token: bo.token, body: { name: 'Desk' } })).json.device.id;
  const again = await call('POST', '/api/v1/activity/sync', { token: bo.token, body: { deviceId: device, schemaVersion: 1, logs: [old] } });
  assert.equal(again.status, 200);
});

test('daily stats and timeline: computed in the user time zone from uploads, or seeded', async () => {
  const [ann] = await seed({ email: 'ann@example.org', timezone: 'America/New_York', categories: { editor: 1, game: -1 },
    goals: [{ id: 'g1', active: true, status: 'hit', metric: 'pulse', target: 40, actual: 38 }] });
  const t = { token: ann.token };
  const deviceId = (await call('POST', '/api/v1/devices/register', { ...t, body: { name: 'Desk' } })).json.device.id;
  const log = (id, appName, start, duration) => ({ id, appName, windowTitle: '', startTime: start, endTime: start, duration });
  await call('POST', '/api/v1/activity/sync', { ...t, body: { deviceId, schemaVersion: 1, logs: [
    log('a', 'Editor', '2026-03-02T03:30:00+00:00', 300), // 22:30 on 1 March in New York
    log('b', 'Game', '2026-03-02T03:40:00+00:00', 100),
    log('c', 'Chat', '2026-03-02T03:50:00+00:00', 100),
  ] } });
  const daily = await call('GET', '/api/v1/stats/daily?from=2026-03-01&to=2026-03-01', t);
  assert.deepEqual(daily.json.days, [{ date: '2026-03-01', pulse: 75, total: 500, uncategorized: 100 }]);
  const timeline = await call('GET', '/api/v1/stats/timeline?from=2026-03-01&to=2026-03-01', t);
  assert.deepEqual(timeline.json.hours, [{ hour: 22, scoredSeconds: 400, pulse: 75 }]);
  assert.equal((await call('GET', '/api/v1/stats/daily?from=2026-3-1&to=2026-03-01', t)).status, 400);

  await seed({ email: 'ann@example.org', daily: [{ date: '2026-03-01', pulse: 12, total: 1, uncategorized: 0 }] });
  assert.equal((await call('GET', '/api/v1/stats/daily?from=2026-03-01&to=2026-03-01', t)).json.days[0].pulse, 12);
  assert.equal((await call('GET', '/api/v1/goals/progress', t)).json.goals[0].id, 'g1');
});

test('faults: one-shot status and raw body, redirect, dropped connection, delay; requests are logged', async () => {
  const [ann] = await seed({ email: 'ann@example.org' });
  const t = { token: ann.token };
  const rules = '/api/v1/privacy/rules';
  await call('POST', '/__control/faults', { body: { path: rules, status: 200, body: '{"rules":[]} trailing' } });
  assert.equal((await call('GET', rules, t)).text, '{"rules":[]} trailing');
  assert.equal((await call('GET', rules, t)).text, '{"rules":[]}'); // the fault was used up

  await call('POST', '/__control/faults', { body: { path: rules, status: 503, body: { code: 'DOWN', message: 'later' }, times: 2 } });
  assert.equal((await call('GET', rules, t)).status, 503);
  assert.equal((await call('GET', rules, t)).json.code, 'DOWN');

  await call('POST', '/__control/faults', { body: { path: rules, redirect: 'http://127.0.0.1:9/elsewhere', status: 307 } });
  const moved = await call('GET', rules, t);
  assert.deepEqual([moved.status, moved.headers.get('location')], [307, 'http://127.0.0.1:9/elsewhere']);

  await call('POST', '/__control/faults', { body: { path: rules, method: 'GET', drop: true } });
  await assert.rejects(call('GET', rules, t));

  await call('POST', '/__control/faults', { body: { path: rules, drop: 'mid-body' } });
  await assert.rejects(call('GET', rules, t));

  await call('DELETE', '/__control/requests');
  await call('POST', '/__control/faults', { body: { path: rules, delayMs: 60000 } });
  const slow = call('GET', rules, t);
  // The server answers other calls while one waits, until the test lets it go.
  assert.equal((await call('GET', '/api/v1/projects', t)).status, 200);
  while (!(await call('GET', '/__control/requests')).json.requests.some((r) => r.path === rules)) { /* not there yet */ }
  assert.deepEqual((await call('POST', '/__control/release')).json, { released: 1 });
  assert.equal((await slow).status, 200);

  await call('DELETE', '/__control/requests');
  await call('GET', '/api/v1/projects');
  const seen = (await call('GET', '/__control/requests')).json.requests;
  assert.equal(seen.length, 1);
  assert.equal(seen[0].path, '/api/v1/projects');
  assert.equal(seen[0].headers.authorization, undefined);
});

test('a fault with a chance answers a seeded share of its requests, the same ones after a reset, and lets the rest pass', async () => {
  const rules = '/api/v1/privacy/rules';
  const statuses = async () => {
    const [ann] = await seed({ email: 'ann@example.org' });
    await call('POST', '/__control/faults', { body: { path: rules, status: 404, body: '', chance: 0.2, seed: 49, times: 1000 } });
    const out = [];
    for (let i = 0; i < 200; i++) out.push((await call('GET', rules, { token: ann.token })).status);
    return out;
  };
  const first = await statuses();
  assert.deepEqual([...new Set(first)].sort(), [200, 404]);
  const missed = first.filter((st) => st === 404).length;
  assert.ok(missed > 20 && missed < 60, `${missed} of 200`);
  await call('POST', '/__control/reset');
  assert.deepEqual(await statuses(), first);
  assert.equal((await call('GET', '/__control/faults')).json.faults[0].times, 1000 - missed);
});

test('the command line writes its URL to the port file and stops when its standard input closes', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'sync-server-'));
  const portFile = join(dir, 'url');
  const script = join(dirname(fileURLToPath(import.meta.url)), 'server.js');
  const child = spawn(process.execPath, [script, '--port', '0', '--port-file', portFile, '--exit-with-stdin'],
    { stdio: ['pipe', 'ignore', 'inherit'] });
  try {
    for (let i = 0; i < 100 && !existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 50));
    const url = readFileSync(portFile, 'utf8').trim();
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal((await fetch(`${url}/__control/clock`)).status, 200);
    const exited = new Promise((r) => child.on('exit', (code) => r(code)));
    child.stdin.end();
    assert.equal(await exited, 0);
  } finally {
    child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
