// A scripted clinic morning for the live view's and the dashboard's tests: the queue server and
// the hall board of this build, started here; patients take their tickets at the board's kiosk
// (POST /kiosk/ticket, as the kiosk's page does), the doctors' desks speak the queue protocol
// over TCP (tests/browser/lib/desk.mjs), and each step says what the server's state is after it:
// the waiting counts, served today, each room's state and whom it serves, the alerts raised.
import fs from 'node:fs';
import path from 'node:path';

import { DeskConnection } from '../browser/lib/desk.mjs';
import { hashPassword } from '../browser/lib/processes.mjs';
import { startBoard, startServer } from '../browser/lib/site.mjs';

export const KIOSK_TOKEN = 'entrance-3f9a61c2d8b04e75';
const KIOSK_SECRET = 'kiosk-secret-7d1e';

export const rooms = [
  { address: '0101', worker: '1001', queues: ['01'] },
  { address: '0102', worker: '1002', queues: ['01'] },
  { address: '0103', worker: '1003', queues: ['02'] },
];

// The clinic's names in the site's language: the queues', the rooms' and the doctors'.
export const names = {
  en: { queues: ['Internal medicine', 'Surgery'], rooms: ['Room 1', 'Room 2', 'Room 3'], doctors: ['Dr Wang', 'Dr Li', 'Dr Zhang'] },
  'zh-CN': { queues: ['内科门诊', '外科门诊'], rooms: ['1号诊室', '2号诊室', '3号诊室'], doctors: ['王建国', '李秀英', '张伟'] },
};

// The console's accounts: a supervisor (the doctors log in as workers).
export const accounts = [{ name: 'nurse', role: 'supervisor', password: 'pw-nurse-2027' }];

// The server's configuration; language 'en' or 'zh-CN' (the names stay as written).
export function serverConfig(qserver, language = 'en') {
  const hash = (id) => hashPassword(qserver, 'pw' + id);
  const named = names[language];
  return {
    language,
    codepage: 65001,
    queues: [
      { id: '01', name: named.queues[0], showName: named.queues[0], ticketPrefix: 'A' },
      { id: '02', name: named.queues[1], showName: named.queues[1], ticketPrefix: 'B' },
    ],
    workers: [
      ...rooms.map((r, i) => ({ id: r.worker, name: named.doctors[i], passwordHash: hash(r.worker), queues: r.queues })),
      { id: '9001', name: 'Hall display', passwordHash: hash('9001'), queues: ['01', '02'] },
    ],
    desks: [
      ...rooms.map((r, i) => ({ address: r.address, name: named.rooms[i], callName: named.rooms[i], lcdAddress: '1' + r.address.slice(3), scoreAddress: '', queues: r.queues })),
      { address: '0900', name: 'Hall', callName: '', lcdAddress: '90', scoreAddress: '', queues: ['01', '02'] },
    ],
    kiosks: [{ id: 'K01', secretHash: hashPassword(qserver, KIOSK_SECRET), ticketsPerMinute: 1000 }],
    limits: { ticketsPerQueuePerMinute: 1000 },
    // The first start makes the day's reset at once: its metrics have a value.
    dailyReset: { hour: 0 },
    // Queue 01 alerts from 3 waiting, queue 02 from 1.
    console: {
      accounts: accounts.map((a) => ({ name: a.name, role: a.role, passwordHash: hashPassword(qserver, a.password) })),
      alerts: { default: { waiting: 3 }, queues: [{ queue: '02', waiting: 1 }] },
    },
  };
}

function boardConfig(dir, serverPort, language) {
  fs.writeFileSync(path.join(dir, 'hall.pw'), 'pw9001\n');
  return {
    servers: [`127.0.0.1:${serverPort}`],
    bind: '127.0.0.1:0',
    clinicName: 'Varnet General',
    language,
    codePage: 65001,
    lastCalls: 6,
    minDisplaySeconds: 1,
    chime: false,
    nameMasking: 'middle',
    displays: [{ id: 'hall', title: 'Main hall', address: '0900', workerId: '9001', passwordFile: 'hall.pw' }],
    kiosk: { id: 'K01', secretEnv: 'VARNET_KIOSK_SECRET', display: 'hall', ticketsPerMinute: 60,
      devices: [{ name: 'entrance', tokenEnv: 'VARNET_KIOSK_TOKEN' }] },
  };
}

// Waits until check() gives a value other than undefined; rejects after timeoutMs with what the
// last try said.
export async function waitUntil(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms${last ? ': ' + last.message : ''}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The port a program's log says it listens on for event (e.g. http_listen).
export function loggedPort(program, event) {
  return waitUntil(() => {
    const match = program.log.match(new RegExp(`event=${event} addr=127\\.0\\.0\\.1:(\\d+)`));
    return match ? Number(match[1]) : undefined;
  }, `${program.label} logging ${event}`);
}

// The server (with its operators' HTTP and its console), the board and the desks' connection.
export class Site {
  constructor({ qserver, board, dir, language = 'en' }) {
    Object.assign(this, { qserver, boardProgram: board, dir, language });
  }
  async start() {
    ({ program: this.server, port: this.port } = await startServer(this.qserver, this.dir, 'server',
      serverConfig(this.qserver, this.language), 0, ['--http', '127.0.0.1:0', '--console', '127.0.0.1:0']));
    this.httpPort = await loggedPort(this.server, 'http_listen');
    this.consoleUrl = `http://127.0.0.1:${await loggedPort(this.server, 'console_listen')}`;
    ({ program: this.board, url: this.boardUrl, port: this.boardPort } = await startBoard(this.boardProgram, this.dir,
      'board', boardConfig(this.dir, this.port, this.language),
      { VARNET_KIOSK_SECRET: KIOSK_SECRET, VARNET_KIOSK_TOKEN: KIOSK_TOKEN }));
    await waitUntil(async () => ((await this.boardMetrics()).includes('varnet_board_display_live{display="hall"} 1') ? true : undefined),
      'the board\'s hall display live');
    this.desks = new DeskConnection(this.port);
    await this.desks.connect();
  }
  async stop() {
    this.desks?.close();
    await this.board?.stop();
    await this.server?.stop();
  }
  async serverMetrics() {
    return (await fetch(`http://127.0.0.1:${this.httpPort}/metrics`)).text();
  }
  async boardMetrics() {
    return (await fetch(`${this.boardUrl}/metrics`)).text();
  }
  // A ticket of queue at the board's kiosk; its number.
  async ticket(queue) {
    const answer = await fetch(`${this.boardUrl}/kiosk/ticket?queue=${queue}`, { method: 'POST', headers: { 'X-Varnet-Kiosk': KIOSK_TOKEN } });
    const body = await answer.json();
    if (answer.status !== 200) throw new Error(`the kiosk refused a ticket of ${queue}: ${answer.status} ${JSON.stringify(body)}`);
    return body.record;
  }
  // A desk's command, handled once the desk's next question (its log-in's record) is answered:
  // the server answers the texts of a connection in order, each after its commit.
  async desk(address, command) {
    const mark = this.desks.mark();
    this.desks.send(address, command);
    this.desks.send(address, '/Cmd GetMessage /Style LoginInfo');
    await this.desks.waitFor(address, 'Login', mark);
    return this.desks.received.slice(mark).filter((r) => r.address === address).map((r) => r.text);
  }
}

const CALL = '/Cmd Call /QClientId /QueueId /Done TRUE';

// The morning's steps. Each acts on the site and says the state after it: per queue the
// waiting count and served today; per room its state and the ticket it serves; the alerts
// raised (queue/kind). The oldest waits are checked by the tests against their own clocks.
export const steps = [
  {
    name: 'the doctors log in, one after a wrong password',
    act: async (site) => {
      const mark = site.desks.mark();
      site.desks.send('0101', '/Cmd Login /UserId 1001 /Password wrong/CallerStyle Doctor /end');
      await site.desks.waitFor('0101', 'Error', mark);
      for (const room of rooms) await site.desks.login(room.address, room.worker, 'pw' + room.worker);
    },
    queues: { '01': { waiting: 0, served: 0 }, '02': { waiting: 0, served: 0 } },
    desks: { '0101': { state: 'idle' }, '0102': { state: 'idle' }, '0103': { state: 'idle' } },
    alerts: [],
  },
  {
    name: 'four patients of internal medicine and one of surgery take tickets',
    act: async (site) => {
      for (const queue of ['01', '01', '01', '01', '02']) await site.ticket(queue);
    },
    queues: { '01': { waiting: 4, served: 0 }, '02': { waiting: 1, served: 0 } },
    desks: { '0101': { state: 'idle' }, '0102': { state: 'idle' }, '0103': { state: 'idle' } },
    alerts: ['01/waiting', '02/waiting'],
  },
  {
    name: 'room 1 calls A001 and begins; room 3 calls B001',
    act: async (site) => {
      await site.desk('0101', CALL);
      await site.desk('0101', '/Cmd BeginSrv');
      await site.desk('0103', CALL);
    },
    queues: { '01': { waiting: 3, served: 0 }, '02': { waiting: 0, served: 0 } },
    desks: { '0101': { state: 'serving', ticket: 'A001' }, '0102': { state: 'idle' }, '0103': { state: 'serving', ticket: 'B001' } },
    alerts: ['01/waiting'],
  },
  {
    name: 'room 1 ends A001 and calls A002; room 2 pauses',
    act: async (site) => {
      await site.desk('0101', CALL);
      await site.desk('0102', '/Cmd Pause');
    },
    queues: { '01': { waiting: 2, served: 1 }, '02': { waiting: 0, served: 0 } },
    desks: { '0101': { state: 'serving', ticket: 'A002' }, '0102': { state: 'paused' }, '0103': { state: 'serving', ticket: 'B001' } },
    alerts: [],
  },
  {
    name: 'a surgery patient arrives; room 3 ends B001',
    act: async (site) => {
      await site.ticket('02');
      await site.desk('0103', '/Cmd EndSrv /MinQueueId ');
    },
    queues: { '01': { waiting: 2, served: 1 }, '02': { waiting: 1, served: 1 } },
    desks: { '0101': { state: 'serving', ticket: 'A002' }, '0102': { state: 'paused' }, '0103': { state: 'idle' } },
    alerts: ['02/waiting'],
  },
];
