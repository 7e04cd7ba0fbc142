// The intake API and its webhooks against the real varnet-qserver (its SQLite file read back
// with Debian's sqlite3), a desk on the desks' protocol over raw TCP, and a webhook receiver in
// the test. Every request and answer of the API is held to docs/intake-openapi.json (ajv): an
// answer that does not match its description fails the test, as does an event that does not
// match the webhook's.
//
// Environment (set by ctest): VARNET_QSERVER, the program of this build.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { DeskConnection, value } from '../browser/lib/desk.mjs';
import {
  Receiver, Server, deskPassword, eventSchema, explain, freePort, registrationSchema, sha256,
  tempDir, tokens, writeClinic,
} from './lib.mjs';

let dir;
let server;
let receiver;

before(async () => {
  dir = tempDir();
  receiver = new Receiver(await freePort());
  server = new Server(dir, writeClinic(dir, receiver.port));
  await server.start();
});

after(async () => {
  await server?.stop();
  await receiver?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function deskAt0101() {
  const desk = new DeskConnection(server.deskPort);
  await desk.connect();
  await desk.login('0101', '1001', deskPassword);
  const mark = desk.mark();
  desk.send('0101', '/Cmd GetMessage /Style Queues /State WithClient');
  await desk.waitFor('0101', 'Queues', mark);
  return desk;
}

test('a request without a client token, or for what the client may not touch, is refused', async () => {
  const { json: own } = await server.register({ name: 'Owner', queue: '01', requestId: 'auth-1' });
  const cases = [
    { what: 'no token', token: null, route: 'POST', status: 401, field: 'Authorization' },
    { what: 'a wrong token', token: 'not-a-token', route: 'POST', status: 401, field: 'Authorization' },
    { what: 'a queue of another client', token: tokens.his, route: 'POST', queue: '03', status: 403, field: 'queue' },
    { what: 'a queue of another client', token: tokens.lab, route: 'POST', queue: '01', status: 403, field: 'queue' },
    { what: "another client's ticket", token: tokens.lab, route: 'GET', status: 404, field: 'id' },
    { what: "another client's cancel", token: tokens.lab, route: 'DELETE', status: 404, field: 'id' },
    { what: 'a ticket that does not exist', token: tokens.his, route: 'GET', id: '999999', status: 404, field: 'id' },
    { what: 'no ticket id', token: tokens.his, route: 'GET', id: 'A001', status: 404, field: 'id' },
  ];
  const before = server.sql('SELECT COUNT(*) FROM tickets');
  for (const [i, c] of cases.entries()) {
    const answer = c.route === 'POST'
      ? await server.register({ name: 'Nobody', queue: c.queue ?? '01', requestId: `auth-${i}` }, { token: c.token })
      : await server.ticket(c.id ?? own.id, c.route, { token: c.token });
    assert.equal(answer.status, c.status, `${c.what}: ${JSON.stringify(answer.json)}`);
    assert.equal(answer.json.error.field, c.field, c.what);
    if (c.status === 401) assert.match(answer.headers.get('www-authenticate'), /^Bearer realm="varnet-intake"/);
  }
  assert.equal(server.sql('SELECT COUNT(*) FROM tickets'), before, 'no refused request made a ticket');
  assert.equal((await server.ticket(own.id)).json.state, 'waiting', 'the refused cancel left the ticket');
  assert.match(server.program.log, /event=intake_request client=lab peer=127\.0\.0\.1 method=GET path=\/intake\/v1\/tickets\/\d+ status=404/);
  assert.match(server.program.log, /event=intake_request client=- peer=127\.0\.0\.1 method=POST path=\/intake\/v1\/tickets status=401/);
});

test('a malformed registration is refused with 400 naming its field, as the description refuses it', async () => {
  const valid = { name: 'Wang', queue: '01', requestId: 'bad-1' };
  // schema: whether the description refuses the body itself (some rules are beyond a schema).
  const cases = [
    { body: 'not json', field: 'body' },
    { body: '[1, 2]', field: 'body', schema: true },
    { body: {}, field: 'name', schema: true },
    { body: { ...valid, name: 5 }, field: 'name', schema: true },
    { body: { ...valid, name: '' }, field: 'name', schema: true },
    { body: { ...valid, name: 'a`b' }, field: 'name', schema: true },
    { body: { ...valid, name: 'tab\there' }, field: 'name', schema: true },
    { body: { ...valid, name: '王'.repeat(22) }, field: 'name' },  // 66 bytes of UTF-8
    { body: { name: 'Wang', requestId: 'bad-1' }, field: 'queue', schema: true },
    { body: { ...valid, queue: 7 }, field: 'queue', schema: true },
    { body: { name: 'Wang', queue: '01' }, field: 'requestId' },
    { body: { ...valid, requestId: 'has space' }, field: 'requestId', schema: true },
    { body: { ...valid, requestId: 'x'.repeat(129) }, field: 'requestId', schema: true },
    { body: { ...valid, priority: 5 }, field: 'priority', schema: true },
    { body: { ...valid, worker: ['1001'] }, field: 'worker', schema: true },
    { body: { ...valid, ward: '3B' }, field: 'ward', schema: true },
    { body: valid, headers: { 'idempotency-key': 'other' }, field: 'requestId' },
  ];
  const before = server.sql('SELECT COUNT(*) FROM tickets');
  for (const c of cases) {
    const shown = JSON.stringify(c.body);
    if (typeof c.body !== 'string') {
      assert.equal(registrationSchema(c.body), !c.schema, `the description on ${shown}: ${explain(registrationSchema)}`);
    }
    const answer = await server.api('POST', '/intake/v1/tickets', { body: c.body, headers: c.headers });
    assert.equal(answer.status, 400, `${shown}: ${JSON.stringify(answer.json)}`);
    assert.equal(answer.json.error.field, c.field, shown);
    assert.ok(answer.json.error.message.startsWith(`${c.field}: `), answer.json.error.message);
  }
  assert.equal(server.sql('SELECT COUNT(*) FROM tickets'), before, 'no malformed request made a ticket');
});

test('a registration gives a priority class the client may give and a chosen worker of the queue; others are refused naming the field', async () => {
  const desk = await deskAt0101();
  const cases = [
    { extra: { priority: 'elderly' }, status: 201, row: 'elderly|' },
    { extra: { worker: '1002' }, status: 201, row: '|1002' },
    { extra: { priority: 'elderly', worker: '1001' }, status: 201, row: 'elderly|1001' },
    { extra: { priority: 'emergency' }, status: 403, field: 'priority' },  // a class, not the client's
    { extra: { priority: 'vip' }, status: 422, field: 'priority' },  // no such class
    { extra: { worker: '1003' }, status: 422, field: 'worker' },  // calls from queue 02 only
    { extra: { worker: 'nobody' }, status: 422, field: 'worker' },
  ];
  const made = [];
  for (const [i, c] of cases.entries()) {
    const count = server.sql('SELECT COUNT(*) FROM tickets');
    const mark = desk.mark();
    const answer = await server.register({ name: `Rule ${i}`, queue: '01', requestId: `rule-${i}`, ...c.extra });
    assert.equal(answer.status, c.status, `${JSON.stringify(c.extra)}: ${JSON.stringify(answer.json)}`);
    if (c.status !== 201) {
      assert.equal(answer.json.error.field, c.field);
      assert.equal(server.sql('SELECT COUNT(*) FROM tickets'), count, 'a refused registration made no ticket');
      continue;
    }
    assert.equal(server.sql(`SELECT priority || '|' || chosen_worker FROM tickets WHERE uid = ${answer.json.id}`), c.row);
    // The desks watching the queue see the class and the choice as the ticket comes.
    const added = await desk.waitFor('0101', 'pre_AddItem', mark);
    assert.deepEqual([value(added, 'Priority'), value(added, 'Worker')], c.row.split('|'));
    made.push(answer.json.id);
  }
  desk.close();
  // The tests after this one count on queue 01 holding what any desk of it may call.
  for (const id of made) assert.equal((await server.ticket(id, 'DELETE')).json.state, 'cancelled');
});

test('a retried registration makes one ticket, also after a restart; its key with another registration is refused', async () => {
  const body = { name: 'Retried Li', queue: '02', requestId: 'visit-77' };
  const first = await server.register(body);
  assert.equal(first.status, 201);
  assert.equal(first.headers.get('location'), `/intake/v1/tickets/${first.json.id}`);
  const again = await server.register(body);
  assert.equal(again.status, 200);
  assert.equal(again.headers.get('idempotency-replayed'), 'true');
  assert.deepEqual(again.json, first.json);
  // The key in the header instead of the body is the same key.
  const byHeader = await server.register({ name: 'Retried Li', queue: '02' }, { headers: { 'idempotency-key': 'visit-77' } });
  assert.equal(byHeader.status, 200);
  assert.equal(byHeader.json.id, first.json.id);
  const other = await server.register({ ...body, name: 'Someone Else' });
  assert.equal(other.status, 422);
  assert.equal(other.json.error.field, 'requestId');
  // The same key of another client is that client's own.
  const lab = await server.register({ name: 'Lab Li', queue: '03', requestId: 'visit-77' }, { token: tokens.lab });
  assert.equal(lab.status, 201);
  assert.notEqual(lab.json.id, first.json.id);
  await server.stop();
  await server.start();
  const afterRestart = await server.register(body);
  assert.equal(afterRestart.status, 200);
  assert.equal(afterRestart.json.id, first.json.id);
  assert.equal(server.sql("SELECT COUNT(*) FROM tickets WHERE name = 'Retried Li'"), '1');
  assert.equal(server.sql("SELECT uid FROM intake_tickets WHERE client = 'his' AND request_key = 'visit-77'"), first.json.id);
});

test('a registered ticket is followed through a desk and cancelled, and the desk sees it come and go; its events reach the webhook signed', async () => {
  await receiver.start();
  const desk = await deskAt0101();
  const taken = receiver.taken().length;
  // Queue 01 may hold tickets of the tests before: these two are at its tail.
  const waitingBefore = Number(server.sql("SELECT COUNT(*) FROM tickets WHERE open = 1 AND queue_id = '01'"));
  let mark = desk.mark();
  const { json: served } = await server.register({ name: 'Zhao Served', queue: '01', requestId: 'flow-1' });
  const added = await desk.waitFor('0101', 'pre_AddItem', mark);
  assert.equal(value(added, 'QClientId'), served.number);
  const { json: cancelled } = await server.register({ name: 'Qian Cancelled', queue: '01', requestId: 'flow-2' });
  assert.equal(cancelled.position, waitingBefore + 2);
  assert.deepEqual([served.state, served.position], ['waiting', waitingBefore + 1]);

  mark = desk.mark();
  const cancel = await server.ticket(cancelled.id, 'DELETE');
  assert.equal(cancel.status, 200);
  assert.equal(cancel.json.state, 'cancelled');
  const gone = await desk.waitFor('0101', 'pre_ReleaseItem', mark);
  assert.equal(value(gone, 'QClientId'), cancelled.number);
  assert.equal((await server.ticket(cancelled.id)).json.state, 'cancelled');
  assert.equal((await server.ticket(cancelled.id, 'DELETE')).status, 200, 'a second cancel is the first one');

  // The desk empties the queue's head up to the served ticket.
  for (let left = waitingBefore; left >= 0; --left) {
    mark = desk.mark();
    desk.send('0101', '/Cmd Call /QClientId /QueueId 01 /Done TRUE');
    await desk.waitFor('0101', 'TransferItem', mark);
  }
  const called = (await server.ticket(served.id)).json;
  assert.deepEqual([called.state, called.worker, called.position], ['called', '1001', undefined]);
  mark = desk.mark();
  desk.send('0101', '/Cmd BeginSrv');
  await desk.waitFor('0101', 'QClientState', mark);
  assert.equal((await server.ticket(served.id)).json.state, 'serving');
  mark = desk.mark();
  desk.send('0101', '/Cmd EndSrv /MinQueueId ');
  await desk.waitFor('0101', 'TransferItem', mark);
  assert.equal((await server.ticket(served.id)).json.state, 'served');
  const late = await server.ticket(served.id, 'DELETE');
  assert.equal(late.status, 409);
  assert.match(late.json.error.message, /served/);

  // A third is called and sent away as not come: missed.
  const { json: missed } = await server.register({ name: 'Sun Missed', queue: '01', requestId: 'flow-3' });
  mark = desk.mark();
  desk.send('0101', `/Cmd Call /QClientId ${missed.number}/QueueId 01 /Done TRUE`);
  await desk.waitFor('0101', 'TransferItem', mark);
  desk.send('0101', '/Cmd RemoveQClient/Type Over');
  await receiver.until(() => receiver.taken().some((e) => e.type === 'missed' && e.ticket.id === missed.id), 'the missed event');
  assert.equal((await server.ticket(missed.id)).json.state, 'missed');

  // A fourth is cancelled while the desk has it called: it leaves the desk's list.
  const { json: atDesk } = await server.register({ name: 'Li AtDesk', queue: '01', requestId: 'flow-4' });
  mark = desk.mark();
  desk.send('0101', `/Cmd Call /QClientId ${atDesk.number}/QueueId 01 /Done TRUE`);
  await desk.waitFor('0101', 'TransferItem', mark);
  mark = desk.mark();
  assert.equal((await server.ticket(atDesk.id, 'DELETE')).json.state, 'cancelled');
  const left = await desk.waitFor('0101', 'TransferItem', mark);
  assert.deepEqual([value(left, 'QClientId'), value(left, 'OldQueueId'), value(left, 'NewQueueId')], [atDesk.number, '1001', '']);
  await receiver.until(() => receiver.taken().some((e) => e.type === 'cancelled' && e.ticket.id === atDesk.id), 'the cancel at the desk');
  desk.close();

  const events = receiver.taken().slice(taken)
    .filter((e) => [served.id, cancelled.id, missed.id, atDesk.id].includes(e.ticket.id))
    .map((e) => [e.type, e.ticket.id, e.ticket.number, e.worker]);
  assert.deepEqual(events, [
    ['cancelled', cancelled.id, cancelled.number, undefined],
    ['called', served.id, served.number, '1001'],
    ['begun', served.id, served.number, '1001'],
    ['served', served.id, served.number, '1001'],
    ['called', missed.id, missed.number, '1001'],
    ['missed', missed.id, missed.number, '1001'],
    ['called', atDesk.id, atDesk.number, '1001'],
    ['cancelled', atDesk.id, atDesk.number, '1001'],
  ]);
  for (const r of receiver.received) {
    assert.ok(r.signed, `the signature of ${r.id} is not the HMAC of its body`);
    assert.ok(eventSchema(JSON.parse(r.body)), `${r.body} does not match the description: ${explain(eventSchema)}`);
    assert.equal(JSON.parse(r.body).id, r.id);
  }
  // Taken events leave the outbox.
  await server.reads('SELECT COUNT(*) FROM webhook_outbox', '0');
  await receiver.stop();
});

test('webhook events wait for a receiver that is down, fails and is slow, across a restart: none lost, a repeat only with its id', async () => {
  // The receiver is down: the desk's work and the cancels go on, their events wait in the outbox.
  const desk = await deskAt0101();
  const queued = Number(server.sql("SELECT COUNT(*) FROM tickets WHERE open = 1 AND queue_id = '01'"));
  const tickets = [];
  for (let i = 0; i < 3; ++i) {
    tickets.push((await server.register({ name: `Held ${i}`, queue: '02', requestId: `down-${i}` })).json);
  }
  for (const ticket of tickets.slice(0, 2)) {
    assert.equal((await server.ticket(ticket.id, 'DELETE')).json.state, 'cancelled');
  }
  // Worker 1001 serves queue 01 only: its events go to the webhook as well.
  const { json: first } = await server.register({ name: 'Held called', queue: '01', requestId: 'down-call' });
  for (let left = queued; left >= 0; --left) {
    const mark = desk.mark();
    desk.send('0101', '/Cmd Call /QClientId /QueueId 01 /Done TRUE');
    await desk.waitFor('0101', 'TransferItem', mark);
  }
  desk.close();
  const pending = Number(server.sql("SELECT COUNT(*) FROM webhook_outbox WHERE client = 'his'"));
  assert.ok(pending >= 3, `the outbox holds the events while the receiver is down (${pending})`);
  await server.logged(/event=webhook_failed client=his event=main\.\d+ error="Couldn't connect to server"/);
  const expected = server.sql("SELECT 'main.' || seq FROM webhook_outbox WHERE client = 'his' ORDER BY seq").split('\n');

  await server.stop();
  // Back up: its first answer fails, its second comes after the server's time-out.
  receiver.modes = ['fail', 1500];
  receiver.received = [];
  await receiver.start();
  await server.start();
  await receiver.until(() => expected.every((id) => receiver.taken().some((e) => e.id === id)), 'every waiting event');
  const order = receiver.taken().map((e) => e.id);
  assert.deepEqual(order.slice(0, expected.length), expected, 'in the order they happened');
  assert.deepEqual(receiver.received.slice(0, 2).map((r) => [r.id, r.mode]), [[expected[0], 'fail'], [expected[0], 1500]]);
  const bodies = new Map();
  for (const r of receiver.received) {
    assert.ok(r.signed, `the signature of ${r.id}`);
    if (bodies.has(r.id)) assert.equal(r.body, bodies.get(r.id), `a repeat of ${r.id} is the same event`);
    bodies.set(r.id, r.body);
  }
  const types = receiver.taken().filter((e) => expected.includes(e.id)).map((e) => [e.type, e.ticket.id]);
  assert.deepEqual(types.filter(([type]) => type === 'cancelled'), tickets.slice(0, 2).map((t) => ['cancelled', t.id]));
  assert.ok(types.some(([type, id]) => type === 'called' && id === first.id), JSON.stringify(types));
  await server.reads('SELECT COUNT(*) FROM webhook_outbox', '0');
  await receiver.stop();
});

test('a reload takes a new webhook receiver and a new client system at once', async () => {
  const moved = new Receiver(await freePort());
  await moved.start();
  await server.reload((config) => {
    config.intake.clients[0].webhook.url = `http://127.0.0.1:${moved.port}/events`;
    config.intake.clients.push({ id: 'ward', tokenSha256: sha256(tokens.ward), queues: ['02'] });
  });
  const { json: ticket } = await server.register({ name: 'Moved Hook', queue: '02', requestId: 'reload-1' });
  assert.equal((await server.ticket(ticket.id, 'DELETE')).json.state, 'cancelled');
  await moved.until(() => moved.taken().some((e) => e.type === 'cancelled' && e.ticket.id === ticket.id), 'the cancel at the new receiver');
  assert.ok(moved.received.every((r) => r.signed), 'signed with the secret as before');
  assert.ok(!receiver.received.some((r) => JSON.parse(r.body).ticket.id === ticket.id), 'nothing went to the old receiver');
  const ward = await server.register({ name: 'Ward Patient', queue: '02', requestId: 'ward-1' }, { token: tokens.ward });
  assert.equal(ward.status, 201, JSON.stringify(ward.json));
  assert.match(server.program.log, /event=intake_request client=ward peer=127\.0\.0\.1 method=POST path=\/intake\/v1\/tickets status=201/);
  // A client whose webhook's secret cannot be read: the receivers stay as they were, and the log
  // says so.
  await server.reload((config) => { config.intake.clients[0].webhook.secretFile = `${dir}/no-such-secret`; });
  await server.logged(/event=webhooks_reload_refused reason="intake client his: cannot read a secret/);
  const { json: after } = await server.register({ name: 'Still Moved', queue: '02', requestId: 'reload-2' });
  assert.equal((await server.ticket(after.id, 'DELETE')).json.state, 'cancelled');
  await moved.until(() => moved.taken().some((e) => e.ticket.id === after.id), 'the next cancel at the same receiver');
  await moved.stop();
});
