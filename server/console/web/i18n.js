// The console's words: the catalog of the page's language (<html lang>, which the server writes
// from the site's language), loaded from /console/static/i18n/<lang>.json (a page with its own
// catalog names it in <html data-catalog>: i18n/<catalog>.<lang>.json) before the page draws
// anything. Every element with data-t gets the key's text, data-t-placeholder its placeholder,
// data-t-title its title. Texts hold {name} placeholders; t(key, args) fills them. A key the
// catalog lacks shows as the key itself, which the browser tests catch.
'use strict';

window.consoleText = (function () {
  const lang = document.documentElement.lang || 'en';
  let texts = {};
  const catalog = document.documentElement.dataset.catalog;
  const file = (catalog ? catalog + '.' : '') + lang;
  const ready = fetch('/console/static/i18n/' + encodeURIComponent(file) + '.json')
    .then((response) => response.json())
    .then((catalog) => { texts = catalog; translate(document); });

  function t(key, args) {
    const text = Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : key;
    return text.replace(/\{(\w+)\}/g, (whole, name) =>
      args && Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : whole);
  }

  function translate(root) {
    for (const element of root.querySelectorAll('[data-t]')) element.textContent = t(element.dataset.t);
    for (const element of root.querySelectorAll('[data-t-placeholder]')) element.placeholder = t(element.dataset.tPlaceholder);
    for (const element of root.querySelectorAll('[data-t-title]')) element.title = t(element.dataset.tTitle);
  }

  return { lang, ready, t, translate };
})();
