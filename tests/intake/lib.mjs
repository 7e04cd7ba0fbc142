// What the intake tests share: the server with its intake clients, the API's client that holds
// every exchange to docs/intake-openapi.json, and a webhook receiver that checks signatures.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

import { Program, freePort, hashPassword, requireFile, tempDir } from '../browser/lib/processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const description = JSON.parse(fs.readFileSync(path.join(here, '..', '..', 'docs', 'intake-openapi.json'), 'utf8'));
const clinic = JSON.parse(fs.readFileSync(path.join(here, '..', '..', 'docs', 'examples', 'clinic.json'), 'utf8'));

// The JSON schemas of the description, by their place in it ("#/components/schemas/Ticket").
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(description, 'intake');
function schemaAt(ref) {
  const validate = ajv.getSchema('intake' + ref);
  assert.ok(validate, `the description has no schema at ${ref}`);
  return validate;
}
export const registrationSchema = schemaAt('#/components/schemas/Registration');
export const bookingSchema = schemaAt('#/components/schemas/Booking');
export const eventSchema = schemaAt('#/components/schemas/Event');

function explain(validate) {
  return ajv.errorsText(validate.errors, { separator: '; ' });
}

// The response's schema as the description gives it for the route (a path of the description),
// the method and the status; fails when the description names none.
function responseSchema(route, method, status) {
  const operation = description.paths[route]?.[method.toLowerCase()];
  assert.ok(operation, `the description has no ${method} ${route}`);
  let response = operation.responses[String(status)];
  assert.ok(response, `the description of ${method} ${route} has no response ${status}`);
  if (response.$ref) {
    response = description.components.responses[response.$ref.split('/').pop()];
  }
  return schemaAt(response.content['application/json'].schema.$ref);
}

export const tokens = { his: 'his-token-1f2e', lab: 'lab-token-9a8b', ward: 'ward-token-5c6d' };
export const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
export const secret = 'webhook-secret-of-his';
export const deskPassword = 'pw-of-1001';
export const kioskSecret = 'kiosk-secret';
export { freePort };

// The sample clinic with the intake clients (edit: a function given the configuration to change
// it before it is written): "his" may use queues 01 and 02, may give the class
// "elderly" (not "emergency") and has a webhook, "lab" may use 03. Workers 1001, 1002 and 9001
// log in with deskPassword, kiosk K01 with kioskSecret; queue 01 checks booked patients in from
// 30 minutes before their slot to 15 after it.
export function writeClinic(dir, hookPort, edit = () => {}) {
  const config = structuredClone(clinic);
  const hash = hashPassword(qserver, deskPassword);
  for (const worker of config.workers.filter((w) => ['1001', '1002', '9001'].includes(w.id))) {
    worker.passwordHash = hash;
  }
  config.kiosks[0].secretHash = hashPassword(qserver, kioskSecret);
  config.priorityClasses = [
    { id: 'elderly', rank: 2, names: { en: 'Elderly', 'zh-CN': '老年人' } },
    { id: 'emergency', rank: 5, names: { en: 'Emergency', 'zh-CN': '急诊' } },
  ];
  config.queues.find((q) => q.id === '01').checkIn = { earlyMinutes: 30, lateMinutes: 15 };
  config.nextToPrepare = 8;
  fs.writeFileSync(path.join(dir, 'secret'), secret + '\n', { mode: 0o600 });
  config.intake = {
    clients: [
      {
        id: 'his', tokenSha256: sha256(tokens.his), queues: ['01', '02'], priorityClasses: ['elderly'],
        webhook: { url: `http://127.0.0.1:${hookPort}/events`, secretFile: path.join(dir, 'secret'), timeoutSeconds: 1 },
      },
      { id: 'lab', tokenSha256: sha256(tokens.lab), queues: ['03'] },
    ],
  };
  edit(config);
  const file = path.join(dir, 'clinic.json');
  fs.writeFileSync(file, JSON.stringify(config, null, 2));
  return file;
}

// The real server on the clinic's database, with its desks' port and the intake's.
export class Server {
  // more: further arguments of the server (--simulated-clock).
  constructor(dir, config, more = []) {
    this.dir = dir;
    this.config = config;
    this.more = more;
    this.database = path.join(dir, 'clinic.db');
  }
  async start() {
    this.intakePort = await freePort();
    this.program = new Program('varnet-qserver', qserver, [
      '--config', this.config, '--db', this.database, '--listen', '127.0.0.1:0',
      '--intake', `127.0.0.1:${this.intakePort}`, '--allow-demo-passwords', ...this.more,
    ]);
    const [, port] = await this.program.start(/listening on [\d.]+:(\d+)/);
    this.deskPort = Number(port);
    assert.match(this.program.log, new RegExp(`event=intake_listen addr=127\\.0\\.0\\.1:${this.intakePort}`));
  }
  stop() { return this.program.stop(); }
  // The configuration file changed by edit, then read again by the server (SIGHUP); waits for
  // the reload's line in the log.
  async reload(edit) {
    const config = JSON.parse(fs.readFileSync(this.config, 'utf8'));
    edit(config);
    fs.writeFileSync(this.config, JSON.stringify(config, null, 2));
    const reloads = (this.program.log.match(/event=reload /g) ?? []).length;
    this.program.child.kill('SIGHUP');
    for (const end = Date.now() + 5000; (this.program.log.match(/event=reload /g) ?? []).length === reloads;) {
      assert.ok(Date.now() < end, `no reload in the log:\n${this.program.log}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  // Waits for a line of the server's log.
  async logged(pattern, timeoutMs = 5000) {
    for (const end = Date.now() + timeoutMs; !pattern.test(this.program.log);) {
      assert.ok(Date.now() < end, `no ${pattern} in the log within ${timeoutMs} ms:\n${this.program.log}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  // One value of the database, read with Debian's sqlite3 while the server runs (WAL).
  sql(query) {
    return execFileSync('sqlite3', [this.database, query]).toString().trim();
  }
  // Waits until query reads expected (the server removes what it delivered a few times a second).
  async reads(query, expected, timeoutMs = 5000) {
    for (const end = Date.now() + timeoutMs; this.sql(query) !== expected;) {
      assert.ok(Date.now() < end, `${query} is ${this.sql(query)}, not ${expected}, after ${timeoutMs} ms`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  // A request of the API, its answer held to the description (route: the description's path).
  async api(method, route, { path: url = route, token = tokens.his, body, headers = {} } = {}) {
    const sent = { method, headers: { ...headers } };
    if (token !== null) sent.headers.authorization = `Bearer ${token}`;
    if (body !== undefined) {
      sent.body = typeof body === 'string' ? body : JSON.stringify(body);
      sent.headers['content-type'] ??= 'application/json';
    }
    const response = await fetch(`http://127.0.0.1:${this.intakePort}${url}`, sent);
    const text = await response.text();
    assert.match(response.headers.get('content-type') ?? '', /^application\/json/, `${method} ${url}: ${text}`);
    const json = JSON.parse(text);
    const validate = responseSchema(route, method, response.status);
    assert.ok(validate(json), `${method} ${url} ${response.status} does not match the description: ${explain(validate)}\n${text}`);
    return { status: response.status, headers: response.headers, json };
  }
  register(body, options = {}) {
    assert.ok(registrationSchema(body), `a registration the description refuses: ${explain(registrationSchema)}`);
    return this.api('POST', '/intake/v1/tickets', { body, ...options });
  }
  ticket(id, method = 'GET', options = {}) {
    return this.api(method, '/intake/v1/tickets/{id}', { path: `/intake/v1/tickets/${id}`, ...options });
  }
  book(body, options = {}) {
    assert.ok(bookingSchema(body), `a booking the description refuses: ${explain(bookingSchema)}`);
    return this.api('POST', '/intake/v1/appointments', { body, ...options });
  }
  appointment(id, method = 'GET', options = {}) {
    return this.api(method, '/intake/v1/appointments/{id}', { path: `/intake/v1/appointments/${id}`, ...options });
  }
  importCsv(text, { contentType = 'text/csv; charset=utf-8', ...options } = {}) {
    return this.api('POST', '/intake/v1/appointment-imports', { body: text, headers: { 'content-type': contentType }, ...options });
  }
}

export { explain, tempDir };

// A webhook receiver in the test: each POST recorded with its event id, body and whether its
// signature is the HMAC of the secret; how it answers is set by mode: 'ok' (204), 'fail' (500),
// or a number of milliseconds to wait before answering 204 (slower than the server's time-out).
export class Receiver {
  constructor(port) {
    this.port = port;
    this.received = [];
    this.modes = [];  // the answers of the next requests, then 'ok'
    this.waiters = [];
  }
  start() {
    this.server = http.createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => { body += chunk; });
      request.on('end', () => {
        const signature = request.headers['x-varnet-signature'] ?? '';
        const [, stamp, mac] = signature.match(/^t=(\d+),v1=([0-9a-f]{64})$/) ?? [];
        const expected = stamp ? crypto.createHmac('sha256', secret).update(`${stamp}.${body}`).digest('hex') : '';
        const mode = this.modes.shift() ?? 'ok';
        this.received.push({ id: request.headers['x-varnet-event'], body, signed: mac === expected, mode });
        for (const waiter of [...this.waiters]) waiter();
        const answer = () => { response.writeHead(mode === 'fail' ? 500 : 204).end(); };
        if (typeof mode === 'number') setTimeout(answer, mode); else answer();
      });
    });
    this.server.keepAliveTimeout = 100;
    return new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
  }
  stop() {
    if (!this.server) return Promise.resolve();
    const server = this.server;
    this.server = null;
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  }
  // The events taken (answered 2xx in time), in the order first taken, once each.
  taken() {
    const seen = new Map();
    for (const r of this.received) {
      if (r.mode === 'ok' && !seen.has(r.id)) seen.set(r.id, JSON.parse(r.body));
    }
    return [...seen.values()];
  }
  until(predicate, what, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!predicate()) return false;
        this.waiters = this.waiters.filter((w) => w !== check);
        clearTimeout(timer);
        resolve();
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`${what} not within ${timeoutMs} ms; received:\n` +
          this.received.map((r) => `${r.id} ${r.mode} ${r.body}`).join('\n')));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }
}
