// A ticket's status page: follows the ticket live (position, the room when called, served).
'use strict';

(function () {
  const byId = (id) => document.getElementById(id);
  const record = location.pathname.split('/').pop();

  function render(status) {
    byId('clinic').textContent = status.clinic;
    byId('number').textContent = status.ticket || '\u2026';
    byId('queue').textContent = status.queue;
    const state = byId('state');
    state.dataset.state = status.state;
    if (status.state === 'waiting') {
      state.textContent = (status.ahead === 0 ? 'You are next' : status.ahead + ' ahead of you') +
        ' \u2014 about ' + status.waitMinutes + ' min';
    } else if (status.state === 'called') {
      state.textContent = 'Please go to ' + status.room;
    } else if (status.state === 'done') {
      state.textContent = 'Served \u2014 your visit at ' + status.room + ' is over';
    } else if (status.state === 'failed') {
      state.textContent = status.message;
    } else {
      state.textContent = 'Your ticket is being taken\u2026';
    }
  }

  const events = new EventSource('/events/ticket/' + encodeURIComponent(record));
  events.addEventListener('ticket', (e) => { byId('lost').hidden = true; render(JSON.parse(e.data)); });
  events.onerror = () => { byId('lost').hidden = false; };
})();
