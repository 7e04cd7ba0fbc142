// The pages' words: the catalog of the page's language (<html lang>, which the board writes from
// its configuration), loaded from /static/i18n/<lang>.json before the page script draws anything.
// Texts hold {name} placeholders; t(key, args) fills them. A key the catalog lacks shows as the
// key itself, which the browser tests would catch.
'use strict';

window.pageText = (function () {
  const lang = document.documentElement.lang || 'en';
  let texts = {};
  const ready = fetch('/static/i18n/' + encodeURIComponent(lang) + '.json')
    .then((response) => response.json())
    .then((catalog) => { texts = catalog; });

  function t(key, args) {
    const text = Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : key;
    return text.replace(/\{(\w+)\}/g, (whole, name) =>
      args && Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : whole);
  }

  function has(key) {
    return Object.prototype.hasOwnProperty.call(texts, key);
  }

  // The time of day as the page's language writes it, 24 hours.
  function time(date) {
    return date.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  }

  // A ticket's state in words, for the kiosk and the ticket's page. A closed ticket ("done") is
  // said to be served only when the board knows it was (outcome "served"); "hungup" (called and
  // not there) has words of its own, any other ending (or none known) a closed ticket's words.
  function ticketState(status) {
    switch (status.state) {
      case 'pending': return t('ticket.pending');
      case 'waiting':
        return status.ahead === 0 ? t('ticket.next', { minutes: status.waitMinutes })
          : t('ticket.ahead', { count: status.ahead, minutes: status.waitMinutes });
      case 'called': return t('ticket.called', { room: status.room });
      case 'failed':
        // A check-in refused says why in the page's words: too early (and when to come back),
        // or no booking with the code.
        if (status.reason === 'early') {
          return t('kiosk.checkin.early', { time: time(new Date(status.comeBackAt * 1000)) });
        }
        if (status.reason === 'unknown') return t('kiosk.checkin.unknown');
        return t('ticket.failed', { message: status.message });
      default:
        return status.outcome === 'served' ? t('ticket.done', { room: status.room })
          : status.outcome === 'hungup' ? t('ticket.hungup', { room: status.room })
            : t('ticket.closed');
    }
  }

  // A booked patient's ticket: a mark and a word (never a colour alone), and, checked in past the
  // window, that they queue as a walk-in.
  function showBooked(node, status) {
    node.hidden = !status.booked;
    node.textContent = status.booked
      ? '\u25cf ' + t('ticket.booked') + (status.late ? ' \u2014 ' + t('ticket.late') : '') : '';
  }

  return { lang, ready, t, has, time, ticketState, showBooked };
})();
