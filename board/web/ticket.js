// A ticket's status page: follows the ticket live (position, the room when called, how it ended),
// in the page's language.
'use strict';

(function () {
  const { ready, ticketState, showBooked } = window.pageText;
  const byId = (id) => document.getElementById(id);
  const record = location.pathname.split('/').pop();

  function render(status) {
    byId('clinic').textContent = status.clinic;
    byId('number').textContent = status.ticket || '\u2026';
    byId('queue').textContent = status.queue;
    const state = byId('state');
    state.dataset.state = status.state;
    state.textContent = ticketState(status);
    showBooked(byId('booked'), status);
  }

  ready.then(() => {
    const events = new EventSource('/events/ticket/' + encodeURIComponent(record));
    events.addEventListener('ticket', (e) => { byId('lost').hidden = true; render(JSON.parse(e.data)); });
    events.onerror = () => { byId('lost').hidden = false; };
  });
})();
