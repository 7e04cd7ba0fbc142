// Appointments against the real varnet-qserver on its simulated clock (--simulated-clock: the
// kiosk's "Clock" sets the time): booked through the intake API one at a time and from a CSV
// file, checked in at the kiosk and at a desk by the booking code too early, on time and late, and
// the order a desk then calls, which the display's list of the next to prepare showed before.
// Every exchange of the API is held to docs/intake-openapi.json (ajv); the SQLite file is read
// back with Debian's sqlite3.
//
// Environment (set by ctest): VARNET_QSERVER, the program of this build.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';

import { DeskConnection, value } from '../browser/lib/desk.mjs';
import {
  Server, deskPassword, freePort, kioskSecret, qserver, tempDir, tokens, writeClinic,
} from './lib.mjs';

let dir;
let server;
let link;  // the kiosk T01 (K01), the desks 0101 (1001) and 0102 (1002), the display 0900 (9001)

// The day of the tests: two days from now, so that the simulated clock only moves forward.
const day = new Date();
day.setDate(day.getDate() + 2);
// Seconds since 1970 of hh:mm that day, local time (the server's, which the test shares).
function at(hh, mm) {
  const t = new Date(day);
  t.setHours(hh, mm, 0, 0);
  return Math.floor(t.getTime() / 1000);
}
const pad = (n) => String(n).padStart(2, '0');
// "YYYY-MM-DD hh:mm", the server's local time, as a hospital's export writes it.
function local(hh, mm) {
  return `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())} ${pad(hh)}:${pad(mm)}`;
}
const utc = (seconds) => new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');

async function clock(seconds) {
  const mark = link.mark();
  link.send('T01', `/Cmd Clock /At ${seconds}`);
  await link.waitFor('T01', 'Clock', mark);
}
// The answer to a check-in by code from address ("Ticket" or "Error").
async function checkIn(code, address = 'T01') {
  const mark = link.mark();
  link.send(address, `/Cmd CheckIn /BookingCode ${code}`);
  return Promise.race([link.waitFor(address, 'Ticket', mark), link.waitFor(address, 'Error', mark)]);
}
async function callNext(address) {
  const mark = link.mark();
  link.send(address, '/Cmd Call /QClientId /QueueId 01 /Done TRUE');
  const answer = await Promise.race([link.waitFor(address, 'TransferItem', mark), link.waitFor(address, 'Error', mark)]);
  return answer.includes('/Data Error') ? `error ${value(answer, 'ErrorCode')}` : value(answer, 'QClientId');
}

before(async () => {
  dir = tempDir();
  const clinic = writeClinic(dir, await freePort(), (config) => { config.history = { retentionDays: 1 }; });
  server = new Server(dir, clinic, ['--simulated-clock']);
  await server.start();
  link = new DeskConnection(server.deskPort);
  await link.connect();
  await link.kioskLogin('T01', 'K01', kioskSecret);
  await clock(at(7, 0));
});

after(async () => {
  link?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const header = 'requestId,code,name,queue,slot,worker,priority';

test('a CSV file with bad rows is refused whole, naming each by line and column', async () => {
  const cases = [
    ['bad-1,BK-X1,Good Row,01,' + local(9, 0) + ',,', null],
    ['bad-2,BK-X2,Bad Slot,01,tomorrow at nine,,', 'slot'],
    ['bad-3,BK-X3,Lab Queue,03,' + local(9, 0) + ',,', 'queue'],
    ['bad-4,BK-X1,Same Code,01,' + local(9, 0) + ',,', 'code'],
    ['bad-5,BK-X5,Wrong Doctor,01,' + local(9, 0) + ',1003,', 'worker'],
    ['bad-6,BK-X6,Not Given,01,' + local(9, 0) + ',,emergency', 'priority'],
    ['bad-7,BK X7,Space In Code,01,' + local(9, 0) + ',,', 'code'],
    ['bad-8,BK-X8,"Quoted, With Comma",01', ''],
  ];
  const csv = [header, ...cases.map(([row]) => row)].join('\r\n') + '\r\n';
  const answer = await server.importCsv(csv);
  assert.equal(answer.status, 400, JSON.stringify(answer.json));
  const named = answer.json.error.problems.map((p) => [p.line, p.column]);
  const expected = cases.map(([, column], i) => [i + 2, column]).filter(([, column]) => column !== null);
  assert.deepEqual(named, expected, JSON.stringify(answer.json.error.problems));
  assert.match(answer.json.error.message, /7 problems in the file; nothing was imported/);
  assert.equal(server.sql('SELECT COUNT(*) FROM appointments'), '0', 'nothing half-imported');

  const headers = [
    ['requestId,code,name,queue,when', ['when', 'slot']],
    ['requestId,code,name,queue,slot,slot', ['slot', 'slot']],
  ];
  for (const [line, columns] of headers) {
    const refused = await server.importCsv(line + '\n');
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.json.error.problems.map((p) => [p.line, p.column]), columns.map((c) => [1, c]));
  }
  assert.equal((await server.importCsv('{}', { contentType: 'application/json' })).json.error.field, 'Content-Type');
});

test('booked patients check in early, on time and late; the desks call them by the rule, as the prepare list said', async () => {
  const rows = [
    ['r-a', 'BK-A', 'Early An', '01', local(9, 0), '', ''],
    ['r-b', 'BK-B', 'OnTime Bo', '01', local(9, 0), '', 'elderly'],
    ['r-c', 'BK-C', 'Late Cy', '01', local(9, 0), '', ''],
    ['r-d', 'BK-D', '"Doctor, Di"', '01', local(9, 30), '1002', ''],
    ['r-e', 'BK-E', '缺席 Ed', '01', local(9, 0), '', ''],
  ];
  const csv = '\ufeff' + [header, ...rows.map((r) => r.join(','))].join('\n');
  const first = await server.importCsv(csv);
  assert.equal(first.status, 201, JSON.stringify(first.json));
  assert.deepEqual([first.json.imported, first.json.unchanged], [5, 0]);
  const again = await server.importCsv(csv);
  assert.deepEqual([again.status, again.json.imported, again.json.unchanged], [200, 0, 5], 'the same file again makes nothing twice');
  assert.equal(server.sql('SELECT COUNT(*) FROM appointments'), '5');
  assert.equal(server.sql("SELECT name || '|' || worker_id || '|' || slot_at FROM appointments WHERE code = 'BK-D'"),
    `Doctor, Di|1002|${at(9, 30)}`);
  const ids = Object.fromEntries(rows.map(([, code], i) => [code, first.json.ids[i]]));

  await link.login('0101', '1001', deskPassword);
  await link.login('0102', '1002', deskPassword);
  await link.login('0900', '9001', deskPassword);
  const mark = link.mark();
  link.send('0900', '/Cmd GetMessage /Style Queues /State WithClient');
  await link.waitFor('0900', 'Queues', mark);
  const prepared = link.mark();

  // 08:00: too early for a 09:00 slot with a 30-minute window: come back at 08:30.
  await clock(at(8, 0));
  const early = await checkIn('BK-A');
  assert.equal(value(early, 'ErrorCode'), '12009');
  assert.equal(value(early, 'ComeBackAt'), String(at(8, 30)));
  assert.match(await checkIn('NO-SUCH'), /no booked appointment has the code/);

  // Walk-ins and check-ins in the order of the day.
  const tickets = {};
  await clock(at(8, 40));
  tickets.w1 = await link.addClient('01', 'Walkin One');
  await clock(at(8, 45));
  const a = await checkIn('BK-A');  // within the window, before the slot: as arrived now
  tickets.a = value(a, 'QClientId');
  assert.equal(value(a, 'Booked'), String(at(9, 0)));
  assert.equal(value(a, 'Late'), '');
  await clock(at(8, 50));
  tickets.w2 = await link.addClient('01', 'Walkin Two');
  await clock(at(9, 5));
  tickets.w3 = await link.addClient('01', 'Walkin Three');
  await clock(at(9, 10));
  const b = await checkIn('BK-B');  // after the slot, within the window: as arrived at 09:00
  tickets.b = value(b, 'QClientId');
  assert.equal(value(b, 'Priority'), 'elderly');
  assert.equal(value(b, 'Position'), '3', 'ahead of the walk-in who came at 09:05');
  await clock(at(9, 20));
  const c = await checkIn('BK-C');  // past the window: a walk-in of now
  tickets.c = value(c, 'QClientId');
  assert.equal(value(c, 'Late'), '1');
  assert.equal(value(c, 'Position'), '5');
  await clock(at(9, 25));
  const d = await checkIn('BK-D', '0102');  // at the chosen doctor's desk
  tickets.d = value(d, 'QClientId');
  assert.equal(value(d, 'Worker'), '1002');
  assert.match(await checkIn('BK-D'), /no booked appointment has the code/, 'a code checks in once');

  // The display's list of the next to prepare for desk 0101, then the calls it makes: the elderly
  // patient first (rank), the rest in the queue's order; Di waits for 1002.
  const expected = [tickets.b, tickets.w1, tickets.a, tickets.w2, tickets.w3, tickets.c];
  const lists = link.received.slice(prepared).map((r) => r.text)
    .filter((t) => t.includes('/Data Prepare') && value(t, 'UserId') === '1001');
  assert.ok(lists.length > 0, 'the display got the list of the next to prepare');
  assert.deepEqual(value(lists.at(-1), 'Clients').split('`|`'), expected);
  const called = [];
  for (let i = 0; i < expected.length + 1; ++i) called.push(await callNext('0101'));
  assert.deepEqual(called, [...expected, 'error 12005']);
  assert.equal(await callNext('0102'), tickets.d);

  // The appointments as the API tells them; the no-show can be cancelled, a checked-in one not.
  const states = {};
  for (const code of ['BK-A', 'BK-B', 'BK-C', 'BK-D', 'BK-E']) {
    const { json } = await server.appointment(ids[code]);
    states[code] = [json.state, json.ticket?.number];
  }
  assert.deepEqual(states, {
    'BK-A': ['onTime', tickets.a], 'BK-B': ['onTime', tickets.b], 'BK-C': ['late', tickets.c],
    'BK-D': ['onTime', tickets.d], 'BK-E': ['noShow', undefined],
  });
  assert.equal((await server.appointment(ids['BK-E'], 'DELETE')).json.state, 'cancelled');
  assert.equal((await server.appointment(ids['BK-E'])).json.state, 'cancelled');
  assert.equal((await server.appointment(ids['BK-A'], 'DELETE')).status, 409);
  assert.equal((await server.appointment(ids['BK-A'], 'GET', { token: tokens.lab })).status, 404, "another client's");
  assert.equal(server.sql("SELECT state FROM appointments WHERE code = 'BK-E'"), 'cancelled');
  assert.match(server.program.log, /event=appointment_checked_in appointment=\d+ ticket=A\d+ queue=01 state=late/);
});

test('an appointment booked through the API is made once for its request key; its fields are checked', async () => {
  const body = { requestId: 'j-1', code: 'BK-J1', name: 'Json Jia', queue: '01', slot: utc(at(11, 0)), worker: '1002', priority: 'elderly' };
  const made = await server.book(body);
  assert.equal(made.status, 201, JSON.stringify(made.json));
  assert.equal(made.headers.get('location'), `/intake/v1/appointments/${made.json.id}`);
  assert.deepEqual([made.json.state, made.json.slot, made.json.worker, made.json.priority], ['booked', body.slot, '1002', 'elderly']);
  const retried = await server.book(body);
  assert.deepEqual([retried.status, retried.headers.get('idempotency-replayed'), retried.json.id], [200, 'true', made.json.id]);
  assert.equal(server.sql("SELECT COUNT(*) FROM appointments WHERE request_key = 'j-1'"), '1', 'a retry makes no second appointment');

  const cases = [
    [{ ...body, name: 'Someone Else' }, 422, 'requestId'],
    [{ ...body, requestId: 'j-2' }, 422, 'code'],  // the code of a booked appointment
    [{ ...body, requestId: 'j-3', code: 'BK-J3', priority: 'emergency' }, 403, 'priority'],
    [{ ...body, requestId: 'j-4', code: 'BK-J4', priority: 'vip' }, 422, 'priority'],
    [{ ...body, requestId: 'j-5', code: 'BK-J5', worker: '1003' }, 422, 'worker'],
    [{ ...body, requestId: 'j-6', code: 'BK-J6', queue: '03' }, 403, 'queue'],
    [{ ...body, requestId: 'j-7', code: 'BK-J7', slot: '11:00' }, 400, 'slot'],
    [{ ...body, requestId: 'j-8', code: '' }, 400, 'code'],
  ];
  const count = server.sql('SELECT COUNT(*) FROM appointments');
  for (const [sent, status, field] of cases) {
    const answer = await server.api('POST', '/intake/v1/appointments', { body: sent });
    assert.deepEqual([answer.status, answer.json.error?.field], [status, field], JSON.stringify(sent));
  }
  assert.equal(server.sql('SELECT COUNT(*) FROM appointments'), count, 'no refused booking was kept');

  // Kept across a restart, its code still good.
  await server.stop();
  await server.start();
  await new Promise((resolve) => setTimeout(resolve, 0));
  link.close();
  link = new DeskConnection(server.deskPort);
  await link.connect();
  await link.kioskLogin('T01', 'K01', kioskSecret);
  await clock(at(10, 50));
  const ticket = await checkIn('BK-J1');
  assert.deepEqual([value(ticket, 'Priority'), value(ticket, 'Worker'), value(ticket, 'Booked')], ['elderly', '1002', String(at(11, 0))]);
  const shown = (await server.appointment(made.json.id)).json;
  assert.deepEqual([shown.state, shown.ticket.number], ['onTime', value(ticket, 'QClientId')]);
});

test('the report counts the appointments checked in on time, late, and not checked in', async () => {
  // A booking whose slot passed two days ago by the report's clock (the real one): a no-show.
  const past = Math.floor(Date.now() / 1000) - 2 * 86400;
  assert.equal((await server.book({ requestId: 'past-1', code: 'BK-P1', name: 'Absent Ai', queue: '01', slot: utc(past) })).status, 201);
  const run = (format) => execFileSync(qserver, ['report', '--db', server.database, '--config', server.config,
    '--format', format]).toString();
  const json = JSON.parse(run('json'));
  assert.deepEqual(json.appointments, [{ queue: '01', name: 'Internal medicine', onTime: 4, late: 1, notCheckedIn: 1 }]);
  assert.match(run('text'), /\n01\s+Internal medicine\s+4\s+1\s+1\n/);
  const html = run('html');
  assert.match(html, /<table id="appointments">.*<td>01<\/td><td>Internal medicine<\/td><td>4<\/td><td>1<\/td><td>1<\/td>/s);
});

test('a booked patient whose queue a reload removed is refused at check-in, and the server goes on', async () => {
  const slot = at(11, 0) + 2 * 86400;
  assert.equal((await server.book({ requestId: 'gone-1', code: 'BK-G1', name: 'Gone Ge', queue: '02', slot: utc(slot) })).status, 201);
  const without = (list) => list.filter((q) => q !== '02');
  await server.reload((config) => {
    config.queues = config.queues.filter((q) => q.id !== '02');
    config.workers = config.workers.filter((w) => without(w.queues).length > 0);
    for (const item of [...config.workers, ...config.desks, ...config.kiosks, ...config.intake.clients]) {
      if (item.queues) item.queues = without(item.queues);
    }
    config.desks = config.desks.filter((d) => !d.queues || d.queues.length > 0);
  });
  assert.doesNotMatch(server.program.log, /event=reload_refused/);
  await clock(slot);
  assert.match(await checkIn('BK-G1'), /the queue "02" of the appointment "BK-G1" is no longer configured/);
  assert.equal(value(await checkIn('NO-SUCH'), 'ErrorCode'), '12009', 'the server still answers');
});

test('the retention pass takes the intake rows and appointments with the history of their tickets', async () => {
  const { json: ticket } = await server.register({ name: 'Pruned Pu', queue: '01', requestId: 'prune-1' });
  assert.equal((await server.ticket(ticket.id, 'DELETE')).json.state, 'cancelled');
  const before = server.sql('SELECT code FROM appointments ORDER BY code').split('\n');
  assert.ok(before.includes('BK-A') && before.includes('BK-E'), before.join(' '));
  // Days on: the history past the one day kept goes, a batch a second.
  await clock(at(11, 0) + 5 * 86400);
  await server.logged(/event=history_pruned/, 10000);
  await server.reads(`SELECT COUNT(*) FROM intake_tickets WHERE uid = ${ticket.id}`, '0', 10000);
  // BK-A's ticket was served, BK-E never came: both go. The others' tickets are still open
  // (held, or expired at the daily reset today), and the newest appointment stays in any case.
  await server.reads("SELECT COUNT(*) FROM appointments WHERE code IN ('BK-A', 'BK-E')", '0', 10000);
  assert.equal(server.sql("SELECT COUNT(*) FROM appointments WHERE code = 'BK-J1'"), '1');
  assert.equal((await server.appointment('1')).status, 404);
});
