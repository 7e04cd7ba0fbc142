// The board's pages in both languages, in a real browser: a Chinese clinic (zh-CN) and an English
// one (en), each with its own queue server and board host of this build, Debian's chromium
// headless, and desks speaking the protocol over TCP.
//
// What a page shows is checked as a patient meets it: the rendered text (no word of another
// language), the computed sizes and colours of every text on the hall board (the five-metre rule
// of docs/board.md, contrast at least 4.5:1 at the highlight's extremes), the sound a TV that
// blocks autoplay plays later, the TV's own voice.
//
// Environment (set by ctest): VARNET_QSERVER, VARNET_BOARD (the programs of this build),
// VARNET_SCREENSHOTS (the folder for the pages' screenshots; docs/board-zh.png, kiosk-zh.png and
// ticket-zh.png are copies of the ones made here).
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { DeskConnection } from './lib/desk.mjs';
import { launch } from './lib/browser.mjs';
import { hashPassword, requireFile, tempDir } from './lib/processes.mjs';
import { startBoard, startServer } from './lib/site.mjs';

const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const boardProgram = requireFile(process.env.VARNET_BOARD, 'varnet-board (VARNET_BOARD)');
const shots = process.env.VARNET_SCREENSHOTS || tempDir();
fs.mkdirSync(shots, { recursive: true });
const KIOSK_TOKEN = 'entrance-7c1e5a90d3b2f468';

// The five-metre rule (docs/board.md): a character 20 minutes of arc high at 5 m, on a 55-inch
// 16:9 TV of 1080 lines, a Latin capital being 0.714 of the font's size: the least font size in
// CSS pixels of a 1080-line page.
const RULE = (() => {
  const heightMm = 2 * 5000 * Math.tan((20 / 60 / 2) * Math.PI / 180);
  const screenMm = 55 * 25.4 * 9 / Math.hypot(16, 9);
  return { heightMm, minFontPx: (heightMm / (screenMm / 1080)) / 0.714 };
})();

// The two clinics. Each names its queues, rooms and doctors in its own language; the board is
// told its language in its configuration.
const SITES = {
  'zh-CN': {
    language: 'zh-CN',
    clinic: '仁和医院',
    sentence: '请{ticket}号到{room}就诊',
    queues: [['01', '内科', 'A'], ['02', '外科', 'B'], ['03', '儿科', 'C']],
    rooms: [['0101', '内科一诊室', '1001', '01'], ['0102', '内科二诊室', '1002', '01'],
      ['0103', '外科一诊室', '1003', '02'], ['0104', '儿科一诊室', '1004', '03']],
    hall: '门诊大厅',
    tvHall: '二楼大厅',
    patients: ['李小明', '王芳', '张伟', '刘洋', '陈静'],
    // A word of another language: a Latin word (a ticket's single letter and the digits aside).
    foreign: /[A-Za-z]{2,}/g,
    words: ['正在叫号', '最近叫号', '等候人数', '暂停'],
  },
  en: {
    language: 'en',
    clinic: 'Varnet General',
    sentence: 'Ticket {ticket}, please go to {room}.',
    queues: [['01', 'Internal medicine', 'A'], ['02', 'Surgery', 'B'], ['03', 'Paediatrics', 'C']],
    rooms: [['0101', 'Room 1', '1001', '01'], ['0102', 'Room 2', '1002', '01'],
      ['0103', 'Room 3', '1003', '02'], ['0104', 'Room 4', '1004', '03']],
    hall: 'Main hall',
    tvHall: 'Upper hall',
    patients: ['Mary Smith', 'John Brown', 'Ann Lee', 'Tom Green', 'Eve Black'],
    foreign: /[\u3000-\u9fff\uff00-\uffef]/g,
    words: ['Now calling', 'Recent calls', 'Waiting', 'Paused'],
  },
};

let dir;
let browser;
const running = [];  // every program started, stopped at the end

function serverConfig(site) {
  const hash = (id) => hashPassword(qserver, 'pw' + id);
  return {
    codepage: 65001,
    queues: site.queues.map(([id, name, prefix]) => ({ id, name, showName: name, ticketPrefix: prefix })),
    workers: [
      ...site.rooms.map(([, , worker, queue]) => ({ id: worker, name: 'D' + worker, passwordHash: hash(worker), queues: [queue], roles: ['queue-state'] })),
      { id: '9001', name: 'Hall', passwordHash: hash('9001'), queues: ['01', '02', '03'] },
      { id: '9002', name: 'TV', passwordHash: hash('9002'), queues: ['01', '02', '03'] },
    ],
    desks: [
      ...site.rooms.map(([address, name, , queue]) => ({ address, name, callName: name, lcdAddress: '1' + address.slice(3), scoreAddress: '', queues: [queue] })),
      { address: '0900', name: site.hall, callName: '', lcdAddress: '90', scoreAddress: '', queues: ['01', '02', '03'] },
      { address: '0901', name: site.tvHall, callName: '', lcdAddress: '91', scoreAddress: '', queues: ['01', '02', '03'] },
    ],
    kiosks: [{ id: 'K01', secretHash: hashPassword(qserver, 'kiosk-secret'), ticketsPerMinute: 1000 }],
    limits: { ticketsPerQueuePerMinute: 1000 },
  };
}

function boardConfig(site, serverPort, display, extra = {}) {
  return {
    server: `127.0.0.1:${serverPort}`,
    clinicName: site.clinic,
    language: site.language,
    sentence: site.sentence,
    codePage: 65001,
    // Long enough for the highlight's pulse (3 s) to be caught.
    minDisplaySeconds: 6,
    nameMasking: 'middle',
    displays: [display],
    ...extra,
  };
}

before(async () => {
  dir = tempDir();
  for (const [tag, site] of Object.entries(SITES)) {
    const server = await startServer(qserver, dir, 'server-' + tag, serverConfig(site));
    running.push(server.program);
    fs.writeFileSync(path.join(dir, 'hall.pw'), 'pw9001\n');
    fs.writeFileSync(path.join(dir, 'tv.pw'), 'pw9002\n');
    const board = await startBoard(boardProgram, dir, 'board-' + tag, boardConfig(site, server.port,
      { id: 'hall', title: site.hall, address: '0900', workerId: '9001', passwordFile: 'hall.pw' },
      { kiosk: { id: 'K01', secretEnv: 'VARNET_KIOSK_SECRET', display: 'hall', devices: [{ name: 'entrance', tokenEnv: 'VARNET_KIOSK_TOKEN' }] } }),
    { VARNET_KIOSK_SECRET: 'kiosk-secret', VARNET_KIOSK_TOKEN: KIOSK_TOKEN });
    running.push(board.program);
    // The same clinic's second hall, whose TV speaks with its own voice.
    const tv = await startBoard(boardProgram, dir, 'tv-' + tag, boardConfig(site, server.port,
      { id: 'upper', title: site.tvHall, address: '0901', workerId: '9002', passwordFile: 'tv.pw' }, { tvSpeech: true }));
    running.push(tv.program);
    const desks = new DeskConnection(server.port);
    await desks.connect();
    for (const [address, , worker] of site.rooms) await desks.login(address, worker, 'pw' + worker);
    await desks.kioskLogin('T01', 'K01', 'kiosk-secret');
    Object.assign(site, { server, board, tv, desks });
  }
  browser = await launch(path.join(dir, 'chromium'));
});

after(async () => {
  for (const site of Object.values(SITES)) site.desks?.close();
  await browser?.close();
  for (const program of running.reverse()) await program.stop();
});

// Every text of the page's body as a patient sees it, its title and its images' alternatives.
function shownText(page) {
  return page.evaluate(() => [document.title, document.body.innerText,
    ...[...document.querySelectorAll('[alt]')].map((e) => e.alt)].join('\n'));
}

async function assertLanguage(page, site, what) {
  assert.equal(await page.$eval('html', (e) => e.lang), site.language, what + ': <html lang>');
  const text = await shownText(page);
  assert.deepEqual(text.match(site.foreign) || [], [], `${what} in ${site.language} shows words of another language:\n${text}`);
  return text;
}

async function openBoard(site, which = 'board', display = 'hall') {
  const page = await browser.newPage();
  await page.goto(`${site[which].url}/board/${display}`);
  await page.waitForFunction(() => document.getElementById('lost').hidden &&
    document.querySelectorAll('#queues li').length === 3, { timeout: 10000 });
  return page;
}

// Calls the next patient of the room's queue; resolves with the ticket.
async function call(site, roomIndex, name) {
  const [address, , , queue] = site.rooms[roomIndex];
  const ticket = await site.desks.addClient(queue, name);
  site.desks.send(address, `/Cmd Call /QClientId ${ticket}/QueueId /Done TRUE`);
  return ticket;
}

// Every visible text of the page: its font size, its colour's contrast against the background
// under it (the first opaque background among its ancestors), whether it lies inside the screen
// and whether anything above it fades it.
function measureTexts(page) {
  return page.evaluate(() => {
    const channel = (v) => { const c = v / 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    const parse = (css) => {
      const parts = css.match(/[\d.]+/g).map(Number);
      return { rgb: parts.slice(0, 3), alpha: parts.length > 3 ? parts[3] : 1 };
    };
    const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || !element.checkVisibility({ opacityProperty: false, visibilityProperty: true })) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      if (box.width === 0) continue;
      const style = getComputedStyle(element);
      let background = null;
      let opacity = 1;
      for (let e = element; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        opacity *= Number(s.opacity);
        const colour = parse(s.backgroundColor);
        if (!background && colour.alpha > 0) background = colour;
      }
      const fg = parse(style.color);
      const [light, dark] = [luminance(fg.rgb), luminance(background.rgb)].sort((a, b) => b - a);
      texts.push({
        text: node.textContent.trim(),
        fontPx: parseFloat(style.fontSize),
        contrast: (light + 0.05) / (dark + 0.05),
        colour: style.color,
        background: `rgba(${background.rgb.join(', ')}, ${background.alpha})`,
        opaque: fg.alpha === 1 && background.alpha === 1 && opacity === 1,
        inside: box.top >= 0 && box.bottom <= innerHeight + 0.5 && box.left >= 0 && box.right <= innerWidth + 0.5,
      });
    }
    return texts;
  });
}

function assertReadable(texts, moment, least = 10) {
  assert.ok(texts.length >= least, `${moment}: texts measured: ${JSON.stringify(texts)}`);
  for (const t of texts) {
    const where = `${moment}: "${t.text}" (${t.fontPx} px, ${t.colour} on ${t.background}, ${t.contrast.toFixed(2)}:1)`;
    assert.ok(t.fontPx >= RULE.minFontPx, `${where} is smaller than ${RULE.minFontPx.toFixed(1)} px`);
    assert.ok(t.contrast >= 4.5, `${where} has a contrast below 4.5:1`);
    assert.ok(t.opaque, `${where} is faded or over a translucent background`);
    assert.ok(t.inside, `${where} lies outside the screen`);
  }
}

test('the catalogs: both languages have the same keys, and each text the same placeholders in both', async () => {
  const get = async (tag) => (await fetch(`${SITES.en.board.url}/static/i18n/${tag}.json`)).json();
  const [en, zh] = [await get('en'), await get('zh-CN')];
  assert.deepEqual(Object.keys(zh).sort(), Object.keys(en).sort());
  const placeholders = (text) => (text.match(/\{\w+\}/g) || []).sort();
  for (const key of Object.keys(en)) {
    // A catalog may leave out the board's own (English) sentence, never a value it is given.
    const need = placeholders(zh[key]).filter((p) => p !== '{message}');
    assert.deepEqual(need.filter((p) => !placeholders(en[key]).includes(p)), [], key);
    assert.deepEqual(placeholders(en[key]).filter((p) => p !== '{message}' && !placeholders(zh[key]).includes(p)), [], key);
  }
  assert.ok(Object.values(zh).every((text) => !/[A-Za-z]{2,}/.test(text.replace(/\{\w+\}/g, ''))), 'an English word in the zh-CN catalog');
});

// The first calls of both clinics: nothing is announced before them.
test('tvSpeech: the TV speaks the announcement itself, in the page\'s language, and plays no WAV', async () => {
  for (const [tag, site] of Object.entries(SITES)) {
    const page = await browser.newPage();
    // The browser's synthesizer is the TV's own: what the page asks of it is recorded here, and
    // each utterance ends at once.
    await page.evaluateOnNewDocument(() => {
      window.spoken = [];
      speechSynthesis.speak = (utterance) => {
        window.spoken.push({ text: utterance.text, lang: utterance.lang });
        setTimeout(() => utterance.dispatchEvent(new Event('end')), 10);
      };
    });
    await page.goto(`${site.tv.url}/board/upper`);
    await page.waitForFunction(() => document.querySelectorAll('#queues li').length === 3, { timeout: 10000 });
    const ticket = await call(site, 0, site.patients[4]);
    await page.waitForFunction(() => window.spoken.length === 1, { timeout: 5000 });
    const spoken = await page.evaluate(() => window.spoken[0]);
    assert.equal(spoken.lang, tag);
    // The configuration's sentence, with the ticket (as the board's voice reads it) and the room.
    const [before, after] = site.sentence.split(/\{ticket\}.*\{room\}/);
    assert.ok(spoken.text.startsWith(before) && spoken.text.endsWith(site.rooms[0][1] + after) &&
      spoken.text.includes(ticket[0]), JSON.stringify(spoken));
    assert.equal(await page.$eval('#voice', (v) => v.getAttribute('src')), null);
    await page.close();
  }
});

test('an announcement the browser would not play (autoplay blocked) is kept, said on the status line and in the board\'s log, and played after a key press', async () => {
  const site = SITES['zh-CN'];
  const page = await browser.newPage();
  // Headless chromium plays whatever its autoplay flag says (and counts its tab as activated): the
  // policy of a TV's browser started without the kiosk flags (docs/board.md) is put in the page
  // as chromium applies it, sound refused (NotAllowedError) until a real key press or touch.
  await page.evaluateOnNewDocument(() => {
    let activated = false;
    for (const input of ['keydown', 'pointerdown', 'touchend']) {
      window.addEventListener(input, (e) => { activated = activated || e.isTrusted; }, true);
    }
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      if (!activated) {
        return Promise.reject(new DOMException('play() failed because the user did not interact with the document first.', 'NotAllowedError'));
      }
      return play.call(this);
    };
  });
  await page.goto(`${site.board.url}/board/hall`);
  await page.waitForFunction(() => document.querySelectorAll('#queues li').length === 3, { timeout: 10000 });
  await page.evaluate(() => {
    window.played = [];
    document.getElementById('voice').addEventListener('playing', (e) => window.played.push(e.target.dataset.seq));
  });
  const logMark = site.board.program.log.length;
  await call(site, 3, site.patients[2]);
  // Announced in its turn, after the call of the test before.
  await page.waitForFunction(() => !document.getElementById('sound').hidden, { timeout: 20000 });
  const second = await call(site, 3, site.patients[3]);
  await page.waitForFunction((t) => document.getElementById('now').textContent.startsWith(t), { timeout: 20000 }, second);
  await page.waitForFunction(() => /2/.test(document.getElementById('sound').textContent), { timeout: 3000 });
  const line = await page.$eval('#sound', (e) => e.textContent);
  assert.equal(line, '浏览器阻止了声音：已保留 2 条叫号语音，按任意键或触摸屏幕即可播放');
  assertReadable((await measureTexts(page)).filter((t) => t.text === line), 'the status line', 1);
  assert.deepEqual(await page.evaluate(() => window.played), []);
  // Said once per page: the same address again, as a page reloaded would, is not logged again.
  const again = await fetch(`${site.board.url}/report/sound-blocked/hall`, { method: 'POST' });
  assert.equal(again.status, 204);
  assert.equal((await fetch(`${site.board.url}/report/sound-blocked/nowhere`, { method: 'POST' })).status, 404);
  await new Promise((resolve) => setTimeout(resolve, 300));  // the board's log lines reach us
  const log = site.board.program.log.slice(logMark);
  assert.equal(log.match(/display hall: the browser at 127\.0\.0\.1 blocks the announcements' sound/g)?.length, 1, log);
  // A key of the TV's remote: both announcements are heard, in order, and the line goes.
  const seqs = await page.evaluate(() => [...document.querySelectorAll('#recent li')].slice(0, 2).map((li) => li.dataset.seq).reverse());
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.played.length === 2 && document.getElementById('sound').hidden, { timeout: 20000 });
  assert.deepEqual(await page.evaluate(() => window.played), seqs);
  await page.close();
});

for (const tag of Object.keys(SITES)) {
  test(`the board in ${tag}: a call, a pause and the idle screen in the board's language only`, async () => {
    const site = SITES[tag];
    const page = await openBoard(site);
    // Once the calls of the tests before have had their time.
    await page.waitForFunction(() => !document.getElementById('now').classList.contains('active'), { timeout: 20000 });
    const idle = await assertLanguage(page, site, 'the idle board');
    assert.match(idle, tag === 'zh-CN' ? /请等候叫号/ : /Please wait to be called/);
    // A room that called pauses; then another calls (after the first call's time on the board).
    await call(site, 2, site.patients[0]);
    await page.waitForFunction((room) => document.querySelector(`#rooms tr[data-room="${room}"]`), { timeout: 20000 }, site.rooms[2][0]);
    site.desks.send(site.rooms[2][0], '/Cmd Pause');
    await page.waitForFunction((room) => document.querySelector(`#rooms tr[data-room="${room}"]`)?.dataset.state === 'paused',
      { timeout: 5000 }, site.rooms[2][0]);
    const ticket = await call(site, 0, site.patients[0]);
    await page.waitForFunction((t) => document.getElementById('now').textContent.startsWith(t), { timeout: 20000 }, ticket);
    // A TV that opens the page during the call shows it as well.
    const late = await openBoard(site);
    assert.ok((await late.$eval('#now', (e) => e.textContent)).startsWith(ticket));
    await late.close();
    const text = await assertLanguage(page, site, 'the board with a call');
    for (const word of site.words) assert.ok(text.includes(word), `"${word}" is not on the board:\n${text}`);
    // The call being announced is marked by words, not by colour alone.
    const row = await page.$eval(`#rooms tr[data-room="${site.rooms[0][0]}"]`, (r) => ({ calling: r.classList.contains('calling'), state: r.querySelector('.state').textContent }));
    assert.deepEqual(row, { calling: true, state: '\u25b6 ' + (tag === 'zh-CN' ? '正在叫号' : 'Calling') });
    const missing = await browser.newPage();
    const response = await missing.goto(`${site.board.url}/board/${encodeURIComponent(tag === 'zh-CN' ? '三楼' : 'third')}`);
    assert.equal(response.status(), 404);
    assert.equal(await missing.$eval('#what', (e) => e.textContent),
      tag === 'zh-CN' ? '没有名为“三楼”的显示屏。' : 'There is no display named "third".');
    await assertLanguage(missing, site, 'the not-found page');
    await missing.close();
    await page.close();
  });

  test(`the board in ${tag} is readable from five metres: every text's size and contrast, at both extremes of the call's pulse`, async () => {
    const site = SITES[tag];
    const page = await openBoard(site);
    const ticket = await call(site, 1, site.patients[1]);
    await page.waitForFunction((t) => document.getElementById('now').textContent.startsWith(t) &&
      document.getAnimations().length > 0, { timeout: 20000 }, ticket);
    const animations = await page.evaluate(() => {
      const all = document.getAnimations();
      for (const a of all) a.pause();
      return all.map((a) => ({ name: a.animationName, duration: a.effect.getTiming().duration }));
    });
    assert.ok(animations.some((a) => a.name === 'pulse'), JSON.stringify(animations));
    for (const [moment, share] of [['the pulse at 0%', 0], ['the pulse at its peak (50%)', 0.5]]) {
      await page.evaluate((s) => { for (const a of document.getAnimations()) a.currentTime = a.effect.getTiming().duration * s; }, share);
      assertReadable(await measureTexts(page), `${tag}, ${moment}`);
    }
    await page.close();
  });
}

test('the board in zh-CN says what each room is doing: a room whose patient left is free, one whose doctor logged off is closed, neither shows its last patient', async () => {
  const site = SITES['zh-CN'];
  const page = await openBoard(site);
  const [freeRoom] = site.rooms[0];
  const [closedRoom, , closedWorker] = site.rooms[1];
  const free = await call(site, 0, '赵一');
  const closed = await call(site, 1, '钱二');
  await page.waitForFunction((t) => document.getElementById('now').textContent.startsWith(t), { timeout: 20000 }, closed);
  site.desks.send(freeRoom, '/Cmd BeginSrv');
  site.desks.send(freeRoom, '/Cmd RemoveQClient/Type Over');
  site.desks.send(closedRoom, `/Cmd LogOff /UserId ${closedWorker} /end`);
  const rows = await page.waitForFunction((rooms) => {
    const shown = rooms.map((r) => document.querySelector(`#rooms tr[data-room="${r}"]`));
    return shown.every((tr) => tr && tr.dataset.state !== 'serving') &&
      shown.map((tr) => ({ state: tr.dataset.state, text: tr.innerText.replace(/\s+/g, ' ').trim() }));
  }, { timeout: 5000 }, [freeRoom, closedRoom]);
  assert.deepEqual(await rows.jsonValue(), [
    { state: 'idle', text: site.rooms[0][1] + ' 空闲' },
    { state: 'closed', text: site.rooms[1][1] + ' 停诊' },
  ]);
  await page.waitForFunction(() => !document.getElementById('now').classList.contains('active'), { timeout: 20000 });
  const text = await assertLanguage(page, site, 'the board with a free and a closed room');
  assert.ok(!text.includes('赵*') && !text.includes('钱*'), text);
  // Their tickets only among the recent calls.
  for (const ticket of [free, closed]) assert.equal(text.match(new RegExp(ticket, 'g'))?.length, 1, text);
  await site.desks.login(closedRoom, closedWorker, 'pw' + closedWorker);
  await page.close();
});

test('the ticket\'s page in both languages says how the visit ended: served only when it was, not seen when the patient was called and did not come', async () => {
  const cases = [
    { tag: 'zh-CN', commands: ['/Cmd BeginSrv', '/Cmd RemoveQClient/Type Over'], says: '已就诊：您在儿科一诊室的就诊已结束' },
    { tag: 'zh-CN', commands: ['/Cmd RemoveQClient/Type Over'], says: '已过号：儿科一诊室叫号时您未到场，请到服务台咨询' },
    { tag: 'en', commands: ['/Cmd BeginSrv', '/Cmd RemoveQClient/Type Over'], says: 'Served \u2014 your visit at Room 4 is over' },
    { tag: 'en', commands: ['/Cmd RemoveQClient/Type Over'], says: 'Not seen: you were called to Room 4 and were not there; please ask at the desk' },
  ];
  for (const { tag, commands, says } of cases) {
    const site = SITES[tag];
    const taken = await (await fetch(`${site.board.url}/kiosk/ticket?queue=03`, { method: 'POST', headers: { 'X-Varnet-Kiosk': KIOSK_TOKEN } })).json();
    const phone = await browser.newPage();
    await phone.setViewport({ width: 412, height: 915 });
    await phone.goto(site.board.url + taken.status);
    await phone.waitForFunction(() => document.getElementById('state').dataset.state === 'waiting', { timeout: 5000 });
    const ticket = await phone.$eval('#number', (e) => e.textContent);
    site.desks.send('0104', `/Cmd Call /QClientId ${ticket}/QueueId /Done TRUE`);
    await phone.waitForFunction(() => document.getElementById('state').dataset.state === 'called', { timeout: 5000 });
    for (const command of commands) site.desks.send('0104', command);
    await phone.waitForFunction((s) => document.getElementById('state').textContent === s, { timeout: 5000 }, says)
      .catch(async (e) => { throw new Error(`${tag} ${commands}: the page says "${await phone.$eval('#state', (el) => el.textContent)}", not "${says}"`); });
    await assertLanguage(phone, site, 'the closed ticket\'s page');
    if (tag === 'zh-CN' && commands.length === 1) await phone.screenshot({ path: path.join(shots, 'ticket-hungup-zh.png') });
    await phone.close();
  }
});

test('the kiosk and the ticket\'s page in zh-CN: taking a ticket, waiting, called', async () => {
  const site = SITES['zh-CN'];
  const board = await openBoard(site);
  const kiosk = await browser.newPage();
  await kiosk.goto(`${site.board.url}/kiosk?device=${KIOSK_TOKEN}`);
  await kiosk.waitForSelector('button.take[data-queue="03"]:not([disabled])');
  const buttons = await assertLanguage(kiosk, site, 'the kiosk');
  assert.match(buttons, /取号/);
  assert.match(buttons, /\d+ 人等候/);
  await kiosk.screenshot({ path: path.join(shots, 'kiosk-buttons-zh.png') });
  await kiosk.click('button.take[data-queue="03"]');
  await kiosk.waitForFunction(() => /^C\d+$/.test(document.getElementById('number').textContent) &&
    document.getElementById('qr').complete && document.getElementById('qr').naturalWidth > 0, { timeout: 5000 });
  const panel = await assertLanguage(kiosk, site, 'the kiosk\'s ticket');
  assert.match(panel, /您的号码/);
  assert.match(panel, /下一位就是您，约 \d+ 分钟|您前面还有 \d+ 人，约 \d+ 分钟/);
  await kiosk.screenshot({ path: path.join(shots, 'kiosk-zh.png') });
  const ticket = await kiosk.$eval('#number', (e) => e.textContent);
  const status = await kiosk.$eval('#qr', (e) => e.dataset.status);

  const phone = await browser.newPage();
  await phone.setViewport({ width: 412, height: 915 });
  await phone.goto(site.board.url + status);
  await phone.waitForFunction(() => document.getElementById('state').dataset.state === 'waiting', { timeout: 5000 });
  await assertLanguage(phone, site, 'the ticket\'s page');
  site.desks.send('0104', `/Cmd Call /QClientId ${ticket}/QueueId /Done TRUE`);
  await phone.waitForFunction(() => document.getElementById('state').textContent === '请到儿科一诊室就诊', { timeout: 5000 });
  await assertLanguage(phone, site, 'the called ticket\'s page');
  await phone.screenshot({ path: path.join(shots, 'ticket-zh.png') });
  await phone.close();
  await kiosk.close();
  // The hall as it is now, every room having called, for docs/board-zh.png.
  await board.waitForFunction((t) => document.getElementById('now').textContent.startsWith(t), { timeout: 20000 }, ticket);
  await assertLanguage(board, site, 'the board');
  await board.screenshot({ path: path.join(shots, 'board-zh.png') });
  await board.close();
});
