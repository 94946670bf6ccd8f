// The project's board: drag cards between stages, edit and reorder columns, add, edit and
// delete leads, load long columns in pages and filter cards by name or number.
(function () {
  'use strict';

  var B, root, board, pid, perPage;
  var HEX = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;
  var DEFAULT_COLOR = '#8a8078';
  var SVG_NS = 'http://www.w3.org/2000/svg';
  // The click that ends a drag must not open the card.
  var dragging = false, lastDragEnd = 0;

  function safeColor(c) { return HEX.test(String(c || '').trim()) ? String(c).trim() : DEFAULT_COLOR; }

  function phoneDisplay(p) {
    p = String(p || '');
    if (p.length === 13 && p.slice(0, 2) === '55') return '+55 (' + p.slice(2, 4) + ') ' + p.slice(4, 9) + '-' + p.slice(9);
    if (p.length === 12 && p.slice(0, 2) === '55') return '+55 (' + p.slice(2, 4) + ') ' + p.slice(4, 8) + '-' + p.slice(8);
    return p;
  }
  function dateDisplay(t) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(t || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : String(t || '');
  }

  function svg(paths, cls) {
    var s = document.createElementNS(SVG_NS, 'svg');
    s.setAttribute('viewBox', '0 0 24 24');
    s.setAttribute('aria-hidden', 'true');
    s.setAttribute('class', cls || 'kb-ico');
    paths.forEach(function (p) {
      var n = document.createElementNS(SVG_NS, p[0]);
      Object.keys(p[1]).forEach(function (k) { n.setAttribute(k, p[1][k]); });
      s.appendChild(n);
    });
    return s;
  }
  var PENCIL = [['path', { d: 'M4 20h4L19 9l-4-4L4 16z' }], ['path', { d: 'm13.5 6.5 4 4' }]];
  var DOTS = [['circle', { cx: 5, cy: 12, r: 1.2 }], ['circle', { cx: 12, cy: 12, r: 1.2 }], ['circle', { cx: 19, cy: 12, r: 1.2 }]];
  var GRIP = [6, 12, 18].reduce(function (a, y) { return a.concat([['circle', { cx: 9, cy: y, r: 1.3 }], ['circle', { cx: 15, cy: y, r: 1.3 }]]); }, []);

  // ---------- cards ----------
  function cardFor(lead) {
    var name = String(lead.name || '');
    var shown = name.trim() ? name : phoneDisplay(lead.phone);
    var source = String(lead.source || '');
    return B.el('article', {
      class: 'kb-card', 'data-lead-id': lead.id, 'data-name': name, 'data-phone': lead.phone || '',
      'data-source': source, tabindex: '0'
    },
      B.el('div', { class: 'kb-card-top' },
        B.el('span', { class: 'kb-card-name truncate', text: shown }),
        B.el('button', { type: 'button', class: 'btn-icon btn-sm kb-card-edit', 'data-card-edit': true, 'aria-label': 'Editar lead' }, svg(PENCIL))),
      B.el('div', { class: 'kb-card-phone', text: phoneDisplay(lead.phone) }),
      B.el('div', { class: 'kb-card-foot' },
        source.trim() ? B.el('span', { class: 'badge badge-muted kb-card-source truncate', text: source }) : null,
        B.el('span', { class: 'spacer' }),
        B.el('time', { class: 'kb-card-date', datetime: lead.updated_at || '', text: dateDisplay(lead.updated_at) })));
  }

  function refreshCard(card) {
    var name = card.getAttribute('data-name') || '';
    var phone = card.getAttribute('data-phone') || '';
    var source = card.getAttribute('data-source') || '';
    var shown = name.trim() ? name : phoneDisplay(phone);
    card.querySelector('.kb-card-name').textContent = shown;
    card.querySelector('.kb-card-phone').textContent = phoneDisplay(phone);
    var foot = card.querySelector('.kb-card-foot');
    var badge = foot.querySelector('.kb-card-source');
    if (source.trim()) {
      if (!badge) { badge = B.el('span', { class: 'badge badge-muted kb-card-source truncate' }); foot.insertBefore(badge, foot.firstChild); }
      badge.textContent = source;
    } else if (badge) badge.remove();
    var t = foot.querySelector('.kb-card-date');
    var now = new Date();
    t.textContent = dateDisplay(now.toISOString());
  }

  // ---------- columns ----------
  function columns() { return Array.prototype.slice.call(board.querySelectorAll('.kb-col')); }
  function colOf(node) { return node.closest('.kb-col'); }
  function colByStage(stage) {
    return columns().filter(function (c) { return c.getAttribute('data-stage') === stage; })[0] || null;
  }
  function cardsOf(col) { return col.querySelector('[data-cards]'); }

  function setCount(col, n) {
    n = Math.max(0, n);
    col.setAttribute('data-count', String(n));
    var badge = col.querySelector('[data-col-count]');
    badge.textContent = B.number(n);
    badge.setAttribute('aria-label', n + ' leads');
    updateColumnState(col);
  }
  function count(col) { return Number(col.getAttribute('data-count')) || 0; }
  function loadedCards(col) { return cardsOf(col).querySelectorAll('.kb-card').length; }

  function updateColumnState(col) {
    var loaded = loadedCards(col);
    var visible = cardsOf(col).querySelectorAll('.kb-card:not([hidden])').length;
    col.querySelector('[data-empty]').hidden = visible > 0;
    var more = col.querySelector('[data-more]');
    var searching = col.hasAttribute('data-search-total');
    var total = searching ? Number(col.getAttribute('data-search-total')) : count(col);
    var remaining = total - loaded;
    more.hidden = remaining <= 0;
    more.querySelector('[data-remaining]').textContent = B.number(Math.max(0, remaining));
  }

  function setTotal(delta) {
    var t = root.querySelector('[data-lead-total]');
    var n = (Number(String(t.textContent).replace(/\D/g, '')) || 0) + delta;
    t.textContent = B.number(Math.max(0, n));
  }

  function buildColumn(c) {
    var col = B.el('section', {
      class: 'kb-col', 'data-col-id': c.id, 'data-stage': c.name, 'data-label': c.label, 'data-color': c.color,
      'data-count': '0', 'aria-labelledby': 'kb-col-title-' + c.id
    },
      B.el('header', { class: 'kb-col-head' },
        B.el('span', { class: 'kb-col-handle', title: 'Arraste para reordenar', 'aria-hidden': 'true' }, svg(GRIP, '')),
        B.el('span', { class: 'kb-col-dot', 'aria-hidden': 'true' }),
        B.el('h2', { class: 'kb-col-title truncate', id: 'kb-col-title-' + c.id, title: c.label, text: c.label }),
        B.el('span', { class: 'kb-col-count', 'data-col-count': true, 'aria-label': '0 leads', text: '0' }),
        B.el('button', { type: 'button', class: 'btn-icon btn-sm kb-col-edit', 'data-col-edit': true, 'aria-label': 'Editar coluna ' + c.label }, svg(DOTS))),
      B.el('div', { class: 'kb-cards', 'data-cards': true, 'data-stage': c.name }),
      B.el('p', { class: 'kb-empty', 'data-empty': true, text: 'Nenhum lead nesta etapa' }),
      B.el('button', { type: 'button', class: 'btn btn-ghost btn-sm btn-block kb-more', 'data-more': true, hidden: true },
        'Mostrar mais ', B.el('span', { class: 'faint' }, '(', B.el('span', { 'data-remaining': true, text: '0' }), ')')));
    col.style.setProperty('--col', safeColor(c.color));
    return col;
  }

  function applyColumn(col, c) {
    col.setAttribute('data-label', c.label);
    col.setAttribute('data-color', c.color);
    col.style.setProperty('--col', safeColor(c.color));
    var title = col.querySelector('.kb-col-title');
    title.textContent = c.label;
    title.title = c.label;
    col.querySelector('[data-col-edit]').setAttribute('aria-label', 'Editar coluna ' + c.label);
    syncStageOptions();
  }

  // The stage pickers of both lead forms follow the board's columns.
  function syncStageOptions() {
    ['#lead-add-stage', '#lead-edit-stage'].forEach(function (sel) {
      var s = document.querySelector(sel);
      if (!s) return;
      var keep = s.value;
      while (s.firstChild) s.removeChild(s.firstChild);
      columns().forEach(function (c) {
        s.appendChild(B.el('option', { value: c.getAttribute('data-stage'), text: c.getAttribute('data-label') }));
      });
      if (keep && colByStage(keep)) s.value = keep;
    });
  }

  // ---------- drag and drop ----------
  function sortableCards(list) {
    // eslint-disable-next-line no-undef
    Sortable.create(list, {
      group: 'leads',
      animation: 150,
      // Pointer events rather than native drag and drop: the same behaviour in the desktop
      // window's web view and in every browser.
      forceFallback: true,
      fallbackOnBody: true,
      fallbackTolerance: 4,
      draggable: '.kb-card',
      filter: '.kb-card-edit',
      preventOnFilter: false,
      ghostClass: 'kb-card-ghost',
      chosenClass: 'kb-card-chosen',
      dragClass: 'kb-card-drag',
      emptyInsertThreshold: 24,
      onStart: function () { dragging = true; },
      onEnd: function (evt) {
        lastDragEnd = Date.now();
        dragging = false;
        if (evt.from === evt.to) return;
        var card = evt.item;
        var from = colOf(evt.from), to = colOf(evt.to);
        moveLead(card, from, to, evt.oldIndex);
      }
    });
  }

  function moveLead(card, from, to, oldIndex) {
    var id = card.getAttribute('data-lead-id');
    var stage = to.getAttribute('data-stage');
    setCount(from, count(from) - 1);
    setCount(to, count(to) + 1);
    card.classList.add('is-saving');
    return B.api('POST', '/projects/' + pid + '/leads/' + id + '/move', { stage: stage }).then(function () {
      card.classList.remove('is-saving');
      B.toast('Lead movido para ' + to.getAttribute('data-label') + '.', 'success');
    }, function (err) {
      card.classList.remove('is-saving');
      // Put the card back where it was.
      var list = cardsOf(from);
      var ref = list.children[oldIndex] || null;
      list.insertBefore(card, ref);
      setCount(from, count(from) + 1);
      setCount(to, count(to) - 1);
      B.toast(B.errorText(err), 'error');
    });
  }

  function sortableColumns() {
    // eslint-disable-next-line no-undef
    Sortable.create(board, {
      animation: 180,
      forceFallback: true,
      fallbackTolerance: 4,
      draggable: '.kb-col',
      handle: '.kb-col-head',
      filter: '.kb-col-edit',
      preventOnFilter: false,
      ghostClass: 'kb-col-ghost',
      direction: 'horizontal',
      onEnd: function (evt) {
        lastDragEnd = Date.now();
        if (evt.oldIndex === evt.newIndex) return;
        var ids = columns().map(function (c) { return Number(c.getAttribute('data-col-id')); });
        B.api('POST', '/api/projects/' + pid + '/columns/reorder', { ids: ids }).then(function () {
          B.toast('Ordem das colunas salva.', 'success');
          syncStageOptions();
        }, function (err) {
          B.toast(B.errorText(err), 'error');
          var item = evt.item;
          var ref = board.children[evt.oldIndex > evt.newIndex ? evt.oldIndex + 1 : evt.oldIndex] || null;
          board.insertBefore(item, ref);
        });
      }
    });
  }

  // ---------- more cards ----------
  function loadMore(col, button) {
    var stage = col.getAttribute('data-stage');
    var q = col.hasAttribute('data-search-total') ? currentQuery : '';
    var url = '/api/projects/' + pid + '/leads?stage=' + encodeURIComponent(stage) + '&offset=' + loadedCards(col) +
      '&limit=' + perPage + (q ? '&q=' + encodeURIComponent(q) : '');
    return B.busy(button, B.api('GET', url)).then(function (data) {
      appendCards(col, data.leads || []);
      if (q) col.setAttribute('data-search-total', String(data.total || 0));
      updateColumnState(col);
    }, function (err) { B.toast(B.errorText(err), 'error'); });
  }

  function appendCards(col, leads) {
    var list = cardsOf(col);
    leads.forEach(function (lead) {
      if (board.querySelector('.kb-card[data-lead-id="' + Number(lead.id) + '"]')) return;
      list.appendChild(cardFor(lead));
    });
  }

  // ---------- search ----------
  var currentQuery = '';
  var searchSeq = 0;
  function norm(s) { return String(s || '').toLocaleLowerCase('pt-BR'); }
  function matches(card, q) {
    if (!q) return true;
    var digits = q.replace(/\D/g, '');
    return norm(card.getAttribute('data-name')).indexOf(q) >= 0 ||
      (card.getAttribute('data-phone') || '').indexOf(q) >= 0 ||
      (digits.length >= 3 && (card.getAttribute('data-phone') || '').indexOf(digits) >= 0);
  }

  function runSearch(raw) {
    var q = norm(raw.trim());
    currentQuery = q;
    var seq = ++searchSeq;
    var pending = [];
    columns().forEach(function (col) {
      var list = cardsOf(col);
      // A column searched on the server gets its own first page back when the search ends.
      if (col._stash && !q) {
        while (list.firstChild) list.removeChild(list.firstChild);
        list.appendChild(col._stash);
        col._stash = null;
        col.removeAttribute('data-search-total');
      }
      var complete = !col._stash && loadedCards(col) >= count(col);
      if (!q || complete) {
        list.querySelectorAll('.kb-card').forEach(function (c) { c.hidden = !matches(c, q); });
        if (!q) col.removeAttribute('data-search-total');
        else col.setAttribute('data-search-total', String(list.querySelectorAll('.kb-card:not([hidden])').length));
        updateColumnState(col);
        return;
      }
      var url = '/api/projects/' + pid + '/leads?stage=' + encodeURIComponent(col.getAttribute('data-stage')) +
        '&offset=0&limit=' + perPage + '&q=' + encodeURIComponent(q);
      pending.push(B.api('GET', url).then(function (data) {
        if (seq !== searchSeq) return;
        if (!col._stash) {
          var frag = document.createDocumentFragment();
          while (list.firstChild) frag.appendChild(list.firstChild);
          col._stash = frag;
        } else {
          while (list.firstChild) list.removeChild(list.firstChild);
        }
        (data.leads || []).forEach(function (lead) { list.appendChild(cardFor(lead)); });
        col.setAttribute('data-search-total', String(data.total || 0));
        updateColumnState(col);
      }));
    });
    Promise.all(pending).then(function () {
      if (seq !== searchSeq) return;
      var status = root.querySelector('[data-search-status]');
      if (!q) { status.hidden = true; return; }
      var found = columns().reduce(function (n, c) { return n + (Number(c.getAttribute('data-search-total')) || 0); }, 0);
      status.hidden = false;
      status.textContent = found === 0 ? 'Nenhum lead encontrado para “' + raw.trim() + '”.'
        : B.number(found) + (found === 1 ? ' lead encontrado' : ' leads encontrados') + ' para “' + raw.trim() + '”.';
    }, function (err) { B.toast(B.errorText(err), 'error'); });
  }

  // ---------- column modal ----------
  var colDialog, colForm, editingCol = null;

  function pickSwatch(color) {
    var input = colForm.querySelector('#column-color');
    var c = safeColor(color);
    // <input type=color> takes only #rrggbb.
    if (/^#[0-9a-fA-F]{3}$/.test(c)) c = '#' + c[1] + c[1] + c[2] + c[2] + c[3] + c[3];
    if (!/^#[0-9a-fA-F]{6}$/.test(c)) c = c.slice(0, 7);
    input.value = c.toLowerCase();
    colForm.querySelectorAll('[data-swatch]').forEach(function (s) {
      s.setAttribute('aria-checked', s.getAttribute('data-swatch') === input.value ? 'true' : 'false');
    });
  }

  function openColumn(col) {
    editingCol = col;
    var err = colForm.querySelector('[data-form-error]');
    err.hidden = true;
    colForm.querySelector('#column-label').value = col ? col.getAttribute('data-label') : '';
    pickSwatch(col ? col.getAttribute('data-color') : DEFAULT_COLOR);
    colDialog.querySelector('#column-modal-title').textContent = col ? 'Editar coluna' : 'Nova coluna';
    colForm.querySelector('[data-col-submit]').textContent = col ? 'Salvar' : 'Criar coluna';
    colForm.querySelector('[data-col-delete]').hidden = !col;
    B.modal(colDialog);
  }

  function submitColumn(e) {
    e.preventDefault();
    var label = colForm.querySelector('#column-label').value.trim();
    var color = colForm.querySelector('#column-color').value;
    var err = colForm.querySelector('[data-form-error]');
    if (!label) { err.textContent = 'Dê um nome à coluna.'; err.hidden = false; return; }
    var btn = colForm.querySelector('[data-col-submit]');
    var col = editingCol;
    var req = col
      ? B.api('PATCH', '/api/projects/' + pid + '/columns/' + col.getAttribute('data-col-id'), { label: label, color: color })
      : B.api('POST', '/api/projects/' + pid + '/columns', { label: label, color: color });
    B.busy(btn, req).then(function (c) {
      if (col) {
        applyColumn(col, c);
        B.toast('Coluna atualizada.', 'success');
      } else {
        var node = buildColumn(c);
        board.insertBefore(node, board.querySelector('.kb-add-col'));
        sortableCards(cardsOf(node));
        syncStageOptions();
        node.scrollIntoView({ behavior: 'smooth', inline: 'end', block: 'nearest' });
        B.toast('Coluna “' + c.label + '” criada.', 'success');
      }
      colDialog.close('saved');
    }, function (er) {
      err.textContent = B.errorText(er);
      err.hidden = false;
      B.toast(B.errorText(er), 'error');
    });
  }

  function deleteColumn() {
    var col = editingCol;
    if (!col) return;
    var btn = colForm.querySelector('[data-col-delete]');
    B.confirm('A coluna “' + col.getAttribute('data-label') + '” será removida do quadro.', {
      title: 'Excluir coluna?', confirmLabel: 'Excluir', danger: true
    }).then(function (ok) {
      if (!ok) return;
      B.busy(btn, B.api('DELETE', '/api/projects/' + pid + '/columns/' + col.getAttribute('data-col-id'))).then(function () {
        colDialog.close('deleted');
        col.remove();
        syncStageOptions();
        B.toast('Coluna excluída.', 'success');
      }, function (er) {
        var err = colForm.querySelector('[data-form-error]');
        err.textContent = B.errorText(er);
        err.hidden = false;
        B.toast(B.errorText(er), 'error');
      });
    });
  }

  // ---------- lead modal ----------
  var leadDialog, leadForm, editingCard = null;

  function openLead(card) {
    editingCard = card;
    leadForm.querySelector('[data-form-error]').hidden = true;
    leadForm.querySelector('#lead-edit-name').value = card.getAttribute('data-name') || '';
    leadForm.querySelector('#lead-edit-phone').value = card.getAttribute('data-phone') || '';
    leadForm.querySelector('#lead-edit-source').value = card.getAttribute('data-source') || '';
    leadForm.querySelector('#lead-edit-stage').value = colOf(card).getAttribute('data-stage');
    B.modal(leadDialog);
  }

  function submitLead(e) {
    e.preventDefault();
    var card = editingCard;
    if (!card) return;
    var id = card.getAttribute('data-lead-id');
    var body = {
      name: leadForm.querySelector('#lead-edit-name').value,
      phone: leadForm.querySelector('#lead-edit-phone').value,
      source: leadForm.querySelector('#lead-edit-source').value
    };
    var stage = leadForm.querySelector('#lead-edit-stage').value;
    var from = colOf(card);
    var btn = leadForm.querySelector('button[type=submit]');
    var err = leadForm.querySelector('[data-form-error]');
    var work = B.api('POST', '/projects/' + pid + '/leads/' + id + '/edit', body).then(function () {
      if (body.name.trim()) card.setAttribute('data-name', body.name.trim());
      var digits = body.phone.replace(/\D/g, '');
      if (digits) card.setAttribute('data-phone', digits.slice(0, 2) === '55' ? digits : '55' + digits);
      card.setAttribute('data-source', body.source.trim());
      refreshCard(card);
      if (stage && stage !== from.getAttribute('data-stage')) {
        return B.api('POST', '/projects/' + pid + '/leads/' + id + '/move', { stage: stage }).then(function () {
          var to = colByStage(stage);
          if (to) {
            cardsOf(to).insertBefore(card, cardsOf(to).firstChild);
            setCount(from, count(from) - 1);
            setCount(to, count(to) + 1);
          }
        });
      }
    });
    B.busy(btn, work).then(function () {
      leadDialog.close('saved');
      B.toast('Lead atualizado.', 'success');
    }, function (er) {
      err.textContent = B.errorText(er);
      err.hidden = false;
      B.toast(B.errorText(er), 'error');
    });
  }

  function deleteLead() {
    var card = editingCard;
    if (!card) return;
    var btn = leadForm.querySelector('[data-lead-delete]');
    var name = card.querySelector('.kb-card-name').textContent;
    B.confirm('“' + name + '” e todo o histórico de mensagens deste lead serão apagados. Não dá para desfazer.', {
      title: 'Excluir lead?', confirmLabel: 'Excluir lead', danger: true
    }).then(function (ok) {
      if (!ok) return;
      B.busy(btn, B.api('POST', '/projects/' + pid + '/leads/' + card.getAttribute('data-lead-id') + '/delete')).then(function () {
        var col = colOf(card);
        leadDialog.close('deleted');
        card.remove();
        setCount(col, count(col) - 1);
        setTotal(-1);
        B.toast('Lead excluído.', 'success');
      }, function (er) { B.toast(B.errorText(er), 'error'); });
    });
  }

  // ---------- project ----------
  function deleteProject(btn) {
    var name = btn.getAttribute('data-project-name') || '';
    B.confirm('O projeto “' + name + '”, seus leads, colunas e históricos serão apagados. Não dá para desfazer.', {
      title: 'Excluir projeto?', confirmLabel: 'Excluir projeto', danger: true
    }).then(function (ok) {
      if (!ok) return;
      B.busy(btn, B.api('DELETE', '/api/projects/' + pid)).then(function () {
        B.toast('Projeto excluído.', 'success');
        location.href = '/projects';
      }, function (er) { B.toast(B.errorText(er), 'error'); });
    });
  }

  // ---------- start ----------
  function init() {
    B = window.Brenvo;
    root = document.getElementById('kanban');
    if (!root || !B) return;
    board = root.querySelector('[data-board]');
    pid = Number(root.getAttribute('data-project-id'));
    perPage = Number(root.getAttribute('data-per-page')) || 50;
    colDialog = document.getElementById('column-modal');
    colForm = document.getElementById('column-form');
    leadDialog = document.getElementById('lead-edit-modal');
    leadForm = document.getElementById('lead-edit-form');

    if (window.Sortable) {
      board.querySelectorAll('[data-cards]').forEach(sortableCards);
      sortableColumns();
    }

    root.addEventListener('click', function (e) {
      var t = e.target;
      var more = t.closest('[data-more]');
      if (more) { loadMore(colOf(more), more); return; }
      if (t.closest('[data-col-new]')) { openColumn(null); return; }
      var ce = t.closest('[data-col-edit]');
      if (ce) { openColumn(colOf(ce)); return; }
      var pd = t.closest('[data-project-delete]');
      if (pd) { pd.closest('details').open = false; deleteProject(pd); return; }
      var card = t.closest('.kb-card');
      if (card && !dragging && Date.now() - lastDragEnd > 300) openLead(card);
    });
    root.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      var card = e.target.classList && e.target.classList.contains('kb-card') ? e.target : null;
      if (card) { e.preventDefault(); openLead(card); }
    });

    colForm.addEventListener('submit', submitColumn);
    colForm.querySelector('[data-col-delete]').addEventListener('click', deleteColumn);
    colForm.querySelectorAll('[data-swatch]').forEach(function (s) {
      s.style.setProperty('--sw', safeColor(s.getAttribute('data-swatch')));
      s.setAttribute('role', 'radio');
      s.addEventListener('click', function () { pickSwatch(s.getAttribute('data-swatch')); });
    });
    colForm.querySelector('#column-color').addEventListener('input', function (e) { pickSwatch(e.target.value); });

    leadForm.addEventListener('submit', submitLead);
    leadForm.querySelector('[data-lead-delete]').addEventListener('click', deleteLead);

    var search = root.querySelector('[data-search]');
    var timer = null;
    search.addEventListener('input', function () {
      clearTimeout(timer);
      timer = setTimeout(function () { runSearch(search.value); }, 200);
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === '/' && !e.target.closest('input, textarea, select, [contenteditable]')) {
        e.preventDefault();
        search.focus();
      }
    });

    // A refused add (bad number) comes back as an error notice: reopen the form, which the
    // app has already refilled with what was typed.
    var addDialog = document.getElementById('lead-add-modal');
    var flashError = document.querySelector('[data-flash][data-kind="error"]');
    if (addDialog && flashError && /Telefone/.test(flashError.textContent)) B.modal(addDialog);

    root.classList.add('is-ready');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
