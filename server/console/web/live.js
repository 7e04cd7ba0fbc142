// The supervisor's live view: the floor as the server's stream sends it (GET
// /console/live/events, one "floor" event with the whole view at once and at every change). The
// times in it are absolute; the page counts the waits on its own clock, set to the server's by
// each event's "at", and draws again every second. Numbers and times are written for the page's
// language (Intl); an alert is marked by a sign and a word, not only by colour.
'use strict';

(function () {
  const { t, ready, lang } = window.consoleText;
  const numbers = new Intl.NumberFormat(lang);
  const clockTime = new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  const shortTime = new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit' });
  let floor = null;
  let offsetMs = 0;  // the server's clock minus the page's

  function now() { return (Date.now() + offsetMs) / 1000; }

  function element(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (key === 'text') node.textContent = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) if (child) node.append(child);
    return node;
  }

  // A duration in whole seconds, in the page's language.
  function duration(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return t('live.seconds', { seconds: numbers.format(s) });
    if (s < 3600) return t('live.minutes', { minutes: numbers.format(Math.floor(s / 60)) });
    return t('live.hours', { hours: numbers.format(Math.floor(s / 3600)), minutes: numbers.format(Math.floor((s % 3600) / 60)) });
  }

  function alertMark() {
    return element('span', { class: 'mark', 'aria-hidden': 'true', text: '\u26a0' });
  }

  function alertText(alert, queue) {
    const since = shortTime.format(new Date(alert.since * 1000));
    if (alert.kind === 'waiting') {
      return t('live.alert.waiting', { queue: queue.name, value: numbers.format(queue.waiting), threshold: numbers.format(alert.threshold), since });
    }
    const wait = queue.oldestSince === null ? 0 : now() - queue.oldestSince;
    return t('live.alert.oldestWait', { queue: queue.name, value: duration(wait), threshold: duration(alert.threshold), since });
  }

  function drawAlerts(queues) {
    const list = document.getElementById('alert-list');
    list.replaceChildren();
    for (const alert of floor.alerts) {
      const queue = queues.get(alert.queue);
      list.append(element('li', { class: 'alert', 'data-queue': alert.queue, 'data-kind': alert.kind },
        alertMark(), element('strong', { class: 'word', text: t('live.alert') }), ' ', alertText(alert, queue)));
    }
    if (floor.alerts.length === 0) list.append(element('li', { class: 'none', text: t('live.noAlerts') }));
  }

  function drawQueues() {
    const body = document.querySelector('#queues tbody');
    body.replaceChildren();
    for (const queue of floor.queues) {
      const alerted = floor.alerts.filter((a) => a.queue === queue.id);
      const wait = queue.oldestSince === null ? null : Math.max(0, Math.floor(now() - queue.oldestSince));
      const name = element('td', { class: 'name' });
      if (alerted.length > 0) name.append(alertMark(), element('strong', { class: 'word', text: t('live.alert') }), ' ');
      name.append(queue.name);
      body.append(element('tr', { 'data-queue': queue.id, class: alerted.length > 0 ? 'alerted' : '' },
        name,
        element('td', { class: 'number', 'data-field': 'waiting', 'data-value': queue.waiting, text: numbers.format(queue.waiting) }),
        element('td', { class: 'number', 'data-field': 'oldestWait', 'data-value': wait === null ? '' : wait, text: wait === null ? '\u2014' : duration(wait) }),
        element('td', { class: 'number', 'data-field': 'meanWait', 'data-value': queue.meanWaitSeconds ?? '', text: queue.meanWaitSeconds === null ? '\u2014' : duration(queue.meanWaitSeconds) }),
        element('td', { class: 'number', 'data-field': 'servedToday', 'data-value': queue.servedToday, text: numbers.format(queue.servedToday) })));
    }
  }

  function drawRooms() {
    const body = document.querySelector('#rooms tbody');
    body.replaceChildren();
    for (const desk of floor.desks) {
      const state = t('live.state.' + desk.state) + (desk.detached ? ' ' + t('live.detached') : '');
      const since = desk.since === null ? '' : t('live.sinceFor', { time: shortTime.format(new Date(desk.since * 1000)), duration: duration(now() - desk.since) });
      const serving = desk.ticket ? `${desk.ticket} ${desk.ticketName}` + (desk.inService ? '' : ' ' + t('live.called')) : '';
      body.append(element('tr', { 'data-desk': desk.address },
        element('td', { text: desk.name }),
        element('td', { class: 'state', 'data-state': desk.state, text: state }),
        element('td', { 'data-field': 'since', text: since }),
        element('td', { 'data-field': 'doctor', text: desk.workerName }),
        element('td', { 'data-field': 'serving', 'data-ticket': desk.ticket, text: serving })));
    }
  }

  function draw() {
    document.getElementById('clock').textContent = clockTime.format(new Date(now() * 1000));
    if (!floor) return;
    const queues = new Map(floor.queues.map((q) => [q.id, q]));
    drawAlerts(queues);
    drawQueues();
    drawRooms();
    document.body.dataset.drawn = String(floor.at);
  }

  function link(state) {
    const mark = document.getElementById('link');
    mark.dataset.state = state;
    mark.textContent = t('live.link.' + state);
  }

  ready.then(() => {
    link('connecting');
    const events = new EventSource('/console/live/events');
    events.addEventListener('floor', (event) => {
      floor = JSON.parse(event.data);
      offsetMs = floor.at * 1000 - Date.now();
      link('live');
      draw();
    });
    events.addEventListener('error', () => link('lost'));
    setInterval(draw, 1000);
    draw();
  });
})();
