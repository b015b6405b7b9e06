#!/usr/bin/env node
// A real sync server on loopback for the tests of the native privacy-rule
// refresh and of the page's sync. It speaks the calls under /api/v1 with
// per-user data and JWT-shaped bearer tokens, and has a small control interface
// under /__control for tests (seeding, clock, one-shot faults, request log).
// Node's own http module only: nothing from a registry. See README.md.
'use strict';

const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const API = '/api/v1';
const CONTROL = '/__control';
const MAX_REQUEST_BODY = 16 * 1024 * 1024;
const DAY_MS = 86_400_000;

// ---------- small helpers ----------

function b64url(data) {
  return Buffer.from(data).toString('base64url');
}

function isText(v) {
  return typeof v === 'string';
}

function isNonEmptyText(v) {
  return typeof v === 'string' && v.trim() !== '';
}

function parseTime(text) {
  if (!isText(text)) return null;
  // RFC 3339 only: a date, "T", a time and an offset.
  if (!/^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.test(text)) return null;
  const ms = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isFinite(ms) ? ms : null;
}

function isDateText(text) {
  return isText(text) && /^\d{4}-\d{2}-\d{2}$/.test(text) && Number.isFinite(Date.parse(`${text}T00:00:00Z`));
}

function nextDate(date) {
  return new Date(Date.parse(`${date}T00:00:00Z`) + DAY_MS).toISOString().slice(0, 10);
}

// The calendar date and hour of an instant in a time zone ("UTC" when the zone
// is unknown to this Node).
function localDayHour(ms, timeZone) {
  let fmt;
  try {
    fmt = new Intl.DateTimeFormat('en-CA', {
      timeZone: timeZone || 'UTC', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', hourCycle: 'h23',
    });
  } catch {
    fmt = new Intl.DateTimeFormat('en-CA', {
      timeZone: 'UTC', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', hourCycle: 'h23',
    });
  }
  const parts = Object.fromEntries(fmt.formatToParts(new Date(ms)).map((p) => [p.type, p.value]));
  return { date: `${parts.year}-${parts.month}-${parts.day}`, hour: Number(parts.hour) };
}

// The same reading of a rule as the page's matcher: trimmed, lower-cased
// substring tests on the application name or the window title.
function ruleMatches(rule, appName, windowTitle) {
  const value = String(rule.matchValue ?? '').trim().toLowerCase();
  if (value === '') return false;
  const type = String(rule.ruleType ?? '').trim().toLowerCase();
  if (type === 'app') return String(appName ?? '').trim().toLowerCase().includes(value);
  if (type === 'domain') {
    // "www." alone names no site: it would otherwise hold back every log.
    const domain = value.startsWith('www.') ? value.slice(4) : value;
    return domain !== '' && String(windowTitle ?? '').trim().toLowerCase().includes(domain);
  }
  return false;
}

function hashPassword(password, salt) {
  return crypto.scryptSync(password, salt, 32).toString('hex');
}

class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// ---------- the server's state ----------

class SyncState {
  constructor() {
    this.secret = crypto.randomBytes(32);
    this.reset();
  }

  reset() {
    this.release();
    this.users = new Map(); // email (lower case) -> user
    this.usersById = new Map();
    this.revoked = new Set(); // token ids
    this.fixedNow = null; // ms since the epoch, or null for the real clock
    this.clockOffset = 0;
    this.faults = [];
    this.requests = [];
    this.tokenLifetimeSeconds = 30 * 86400;
    this.refreshGraceSeconds = 7 * 86400;
    this.nextFaultId = 1;
    this.refusedLogs = new Map(); // log id -> {status, body}: an upload holding it is refused whole
    this.maxActivityLogs = null; // an upload of more logs is answered 413
    this.oldLogs = null; // {before (ms), status, body}: an upload holding a log that starts earlier is refused whole
  }

  // Ends every delay of a fault that is still waiting; answers how many.
  release() {
    const waiting = [...(this.held ?? [])];
    this.held = new Set();
    for (const done of waiting) done();
    return waiting.length;
  }

  now() {
    return (this.fixedNow ?? Date.now()) + this.clockOffset;
  }

  nowText() {
    return new Date(this.now()).toISOString();
  }

  // Creates the user, or updates the fields given for an existing one.
  upsertUser(entry) {
    if (!entry || !isNonEmptyText(entry.email)) throw new HttpError(400, 'VALIDATION', 'A user needs an email.');
    const key = entry.email.trim().toLowerCase();
    let user = this.users.get(key);
    if (!user) {
      user = {
        id: entry.id ?? crypto.randomUUID(),
        email: entry.email.trim(),
        name: '',
        timezone: 'UTC',
        salt: crypto.randomBytes(16).toString('hex'),
        passwordHash: '',
        rules: [],
        projects: [],
        goals: [],
        daily: {}, // date -> day entry that overrides the computed one
        timeline: {}, // date -> hours list that overrides the computed one
        categories: {}, // lower-cased application name -> weight from -1 to 1
        devices: [],
        activity: new Map(),
        timeEntries: new Map(),
        focusSessions: new Map(),
        createdAt: this.nowText(),
      };
      this.users.set(key, user);
      this.usersById.set(user.id, user);
    }
    if (entry.password !== undefined) user.passwordHash = hashPassword(String(entry.password), user.salt);
    for (const field of ['name', 'timezone', 'rules', 'projects', 'goals', 'categories']) {
      if (entry[field] !== undefined) user[field] = entry[field];
    }
    if (Array.isArray(entry.daily)) for (const d of entry.daily) user.daily[d.date] = d;
    if (entry.timeline && typeof entry.timeline === 'object') {
      for (const [date, hours] of Object.entries(entry.timeline)) user.timeline[date] = hours;
    }
    if (Array.isArray(entry.timeEntries)) for (const e of entry.timeEntries) user.timeEntries.set(e.id, { ...e });
    if (Array.isArray(entry.focusSessions)) for (const s of entry.focusSessions) user.focusSessions.set(s.id, { ...s });
    return user;
  }

  userByEmail(email) {
    return isText(email) ? this.users.get(email.trim().toLowerCase()) : undefined;
  }

  // A JWT-shaped token: base64url header, payload {sub, iat, exp, jti} and an
  // HMAC-SHA256 signature, so the page can read "exp" from the second segment.
  issueToken(user, { exp, expiresIn } = {}) {
    const iat = Math.floor(this.now() / 1000);
    const payload = {
      sub: user.id,
      iat,
      exp: exp ?? iat + (expiresIn ?? this.tokenLifetimeSeconds),
      jti: crypto.randomUUID(),
    };
    const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const body = b64url(JSON.stringify(payload));
    const sig = crypto.createHmac('sha256', this.secret).update(`${head}.${body}`).digest('base64url');
    return `${head}.${body}.${sig}`;
  }

  // Reads a token: null when it is not one of ours, else {user, payload}.
  readToken(token) {
    const parts = String(token).split('.');
    if (parts.length !== 3) return null;
    const expected = crypto.createHmac('sha256', this.secret).update(`${parts[0]}.${parts[1]}`).digest();
    let given;
    try {
      given = Buffer.from(parts[2], 'base64url');
    } catch {
      return null;
    }
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return null;
    let payload;
    try {
      payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
      return null;
    }
    const user = this.usersById.get(payload.sub);
    return user ? { user, payload } : null;
  }

  // The user of a request's bearer token, or an HttpError.
  authenticate(req, { graceSeconds = 0 } = {}) {
    const header = req.headers.authorization;
    const m = /^Bearer (.+)$/.exec(header ?? '');
    if (!m) throw new HttpError(401, 'UNAUTHORIZED', 'Sign in to continue.');
    const read = this.readToken(m[1].trim());
    if (!read) throw new HttpError(401, 'INVALID_TOKEN', 'This token is not valid.');
    if (this.revoked.has(read.payload.jti)) throw new HttpError(401, 'TOKEN_REVOKED', 'This session was signed out.');
    if ((read.payload.exp + graceSeconds) * 1000 <= this.now()) {
      throw new HttpError(401, 'TOKEN_EXPIRED', 'This session has expired.');
    }
    return read;
  }
}

// ---------- the API ----------

function publicUser(user) {
  return { id: user.id, name: user.name, email: user.email, timezone: user.timezone };
}

function runningEntry(user) {
  for (const e of user.timeEntries.values()) if (e.endTime == null) return e;
  return null;
}

function currentSession(user) {
  for (const s of user.focusSessions.values()) if (s.endedAt == null) return s;
  return null;
}

// Seconds per day and hour from the uploaded blocks, in the user's time zone;
// a block counts on the day and hour in which it starts.
function computeStats(user, from, to) {
  const days = new Map();
  const hours = new Map();
  for (const log of user.activity.values()) {
    const start = parseTime(log.startTime);
    if (start == null) continue;
    const { date, hour } = localDayHour(start, user.timezone);
    if (date < from || date > to) continue;
    const seconds = Number.isFinite(log.duration) ? log.duration : 0;
    const weight = user.categories[String(log.appName ?? '').trim().toLowerCase()];
    for (const [map, key] of [[days, date], [hours, hour]]) {
      const acc = map.get(key) ?? { total: 0, scored: 0, weighted: 0 };
      acc.total += seconds;
      if (typeof weight === 'number') {
        acc.scored += seconds;
        acc.weighted += weight * seconds;
      }
      map.set(key, acc);
    }
  }
  const pulse = (acc) => (acc.scored > 0 ? Math.round(50 + (50 * acc.weighted) / acc.scored) : 0);
  return { days, hours, pulse };
}

function dateRange(query) {
  const from = query.get('from');
  const to = query.get('to');
  if (!isDateText(from) || !isDateText(to) || from > to) {
    throw new HttpError(400, 'INVALID_RANGE', 'Give "from" and "to" as YYYY-MM-DD, from not after to.');
  }
  return { from, to };
}

function requireObject(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new HttpError(400, 'INVALID_BODY', 'The body must be a JSON object.');
  }
  return body;
}

function optionalText(body, key) {
  const v = body[key];
  if (v !== undefined && v !== null && !isText(v)) throw new HttpError(422, 'VALIDATION', `"${key}" must be a text.`);
  return v ?? null;
}

const routes = [];
function route(method, pattern, handler, { auth = true } = {}) {
  const names = [];
  const re = new RegExp(`^${API}${pattern.replace(/:(\w+)/g, (_, n) => { names.push(n); return '([^/]+)'; })}$`);
  routes.push({ method, re, names, handler, auth });
}

route('POST', '/auth/register', (s, { body }) => {
  requireObject(body);
  const { email, password } = body;
  if (!isText(email) || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim())) {
    throw new HttpError(422, 'VALIDATION', 'Enter a valid email address.');
  }
  if (!isText(password) || password.length < 8) {
    throw new HttpError(422, 'VALIDATION', 'Use a password of at least 8 characters.');
  }
  if (s.userByEmail(email)) throw new HttpError(409, 'EMAIL_TAKEN', 'There is already an account with that email.');
  const user = s.upsertUser({ email, password });
  return [201, { token: s.issueToken(user), user: publicUser(user) }];
}, { auth: false });

route('POST', '/auth/login', (s, { body }) => {
  requireObject(body);
  const user = s.userByEmail(body.email);
  if (!user || !isText(body.password) || user.passwordHash === '' ||
      hashPassword(body.password, user.salt) !== user.passwordHash) {
    throw new HttpError(401, 'INVALID_CREDENTIALS', 'Invalid email or password.');
  }
  return [200, { token: s.issueToken(user), user: publicUser(user) }];
}, { auth: false });

route('GET', '/me', (s, { user }) => [200, { user: publicUser(user) }]);

route('POST', '/auth/refresh', (s, { req }) => {
  const { user } = s.authenticate(req, { graceSeconds: s.refreshGraceSeconds });
  return [200, { token: s.issueToken(user) }];
}, { auth: false });

route('POST', '/auth/logout', (s, { payload }) => {
  s.revoked.add(payload.jti);
  return [200, { revoked: true }];
});

route('POST', '/devices/register', (s, { user, body }) => {
  requireObject(body);
  if (!isNonEmptyText(body.name)) throw new HttpError(422, 'VALIDATION', 'A device needs a name.');
  const device = {
    id: crypto.randomUUID(),
    name: body.name,
    os: optionalText(body, 'os'),
    timezone: optionalText(body, 'timezone'),
    createdAt: s.nowText(),
  };
  user.devices.push(device);
  return [201, { device }];
});

route('GET', '/privacy/rules', (s, { user }) => [200, { rules: user.rules }]);

// What a strict server does with content it will not take: a request over its
// size is answered 413, and one holding a log it refuses is refused whole.
function refuseUpload(s, logs) {
  if (s.maxActivityLogs !== null && logs.length > s.maxActivityLogs) {
    throw new HttpError(413, 'TOO_LARGE', `At most ${s.maxActivityLogs} logs per request.`);
  }
  for (const log of logs) {
    const refusal = s.refusedLogs.get(log?.id);
    if (refusal) return refusal;
    const start = parseTime(log?.startTime);
    if (s.oldLogs && start !== null && start < s.oldLogs.before) return s.oldLogs;
  }
  return null;
}

route('POST', '/activity/sync', (s, { user, body }) => {
  requireObject(body);
  if (Array.isArray(body.logs)) {
    const refusal = refuseUpload(s, body.logs);
    if (refusal) return [refusal.status, refusal.body];
  }
  if (!user.devices.some((d) => d.id === body.deviceId)) {
    throw new HttpError(404, 'UNKNOWN_DEVICE', 'This device is not registered.');
  }
  if (body.schemaVersion !== 1) throw new HttpError(400, 'SCHEMA_VERSION', 'Only schema version 1 is understood.');
  if (!Array.isArray(body.logs)) throw new HttpError(422, 'VALIDATION', '"logs" must be a list.');
  for (const log of body.logs) {
    if (!log || !isNonEmptyText(log.id) || !isText(log.appName) || !isText(log.windowTitle) ||
        parseTime(log.startTime) == null || parseTime(log.endTime) == null || !Number.isInteger(log.duration)) {
      throw new HttpError(422, 'VALIDATION', 'Every log needs id, appName, windowTitle, startTime, endTime and duration.');
    }
  }
  let accepted = 0;
  let excluded = 0;
  for (const log of body.logs) {
    const held = user.rules.some((r) => (r.mode === 'never_record' || r.mode === 'never_sync') &&
                                          ruleMatches(r, log.appName, log.windowTitle));
    if (held) {
      excluded += 1;
      continue;
    }
    user.activity.set(log.id, { ...log, deviceId: body.deviceId, receivedAt: s.nowText() });
    accepted += 1;
  }
  return [200, { accepted, excluded }];
});

route('GET', '/projects', (s, { user }) => [200, { projects: user.projects }]);

route('GET', '/time-entries/running', (s, { user }) => [200, { entry: runningEntry(user) }]);

route('POST', '/time-entries', (s, { user, body }) => {
  requireObject(body);
  if (!isNonEmptyText(body.id)) throw new HttpError(422, 'VALIDATION', 'A time entry needs an id.');
  const existing = user.timeEntries.get(body.id);
  if (existing) return [200, { entry: existing }]; // the same entry, open or closed
  const start = parseTime(body.startTime);
  if (start == null) throw new HttpError(422, 'VALIDATION', '"startTime" must be an RFC 3339 time.');
  const endTime = optionalText(body, 'endTime');
  if (endTime !== null) {
    const end = parseTime(endTime);
    if (end == null || end < start) throw new HttpError(422, 'INVALID_TIME_RANGE', 'The entry ends before it starts.');
  } else if (runningEntry(user)) {
    throw new HttpError(409, 'TIMER_ALREADY_RUNNING', 'Another timer is already running.');
  }
  const entry = {
    id: body.id,
    userId: user.id,
    projectId: optionalText(body, 'projectId'),
    description: optionalText(body, 'description'),
    startTime: body.startTime,
    endTime,
    createdAt: s.nowText(),
  };
  user.timeEntries.set(entry.id, entry);
  return [201, { entry }];
});

route('PATCH', '/time-entries/:id', (s, { user, body, params }) => {
  requireObject(body);
  const entry = user.timeEntries.get(params.id);
  if (!entry) throw new HttpError(404, 'NOT_FOUND', 'No such time entry.');
  const end = parseTime(body.endTime);
  if (end == null) throw new HttpError(422, 'VALIDATION', '"endTime" must be an RFC 3339 time.');
  if (end < parseTime(entry.startTime)) throw new HttpError(422, 'INVALID_TIME_RANGE', 'The entry ends before it starts.');
  entry.endTime = body.endTime;
  return [200, { entry }];
});

route('GET', '/focus/current', (s, { user }) => [200, { session: currentSession(user) }]);

route('POST', '/focus/start', (s, { user, body }) => {
  requireObject(body);
  if (!isNonEmptyText(body.id)) throw new HttpError(422, 'VALIDATION', 'A focus session needs an id.');
  const existing = user.focusSessions.get(body.id);
  if (existing) return [200, { session: existing }];
  if (currentSession(user)) throw new HttpError(409, 'FOCUS_ALREADY_RUNNING', 'Another focus session is already running.');
  if (body.blocklist !== undefined && !Array.isArray(body.blocklist)) {
    throw new HttpError(422, 'VALIDATION', '"blocklist" must be a list.');
  }
  if (body.plannedMinutes !== undefined && body.plannedMinutes !== null && !Number.isInteger(body.plannedMinutes)) {
    throw new HttpError(422, 'VALIDATION', '"plannedMinutes" must be a whole number.');
  }
  // A session published after it began sends its own start; one that would lie in
  // the server's future (a device clock ahead of ours) starts at the server's now.
  let startedAt = s.nowText();
  if (body.startedAt !== undefined && body.startedAt !== null) {
    const start = parseTime(body.startedAt);
    if (start == null) throw new HttpError(422, 'VALIDATION', '"startedAt" must be an RFC 3339 time.');
    if (start <= s.now()) startedAt = body.startedAt;
  }
  const session = {
    id: body.id,
    userId: user.id,
    deviceId: optionalText(body, 'deviceId'),
    startedAt,
    endedAt: null,
    plannedMinutes: body.plannedMinutes ?? null,
    blocklist: body.blocklist ?? [],
    outcome: null,
  };
  user.focusSessions.set(session.id, session);
  return [201, { session }];
});

route('POST', '/focus/stop', (s, { user, body }) => {
  requireObject(body);
  const session = currentSession(user);
  if (!session) throw new HttpError(409, 'NO_RUNNING_FOCUS', 'No focus session is running.');
  let endedAt = s.nowText();
  if (body.endedAt !== undefined && body.endedAt !== null) {
    const end = parseTime(body.endedAt);
    if (end == null || end <= parseTime(session.startedAt) || end > s.now()) {
      throw new HttpError(422, 'INVALID_TIME_RANGE', 'The end time is not within the session.');
    }
    endedAt = body.endedAt;
  }
  session.endedAt = endedAt;
  session.outcome = optionalText(body, 'outcome');
  return [200, { session }];
});

route('GET', '/stats/daily', (s, { user, query }) => {
  const { from, to } = dateRange(query);
  const stats = computeStats(user, from, to);
  const days = [];
  for (let d = from; d <= to; d = nextDate(d)) {
    if (user.daily[d]) days.push(user.daily[d]);
    else if (stats.days.has(d)) {
      const acc = stats.days.get(d);
      days.push({ date: d, pulse: stats.pulse(acc), total: acc.total, uncategorized: acc.total - acc.scored });
    }
  }
  return [200, { days }];
});

route('GET', '/stats/timeline', (s, { user, query }) => {
  const { from, to } = dateRange(query);
  if (from === to && user.timeline[from]) return [200, { hours: user.timeline[from] }];
  const stats = computeStats(user, from, to);
  const hours = [...stats.hours.entries()].sort((a, b) => a[0] - b[0])
    .map(([hour, acc]) => ({ hour, scoredSeconds: acc.scored, pulse: stats.pulse(acc) }));
  return [200, { hours }];
});

route('GET', '/goals/progress', (s, { user }) => [200, { goals: user.goals }]);

// ---------- the control interface ----------

function dumpUser(user) {
  return {
    ...publicUser(user),
    rules: user.rules,
    projects: user.projects,
    goals: user.goals,
    devices: user.devices,
    activity: [...user.activity.values()],
    timeEntries: [...user.timeEntries.values()],
    focusSessions: [...user.focusSessions.values()],
  };
}

function control(s, method, name, body, query) {
  const key = `${method} ${name}`;
  switch (key) {
    case 'POST /reset':
      s.reset();
      return [200, { ok: true }];
    case 'POST /seed': {
      requireObject(body);
      const users = (body.users ?? []).map((entry) => {
        const user = s.upsertUser(entry);
        return { id: user.id, email: user.email, token: s.issueToken(user, entry.token ?? {}) };
      });
      return [200, { users }];
    }
    case 'POST /token': {
      requireObject(body);
      const user = s.userByEmail(body.email);
      if (!user) throw new HttpError(404, 'NOT_FOUND', 'No such user.');
      return [200, { token: s.issueToken(user, body) }];
    }
    case 'POST /revoke': {
      requireObject(body);
      const read = s.readToken(body.token ?? '');
      if (!read) throw new HttpError(400, 'INVALID_TOKEN', 'Not a token of this server.');
      s.revoked.add(read.payload.jti);
      return [200, { ok: true }];
    }
    case 'GET /state': {
      const email = query.get('email');
      const users = [...s.users.values()].filter((u) => !email || u.email.toLowerCase() === email.toLowerCase());
      return [200, { now: s.nowText(), users: users.map(dumpUser) }];
    }
    case 'POST /release':
      return [200, { released: s.release() }];
    case 'GET /clock':
      return [200, { now: s.nowText() }];
    case 'POST /clock': {
      requireObject(body);
      if (body.now !== undefined) {
        if (body.now === null) s.fixedNow = null;
        else {
          const ms = parseTime(body.now);
          if (ms == null) throw new HttpError(400, 'VALIDATION', '"now" must be an RFC 3339 time or null.');
          s.fixedNow = ms;
          s.clockOffset = 0;
        }
      }
      if (Number.isFinite(body.advanceSeconds)) s.clockOffset += body.advanceSeconds * 1000;
      return [200, { now: s.nowText() }];
    }
    case 'POST /settings': {
      requireObject(body);
      if (Number.isFinite(body.tokenLifetimeSeconds)) s.tokenLifetimeSeconds = body.tokenLifetimeSeconds;
      if (Number.isFinite(body.refreshGraceSeconds)) s.refreshGraceSeconds = body.refreshGraceSeconds;
      if (body.maxActivityLogs !== undefined) {
        s.maxActivityLogs = Number.isInteger(body.maxActivityLogs) && body.maxActivityLogs > 0 ? body.maxActivityLogs : null;
      }
      if (Array.isArray(body.refuseLogs)) {
        s.refusedLogs = new Map(body.refuseLogs.filter((r) => r && isNonEmptyText(r.id)).map((r) => [r.id, {
          status: Number.isInteger(r.status) ? r.status : 422,
          body: r.body ?? { code: 'LOG_REFUSED', message: 'This log cannot be stored.' },
        }]));
      }
      if (body.refuseLogsBefore !== undefined) {
        const r = body.refuseLogsBefore;
        const before = parseTime(r?.time);
        s.oldLogs = before === null ? null : {
          before,
          status: Number.isInteger(r.status) ? r.status : 422,
          body: r.body ?? { code: 'LOG_TOO_OLD', message: 'Logs older than 60 days are not accepted.' },
        };
      }
      return [200, {
        tokenLifetimeSeconds: s.tokenLifetimeSeconds,
        refreshGraceSeconds: s.refreshGraceSeconds,
        maxActivityLogs: s.maxActivityLogs,
        refuseLogs: [...s.refusedLogs.keys()],
        refuseLogsBefore: s.oldLogs === null ? null : new Date(s.oldLogs.before).toISOString(),
      }];
    }
    case 'POST /faults': {
      requireObject(body);
      if (!isNonEmptyText(body.path)) throw new HttpError(400, 'VALIDATION', 'A fault needs a "path".');
      const fault = { id: s.nextFaultId++, times: 1, ...body };
      if (typeof fault.chance === 'number') Object.defineProperty(fault, 'draw', { value: seededDraws(fault.seed ?? 1) });
      s.faults.push(fault);
      return [200, { id: fault.id }];
    }
    case 'GET /faults':
      return [200, { faults: s.faults }];
    case 'DELETE /faults':
      s.faults = [];
      return [200, { ok: true }];
    case 'GET /requests':
      return [200, { requests: s.requests }];
    case 'DELETE /requests':
      s.requests = [];
      return [200, { ok: true }];
    default:
      throw new HttpError(404, 'NOT_FOUND', `No control call ${key}.`);
  }
}

// ---------- the HTTP frame ----------

function send(res, status, payload, extraHeaders = {}) {
  const headers = { 'Access-Control-Allow-Origin': '*', ...extraHeaders };
  let text = '';
  if (payload !== undefined && status !== 204 && status !== 304) {
    text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
      headers['Content-Type'] = typeof payload === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
    }
  }
  headers['Content-Length'] = Buffer.byteLength(text);
  res.writeHead(status, headers);
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_REQUEST_BODY) {
        reject(new HttpError(413, 'TOO_LARGE', 'The request body is too large.'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// The draws of a fault with a `chance`: a generator seeded by its `seed`, so
// that a test's run of faults repeats (mulberry32).
function seededDraws(seed) {
  let a = Number(seed) | 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function takeFault(s, method, pathname) {
  // A fault with a chance lets the requests it does not draw pass on, to a
  // later fault or to the route.
  const i = s.faults.findIndex((f) => f.path === pathname && (!f.method || f.method.toUpperCase() === method)
    && (typeof f.chance !== 'number' || f.draw() < f.chance));
  if (i < 0) return null;
  const fault = s.faults[i];
  fault.times -= 1;
  if (fault.times <= 0) s.faults.splice(i, 1);
  return fault;
}

// Plays a fault. Returns true when the request has been answered (or dropped).
async function playFault(s, fault, req, res) {
  if (Number.isFinite(fault.delayMs) && fault.delayMs > 0) {
    await new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        s.held.delete(done);
        resolve();
      };
      const timer = setTimeout(done, fault.delayMs);
      s.held.add(done);
    });
    if (req.socket.destroyed) return true;
  }
  if (fault.drop === true) {
    req.socket.destroy();
    return true;
  }
  const body = fault.body === undefined ? '' : (typeof fault.body === 'string' ? fault.body : JSON.stringify(fault.body));
  if (fault.drop === 'mid-body') {
    // Promise a whole body, send half of it, then hang up.
    const full = body === '' ? '{"rules":[]}' : body;
    res.writeHead(fault.status ?? 200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(full) });
    res.write(full.slice(0, Math.floor(full.length / 2)));
    setImmediate(() => req.socket.destroy());
    return true;
  }
  if (isText(fault.redirect)) {
    send(res, fault.status ?? 302, '', { Location: fault.redirect, ...(fault.headers ?? {}) });
    return true;
  }
  if (fault.status !== undefined || fault.body !== undefined) {
    const headers = { ...(fault.headers ?? {}) };
    if (typeof fault.body !== 'string' && fault.body !== undefined && !headers['Content-Type']) {
      headers['Content-Type'] = 'application/json';
    }
    send(res, fault.status ?? 200, body, headers);
    return true;
  }
  return false; // a delay alone: answer normally afterwards
}

function createSyncServer() {
  const state = new SyncState();

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://loopback');
    const method = req.method.toUpperCase();
    try {
      if (method === 'OPTIONS') {
        send(res, 204, undefined, {
          'Access-Control-Allow-Methods': 'GET, POST, PATCH, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': 'Authorization, Content-Type',
          'Access-Control-Max-Age': '600',
        });
        return;
      }
      const text = await readBody(req);

      if (url.pathname.startsWith(`${CONTROL}/`)) {
        const body = text === '' ? {} : JSON.parse(text);
        const [status, payload] = control(state, method, url.pathname.slice(CONTROL.length), body, url.searchParams);
        send(res, status, payload);
        return;
      }

      state.requests.push({ method, path: req.url, headers: { ...req.headers }, body: text, at: state.nowText() });

      const fault = takeFault(state, method, url.pathname);
      if (fault && (await playFault(state, fault, req, res))) return;

      const found = routes.find((r) => r.method === method && r.re.test(url.pathname));
      if (!found) {
        const known = routes.some((r) => r.re.test(url.pathname));
        throw known ? new HttpError(405, 'METHOD_NOT_ALLOWED', 'Method not allowed.')
          : new HttpError(404, 'NOT_FOUND', 'Not found.');
      }
      const params = {};
      const m = found.re.exec(url.pathname);
      found.names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });

      let body = null;
      if (text !== '') {
        try {
          body = JSON.parse(text);
        } catch {
          throw new HttpError(400, 'INVALID_JSON', 'The body is not JSON.');
        }
      }
      const auth = found.auth ? state.authenticate(req) : {};
      const [status, payload] = found.handler(state, {
        req, body, query: url.searchParams, params, user: auth.user, payload: auth.payload,
      });
      send(res, status, payload);
    } catch (err) {
      if (err instanceof HttpError) send(res, err.status, { code: err.code, message: err.message });
      else if (err instanceof SyntaxError) send(res, 400, { code: 'INVALID_JSON', message: 'The body is not JSON.' });
      else send(res, 500, { code: 'INTERNAL', message: 'The test server failed.' });
    }
  });
  server.keepAliveTimeout = 1000;
  return { server, state };
}

// Starts a server on 127.0.0.1; resolves to {url, server, state, close}.
function startSyncServer({ port = 0, host = '127.0.0.1' } = {}) {
  const { server, state } = createSyncServer();
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const url = `http://${host}:${server.address().port}`;
      const close = () => new Promise((r) => {
        server.closeAllConnections();
        server.close(() => r());
      });
      resolve({ url, server, state, close });
    });
  });
}

function parseArgs(argv) {
  const args = { port: 0, portFile: null, host: '127.0.0.1', exitWithStdin: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') args.port = Number(argv[++i]);
    else if (a === '--port-file') args.portFile = argv[++i];
    else if (a === '--host') args.host = argv[++i];
    else if (a === '--exit-with-stdin') args.exitWithStdin = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) throw new Error('--port takes 0..65535');
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const { url, close } = await startSyncServer(args);
  if (args.portFile) {
    // Written whole and then renamed, so a reader never sees half a line.
    const tmp = path.join(path.dirname(args.portFile), `.${path.basename(args.portFile)}.${process.pid}`);
    fs.writeFileSync(tmp, `${url}\n`);
    fs.renameSync(tmp, args.portFile);
  }
  process.stdout.write(`sync server listening on ${url}\n`);
  const stop = () => close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.exitWithStdin) {
    // The test that started us is gone when our standard input closes.
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`sync server: ${err.message}\n`);
    process.exit(1);
  });
}

module.exports = { startSyncServer, createSyncServer };
