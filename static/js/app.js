/* Brenvo — the shared page script. No framework; data always goes in through textContent.
 *
 *   Brenvo.api(method, url, body)        → Promise<parsed JSON>; throws Error(server's `error`)
 *   Brenvo.toast(message, kind, ms)      kind: "success" (default) | "error" | "info"; ms: how long it stays
 *   Brenvo.confirm(message, opts)        → Promise<boolean>; opts {title, confirmLabel, cancelLabel, danger}
 *   Brenvo.modal(dialogEl)               opens a <dialog class="modal">; → Promise<returnValue> on close
 *   Brenvo.busy(button, promise)         busy state until the promise settles; → the promise
 *   Brenvo.el(tag, attrs, ...children)   builds an element safely (strings become text nodes)
 *   Brenvo.icon(name)                    an <svg> using the layout's sprite (#i-<name>)
 *   Brenvo.money(n) / Brenvo.date(v) / Brenvo.dateTime(v) / Brenvo.number(n)   pt-BR formats
 *   Brenvo.clock(v) / Brenvo.daysAgo(v) / Brenvo.wall(v)   "14:05", days before today, the wall clock
 *                                        (all on the installation's clock, not the browser's)
 *   Brenvo.errorText(err)                the Portuguese message of a caught error
 *
 * Declarative helpers (no script needed on the page):
 *   data-modal-open="#id"   on a button: opens that dialog
 *   data-close              inside a dialog: closes it
 *   data-confirm="Texto"    on a submit button / link / form: asks before going on
 *                           (data-confirm-label, data-danger for the red button)
 *   data-dismiss            inside a .notice: removes it
 *   data-back               goes back in history (or to "/")
 *   form[method=post]       gets a busy submit button and keeps its values when the page
 *                           comes back with an error notice (data-no-keep to opt out)
 */
(function () {
  'use strict';

  var FALLBACK_ERROR = 'Não foi possível concluir. Tente novamente.';
  var SESSION_EXPIRED = 'Sua sessão expirou. Entre de novo.';
  // Some answers of the API are fixed short words meant for scripts: a person reads them in
  // Portuguese, with what to do.
  var API_WORDS = {
    'forbidden': 'Sem acesso a este projeto. Recarregue a página; se continuar, peça acesso a um administrador.',
    'sem acesso': 'Sem acesso a este projeto. Recarregue a página; se continuar, peça acesso a um administrador.',
    'label required': 'Dê um nome à coluna.',
    'ids required': 'Escolha ao menos uma coluna.'
  };

  function csrf() {
    var m = document.querySelector('meta[name="csrf-token"]');
    return m ? m.getAttribute('content') || '' : '';
  }

  // ---------- api ----------
  function api(method, url, body) {
    method = (method || 'GET').toUpperCase();
    var opts = {
      method: method,
      credentials: 'same-origin',
      headers: { 'X-CSRFToken': csrf(), 'Accept': 'application/json' }
    };
    if (body !== undefined && body !== null && method !== 'GET' && method !== 'HEAD') {
      if (body instanceof FormData || body instanceof Blob || body instanceof URLSearchParams) {
        opts.body = body; // the browser sets the multipart / form type
      } else {
        opts.headers['Content-Type'] = 'application/json';
        opts.body = JSON.stringify(body);
      }
    }
    return fetch(url, opts).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        if (text) { try { data = JSON.parse(text); } catch (e) { data = null; } }
        if (!res.ok) {
          var msg = data && typeof data.error === 'string' && data.error ? data.error : FALLBACK_ERROR;
          if (API_WORDS.hasOwnProperty(msg)) msg = API_WORDS[msg];
          // The page stays as it is, with what was typed: signing in again happens in
          // another tab, and the same button then tries again.
          if (res.status === 401) { msg = SESSION_EXPIRED; sessionExpired(); }
          var err = new Error(msg);
          err.status = res.status;
          err.data = data;
          throw err;
        }
        return data === null ? {} : data;
      });
    }, function () {
      var err = new Error(FALLBACK_ERROR);
      err.status = 0;
      throw err;
    });
  }

  function errorText(err) {
    return err && err.message ? err.message : FALLBACK_ERROR;
  }

  // ---------- dom ----------
  function el(tag, attrs) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === null || v === undefined || v === false) return;
        if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = v;
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else node.setAttribute(k, v === true ? '' : String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function append(node, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(node, c); }); return; }
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }

  var SVG_NS = 'http://www.w3.org/2000/svg';
  function svgPath(d) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    var p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    svg.appendChild(p);
    return svg;
  }
  function icon(name) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'ico');
    svg.setAttribute('aria-hidden', 'true');
    var use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }
  function closeIcon() {
    var s = svgPath('M6 6l12 12M18 6L6 18');
    s.setAttribute('width', '14'); s.setAttribute('height', '14');
    s.setAttribute('fill', 'none'); s.setAttribute('stroke', 'currentColor');
    s.setAttribute('stroke-width', '2'); s.setAttribute('stroke-linecap', 'round');
    return s;
  }

  // ---------- toasts ----------
  var TOAST_MARK = { success: 'M5 12.5l4.5 4.5L19 7.5', error: 'M12 7v6M12 17h.01', info: 'M12 11v6M12 7h.01' };

  function toastBox() {
    var box = document.getElementById('toasts');
    if (!box) {
      box = el('div', { id: 'toasts', class: 'toasts', 'aria-live': 'polite' });
      document.body.appendChild(box);
    }
    return box;
  }

  function toast(message, kind, ms) {
    kind = kind === 'error' || kind === 'info' ? kind : 'success';
    var item = el('div', { class: 'toast toast-' + kind, role: kind === 'error' ? 'alert' : 'status' },
      el('span', { class: 'toast-mark' }, svgPath(TOAST_MARK[kind])),
      el('span', { class: 'toast-text', text: String(message == null ? '' : message) }));
    var close = el('button', { type: 'button', class: 'btn-icon btn-sm', 'aria-label': 'Fechar' }, closeIcon());
    item.appendChild(close);
    var timer = null;
    ms = ms > 0 ? ms : kind === 'error' ? 8000 : 4000;
    function leave() {
      if (timer) clearTimeout(timer);
      item.classList.add('is-leaving');
      setTimeout(function () { item.remove(); }, 200);
    }
    function arm() { timer = setTimeout(leave, ms); }
    close.addEventListener('click', leave);
    item.addEventListener('mouseenter', function () { clearTimeout(timer); });
    item.addEventListener('mouseleave', arm);
    var box = toastBox();
    box.appendChild(item);
    while (box.children.length > 4) box.firstElementChild.remove();
    arm();
    return item;
  }

  var expiredShown = null;
  function sessionExpired() {
    if (expiredShown && document.body.contains(expiredShown)) return;
    var item = toast(SESSION_EXPIRED + ' O que você digitou continua aqui.', 'error');
    var link = el('a', { href: '/login', target: '_blank', rel: 'noopener', class: 'btn btn-sm', text: 'Entrar' });
    item.insertBefore(link, item.lastChild);
    expiredShown = item;
  }

  // ---------- modals ----------
  function modal(dialog) {
    if (typeof dialog === 'string') dialog = document.querySelector(dialog);
    if (!dialog) return Promise.resolve('');
    return new Promise(function (resolve) {
      function onClose() { dialog.removeEventListener('close', onClose); resolve(dialog.returnValue || ''); }
      dialog.addEventListener('close', onClose);
      dialog.returnValue = '';
      if (!dialog.open) dialog.showModal();
      var first = dialog.querySelector('[autofocus], input:not([type=hidden]):not([disabled]), select, textarea');
      if (first) first.focus();
    });
  }

  // The loss-reason picker (#loss-modal) asks why a lead is lost. Resolves with the reason
  // chosen, '' for "Pular", or null when the picker is closed without an answer (Escape,
  // backdrop): each caller decides what that means for its move.
  function askLossReason(leadName) {
    var dialog = document.getElementById('loss-modal');
    if (!dialog) return Promise.resolve('');
    var form = dialog.querySelector('form'), other = form.querySelector('[data-loss-other]');
    var otherInput = other.querySelector('input');
    if (!form.hasAttribute('data-bound')) {
      form.setAttribute('data-bound', '');
      form.addEventListener('change', function (e) {
        if (e.target.name !== 'loss') return;
        other.hidden = e.target.value !== 'Outro';
        if (!other.hidden) otherInput.focus();
      });
    }
    return new Promise(function (resolve) {
      var done = false;
      function finish(v) { if (!done) { done = true; resolve(v); } }
      form.reset();
      other.hidden = true;
      dialog.querySelector('[data-loss-lead]').textContent = leadName || '';
      form.onsubmit = function (e) {
        e.preventDefault();
        var picked = form.querySelector('input[name=loss]:checked');
        if (!picked) { form.querySelector('input[name=loss]').focus(); return; }
        var v = picked.value;
        if (v === 'Outro') v = otherInput.value.trim() || 'Outro';
        finish(v);
        dialog.close('ok');
      };
      form.querySelector('[data-loss-skip]').onclick = function () { finish(''); dialog.close(''); };
      modal(dialog).then(function () { finish(null); });
    });
  }

  // A dialog that holds something unsaved stops its closing in its "cancel" listener, as
  // for Escape; a click on the backdrop or on [data-close] asks it the same way.
  function mayClose(dialog) {
    return dialog.dispatchEvent(new Event('cancel', { cancelable: true }));
  }

  // Escape closes natively; a click on the backdrop or on [data-close] closes too.
  // (a drag that starts inside and ends on the backdrop is not a backdrop click)
  var downTarget = null;
  document.addEventListener('mousedown', function (e) { downTarget = e.target; }, true);
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (t instanceof HTMLDialogElement && downTarget === t && t.classList.contains('modal') && t.open && !t.hasAttribute('data-static')) {
      var r = t.getBoundingClientRect();
      var inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
      if (!inside && mayClose(t)) t.close('');
      return;
    }
    var closer = t.closest && t.closest('[data-close]');
    if (closer) {
      var d = closer.closest('dialog');
      if (d) { e.preventDefault(); if (mayClose(d)) d.close(closer.getAttribute('data-close') || ''); }
      return;
    }
    var opener = t.closest && t.closest('[data-modal-open]');
    if (opener) { e.preventDefault(); modal(opener.getAttribute('data-modal-open')); }
  });

  function confirmDialog(message, opts) {
    opts = opts || {};
    var okBtn = el('button', { type: 'button', class: 'btn ' + (opts.danger ? 'btn-danger-solid' : 'btn-primary'), text: opts.confirmLabel || 'Confirmar' });
    var cancelBtn = el('button', { type: 'button', class: 'btn', text: opts.cancelLabel || 'Cancelar' });
    var dialog = el('dialog', { class: 'modal modal-sm modal-confirm', 'aria-labelledby': 'confirm-title' },
      opts.title ? el('div', { class: 'modal-head' }, el('h2', { class: 'modal-title', id: 'confirm-title', text: opts.title })) : null,
      el('div', { class: 'modal-body', id: opts.title ? null : 'confirm-title', text: String(message == null ? '' : message) }),
      el('div', { class: 'modal-foot' }, cancelBtn, okBtn));
    document.body.appendChild(dialog);
    okBtn.addEventListener('click', function () { dialog.close('ok'); });
    cancelBtn.addEventListener('click', function () { dialog.close(''); });
    // One Escape closes the question, whatever dialog it was asked over.
    dialog.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      dialog.close('');
    });
    var p = modal(dialog).then(function (v) { dialog.remove(); return v === 'ok'; });
    // destructive actions start on "Cancelar" so Enter never deletes by accident
    (opts.danger ? cancelBtn : okBtn).focus();
    return p;
  }

  // ---------- busy ----------
  function busy(button, promise) {
    if (!button) return Promise.resolve(promise);
    button.classList.add('is-busy');
    button.setAttribute('aria-busy', 'true');
    var wasDisabled = button.disabled;
    button.disabled = true;
    function done() {
      button.classList.remove('is-busy');
      button.removeAttribute('aria-busy');
      button.disabled = wasDisabled;
    }
    return Promise.resolve(promise).then(function (v) { done(); return v; }, function (e) { done(); throw e; });
  }

  // ---------- formats (pt-BR) ----------
  var moneyFmt = new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' });
  var numFmt = new Intl.NumberFormat('pt-BR');
  function money(n) { var v = Number(n); return moneyFmt.format(isFinite(v) ? v : 0); }
  function number(n) { var v = Number(n); return numFmt.format(isFinite(v) ? v : 0); }
  function toDate(v) {
    if (v instanceof Date) return v;
    if (typeof v === 'number') return new Date(v < 1e12 ? v * 1000 : v);
    var s = String(v || '').trim();
    if (!s) return null;
    // store times are "YYYY-MM-DD HH:MM:SS" in UTC; plain dates stay on their own day
    if (/^\d{4}-\d{2}-\d{2}$/.test(s)) { var p = s.split('-'); return new Date(+p[0], +p[1] - 1, +p[2]); }
    if (/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2})?$/.test(s)) s = s.replace(' ', 'T') + 'Z';
    var d = new Date(s);
    return isNaN(d.getTime()) ? null : d;
  }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  // Every time shows on the installation's clock (the server's zone, which the page names),
  // so that two people in different zones see the same hour for the same message.
  var zoneFmt = null, zoneOffset = NaN;
  (function () {
    var html = document.documentElement;
    var name = html.getAttribute('data-tz');
    zoneOffset = html.hasAttribute('data-tz-offset') && html.getAttribute('data-tz-offset') !== ''
      ? Number(html.getAttribute('data-tz-offset')) : NaN;
    if (name) {
      try {
        zoneFmt = new Intl.DateTimeFormat('en-US', { timeZone: name, hourCycle: 'h23', year: 'numeric', month: 'numeric',
          day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });
      } catch (e) { zoneFmt = null; }
    }
  })();
  // The installation's wall clock at a moment, as a Date whose UTC fields are that clock
  // (read them with getUTC…). A plain date stays on its own day.
  function wall(v) {
    var s = typeof v === 'string' ? v.trim() : '';
    var day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
    if (day) return new Date(Date.UTC(+day[1], +day[2] - 1, +day[3]));
    var d = toDate(v);
    if (!d) return null;
    if (zoneFmt) {
      var p = {};
      zoneFmt.formatToParts(d).forEach(function (x) { p[x.type] = x.value; });
      return new Date(Date.UTC(+p.year, +p.month - 1, +p.day, +p.hour % 24, +p.minute, +p.second));
    }
    var off = isFinite(zoneOffset) ? zoneOffset : -d.getTimezoneOffset();
    return new Date(d.getTime() + off * 60000);
  }
  function date(v) {
    var d = wall(v);
    return d ? pad(d.getUTCDate()) + '/' + pad(d.getUTCMonth() + 1) + '/' + d.getUTCFullYear() : '';
  }
  function clock(v) {
    var d = wall(v);
    return d ? pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) : '';
  }
  function dateTime(v) {
    var d = wall(v);
    return d ? date(v) + ' ' + clock(v) : '';
  }
  // Whole days from the moment's day to today's, both on the installation's clock.
  function daysAgo(v) {
    var d = wall(v), now = wall(new Date());
    if (!d) return NaN;
    return Math.round((Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate()) -
      Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate())) / 86400000);
  }

  // ---------- page behaviour ----------
  function initials(name) {
    var parts = String(name || '').trim().split(/\s+/).filter(Boolean);
    if (!parts.length) return '?';
    var a = Array.from(parts[0])[0] || '';
    var b = parts.length > 1 ? Array.from(parts[parts.length - 1])[0] || '' : '';
    return (a + b).toUpperCase();
  }

  function dismissNotice(n) {
    n.classList.add('is-leaving');
    setTimeout(function () { n.remove(); }, 200);
  }

  var KEEP_KEY = 'brenvo:form:';
  function formKey(form) {
    return KEEP_KEY + location.pathname + '|' + (form.id || form.getAttribute('action') || '');
  }
  function keepable(f) {
    return f.name && f.name !== '_csrf' && !f.disabled &&
      ['password', 'file', 'hidden', 'submit', 'button', 'reset'].indexOf(f.type) < 0;
  }
  function saveForm(form) {
    var vals = {};
    Array.prototype.forEach.call(form.elements, function (f) {
      if (!keepable(f)) return;
      if (f.type === 'checkbox' || f.type === 'radio') vals[f.name + '\u0000' + f.value] = f.checked;
      else vals[f.name] = f.value;
    });
    try { sessionStorage.setItem(formKey(form), JSON.stringify(vals)); } catch (e) { /* storage full or blocked */ }
  }
  function restoreForms(hasError) {
    document.querySelectorAll('form').forEach(function (form) {
      var key = formKey(form), raw = null;
      try { raw = sessionStorage.getItem(key); sessionStorage.removeItem(key); } catch (e) { return; }
      if (!raw || !hasError) return;
      var vals;
      try { vals = JSON.parse(raw); } catch (e) { return; }
      Array.prototype.forEach.call(form.elements, function (f) {
        if (!keepable(f)) return;
        if (f.type === 'checkbox' || f.type === 'radio') {
          var k = f.name + '\u0000' + f.value;
          if (k in vals) f.checked = vals[k];
        } else if (f.name in vals) {
          f.value = vals[f.name];
        }
      });
    });
  }

  function init() {
    // initials from the full name ("Maria Souza" → "MS")
    document.querySelectorAll('.avatar[data-initials]').forEach(function (a) {
      if (!a.querySelector('img')) a.textContent = initials(a.getAttribute('data-initials'));
    });
    // a broken avatar picture falls back to initials
    document.querySelectorAll('.avatar img').forEach(function (img) {
      img.addEventListener('error', function () {
        var a = img.parentNode;
        a.textContent = initials(a.getAttribute('data-initials'));
      });
    });

    // flashes: errors are announced as alerts and stay; successes leave after a while
    var hasError = false;
    document.querySelectorAll('[data-flash]').forEach(function (n) {
      if (n.getAttribute('data-kind') === 'error') { n.setAttribute('role', 'alert'); hasError = true; return; }
      var t = setTimeout(function () { dismissNotice(n); }, 6000);
      n.addEventListener('mouseenter', function () { clearTimeout(t); });
      n.addEventListener('focusin', function () { clearTimeout(t); });
    });
    restoreForms(hasError);

    // update banner
    var banner = document.querySelector('[data-update-banner]');
    if (banner) {
      var btn = banner.querySelector('[data-update-dismiss]');
      if (btn) btn.addEventListener('click', function () {
        busy(btn, api('POST', '/api/versao/dispensar', { versao: banner.getAttribute('data-versao') || '' }))
          .then(function () { banner.remove(); }, function (e) { toast(errorText(e), 'error'); });
      });
    }
  }

  document.addEventListener('click', function (e) {
    var t = e.target.closest ? e.target : null;
    if (!t) return;
    var dis = t.closest('[data-dismiss]');
    if (dis) {
      var n = dis.closest('.notice, .toast');
      if (n) { e.preventDefault(); dismissNotice(n); }
      return;
    }
    if (t.closest('[data-back]')) {
      e.preventDefault();
      if (history.length > 1 && document.referrer) history.back(); else location.href = '/';
      return;
    }
    var c = t.closest('a[data-confirm], button[data-confirm]');
    if (c && !c.hasAttribute('data-confirmed')) {
      e.preventDefault();
      confirmDialog(c.getAttribute('data-confirm'), {
        confirmLabel: c.getAttribute('data-confirm-label') || undefined,
        danger: c.hasAttribute('data-danger')
      }).then(function (ok) {
        if (!ok) return;
        c.setAttribute('data-confirmed', '');
        c.click();
        c.removeAttribute('data-confirmed');
      });
    }
  });

  // plain POST forms: ask (data-confirm on the form), remember values, show busy, block double submit
  document.addEventListener('submit', function (e) {
    var form = e.target;
    if (e.defaultPrevented || !(form instanceof HTMLFormElement)) return;
    if (form.hasAttribute('data-confirm') && !form.hasAttribute('data-confirmed')) {
      e.preventDefault();
      confirmDialog(form.getAttribute('data-confirm'), {
        confirmLabel: form.getAttribute('data-confirm-label') || undefined,
        danger: form.hasAttribute('data-danger')
      }).then(function (ok) {
        if (!ok) return;
        form.setAttribute('data-confirmed', '');
        if (form.requestSubmit) form.requestSubmit(e.submitter || undefined); else form.submit();
        form.removeAttribute('data-confirmed');
      });
      return;
    }
    if ((form.getAttribute('method') || 'get').toLowerCase() !== 'post') return;
    if (form.hasAttribute('data-submitting')) { e.preventDefault(); return; }
    // let page scripts that take over the submit run first
    setTimeout(function () {
      if (e.defaultPrevented) return;
      form.setAttribute('data-submitting', '');
      if (!form.hasAttribute('data-no-keep')) saveForm(form);
      var btn = e.submitter || form.querySelector('button[type=submit], button:not([type])');
      if (btn) { btn.classList.add('is-busy'); btn.setAttribute('aria-busy', 'true'); }
    }, 0);
  });

  // coming back through the browser cache must not leave buttons spinning
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    document.querySelectorAll('form[data-submitting]').forEach(function (f) { f.removeAttribute('data-submitting'); });
    document.querySelectorAll('.is-busy').forEach(function (b) { b.classList.remove('is-busy'); b.removeAttribute('aria-busy'); });
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();

  // ---------- the side menu on narrow screens ----------
  (function () {
    var toggle = document.querySelector('[data-nav-toggle]');
    var shell = document.querySelector('.shell');
    if (!toggle || !shell) return;
    var scrim = el('div', { class: 'nav-scrim', 'aria-hidden': 'true' });
    shell.appendChild(scrim);
    function set(open) {
      shell.classList.toggle('nav-open', open);
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      toggle.setAttribute('aria-label', open ? 'Fechar menu' : 'Abrir menu');
      if (open) { var first = shell.querySelector('.sidebar a'); if (first) first.focus(); }
    }
    toggle.addEventListener('click', function () { set(!shell.classList.contains('nav-open')); });
    scrim.addEventListener('click', function () { set(false); toggle.focus(); });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && shell.classList.contains('nav-open')) { set(false); toggle.focus(); }
    });
  })();

  window.Brenvo = {
    api: api,
    toast: toast,
    confirm: confirmDialog,
    modal: modal,
    askLossReason: askLossReason,
    busy: busy,
    el: el,
    icon: icon,
    money: money,
    number: number,
    date: date,
    dateTime: dateTime,
    clock: clock,
    wall: wall,
    daysAgo: daysAgo,
    errorText: errorText,
    csrf: csrf
  };
})();
