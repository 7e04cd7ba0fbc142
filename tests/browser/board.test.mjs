// varnet-board in a real browser: the real queue server and board host, started here, Debian's
// chromium headless, and desks speaking the protocol over TCP.
//
// Environment (set by ctest): VARNET_QSERVER, VARNET_BOARD (the programs of this build),
// VARNET_SCREENSHOTS (the folder for the pages' screenshots).
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

import { DeskConnection, value } from './lib/desk.mjs';
import { launch } from './lib/browser.mjs';
import { freePort, hashPassword, requireFile, tempDir } from './lib/processes.mjs';
import { startBoard as startClinicBoard, startServer as startClinicServer } from './lib/site.mjs';

const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const boardProgram = requireFile(process.env.VARNET_BOARD, 'varnet-board (VARNET_BOARD)');
const shots = process.env.VARNET_SCREENSHOTS || tempDir();
fs.mkdirSync(shots, { recursive: true });
const MIN_DISPLAY_MS = 1500;
// The kiosk device's token (the board's configuration names the variable it is read from); the kiosk's browser
// opens /kiosk?device=<token>, as docs/board.md sets a kiosk up.
const KIOSK_TOKEN = 'entrance-5d2c8a91f04b7e36';

// Five rooms, each with its own doctor, two hall displays (one with masked names, one with
// names in full for the injection case).
const rooms = [
  { address: '0101', name: 'Room 1', worker: '1001', queues: ['01'] },
  { address: '0102', name: 'Room 2', worker: '1002', queues: ['01'] },
  { address: '0103', name: 'Room 3', worker: '1003', queues: ['02'] },
  { address: '0104', name: 'Room 4', worker: '1004', queues: ['03'] },
  { address: '0105', name: 'Room 5', worker: '1005', queues: ['02'] },
];

let dir;
let server;
let serverPort;
let standby;      // a second server, at the board's second address, started by the failover test
let standbyPort;
let board;
let boardUrl;
let boardPort;
let browser;
let desks;      // one connection, every room's desk on it
let tickets;    // tickets are taken on their own connection

function serverConfig() {
  const hash = (id) => hashPassword(qserver, 'pw' + id);
  return {
    // The board's desks speak UTF-8 (its codePage): the server checks ticket names in it.
    codepage: 65001,
    queues: [
      { id: '01', name: 'Internal medicine', showName: 'Internal', ticketPrefix: 'A' },
      { id: '02', name: 'Surgery', showName: '', ticketPrefix: 'B' },
      { id: '03', name: 'Paediatrics', showName: 'Children', ticketPrefix: 'C' },
    ],
    workers: [
      ...rooms.map((r) => ({ id: r.worker, name: 'Dr ' + r.worker, passwordHash: hash(r.worker), queues: r.queues, roles: ['queue-state'] })),
      { id: '9001', name: 'Hall display', passwordHash: hash('9001'), queues: ['01', '02', '03'] },
      { id: '9002', name: 'Second display', passwordHash: hash('9002'), queues: ['01', '02', '03'] },
    ],
    desks: [
      ...rooms.map((r) => ({ address: r.address, name: r.name, callName: r.name, lcdAddress: '1' + r.address.slice(3), scoreAddress: '', queues: r.queues })),
      { address: '0900', name: 'Hall', callName: '', lcdAddress: '90', scoreAddress: '', queues: ['01', '02', '03'] },
      { address: '0901', name: 'Side hall', callName: '', lcdAddress: '91', scoreAddress: '', queues: ['01', '02', '03'] },
    ],
    // The board's kiosk and the tests' own ticket connection share the kiosk K01.
    kiosks: [{ id: 'K01', secretHash: hashPassword(qserver, 'kiosk-secret'), ticketsPerMinute: 1000 }],
    limits: { ticketsPerQueuePerMinute: 1000 },
  };
}

function boardConfig() {
  fs.writeFileSync(path.join(dir, 'hall.pw'), 'pw9001\n');
  fs.writeFileSync(path.join(dir, 'side.pw'), 'pw9002\n');
  return {
    // Tried in turn: the standby's address stays dead until the failover test starts it there.
    servers: [`127.0.0.1:${serverPort}`, `127.0.0.1:${standbyPort}`],
    bind: '127.0.0.1:0',
    clinicName: 'Varnet General',
    language: 'en',
    codePage: 65001,
    lastCalls: 6,
    minDisplaySeconds: MIN_DISPLAY_MS / 1000,
    chime: true,
    nameMasking: 'middle',
    maxPages: 320,
    displays: [
      { id: 'hall', title: 'Main hall', address: '0900', workerId: '9001', passwordFile: 'hall.pw' },
      { id: 'side', title: 'Side hall', address: '0901', workerId: '9002', passwordEnv: 'VARNET_SIDE_PASSWORD', nameMasking: 'full' },
    ],
    kiosk: { id: 'K01', secretEnv: 'VARNET_KIOSK_SECRET', display: 'hall', ticketsPerMinute: 30,
      devices: [{ name: 'entrance', tokenEnv: 'VARNET_KIOSK_TOKEN' }] },
  };
}

async function startServer() {
  ({ program: server, port: serverPort } = await startClinicServer(qserver, dir, 'server', serverConfig(), serverPort || 0));
}

async function startBoard(port = 0) {
  ({ program: board, url: boardUrl, port: boardPort } = await startClinicBoard(boardProgram, dir, 'board', boardConfig(),
    { VARNET_KIOSK_SECRET: 'kiosk-secret', VARNET_SIDE_PASSWORD: 'pw9002', VARNET_KIOSK_TOKEN: KIOSK_TOKEN }, port));
}


async function connectDesks(port = serverPort) {
  desks = new DeskConnection(port);
  await desks.connect();
  for (const room of rooms) await desks.login(room.address, room.worker, 'pw' + room.worker);
  tickets = new DeskConnection(port);
  await tickets.connect();
  await tickets.kioskLogin('T01', 'K01', 'kiosk-secret');
}

// Waits until the board's state says it is connected and serving its queues.
async function boardReady(page) {
  await page.waitForFunction(() => document.getElementById('lost').hidden &&
    document.querySelectorAll('#queues li').length === 3, { timeout: 10000 });
}

// Records in the page, with times, every call shown in "Now calling" and every start and end
// of the announcements' audio.
async function recordCalls(page) {
  await page.evaluate(() => {
    window.boardLog = [];
    const now = document.getElementById('now');
    const voice = document.getElementById('voice');
    new MutationObserver(() => {
      if (now.classList.contains('active')) {
        window.boardLog.push({ kind: 'shown', seq: now.dataset.seq, text: now.textContent, t: performance.now() });
      } else {
        window.boardLog.push({ kind: 'cleared', seq: now.dataset.seq, t: performance.now() });
      }
    }).observe(now, { attributes: true, attributeFilter: ['class', 'data-seq'] });
    voice.addEventListener('play', () => window.boardLog.push({ kind: 'play', src: voice.src, t: performance.now() }));
    voice.addEventListener('ended', () => window.boardLog.push({ kind: 'ended', src: voice.src, t: performance.now() }));
  });
}

async function openBoard(name = 'hall') {
  const page = await browser.newPage();
  page.on('dialog', async (dialog) => { page.sawDialog = true; await dialog.dismiss(); });
  await page.goto(`${boardUrl}/board/${name}`);
  await boardReady(page);
  return page;
}

// The page at half size (960x540), small enough for docs/operations.md.
async function smallShot(page, file) {
  await page.setViewport({ width: 1920, height: 1080, deviceScaleFactor: 0.5 });
  await page.screenshot({ path: path.join(shots, file) });
  await page.setViewport({ width: 1920, height: 1080, deviceScaleFactor: 1 });
}

function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

function post(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end();
  });
}

before(async () => {
  dir = tempDir();
  await startServer();
  standbyPort = await freePort();
  await startBoard();
  browser = await launch(path.join(dir, 'chromium'));
  await connectDesks();
});

after(async () => {
  desks?.close();
  tickets?.close();
  await browser?.close();
  await board?.stop();
  await server?.stop();
  await standby?.stop();
});

test('a desk calls: within a second the board shows the ticket, the room and the masked name, and plays the announcement', async () => {
  const page = await openBoard();
  await recordCalls(page);
  const id = await tickets.addClient('01', '李小明');
  const sent = Date.now();
  desks.send('0101', '/Cmd Call /QClientId /QueueId /Done TRUE');
  await page.waitForFunction((ticket) => {
    const row = [...document.querySelectorAll('#rooms tbody tr')].find((r) => r.dataset.room === '0101');
    return row && row.querySelector('.ticket').textContent === ticket + 'Room 1';
  }, { timeout: 1000 }, id);
  const elapsed = Date.now() - sent;
  assert.ok(elapsed <= 1000, `shown after ${elapsed} ms`);
  const row = await page.$eval('#rooms tbody tr[data-room="0101"]', (r) => ({
    name: r.querySelector('.name').textContent,
    colours: [...r.querySelectorAll('.led .piece')].map((p) => [p.textContent, getComputedStyle(p).color]),
  }));
  assert.equal(row.name, '李*明');
  // The LED colours the library composed: the ticket red (255), the room yellow (65535).
  assert.deepEqual(row.colours, [[id, 'rgb(255, 0, 0)'], ['Room 1', 'rgb(255, 255, 0)']]);
  await page.waitForFunction(() => window.boardLog.some((e) => e.kind === 'play'), { timeout: 3000 });
  const src = await page.$eval('#voice', (v) => v.src);
  assert.match(src, /\/audio\/hall\/\d+\.wav$/);
  const wav = await get(src);
  assert.equal(wav.status, 200);
  assert.equal(wav.headers['content-type'], 'audio/wav');
  assert.equal(wav.body.subarray(0, 4).toString(), 'RIFF');
  assert.ok(wav.body.length > 22050, `the announcement holds ${wav.body.length} bytes`);
  await page.screenshot({ path: path.join(shots, 'board-1920x1080.png') });
  await smallShot(page, 'board-small.png');
  await page.close();
});

test('five rooms call in the same second: all five shown in call order, each for its minimum time, the audio one after another', async () => {
  const page = await openBoard();
  await recordCalls(page);
  const order = [];
  for (const room of rooms) {
    order.push(await tickets.addClient(room.queues[0], 'Patient ' + room.address));
  }
  // One connection: the server takes the calls in this order.
  for (const room of rooms) desks.send(room.address, `/Cmd Call /QClientId ${order[rooms.indexOf(room)]}/QueueId /Done TRUE`);
  await page.waitForFunction(() => window.boardLog.filter((e) => e.kind === 'ended').length >= 5 &&
    window.boardLog.filter((e) => e.kind === 'shown').length >= 5, { timeout: 30000, polling: 100 });
  const log = await page.evaluate(() => window.boardLog);
  const shown = log.filter((e) => e.kind === 'shown');
  assert.deepEqual(shown.map((e) => e.text.slice(0, 4)), order, JSON.stringify(shown));
  for (let i = 1; i < shown.length; ++i) {
    const held = shown[i].t - shown[i - 1].t;
    assert.ok(held >= MIN_DISPLAY_MS - 100, `call ${i} was on screen ${held} ms`);
  }
  const audio = log.filter((e) => e.kind === 'play' || e.kind === 'ended');
  for (let i = 0; i < audio.length; ++i) {
    assert.equal(audio[i].kind, i % 2 === 0 ? 'play' : 'ended', 'the audio never overlaps: ' + JSON.stringify(audio));
  }
  const rows = await page.$$eval('#rooms tbody tr', (trs) => trs.map((r) => r.querySelector('.ticket').textContent));
  assert.deepEqual(rows, rooms.map((r, i) => order[i] + r.name));
  const recent = await page.$$eval('#recent li .ticket', (li) => li.map((e) => e.textContent));
  assert.deepEqual(recent.slice(0, 5), [...order].reverse());
  await page.screenshot({ path: path.join(shots, 'board-five-rooms-1920x1080.png') });
  await smallShot(page, 'board-five-rooms-small.png');
  await page.close();
});

test('call again announces the call again; a transfer and a pause change what the board shows', async () => {
  const page = await openBoard();
  await recordCalls(page);
  const before = await page.$$eval('#queues li', (li) => Object.fromEntries(li.map((e) => [e.dataset.queue, e.querySelector('.waiting').textContent])));
  desks.send('0103', '/Cmd CallAgain/end');
  await page.waitForFunction(() => window.boardLog.some((e) => e.kind === 'shown' && e.text.includes('again')), { timeout: 3000 });
  await page.waitForFunction(() => window.boardLog.some((e) => e.kind === 'play'), { timeout: 3000 });
  const text = await page.$eval('#now', (n) => n.textContent);
  assert.match(text, /Room 3.*again/);

  // Room 3 sends its patient on to Paediatrics: one more waiting there.
  const current = (await page.$eval('#rooms tbody tr[data-room="0103"] .ticket', (e) => e.textContent)).slice(0, 4);
  desks.send('0103', `/Cmd TransferQClient /QClientIds ${current}/AimQueueId 03 /Position -1`);
  await page.waitForFunction((was) => document.querySelector('#queues li[data-queue="03"] .waiting').textContent === String(Number(was) + 1),
    { timeout: 3000 }, before['03']);
  // A new arrival in Surgery, then Room 5 pauses: the room is shown paused.
  await tickets.addClient('02', 'Late patient');
  await page.waitForFunction((was) => document.querySelector('#queues li[data-queue="02"] .waiting').textContent === String(Number(was) + 1),
    { timeout: 3000 }, before['02']);
  desks.send('0105', '/Cmd Pause');
  await page.waitForFunction(() => document.querySelector('#rooms tbody tr[data-room="0105"]')?.classList.contains('paused'), { timeout: 3000 });
  assert.equal(await page.$eval('#rooms tbody tr[data-room="0105"] .state', (e) => e.textContent), 'Paused');
  await page.close();
});

test('a name is shown as text, never as markup', async () => {
  const page = await openBoard('side');
  const name = '<img src=x onerror=alert(1)><script>alert(2)</script>';
  const id = await tickets.addClient('01', name);
  desks.send('0102', `/Cmd Call /QClientId ${id}/QueueId /Done TRUE`);
  // The side display may still be announcing the calls before it.
  await page.waitForFunction((n) => document.querySelector('#rooms tbody tr[data-room="0102"] .name')?.textContent === n,
    { timeout: 30000 }, name);
  const cell = await page.$eval('#rooms tbody tr[data-room="0102"] .name', (e) => ({ text: e.textContent, children: e.children.length }));
  assert.equal(cell.text, name);
  assert.equal(cell.children, 0);
  assert.equal(await page.$$eval('img, script:not([src])', (e) => e.length), 0);
  assert.ok(!page.sawDialog, 'no script of the name ran');
  const policy = (await get(`${boardUrl}/board/side`)).headers['content-security-policy'];
  assert.match(policy, /script-src 'self'/);
  assert.doesNotMatch(policy, /unsafe-inline/);
  await page.close();
});

test('an unknown display gets a page that says so, with status 404', async () => {
  const page = await browser.newPage();
  const response = await page.goto(`${boardUrl}/board/%3Cb%3Enope`);
  assert.equal(response.status(), 404);
  assert.equal(await page.$eval('#what', (e) => e.textContent), 'There is no display named "<b>nope".');
  assert.equal(await page.$$eval('#what b', (e) => e.length), 0);
  assert.equal((await get(`${boardUrl}/events/board/nope`)).status, 404);
  await page.close();
});

test('a kiosk press takes a ticket the server holds; its QR code opens the status page, which follows the patient', async () => {
  const page = await browser.newPage();
  await page.goto(`${boardUrl}/kiosk?device=${KIOSK_TOKEN}`);
  await page.waitForSelector('button.take[data-queue="03"]:not([disabled])');
  await smallShot(page, 'kiosk-buttons-small.png');
  const mark = desks.mark();
  await page.click('button.take[data-queue="03"]');
  await page.waitForFunction(() => /^C\d+$/.test(document.getElementById('number').textContent) &&
    document.getElementById('ahead').textContent.includes('min'), { timeout: 3000 });
  const ticket = await page.$eval('#number', (e) => e.textContent);
  // The server holds it: the desk of Paediatrics is told of a new client in its queue.
  await desks.waitFor('0104', 'WaitCount', mark);
  await page.waitForFunction(() => document.getElementById('qr').complete && document.getElementById('qr').naturalWidth > 0);
  await page.screenshot({ path: path.join(shots, 'kiosk-1920x1080.png') });
  await smallShot(page, 'kiosk-small.png');
  const qr = await page.$('#qr');
  const qrShot = path.join(shots, 'kiosk-qr.png');
  await qr.screenshot({ path: qrShot });
  let decoded;
  try {
    decoded = execFileSync('zbarimg', ['--quiet', '--raw', qrShot], { encoding: 'utf8' }).trim();
  } catch (e) {
    throw new Error("zbarimg failed: install Debian's package 'zbar-tools' (" + e.message + ')');
  }
  const status = await page.$eval('#qr', (e) => e.dataset.status);
  assert.equal(decoded, boardUrl + status);
  assert.match(status, /^\/ticket\/[0-9a-f]{32}$/);
  assert.ok(!status.includes(ticket));

  const phone = await browser.newPage();
  await phone.setViewport({ width: 412, height: 915 });
  await phone.goto(decoded);
  await phone.waitForFunction((t) => document.getElementById('number').textContent === t &&
    document.getElementById('state').dataset.state === 'waiting', { timeout: 3000 }, ticket);
  desks.send('0104', `/Cmd Call /QClientId ${ticket}/QueueId /Done TRUE`);
  await phone.waitForFunction(() => document.getElementById('state').textContent === 'Please go to Room 4', { timeout: 3000 });
  await phone.screenshot({ path: path.join(shots, 'ticket-status.png') });
  const next = await tickets.addClient('03', 'Next child');
  desks.send('0104', `/Cmd Call /QClientId ${next}/QueueId /Done TRUE`);
  await phone.waitForFunction(() => document.getElementById('state').dataset.state === 'done', { timeout: 5000 });
  await phone.close();

  // The only write, and only from the kiosk device: without its token it is refused, and so are
  // the kiosk's page and stream.
  assert.equal((await post(`${boardUrl}/kiosk/ticket?queue=01`)).status, 403);
  assert.equal((await post(`${boardUrl}/kiosk/ticket?queue=01`, { 'X-Varnet-Kiosk': '1' })).status, 403);
  assert.equal((await get(`${boardUrl}/kiosk`)).status, 403);
  assert.equal((await get(`${boardUrl}/kiosk?device=${KIOSK_TOKEN.slice(0, -1)}`)).status, 403);
  assert.equal((await get(`${boardUrl}/ticket/00000000000000000000000000000000`)).status, 404);
  await page.close();
});

test('a closed queue gives a clear message on its kiosk button, and no ticket', async () => {
  const page = await browser.newPage();
  await page.goto(`${boardUrl}/kiosk?device=${KIOSK_TOKEN}`);
  await page.waitForSelector('button.take[data-queue="02"]:not([disabled])');
  desks.send('0103', '/Cmd QueueState/QueueId 02/State 1');
  await page.waitForSelector('button.take[data-queue="02"].closed[disabled]', { timeout: 3000 });
  assert.equal(await page.$eval('button.take[data-queue="02"] .state', (e) => e.textContent), 'Closed now \u2014 no tickets');
  const refused = await post(`${boardUrl}/kiosk/ticket?queue=02`, { 'X-Varnet-Kiosk': KIOSK_TOKEN });
  assert.equal(refused.status, 409);
  assert.match(JSON.parse(refused.body).message, /Surgery is closed now/);
  desks.send('0103', '/Cmd QueueState/QueueId 02/State 0');
  await page.waitForSelector('button.take[data-queue="02"]:not([disabled])', { timeout: 3000 });
  await page.close();
});

test('300 open pages all get the calls; past the cap a page is refused', async () => {
  const streams = [];
  const got = new Array(300).fill('');
  // 300 pages are 300 devices: from 60 addresses, five each (the board keeps 8 per address).
  await Promise.all(Array.from({ length: 300 }, (_, i) => new Promise((resolve, reject) => {
    const req = http.get(`${boardUrl}/events/board/hall`, { localAddress: `127.0.2.${1 + (i % 60)}` }, (res) => {
      assert.equal(res.statusCode, 200);
      res.on('data', (c) => { got[i] += c.toString(); });
      resolve();
    });
    req.on('error', reject);
    streams.push(req);
  })));
  const page = await openBoard();
  const id = await tickets.addClient('01', 'Crowd test');
  desks.send('0101', `/Cmd Call /QClientId ${id}/QueueId /Done TRUE`);
  // Announced in its turn, after what the hall still announces of the tests before.
  await page.waitForFunction((t) => document.getElementById('now').textContent.startsWith(t), { timeout: 30000 }, id);
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline && !got.every((g) => g.includes(`"ticket":"${id}"`))) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(got.filter((g) => g.includes(`"ticket":"${id}"`)).length, 300);
  // 300 streams and the page's: the cap of 320 leaves room for 19 more, then 503.
  const extra = [];
  let refused = null;
  for (let i = 0; i < 25 && !refused; ++i) {
    const res = await new Promise((resolve) => {
      const req = http.get(`${boardUrl}/events/board/hall`, { localAddress: `127.0.3.${1 + i}` }, resolve);
      extra.push(req);
    });
    if (res.statusCode === 503) refused = res;
  }
  assert.ok(refused, 'a page past the cap is refused');
  assert.equal(refused.headers['retry-after'], '5');
  for (const req of [...streams, ...extra]) req.destroy();
  await page.close();
});

test('the queue server killed and restarted: the board says so within 2 s and shows the right calls again', async () => {
  const page = await openBoard();
  desks.close();
  tickets.close();
  const logMark = board.log.length;
  const killed = Date.now();
  await server.stop('SIGKILL');
  await page.waitForFunction(() => !document.getElementById('lost').hidden, { timeout: 2000 });
  assert.ok(Date.now() - killed <= 2000);
  assert.equal(await page.$eval('#lost', (e) => e.textContent), 'Connection lost \u2014 reconnecting\u2026');
  await startServer();
  await boardReady(page);
  // The server kept the display's session: the board's link keeper resumed it by its token.
  assert.match(board.log.slice(logMark), /display hall logged in at desk 0900 \(resumed\)/);
  await connectDesks();
  const id = await tickets.addClient('02', 'After restart');
  desks.send('0105', `/Cmd Call /QClientId ${id}/QueueId /Done TRUE`);
  await page.waitForFunction((t) => document.querySelector('#rooms tbody tr[data-room="0105"] .ticket')?.textContent === t + 'Room 5',
    { timeout: 30000 }, id);
  await page.close();
});

test('the board host restarted: the page reconnects its stream by itself', async () => {
  const page = await openBoard();
  await board.stop();
  await page.waitForFunction(() => !document.getElementById('lost').hidden, { timeout: 3000 });
  await startBoard(boardPort);
  await boardReady(page);
  const id = await tickets.addClient('01', 'After board restart');
  desks.send('0101', `/Cmd Call /QClientId ${id}/QueueId /Done TRUE`);
  await page.waitForFunction((t) => document.getElementById('now').textContent.startsWith(t), { timeout: 30000 }, id);
  await page.close();
});

test('the queue server killed with a standby at the second address: the board fails over to it, logs in there and takes tickets there', async () => {
  const page = await openBoard();
  desks.close();
  tickets.close();
  const logMark = board.log.length;
  await server.stop('SIGKILL');
  await page.waitForFunction(() => !document.getElementById('lost').hidden, { timeout: 2000 });
  ({ program: standby } = await startClinicServer(qserver, dir, 'standby', serverConfig(), standbyPort));
  await boardReady(page);
  const log = board.log.slice(logMark);
  assert.match(log, new RegExp(`connected to the queue server 127\\.0\\.0\\.1:${standbyPort}\n`));
  // The standby holds no session of the display: its resume is refused, and the board logs the
  // display in with its password.
  assert.match(log, /display hall logged in at desk 0900\n/);
  await connectDesks(standbyPort);
  // The kiosk logged in there as well: a press takes a ticket the standby holds.
  const mark = desks.mark();
  const taken = await post(`${boardUrl}/kiosk/ticket?queue=03`, { 'X-Varnet-Kiosk': KIOSK_TOKEN });
  assert.equal(taken.status, 200, taken.body);
  await desks.waitFor('0104', 'WaitCount', mark);
  const id = await tickets.addClient('01', 'At the standby');
  desks.send('0102', `/Cmd Call /QClientId ${id}/QueueId /Done TRUE`);
  await page.waitForFunction((t) => document.querySelector('#rooms tbody tr[data-room="0102"] .ticket')?.textContent === t + 'Room 2',
    { timeout: 30000 }, id);
  await page.close();
});
