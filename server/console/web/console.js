// The console's pages: the log-in form, and after it the sections the session's role may use
// (drawn from the session's GET /console/session). Every change is sent with the session's CSRF
// token in X-CSRF-Token; the server checks it and the page's origin.
'use strict';

(function () {
  const { t, ready } = window.consoleText;
  const roles = ['worker', 'supervisor', 'administrator'];
  let session = null;

  function element(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
    for (const child of children) if (child) node.append(child);
    return node;
  }

  // A request to the console: the JSON answer, or an Error with the answer's status and message.
  async function api(method, path, body) {
    const headers = { 'Content-Type': 'application/json' };
    if (session) headers['X-CSRF-Token'] = session.csrf;
    const response = await fetch(path, {
      method, headers, credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let answer = {};
    try { answer = text ? JSON.parse(text) : {}; } catch { answer = {}; }
    if (!response.ok) {
      const error = new Error(answer.error?.message || response.statusText);
      error.status = response.status;
      error.field = answer.error?.field;
      error.retryAfter = response.headers.get('Retry-After');
      throw error;
    }
    return answer;
  }

  // The sections of the console, the least role of each; each draws itself into view.
  const sections = [];
  function section(id, role, draw) { sections.push({ id, role, draw }); }

  function show(id) {
    const view = document.getElementById('view');
    view.replaceChildren();
    for (const button of document.querySelectorAll('#sections button')) {
      button.classList.toggle('current', button.dataset.section === id);
    }
    const chosen = sections.find((s) => s.id === id);
    if (chosen) chosen.draw(view);
  }

  function message(view, text, kind) {
    let box = view.querySelector('.message');
    if (!box) { box = element('p', { class: 'message', role: 'alert' }); view.prepend(box); }
    box.textContent = text;
    box.className = 'message ' + (kind || '');
  }

  // A worker's own password (every role has one of its own).
  section('password', 'worker', (view) => {
    const form = element('form', { id: 'password-form' },
      element('h2', { text: t('password.title') }),
      element('label', {}, element('span', { text: t('password.old') }),
        element('input', { id: 'password-old', type: 'password', autocomplete: 'current-password', required: '' })),
      element('label', {}, element('span', { text: t('password.new') }),
        element('input', { id: 'password-new', type: 'password', autocomplete: 'new-password', required: '', minlength: '8' })),
      element('label', {}, element('span', { text: t('password.repeat') }),
        element('input', { id: 'password-repeat', type: 'password', autocomplete: 'new-password', required: '' })),
      element('button', { type: 'submit', id: 'password-submit', text: t('password.submit') }));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const next = form.querySelector('#password-new').value;
      if (next !== form.querySelector('#password-repeat').value) {
        message(view, t('password.mismatch'), 'error');
        return;
      }
      try {
        await api('POST', '/console/password', { old: form.querySelector('#password-old').value, new: next });
        form.reset();
        message(view, t('password.changed'), 'ok');
      } catch (error) {
        message(view, error.status === 401 ? t('password.wrongOld') : error.message, 'error');
      }
    });
    view.append(form);
  });

  async function startConsole() {
    await ready;
    try {
      session = await api('GET', '/console/session');
    } catch {
      location.replace('/console/login');
      return;
    }
    document.getElementById('account').textContent =
      t('console.account', { name: session.name, role: t('role.' + session.role) });
    document.getElementById('logout').addEventListener('click', async () => {
      try { await api('POST', '/console/logout'); } finally { location.replace('/console/login'); }
    });
    const nav = document.getElementById('sections');
    const level = roles.indexOf(session.role);
    for (const s of sections.filter((x) => roles.indexOf(x.role) <= level)) {
      nav.append(element('button', { type: 'button', 'data-section': s.id, text: t('section.' + s.id), onclick: () => show(s.id) }));
    }
    const first = sections.find((x) => roles.indexOf(x.role) <= level && x.id !== 'password') || sections[0];
    show(location.hash.slice(1) && sections.some((x) => x.id === location.hash.slice(1)) ? location.hash.slice(1) : first.id);
  }

  async function startLogin() {
    await ready;
    const form = document.getElementById('login-form');
    const box = document.getElementById('login-message');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      box.textContent = '';
      try {
        await api('POST', '/console/login', {
          name: document.getElementById('login-name').value,
          password: document.getElementById('login-password').value,
        });
        location.replace('/console/');
      } catch (error) {
        box.textContent = error.status === 401 ? t('login.wrong')
          : error.status === 429 ? t('login.throttled', { seconds: error.retryAfter || '?' })
            : t('login.failed', { message: error.message });
      }
    });
  }

  window.consoleApp = { api, section, element, message, show, session: () => session };
  if (document.body.classList.contains('login')) startLogin();
  else startConsole();
})();
