/* Brenvo — the calendar page: month, week, day and list views over /api/calendar/events,
 * one modal for every field, moves by dragging or "Mover para…", the Google box.
 *
 * Every time is shown on the installation's clock (America/Sao_Paulo), whatever the
 * browser's zone: stored times without an offset are that clock already; imported ones
 * carry an offset and are converted. Internally a wall-clock time is a Date whose UTC
 * fields hold it, so arithmetic never meets the browser's own zone.
 */
(function () {
  'use strict';
  var B = window.Brenvo;
  var root = document.querySelector('[data-cal-root]');
  if (!B || !root) return;

  var ZONE = 'America/Sao_Paulo';
  var DAY = 86400000;
  var WEEKDAYS = ['Dom', 'Seg', 'Ter', 'Qua', 'Qui', 'Sex', 'Sáb'];
  var WEEKDAYS_LONG = ['domingo', 'segunda-feira', 'terça-feira', 'quarta-feira', 'quinta-feira', 'sexta-feira', 'sábado'];
  var MONTHS = ['janeiro', 'fevereiro', 'março', 'abril', 'maio', 'junho', 'julho', 'agosto', 'setembro', 'outubro', 'novembro', 'dezembro'];
  var COLORS = ['#7c3aed', '#2563eb', '#0ea5e9', '#059669', '#d97706', '#dc2626', '#db2777', '#475569'];
  var SLOT_PX = 44;
  var LIST_DAYS = 30;
  var me = Number(root.getAttribute('data-me'));

  // ---------- wall-clock times ----------
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function W(y, m, d, h, mi) { return new Date(Date.UTC(y, m, d, h || 0, mi || 0)); }
  var zoneFmt = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
  function wallOf(instant) {
    var p = {};
    zoneFmt.formatToParts(instant).forEach(function (x) { p[x.type] = x.value; });
    return W(+p.year, +p.month - 1, +p.day, +p.hour % 24, +p.minute);
  }
  function now() { return wallOf(new Date()); }
  function startOfDay(w) { return W(w.getUTCFullYear(), w.getUTCMonth(), w.getUTCDate()); }
  function addDays(w, n) { return new Date(w.getTime() + n * DAY); }
  function dayKey(w) { return w.getUTCFullYear() + '-' + pad(w.getUTCMonth() + 1) + '-' + pad(w.getUTCDate()); }
  function timeKey(w) { return pad(w.getUTCHours()) + ':' + pad(w.getUTCMinutes()); }
  function brDate(w) { return pad(w.getUTCDate()) + '/' + pad(w.getUTCMonth() + 1) + '/' + w.getUTCFullYear(); }
  function sameDay(a, b) { return dayKey(a) === dayKey(b); }
  // "dd/mm/aaaa" as typed (a real date), or null.
  function parseBr(s) {
    var m = /^\s*(\d{1,2})\/(\d{1,2})\/(\d{4})\s*$/.exec(s || '');
    if (!m) return null;
    var w = W(+m[3], +m[2] - 1, +m[1]);
    return w.getUTCDate() === +m[1] && w.getUTCMonth() === +m[2] - 1 ? w : null;
  }
  // "hh:mm" in 24 h as typed ("9", "9:30", "0930" too), or null.
  function parseClock(s) {
    var m = /^\s*(\d{1,2})(?::?(\d{2}))?\s*$/.exec(s || '');
    if (!m || +m[1] > 23 || +(m[2] || 0) > 59) return null;
    return pad(+m[1]) + ':' + (m[2] || '00');
  }
  function parseDay(s) {
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s || '');
    return m ? W(+m[1], +m[2] - 1, +m[3]) : null;
  }
  // A stored start or end as wall-clock time.
  function parseStored(s) {
    s = String(s || '');
    var d = parseDay(s);
    if (d) return d;
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::\d{2})?$/.exec(s);
    if (m) return W(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
    var inst = new Date(s);
    return isNaN(inst.getTime()) ? null : wallOf(inst);
  }

  // ---------- state ----------
  var narrow = window.matchMedia('(max-width: 900px)');
  var state = {
    view: narrow.matches ? 'list' : 'month',
    cursor: startOfDay(now()),
    owner: me,
    events: [],
    focusKey: null
  };
  var ownerSelect = document.querySelector('[data-cal-owner]');

  function range() {
    var c = state.cursor;
    if (state.view === 'month') {
      var first = W(c.getUTCFullYear(), c.getUTCMonth(), 1);
      var start = addDays(first, -first.getUTCDay());
      return { start: start, days: 42 };
    }
    if (state.view === 'week') return { start: addDays(c, -c.getUTCDay()), days: 7 };
    if (state.view === 'day') return { start: c, days: 1 };
    return { start: c, days: LIST_DAYS };
  }

  function rangeTitle() {
    var r = range(), c = state.cursor;
    if (state.view === 'month') return MONTHS[c.getUTCMonth()].replace(/^./, function (x) { return x.toUpperCase(); }) + ' de ' + c.getUTCFullYear();
    if (state.view === 'day') return WEEKDAYS_LONG[c.getUTCDay()] + ', ' + brDate(c);
    return brDate(r.start) + ' – ' + brDate(addDays(r.start, r.days - 1));
  }

  // ---------- events ----------
  function normalise(raw) {
    var s = parseStored(raw.start);
    var e = parseStored(raw.end) || s;
    if (!s) return null;
    if (raw.allDay) {
      s = startOfDay(s);
      e = startOfDay(e);
      // the end is the day after the last one; an end not after the start is that one day
      if (e <= s) e = addDays(s, 1);
    } else if (e < s) {
      e = s;
    }
    return { raw: raw, id: raw.id, title: raw.title, allDay: !!raw.allDay, s: s, e: e, color: raw.color || COLORS[0], props: raw.extendedProps || {} };
  }
  // The part of the event shown on a day: timed events with no length still show.
  function onDay(ev, day) {
    var a = day.getTime(), b = a + DAY;
    var e = Math.max(ev.e.getTime(), ev.s.getTime() + 1);
    return ev.s.getTime() < b && e > a;
  }
  function eventsOn(day) {
    return state.events.filter(function (ev) { return onDay(ev, day); }).sort(function (x, y) {
      if (x.allDay !== y.allDay) return x.allDay ? -1 : 1;
      return x.s - y.s;
    });
  }

  var loadSeq = 0;
  function load() {
    var r = range();
    // a day more on each side: imported times carry offsets and may cross midnight here
    var q = '?start=' + dayKey(addDays(r.start, -1)) + '&end=' + dayKey(addDays(r.start, r.days)) + 'T23:59:59';
    if (state.owner !== me) q += '&user_id=' + state.owner;
    var seq = ++loadSeq;
    root.setAttribute('aria-busy', 'true');
    return B.api('GET', '/api/calendar/events' + q).then(function (list) {
      if (seq !== loadSeq) return;
      state.events = (Array.isArray(list) ? list : []).map(normalise).filter(Boolean);
      render();
    }, function (err) {
      if (seq !== loadSeq) return;
      B.toast(B.errorText(err), 'error');
      render();
    }).then(function () { root.setAttribute('aria-busy', 'false'); });
  }

  // ---------- rendering ----------
  var el = B.el;

  function chip(ev, opts) {
    opts = opts || {};
    var label = (ev.allDay ? '' : timeKey(ev.s) + ' ') + ev.title;
    var b = el('button', {
      type: 'button', class: 'cal-event' + (ev.allDay ? ' is-allday' : '') + (opts.block ? ' is-block' : ''),
      'data-event-id': ev.id, draggable: 'true',
      title: label + (ev.props.lead_name ? ' · ' + ev.props.lead_name : ''),
      style: '--ev: ' + safeColor(ev.color)
    });
    if (!ev.allDay) b.appendChild(el('span', { class: 'cal-event-time', text: timeKey(ev.s) }));
    b.appendChild(el('span', { class: 'cal-event-title', text: ev.title }));
    if (ev.props.synced) b.appendChild(el('span', { class: 'cal-synced', title: 'No Google Agenda', 'aria-label': 'No Google Agenda', text: 'G' }));
    if (opts.block && ev.props.lead_name) b.appendChild(el('span', { class: 'cal-event-lead', text: ev.props.lead_name }));
    return b;
  }
  function safeColor(c) { return /^#[0-9a-fA-F]{3,8}$/.test(c || '') ? c : COLORS[0]; }

  function render() {
    document.getElementById('cal-range').textContent = rangeTitle();
    document.querySelectorAll('[data-cal-view]').forEach(function (t) {
      var on = t.getAttribute('data-cal-view') === state.view;
      t.setAttribute('aria-selected', on ? 'true' : 'false');
      t.tabIndex = on ? 0 : -1;
    });
    // A re-render replaces the focused slot: the keyboard stays where it was.
    var active = document.activeElement;
    if (state.focusKey && (root.contains(active) || active === document.body)) state.wantFocus = true;
    root.textContent = '';
    root.className = 'cal-view cal-view-' + state.view;
    if (state.view === 'month') renderMonth();
    else if (state.view === 'list') renderList();
    else renderTimeGrid();
    restoreFocus();
  }

  function renderMonth() {
    var r = range(), today = startOfDay(now()), month = state.cursor.getUTCMonth();
    var grid = el('div', { class: 'cal-month', role: 'grid', 'aria-label': rangeTitle() });
    var head = el('div', { class: 'cal-month-head', role: 'row' });
    WEEKDAYS.forEach(function (d) { head.appendChild(el('div', { class: 'cal-wd', role: 'columnheader', text: d })); });
    grid.appendChild(head);
    var row;
    for (var i = 0; i < r.days; i++) {
      if (i % 7 === 0) { row = el('div', { class: 'cal-month-row', role: 'row' }); grid.appendChild(row); }
      var day = addDays(r.start, i), key = dayKey(day);
      var cell = el('div', {
        class: 'cal-cell' + (day.getUTCMonth() !== month ? ' is-other' : '') + (sameDay(day, today) ? ' is-today' : ''),
        role: 'gridcell', tabindex: '-1', 'data-slot': key, 'data-date': key,
        'aria-label': WEEKDAYS_LONG[day.getUTCDay()] + ', ' + brDate(day)
      });
      cell.appendChild(el('span', { class: 'cal-daynum', 'aria-hidden': 'true', text: String(day.getUTCDate()) }));
      var list = eventsOn(day), max = 3;
      list.slice(0, max).forEach(function (ev) { cell.appendChild(chip(ev)); });
      if (list.length > max) {
        cell.appendChild(el('button', { type: 'button', class: 'cal-more', 'data-goto-day': key, text: '+' + (list.length - max) + ' mais' }));
      }
      row.appendChild(cell);
    }
    root.appendChild(grid);
  }

  function renderTimeGrid() {
    var r = range(), today = startOfDay(now());
    var wrap = el('div', { class: 'cal-tg', style: '--cols: ' + r.days });
    var head = el('div', { class: 'cal-tg-head' }, el('div', { class: 'cal-tg-gutter' }));
    var allday = el('div', { class: 'cal-tg-allday' }, el('div', { class: 'cal-tg-gutter text-xs faint', text: 'dia todo' }));
    var body = el('div', { class: 'cal-tg-body', role: 'grid', 'aria-label': rangeTitle() });
    var hours = el('div', { class: 'cal-tg-hours', 'aria-hidden': 'true' });
    for (var h = 0; h < 24; h++) hours.appendChild(el('div', { class: 'cal-tg-hour', text: pad(h) + ':00' }));
    body.appendChild(hours);
    for (var i = 0; i < r.days; i++) {
      var day = addDays(r.start, i), key = dayKey(day);
      head.appendChild(el('button', { type: 'button', class: 'cal-tg-day' + (sameDay(day, today) ? ' is-today' : ''), 'data-goto-day': key, tabindex: '-1' },
        el('span', { class: 'cal-wd', text: WEEKDAYS[day.getUTCDay()] }), ' ', el('span', { class: 'cal-tg-num', text: pad(day.getUTCDate()) + '/' + pad(day.getUTCMonth() + 1) })));
      var ad = el('div', { class: 'cal-tg-adcell', 'data-date': key, 'data-allday': '1' });
      var col = el('div', { class: 'cal-tg-col', role: 'row', 'data-date': key });
      for (var s = 0; s < 24; s++) {
        col.appendChild(el('div', { class: 'cal-slot', role: 'gridcell', tabindex: '-1', 'data-slot': key + 'T' + pad(s), 'data-date': key, 'data-hour': String(s),
          'aria-label': WEEKDAYS_LONG[day.getUTCDay()] + ', ' + brDate(day) + ', ' + pad(s) + ':00' }));
      }
      eventsOn(day).forEach(function (ev) {
        if (ev.allDay) { ad.appendChild(chip(ev)); return; }
        var from = Math.max(ev.s.getTime(), day.getTime()), to = Math.min(Math.max(ev.e.getTime(), ev.s.getTime() + 30 * 60000), day.getTime() + DAY);
        var top = (from - day.getTime()) / 3600000 * SLOT_PX, height = Math.max((to - from) / 3600000 * SLOT_PX, 20);
        var c = chip(ev, { block: true });
        c.style.top = top + 'px';
        c.style.height = height + 'px';
        col.appendChild(c);
      });
      if (sameDay(day, today)) {
        var n = now();
        col.appendChild(el('div', { class: 'cal-now', style: 'top: ' + ((n.getUTCHours() * 60 + n.getUTCMinutes()) / 60 * SLOT_PX) + 'px', 'aria-hidden': 'true' }));
      }
      allday.appendChild(ad);
      body.appendChild(col);
    }
    wrap.appendChild(head);
    wrap.appendChild(allday);
    var scroller = el('div', { class: 'cal-tg-scroll' }, body);
    wrap.appendChild(scroller);
    root.appendChild(wrap);
    scroller.scrollTop = 8 * SLOT_PX;
  }

  function renderList() {
    var r = range(), today = startOfDay(now()), any = false;
    var list = el('div', { class: 'cal-list' });
    for (var i = 0; i < r.days; i++) {
      var day = addDays(r.start, i), evs = eventsOn(day);
      if (!evs.length) continue;
      any = true;
      var key = dayKey(day);
      var group = el('section', { class: 'cal-list-day', 'aria-label': brDate(day) });
      group.appendChild(el('h3', { class: 'cal-list-date' + (sameDay(day, today) ? ' is-today' : '') },
        el('span', { text: sameDay(day, today) ? 'Hoje' : WEEKDAYS_LONG[day.getUTCDay()] }), ' ', el('span', { class: 'muted', text: brDate(day) })));
      evs.forEach(function (ev) {
        var when = ev.allDay ? 'Dia inteiro' : timeKey(ev.s) + (ev.e > ev.s && sameDay(ev.e, ev.s) ? ' – ' + timeKey(ev.e) : '');
        var b = el('button', { type: 'button', class: 'cal-list-item', 'data-event-id': ev.id, 'data-slot': key + '#' + ev.id, style: '--ev: ' + safeColor(ev.color) },
          el('span', { class: 'cal-list-time', text: when }),
          el('span', { class: 'cal-list-main' },
            el('span', { class: 'cal-list-title', text: ev.title }),
            el('span', { class: 'cal-list-sub text-xs muted', text: [ev.props.lead_name, ev.props.location].filter(Boolean).join(' · ') })),
          ev.props.synced ? el('span', { class: 'cal-synced', title: 'No Google Agenda', 'aria-label': 'No Google Agenda', text: 'G' }) : null);
        group.appendChild(b);
      });
      list.appendChild(group);
    }
    if (!any) {
      list.appendChild(el('div', { class: 'empty' },
        el('p', { class: 'empty-title', text: 'Nada marcado nos próximos ' + LIST_DAYS + ' dias' }),
        el('p', { class: 'empty-text', text: 'Use “Novo evento” para marcar uma reunião.' })));
    }
    root.appendChild(list);
  }

  // ---------- keyboard: one focusable slot at a time, arrows move it ----------
  function slots() { return Array.prototype.slice.call(root.querySelectorAll('[data-slot]')); }
  function restoreFocus() {
    var all = slots();
    if (!all.length) return;
    var target = null;
    if (state.focusKey) target = root.querySelector('[data-slot="' + state.focusKey + '"]');
    if (!target) {
      var key = dayKey(state.cursor);
      target = root.querySelector('[data-slot="' + key + '"]') || root.querySelector('[data-slot^="' + key + 'T08"]') || all[0];
    }
    all.forEach(function (s) { s.tabIndex = -1; });
    target.tabIndex = 0;
    if (state.wantFocus) target.focus();
    state.wantFocus = false;
  }
  function focusSlot(s) {
    slots().forEach(function (x) { x.tabIndex = -1; });
    s.tabIndex = 0;
    s.focus();
    state.focusKey = s.getAttribute('data-slot');
  }
  root.addEventListener('keydown', function (e) {
    var slot = e.target.closest && e.target.closest('[data-slot]');
    if (!slot || e.target !== slot) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      if (slot.classList.contains('cal-list-item')) openEvent(slot.getAttribute('data-event-id'));
      else createAt(slot);
      return;
    }
    var dx = { ArrowLeft: -1, ArrowRight: 1 }[e.key] || 0;
    var dy = { ArrowUp: -1, ArrowDown: 1 }[e.key] || 0;
    if (!dx && !dy) return;
    e.preventDefault();
    var date = parseDay(slot.getAttribute('data-date'));
    if (state.view === 'list') {
      var all = slots(), i = all.indexOf(slot) + (dy || dx);
      if (all[i]) focusSlot(all[i]);
      return;
    }
    var hour = slot.hasAttribute('data-hour') ? Number(slot.getAttribute('data-hour')) : null;
    var nextDate = date, nextHour = hour;
    if (state.view === 'month') nextDate = addDays(date, dx + dy * 7);
    else { nextDate = addDays(date, dx); nextHour = Math.min(23, Math.max(0, hour + dy)); }
    var key = dayKey(nextDate) + (nextHour === null ? '' : 'T' + pad(nextHour));
    var found = root.querySelector('[data-slot="' + key + '"]');
    if (found) { focusSlot(found); return; }
    // past the edge: the view follows
    state.cursor = nextDate;
    state.focusKey = key;
    state.wantFocus = true;
    load().then(function () {
      var f = root.querySelector('[data-slot="' + key + '"]');
      if (f) focusSlot(f);
    });
  });

  // ---------- clicks ----------
  root.addEventListener('click', function (e) {
    var evBtn = e.target.closest('[data-event-id]');
    if (evBtn) { openEvent(evBtn.getAttribute('data-event-id')); return; }
    var go = e.target.closest('[data-goto-day]');
    if (go) { state.cursor = parseDay(go.getAttribute('data-goto-day')); setView('day'); return; }
    var slot = e.target.closest('[data-slot]');
    if (slot) { focusSlot(slot); createAt(slot); return; }
    var ad = e.target.closest('[data-allday]');
    if (ad) openNew({ date: parseDay(ad.getAttribute('data-date')), allDay: true });
  });

  function createAt(slot) {
    var date = parseDay(slot.getAttribute('data-date'));
    if (slot.hasAttribute('data-hour')) openNew({ date: date, hour: Number(slot.getAttribute('data-hour')) });
    else openNew({ date: date, hour: 9 });
  }

  // ---------- drag and drop ----------
  var dragId = null;
  root.addEventListener('dragstart', function (e) {
    var b = e.target.closest && e.target.closest('[data-event-id]');
    if (!b) return;
    dragId = b.getAttribute('data-event-id');
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', dragId);
  });
  root.addEventListener('dragover', function (e) {
    if (dragId && e.target.closest('[data-date]')) { e.preventDefault(); e.dataTransfer.dropEffect = 'move'; }
  });
  root.addEventListener('drop', function (e) {
    var target = e.target.closest('[data-date]');
    if (!dragId || !target) return;
    e.preventDefault();
    var ev = find(dragId);
    dragId = null;
    if (!ev) return;
    var date = parseDay(target.getAttribute('data-date'));
    var hour = target.hasAttribute('data-hour') ? Number(target.getAttribute('data-hour')) : null;
    moveTo(ev, date, hour === null ? null : hour * 60);
  });
  root.addEventListener('dragend', function () { dragId = null; });

  function find(id) {
    for (var i = 0; i < state.events.length; i++) if (String(state.events[i].id) === String(id)) return state.events[i];
    return null;
  }

  // The body that puts the event at `date` (and `minutes` past midnight, or its own time),
  // keeping its length.
  function movedBody(ev, date, minutes) {
    var len = ev.e - ev.s;
    if (ev.allDay) {
      var s = startOfDay(date);
      return { start: dayKey(s), end: dayKey(new Date(s.getTime() + Math.max(len, DAY))) };
    }
    var m = minutes === null || minutes === undefined ? ev.s.getUTCHours() * 60 + ev.s.getUTCMinutes() : minutes;
    var start = new Date(startOfDay(date).getTime() + m * 60000);
    var end = new Date(start.getTime() + len);
    return { start: dayKey(start) + 'T' + timeKey(start), end: dayKey(end) + 'T' + timeKey(end) };
  }
  function moveTo(ev, date, minutes) {
    var before = { start: ev.raw.start, end: ev.raw.end };
    var body = movedBody(ev, date, minutes);
    if (body.start === before.start) return Promise.resolve();
    return save(ev.id, body).then(function (r) {
      var t = syncToast(r, 'Evento movido para ' + brDate(parseStored(body.start)) + '.');
      if (t) {
        var undo = el('button', { type: 'button', class: 'btn btn-sm', text: 'Desfazer' });
        undo.addEventListener('click', function () { save(ev.id, before).then(load); t.remove(); });
        t.insertBefore(undo, t.lastChild);
      }
      return load();
    }, function (err) { B.toast(B.errorText(err), 'error'); });
  }

  function save(id, body) {
    return id ? B.api('PUT', '/api/calendar/events/' + id, body) : B.api('POST', '/api/calendar/events', body);
  }
  function syncToast(r, text) {
    if (r && r.google === 'falhou') return B.toast(text + ' O Google Agenda recusou a cópia: ela não foi atualizada lá.', 'error');
    return B.toast(text);
  }

  // ---------- the modal ----------
  var dlg = document.getElementById('cal-modal');
  var form = document.getElementById('cal-form');
  var errBox = form.querySelector('[data-cal-error]');
  var leadField = form.querySelector('[data-lead-field]');
  var current = null;  // the event being edited, or null for a new one
  var leadId = null;

  function paintColors(selected) {
    var box = form.querySelector('[data-colors]');
    box.textContent = '';
    var list = COLORS.slice();
    if (selected && list.indexOf(selected) < 0) list.push(selected);
    list.forEach(function (c, i) {
      var id = 'cal-color-' + i;
      var input = el('input', { type: 'radio', name: 'color', value: c, id: id, class: 'cal-color-input' });
      input.checked = c === selected;
      box.appendChild(input);
      box.appendChild(el('label', { for: id, class: 'cal-color', style: '--ev: ' + safeColor(c), title: c }, el('span', { class: 'sr-only', text: 'Cor ' + c })));
    });
  }
  function setAllDay(on) {
    form.allDay.checked = on;
    form.querySelectorAll('[data-time-field]').forEach(function (f) { f.hidden = on; });
  }
  form.allDay.addEventListener('change', function () { setAllDay(form.allDay.checked); });
  function setLead(id, name) {
    leadId = id || null;
    leadField.hidden = !leadId;
    leadField.querySelector('[data-lead-name]').textContent = name || '';
  }
  form.querySelector('[data-lead-clear]').addEventListener('click', function () { setLead(null, ''); });

  function showError(msg) { errBox.textContent = msg; errBox.hidden = !msg; }

  function openNew(opts) {
    current = null;
    form.reset();
    showError('');
    document.getElementById('cal-modal-title').textContent = 'Novo evento';
    var date = opts.date || startOfDay(now());
    var hour = opts.hour === undefined ? 9 : opts.hour;
    form.start_date.value = brDate(date);
    form.end_date.value = brDate(date);
    form.start_time.value = pad(hour) + ':00';
    form.end_time.value = pad(Math.min(hour + 1, 23)) + ':' + (hour + 1 > 23 ? '59' : '00');
    setAllDay(!!opts.allDay);
    paintColors(COLORS[0]);
    setLead(opts.leadId, opts.leadName);
    if (opts.title) form.title.value = opts.title;
    form.querySelector('[data-cal-delete]').hidden = true;
    form.querySelector('[data-cal-move]').hidden = true;
    var note = form.querySelector('[data-cal-owner-note]');
    note.hidden = state.owner === me;
    note.textContent = 'O evento é criado na sua agenda.';
    B.modal(dlg);
  }

  function openEvent(id) {
    var ev = find(id);
    if (!ev) return;
    current = ev;
    form.reset();
    showError('');
    document.getElementById('cal-modal-title').textContent = 'Editar evento';
    form.title.value = ev.title;
    setAllDay(ev.allDay);
    form.start_date.value = brDate(ev.s);
    form.start_time.value = timeKey(ev.s);
    if (ev.allDay) {
      form.end_date.value = brDate(addDays(ev.e, -1));
    } else {
      form.end_date.value = brDate(ev.e);
      form.end_time.value = timeKey(ev.e);
    }
    form.location.value = ev.props.location || '';
    form.meeting_link.value = ev.props.meeting_link || '';
    form.attendees.value = (ev.props.attendees || []).join(', ');
    form.description.value = ev.props.description || '';
    paintColors(ev.color);
    setLead(ev.props.lead_id, ev.props.lead_name);
    form.querySelector('[data-cal-delete]').hidden = false;
    form.querySelector('[data-cal-move]').hidden = false;
    var note = form.querySelector('[data-cal-owner-note]');
    note.hidden = Number(ev.props.user_id) === me;
    note.textContent = 'Agenda de ' + (ev.props.owner_name || '') + '.';
    B.modal(dlg);
  }

  function formBody() {
    var allDay = form.allDay.checked;
    var sd = parseBr(form.start_date.value);
    if (!sd) return { error: 'Data de início inválida.', field: form.start_date };
    var ed = form.end_date.value.trim() ? parseBr(form.end_date.value) : sd;
    if (!ed) return { error: 'Data de término inválida.', field: form.end_date };
    var body = {
      title: form.title.value.trim(),
      allDay: allDay,
      location: form.location.value.trim(),
      meeting_link: form.meeting_link.value.trim(),
      description: form.description.value,
      attendees: form.attendees.value.split(/[,;\s]+/).map(function (x) { return x.trim(); }).filter(Boolean),
      lead_id: leadId
    };
    var color = form.querySelector('input[name=color]:checked');
    if (color) body.color = color.value;
    if (!body.title) return { error: 'Título obrigatório', field: form.title };
    if (ed < sd) return { error: 'O término não pode ser antes do início.', field: form.end_date };
    if (allDay) {
      body.start = dayKey(sd);
      body.end = dayKey(addDays(ed, 1));
      return { body: body };
    }
    var st = form.start_time.value.trim() ? parseClock(form.start_time.value) : '09:00';
    if (!st) return { error: 'Hora de início inválida: use hh:mm.', field: form.start_time };
    var et = form.end_time.value.trim() ? parseClock(form.end_time.value) : st;
    if (!et) return { error: 'Hora de término inválida: use hh:mm.', field: form.end_time };
    body.start = dayKey(sd) + 'T' + st;
    body.end = dayKey(ed) + 'T' + et;
    return { body: body };
  }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var built = formBody();
    if (built.error) { showError(built.error); if (built.field) built.field.focus(); return; }
    var btn = form.querySelector('button[type=submit]');
    B.busy(btn, save(current && current.id, built.body)).then(function (r) {
      dlg.close('saved');
      syncToast(r, current ? 'Evento salvo.' : 'Evento criado.');
      if (!current) {
        state.cursor = startOfDay(parseStored(built.body.start));
        if (state.owner !== me && ownerSelect) { state.owner = me; ownerSelect.value = String(me); }
      }
      return load();
    }, function (err) { showError(B.errorText(err)); });
  });

  form.querySelector('[data-cal-delete]').addEventListener('click', function () {
    if (!current) return;
    var ev = current;
    B.confirm('Excluir “' + ev.title + '”?', { confirmLabel: 'Excluir', danger: true }).then(function (ok) {
      if (!ok) return;
      B.api('DELETE', '/api/calendar/events/' + ev.id).then(function (r) {
        dlg.close('deleted');
        if (r && r.google === 'falhou') B.toast('Evento excluído aqui, mas o Google Agenda recusou: ele continua lá.', 'error');
        else B.toast('Evento excluído.');
        load();
      }, function (err) { showError(B.errorText(err)); });
    });
  });

  // "Mover para…": the keyboard's way to drag.
  var moveDlg = document.getElementById('cal-move-modal');
  var moveForm = document.getElementById('cal-move-form');
  var moving = null;
  form.querySelector('[data-cal-move]').addEventListener('click', function () {
    if (!current) return;
    moving = current;
    dlg.close('');
    moveForm.reset();
    moveForm.querySelector('[data-move-what]').textContent = moving.title;
    moveForm.date.value = brDate(moving.s);
    moveForm.time.value = timeKey(moving.s);
    moveForm.querySelector('[data-time-field]').hidden = moving.allDay;
    B.modal(moveDlg);
  });
  moveForm.addEventListener('submit', function (e) {
    e.preventDefault();
    var date = parseBr(moveForm.date.value);
    if (!moving) return;
    if (!date) { B.toast('Data inválida: use dd/mm/aaaa.', 'error'); moveForm.date.focus(); return; }
    var minutes = null;
    if (!moving.allDay && moveForm.time.value.trim()) {
      var t = parseClock(moveForm.time.value);
      if (!t) { B.toast('Hora inválida: use hh:mm.', 'error'); moveForm.time.focus(); return; }
      minutes = +t.slice(0, 2) * 60 + +t.slice(3);
    }
    var ev = moving;
    B.busy(moveForm.querySelector('button[type=submit]'), moveTo(ev, date, minutes)).then(function () { moveDlg.close('moved'); });
  });

  // ---------- toolbar ----------
  function setView(v) {
    state.view = v;
    state.focusKey = null;
    try { localStorage.setItem('brenvo:agenda:view', v); } catch (e) { /* storage blocked */ }
    load();
  }
  function step(dir) {
    var c = state.cursor;
    if (state.view === 'month') state.cursor = W(c.getUTCFullYear(), c.getUTCMonth() + dir, 1);
    else if (state.view === 'week') state.cursor = addDays(c, 7 * dir);
    else if (state.view === 'list') state.cursor = addDays(c, LIST_DAYS * dir);
    else state.cursor = addDays(c, dir);
    state.focusKey = null;
    load();
  }
  document.querySelector('[data-cal-today]').addEventListener('click', function () { state.cursor = startOfDay(now()); state.focusKey = null; load(); });
  document.querySelector('[data-cal-prev]').addEventListener('click', function () { step(-1); });
  document.querySelector('[data-cal-next]').addEventListener('click', function () { step(1); });
  var tabs = Array.prototype.slice.call(document.querySelectorAll('[data-cal-view]'));
  tabs.forEach(function (t, i) {
    t.addEventListener('click', function () { setView(t.getAttribute('data-cal-view')); });
    t.addEventListener('keydown', function (e) {
      var d = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
      if (!d) return;
      e.preventDefault();
      var n = tabs[(i + d + tabs.length) % tabs.length];
      n.focus();
      setView(n.getAttribute('data-cal-view'));
    });
  });
  document.querySelector('[data-cal-new]').addEventListener('click', function () {
    openNew({ date: state.view === 'month' ? startOfDay(now()) : state.cursor, hour: 9 });
  });
  if (ownerSelect) ownerSelect.addEventListener('change', function () { state.owner = Number(ownerSelect.value); load(); });

  // ---------- Google box ----------
  var importBtn = document.querySelector('[data-gcal-import]');
  if (importBtn) importBtn.addEventListener('click', function () {
    B.busy(importBtn, B.api('POST', '/api/calendar/google/import', {})).then(function (r) {
      var n = Number(r.imported) || 0;
      B.toast(n === 0 ? 'Nenhum evento novo no Google Agenda.' : n === 1 ? '1 evento importado.' : n + ' eventos importados.');
      if (state.owner === me) load();
    }, function (err) { B.toast(B.errorText(err), 'error'); });
  });
  if (window.BrenvoLive && window.BrenvoLive.bindNotifyButton) window.BrenvoLive.bindNotifyButton(document.querySelector('[data-notify]'));

  // ---------- start ----------
  try {
    var saved = localStorage.getItem('brenvo:agenda:view');
    if (saved && !narrow.matches && ['month', 'week', 'day', 'list'].indexOf(saved) >= 0) state.view = saved;
  } catch (e) { /* storage blocked */ }
  var params = new URLSearchParams(location.search);
  load().then(function () {
    // "Agendar" from a lead's drawer opens a new event for it.
    if (params.get('lead_id')) {
      openNew({ date: startOfDay(now()), hour: Math.min(now().getUTCHours() + 1, 23), leadId: Number(params.get('lead_id')), leadName: params.get('lead_name') || '', title: params.get('title') || '' });
      history.replaceState(null, '', location.pathname);
    }
  });
})();
