// The project's board: move cards between stages (drag, "Mover para…", keyboard) with undo,
// edit and reorder columns, add leads in place, the lead drawer (fields, deal, owner, notes,
// history), load long columns in pages, and search and filter the cards on the server.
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
  var PLUS = [['path', { d: 'M12 5v14M5 12h14' }]];
  var GRIP = [6, 12, 18].reduce(function (a, y) { return a.concat([['circle', { cx: 9, cy: y, r: 1.3 }], ['circle', { cx: 15, cy: y, r: 1.3 }]]); }, []);

  // ---------- cards ----------
  function plural(n, one, many) { return B.number(n) + ' ' + (n === 1 ? one : many); }
  function brl(cents) { return B.money((Number(cents) || 0) / 100); }

  // "há 3 dias" for a store time (UTC, "YYYY-MM-DD HH:MM:SS" or ISO).
  function ago(t) {
    var s = String(t || '').trim();
    if (!s) return '';
    var d = new Date(s.replace(' ', 'T') + (/[zZ]|[+-]\d\d:?\d\d$/.test(s) ? '' : 'Z'));
    if (isNaN(d.getTime())) return '';
    var min = Math.max(0, Math.floor((Date.now() - d.getTime()) / 60000));
    if (min < 1) return 'agora';
    if (min < 60) return 'há ' + plural(min, 'minuto', 'minutos');
    var h = Math.floor(min / 60);
    if (h < 24) return 'há ' + plural(h, 'hora', 'horas');
    var days = Math.floor(h / 24);
    if (days < 60) return 'há ' + plural(days, 'dia', 'dias');
    return 'há ' + plural(Math.floor(days / 30), 'mês', 'meses');
  }
  function contactText(t) { var a = ago(t); return a ? 'Contato ' + a : 'Sem contato'; }

  // "Ana Maria Souza" → "AS", as the server writes it on the first page.
  function initialsOf(name) {
    var words = String(name || '').trim().split(/\s+/).filter(Boolean);
    if (!words.length) return '';
    var first = Array.from(words[0])[0];
    var last = words.length > 1 ? Array.from(words[words.length - 1])[0] : '';
    return (first + last).toUpperCase();
  }

  function cardFor(lead) {
    var card = B.el('article', { class: 'kb-card', tabindex: '0', 'aria-describedby': 'kb-hint' },
      B.el('div', { class: 'kb-card-top' },
        B.el('span', { class: 'kb-card-name truncate' }),
        B.el('button', { type: 'button', class: 'btn-icon btn-sm kb-card-menu', 'data-card-menu': true, tabindex: '-1', 'aria-label': 'Mover para…' }, svg(DOTS))),
      B.el('div', { class: 'kb-card-deal num', 'data-deal': true }),
      B.el('div', { class: 'kb-card-phone' }),
      B.el('div', { class: 'kb-card-foot' },
        B.el('span', { class: 'spacer' }),
        B.el('span', { class: 'kb-card-contact', 'data-contact-text': true })));
    fillCard(card, lead);
    return card;
  }

  // Brings a card in line with the lead as the server answered it.
  function fillCard(card, lead) {
    var name = String(lead.name || '');
    var source = String(lead.source || '');
    card.setAttribute('data-lead-id', lead.id);
    card.setAttribute('data-name', name);
    card.setAttribute('data-phone', lead.phone || '');
    card.setAttribute('data-source', source);
    card.setAttribute('data-contact', lead.last_contact || '');
    card.setAttribute('data-days', String(lead.days_in_stage || 0));
    card.setAttribute('data-cents', lead.deal_cents == null ? '' : String(lead.deal_cents));
    card.querySelector('.kb-card-name').textContent = name.trim() && name.trim() !== String(lead.phone || '') ? name : phoneDisplay(lead.phone);
    card.querySelector('.kb-card-phone').textContent = phoneDisplay(lead.phone);
    var deal = card.querySelector('[data-deal]');
    deal.hidden = lead.deal_cents == null;
    deal.textContent = lead.deal_cents == null ? '' : brl(lead.deal_cents);
    var foot = card.querySelector('.kb-card-foot');
    foot.querySelectorAll('.kb-card-source, .kb-card-owner').forEach(function (n) { n.remove(); });
    var first = foot.firstChild;
    if (source.trim()) foot.insertBefore(B.el('span', { class: 'badge badge-muted kb-card-source truncate', text: source }), first);
    if (lead.owner_name) {
      foot.insertBefore(B.el('span', { class: 'badge kb-card-owner', title: 'Responsável: ' + lead.owner_name,
        'aria-label': 'Responsável: ' + lead.owner_name, text: initialsOf(lead.owner_name) }), first);
    }
    card.querySelector('[data-contact-text]').textContent = contactText(lead.last_contact);
    // the next meeting ("Reunião amanhã 14:00"); an answer that does not say keeps the badge
    var meeting = card.querySelector('.kb-card-meeting');
    if (lead.meeting_fmt !== undefined && !lead.meeting_fmt && meeting) meeting.remove();
    if (lead.meeting_fmt) {
      if (!meeting) {
        meeting = B.el('span', { class: 'badge badge-info kb-card-meeting' });
        foot.insertBefore(meeting, foot.querySelector('.kb-card-stale') || card.querySelector('[data-contact-text]'));
      }
      meeting.textContent = lead.meeting_fmt;
    }
    markStale(card);
  }

  // "parado há N dias" once the stage is as old as the board's threshold.
  function markStale(card) {
    var days = Number(card.getAttribute('data-days')) || 0;
    var stale = staleDays > 0 && days >= staleDays;
    card.classList.toggle('is-stale', stale);
    var badge = card.querySelector('.kb-card-stale');
    if (stale && !badge) {
      badge = B.el('span', { class: 'badge badge-warning kb-card-stale' });
      card.querySelector('.kb-card-foot').insertBefore(badge, card.querySelector('[data-contact-text]'));
    }
    if (badge && !stale) badge.remove();
    if (stale) badge.textContent = 'parado há ' + plural(days, 'dia', 'dias');
  }

  // A card whose stage changed now: its age starts again.
  function restartAge(card) {
    card.setAttribute('data-days', '0');
    markStale(card);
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
    badge.setAttribute('aria-label', plural(n, 'lead', 'leads'));
    updateColumnState(col);
  }
  function sumOf(col) { return Number(col.querySelector('[data-col-sum]').getAttribute('data-cents')) || 0; }
  function setSum(col, cents) {
    var el = col.querySelector('[data-col-sum]');
    el.setAttribute('data-cents', String(cents));
    el.textContent = brl(cents);
  }
  function cardCents(card) { return Number(card.getAttribute('data-cents')) || 0; }
  // A card leaves `from` for `to`: counts, sums and nothing else.
  function shift(card, from, to) {
    if (from) { setCount(from, count(from) - 1); setSum(from, sumOf(from) - cardCents(card)); }
    if (to) { setCount(to, count(to) + 1); setSum(to, sumOf(to) + cardCents(card)); }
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

  function setTotal(delta, centsDelta) {
    var t = root.querySelector('[data-lead-total]');
    var n = Math.max(0, (Number(t.getAttribute('data-n')) || 0) + delta);
    t.setAttribute('data-n', String(n));
    t.textContent = plural(n, 'lead no quadro', 'leads no quadro');
    var s = root.querySelector('[data-sum-total]');
    var c = (Number(s.getAttribute('data-cents')) || 0) + (centsDelta || 0);
    s.setAttribute('data-cents', String(c));
    s.textContent = brl(c);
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
        B.el('button', { type: 'button', class: 'btn-icon btn-sm kb-col-add', 'data-col-add': true, 'aria-label': 'Novo lead em ' + c.label }, svg(PLUS)),
        B.el('button', { type: 'button', class: 'btn-icon btn-sm kb-col-edit', 'data-col-edit': true, 'aria-label': 'Editar coluna ' + c.label }, svg(DOTS))),
      B.el('p', { class: 'kb-col-sum num', 'data-col-sum': true, 'data-cents': '0', text: brl(0) }),
      B.el('div', { class: 'kb-cards', 'data-cards': true, 'data-stage': c.name }),
      B.el('p', { class: 'kb-empty', 'data-empty': true, text: 'Nenhum lead nesta etapa' }),
      B.el('button', { type: 'button', class: 'btn btn-block kb-more', 'data-more': true, hidden: true },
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
    col.querySelector('[data-col-add]').setAttribute('aria-label', 'Novo lead em ' + c.label);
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
      filter: '.kb-card-menu',
      preventOnFilter: false,
      ghostClass: 'kb-card-ghost',
      chosenClass: 'kb-card-chosen',
      dragClass: 'kb-card-drag',
      emptyInsertThreshold: 24,
      // The board scrolls near its edges by our own edge scroll (below): the library's
      // kept scrolling on its timer from a stale pointer after the pointer had left the edge.
      scroll: false,
      // Snapping would pull the board back after each step of the auto-scroll.
      onStart: function () { dragging = true; board.classList.add('is-dragging'); edgeScroll.start(); },
      onEnd: function (evt) {
        lastDragEnd = Date.now();
        dragging = false;
        edgeScroll.stop();
        board.classList.remove('is-dragging');
        if (evt.from === evt.to) return;
        placeCard(evt.item, colOf(evt.from), colOf(evt.to), evt.oldIndex).catch(function () {});
      }
    });
  }

  // While a card is held, the board scrolls sideways when the pointer is within EDGE px of
  // its left or right edge, and a column's cards scroll when it is near their top or
  // bottom, faster the deeper in. Every frame reads the pointer's latest position, so the
  // scrolling stops on the frame the pointer leaves the edge zone.
  var edgeScroll = (function () {
    var EDGE = 90, MAX = 18;
    var pointer = null, frame = 0, on = false;
    function speed(depth) { return Math.ceil(MAX * Math.min(1, Math.max(0, depth) / EDGE)); }
    function step() {
      frame = 0;
      if (!on || !pointer) return;
      var r = board.getBoundingClientRect();
      var dx = 0;
      if (pointer.x > r.right - EDGE && pointer.x <= r.right + EDGE) dx = speed(pointer.x - (r.right - EDGE));
      else if (pointer.x < r.left + EDGE && pointer.x >= r.left - EDGE) dx = -speed(r.left + EDGE - pointer.x);
      var moved = false;
      if (dx) {
        var before = board.scrollLeft;
        board.scrollLeft = before + dx;
        moved = board.scrollLeft !== before;
      }
      var list = null;
      columns().some(function (col) {
        var c = col.getBoundingClientRect();
        if (pointer.x >= c.left && pointer.x <= c.right) { list = cardsOf(col); return true; }
        return false;
      });
      if (list && list.scrollHeight > list.clientHeight) {
        var l = list.getBoundingClientRect(), zone = Math.min(60, l.height / 4), dy = 0;
        if (pointer.y > l.bottom - zone && pointer.y <= l.bottom + zone) dy = Math.ceil(MAX * Math.min(1, (pointer.y - (l.bottom - zone)) / zone));
        else if (pointer.y < l.top + zone && pointer.y >= l.top - zone) dy = -Math.ceil(MAX * Math.min(1, (l.top + zone - pointer.y) / zone));
        if (dy) {
          var top = list.scrollTop;
          list.scrollTop = top + dy;
          moved = moved || list.scrollTop !== top;
        }
      }
      if (moved) frame = requestAnimationFrame(step);
    }
    function track(e) {
      var p = e.touches && e.touches.length ? e.touches[0] : e;
      if (p.clientX == null) return;
      pointer = { x: p.clientX, y: p.clientY };
      if (!frame) frame = requestAnimationFrame(step);
    }
    return {
      start: function () {
        on = true;
        pointer = null;
        document.addEventListener('pointermove', track, true);
        document.addEventListener('touchmove', track, { capture: true, passive: true });
      },
      stop: function () {
        on = false;
        pointer = null;
        if (frame) cancelAnimationFrame(frame);
        frame = 0;
        document.removeEventListener('pointermove', track, true);
        document.removeEventListener('touchmove', track, { capture: true, passive: true });
      }
    };
  })();

  // Sends a move whose card is already in `to`; a refusal puts it back and says why. With
  // `quiet` no toast is shown (an undo shows its own). `extra` joins the request (the loss
  // reason, or the change an undo takes back).
  function moveLead(card, from, to, oldIndex, quiet, extra) {
    var id = card.getAttribute('data-lead-id');
    var stage = to.getAttribute('data-stage');
    var days = card.getAttribute('data-days');
    shift(card, from, to);
    restartAge(card);
    card.classList.add('is-saving');
    var body = Object.assign({ stage: stage }, extra || {});
    return B.api('POST', '/projects/' + pid + '/leads/' + id + '/move', body).then(function (d) {
      card.classList.remove('is-saving');
      changed();
      if (!quiet) offerUndo(card, from, to, days, d.event_id, body.loss_reason);
      return d;
    }, function (err) {
      card.classList.remove('is-saving');
      var list = cardsOf(from);
      list.insertBefore(card, list.children[oldIndex] || null);
      shift(card, to, from);
      card.setAttribute('data-days', days);
      markStale(card);
      B.toast(B.errorText(err), 'error');
      throw err;
    });
  }

  // A card that goes into Perdido asks why first, however it got there (drag, menu,
  // keyboard, the drawer's stage); "Pular" moves it without a reason.
  function placeCard(card, from, to, oldIndex, quiet) {
    if (!isLoss(to) || isLoss(from)) return moveLead(card, from, to, oldIndex, quiet);
    return askLossReason(card).then(function (reason) {
      return moveLead(card, from, to, oldIndex, quiet, reason ? { loss_reason: reason } : null);
    });
  }

  function offerUndo(card, from, to, days, eventId, reason) {
    var text = 'Lead movido para ' + to.getAttribute('data-label') + (reason ? ' (' + reason + ')' : '') + '.';
    var item = B.toast(text, 'success');
    var undo = B.el('button', { type: 'button', class: 'btn btn-sm', 'data-undo': true, text: 'Desfazer' });
    item.insertBefore(undo, item.lastChild);
    undo.addEventListener('click', function () {
      item.remove();
      if (!document.body.contains(card) || !document.body.contains(from)) return;
      cardsOf(from).insertBefore(card, cardsOf(from).firstChild);
      moveLead(card, to, from, 0, true, eventId ? { undo: eventId } : null).then(function () {
        card.setAttribute('data-days', days);
        markStale(card);
        B.toast('Movimento desfeito.', 'info');
        card.focus();
      }, function () {});
    });
  }

  // ---------- loss reasons ----------
  var lossDialog;
  function isLoss(col) { return !!col && col.getAttribute('data-stage') === 'perdido'; }
  // Closing the picker skips too: the card was put there on purpose, and "Desfazer" takes it back.
  function askLossReason(card) {
    return B.askLossReason(card.querySelector('.kb-card-name').textContent).then(function (v) { return v || ''; });
  }

  // Moves a card to the column by menu or keyboard, as a drag would.
  function moveCardTo(card, to) {
    var from = colOf(card);
    if (!to || to === from) return;
    var list = cardsOf(from);
    var oldIndex = Array.prototype.indexOf.call(list.children, card);
    cardsOf(to).insertBefore(card, cardsOf(to).firstChild);
    card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    card.focus();
    placeCard(card, from, to, oldIndex).then(function () { card.focus(); }, function () { card.focus(); });
  }

  // ---------- "Mover para…" ----------
  var menu, menuCard = null;
  function openMoveMenu(card, anchor) {
    menuCard = card;
    while (menu.firstChild) menu.removeChild(menu.firstChild);
    var here = colOf(card);
    columns().forEach(function (col) {
      var item = B.el('button', { type: 'button', class: 'kb-menu-item', role: 'menuitem', 'data-move-to': col.getAttribute('data-stage') },
        B.el('span', { class: 'kb-col-dot', 'aria-hidden': 'true' }), col.getAttribute('data-label'));
      item.firstChild.style.background = safeColor(col.getAttribute('data-color'));
      if (col === here) { item.disabled = true; item.setAttribute('aria-current', 'true'); }
      menu.appendChild(item);
    });
    menu.hidden = false;
    var r = (anchor || card).getBoundingClientRect();
    var w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8)) + 'px';
    menu.style.top = (r.bottom + h + 8 > window.innerHeight ? Math.max(8, r.top - h - 4) : r.bottom + 4) + 'px';
    var first = menu.querySelector('button:not([disabled])');
    if (first) first.focus();
  }
  function closeMoveMenu(refocus) {
    if (menu.hidden) return;
    menu.hidden = true;
    if (refocus && menuCard) menuCard.focus();
    menuCard = null;
  }
  function menuKeys(e) {
    var items = Array.prototype.slice.call(menu.querySelectorAll('button:not([disabled])'));
    var i = items.indexOf(document.activeElement);
    if (e.key === 'Escape' || e.key === 'Tab') { e.preventDefault(); closeMoveMenu(true); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); items[(i + 1) % items.length].focus(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
  }

  // ---------- keyboard on cards ----------
  function cardKeys(e, card) {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openLead(card); return; }
    if (e.key === 'm' || e.key === 'M' || e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
      e.preventDefault(); openMoveMenu(card); return;
    }
    var cols = columns(), ci = cols.indexOf(colOf(card));
    if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      e.preventDefault();
      var next = cols[ci + (e.key === 'ArrowRight' ? 1 : -1)];
      if (!next) return;
      if (e.shiftKey) { moveCardTo(card, next); return; }
      var target = cardsOf(next).querySelector('.kb-card:not([hidden])');
      if (target) target.focus();
      return;
    }
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      var sib = card;
      do { sib = e.key === 'ArrowDown' ? sib.nextElementSibling : sib.previousElementSibling; } while (sib && sib.hidden);
      if (sib) sib.focus();
    }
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
    var q = col.hasAttribute('data-search-total') ? filterQuery() : '';
    var url = '/api/projects/' + pid + '/leads?stage=' + encodeURIComponent(stage) + '&offset=' + loadedCards(col) +
      '&limit=' + perPage + q;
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

  // ---------- search and filters ----------
  // The search folds accents and case on the server (the page may hold only part of a
  // column), so every active search or filter asks it, column by column.
  var filters = { q: '', owner: '', source: '', stale: false };
  var searchSeq = 0;
  function filtering() { return !!(filters.q || filters.owner || filters.source || filters.stale); }
  function filterQuery() {
    return (filters.q ? '&q=' + encodeURIComponent(filters.q) : '') +
      (filters.owner ? '&owner=' + encodeURIComponent(filters.owner) : '') +
      (filters.source ? '&source=' + encodeURIComponent(filters.source) : '') +
      (filters.stale ? '&stale=1' : '');
  }

  function setMatchCount(col, n) {
    var badge = col.querySelector('[data-col-count]');
    if (n == null) {
      col.removeAttribute('data-search-total');
      badge.textContent = B.number(count(col));
      badge.setAttribute('aria-label', plural(count(col), 'lead', 'leads'));
      badge.classList.remove('is-filtered');
      return;
    }
    col.setAttribute('data-search-total', String(n));
    badge.textContent = B.number(n) + ' / ' + B.number(count(col));
    badge.setAttribute('aria-label', plural(n, 'lead encontrado', 'leads encontrados') + ' de ' + B.number(count(col)));
    badge.classList.add('is-filtered');
  }

  function runSearch() {
    var active = filtering();
    var seq = ++searchSeq;
    var pending = [];
    var status = root.querySelector('[data-search-status]');
    columns().forEach(function (col) {
      var list = cardsOf(col);
      if (!active) {
        // Each column gets its own first page back.
        if (col._stash) {
          while (list.firstChild) list.removeChild(list.firstChild);
          list.appendChild(col._stash);
          col._stash = null;
        }
        setMatchCount(col, null);
        updateColumnState(col);
        return;
      }
      var url = '/api/projects/' + pid + '/leads?stage=' + encodeURIComponent(col.getAttribute('data-stage')) +
        '&offset=0&limit=' + perPage + filterQuery();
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
        setMatchCount(col, Number(data.total) || 0);
        updateColumnState(col);
      }));
    });
    if (!active) { status.hidden = true; return; }
    Promise.all(pending).then(function () {
      if (seq !== searchSeq) return;
      var found = columns().reduce(function (n, c) { return n + (Number(c.getAttribute('data-search-total')) || 0); }, 0);
      status.hidden = false;
      var what = filters.q ? ' para “' + filters.q + '”' : ' com estes filtros';
      status.textContent = found === 0 ? 'Nenhum lead encontrado' + what + '.'
        : plural(found, 'lead encontrado', 'leads encontrados') + what + '.';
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
    // A column that holds leads can only go once they have somewhere to go: the same
    // dialog offers the other columns.
    var moveBox = colForm.querySelector('[data-col-move]');
    var sel = colForm.querySelector('#column-move-to');
    while (sel.firstChild) sel.removeChild(sel.firstChild);
    columns().forEach(function (c) {
      if (c !== col) sel.appendChild(B.el('option', { value: c.getAttribute('data-col-id'), text: c.getAttribute('data-label') }));
    });
    moveBox.hidden = !(col && count(col) > 0 && sel.options.length > 0);
    colForm.querySelector('[data-col-delete]').textContent = moveBox.hidden ? 'Excluir coluna' : 'Mover leads e excluir';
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
    var moving = !colForm.querySelector('[data-col-move]').hidden;
    var toId = colForm.querySelector('#column-move-to').value;
    var to = moving ? board.querySelector('.kb-col[data-col-id="' + Number(toId) + '"]') : null;
    var message = moving
      ? plural(count(col), 'lead vai', 'leads vão') + ' para “' + to.getAttribute('data-label') + '” e a coluna “' + col.getAttribute('data-label') + '” será removida.'
      : 'A coluna “' + col.getAttribute('data-label') + '” será removida do quadro.';
    B.confirm(message, { title: 'Excluir coluna?', confirmLabel: 'Excluir', danger: true }).then(function (ok) {
      if (!ok) return;
      var url = '/api/projects/' + pid + '/columns/' + col.getAttribute('data-col-id') + (moving ? '?move_to=' + Number(toId) : '');
      B.busy(btn, B.api('DELETE', url)).then(function () {
        colDialog.close('deleted');
        if (moving) {
          var list = cardsOf(to);
          cardsOf(col).querySelectorAll('.kb-card').forEach(function (c) { list.insertBefore(c, list.firstChild); restartAge(c); });
          setCount(to, count(to) + count(col));
          setSum(to, sumOf(to) + sumOf(col));
        }
        col.remove();
        syncStageOptions();
        B.toast(moving ? 'Leads movidos e coluna excluída.' : 'Coluna excluída.', 'success');
      }, function (er) {
        var err = colForm.querySelector('[data-form-error]');
        err.textContent = B.errorText(er);
        err.hidden = false;
        B.toast(B.errorText(er), 'error');
      });
    });
  }

  // ---------- lead drawer ----------
  var leadDialog, leadForm, editingCard = null, editingLead = null;

  function stageLabel(key) {
    var col = colByStage(key);
    return col ? col.getAttribute('data-label') : key;
  }
  function centsText(cents) {
    if (cents == null) return '';
    var v = Number(cents);
    return B.number(Math.floor(v / 100)) + ',' + String(v % 100).padStart(2, '0');
  }

  function timelineItem(title, meta) {
    return B.el('li', { class: 'kb-timeline-item' },
      B.el('div', { class: 'kb-timeline-body', text: title }),
      B.el('div', { class: 'kb-timeline-meta text-xs faint', text: meta }));
  }
  function noteItem(n) {
    return timelineItem(n.body, (n.author_name || 'Alguém') + ' · ' + B.dateTime(n.created_at));
  }
  function fillTimelines(data) {
    var notes = leadForm.querySelector('[data-notes]');
    var hist = leadForm.querySelector('[data-history]');
    while (notes.firstChild) notes.removeChild(notes.firstChild);
    while (hist.firstChild) hist.removeChild(hist.firstChild);
    (data.notes || []).forEach(function (n) { notes.appendChild(noteItem(n)); });
    (data.history || []).forEach(function (h) {
      var reason = String(h.reason || '');
      var who = /^crm_move_by=/.test(reason) ? reason.slice(12) : '';
      var why = !who && h.to_stage === 'perdido' && reason.trim() ? 'Motivo: ' + reason.trim() + ' · ' : '';
      hist.appendChild(timelineItem((h.from_stage ? stageLabel(h.from_stage) + ' → ' : '') + stageLabel(h.to_stage),
        (who ? who + ' · ' : '') + why + B.dateTime(h.created_at)));
    });
    leadForm.querySelector('[data-notes-empty]').hidden = notes.children.length > 0;
    leadForm.querySelector('[data-history-empty]').hidden = hist.children.length > 0;
  }

  // Fields the user has typed in are never overwritten by a late answer.
  var drawerDirty = false;
  function fillDrawer(lead) {
    editingLead = lead;
    // The conversation opens here in Brenvo; WhatsApp's own link stays beside it.
    var digits = String(lead.phone || '').replace(/\D/g, '');
    leadDialog.querySelector('[data-chat]').href = '/projects/' + pid + '/messages#c=' + digits;
    leadDialog.querySelector('[data-chat]').hidden = digits.length < 6;
    leadDialog.querySelector('[data-chat-wa]').href = lead.chat_url || ('https://wa.me/' + digits);
    var days = lead.days_in_stage || 0;
    var facts = [contactText(lead.last_contact), days > 0 ? 'nesta etapa há ' + plural(days, 'dia', 'dias') : 'nesta etapa desde hoje'];
    leadForm.querySelector('[data-lead-facts]').textContent = facts.join(' · ');
    if (drawerDirty) return;
    leadDialog.querySelector('#lead-edit-title').textContent = lead.display_name || phoneDisplay(lead.phone);
    leadForm.querySelector('#lead-edit-name').value = lead.name || '';
    leadForm.querySelector('#lead-edit-phone').value = lead.phone || '';
    leadForm.querySelector('#lead-edit-source').value = lead.source || '';
    leadForm.querySelector('#lead-edit-deal').value = centsText(lead.deal_cents);
    leadForm.querySelector('#lead-edit-owner').value = lead.owner_id == null ? '' : String(lead.owner_id);
  }

  // The lead's upcoming events and the "Agendar" link that opens a new one for it.
  function fillLeadEvents(card) {
    var id = card.getAttribute('data-lead-id');
    var list = leadForm.querySelector('[data-lead-events]');
    var empty = leadForm.querySelector('[data-lead-events-empty]');
    var name = card.querySelector('.kb-card-name').textContent;
    leadForm.querySelector('[data-lead-schedule]').href = '/calendar?lead_id=' + encodeURIComponent(id) +
      '&lead_name=' + encodeURIComponent(name) + '&title=' + encodeURIComponent('Reunião com ' + name);
    list.textContent = '';
    empty.hidden = false;
    B.api('GET', '/api/calendar/lead/' + id).then(function (events) {
      if (editingCard !== card) return;
      (events || []).forEach(function (ev) {
        var when = ev.allDay ? B.date(String(ev.start).slice(0, 10)) : B.dateTime(String(ev.start).length === 16 ? ev.start + ':00' : ev.start);
        list.appendChild(timelineItem(ev.title, when + (ev.extendedProps && ev.extendedProps.owner_name ? ' · ' + ev.extendedProps.owner_name : '')));
      });
      empty.hidden = list.children.length > 0;
    }, function () { /* the drawer works without the calendar */ });
  }

  function openLead(card) {
    editingCard = card;
    drawerDirty = false;
    leadForm.querySelector('[data-form-error]').hidden = true;
    leadForm.querySelector('#lead-note').value = '';
    leadForm.querySelector('#lead-edit-stage').value = colOf(card).getAttribute('data-stage');
    // What the card knows shows at once; the rest arrives with the lead.
    fillDrawer({
      name: card.getAttribute('data-name'), phone: card.getAttribute('data-phone'), source: card.getAttribute('data-source'),
      display_name: card.querySelector('.kb-card-name').textContent, last_contact: card.getAttribute('data-contact'),
      days_in_stage: Number(card.getAttribute('data-days')) || 0,
      deal_cents: card.getAttribute('data-cents') === '' || card.getAttribute('data-cents') == null ? null : Number(card.getAttribute('data-cents'))
    });
    fillTimelines({});
    fillLeadEvents(card);
    B.modal(leadDialog).then(function () { if (document.body.contains(card)) card.focus(); });
    B.api('GET', '/projects/' + pid + '/leads/' + card.getAttribute('data-lead-id')).then(function (data) {
      if (editingCard !== card) return;
      fillDrawer(data.lead);
      fillCard(card, data.lead);
      fillTimelines(data);
    }, function (er) { B.toast(B.errorText(er), 'error'); });
  }

  function submitLead(e) {
    e.preventDefault();
    var card = editingCard;
    if (!card) return;
    var id = card.getAttribute('data-lead-id');
    var base = '/projects/' + pid + '/leads/' + id;
    var body = {
      name: leadForm.querySelector('#lead-edit-name').value,
      phone: leadForm.querySelector('#lead-edit-phone').value,
      source: leadForm.querySelector('#lead-edit-source').value
    };
    var owner = leadForm.querySelector('#lead-edit-owner').value;
    var deal = { deal_value: leadForm.querySelector('#lead-edit-deal').value.trim(), owner_id: owner ? Number(owner) : null };
    var stage = leadForm.querySelector('#lead-edit-stage').value;
    var from = colOf(card);
    var btn = leadForm.querySelector('button[type=submit]');
    var err = leadForm.querySelector('[data-form-error]');
    var before = cardCents(card);
    // The deal first: a value the server refuses stops the save before anything changed.
    // Text left in the note box is a note too: it is added with the rest, and its failure
    // is the save's failure (the text stays in the box).
    var work = B.api('POST', base + '/deal', deal).then(function (d) {
      return B.api('POST', base + '/edit', body).then(function () { return d; });
    }).then(function (d) {
      return sendNote(card).then(function () { return d; });
    }).then(function (d) {
      var col = colOf(card);
      var lead = d.lead;
      if (body.name.trim()) lead.name = body.name.trim();
      var digits = body.phone.replace(/\D/g, '');
      if (digits) lead.phone = digits.slice(0, 2) === '55' ? digits : '55' + digits;
      lead.source = body.source.trim();
      fillCard(card, lead);
      setSum(col, sumOf(col) - before + cardCents(card));
      setTotal(0, cardCents(card) - before);
      if (stage && stage !== from.getAttribute('data-stage')) {
        var to = colByStage(stage);
        var oldIndex = Array.prototype.indexOf.call(cardsOf(from).children, card);
        if (to) cardsOf(to).insertBefore(card, cardsOf(to).firstChild);
        return placeCard(card, from, to || from, oldIndex, true);
      }
    });
    B.busy(btn, work).then(function () {
      leadDialog.close('saved');
      changed();
      B.toast('Lead atualizado.', 'success');
    }, function (er) {
      err.textContent = B.errorText(er);
      err.hidden = false;
    });
  }

  // Sends what the note box holds (nothing when it is blank); the box is emptied only once
  // the server kept the note, so a refused note stays where it was typed.
  function sendNote(card) {
    var box = leadForm.querySelector('#lead-note');
    var text = box.value.trim();
    if (!text) return Promise.resolve(null);
    return B.api('POST', '/projects/' + pid + '/leads/' + card.getAttribute('data-lead-id') + '/notes', { body: text }).then(function (d) {
      if (box.value.trim() === text) box.value = '';
      if (editingCard === card) {
        var list = leadForm.querySelector('[data-notes]');
        list.insertBefore(noteItem(d.note), list.firstChild);
        leadForm.querySelector('[data-notes-empty]').hidden = true;
      }
      return d.note;
    });
  }

  function addNote(btn) {
    var card = editingCard;
    var box = leadForm.querySelector('#lead-note');
    var err = leadForm.querySelector('[data-form-error]');
    if (!card) return;
    if (!box.value.trim()) { box.focus(); return; }
    err.hidden = true;
    B.busy(btn, sendNote(card)).then(function () {
      B.toast('Nota salva.', 'success');
      box.focus();
    }, function (er) { err.textContent = B.errorText(er); err.hidden = false; box.focus(); });
  }

  // Closing the drawer (Escape, the close button, a click outside) with a note typed and
  // not added asks first.
  function guardDrawerClose(e) {
    var box = leadForm.querySelector('#lead-note');
    if (!box.value.trim() || leadDialog._closeAsked) return;
    e.preventDefault();
    leadDialog._closeAsked = true;
    B.confirm('A nota que você escreveu ainda não foi adicionada ao lead.', {
      title: 'Descartar a nota?', confirmLabel: 'Descartar nota', cancelLabel: 'Continuar editando', danger: true
    }).then(function (discard) {
      leadDialog._closeAsked = false;
      if (discard) { box.value = ''; leadDialog.close(''); }
      else box.focus();
    });
  }

  // The card goes at once; the delete is sent when the undo time is over (or the page closes).
  var pendingDeletes = [];
  function deleteLead() {
    var card = editingCard;
    if (!card) return;
    var col = colOf(card);
    var list = cardsOf(col);
    var next = card.nextSibling;
    var url = '/projects/' + pid + '/leads/' + card.getAttribute('data-lead-id') + '/delete';
    var name = card.querySelector('.kb-card-name').textContent;
    leadDialog.close('deleted');
    card.remove();
    shift(card, col, null);
    setTotal(-1, -cardCents(card));
    var job = { url: url, timer: null, done: false };
    function send() {
      if (job.done) return;
      job.done = true;
      pendingDeletes.splice(pendingDeletes.indexOf(job), 1);
      B.api('POST', url).then(changed, function (er) {
        list.insertBefore(card, next && next.parentNode === list ? next : list.firstChild);
        shift(card, null, col);
        setTotal(1, cardCents(card));
        B.toast(B.errorText(er), 'error');
      });
    }
    pendingDeletes.push(job);
    job.send = send;
    job.timer = setTimeout(send, 6000);
    var item = B.toast('“' + name + '” excluído.', 'success');
    var undo = B.el('button', { type: 'button', class: 'btn btn-sm', 'data-undo': true, text: 'Desfazer' });
    item.insertBefore(undo, item.lastChild);
    undo.addEventListener('click', function () {
      if (job.done) return;
      job.done = true;
      clearTimeout(job.timer);
      pendingDeletes.splice(pendingDeletes.indexOf(job), 1);
      item.remove();
      list.insertBefore(card, next && next.parentNode === list ? next : list.firstChild);
      shift(card, null, col);
      setTotal(1, cardCents(card));
      card.focus();
      B.toast('Exclusão desfeita.', 'info');
    });
  }
  function flushDeletes() {
    pendingDeletes.slice().forEach(function (job) {
      if (job.done) return;
      job.done = true;
      clearTimeout(job.timer);
      fetch(job.url, { method: 'POST', credentials: 'same-origin', keepalive: true,
        headers: { 'X-CSRFToken': (document.querySelector('meta[name="csrf-token"]') || {}).content || '', 'Accept': 'application/json' } });
    });
    pendingDeletes = [];
  }

  // ---------- adding ----------
  var addDialog, addForm;
  function openAdd(stage) {
    addForm.querySelector('[data-form-error]').hidden = true;
    hideKnown();
    var sel = addForm.querySelector('#lead-add-stage');
    if (stage) sel.value = stage;
    else if (!sel.value && sel.options.length) sel.selectedIndex = 0;
    B.modal(addDialog);
  }

  // A number that is already a lead is never moved silently: the dialog names that lead
  // and offers to open it or to bring it to the chosen stage.
  var knownLead = null;
  function hideKnown() {
    knownLead = null;
    addForm.querySelector('[data-known]').hidden = true;
    addForm.querySelector('[data-add-submit]').hidden = false;
  }
  function showKnown(existing, body) {
    knownLead = { lead: existing, body: body };
    var box = addForm.querySelector('[data-known]');
    box.querySelector('[data-known-text]').textContent = String(existing.message || '');
    var typed = body.name.trim();
    var row = box.querySelector('[data-known-rename-row]');
    row.hidden = !typed || typed === String(existing.name || '').trim();
    box.querySelector('[data-known-rename]').checked = false;
    box.querySelector('[data-known-rename-text]').textContent = 'Trocar o nome para “' + typed + '”';
    var stage = addForm.querySelector('#lead-add-stage');
    var label = stage.options[stage.selectedIndex] ? stage.options[stage.selectedIndex].text : '';
    box.querySelector('[data-known-move]').textContent = 'Mover para ' + label;
    box.querySelector('[data-known-move]').hidden = existing.same_project && existing.status === stage.value;
    addForm.querySelector('[data-add-submit]').hidden = true;
    box.hidden = false;
    box.querySelector('[data-known-open]').focus();
  }

  function openKnown() {
    if (!knownLead) return;
    var lead = knownLead.lead;
    if (!lead.same_project) {
      location.href = lead.project_id ? '/projects/' + Number(lead.project_id) + '/kanban#lead-' + Number(lead.id)
        : '/projects/' + pid + '/kanban';
      return;
    }
    addDialog.close('');
    var card = board.querySelector('.kb-card[data-lead-id="' + Number(lead.id) + '"]');
    if (!card) {
      // Its column may not have loaded it yet: the card comes with the lead.
      var to = colByStage(lead.status);
      B.api('GET', '/projects/' + pid + '/leads/' + Number(lead.id)).then(function (d) {
        card = cardFor(d.lead);
        if (to) { cardsOf(to).insertBefore(card, cardsOf(to).firstChild); updateColumnState(to); }
        else { card.hidden = true; board.appendChild(card); }
        openLead(card);
      }, function (er) { B.toast(B.errorText(er), 'error'); });
      return;
    }
    card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    openLead(card);
  }

  function sendAdd(body, btn) {
    var f = addForm;
    var err = f.querySelector('[data-form-error]');
    return B.busy(btn, B.api('POST', '/projects/' + pid + '/leads/add', body)).then(function (d) {
      var lead = d.lead;
      var old = board.querySelector('.kb-card[data-lead-id="' + Number(lead.id) + '"]');
      if (old) { shift(old, colOf(old), null); setTotal(-1, -cardCents(old)); old.remove(); }
      var to = colByStage(lead.status);
      if (to) {
        var card = cardFor(lead);
        cardsOf(to).insertBefore(card, cardsOf(to).firstChild);
        shift(card, null, to);
        setTotal(1, cardCents(card));
        card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        card.classList.add('is-new');
      }
      f.querySelector('#lead-add-phone').value = '';
      f.querySelector('#lead-add-name').value = '';
      hideKnown();
      addDialog.close('saved');
      changed();
      B.toast(d.message || 'Lead adicionado.', 'success');
    }, function (er) {
      if (er.status === 409 && er.data && er.data.existing) {
        var existing = er.data.existing;
        existing.message = er.data.error;
        err.hidden = true;
        showKnown(existing, body);
        return;
      }
      err.textContent = B.errorText(er);
      err.hidden = false;
      f.querySelector('#lead-add-phone').focus();
    });
  }

  function submitAdd(e) {
    e.preventDefault();
    var f = addForm;
    hideKnown();
    var body = {
      phone: f.querySelector('#lead-add-phone').value,
      name: f.querySelector('#lead-add-name').value,
      source: f.querySelector('#lead-add-source').value,
      initial_stage: f.querySelector('#lead-add-stage').value,
      if_exists: 'ask'
    };
    sendAdd(body, f.querySelector('[data-add-submit]'));
  }

  function moveKnown(btn) {
    if (!knownLead) return;
    var body = Object.assign({}, knownLead.body, {
      if_exists: 'move', rename: addForm.querySelector('[data-known-rename]').checked
    });
    sendAdd(body, btn);
  }

  // ---------- board settings ----------
  var staleDays = 0;
  function saveStaleDays(input) {
    var days = Number(input.value);
    B.api('POST', '/api/projects/' + pid + '/stale-days', { days: input.value }).then(function () {
      staleDays = days;
      board.querySelectorAll('.kb-card').forEach(markStale);
      B.toast('Leads parados a partir de ' + plural(days, 'dia', 'dias') + '.', 'success');
      if (filters.stale) runSearch();
    }, function (er) { input.value = String(staleDays); B.toast(B.errorText(er), 'error'); });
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

  // ---------- kept live ----------
  // Other tabs of this browser hear of every change made here; a change there, or a message
  // to one of the project's numbers (which may have created a lead), brings the cards of every
  // column in line with the server.
  function changed() {
    if (window.BrenvoLive) window.BrenvoLive.publish('board-changed', { pid: pid });
  }

  var refreshTimer = null, refreshSeq = 0;
  function refreshSoon(ms) {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(refreshColumns, ms == null ? 600 : ms);
  }
  // Not while the user is holding, moving or about to delete a card: the refresh waits.
  function boardBusy() {
    return dragging || !menu.hidden || pendingDeletes.length > 0 || !!board.querySelector('.kb-card.is-saving') ||
      (leadDialog && leadDialog.open) || (addDialog && addDialog.open) || (colDialog && colDialog.open) ||
      (lossDialog && lossDialog.open);
  }
  function refreshColumns() {
    if (boardBusy()) { refreshSoon(2000); return; }
    if (filtering()) { runSearch(); return; }
    var seq = ++refreshSeq;
    var cols = columns();
    Promise.all(cols.map(function (col) {
      var limit = Math.min(200, Math.max(perPage, loadedCards(col)));
      return B.api('GET', '/api/projects/' + pid + '/leads?stage=' + encodeURIComponent(col.getAttribute('data-stage')) +
        '&offset=0&limit=' + limit);
    })).then(function (pages) {
      if (seq !== refreshSeq) return;
      if (boardBusy()) { refreshSoon(2000); return; }
      var byId = {};
      board.querySelectorAll('.kb-card').forEach(function (c) { byId[c.getAttribute('data-lead-id')] = c; });
      var focused = document.activeElement && document.activeElement.classList && document.activeElement.classList.contains('kb-card')
        ? document.activeElement : null;
      var n = 0, cents = 0;
      cols.forEach(function (col, i) {
        var page = pages[i] || {};
        var list = cardsOf(col);
        var frag = document.createDocumentFragment();
        (page.leads || []).forEach(function (lead) {
          var card = byId[String(lead.id)];
          if (card) { fillCard(card, lead); delete byId[String(lead.id)]; }
          else { card = cardFor(lead); card.classList.add('is-new'); }
          frag.appendChild(card);
        });
        while (list.firstChild) list.removeChild(list.firstChild);
        list.appendChild(frag);
        setCount(col, Number(page.total) || 0);
        setSum(col, Number(page.sum_cents) || 0);
        n += Number(page.total) || 0;
        cents += Number(page.sum_cents) || 0;
      });
      var t = root.querySelector('[data-lead-total]');
      var s = root.querySelector('[data-sum-total]');
      setTotal(n - (Number(t.getAttribute('data-n')) || 0), cents - (Number(s.getAttribute('data-cents')) || 0));
      if (focused && document.body.contains(focused)) focused.focus();
    }, function () { refreshSoon(15000); });
  }

  function watchLive() {
    var L = window.BrenvoLive;
    if (!L) return;
    L.on('board-changed', function (d) { if (d && Number(d.pid) === pid) refreshSoon(); });
    var onMessage = function (ev) { if (ev.type === 'message' && ev.dir === 'in') refreshSoon(1500); };
    var streams = (root.getAttribute('data-instances') || '').split(',').filter(Boolean)
      .map(function (name) { return '/stream/instance/' + encodeURIComponent(name); });
    // Without the project's numbers at hand, an administrator's board follows every stored
    // message of the installation.
    if (!streams.length && L.messagesStream()) streams.push(L.messagesStream());
    streams.forEach(function (url) {
      L.subscribe(url, { event: onMessage, resync: function () { refreshSoon(); } });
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
    staleDays = Number(root.getAttribute('data-stale-days')) || 0;
    colDialog = document.getElementById('column-modal');
    colForm = document.getElementById('column-form');
    leadDialog = document.getElementById('lead-edit-modal');
    leadForm = document.getElementById('lead-edit-form');
    addDialog = document.getElementById('lead-add-modal');
    addForm = document.getElementById('lead-add-form');
    menu = document.getElementById('kb-move-menu');
    lossDialog = document.getElementById('loss-modal');
    document.body.appendChild(menu);

    // The server wrote the times; the page says how long ago they were.
    board.querySelectorAll('.kb-card').forEach(function (c) {
      c.querySelector('[data-contact-text]').textContent = contactText(c.getAttribute('data-contact'));
    });

    if (window.Sortable) {
      board.querySelectorAll('[data-cards]').forEach(sortableCards);
      sortableColumns();
    }

    root.addEventListener('click', function (e) {
      var t = e.target;
      var more = t.closest('[data-more]');
      if (more) { loadMore(colOf(more), more); return; }
      if (t.closest('[data-col-new]')) { openColumn(null); return; }
      if (t.closest('[data-lead-new]')) { openAdd(''); return; }
      var ca = t.closest('[data-col-add]');
      if (ca) { openAdd(colOf(ca).getAttribute('data-stage')); return; }
      var ce = t.closest('[data-col-edit]');
      if (ce) { openColumn(colOf(ce)); return; }
      var pd = t.closest('[data-project-delete]');
      if (pd) { pd.closest('details').open = false; deleteProject(pd); return; }
      var cm = t.closest('[data-card-menu]');
      if (cm) { e.stopPropagation(); openMoveMenu(cm.closest('.kb-card'), cm); return; }
      var card = t.closest('.kb-card');
      if (card && !dragging && Date.now() - lastDragEnd > 300) openLead(card);
    });
    root.addEventListener('keydown', function (e) {
      var card = e.target.classList && e.target.classList.contains('kb-card') ? e.target : null;
      if (card) cardKeys(e, card);
    });

    menu.addEventListener('click', function (e) {
      var item = e.target.closest('[data-move-to]');
      if (!item || item.disabled || !menuCard) return;
      var card = menuCard;
      closeMoveMenu(false);
      moveCardTo(card, colByStage(item.getAttribute('data-move-to')));
    });
    menu.addEventListener('keydown', menuKeys);
    // The project's "…" menu closes on Escape (focus back on its button) and on a click
    // outside it.
    var projectMenu = root.querySelector('.kb-menu');
    if (projectMenu) {
      projectMenu.addEventListener('keydown', function (e) {
        if (e.key !== 'Escape' || !projectMenu.open) return;
        e.preventDefault();
        e.stopPropagation();
        projectMenu.open = false;
        projectMenu.querySelector('summary').focus();
      });
      document.addEventListener('click', function (e) { if (projectMenu.open && !projectMenu.contains(e.target)) projectMenu.open = false; });
    }
    document.addEventListener('mousedown', function (e) { if (!menu.hidden && !menu.contains(e.target)) closeMoveMenu(false); });
    window.addEventListener('resize', function () { closeMoveMenu(false); });

    colForm.addEventListener('submit', submitColumn);
    colForm.querySelector('[data-col-delete]').addEventListener('click', deleteColumn);
    colForm.querySelectorAll('[data-swatch]').forEach(function (s) {
      s.style.setProperty('--sw', safeColor(s.getAttribute('data-swatch')));
      s.setAttribute('role', 'radio');
      s.addEventListener('click', function () { pickSwatch(s.getAttribute('data-swatch')); });
      // Enter submits the dialog, as in its other fields; Space picks the colour.
      s.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        pickSwatch(s.getAttribute('data-swatch'));
        colForm.requestSubmit();
      });
    });
    colForm.querySelector('#column-color').addEventListener('input', function (e) { pickSwatch(e.target.value); });

    leadForm.addEventListener('submit', submitLead);
    leadForm.addEventListener('input', function (e) { if (e.target.id !== 'lead-note') drawerDirty = true; });
    leadForm.querySelector('[data-lead-delete]').addEventListener('click', deleteLead);
    leadForm.querySelector('[data-note-add]').addEventListener('click', function (e) { addNote(e.currentTarget); });
    leadForm.querySelector('#lead-note').addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); addNote(leadForm.querySelector('[data-note-add]')); }
    });
    leadDialog.addEventListener('cancel', guardDrawerClose);
    addForm.addEventListener('submit', submitAdd);
    addForm.querySelector('[data-known-open]').addEventListener('click', openKnown);
    addForm.querySelector('[data-known-move]').addEventListener('click', function (e) { moveKnown(e.currentTarget); });
    // What was typed changed: the question about the old number no longer holds.
    addForm.addEventListener('input', function (e) { if (knownLead && !e.target.hasAttribute('data-known-rename')) hideKnown(); });
    addForm.querySelector('#lead-add-stage').addEventListener('change', function () { if (knownLead) hideKnown(); });
    window.addEventListener('pagehide', flushDeletes);

    var search = root.querySelector('[data-search]');
    var timer = null;
    search.addEventListener('input', function () {
      clearTimeout(timer);
      timer = setTimeout(function () { filters.q = search.value.trim(); runSearch(); }, 200);
    });
    root.querySelector('[data-filter-owner]').addEventListener('change', function (e) { filters.owner = e.target.value; runSearch(); });
    root.querySelector('[data-filter-source]').addEventListener('change', function (e) { filters.source = e.target.value; runSearch(); });
    root.querySelector('[data-filter-stale]').addEventListener('change', function (e) { filters.stale = e.target.checked; runSearch(); });
    root.querySelector('[data-stale-days]').addEventListener('change', function (e) { saveStaleDays(e.target); });
    document.addEventListener('keydown', function (e) {
      if (e.key === '/' && !e.target.closest('input, textarea, select, [contenteditable]')) {
        e.preventDefault();
        search.focus();
      }
    });

    watchLive();
    // "#lead-{id}" (the dashboard's links to recent leads) opens that lead's card.
    var linked = /^#lead-(\d+)$/.exec(location.hash);
    var target = linked && board.querySelector('.kb-card[data-lead-id="' + linked[1] + '"]');
    if (target) { target.scrollIntoView({ block: 'nearest', inline: 'nearest' }); openLead(target); }

    root.classList.add('is-ready');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
