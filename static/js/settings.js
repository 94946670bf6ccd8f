/* Settings page: accent presets and picker, the provider blocks, extra keys, the
 * avatar size check, copy buttons, the AI test and the version check. */
// The shared script (window.Brenvo) loads after the page content, so this waits for it.
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var B = window.Brenvo;

  // Back from saving a section (the address names its card): the notice moves beside that
  // section's buttons and the card comes into view, instead of the top of the page.
  var saved = /^#([a-z]+)$/.exec(location.hash);
  var card = saved && document.getElementById(saved[1]);
  var actions = card && card.querySelector('form .form-actions');
  var notices = document.querySelectorAll('#notices [data-flash]');
  if (actions && notices.length) {
    notices.forEach(function (n) {
      n.classList.add('settings-notice');
      actions.parentNode.insertBefore(n, actions.nextSibling);
    });
    // The notice and its button in view, even when the card is taller than the window; once
    // more after the load, since the browser's own jump to the address's card comes then.
    var first = card.querySelector('.settings-notice');
    var place = function () { (first || card).scrollIntoView({ block: 'center' }); };
    place();
    if (document.readyState !== 'complete') window.addEventListener('load', function () { requestAnimationFrame(place); });
    if (first) { first.setAttribute('tabindex', '-1'); first.focus({ preventScroll: true }); }
  } else if (card) {
    card.scrollIntoView({ block: 'start' });
  }

  // server: the channel shown is the chosen project's
  var waProject = document.getElementById('project_id');
  if (waProject) waProject.addEventListener('change', function () {
    var opt = waProject.options[waProject.selectedIndex];
    var radio = opt && opt.getAttribute('data-provider') &&
      document.querySelector('input[name="wa_provider"][value="' + opt.getAttribute('data-provider') + '"]');
    if (radio) radio.checked = true;
  });

  // accent: presets and the picker write the one submitted field
  var text = document.getElementById('accent');
  var picker = document.getElementById('accent-picker');
  var swatches = document.querySelectorAll('[data-accent]');
  function setAccent(v) {
    if (text) text.value = v;
    if (picker && /^#[0-9a-f]{6}$/i.test(v)) picker.value = v.toLowerCase();
    swatches.forEach(function (s) {
      s.setAttribute('aria-pressed', s.getAttribute('data-accent').toLowerCase() === v.toLowerCase() ? 'true' : 'false');
    });
  }
  swatches.forEach(function (s) {
    s.addEventListener('click', function () { setAccent(s.getAttribute('data-accent')); });
  });
  if (picker) picker.addEventListener('input', function () { setAccent(picker.value); });
  if (text) text.addEventListener('input', function () { setAccent(text.value.trim()); });

  // provider: only the chosen provider's block is shown and submitted
  function showProvider(id) {
    document.querySelectorAll('[data-provider-block]').forEach(function (b) {
      var on = b.getAttribute('data-provider-block') === id;
      b.hidden = !on;
      b.querySelectorAll('input, select, button').forEach(function (f) { f.disabled = !on; });
    });
  }
  document.querySelectorAll('[data-provider-radio]').forEach(function (r) {
    r.addEventListener('change', function () { if (r.checked) showProvider(r.value); });
  });

  // extra keys: new ones are typed into fresh fields; saved ones are kept or removed
  document.addEventListener('click', function (e) {
    var add = e.target.closest('[data-extra-add]');
    if (add) {
      var list = add.parentNode.querySelector('[data-extra-list]');
      var input = B.el('input', { class: 'input', type: 'password', name: 'llm_extra_key',
        autocomplete: 'new-password', 'aria-label': 'Nova chave extra', placeholder: 'Cole a chave extra' });
      var row = B.el('div', { class: 'row extra-key' }, input,
        B.el('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'data-extra-remove': '' }, 'Remover'));
      list.appendChild(row);
      input.focus();
      return;
    }
    var rm = e.target.closest('[data-extra-remove]');
    if (rm) {
      var r = rm.closest('.extra-key');
      var next = r.nextElementSibling || r.parentNode.parentNode.querySelector('[data-extra-add]');
      r.remove();
      if (next) (next.querySelector('input, button') || next).focus();
      return;
    }
    var copy = e.target.closest('[data-copy]');
    if (copy) {
      var src = document.querySelector(copy.getAttribute('data-copy'));
      if (!src) return;
      src.select();
      var done = function () { B.toast('Endereço copiado.'); };
      if (navigator.clipboard) navigator.clipboard.writeText(src.value).then(done, function () { document.execCommand('copy'); done(); });
      else { document.execCommand('copy'); done(); }
    }
  });

  // avatar: a picture over the limit is refused before it is sent
  var avatar = document.getElementById('avatar');
  if (avatar) avatar.addEventListener('change', function () {
    var out = document.querySelector('[data-avatar-error]');
    var f = avatar.files && avatar.files[0];
    var max = Number(avatar.getAttribute('data-max-bytes')) || 819200;
    var msg = '';
    if (f && f.size > max) msg = 'A imagem passa de 800 KB. Escolha uma menor.';
    else if (f && f.type.indexOf('image/') !== 0) msg = 'O arquivo enviado não é uma imagem.';
    out.textContent = msg;
    avatar.setAttribute('aria-invalid', msg ? 'true' : 'false');
    avatar.setCustomValidity(msg);
  });

  // AI test: one short message with the saved configuration; the answer or the reason shows below
  var testar = document.querySelector('[data-llm-testar]');
  if (testar) testar.addEventListener('click', function () {
    var box = document.querySelector('[data-llm-resultado]');
    function show(kind, msg) {
      box.className = 'notice notice-' + kind;
      box.textContent = msg;
      box.hidden = false;
    }
    show('info', 'Testando… pode levar alguns segundos.');
    B.busy(testar, B.api('POST', '/api/configuracoes/ia/testar')).then(function (r) {
      show('success', 'Funcionou: ' + r.provedor + ' (' + r.modelo + ') respondeu em ' +
        (r.ms / 1000).toFixed(1).replace('.', ',') + ' s: “' + r.resposta + '”');
    }, function (e) { show('error', B.errorText(e)); });
  });

  // backups: the page carries the box only for whoever may take one (the desktop's owner,
  // the server's super-admin)
  var backupBox = document.querySelector('[data-backup]');
  function showBackup(r) {
    var u = r.ultimo;
    document.querySelector('[data-backup-ultimo]').textContent = u ? u.quando + ' · ' + u.tamanho : 'nenhum ainda';
    document.querySelector('[data-backup-pasta]').textContent = r.pasta || '';
    backupBox.hidden = false;
  }
  if (backupBox) {
    B.api('GET', '/api/backup').then(showBackup, function (e) { B.toast(B.errorText(e), 'error'); });
    var now = document.querySelector('[data-backup-agora]');
    now.addEventListener('click', function () {
      B.busy(now, B.api('POST', '/api/backup')).then(function (r) {
        showBackup(r);
        B.toast('Backup feito: ' + r.ultimo.tamanho + '.', 'success');
      }, function (e) { B.toast(B.errorText(e), 'error'); });
    });
  }

  // version check on request
  var check = document.querySelector('[data-versao-verificar]');
  if (check) check.addEventListener('click', function () {
    B.busy(check, B.api('POST', '/api/versao/verificar')).then(function (r) {
      if (!r.ok) { B.toast(r.erro || 'Não foi possível verificar.', 'error'); return; }
      var cell = document.querySelector('[data-versao-estado]');
      cell.textContent = '';
      cell.appendChild(B.el('span', { class: 'mono' }, r.versao));
      cell.appendChild(document.createTextNode(' '));
      cell.appendChild(B.el('span', { class: r.nova ? 'badge badge-accent' : 'badge badge-success' },
        r.nova ? 'nova' : 'você está em dia'));
      if (r.url && r.url_link) {
        cell.appendChild(document.createTextNode(' · '));
        cell.appendChild(B.el('a', { href: r.url, target: '_blank', rel: 'noopener noreferrer' }, 'Baixar'));
      } else if (r.url) {
        cell.appendChild(document.createTextNode(' · '));
        cell.appendChild(B.el('span', { class: 'mono text-xs' }, r.url));
      }
      if (r.notas) cell.appendChild(B.el('div', { class: 'text-sm muted' }, r.notas));
      document.querySelector('[data-versao-quando]').textContent = r.verificada || '—';
      B.toast(r.nova ? 'Há uma versão nova: ' + r.versao + '.' : 'Você já usa a versão mais recente.', r.nova ? 'info' : 'success');
    }, function (e) { B.toast(B.errorText(e), 'error'); });
  });
});
