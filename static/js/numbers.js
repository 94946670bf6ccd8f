/* The numbers panel of a project's WhatsApp page: live states, adding a number, pairing
 * by QR Code (refreshed until the phone pairs, then "conectado" without a reload),
 * disconnect, restart, unlink and delete. Data goes in through textContent only. */
(function () {
  'use strict';
  var B = window.Brenvo;
  var panel = document.querySelector('[data-numbers-panel]');
  if (!B || !panel) return;

  var pid = panel.getAttribute('data-project');
  var isAdmin = panel.hasAttribute('data-admin');
  var list = panel.querySelector('[data-numbers-list]');
  var empty = panel.querySelector('[data-numbers-empty]');
  var errorBox = panel.querySelector('[data-numbers-error]');
  var STATUS_EVERY_MS = 2000;
  var QR_EVERY_MS = 30000;
  var LIST_EVERY_MS = 15000;

  var STATES = {
    open: { label: 'Conectado', cls: 'badge-success' },
    connecting: { label: 'Aguardando QR Code', cls: 'badge-warning' },
    close: { label: 'Desconectado', cls: 'badge-muted' }
  };
  function stateBadge(state) {
    var s = STATES[state] || { label: state || 'Desconhecido', cls: 'badge-muted' };
    return B.el('span', { class: 'badge badge-dot ' + s.cls, 'data-number-state': state || '', text: s.label });
  }
  function enc(name) { return encodeURIComponent(name); }

  // An error said in Portuguese, with the way to the settings when they are the cause.
  function showError(box, message) {
    box.textContent = '';
    box.appendChild(document.createTextNode(message + ' '));
    if (/Configura[cç][oõ]es/.test(message)) {
      box.appendChild(B.el('a', { href: '/configuracoes#whatsapp', text: 'Abrir Configurações' }));
    }
    box.hidden = false;
  }

  // ---------- the list ----------
  var current = [];
  function render(items) {
    current = items;
    list.textContent = '';
    items.forEach(function (it) { list.appendChild(item(it)); });
    empty.hidden = items.length > 0;
    // The conversations beside follow the numbers: a number added here is listened to at once.
    document.dispatchEvent(new CustomEvent('brenvo:numbers', { detail: items.map(function (it) {
      return { instance_name: it.instance_name, display_name: it.display_name || '' };
    }) }));
  }

  function item(it) {
    var label = it.display_name || it.instance_name;
    var badges = B.el('div', { class: 'number-badges' },
      it.demo ? B.el('span', { class: 'badge badge-violet', 'data-number-demo': '', text: 'Demonstração' }) : null,
      stateBadge(it.status));
    var li = B.el('li', { class: 'number-item', 'data-number': it.instance_name },
      B.el('div', { class: 'number-main' },
        B.el('strong', { class: 'truncate', 'data-number-label': '', text: label }),
        B.el('span', { class: 'text-xs muted truncate', text: it.instance_name + (it.phone_number ? ' · ' + it.phone_number : '') })),
      badges);
    var actions = B.el('div', { class: 'number-actions' });
    if (it.status !== 'open') {
      actions.appendChild(B.el('button', { type: 'button', class: 'btn btn-primary btn-sm', 'data-action': 'connect', text: 'Conectar' }));
    }
    if (isAdmin) {
      if (it.status === 'open') actions.appendChild(B.el('button', { type: 'button', class: 'btn btn-sm', 'data-action': 'disconnect', text: 'Desconectar' }));
      actions.appendChild(B.el('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'data-action': 'restart', text: 'Reiniciar' }));
      actions.appendChild(B.el('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'data-action': 'unlink', text: 'Desvincular' }));
      actions.appendChild(B.el('button', { type: 'button', class: 'btn btn-danger btn-sm', 'data-action': 'delete', text: 'Excluir' }));
    }
    if (actions.childNodes.length) li.appendChild(actions);
    li._number = it;
    return li;
  }

  function load() {
    return B.api('GET', '/api/projects/' + pid + '/instances').then(function (data) {
      if (data.aviso) showError(errorBox, data.aviso);
      else errorBox.hidden = true;
      render(data.instances || []);
    }, function (err) {
      showError(errorBox, B.errorText(err));
    });
  }

  function setState(name, state) {
    current.forEach(function (it) { if (it.instance_name === name) it.status = state; });
    render(current);
  }

  list.addEventListener('click', function (e) {
    var btn = e.target.closest('[data-action]');
    if (!btn) return;
    var li = btn.closest('[data-number]');
    var it = li && li._number;
    if (!it) return;
    var name = it.instance_name;
    var label = it.display_name || name;
    var action = btn.getAttribute('data-action');
    if (action === 'connect') { pair(it); return; }
    var api = '/api/evo/instances/' + enc(name);
    var link = '/api/projects/' + pid + '/instances/' + enc(name);
    if (action === 'disconnect') {
      act(btn, { title: 'Desconectar número', confirmLabel: 'Desconectar',
        text: 'Desconectar ' + label + '? As mensagens deixam de chegar até o número ser conectado de novo.' },
      function () { return B.api('POST', api + '/disconnect'); }, 'Número desconectado.',
      function () { setState(name, 'close'); });
    } else if (action === 'restart') {
      act(btn, null, function () { return B.api('POST', api + '/restart'); }, 'Número reiniciado.', load);
    } else if (action === 'unlink') {
      act(btn, { title: 'Desvincular número', confirmLabel: 'Desvincular',
        text: 'Tirar ' + label + ' deste projeto? O número continua no servidor e pode ser vinculado de novo.' },
      function () { return B.api('DELETE', link); }, 'Número desvinculado.', load);
    } else if (action === 'delete') {
      act(btn, { title: 'Excluir número', confirmLabel: 'Excluir',
        text: 'Excluir ' + label + '? O número sai deste projeto e é apagado do servidor do WhatsApp; para usá-lo de novo será preciso ler outro QR Code.' },
      function () { return B.api('DELETE', link + '?delete_evo=true'); }, 'Número excluído.', load);
    }
  });

  // One action on a number: asked first when `ask` is given, busy while it runs, then a
  // toast either way.
  function act(btn, ask, run, done, after) {
    var go = ask ? B.confirm(ask.text, { title: ask.title, confirmLabel: ask.confirmLabel, danger: true }) : Promise.resolve(true);
    go.then(function (ok) {
      if (!ok) return;
      B.busy(btn, run()).then(function () {
        B.toast(done);
        return after();
      }, function (err) { B.toast(B.errorText(err), 'error'); });
    });
  }

  // ---------- adding ----------
  var addModal = document.getElementById('number-add-modal');
  var addButton = panel.querySelector('[data-number-add]');
  if (addModal && addButton) {
    var form = addModal.querySelector('[data-number-add-form]');
    var addError = addModal.querySelector('[data-number-add-error]');
    addButton.addEventListener('click', function () {
      addError.hidden = true;
      B.modal(addModal);
    });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var body = {
        display_name: form.elements.display_name.value.trim(),
        instance_name: form.elements.instance_name.value.trim()
      };
      if (!body.display_name && !body.instance_name) {
        showError(addError, 'Dê um nome ao número, por exemplo “Vendas SP”.');
        form.elements.display_name.focus();
        return;
      }
      addError.hidden = true;
      var submit = form.querySelector('button[type=submit]');
      B.busy(submit, B.api('POST', '/api/projects/' + pid + '/instances', body)).then(function (r) {
        addModal.close('');
        form.reset();
        B.toast('Número ' + (r.display_name || r.instance_name) + ' criado. Leia o QR Code para conectar.');
        return load().then(function () {
          pair({ instance_name: r.instance_name, display_name: r.display_name });
        });
      }, function (err) {
        // What was typed stays in the form.
        showError(addError, B.errorText(err));
      });
    });
  }

  // ---------- pairing ----------
  var qrModal = document.getElementById('number-qr-modal');
  var qrImage = qrModal.querySelector('[data-qr-image]');
  var qrWait = qrModal.querySelector('[data-qr-wait]');
  var qrDone = qrModal.querySelector('[data-qr-done]');
  var qrStatus = qrModal.querySelector('[data-qr-status]');
  var qrSteps = qrModal.querySelector('[data-qr-steps]');
  var pairing = null;

  function qrState(text, kind) {
    qrStatus.textContent = text;
    qrStatus.classList.toggle('is-done', kind === 'done');
    qrStatus.classList.toggle('is-error', kind === 'error');
  }

  function stopPairing() {
    if (!pairing) return;
    clearInterval(pairing.statusTimer);
    clearInterval(pairing.qrTimer);
    pairing = null;
  }
  qrModal.addEventListener('close', stopPairing);

  function askQr(p) {
    if (p.asking) return;
    p.asking = true;
    B.api('GET', '/api/evo/instances/' + enc(p.name) + '/qr').then(function (r) {
      if (pairing !== p || p.done) return;
      var src = String(r.base64 || '');
      if (src.indexOf('data:') !== 0) src = 'data:image/png;base64,' + src;
      qrImage.src = src;
      qrImage.hidden = false;
      qrWait.hidden = true;
      qrState('Aguardando a leitura do QR Code…');
    }, function (err) {
      if (pairing !== p || p.done) return;
      qrWait.hidden = true;
      qrState(err.status === 503 ? 'O servidor do WhatsApp não entregou um QR Code. Feche e tente de novo em instantes.'
        : B.errorText(err), 'error');
    }).then(function () { p.asking = false; });
  }

  // Answers (a promise of) whether the number is paired, finishing the dialog when it is.
  function checkStatus(p) {
    return B.api('GET', '/api/evo/instances/' + enc(p.name) + '/status').then(function (r) {
      var state = r && r.instance && r.instance.state;
      if (pairing !== p || state !== 'open') return state === 'open';
      p.done = true;
      stopPairing();
      qrImage.hidden = true;
      qrWait.hidden = true;
      qrDone.hidden = false;
      qrSteps.hidden = true;
      qrState('Número conectado.', 'done');
      setState(p.name, 'open');
      B.toast((p.label || p.name) + ' conectado.');
      return true;
    }, function () { return false; /* the next round asks again */ });
  }

  // Asking a paired number for a QR Code logs it out: a fresh code only while it is not.
  function refreshQr(p) {
    checkStatus(p).then(function (paired) { if (!paired && pairing === p && !p.done) askQr(p); });
  }

  function pair(it) {
    stopPairing();
    var p = { name: it.instance_name, label: it.display_name || it.instance_name, done: false, asking: false };
    pairing = p;
    qrModal.querySelector('[data-qr-name]').textContent = p.label;
    qrImage.hidden = true;
    qrImage.removeAttribute('src');
    qrDone.hidden = true;
    qrSteps.hidden = false;
    qrWait.hidden = false;
    qrState('Gerando o QR Code…');
    B.modal(qrModal);
    askQr(p);
    p.statusTimer = setInterval(function () { checkStatus(p); }, STATUS_EVERY_MS);
    // A QR Code expires after a while: a fresh one replaces it until the phone pairs.
    p.qrTimer = setInterval(function () { refreshQr(p); }, QR_EVERY_MS);
  }

  load();
  // States change at the phone too (a number logged out there): the list follows.
  setInterval(function () { if (!pairing && !document.hidden) load(); }, LIST_EVERY_MS);
})();
