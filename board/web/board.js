// The hall board: renders the state the board host pushes (event stream "state"), highlights and
// announces each call as it begins ("call"), and plays the announcements one after another.
// Every text goes into the page as text (textContent), never as markup.
'use strict';

(function () {
  const display = decodeURIComponent(location.pathname.split('/').pop());
  const byId = (id) => document.getElementById(id);
  const voice = byId('voice');
  const audioQueue = [];
  let playing = false;
  let highlightSeq = null;
  let highlightTimer = null;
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
    const now = new Date();
    byId('clock').textContent = now.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  }

  function render(state) {
    lastState = state;
    document.title = state.clinic + ' \u2014 ' + state.title;
    byId('clinic').textContent = state.clinic;
    byId('title').textContent = state.title;
    byId('lost').hidden = state.connected;
    document.body.classList.toggle('disconnected', !state.connected);

    const rows = byId('rooms').tBodies[0];
    rows.replaceChildren();
    for (const room of state.rooms) {
      const tr = el('tr');
      tr.dataset.seq = room.seq;
      tr.dataset.room = room.roomAddress;
      if (room.seq === highlightSeq) tr.classList.add('calling');
      tr.dataset.state = room.state;
      if (room.paused) tr.classList.add('paused');
      const ticket = el('td', 'ticket');
      ticket.appendChild(led(room.led, room.ticket));
      tr.appendChild(ticket);
      tr.appendChild(el('td', 'name', room.name));
      tr.appendChild(el('td', 'state', room.state === 'serving' ? '' : room.state));
      rows.appendChild(tr);
    }

    const recent = byId('recent');
    recent.replaceChildren();
    for (const call of state.recent) {
      const li = el('li');
      li.dataset.seq = call.seq;
      li.appendChild(el('span', 'ticket', call.ticket));
      li.appendChild(el('span', 'room', call.room));
      li.appendChild(el('span', 'name', call.name));
      li.appendChild(el('span', 'time',
        new Date(call.at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })));
      recent.appendChild(li);
    }

    const queues = byId('queues');
    queues.replaceChildren();
    for (const queue of state.queues) {
      const li = el('li');
      li.dataset.queue = queue.id;
      li.appendChild(el('span', 'queue', queue.name));
      li.appendChild(el('span', 'waiting', queue.closed ? 'closed' : String(queue.waiting)));
      queues.appendChild(li);
    }
  }

  function showNow(call) {
    const now = byId('now');
    now.replaceChildren();
    now.dataset.seq = call.seq;
    now.classList.add('active');
    now.appendChild(led(call.led, call.ticket + ' \u2192 ' + call.room));
    if (call.name) now.appendChild(el('span', 'name', call.name));
    if (call.again) now.appendChild(el('span', 'again', 'again'));
  }

  let highlightStart = 0;

  function unhighlightAfter(ms) {
    clearTimeout(highlightTimer);
    highlightTimer = setTimeout(() => {
      highlightSeq = null;
      byId('now').classList.remove('active');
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

  // Announcements play strictly one after another, whatever the timing of their arrival.
  function playNext() {
    if (playing || audioQueue.length === 0) return;
    const next = audioQueue.shift();
    playing = true;
    voice.dataset.seq = next.seq;
    voice.src = next.audio;
    const started = voice.play();
    if (started && started.catch) {
      started.catch(() => {
        byId('sound').hidden = false;  // the browser wants a touch before it plays sound
        playing = false;
        playNext();
      });
    }
  }
  voice.addEventListener('ended', () => { playing = false; playNext(); });
  voice.addEventListener('error', () => { playing = false; playNext(); });
  document.addEventListener('click', () => { byId('sound').hidden = true; });

  function connect() {
    const events = new EventSource('/events/board/' + encodeURIComponent(display));
    events.addEventListener('state', (e) => render(JSON.parse(e.data)));
    events.addEventListener('call', (e) => {
      const call = JSON.parse(e.data);
      highlight(call);
      audioQueue.push(call);
      playNext();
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
  connect();
})();
