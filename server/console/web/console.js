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


  // The administration: one section of the configuration file at a time, previewed (its changes
  // and the reload's effects as the server tells them) before it is applied.
  const columns = {
    queues: [['id', 'text'], ['name', 'text'], ['showName', 'text'], ['ticketPrefix', 'text'],
      ['chosenWorkerMinutes', 'number'], ['missedReturnAfter', 'number'],
      ['fairness.interleave', 'number'], ['fairness.agingMinutes', 'number']],
    workers: [['id', 'text'], ['name', 'text'], ['queues', 'list'], ['roles', 'list'], ['password', 'secret']],
    desks: [['address', 'text'], ['name', 'text'], ['callName', 'text'], ['lcdAddress', 'text'],
      ['scoreAddress', 'text'], ['queues', 'list']],
    kiosks: [['id', 'text'], ['queues', 'list'], ['ticketsPerMinute', 'number'],
      ['priorityClasses', 'list'], ['secret', 'secret']],
    priorityClasses: [['id', 'text'], ['rank', 'number'], ['names.zh-CN', 'text'], ['names.en', 'text']],
    announcement: [['language', 'text'], ['voiceCall', 'text'], ['voiceDesk', 'text'], ['voiceNoDesk', 'text'],
      ['ledWaiting', 'text'], ['stateSuspended', 'text'], ['stateReturnVisit', 'text'],
      ['stateAssigned', 'text'], ['stateNormal', 'text']],
    dailyReset: [['hour', 'number']],
    history: [['retentionDays', 'number']],
    // An object section may hold a table of items: its columns follow the kind.
    'console.alerts': [['default.oldestWaitMinutes', 'number'], ['default.waiting', 'number'],
      ['queues', 'table', [['queue', 'text'], ['oldestWaitMinutes', 'number'], ['waiting', 'number']]]],
  };
  const arrays = ['queues', 'workers', 'desks', 'kiosks', 'priorityClasses'];

  function getPath(object, path) {
    return path.split('.').reduce((at, key) => (at && typeof at === 'object' ? at[key] : undefined), object);
  }
  function setPath(object, path, value) {
    const keys = path.split('.');
    let at = object;
    for (const key of keys.slice(0, -1)) {
      if (typeof at[key] !== 'object' || at[key] === null) at[key] = {};
      at = at[key];
    }
    const last = keys[keys.length - 1];
    if (value === undefined) delete at[last]; else at[last] = value;
  }

  // An input of the field kind for object[path]; its changes go into object.
  function input(object, path, kind, fieldPath) {
    const value = getPath(object, path);
    const box = element('input', { 'data-path': fieldPath, 'aria-label': path });
    if (kind === 'secret') {
      box.type = 'password';
      box.autocomplete = 'new-password';
      box.placeholder = t('admin.newSecret');
    } else if (kind === 'number') {
      box.type = 'number';
      box.value = value === undefined ? '' : String(value);
    } else {
      box.value = value === undefined ? '' : kind === 'list' ? value.join(', ') : String(value);
    }
    box.addEventListener('input', () => {
      const text = box.value.trim();
      if (text === '') { setPath(object, path, kind === 'list' && value !== undefined ? [] : undefined); return; }
      if (kind === 'number') setPath(object, path, Number.isFinite(Number(text)) ? Number(text) : text);
      else if (kind === 'list') setPath(object, path, text.split(',').map((x) => x.trim()).filter((x) => x));
      else setPath(object, path, kind === 'secret' ? box.value : text);
    });
    return box;
  }

  function changeText(change) {
    const what = t('item.' + change.section, { id: change.id ?? '', name: change.name || change.id || '' });
    if (change.change === 'changed') {
      return t('change.changed', { what, fields: (change.fields || []).map((f) => t('field.' + f) === 'field.' + f ? f : t('field.' + f)).join(', ') });
    }
    return t('change.' + change.change, { what });
  }

  // The preview's lines: the changes, then the effects on the running desks.
  function effectsList(answer) {
    const list = element('ul', { class: 'effects' });
    const effects = answer.effects || {};
    if (effects.refused) list.append(element('li', { class: 'refused', text: t('effect.refused', { message: effects.refused }) }));
    const off = effects.loggedOff || [];
    if (off.length) list.append(element('li', { class: 'logoff summary', text: t('effect.summary', { count: off.length }) }));
    for (const o of off) {
      list.append(element('li', { class: 'logoff', text: t('effect.logoff.' + o.reason, { desk: o.desk, worker: o.worker }) }));
    }
    for (const k of effects.kiosksLoggedOff || []) list.append(element('li', { class: 'logoff', text: t('effect.kiosk', { kiosk: k }) }));
    if (!effects.refused && !off.length) list.append(element('li', { class: 'none', text: t('effect.none') }));
    if ((effects.restartOnly || []).length) list.append(element('li', { text: t('effect.restart', { settings: effects.restartOnly.join(', ') }) }));
    for (const c of answer.changes || []) list.append(element('li', { class: 'change', text: changeText(c) }));
    if (!(answer.changes || []).length) list.append(element('li', { class: 'change', text: t('change.nothing') }));
    return list;
  }

  // A table editing items (an array, changed in place), one row an item, with its add button;
  // fieldPath names the array as the server's refusals do.
  function itemsTable(items, itemColumns, fieldPath) {
    const table = element('table', { id: 'table-' + fieldPath });
    const head = element('tr', {});
    for (const [path] of itemColumns) head.append(element('th', { text: t('field.' + path) }));
    head.append(element('th', {}));
    table.append(head);
    const draw = () => {
      for (const row of [...table.querySelectorAll('tr.item')]) row.remove();
      items.forEach((item, index) => {
        const row = element('tr', { class: 'item' });
        for (const [path, kind] of itemColumns) row.append(element('td', {}, input(item, path, kind, `${fieldPath}[${index}].${path}`)));
        row.append(element('td', {}, element('button', { type: 'button', class: 'secondary remove', text: t('admin.remove'), onclick: () => { items.splice(index, 1); draw(); } })));
        table.append(row);
      });
    };
    draw();
    return [table, element('div', { class: 'actions' },
      element('button', { type: 'button', class: 'secondary', id: 'add-' + fieldPath, text: t('admin.add'), onclick: () => { items.push({}); draw(); } }))];
  }

  let config = null;  // the file's sections and base, as last read
  async function readConfig() { config = await api('GET', '/console/admin/config'); return config; }

  function showError(view, error) {
    for (const marked of view.querySelectorAll('.field-error')) marked.classList.remove('field-error');
    if (error.field) {
      const box = [...view.querySelectorAll('[data-path]')].find((b) => error.field === b.dataset.path || error.field.startsWith(b.dataset.path + '.') || b.dataset.path.startsWith(error.field + '.'));
      if (box) { box.classList.add('field-error'); box.focus(); }
    }
    message(view, t('admin.refused', { message: error.message }), 'error');
  }

  function editor(key) {
    return async (view) => {
      try { await readConfig(); } catch (error) { message(view, error.message, 'error'); return; }
      const original = config.sections[key];
      let value = JSON.parse(JSON.stringify(original ?? (arrays.includes(key) ? [] : null)));
      const form = element('section', { id: 'editor-' + key }, element('h2', { text: t('section.' + key) }));
      if (!config.editable) form.append(element('p', { class: 'message', text: t('admin.sample') }));
      if (arrays.includes(key)) {
        form.append(...itemsTable(value, columns[key], key));
      } else {
        const on = value !== null;
        if (key === 'dailyReset') {
          const box = element('input', { type: 'checkbox', id: 'dailyReset-enabled' });
          box.checked = on;
          box.addEventListener('change', () => { value = box.checked ? (value || { hour: 3 }) : null; redraw(); });
          form.append(element('label', { class: 'check' }, box, element('span', { text: t('admin.dailyReset.enabled') })));
        }
        const fields = element('div', {});
        const redraw = () => {
          fields.replaceChildren();
          if (value === null && key !== 'dailyReset') value = {};
          if (value === null) return;
          for (const [path, kind, itemColumns] of columns[key]) {
            if (kind === 'table') {
              if (!Array.isArray(getPath(value, path))) setPath(value, path, []);
              fields.append(element('h3', { text: t('field.' + key + '.' + path) }), ...itemsTable(getPath(value, path), itemColumns, `${key}.${path}`));
            } else {
              fields.append(element('label', {}, element('span', { text: t('field.' + path) }), input(value, path, kind, `${key}.${path}`)));
            }
          }
        };
        redraw();
        form.append(fields);
      }
      const preview = element('div', { class: 'preview' });
      const previewButton = element('button', { type: 'button', id: 'preview-' + key, text: t('admin.preview') });
      previewButton.disabled = !config.editable;
      previewButton.addEventListener('click', async () => {
        preview.replaceChildren();
        const body = { section: key, value, base: config.base };
        let answer;
        try { answer = await api('POST', '/console/admin/preview', body); } catch (error) { showError(view, error); return; }
        for (const marked of view.querySelectorAll('.field-error')) marked.classList.remove('field-error');
        message(view, '', '');
        const apply = element('button', { type: 'button', id: 'apply', class: answer.needsConfirm ? 'danger' : '',
          text: answer.needsConfirm ? t('admin.applyLoggingOff', { count: answer.effects.loggedOff.length + answer.effects.kiosksLoggedOff.length }) : t('admin.apply') });
        apply.disabled = Boolean(answer.effects.refused);
        apply.addEventListener('click', async () => {
          apply.disabled = true;
          try {
            const done = await api('POST', '/console/admin/apply', { ...body, confirm: answer.needsConfirm });
            preview.replaceChildren(element('h3', { text: t('admin.applied') }), effectsList(done));
            config.base = done.base;
            message(view, t('admin.applied'), 'ok');
          } catch (error) { showError(view, error); }
        });
        preview.append(element('h3', { text: t('admin.previewTitle') }), effectsList(answer),
          element('div', { class: 'actions' }, apply,
            element('button', { type: 'button', class: 'secondary', text: t('admin.cancel'), onclick: () => preview.replaceChildren() })));
      });
      form.append(element('div', { class: 'actions' }, previewButton), preview);
      view.append(form);
    };
  }
  for (const key of Object.keys(columns)) section(key, 'administrator', editor(key));

  // The audit log, newest first.
  section('audit', 'administrator', async (view) => {
    const box = element('section', { id: 'audit' }, element('h2', { text: t('section.audit') }));
    const table = element('table', { id: 'audit-table' });
    const head = element('tr', {});
    for (const c of ['seq', 'at', 'account', 'role', 'action', 'target', 'before', 'after', 'peer']) head.append(element('th', { text: t('audit.' + c) }));
    table.append(head);
    const more = element('button', { type: 'button', class: 'secondary', text: t('audit.older') });
    let before = 0;
    const load = async () => {
      let answer;
      try { answer = await api('GET', '/console/admin/audit' + (before ? '?before=' + before : '')); } catch (error) { message(view, error.message, 'error'); return; }
      for (const row of answer.rows) {
        const line = element('tr', { class: 'audit-row', 'data-action': row.action });
        const cells = [row.seq, new Date(row.at * 1000).toLocaleString(window.consoleText.lang, { hourCycle: 'h23' }), row.account,
          row.role ? t('role.' + row.role) : '', t('action.' + row.action), row.target];
        for (const c of cells) line.append(element('td', { text: String(c) }));
        for (const json of [row.before, row.after]) line.append(element('td', {}, element('pre', { class: 'json', text: json })));
        line.append(element('td', { text: row.peer }));
        table.append(line);
        before = row.seq;
      }
      more.hidden = answer.rows.length < 100;
    };
    more.addEventListener('click', load);
    box.append(table, element('div', { class: 'actions' }, more));
    view.append(box);
    await load();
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
    if (level >= roles.indexOf('supervisor')) nav.append(element('a', { id: 'live-link', href: '/console/live', text: t('console.live') }));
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
