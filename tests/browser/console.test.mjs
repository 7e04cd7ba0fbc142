// The web console in a real browser against the real server: an English clinic and a Chinese one,
// each a varnet-qserver of this build with its configuration file, its SQLite database and
// --console, Debian's chromium headless, and the desks' real program (varnet-desk in tmux) or a
// desk speaking the protocol over TCP.
//
// What is checked is what the system did: the page's words, the HTTP answers, the configuration
// file's bytes, what a desk's screen shows, the audit rows read from the database file.
//
// Environment (set by ctest): VARNET_QSERVER, VARNET_DESK (the programs of this build),
// VARNET_SCREENSHOTS (docs/console.png, console-zh.png and console-alerts.png are copies of the
// screenshots made here).
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { launch } from './lib/browser.mjs';
import { DeskConnection } from './lib/desk.mjs';
import { Program, freePort, hashPassword, requireFile, tempDir } from './lib/processes.mjs';
import { TerminalDesk } from './lib/terminal-desk.mjs';

const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const deskProgram = requireFile(process.env.VARNET_DESK, 'varnet-desk (VARNET_DESK)');
const shots = process.env.VARNET_SCREENSHOTS || tempDir();
fs.mkdirSync(shots, { recursive: true });
const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.join(here, '..', '..', 'server', 'console', 'web');

const ADMIN = { name: 'admin', password: 'admin-password-1' };
const SUPERVISOR = { name: 'headnurse', password: 'supervisor-pw-1' };
const WORKERS = { 1001: 'worker-one-pw', 1002: 'worker-two-pw' };
const KIOSK = { id: 'K01', secret: 'kiosk-secret-5a' };


// A clinic's file: two queues, two workers at two desks, a kiosk, an administrator and a
// supervisor, the alerts' default thresholds; limits, a network block and the console's sessions
// the console never shows, to be kept as they are.
function clinic(language, hashes) {
  const zh = language === 'zh-CN';
  return {
    language,
    limits: { clients: 5000 },
    queues: [{ id: '1', name: zh ? '内科' : 'General' }, { id: '2', name: zh ? '外科' : 'Surgery' }],
    workers: [
      { id: '1001', name: zh ? '王医生' : 'Dr Adams', passwordHash: hashes[1001], queues: ['1'] },
      { id: '1002', name: zh ? '李医生' : 'Dr Brown', passwordHash: hashes[1002], queues: ['1', '2'] },
    ],
    desks: [
      { address: '0101', name: zh ? '一诊室' : 'Room 1', queues: ['1'] },
      { address: '0102', name: zh ? '二诊室' : 'Room 2', queues: ['1', '2'] },
      { address: '0103', name: zh ? '三诊室' : 'Room 3', queues: ['1', '2'] },
    ],
    kiosks: [{ id: KIOSK.id, secretHash: hashes.kiosk, ticketsPerMinute: 1000 }],
    network: { loginTimeoutSeconds: 30 },
    console: {
      accounts: [{ name: ADMIN.name, role: 'administrator', passwordHash: hashes.admin },
        { name: SUPERVISOR.name, role: 'supervisor', passwordHash: hashes.supervisor }],
      alerts: { default: { oldestWaitMinutes: 45, waiting: 20 } },
      sessions: { idleMinutes: 30, absoluteHours: 12 },
    },
  };
}

class Site {
  constructor(language) { this.language = language; }
  async start() {
    this.dir = tempDir();
    this.file = path.join(this.dir, 'clinic.json');
    this.db = path.join(this.dir, 'clinic.db');
    const hashes = { admin: hashPassword(qserver, ADMIN.password), supervisor: hashPassword(qserver, SUPERVISOR.password),
      kiosk: hashPassword(qserver, KIOSK.secret) };
    for (const [id, password] of Object.entries(WORKERS)) hashes[id] = hashPassword(qserver, password);
    fs.writeFileSync(this.file, JSON.stringify(clinic(this.language, hashes), null, 2) + '\n', { mode: 0o640 });
    this.consolePort = await freePort();
    this.server = new Program('varnet-qserver', qserver, ['--config', this.file, '--db', this.db,
      '--listen', '127.0.0.1:0', '--console', `127.0.0.1:${this.consolePort}`]);
    const [, port] = await this.server.start(/listening on [\d.]+:(\d+)/);
    this.port = Number(port);
    this.url = `http://127.0.0.1:${this.consolePort}/console/`;
  }
  async stop() {
    await this.server?.stop();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
  text() { return fs.readFileSync(this.file, 'utf8'); }
  json() { return JSON.parse(this.text()); }
  audit() {
    return execFileSync('sqlite3', ['-separator', '|', this.db,
      'SELECT account, role, action, target, before, after FROM audit_log ORDER BY seq'], { encoding: 'utf8' })
      .trim().split('\n').filter((line) => line);
  }
}

const en = new Site('en');
const zh = new Site('zh-CN');
let browser;
const desks = [];

before(async () => {
  await en.start();
  await zh.start();
  browser = await launch(path.join(en.dir, 'chromium'));
});

after(async () => {
  for (const desk of desks) desk.stop();
  await browser?.close();
  await en.stop();
  await zh.stop();
});

async function page(site) {
  const context = await browser.createBrowserContext();
  const tab = await context.newPage();
  await tab.setViewport({ width: 1280, height: 860 });
  tab.on('pageerror', (error) => { throw error; });
  await tab.goto(site.url + 'login', { waitUntil: 'networkidle0' });
  return tab;
}

// Logs in through the form; resolves with the message the page shows, or '' once the console is
// shown.
async function logIn(tab, name, password) {
  await tab.$eval('#login-name', (box, value) => { box.value = value; }, name);
  await tab.$eval('#login-password', (box, value) => { box.value = value; }, password);
  const answered = tab.waitForResponse((r) => r.url().endsWith('/console/login') && r.request().method() === 'POST');
  await tab.click('#login-submit');
  const response = await answered;
  if (response.status() === 200) {
    await tab.waitForSelector('#account:not(:empty)');
    return { status: 200, shown: '' };
  }
  await tab.waitForFunction(() => document.getElementById('login-message').textContent !== '');
  return { status: response.status(), shown: await tab.$eval('#login-message', (m) => m.textContent), body: await response.text() };
}

// A request from the page itself (its origin, its cookie), with the session's token unless told.
function fromPage(tab, method, url, body, headers = {}) {
  return tab.evaluate(async (m, u, b, h) => {
    const response = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json', ...h }, body: b === null ? undefined : JSON.stringify(b) });
    return { status: response.status, body: await response.json().catch(() => ({})) };
  }, method, url, body, headers);
}

async function csrf(tab) {
  return (await fromPage(tab, 'GET', '/console/session', null)).body.csrf;
}

function startDesk(site, address, user) {
  const desk = new TerminalDesk(deskProgram, site.port, address, user);
  desks.push(desk);
  desk.start();
  return desk;
}

test('the pages have the same words in both catalogs and show the site\'s language', async () => {
  const catalogs = ['en', 'zh-CN'].map((tag) => JSON.parse(fs.readFileSync(path.join(webRoot, 'i18n', `${tag}.json`), 'utf8')));
  assert.deepEqual(Object.keys(catalogs[1]).sort(), Object.keys(catalogs[0]).sort());
  const script = fs.readFileSync(path.join(webRoot, 'console.js'), 'utf8');
  // Every literal key the script asks for is in the catalog.
  for (const [, key] of script.matchAll(/\bt\('([\w-]+(?:\.[\w-]+)+)'\s*[,)]/g)) assert.ok(key in catalogs[0], `${key} is in the catalogs`);
  for (const [site, words] of [[en, ['Name', 'Password', 'Log in']], [zh, ['用户名', '密码', '登录']]]) {
    const tab = await page(site);
    assert.equal(await tab.$eval('html', (h) => h.lang), site.language);
    const shown = await tab.$eval('main', (m) => m.innerText);
    for (const word of words) assert.ok(shown.includes(word), `${site.language}: ${word} in ${shown}`);
    await tab.browserContext().close();
  }
});

test('a wrong password and an unknown name get the same answer; repeated failures are throttled', async () => {
  const tab = await page(en);
  const wrong = await logIn(tab, '1002', 'not-the-password');
  const unknown = await logIn(tab, 'nobody', 'not-the-password');
  assert.equal(wrong.status, 401);
  assert.equal(unknown.status, 401);
  assert.equal(wrong.body, unknown.body);
  assert.equal(wrong.shown, 'Wrong name or password.');
  assert.equal(unknown.shown, wrong.shown);
  // Three free failures of a name, a fourth closes it for a second: even the right password waits.
  for (const guess of ['still-wrong', 'wrong-again', 'and-again']) await logIn(tab, '1002', guess);
  const throttled = await logIn(tab, '1002', WORKERS[1002]);
  assert.equal(throttled.status, 429);
  assert.match(throttled.shown, /^Too many failed log-ins: try again in \d+ seconds\.$/);
  await new Promise((resolve) => setTimeout(resolve, 1200));
  assert.equal((await logIn(tab, '1002', WORKERS[1002])).status, 200);
  assert.equal(await tab.$eval('#account', (a) => a.textContent), '1002 (worker)');
  // A worker sees only its own password, and no link to the live view.
  assert.deepEqual(await tab.$$eval('#sections button', (b) => b.map((x) => x.dataset.section)), ['password']);
  assert.equal(await tab.$('#live-link'), null);
  assert.equal((await fromPage(tab, 'GET', '/console/admin/config', null)).status, 403);
  await tab.browserContext().close();
});

test('each role reaches the pages of its role and no others', async () => {
  const origin = `http://127.0.0.1:${en.consolePort}`;
  const cases = [
    { account: ADMIN, role: 'administrator', admin: 200 },
    { account: SUPERVISOR, role: 'supervisor', admin: 403 },
    { account: { name: '1001', password: WORKERS[1001] }, role: 'worker', admin: 403 },
  ];
  for (const c of cases) {
    const login = await fetch(en.url + 'login', { method: 'POST', headers: { Origin: origin },
      body: JSON.stringify({ name: c.account.name, password: c.account.password }) });
    assert.equal(login.status, 200, c.role);
    assert.equal((await login.json()).role, c.role);
    const cookie = login.headers.get('set-cookie').split(';')[0];
    assert.equal((await fetch(en.url + 'admin/config', { headers: { Cookie: cookie } })).status, c.admin, c.role);
    assert.equal((await fetch(en.url + 'admin/audit', { headers: { Cookie: cookie } })).status, c.admin, c.role);
    assert.equal((await fetch(en.url + 'session', { headers: { Cookie: cookie } })).status, 200, c.role);
    // Logged out, the cookie opens nothing.
    const { csrf } = await (await fetch(en.url + 'session', { headers: { Cookie: cookie } })).json();
    assert.equal((await fetch(en.url + 'logout', { method: 'POST', headers: { Cookie: cookie, Origin: origin, 'X-CSRF-Token': csrf } })).status, 200);
    assert.equal((await fetch(en.url + 'session', { headers: { Cookie: cookie } })).status, 401, c.role);
  }
  // What the page offers follows the role.
  const tab = await page(en);
  await logIn(tab, SUPERVISOR.name, SUPERVISOR.password);
  assert.deepEqual(await tab.$$eval('#sections button', (b) => b.map((x) => x.dataset.section)), ['password']);
  assert.equal(await tab.$eval('#live-link', (a) => `${a.getAttribute('href')} ${a.textContent}`), '/console/live Live view');
  await tab.browserContext().close();
});

test('a change without the session\'s CSRF token or from another origin is refused and nothing changes', async () => {
  const tab = await page(en);
  assert.equal((await logIn(tab, ADMIN.name, ADMIN.password)).status, 200);
  const token = await csrf(tab);
  const { base } = (await fromPage(tab, 'GET', '/console/admin/config', null)).body;
  const change = { section: 'queues', value: [{ id: '1', name: 'Hijacked' }, { id: '2', name: 'Surgery' }], base };
  const before = en.text();
  const cookies = (await tab.browserContext().cookies()).filter((c) => c.name === 'varnet_console');
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Strict');
  assert.equal(cookies[0].path, '/console');
  const cases = [
    { what: 'no token', send: () => fromPage(tab, 'POST', '/console/admin/apply', change) },
    { what: 'a wrong token', send: () => fromPage(tab, 'POST', '/console/admin/apply', change, { 'X-CSRF-Token': '0'.repeat(64) }) },
    { what: 'the token in the body but from another site', send: () => fetch(en.url + 'admin/apply', {
      method: 'POST', body: JSON.stringify({ ...change, csrf: token }),
      headers: { Origin: 'http://evil.example', Cookie: `varnet_console=${cookies[0].value}`, 'Content-Type': 'application/json' },
    }).then(async (r) => ({ status: r.status, body: await r.json() })) },
  ];
  for (const c of cases) {
    const answer = await c.send();
    assert.equal(answer.status, 403, c.what);
    assert.equal(en.text(), before, `${c.what}: the file is as it was`);
  }
  // The token in the body from the page itself is taken: a preview changes nothing either.
  const preview = await fromPage(tab, 'POST', '/console/admin/preview', { ...change, csrf: token });
  assert.equal(preview.status, 200);
  assert.equal(en.text(), before);
  await tab.browserContext().close();
});

test('a queue renamed and a queue added in the console reach a logged-in desk, the rest of the file kept', async () => {
  const desk = startDesk(en, '0101', '1001');
  await desk.waitFor(/Password for 1001/);
  desk.type(WORKERS[1001]);
  await desk.waitFor(/1 General: 0 waiting/);
  const tab = await page(en);
  await logIn(tab, ADMIN.name, ADMIN.password);
  await tab.click('#sections button[data-section="queues"]');
  await tab.waitForSelector('#table-queues tr.item');
  const name = await tab.$('input[data-path="queues[0].name"]');
  await name.click({ clickCount: 3 });
  await name.type('General Medicine');
  await tab.click('#add-queues');
  await tab.type('input[data-path="queues[2].id"]', '3');
  await tab.type('input[data-path="queues[2].name"]', 'Dermatology');
  // A field the reader refuses is named, and nothing is written.
  await tab.type('input[data-path="queues[2].ticketPrefix"]', 'D D');
  const before = en.text();
  await tab.click('#preview-queues');
  await tab.waitForSelector('.message.error');
  assert.match(await tab.$eval('.message.error', (m) => m.textContent), /queues\[2\]\.ticketPrefix: "D D" is not an id/);
  assert.equal(await tab.$eval('input[data-path="queues[2].ticketPrefix"]', (b) => b.classList.contains('field-error')), true);
  const prefix = await tab.$('input[data-path="queues[2].ticketPrefix"]');
  await prefix.click({ clickCount: 3 });
  await prefix.type('D');
  await tab.click('#preview-queues');
  await tab.waitForSelector('.preview ul.effects');
  const lines = await tab.$$eval('.preview li', (items) => items.map((i) => i.textContent));
  assert.deepEqual(lines, ['No desk will be logged off.', 'queue 1 (General Medicine): Name will change',
    'queue 3 (Dermatology) will be added']);
  assert.equal(en.text(), before, 'the preview writes nothing');
  await tab.screenshot({ path: path.join(shots, 'console.png') });
  await tab.click('#apply');
  await tab.waitForSelector('.message.ok');
  await desk.waitFor(/1 General Medicine: 0 waiting/);
  const file = en.json();
  assert.deepEqual(file.queues, [{ id: '1', name: 'General Medicine' }, { id: '2', name: 'Surgery' },
    { id: '3', name: 'Dermatology', ticketPrefix: 'D' }]);
  assert.deepEqual(Object.keys(file), ['language', 'limits', 'queues', 'workers', 'desks', 'kiosks', 'network', 'console']);
  assert.deepEqual(file.limits, { clients: 5000 });
  assert.equal((fs.statSync(en.file).mode & 0o777).toString(8), '640');
  // The desk's room is given the new queue: the desk shows it, still logged in.
  await tab.click('#sections button[data-section="desks"]');
  await tab.waitForSelector('input[data-path="desks[0].queues"]');
  const queues = await tab.$('input[data-path="desks[0].queues"]');
  await queues.click({ clickCount: 3 });
  await queues.type('1, 3');
  await tab.click('#preview-desks');
  await tab.waitForSelector('#apply');
  await tab.click('#apply');
  await tab.waitForSelector('.message.ok');
  await desk.waitFor(/3 Dermatology: 0 waiting/);
  assert.doesNotMatch(desk.screen(), /Password for|logged off/);
  await tab.browserContext().close();
});

test('a change that logs a desk off is shown first and applied only once confirmed', async () => {
  const room2 = new DeskConnection(en.port);
  await room2.connect();
  await room2.login('0102', '1002', WORKERS[1002]);
  const tab = await page(en);
  await logIn(tab, ADMIN.name, ADMIN.password);
  await tab.click('#sections button[data-section="desks"]');
  await tab.waitForSelector('#table-desks tr.item');
  await tab.$$eval('#table-desks tr.item', (rows) => rows[1].querySelector('button.remove').click());
  await tab.click('#preview-desks');
  await tab.waitForSelector('#apply');
  const lines = await tab.$$eval('.preview li', (items) => items.map((i) => i.textContent));
  assert.deepEqual(lines, ['1 desks will be logged off',
    'The desk 0102 (worker 1002) will be logged off: the desk is removed', 'desk 0102 (Room 2) will be removed']);
  assert.equal(await tab.$eval('#apply', (b) => b.textContent), 'Apply and log off 1');
  // Asked without the confirmation, the server refuses and writes nothing.
  const before = en.text();
  const { base } = (await fromPage(tab, 'GET', '/console/admin/config', null)).body;
  const unconfirmed = await fromPage(tab, 'POST', '/console/admin/apply',
    { section: 'desks', value: en.json().desks.slice(0, 1), base }, { 'X-CSRF-Token': await csrf(tab) });
  assert.equal(unconfirmed.status, 409);
  assert.equal(unconfirmed.body.needsConfirm, true);
  assert.equal(en.text(), before);
  const mark = room2.mark();
  await tab.click('#apply');
  await tab.waitForSelector('.message.ok');
  const told = await room2.waitFor('0102', 'Error', mark);
  assert.match(told, /the desk 0102 was removed/);
  assert.deepEqual(en.json().desks.map((d) => d.address), ['0101', '0103']);
  room2.close();
  await tab.browserContext().close();
});

test('a worker changes its own password and logs in at a desk with it', async () => {
  const next = 'a-brand-new-pw';
  const hashBefore = en.json().workers[1].passwordHash;
  const tab = await page(en);
  assert.equal((await logIn(tab, '1002', WORKERS[1002])).status, 200);
  await tab.waitForSelector('#password-form');
  const change = async (old, fresh) => {
    for (const [id, value] of [['#password-old', old], ['#password-new', fresh], ['#password-repeat', fresh]]) {
      await tab.$eval(id, (box, v) => { box.value = v; }, value);
    }
    await tab.click('#password-submit');
    await tab.waitForSelector('.message.ok, .message.error');
    const shown = await tab.$eval('.message', (m) => m.textContent);
    await tab.$eval('.message', (m) => { m.className = 'message'; });
    return shown;
  };
  assert.equal(await change('not-my-password', next), 'The current password is wrong.');
  assert.equal(en.json().workers[1].passwordHash, hashBefore);
  assert.equal(await change(WORKERS[1002], next), 'The password is changed.');
  const hashAfter = en.json().workers[1].passwordHash;
  assert.match(hashAfter, /^\$y\$/);
  assert.notEqual(hashAfter, hashBefore);
  // At the desk: the old password is refused, the new one taken.
  const desk = startDesk(en, '0103', '1002');
  await desk.waitFor(/Password for 1002/);
  desk.type(WORKERS[1002]);
  await desk.waitFor(/wrong|refused|incorrect/i);
  desk.type(next);
  await desk.waitFor(/Dr Brown \(1002\) at Room 3/);
  await tab.browserContext().close();
});

// What the live view shows of a queue: its waiting count and whether it is marked alerted, and
// the alerts listed.
function liveQueue(tab, queue) {
  return tab.evaluate((id) => {
    const row = document.querySelector(`#queues tbody tr[data-queue="${id}"]`);
    return JSON.stringify({
      waiting: row ? Number(row.querySelector('[data-field=waiting]').dataset.value) : null,
      alerted: row ? row.classList.contains('alerted') : null,
      alerts: [...document.querySelectorAll('#alert-list li.alert')].map((li) => `${li.dataset.queue}/${li.dataset.kind}`),
    });
  }, queue);
}

test('an administrator sets a queue\'s alert threshold; the file keeps the rest and the live view raises it', async () => {
  const tab = await page(en);
  await logIn(tab, ADMIN.name, ADMIN.password);
  await tab.click('#sections button[data-section="console.alerts"]');
  await tab.waitForSelector('input[data-path="console.alerts.default.waiting"]');
  assert.equal(await tab.$eval('input[data-path="console.alerts.default.waiting"]', (b) => b.value), '20');
  assert.equal(await tab.$eval('input[data-path="console.alerts.default.oldestWaitMinutes"]', (b) => b.value), '45');
  const before = en.text();
  const was = en.json();
  await tab.click('[id="add-console.alerts.queues"]');
  await tab.type('input[data-path="console.alerts.queues[0].queue"]', '2');
  // Out of range: the reader names the field, the page marks it, the file is byte for byte as it
  // was, and the server refuses the same value applied directly.
  await tab.type('input[data-path="console.alerts.queues[0].waiting"]', '1000001');
  await tab.click('[id="preview-console.alerts"]');
  await tab.waitForSelector('.message.error');
  assert.match(await tab.$eval('.message.error', (m) => m.textContent), /console\.alerts\.queues\[0\]\.waiting: /);
  assert.equal(await tab.$eval('input[data-path="console.alerts.queues[0].waiting"]', (b) => b.classList.contains('field-error')), true);
  const { base } = (await fromPage(tab, 'GET', '/console/admin/config', null)).body;
  const refused = await fromPage(tab, 'POST', '/console/admin/apply', { section: 'console.alerts', base,
    value: { default: { oldestWaitMinutes: 45, waiting: 20 }, queues: [{ queue: '2', waiting: 1000001 }] } },
  { 'X-CSRF-Token': await csrf(tab) });
  assert.equal(refused.status, 422);
  assert.equal(refused.body.error.field, 'console.alerts.queues[0].waiting');
  // The editor reaches no other key of the console block.
  const accounts = await fromPage(tab, 'POST', '/console/admin/apply', { section: 'console.accounts', base, value: [] },
    { 'X-CSRF-Token': await csrf(tab) });
  assert.equal(accounts.status, 400);
  assert.equal(en.text(), before, 'a refused value writes nothing');
  const waiting = await tab.$('input[data-path="console.alerts.queues[0].waiting"]');
  await waiting.click({ clickCount: 3 });
  await waiting.type('2');
  await tab.click('[id="preview-console.alerts"]');
  await tab.waitForSelector('.preview ul.effects');
  assert.deepEqual(await tab.$$eval('.preview li', (items) => items.map((i) => i.textContent)),
    ['No desk will be logged off.', 'the alert thresholds: Queues will change']);
  assert.equal(en.text(), before, 'the preview writes nothing');
  await tab.screenshot({ path: path.join(shots, 'console-alerts.png') });
  await tab.click('#apply');
  await tab.waitForSelector('.message.ok');
  // The file: the thresholds set, every other member as it was (the accounts' hashes too).
  const file = en.json();
  const alerts = { default: { oldestWaitMinutes: 45, waiting: 20 }, queues: [{ queue: '2', waiting: 2 }] };
  assert.deepEqual(file.console.alerts, alerts);
  assert.deepEqual(Object.keys(file.console), ['accounts', 'alerts', 'sessions']);
  assert.deepEqual({ ...file, console: { ...file.console, alerts: was.console.alerts } }, was);
  assert.equal(JSON.stringify(file.console.accounts), JSON.stringify(was.console.accounts));
  const row = en.audit().find((r) => r.startsWith('admin|administrator|config|console.alerts|'));
  assert.equal(row, `admin|administrator|config|console.alerts|${JSON.stringify(was.console.alerts)}|${JSON.stringify(alerts)}`);
  // The home page's link leads to the live view; two tickets of queue 2 from a kiosk raise the
  // new threshold there, queue 1 keeps the default.
  await Promise.all([tab.waitForNavigation(), tab.click('#live-link')]);
  await tab.waitForFunction(() => document.body.dataset.drawn !== undefined, { timeout: 10000 });
  const kiosk = new DeskConnection(en.port);
  await kiosk.connect();
  await kiosk.kioskLogin('T01', KIOSK.id, KIOSK.secret);
  const expect = async (state) => {
    const want = JSON.stringify(state);
    let got = await liveQueue(tab, '2');
    for (const until = Date.now() + 5000; got !== want && Date.now() < until;) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      got = await liveQueue(tab, '2');
    }
    assert.equal(got, want, 'the live view of queue 2');
  };
  await kiosk.addClient('2', 'Ann Lee');
  await kiosk.addClient('1', 'Bob Chen');
  await expect({ waiting: 1, alerted: false, alerts: [] });
  await kiosk.addClient('2', 'Cy Wu');
  await expect({ waiting: 2, alerted: true, alerts: ['2/waiting'] });
  kiosk.close();
  await tab.browserContext().close();
});

test('the audit log holds every log-in and change, without a password or a hash, and the page shows it', async () => {
  const rows = en.audit();
  const actions = rows.map((row) => row.split('|').slice(0, 4).join('|'));
  for (const expected of ['1002||login_failed|', 'nobody||login_failed|', '1002|worker|login|', 'admin|administrator|login|',
    'headnurse|supervisor|login|', 'headnurse|supervisor|logout|',
    'admin|administrator|config|queues', 'admin|administrator|config|desks', '1002|worker|password|1002']) {
    assert.ok(actions.includes(expected), `${expected} in\n${actions.join('\n')}`);
  }
  const queues = rows.find((row) => row.startsWith('admin|administrator|config|queues|'));
  assert.ok(queues.includes('[{"id":"1","name":"General"},{"id":"2","name":"Surgery"}]'), queues);
  assert.ok(queues.includes('"name":"General Medicine"'), queues);
  assert.ok(rows.find((row) => row.startsWith('1002|worker|password|')).endsWith('|{"password":"(changed)"}'));
  for (const row of rows) assert.doesNotMatch(row, /\$y\$|passwordHash|worker-two-pw|a-brand-new-pw/);
  const tab = await page(en);
  await logIn(tab, ADMIN.name, ADMIN.password);
  await tab.click('#sections button[data-section="audit"]');
  await tab.waitForSelector('#audit-table tr.audit-row');
  const shown = await tab.$$eval('#audit-table tr.audit-row', (trs) => trs.map((tr) => tr.dataset.action));
  assert.equal(shown.length, rows.length + 1, 'every row, the log-in just made too');
  assert.equal(shown[0], 'login');
  await tab.browserContext().close();
});

test('an administrator sets a worker\'s password, and the Chinese console shows its words', async () => {
  const tab = await page(zh);
  await logIn(tab, ADMIN.name, ADMIN.password);
  await tab.click('#sections button[data-section="workers"]');
  await tab.waitForSelector('input[data-path="workers[0].password"]');
  await tab.type('input[data-path="workers[0].password"]', 'set-by-admin-1');
  await tab.click('#preview-workers');
  await tab.waitForSelector('.preview ul.effects');
  const lines = await tab.$$eval('.preview li', (items) => items.map((i) => i.textContent));
  assert.deepEqual(lines, ['没有诊室会被注销。', '工作人员 1001（王医生）：将修改密码']);
  const shown = await tab.$eval('body', (b) => b.innerText);
  assert.doesNotMatch(shown.replace(/Varnet|admin|\$y\$/g, ''), /[A-Za-z]{3,}/, 'no English word on the Chinese page');
  await tab.screenshot({ path: path.join(shots, 'console-zh.png') });
  await tab.click('#apply');
  await tab.waitForSelector('.message.ok');
  const desk = new DeskConnection(zh.port);
  await desk.connect();
  await desk.login('0101', '1001', 'set-by-admin-1');
  desk.close();
  assert.ok(zh.audit().some((row) => row === 'admin|administrator|config|workers|' +
    JSON.stringify(zh.json().workers.map(({ passwordHash, ...w }) => w)) + '|' +
    JSON.stringify(zh.json().workers.map(({ passwordHash, ...w }, i) => (i === 0 ? { ...w, password: '(changed)' } : w)))),
  zh.audit().join('\n'));
  await tab.browserContext().close();
});
