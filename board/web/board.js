// The hall board: renders the state the board host pushes (event stream "state"), highlights and
// announces each call as it begins ("call"), and plays the announcements one after another.
// Every text goes into the page as text (textContent), never as markup; the page's own words
// come from its catalog (i18n.js).
//
// Sound: a hall TV's browser may refuse to play before someone touched it (autoplay). An
// announcement it refused is kept (the newest kKept, oldest dropped) and played, in order, as
// soon as sound is possible again, that is after any key press or touch; the status line says so
// in the page's language, and the page tells the board once (POST /report/sound-blocked/<display>),
// which logs it. With the board's tvSpeech the page speaks the announcement with the browser's
// own speech synthesis, in the page's language, instead of playing the board's WAV.
'use strict';

(function () {
  const { t, lang, time, ready } = window.pageText;
  const display = decodeURIComponent(location.pathname.split('/').pop());
  const byId = (id) => document.getElementById(id);
  const voice = byId('voice');
  const kKept = 5;
  const BLOCKED = 'blocked';
  const pending = [];  // announcements still to be heard, oldest first
  let playing = false;
  let reported = false;
  let tvSpeech = false;
  let highlightSeq = null;
  let highlightTimer = null;
  let highlightStart = 0;
  let lastState = null;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // The LED text as the library composed it: one span per piece, in its colour.
  function led(pieces, fallback) {
    const span = el('span', 'led');
    if (!pieces || pieces.length === 0) {
      span.textContent = fallback || '';
      return span;
    }
    for (const piece of pieces) {
      const part = el('span', 'piece', piece.text);
      if (piece.color) part.style.color = piece.color;
      span.appendChild(part);
    }
    return span;
  }

  function clock() {
    byId('clock').textContent = time(new Date());
  }

  // A room's state: "serving", "idle", "paused" or "closed" (a board without room states tells
  // only whether it is paused).
  function roomState(room) {
    return room.state || (room.paused ? 'paused' : 'serving');
  }

  function roomRow(room) {
    const state = roomState(room);
    const tr = el('tr', 'room-' + state);
    tr.dataset.seq = room.seq;
    tr.dataset.room = room.roomAddress;
    tr.dataset.state = state;
    const calling = room.seq === highlightSeq && state === 'serving';
    if (calling) tr.classList.add('calling');
    if (state === 'paused') tr.classList.add('paused');
    const ticket = el('td', 'ticket');
    const name = el('td', 'name');
    if ((room.led && room.led.length > 0) || room.ticket) {
      ticket.appendChild(led(room.led, room.ticket));
      name.textContent = room.name;
    } else {
      // The board sends no patient once the room's call is over: the room's name only.
      ticket.appendChild(el('span', 'led', room.room));
    }
    if (room.priority && room.ticket) {
      // A priority patient's mark is a word beside the number, never a colour alone.
      ticket.appendChild(el('span', 'priority', '\u25b2 ' + t('board.priority')));
    }
    if (room.booked && room.ticket) {
      ticket.appendChild(el('span', 'booked', '\u25cf ' + t('board.booked')));
    }
    tr.appendChild(ticket);
    tr.appendChild(name);
    const words = calling ? '\u25b6 ' + t('board.calling')
      : state === 'serving' ? '' : t('board.room.' + state);
    tr.appendChild(el('td', 'state', words));
    return tr;
  }

  function renderPrepare(rooms) {
    const list = byId('prepare-rooms');
    list.replaceChildren();
    for (const room of rooms) {
      if (!room.prepare || room.prepare.length === 0) continue;
      const li = el('li');
      li.dataset.room = room.roomAddress;
      li.appendChild(el('span', 'room', room.room));
      for (const next of room.prepare) {
        const who = el('span', 'next');
        who.appendChild(el('span', 'ticket', next.ticket));
        if (next.name) who.appendChild(el('span', 'name', next.name));
        li.appendChild(who);
      }
      list.appendChild(li);
    }
    byId('prepare').hidden = list.children.length === 0;
  }

  // A page opened (or reconnected) while a call is on screen shows it for the rest of its time.
  function catchUp(state) {
    if (highlightSeq !== null || state.current === null) return;
    const on = state.recent.find((call) => call.seq === state.current);
    const shownMs = on ? Math.max(0, Date.now() - on.at) : 0;
    if (!on || shownMs >= on.holdMs) return;
    highlightSeq = on.seq;
    highlightStart = performance.now() - shownMs;
    showNow(on);
    unhighlightAfter(on.holdMs - shownMs);
  }

  function render(state) {
    lastState = state;
    catchUp(state);
    tvSpeech = Boolean(state.tvSpeech);
    document.title = state.clinic + ' \u2014 ' + state.title;
    byId('clinic').textContent = state.clinic;
    byId('title').textContent = state.title;
    byId('lost').hidden = state.connected;
    document.body.classList.toggle('disconnected', !state.connected);

    const rows = byId('rooms').tBodies[0];
    rows.replaceChildren(...state.rooms.map(roomRow));
    renderPrepare(state.rooms);
    const missed = byId('missed-list');
    missed.replaceChildren(...(state.missed || []).map((m) => el('li', 'ticket', m.ticket)));
    byId('missed').hidden = missed.children.length === 0;

    const recent = byId('recent');
    recent.replaceChildren();
    for (const call of state.recent) {
      const li = el('li');
      li.dataset.seq = call.seq;
      li.appendChild(el('span', 'ticket', call.ticket));
      li.appendChild(el('span', 'room', call.room));
      li.appendChild(el('span', 'time', time(new Date(call.at))));
      recent.appendChild(li);
    }

    const queues = byId('queues');
    queues.replaceChildren();
    for (const queue of state.queues) {
      const li = el('li');
      li.dataset.queue = queue.id;
      li.appendChild(el('span', 'queue', queue.name));
      li.appendChild(el('span', 'waiting', queue.closed ? t('board.queueClosed') : String(queue.waiting)));
      queues.appendChild(li);
    }
  }

  function showNow(call) {
    const now = byId('now');
    now.replaceChildren();
    now.dataset.seq = call.seq;
    // Each call pulses anew, also one that follows another in the same frame.
    now.classList.remove('active');
    void now.offsetWidth;
    now.classList.add('active');
    byId('now-label').hidden = false;
    now.appendChild(led(call.led, call.ticket + ' \u2192 ' + call.room));
    if (call.name) now.appendChild(el('span', 'name', call.name));
    if (call.again) now.appendChild(el('span', 'again', t('board.again')));
  }

  function unhighlightAfter(ms) {
    clearTimeout(highlightTimer);
    highlightTimer = setTimeout(() => {
      highlightSeq = null;
      const now = byId('now');
      now.classList.remove('active');
      now.replaceChildren(el('span', 'idle', t('board.idle')));
      byId('now-label').hidden = true;
      if (lastState) render(lastState);
    }, Math.max(0, ms));
  }

  function highlight(call) {
    highlightSeq = call.seq;
    highlightStart = performance.now();
    showNow(call);
    if (lastState) render(lastState);
    unhighlightAfter(call.holdMs);
  }

  // The board's WAV; rejects with BLOCKED when the browser will not play without a gesture.
  function playWav(call) {
    return new Promise((resolve, reject) => {
      const settle = (fn, value) => { voice.onended = null; voice.onerror = null; fn(value); };
      voice.dataset.seq = call.seq;
      voice.onended = () => settle(resolve);
      voice.onerror = () => settle(reject, new Error('the announcement cannot be played'));
      voice.src = call.audio;
      voice.play().catch((e) => settle(reject, e.name === 'NotAllowedError' ? BLOCKED : e));
    });
  }

  // The TV's own voice, in the page's language; rejects with BLOCKED as playWav.
  function speak(call) {
    return new Promise((resolve, reject) => {
      const utterance = new SpeechSynthesisUtterance(call.speech);
      utterance.lang = lang;
      const own = speechSynthesis.getVoices().find((v) => v.lang === lang) ||
        speechSynthesis.getVoices().find((v) => v.lang.startsWith(lang.split('-')[0]));
      if (own) utterance.voice = own;
      utterance.onend = () => resolve();
      utterance.onerror = (e) => reject(e.error === 'not-allowed' ? BLOCKED : new Error(e.error));
      speechSynthesis.speak(utterance);
    });
  }

  function soundBlocked() {
    const line = byId('sound');
    line.textContent = t('board.soundBlocked', { count: pending.length });
    line.hidden = false;
    if (!reported) {
      reported = true;
      fetch('/report/sound-blocked/' + encodeURIComponent(display), { method: 'POST' }).catch(() => {});
    }
  }

  // Announcements are heard strictly one after another, whatever the timing of their arrival.
  function playNext() {
    if (playing || pending.length === 0) return;
    playing = true;
    const next = pending[0];
    (tvSpeech && next.speech ? speak(next) : playWav(next)).then(() => {
      pending.shift();
      playing = false;
      byId('sound').hidden = true;
      playNext();
    }, (why) => {
      playing = false;
      if (why === BLOCKED) {
        soundBlocked();  // kept: tried again once sound is possible
        return;
      }
      pending.shift();  // a broken announcement is passed over
      playNext();
    });
  }

  function announce(call) {
    pending.push(call);
    while (pending.length > kKept) pending.shift();
    if (!byId('sound').hidden) byId('sound').textContent = t('board.soundBlocked', { count: pending.length });
    playNext();
  }

  // A key of the TV's remote or a touch makes sound possible.
  for (const gesture of ['keydown', 'pointerdown', 'touchend']) {
    document.addEventListener(gesture, () => playNext());
  }

  function connect() {
    const events = new EventSource('/events/board/' + encodeURIComponent(display));
    events.addEventListener('state', (e) => render(JSON.parse(e.data)));
    events.addEventListener('call', (e) => {
      const call = JSON.parse(e.data);
      highlight(call);
      announce(call);
    });
    // The call stays as long as its announcement lasts, once the board knows that length.
    events.addEventListener('hold', (e) => {
      const hold = JSON.parse(e.data);
      if (hold.seq === highlightSeq) unhighlightAfter(hold.holdMs - (performance.now() - highlightStart));
    });
    // The stream breaks when the board host restarts: the page says so until it is back, and
    // the EventSource reconnects by itself.
    events.onerror = () => {
      byId('lost').hidden = false;
      document.body.classList.add('disconnected');
      if (events.readyState === EventSource.CLOSED) {
        setTimeout(connect, 2000);
      }
    };
  }

  clock();
  setInterval(clock, 1000);
  ready.then(connect);
})();
