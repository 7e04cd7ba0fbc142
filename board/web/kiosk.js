// The kiosk: one large button per queue; a press takes a ticket (POST /kiosk/ticket) and shows
// it, with the QR code of its status page, following it until the patient leaves the kiosk.
// The kiosk device's browser opens /kiosk?device=<its token>; the page sends the token with its
// stream and with every press.
'use strict';

(function () {
  const { t, has, ready, ticketState, showBooked } = window.pageText;
  const byId = (id) => document.getElementById(id);
  const device = new URLSearchParams(location.search).get('device') || '';
  let ticketEvents = null;
  let backTimer = null;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function renderQueues(state) {
    byId('clinic').textContent = state.clinic;
    byId('lost').hidden = state.connected;
    const buttons = byId('buttons');
    buttons.replaceChildren();
    for (const queue of state.queues) {
      const button = el('button', 'take');
      button.type = 'button';
      button.dataset.queue = queue.id;
      button.appendChild(el('span', 'queue', queue.name));
      if (queue.closed) {
        button.disabled = true;
        button.classList.add('closed');
        button.appendChild(el('span', 'state', t('kiosk.closed')));
      } else {
        button.appendChild(el('span', 'state', t('kiosk.waiting', { count: queue.waiting })));
      }
      button.disabled = button.disabled || !state.connected;
      button.addEventListener('click', () => take(queue.id, button));
      buttons.appendChild(button);
    }
    byId('checkin').disabled = !state.connected;
  }

  function showTicket(status) {
    byId('number').textContent = status.ticket || '\u2026';
    showBooked(byId('booked'), status);
    byId('queue').textContent = status.queue;
    const problem = byId('problem');
    problem.hidden = status.state !== 'failed';
    // A refused press brings its own words; a ticket that failed later, its state's.
    problem.textContent = status.problem || (status.state === 'failed' ? ticketState(status) : '');
    byId('ahead').textContent = status.state === 'waiting' || status.state === 'called'
      ? ticketState(status) : '';
  }

  // A ticket the kiosk's printer did not print: the board's sentence says so, in the site's
  // language.
  function showPrinted(status) {
    if (status.state !== 'failed' && status.printed === false) {
      byId('problem').hidden = false;
      byId('problem').textContent = status.printProblem;
    }
  }

  function back() {
    clearTimeout(backTimer);
    if (ticketEvents) ticketEvents.close();
    ticketEvents = null;
    byId('ticket').hidden = true;
    byId('checkin-panel').hidden = true;
    byId('buttons').hidden = false;
    byId('checkin').hidden = false;
  }

  function fail(problem) {
    byId('buttons').hidden = true;
    byId('checkin').hidden = true;
    byId('checkin-panel').hidden = true;
    byId('ticket').hidden = false;
    byId('qr').hidden = true;
    showTicket({ state: 'failed', problem: problem, queue: '' });
    backTimer = setTimeout(back, 8000);
  }

  function take(queueId, button) {
    button.disabled = true;
    press('/kiosk/ticket?queue=' + encodeURIComponent(queueId));
  }

  // A press (a queue's button, a check-in's code): the record the board opened, followed.
  async function press(url) {
    let reply;
    let status = 0;
    try {
      const response = await fetch(url, { method: 'POST', headers: { 'X-Varnet-Kiosk': device } });
      status = response.status;
      reply = await response.json();
    } catch (e) {
      fail(t('kiosk.unreachable'));
      return;
    }
    if (!reply.record) {
      // The board's sentence where the catalog takes it; else the catalog's own words.
      const key = has('kiosk.refused.' + status) ? 'kiosk.refused.' + status : 'kiosk.refused';
      fail(t(key, { message: reply.message || '' }));
      return;
    }
    byId('buttons').hidden = true;
    byId('checkin').hidden = true;
    byId('checkin-panel').hidden = true;
    byId('ticket').hidden = false;
    const qr = byId('qr');
    qr.hidden = false;
    qr.src = reply.qr;
    qr.dataset.status = reply.status;
    showTicket({ state: 'pending', queue: '', ticket: '' });
    ticketEvents = new EventSource('/events/ticket/' + reply.record);
    ticketEvents.addEventListener('ticket', (e) => {
      const status = JSON.parse(e.data);
      showTicket(status);
      showPrinted(status);
    });
    backTimer = setTimeout(back, 30000);
  }

  byId('done').addEventListener('click', back);
  // The check-in screen: a code typed on the screen's keyboard or scanned (a scanner types it and
  // Enter).
  byId('checkin').addEventListener('click', () => {
    clearTimeout(backTimer);
    byId('buttons').hidden = true;
    byId('checkin').hidden = true;
    byId('checkin-panel').hidden = false;
    byId('code').value = '';
    byId('code').focus();
    backTimer = setTimeout(back, 60000);
  });
  byId('checkin-back').addEventListener('click', back);
  byId('checkin-panel').addEventListener('submit', (event) => {
    event.preventDefault();
    const code = byId('code').value.trim();
    if (code) press('/kiosk/checkin?code=' + encodeURIComponent(code));
  });
  ready.then(() => {
    const events = new EventSource('/events/kiosk?device=' + encodeURIComponent(device));
    events.addEventListener('queues', (e) => renderQueues(JSON.parse(e.data)));
    events.onerror = () => { byId('lost').hidden = false; };
  });
})();
