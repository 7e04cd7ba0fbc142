// The kiosk's screen when its printer prints and when it does not: the real queue server and
// board of this build, started here, Debian's chromium headless on the kiosk's page. One kiosk
// device prints to a file, the other to a network printer's port nobody listens on.
//
// Environment (set by ctest): VARNET_QSERVER, VARNET_BOARD (the programs of this build),
// VARNET_SCREENSHOTS (the folder for the pages' screenshots).
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launch } from './lib/browser.mjs';
import { Program, freePort, hashPassword, requireFile, tempDir } from './lib/processes.mjs';

const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const boardProgram = requireFile(process.env.VARNET_BOARD, 'varnet-board (VARNET_BOARD)');
const shots = process.env.VARNET_SCREENSHOTS || tempDir();
fs.mkdirSync(shots, { recursive: true });
const PRINTS = 'printing-0f4c2a9e7d1b3865';
const REFUSED = 'refused-5a8e1c7f2d90b346';
const NOT_PRINTED = '号票未能打印，请记下您的号码，或扫描屏幕上的二维码。';

let dir;
let server;
let board;
let boardUrl;
let browser;


before(async () => {
  dir = tempDir();
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify({
    codepage: 65001,
    queues: [{ id: '01', name: '内科门诊', showName: '内科', ticketPrefix: 'A' }],
    workers: [{ id: '9001', name: '大厅看板', passwordHash: hashPassword(qserver, 'pw9001'), queues: ['01'] }],
    desks: [{ address: '0900', name: '大厅', callName: '', lcdAddress: '90', scoreAddress: '', queues: ['01'] }],
    kiosks: [{ id: 'K01', secretHash: hashPassword(qserver, 'kiosk-secret'), ticketsPerMinute: 1000 }],
    limits: { ticketsPerQueuePerMinute: 1000 },
  }));
  server = new Program('varnet-qserver', qserver, ['--config', path.join(dir, 'server.json'),
    '--listen', '127.0.0.1:0', '--db', path.join(dir, 'queue.db')]);
  const port = Number((await server.start(/listening on [\d.]+:(\d+)/))[1]);
  fs.writeFileSync(path.join(dir, 'hall.pw'), 'pw9001\n');
  fs.writeFileSync(path.join(dir, 'kiosk.secret'), 'kiosk-secret\n');
  fs.writeFileSync(path.join(dir, 'prints.token'), PRINTS + '\n');
  fs.writeFileSync(path.join(dir, 'refused.token'), REFUSED + '\n');
  fs.writeFileSync(path.join(dir, 'ticket.prn'), '');
  fs.writeFileSync(path.join(dir, 'board.json'), JSON.stringify({
    server: `127.0.0.1:${port}`,
    language: 'zh-CN',
    codePage: 65001,
    chime: false,
    displays: [{ id: 'hall', address: '0900', workerId: '9001', passwordFile: 'hall.pw' }],
    kiosk: { id: 'K01', secretFile: 'kiosk.secret', rooms: { '01': '一号诊室' },
      devices: [
        { name: 'entrance', tokenFile: 'prints.token', printer: { device: 'ticket.prn' } },
        { name: 'lift', tokenFile: 'refused.token', printer: { address: `127.0.0.1:${await freePort()}` } },
      ] },
  }));
  board = new Program('varnet-board', boardProgram,
    ['--config', path.join(dir, 'board.json'), '--bind', '127.0.0.1:0']);
  boardUrl = (await board.start(/board (http:\/\/[\d.]+:\d+)\/board\/hall/))[1];
  browser = await launch(path.join(dir, 'chromium'));
});

after(async () => {
  await browser?.close();
  await board?.stop();
  await server?.stop();
});

// The ticket's data as its page gets it: the first event of its stream.
async function ticketData(statusPath) {
  const response = await fetch(boardUrl + '/events' + statusPath);
  const reader = response.body.getReader();
  let text = '';
  while (!text.includes('\n\n')) {
    const { value, done } = await reader.read();
    if (done) break;
    text += Buffer.from(value).toString();
  }
  await reader.cancel();
  return JSON.parse(text.match(/data: (.*)\n/)[1]);
}

// Takes a ticket on the kiosk device's page; the page once the ticket's number is shown.
async function press(token) {
  const page = await browser.newPage();
  await page.goto(`${boardUrl}/kiosk?device=${token}`);
  await page.waitForSelector('button.take[data-queue="01"]:not([disabled])', { timeout: 10000 });
  await page.click('button.take[data-queue="01"]');
  await page.waitForFunction(() => /^A\d+$/.test(document.getElementById('number').textContent),
    { timeout: 5000 });
  return page;
}

test('a ticket the printer did not print says so on the kiosk, and a printed one does not', async () => {
  const refused = await press(REFUSED);
  await refused.waitForFunction(() => !document.getElementById('problem').hidden, { timeout: 5000 });
  assert.equal(await refused.$eval('#problem', (e) => e.textContent), NOT_PRINTED);
  // The ticket itself stands: its number and its QR code are there to note or scan.
  assert.equal(await refused.$eval('#qr', (e) => e.hidden), false);
  await refused.screenshot({ path: path.join(shots, 'kiosk-not-printed.png') });
  assert.match(board.log, /kiosk device lift: ticket A\d+ not printed: cannot connect to the printer 127\.0\.0\.1:\d+: Connection refused/);
  await refused.close();

  const printed = await press(PRINTS);
  const number = await printed.$eval('#number', (e) => e.textContent);
  // Once the ticket's data says it was printed (its bytes in the file), the page has had the
  // same event: it shows no problem.
  const statusPath = await printed.$eval('#qr', (e) => e.dataset.status);
  const deadline = Date.now() + 5000;
  let data = await ticketData(statusPath);
  while (data.printed !== true && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    data = await ticketData(statusPath);
  }
  assert.equal(data.printed, true, JSON.stringify(data));
  assert.ok(fs.readFileSync(path.join(dir, 'ticket.prn')).includes(number));
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(await printed.$eval('#problem', (e) => e.hidden), true);
  await printed.close();
});
