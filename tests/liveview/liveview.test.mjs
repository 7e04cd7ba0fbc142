// The supervisor's live view (GET /console/live and its stream) in Debian's chromium, headless,
// following the scripted morning (morning.mjs) on the real server and board: after each step
// what the page shows (waiting counts, served today, the oldest wait, each room's state and
// whom it serves, the alerts with their mark and word) must be the server's state, and so must
// its /metrics text, read strictly (promtool check metrics, then the samples by name and
// labels). The alerts' transitions are logged once each. The page in zh-CN speaks Chinese with
// the site's formats. Only a supervisor (or an administrator) may watch, and a stream ends with
// its session; the stream sends the whole view at once and then one event per change, none
// while nothing changes. The screenshots go to
// VARNET_SCREENSHOTS (liveview.png and liveview-zh.png, the copies in docs/).
//
// Environment (set by ctest): VARNET_QSERVER, VARNET_BOARD, VARNET_SCREENSHOTS.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

import { launch } from '../browser/lib/browser.mjs';
import { requireFile, tempDir } from '../browser/lib/processes.mjs';
import { Site, accounts, names, rooms, steps, waitUntil } from './morning.mjs';

const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const boardProgram = requireFile(process.env.VARNET_BOARD, 'varnet-board (VARNET_BOARD)');
const shots = process.env.VARNET_SCREENSHOTS || tempDir();
fs.mkdirSync(shots, { recursive: true });
const nurse = accounts[0];

let browser;
const sites = [];

before(async () => {
  browser = await launch(path.join(tempDir(), 'chromium'));
});

after(async () => {
  await browser?.close();
  for (const site of sites) await site.stop();
});

async function startSite(language) {
  const site = new Site({ qserver, board: boardProgram, dir: tempDir(), language });
  sites.push(site);
  await site.start();
  return site;
}

// A page of the browser logged in to the site's console through its log-in form, on the live view.
async function liveView(site, account) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(`${site.consoleUrl}/console/login`);
  await page.waitForFunction(() => document.getElementById('login-submit').textContent !== '');
  await page.type('#login-name', account.name);
  await page.type('#login-password', account.password);
  await Promise.all([page.waitForNavigation(), page.click('#login-submit')]);
  await page.goto(`${site.consoleUrl}/console/live`);
  await page.waitForFunction(() => document.body.dataset.drawn !== undefined, { timeout: 10000 });
  return page;
}

// What the page shows now.
function shown(page) {
  return page.evaluate(() => {
    const rows = (selector) => [...document.querySelectorAll(selector)];
    return {
      link: document.getElementById('link').dataset.state,
      queues: Object.fromEntries(rows('#queues tbody tr').map((tr) => [tr.dataset.queue, {
        waiting: Number(tr.querySelector('[data-field=waiting]').dataset.value),
        served: Number(tr.querySelector('[data-field=servedToday]').dataset.value),
        oldestWait: tr.querySelector('[data-field=oldestWait]').dataset.value,
        alerted: tr.classList.contains('alerted'),
        text: tr.textContent,
      }])),
      desks: Object.fromEntries(rows('#rooms tbody tr').map((tr) => [tr.dataset.desk, {
        state: tr.querySelector('.state').dataset.state,
        stateText: tr.querySelector('.state').textContent,
        ticket: tr.querySelector('[data-field=serving]').dataset.ticket,
        serving: tr.querySelector('[data-field=serving]').textContent,
        doctor: tr.querySelector('[data-field=doctor]').textContent,
      }])),
      alerts: rows('#alert-list li.alert').map((li) => `${li.dataset.queue}/${li.dataset.kind}`),
      alertTexts: rows('#alert-list li').map((li) => li.textContent),
      keys: [...document.body.innerText.matchAll(/\blive\.[A-Za-z.]+/g)].map((m) => m[0]),
    };
  });
}

// The step's state as the page shows it, compared with what it should be.
function mismatch(view, step) {
  const problems = [];
  for (const [queue, want] of Object.entries(step.queues)) {
    const got = view.queues[queue];
    if (!got || got.waiting !== want.waiting || got.served !== want.served) problems.push(`queue ${queue}: ${JSON.stringify(got)}`);
    if (got && got.alerted !== step.alerts.some((a) => a.startsWith(queue + '/'))) problems.push(`queue ${queue} alerted: ${got.alerted}`);
  }
  for (const [desk, want] of Object.entries(step.desks)) {
    const got = view.desks[desk];
    if (!got || got.state !== want.state || got.ticket !== (want.ticket ?? '')) problems.push(`room ${desk}: ${JSON.stringify(got)}`);
  }
  if (JSON.stringify([...view.alerts].sort()) !== JSON.stringify([...step.alerts].sort())) problems.push(`alerts ${JSON.stringify(view.alerts)}`);
  return problems;
}

async function showsStep(page, step) {
  let last = [];
  try {
    return await waitUntil(async () => {
      const view = await shown(page);
      last = mismatch(view, step);
      return last.length === 0 ? view : undefined;
    }, 'the live view showing the step', 8000);
  } catch (e) {
    throw new Error(`${step.name}: the page does not show the server's state: ${last.join('; ')}`);
  }
}

// The /metrics text, checked by promtool, and one sample's value by its name and labels as
// written ("name{a=\"b\"}"); undefined when the text has none.
function checkedMetrics(text) {
  const checked = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' });
  assert.equal(checked.status, 0, `promtool check metrics:\n${checked.stdout}${checked.stderr}`);
  const samples = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const cut = line.lastIndexOf(' ');
    samples.set(line.slice(0, cut), Number(line.slice(cut + 1)));
  }
  return samples;
}

test('the live view follows the scripted morning as the server and its metrics tell it', async () => {
  const site = await startSite('en');
  // Without a session, and for a desk's worker, the view and its stream are refused.
  assert.equal((await fetch(`${site.consoleUrl}/console/live`)).status, 401);
  assert.equal((await fetch(`${site.consoleUrl}/console/live/events`)).status, 401);
  const workerLogin = await fetch(`${site.consoleUrl}/console/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: site.consoleUrl },
    body: JSON.stringify({ name: rooms[0].worker, password: 'pw' + rooms[0].worker }),
  });
  assert.equal(workerLogin.status, 200);
  const cookie = workerLogin.headers.get('set-cookie').split(';')[0];
  for (const route of ['/console/live', '/console/live/events']) {
    assert.equal((await fetch(site.consoleUrl + route, { headers: { Cookie: cookie } })).status, 403, route);
  }

  const page = await liveView(site, nurse);
  for (const step of steps) {
    await step.act(site);
    const view = await showsStep(page, step);
    assert.equal(view.link, 'live', step.name);
    assert.deepEqual(view.keys, [], `${step.name}: keys without words`);
    const metrics = checkedMetrics(await site.serverMetrics());
    for (const [queue, want] of Object.entries(step.queues)) {
      assert.equal(metrics.get(`varnet_waiting_clients{queue="${queue}"}`), want.waiting, `${step.name}: waiting ${queue}`);
      assert.equal(metrics.get(`varnet_tickets_served_total{queue="${queue}"}`), want.served, `${step.name}: served ${queue}`);
      // The oldest wait the page counts is the server's, within the second or two between them.
      const oldest = metrics.get(`varnet_oldest_wait_seconds{queue="${queue}"}`);
      const onPage = view.queues[queue].oldestWait;
      if (want.waiting === 0) {
        assert.equal(oldest, 0, `${step.name}: oldest wait ${queue}`);
        assert.equal(onPage, '', `${step.name}: the page's oldest wait ${queue}`);
      } else {
        assert.ok(Math.abs(Number(onPage) - oldest) <= 2, `${step.name}: oldest wait ${queue}: page ${onPage}, metrics ${oldest}`);
      }
      for (const kind of ['oldest_wait', 'waiting']) {
        assert.equal(metrics.get(`varnet_alerts_active{queue="${queue}",kind="${kind}"}`),
          step.alerts.includes(`${queue}/${kind}`) ? 1 : 0, `${step.name}: alert ${queue}/${kind}`);
      }
    }
    for (const state of ['serving', 'idle', 'paused']) {
      const want = Object.values(step.desks).filter((d) => d.state === state).length;
      assert.equal(metrics.get(`varnet_desks{state="${state}"}`), want, `${step.name}: desks ${state}`);
    }
    // Words: the paused room, whom a room serves, the alert's mark and word.
    for (const [address, want] of Object.entries(step.desks)) {
      const room = view.desks[address];
      assert.equal(room.doctor, names.en.doctors[rooms.findIndex((r) => r.address === address)]);
      assert.equal(room.stateText, { idle: 'Idle', serving: 'Serving', paused: 'Paused' }[want.state]);
      if (want.ticket) assert.match(room.serving, new RegExp(`^${want.ticket} `));
    }
    for (const text of view.alertTexts) {
      if (step.alerts.length === 0) assert.equal(text, 'No alerts.');
      else assert.match(text, /^\u26a0Alert (Internal medicine|Surgery): \d+ waiting \(threshold \d+\), since \d\d:\d\d/);
    }
  }
  await page.screenshot({ path: path.join(shots, 'liveview.png'), fullPage: true });
  // Each transition logged once: 01 raised and cleared, 02 raised, cleared, raised again.
  const log = site.server.log;
  const count = (text) => log.split(text).length - 1;
  assert.equal(count('event=alert_raised queue=01 kind=waiting'), 1, log);
  assert.equal(count('event=alert_cleared queue=01 kind=waiting'), 1, log);
  assert.equal(count('event=alert_raised queue=02 kind=waiting'), 2, log);
  assert.equal(count('event=alert_cleared queue=02 kind=waiting'), 1, log);
  // Logged out (from another page of the same browser), the live view's stream ends with the
  // session, and the page says the link is lost.
  const other = await browser.newPage();
  await other.goto(`${site.consoleUrl}/console/login`);
  const status = await other.evaluate(async () => {
    const session = await (await fetch('/console/session')).json();
    return (await fetch('/console/logout', { method: 'POST', headers: { 'X-CSRF-Token': session.csrf } })).status;
  });
  assert.equal(status, 200);
  await waitUntil(() => (site.server.log.includes('event=console_stream_ended account=nurse') ? true : undefined),
    'the stream ended').catch((e) => { throw new Error(e.message + '\n' + site.server.log.split('\n').filter((l) => l.includes('console')).join('\n')); });
  await page.waitForFunction(() => document.getElementById('link').dataset.state === 'lost', { timeout: 10000 });
  assert.equal((await fetch(`${site.consoleUrl}/console/live/events`, { headers: { Cookie: cookie } })).status, 403);
  await other.close();
  await page.close();
});

test('the live view of a Chinese site speaks Chinese, with its alerts marked by a sign and a word', async () => {
  const site = await startSite('zh-CN');
  const page = await liveView(site, nurse);
  for (const step of steps.slice(0, 3)) {
    await step.act(site);
    await showsStep(page, step);
  }
  const view = await shown(page);
  assert.deepEqual(view.keys, []);
  assert.equal(await page.$eval('h1', (h) => h.textContent), '实时看板');
  assert.deepEqual(await page.$$eval('#queues thead th', (ths) => ths.map((th) => th.textContent)),
    ['队列', '等候人数', '最长等候', '近一小时平均等候', '今日已就诊']);
  assert.equal(view.desks['0101'].stateText, '接诊中');
  assert.equal(view.desks['0102'].stateText, '空闲');
  assert.match(view.alertTexts[0], /^\u26a0警报 内科门诊：3人等候（阈值3人），自\d\d:\d\d起$/);
  assert.match(view.queues['01'].text, /^\u26a0警报 内科门诊3\d+秒/);
  assert.equal(view.desks['0101'].doctor, '王建国');
  // The mean wait of the hour in the site's words (A001 called within seconds, B001 too).
  assert.match(await page.$eval('#queues tr[data-queue="01"] [data-field=meanWait]', (td) => td.textContent), /^\d+秒$/);
  await page.screenshot({ path: path.join(shots, 'liveview-zh.png'), fullPage: true });
  await page.close();
});

// The events of a stream read by a client of its own: each "floor" event's view, as it comes.
async function openStream(site, account) {
  const login = await fetch(`${site.consoleUrl}/console/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: site.consoleUrl },
    body: JSON.stringify({ name: account.name, password: account.password }),
  });
  assert.equal(login.status, 200);
  const controller = new AbortController();
  const answer = await fetch(`${site.consoleUrl}/console/live/events`, {
    headers: { Cookie: login.headers.get('set-cookie').split(';')[0] }, signal: controller.signal,
  });
  assert.equal(answer.status, 200);
  assert.match(answer.headers.get('content-type'), /^text\/event-stream/);
  const events = [];
  (async () => {
    const decoder = new TextDecoder();
    let text = '';
    try {
      for await (const chunk of answer.body) {
        text += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          if (!block.startsWith('event: floor\n')) continue;
          events.push(JSON.parse(block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n')));
        }
      }
    } catch { /* aborted */ }
  })();
  return { events, close: () => controller.abort() };
}

test('the stream sends the whole view at once, then one event for each change and none while nothing changes', async () => {
  const site = await startSite('en');
  await steps[0].act(site);
  const stream = await openStream(site, nurse);
  await waitUntil(() => (stream.events.length > 0 ? true : undefined), 'the first event');
  const first = stream.events[0];
  assert.deepEqual(first.queues.map((q) => [q.id, q.waiting]), [['01', 0], ['02', 0]]);
  assert.deepEqual(first.desks.map((d) => [d.address, d.state]), [['0101', 'idle'], ['0102', 'idle'], ['0103', 'idle'], ['0900', 'display']]);
  // Nothing changes for two seconds (the clock runs: the waits are times, not counts).
  await new Promise((resolve) => setTimeout(resolve, 2000));
  assert.equal(stream.events.length, 1, JSON.stringify(stream.events));
  // One change, one event; then quiet again.
  await site.desk('0103', '/Cmd Pause');
  await waitUntil(() => (stream.events.length > 1 ? true : undefined), 'the pause\'s event');
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(stream.events.length, 2, JSON.stringify(stream.events));
  const paused = stream.events[1].desks.find((d) => d.address === '0103');
  assert.equal(paused.state, 'paused');
  assert.ok(paused.since >= first.at && paused.since <= stream.events[1].at, JSON.stringify(paused));
  // A ticket that raises no alert: one event with its count and its issue as the oldest wait's start.
  await site.ticket('01');
  await waitUntil(() => (stream.events.length > 2 ? true : undefined), 'the ticket\'s event');
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(stream.events.length, 3, JSON.stringify(stream.events.slice(2)));
  const queue = stream.events[2].queues.find((q) => q.id === '01');
  assert.equal(queue.waiting, 1);
  assert.ok(Math.abs(queue.oldestSince - stream.events[2].at) <= 2, JSON.stringify(queue));
  stream.close();
});
