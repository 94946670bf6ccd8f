/* Brenvo — the clone's approval queue, cleared from the keyboard.
 *
 * On the item in focus: ↑/↓ move, Enter approves, E edits (Ctrl+Enter sends the edit,
 * Esc gives up), R rejects with an optional correction, X selects, Shift+A approves the
 * selection. Focus then goes to the next item. An approval waits 5 seconds behind a
 * "Desfazer" toast before it is sent; leaving the page or the number sends what is
 * waiting at once. The queue is the open number's (the page's tabs); the page listens on
 * all the project's numbers' streams: items the clone queues meanwhile appear without a
 * reload and without moving the focus, and the counts of the page and the side menu follow.
 */
(function () {
  'use strict';

  var UNDO_MS = 5000;
  var PAGE = 200;

  var B, L, root, pid, list, empty, countEl, selBtn, searchBox, searchList;
  var base = '';
  var instance = '';      // the number whose queue is shown (the page's open tab)
  var byId = {};          // id → {row, el}
  var waiting = {};       // id → {timer, toast, text, els, anchor}
  var contexts = {};      // id → Promise of the conversation's last messages
  var rejecting = {};     // id → true while its rejection is on its way
  var total = 0;          // the server's count of pending items, less those waiting here
  var streams = [];
  var reloadTimer = null;

  // ---------- small helpers ----------
  function el(tag, attrs) { return B.el.apply(null, arguments); }
  function itemEls() { return Array.prototype.slice.call(list.querySelectorAll('.cq-item')); }
  function idOf(node) { var it = node && node.closest ? node.closest('.cq-item') : null; return it ? Number(it.getAttribute('data-id')) : 0; }
  function contactOf(row) { return row.contact_name || L.phoneText(row.contact_phone); }

  function confidenceBadge(c) {
    var n = Number(c);
    if (c === null || c === undefined || !isFinite(n)) return null;
    var kind = n >= 75 ? 'badge-success' : n >= 50 ? 'badge-warning' : 'badge-danger';
    return el('span', { class: 'badge ' + kind + ' cq-conf', title: 'Confiança do clone nesta resposta', text: 'Confiança ' + n + '%' });
  }

  // ---------- one item ----------
  function build(row) {
    var check = el('input', { type: 'checkbox', class: 'cq-check', tabindex: '-1', 'aria-label': 'Selecionar ' + contactOf(row) });
    var text = el('textarea', { class: 'input cq-text', rows: '3', readonly: true, 'aria-label': 'Resposta proposta pelo clone' });
    text.value = row.generated_response || '';
    var correction = el('textarea', { class: 'input cq-correction', rows: '2',
      placeholder: 'Como o clone deveria ter respondido? (opcional — ele aprende com isso)',
      'aria-label': 'Correção para o clone' });
    var node = el('li', { class: 'cq-item', 'data-id': row.id, tabindex: '-1', 'aria-selected': 'false',
      'aria-label': 'Mensagem de ' + contactOf(row) },
      el('div', { class: 'cq-head' },
        el('label', { class: 'check cq-pick' }, check),
        el('span', { class: 'cq-contact', text: contactOf(row) }),
        row.contact_name ? el('span', { class: 'cq-phone muted text-sm', text: L.phoneText(row.contact_phone) }) : null,
        el('span', { class: 'badge badge-muted cq-number', title: 'Número', text: row.instance_name }),
        confidenceBadge(row.confidence),
        el('span', { class: 'spacer' }),
        el('time', { class: 'muted text-xs nowrap', text: B.dateTime(row.created_at) })),
      el('ol', { class: 'cq-context', 'aria-label': 'Últimas mensagens da conversa' }),
      el('p', { class: 'cq-in' }, el('span', { class: 'sr-only', text: 'Mensagem do contato: ' }), row.message_in || ''),
      el('div', { class: 'cq-proposal' }, el('span', { class: 'badge badge-violet cq-ai', text: 'Clone' }), text),
      el('div', { class: 'cq-actions' },
        el('button', { type: 'button', class: 'btn btn-primary btn-sm', 'data-act': 'approve', tabindex: '-1' }, 'Aprovar ', el('kbd', { class: 'kbd', text: 'Enter' })),
        el('button', { type: 'button', class: 'btn btn-sm', 'data-act': 'edit', tabindex: '-1' }, 'Editar ', el('kbd', { class: 'kbd', text: 'E' })),
        el('button', { type: 'button', class: 'btn btn-sm cq-send-edit', 'data-act': 'send-edit', hidden: true }, 'Enviar edição ', el('kbd', { class: 'kbd', text: 'Ctrl+Enter' })),
        el('button', { type: 'button', class: 'btn btn-ghost btn-sm cq-send-edit', 'data-act': 'send-own', hidden: true,
          title: 'Sai na hora como resposta sua, não do clone; ele aprende com ela' }, 'Enviar como minha resposta'),
        el('button', { type: 'button', class: 'btn btn-sm', 'data-act': 'reject', tabindex: '-1' }, 'Rejeitar ', el('kbd', { class: 'kbd', text: 'R' }))),
      el('div', { class: 'cq-reject', hidden: true },
        correction,
        el('div', { class: 'cq-actions' },
          el('button', { type: 'button', class: 'btn btn-danger btn-sm', 'data-act': 'confirm-reject' }, 'Rejeitar ', el('kbd', { class: 'kbd', text: 'Ctrl+Enter' })),
          el('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'data-act': 'cancel' }, 'Cancelar ', el('kbd', { class: 'kbd', text: 'Esc' })))),
      el('p', { class: 'cq-error text-danger text-sm', role: 'alert', hidden: true }));
    return node;
  }

  function refresh(node, row) {
    var text = node.querySelector('.cq-text');
    if (text.readOnly) text.value = row.generated_response || '';
  }

  // ---------- focus ----------
  function focusItem(node) {
    if (!node) { if (!itemEls().length) empty.focus(); return; }
    itemEls().forEach(function (n) { n.setAttribute('tabindex', n === node ? '0' : '-1'); });
    node.focus();
    node.scrollIntoView({ block: 'nearest' });
    loadContext(node);
  }
  // The item to go to once `nodes` leave: the one after the last of them, else before.
  function nextAfter(nodes) {
    var all = itemEls();
    var gone = nodes.map(function (n) { return all.indexOf(n); });
    var last = Math.max.apply(null, gone);
    for (var i = last + 1; i < all.length; i++) if (nodes.indexOf(all[i]) < 0) return all[i];
    for (var j = Math.min.apply(null, gone) - 1; j >= 0; j--) if (nodes.indexOf(all[j]) < 0) return all[j];
    return null;
  }
  function move(node, step) {
    var all = itemEls();
    var i = all.indexOf(node) + step;
    if (i >= 0 && i < all.length) focusItem(all[i]);
  }

  // ---------- the conversation's last messages ----------
  function loadContext(node) {
    var id = idOf(node);
    if (!id || contexts[id]) return;
    contexts[id] = B.api('GET', base + '/queue/' + id + '/conversa').then(function (d) {
      var box = node.querySelector('.cq-context');
      var msgs = d.messages || [];
      // The message answered is shown on its own below.
      var row = byId[id] && byId[id].row;
      var last = msgs[msgs.length - 1];
      if (row && last && !last.from_me && last.body === row.message_in) msgs = msgs.slice(0, -1);
      msgs.forEach(function (m) {
        box.appendChild(el('li', { class: 'cq-msg ' + (m.from_me ? 'cq-msg-out' : 'cq-msg-in') },
          el('span', { class: 'sr-only', text: m.from_me ? 'Você: ' : 'Contato: ' }), m.body || ''));
      });
    }, function () { delete contexts[id]; });
  }

  // ---------- the count, here and in the side menu ----------
  function paintCount(n) {
    var before = total;
    total = Math.max(0, n);
    countEl.textContent = total === 1 ? '1 aguardando neste número' : B.number(total) + ' aguardando neste número';
    if (projectTotal !== null) paintProject(projectTotal + total - before);
  }
  // The project's count: the page's head and the side menu.
  var projectTotal = null;
  function paintProject(n) {
    projectTotal = Math.max(0, n);
    if (window.BrenvoCloneCount) window.BrenvoCloneCount.set(projectTotal);
    if (window.BrenvoClone && window.BrenvoClone.setCounts) window.BrenvoClone.setCounts(projectTotal, null);
  }
  function waitingCount() {
    var n = Object.keys(rejecting).length;
    Object.keys(waiting).forEach(function (k) { n += waiting[k].ids.length; });
    return n;
  }
  function paintSelection() {
    var n = list.querySelectorAll('.cq-check:checked').length;
    selBtn.hidden = n === 0;
    selBtn.textContent = n === 1 ? 'Aprovar 1 selecionado' : 'Aprovar ' + n + ' selecionados';
  }
  function paintEmpty() { empty.hidden = itemEls().length > 0; }

  // ---------- approvals, after the undo time ----------
  function leave(nodes) {
    var next = nextAfter(nodes);
    var anchors = nodes.map(function (n) { return { node: n, before: n.nextElementSibling }; });
    nodes.forEach(function (n) { n.remove(); });
    paintEmpty();
    paintSelection();
    paintCount(total - nodes.length);
    focusItem(next);
    return anchors;
  }
  function comeBack(anchors, focus) {
    for (var i = anchors.length - 1; i >= 0; i--) {
      var a = anchors[i];
      if (a.before && a.before.parentNode === list) list.insertBefore(a.node, a.before);
      else list.appendChild(a.node);
    }
    paintCount(total + anchors.length);
    paintEmpty();
    paintSelection();
    if (focus) focusItem(anchors[0].node);
  }

  function undoToast(message, onUndo) {
    var t = B.toast(message, 'info', UNDO_MS);
    var undo = el('button', { type: 'button', class: 'btn btn-sm', 'data-undo': true, text: 'Desfazer' });
    t.insertBefore(undo, t.lastChild);
    undo.addEventListener('click', function () { t.remove(); onUndo(); });
    return t;
  }

  function approve(node, text) {
    var id = idOf(node);
    var row = byId[id] && byId[id].row;
    if (!row || waiting[id]) return;
    var body = text === undefined ? {} : { text: text };
    var anchors = leave([node]);
    var w = waiting[id] = { body: body, anchors: anchors, ids: [id] };
    w.toast = undoToast('Resposta para ' + contactOf(row) + ' será enviada.', function () {
      clearTimeout(w.timer);
      delete waiting[id];
      comeBack(anchors, true);
    });
    w.timer = setTimeout(function () { sendApproval(id); }, UNDO_MS);
  }

  function sendApproval(key, keepalive) {
    var w = waiting[key];
    if (!w) return;
    delete waiting[key];
    clearTimeout(w.timer);
    if (w.toast) w.toast.remove();
    var bulk = w.ids.length > 1 || w.bulk;
    var url = bulk ? base + '/queue/bulk' : base + '/queue/' + w.ids[0] + '/approve';
    var body = bulk ? { action: 'approve', ids: w.ids } : w.body;
    if (keepalive) {
      fetch(url, { method: 'POST', keepalive: true, credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-CSRFToken': csrf() }, body: JSON.stringify(body) });
      return;
    }
    B.api('POST', url, body).then(function (d) {
      w.ids.forEach(function (id) { delete byId[id]; });
      if (bulk) {
        if (d.failed) {
          B.toast(d.failed === 1 ? '1 resposta não foi enviada: o WhatsApp recusou. Ela voltou para a fila.'
            : d.failed + ' respostas não foram enviadas: o WhatsApp recusou. Elas voltaram para a fila.', 'error');
        } else B.toast(d.processed === 1 ? '1 resposta enviada.' : B.number(d.processed) + ' respostas enviadas.');
        reloadSoon(0);
      } else if (d.ja_enviada) {
        B.toast('Esta resposta já tinha sido enviada.', 'info');
      }
    }, function (err) {
      // Nothing went out: the item is back where it was, with the reason.
      comeBack(w.anchors, false);
      w.anchors.forEach(function (a) {
        var p = a.node.querySelector('.cq-error');
        p.textContent = B.errorText(err);
        p.hidden = false;
      });
      B.toast(B.errorText(err), 'error');
      reloadSoon(0);
    });
  }

  function approveSelection() {
    var nodes = itemEls().filter(function (n) { return n.querySelector('.cq-check').checked; });
    if (!nodes.length) { B.toast('Selecione itens com X (ou marque as caixas) antes de aprovar.', 'info'); return; }
    var ids = nodes.map(idOf);
    var key = 'bulk-' + ids.join('-');
    nodes.forEach(function (n) { n.querySelector('.cq-check').checked = false; n.setAttribute('aria-selected', 'false'); });
    var anchors = leave(nodes);
    var w = waiting[key] = { ids: ids, anchors: anchors, bulk: true };
    w.toast = undoToast(ids.length === 1 ? '1 resposta será enviada.' : ids.length + ' respostas serão enviadas.', function () {
      clearTimeout(w.timer);
      delete waiting[key];
      comeBack(anchors, true);
    });
    w.timer = setTimeout(function () { sendApproval(key); }, UNDO_MS);
  }

  function csrf() {
    var m = document.querySelector('meta[name="csrf-token"]');
    return m ? m.getAttribute('content') || '' : '';
  }

  // ---------- editing and rejecting ----------
  function edit(node) {
    var text = node.querySelector('.cq-text');
    text.readOnly = false;
    node.classList.add('is-editing');
    node.querySelectorAll('.cq-send-edit').forEach(function (b) { b.hidden = false; });
    text.focus();
    text.setSelectionRange(text.value.length, text.value.length);
  }
  function stopEditing(node) {
    var text = node.querySelector('.cq-text');
    var id = idOf(node);
    text.readOnly = true;
    if (byId[id]) text.value = byId[id].row.generated_response || '';
    node.classList.remove('is-editing');
    node.querySelectorAll('.cq-send-edit').forEach(function (b) { b.hidden = true; });
  }
  function sendEdit(node) {
    var value = node.querySelector('.cq-text').value.trim();
    if (!value) { B.toast('A resposta está vazia.', 'error'); return; }
    node.querySelector('.cq-text').readOnly = true;
    node.classList.remove('is-editing');
    node.querySelectorAll('.cq-send-edit').forEach(function (b) { b.hidden = true; });
    approve(node, value);
  }
  // The operator's own reply, sent at once: it closes the contact's waiting items.
  function sendOwn(node, button) {
    var id = idOf(node);
    var row = byId[id] && byId[id].row;
    var value = node.querySelector('.cq-text').value.trim();
    if (!row) return;
    if (!value) { B.toast('A resposta está vazia.', 'error'); return; }
    B.busy(button, B.api('POST', base + '/send', { instance_name: row.instance_name, phone: row.contact_phone,
      text: value, context_message: row.message_in })).then(function () {
      stopEditing(node);
      leave([node]);
      delete byId[id];
      B.toast('Resposta enviada. O clone vai aprender com ela.');
      reloadSoon();
    }, function (err) {
      var p = node.querySelector('.cq-error');
      p.textContent = B.errorText(err);
      p.hidden = false;
      B.toast(B.errorText(err), 'error');
    });
  }
  function askReject(node) {
    var box = node.querySelector('.cq-reject');
    box.hidden = false;
    box.querySelector('textarea').focus();
  }
  function stopRejecting(node) {
    node.querySelector('.cq-reject').hidden = true;
  }
  function reject(node) {
    var id = idOf(node);
    var row = byId[id] && byId[id].row;
    if (!row) return;
    var correction = node.querySelector('.cq-correction').value.trim();
    var anchors = leave([node]);
    rejecting[id] = true;
    B.api('POST', base + '/queue/' + id + '/reject', { correction: correction }).then(function () {
      delete rejecting[id];
      delete byId[id];
      B.toast(correction ? 'Sugestão rejeitada. O clone vai aprender com a sua correção.' : 'Sugestão rejeitada.', 'info');
    }, function (err) {
      delete rejecting[id];
      comeBack(anchors, false);
      B.toast(B.errorText(err), 'error');
    });
  }
  function toggle(node) {
    var box = node.querySelector('.cq-check');
    box.checked = !box.checked;
    node.setAttribute('aria-selected', box.checked ? 'true' : 'false');
    paintSelection();
  }

  // ---------- keyboard and clicks ----------
  function onKey(e) {
    var node = e.target.closest('.cq-item');
    if (!node) return;
    var ctrlEnter = e.key === 'Enter' && (e.ctrlKey || e.metaKey);
    if (e.target.classList.contains('cq-text') && !e.target.readOnly) {
      if (ctrlEnter) { e.preventDefault(); sendEdit(node); }
      else if (e.key === 'Escape') { e.preventDefault(); stopEditing(node); focusItem(node); }
      return;
    }
    if (e.target.classList.contains('cq-correction')) {
      if (ctrlEnter) { e.preventDefault(); reject(node); }
      else if (e.key === 'Escape') { e.preventDefault(); stopRejecting(node); focusItem(node); }
      return;
    }
    if (e.target !== node || e.altKey || e.ctrlKey || e.metaKey) return;
    var k = e.key;
    if (k === 'ArrowDown') { e.preventDefault(); move(node, 1); }
    else if (k === 'ArrowUp') { e.preventDefault(); move(node, -1); }
    else if (k === 'Home') { e.preventDefault(); focusItem(itemEls()[0]); }
    else if (k === 'End') { e.preventDefault(); var all = itemEls(); focusItem(all[all.length - 1]); }
    else if (k === 'Enter') { e.preventDefault(); approve(node); }
    else if ((k === 'A' || k === 'a') && e.shiftKey) { e.preventDefault(); approveSelection(); }
    else if (k === 'e' || k === 'E') { e.preventDefault(); edit(node); }
    else if (k === 'r' || k === 'R') { e.preventDefault(); askReject(node); }
    else if (k === 'x' || k === 'X' || k === ' ') { e.preventDefault(); toggle(node); }
  }
  function onClick(e) {
    var node = e.target.closest('.cq-item');
    if (!node) return;
    var act = e.target.closest('[data-act]');
    if (e.target.classList.contains('cq-check')) {
      node.setAttribute('aria-selected', e.target.checked ? 'true' : 'false');
      paintSelection();
      return;
    }
    if (!act) { if (!e.target.closest('textarea, a, label')) focusItem(node); return; }
    var a = act.getAttribute('data-act');
    if (a === 'approve') approve(node);
    else if (a === 'edit') edit(node);
    else if (a === 'send-edit') sendEdit(node);
    else if (a === 'send-own') sendOwn(node, act);
    else if (a === 'reject') askReject(node);
    else if (a === 'confirm-reject') reject(node);
    else if (a === 'cancel') { stopRejecting(node); focusItem(node); }
  }

  // ---------- loading, and live arrivals ----------
  function isWaiting(id) {
    if (rejecting[id]) return true;
    return Object.keys(waiting).some(function (k) { return waiting[k].ids.indexOf(id) >= 0; });
  }
  function merge(rows) {
    var fresh = {};
    rows.forEach(function (r) { fresh[r.id] = r; });
    // Gone elsewhere (another operator, a reply from the phone): off the list, unless it is
    // being edited here.
    itemEls().forEach(function (n) {
      var id = idOf(n);
      if (fresh[id] || n.classList.contains('is-editing')) return;
      var wasFocused = n === document.activeElement || n.contains(document.activeElement);
      var next = wasFocused ? nextAfter([n]) : null;
      n.remove();
      delete byId[id];
      if (wasFocused) focusItem(next);
    });
    // New ones in their place (newest first), without touching the focus.
    var prev = null;
    rows.forEach(function (r) {
      if (isWaiting(r.id)) return;
      var known = byId[r.id];
      if (known && known.el.parentNode === list) {
        known.row = r;
        refresh(known.el, r);
        prev = known.el;
        return;
      }
      var node = build(r);
      byId[r.id] = { row: r, el: node };
      if (prev && prev.nextElementSibling) list.insertBefore(node, prev.nextElementSibling);
      else if (prev) list.appendChild(node);
      else list.insertBefore(node, list.firstElementChild);
      node.classList.add('is-new');
      prev = node;
    });
    var all = itemEls();
    if (all.length && !all.some(function (n) { return n.getAttribute('tabindex') === '0'; })) all[0].setAttribute('tabindex', '0');
    paintEmpty();
    paintSelection();
  }

  function reload() {
    var shown = instance;
    var own = B.api('GET', base + '/queue?limit=' + PAGE + '&instance=' + encodeURIComponent(shown));
    var all = B.api('GET', base + '/queue?limit=1');
    return Promise.all([own, all]).then(function (r) {
      if (shown !== instance) return;  // another number opened meanwhile
      var d = r[0];
      projectTotal = (Number(r[1].total) || 0) - waitingCount();
      total = (Number(d.total) || 0) - waitingCount();
      merge(d.items || []);
      paintCount(total);
      paintProject(projectTotal);
      watch(r[1].instances || []);
      root.setAttribute('data-loaded', 'true');
    }, function (err) { B.toast(B.errorText(err), 'error'); });
  }
  // Another number's queue: what waits behind its undo toast goes out now.
  var opened = false;
  function openNumber(name) {
    if (opened && name === instance) return;
    opened = true;
    Object.keys(waiting).forEach(function (k) { sendApproval(k); });
    instance = name || '';
    itemEls().forEach(function (n) { n.remove(); });
    byId = {};
    root.removeAttribute('data-loaded');
    paintEmpty();
    paintSelection();
    reload();
    loadSearches();
  }
  function reloadSoon(ms) {
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(function () { reload(); loadSearches(); }, ms === undefined ? 250 : ms);
  }

  function watch(names) {
    if (!L || !L.subscribe) return;
    names.forEach(function (name) {
      if (streams.indexOf(name) >= 0) return;
      streams.push(name);
      L.subscribe('/stream/instance/' + encodeURIComponent(name), {
        quiet: false,
        event: function (ev) {
          if ((ev.type === 'clone_pending' || ev.type === 'clone_search') && Number(ev.project_id) === pid) reloadSoon();
        },
        resync: function () { reloadSoon(0); }
      });
    });
  }

  // ---------- web searches ----------
  var SEARCH_STATUS = { pending: 'aguardando', approved: 'pesquisando…', done: 'respondida', rejected: 'rejeitada' };
  function loadSearches() {
    if (!searchList) return Promise.resolve();
    return B.api('GET', base + '/searches').then(function (d) {
      var open = (d.items || []).filter(function (s) {
        return (s.status === 'pending' || s.status === 'approved') && (!instance || s.instance_name === instance);
      });
      searchBox.hidden = open.length === 0;
      var waitingSearches = (d.items || []).filter(function (s) { return s.status === 'pending'; }).length;
      if (window.BrenvoClone && window.BrenvoClone.setCounts) window.BrenvoClone.setCounts(null, waitingSearches);
      searchList.replaceChildren.apply(searchList, open.map(function (s) {
        var actions = s.status === 'pending' ? el('div', { class: 'cq-actions' },
          el('button', { type: 'button', class: 'btn btn-primary btn-sm', 'data-search': 'approve', 'data-sid': s.id }, 'Pesquisar e responder'),
          el('button', { type: 'button', class: 'btn btn-sm', 'data-search': 'reject', 'data-sid': s.id }, 'Rejeitar')) : null;
        return el('li', { class: 'cq-search' },
          el('div', { class: 'cq-head' },
            el('span', { class: 'cq-contact', text: L.phoneText(s.contact_phone) }),
            el('span', { class: 'badge badge-muted', text: s.instance_name }),
            el('span', { class: 'badge badge-info', text: SEARCH_STATUS[s.status] || s.status }),
            el('span', { class: 'spacer' }),
            el('time', { class: 'muted text-xs nowrap', text: B.dateTime(s.created_at) })),
          el('p', { class: 'cq-in' }, s.context || ''),
          el('p', { class: 'text-sm' }, el('span', { class: 'muted', text: 'Pesquisa: ' }), s.query || ''),
          s.status === 'pending' && s.result ? el('details', { class: 'text-sm' },
            el('summary', { text: 'A tentativa anterior não chegou ao contato — resultados encontrados' }),
            el('p', { class: 'prose', text: s.result })) : null,
          actions);
      }));
    }, function () {});
  }
  function onSearchClick(e) {
    var b = e.target.closest('[data-search]');
    if (!b) return;
    var act = b.getAttribute('data-search');
    B.busy(b, B.api('POST', base + '/searches/' + b.getAttribute('data-sid') + '/' + act, {})).then(function () {
      B.toast(act === 'approve' ? 'Pesquisa aprovada: a resposta vai ao contato assim que ficar pronta.' : 'Pesquisa rejeitada.', 'info');
      loadSearches();
    }, function (err) { B.toast(B.errorText(err), 'error'); });
  }

  // ---------- start ----------
  function init() {
    B = window.Brenvo;
    L = window.BrenvoLive;
    root = document.querySelector('[data-clone-queue]');
    if (!root || !B) return;
    pid = Number(root.getAttribute('data-project'));
    base = '/api/projects/' + pid + '/clone';
    list = root.querySelector('.cq-list');
    empty = root.querySelector('.cq-empty');
    countEl = root.querySelector('[data-queue-count]');
    selBtn = root.querySelector('[data-approve-selected]');
    searchBox = root.querySelector('[data-searches]');
    searchList = searchBox ? searchBox.querySelector('.cq-searches') : null;
    list.addEventListener('keydown', onKey);
    list.addEventListener('click', onClick);
    list.addEventListener('focusin', function (e) { if (e.target.classList && e.target.classList.contains('cq-item')) loadContext(e.target); });
    selBtn.addEventListener('click', approveSelection);
    if (searchBox) searchBox.addEventListener('click', onSearchClick);
    // What waits behind its undo toast goes out now rather than being lost.
    window.addEventListener('pagehide', function () { Object.keys(waiting).forEach(function (k) { sendApproval(k, true); }); });
    if (window.BrenvoClone && window.BrenvoClone.onInstance) window.BrenvoClone.onInstance(openNumber);
    else openNumber('');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
