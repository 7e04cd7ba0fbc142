// A booked patient checks in on the kiosk's screen: the real queue server (on its simulated
// clock, the kiosk's "Clock" setting the time) and board of this build, started here, Debian's
// chromium headless on the kiosk's page in zh-CN. The appointment is booked through the server's
// intake API; the patient types the code too early (told when to come back, in Chinese), types a
// code nobody booked, then checks in on time: the ticket shows its booked mark on the kiosk, on
// the ticket's page and, once a desk calls it, on the hall board.
//
// Environment (set by ctest): VARNET_QSERVER, VARNET_BOARD (the programs of this build),
// VARNET_SCREENSHOTS (the folder for the pages' screenshots).
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { launch } from './lib/browser.mjs';
import { DeskConnection, value } from './lib/desk.mjs';
import { Program, freePort, hashPassword, requireFile, tempDir } from './lib/processes.mjs';

const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const boardProgram = requireFile(process.env.VARNET_BOARD, 'varnet-board (VARNET_BOARD)');
const shots = process.env.VARNET_SCREENSHOTS || tempDir();
fs.mkdirSync(shots, { recursive: true });
const DEVICE = 'entrance-7c1d9e5a2b6f4038';
const TOKEN = 'booking-system-token';

let dir;
let server;
let board;
let boardUrl;
let browser;
let intakePort;
let link;  // the tests' kiosk T01 (the clock) and desk 0101

const day = new Date();
day.setDate(day.getDate() + 2);
function at(hh, mm) {
  const t = new Date(day);
  t.setHours(hh, mm, 0, 0);
  return Math.floor(t.getTime() / 1000);
}


async function clock(seconds) {
  const mark = link.mark();
  link.send('T01', `/Cmd Clock /At ${seconds}`);
  await link.waitFor('T01', 'Clock', mark);
}

before(async () => {
  dir = tempDir();
  intakePort = await freePort();
  const hash = (password) => hashPassword(qserver, password);
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({
    codepage: 65001,
    queues: [{ id: '01', name: '内科门诊', showName: '内科', ticketPrefix: 'A', checkIn: { earlyMinutes: 30, lateMinutes: 15 } }],
    workers: [
      { id: '1001', name: '王医生', passwordHash: hash('pw1001'), queues: ['01'] },
      { id: '9001', name: '大厅看板', passwordHash: hash('pw9001'), queues: ['01'] },
    ],
    desks: [
      { address: '0101', name: '一诊室', callName: '一诊室', lcdAddress: '11', scoreAddress: '', queues: ['01'] },
      { address: '0900', name: '大厅', callName: '', lcdAddress: '90', scoreAddress: '', queues: ['01'] },
    ],
    kiosks: [{ id: 'K01', secretHash: hash('kiosk-secret'), ticketsPerMinute: 1000 }],
    limits: { ticketsPerQueuePerMinute: 1000 },
    intake: { clients: [{ id: 'booking', tokenSha256: crypto.createHash('sha256').update(TOKEN).digest('hex'), queues: ['01'] }] },
  }));
  server = new Program('varnet-qserver', qserver, ['--config', path.join(dir, 'server.json'),
    '--listen', '127.0.0.1:0', '--db', path.join(dir, 'queue.db'), '--intake', `127.0.0.1:${intakePort}`,
    '--simulated-clock']);
  const port = Number((await server.start(/listening on [\d.]+:(\d+)/))[1]);
  link = new DeskConnection(port);
  await link.connect();
  await link.kioskLogin('T01', 'K01', 'kiosk-secret');
  await link.login('0101', '1001', 'pw1001');
  await clock(at(8, 0));
  fs.writeFileSync(path.join(dir, 'hall.pw'), 'pw9001\n');
  fs.writeFileSync(path.join(dir, 'kiosk.secret'), 'kiosk-secret\n');
  fs.writeFileSync(path.join(dir, 'device.token'), DEVICE + '\n');
  fs.writeFileSync(path.join(dir, 'board.json'), JSON.stringify({
    server: `127.0.0.1:${port}`,
    language: 'zh-CN',
    codePage: 65001,
    chime: false,
    displays: [{ id: 'hall', address: '0900', workerId: '9001', passwordFile: 'hall.pw' }],
    kiosk: { id: 'K01', secretFile: 'kiosk.secret', devices: [{ name: 'entrance', tokenFile: 'device.token' }] },
  }));
  board = new Program('varnet-board', boardProgram,
    ['--config', path.join(dir, 'board.json'), '--bind', '127.0.0.1:0']);
  boardUrl = (await board.start(/board (http:\/\/[\d.]+:\d+)\/board\/hall/))[1];
  browser = await launch(path.join(dir, 'chromium'));
});

after(async () => {
  link?.close();
  await browser?.close();
  await board?.stop();
  await server?.stop();
});

// The kiosk's check-in screen with code typed and sent; the page.
async function checkIn(page, code) {
  await page.goto(`${boardUrl}/kiosk?device=${DEVICE}`);
  await page.waitForSelector('#checkin:not([disabled])', { timeout: 10000 });
  await page.click('#checkin');
  await page.waitForSelector('#code', { visible: true });
  await page.type('#code', code);
  await page.keyboard.press('Enter');
  return page;
}

test('a booked patient is told when to come back, a code nobody booked is refused, and one on time gets a ticket marked booked', async () => {
  const booked = await fetch(`http://127.0.0.1:${intakePort}/intake/v1/appointments`, {
    method: 'POST',
    headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
    body: JSON.stringify({ requestId: 'b-1', code: 'K7Q2M9', name: '王五', queue: '01', slot: new Date(at(9, 0) * 1000).toISOString() }),
  });
  assert.equal(booked.status, 201, await booked.text());

  const page = await browser.newPage();
  await checkIn(page, 'K7Q2M9');
  await page.waitForFunction(() => !document.getElementById('problem').hidden &&
    document.getElementById('problem').textContent.length > 0, { timeout: 5000 });
  assert.equal(await page.$eval('#problem', (e) => e.textContent), '您来早了：请于 08:30 以后再来报到。');
  await page.screenshot({ path: path.join(shots, 'kiosk-checkin-early.png') });

  await checkIn(page, 'NOBODY1');
  await page.waitForFunction(() => document.getElementById('problem').textContent.includes('预约码'), { timeout: 5000 });
  assert.equal(await page.$eval('#problem', (e) => e.textContent), '没有这个预约码的预约，请到服务台咨询。');

  await clock(at(8, 45));
  await checkIn(page, 'K7Q2M9');
  await page.waitForFunction(() => /^A\d+$/.test(document.getElementById('number').textContent), { timeout: 5000 });
  const number = await page.$eval('#number', (e) => e.textContent);
  assert.equal(await page.$eval('#booked', (e) => e.hidden ? '' : e.textContent), '\u25cf 预约');
  await page.screenshot({ path: path.join(shots, 'kiosk-checkin-booked.png') });
  const statusPath = await page.$eval('#qr', (e) => e.dataset.status);

  const ticketPage = await browser.newPage();
  await ticketPage.goto(boardUrl + statusPath);
  await ticketPage.waitForFunction(() => !document.getElementById('booked').hidden, { timeout: 5000 });
  assert.equal(await ticketPage.$eval('#number', (e) => e.textContent), number);
  assert.equal(await ticketPage.$eval('#booked', (e) => e.textContent), '\u25cf 预约');

  // A desk calls it: the hall board shows the room's patient with the mark and the word.
  const hall = await browser.newPage();
  await hall.goto(`${boardUrl}/board/hall`);
  const mark = link.mark();
  link.send('0101', '/Cmd Call /QClientId /QueueId 01 /Done TRUE');
  assert.equal(value(await link.waitFor('0101', 'TransferItem', mark), 'QClientId'), number);
  await hall.waitForFunction(() => document.querySelector('.rooms .booked') !== null, { timeout: 10000 });
  assert.equal(await hall.$eval('.rooms .booked', (e) => e.textContent), '\u25cf 预约');
  await hall.screenshot({ path: path.join(shots, 'board-booked.png') });
});
