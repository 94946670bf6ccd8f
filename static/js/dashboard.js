/* The project dashboard: draws every chart from the figures the page carries (never
 * from numbers worked out here), each with its empty state and a table of the same
 * numbers, and saves CAC and ticket in place, showing the ratios the server answers. */
(function () {
  'use strict';
  var B = window.Brenvo;
  var root = document.getElementById('dashboard');
  var dataEl = document.getElementById('dashboard-data');
  if (!root || !dataEl || !B) return;
  var data;
  try { data = JSON.parse(dataEl.textContent); } catch (e) { data = {}; }
  var pid = root.getAttribute('data-project-id');
  var HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
  var numFmt = new Intl.NumberFormat('pt-BR');
  var dec1 = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  var monthFmt = new Intl.DateTimeFormat('pt-BR', { month: 'short', year: '2-digit', timeZone: 'UTC' });
  var dayFmt = new Intl.DateTimeFormat('pt-BR', { day: '2-digit', month: '2-digit', year: 'numeric', timeZone: 'UTC' });
  var still = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  var charts = [];

  function list(key) { return Array.isArray(data[key]) ? data[key] : []; }
  function n(v) { var x = Number(v); return isFinite(x) ? x : 0; }
  function leads(v) { return numFmt.format(n(v)) + (n(v) === 1 ? ' lead' : ' leads'); }
  function utcDate(s) {
    var p = String(s).split('-');
    return new Date(Date.UTC(+p[0], (+p[1] || 1) - 1, +p[2] || 1));
  }
  function monthLabel(s) { return monthFmt.format(utcDate(s)).replace('.', ''); }
  function short(s, max) {
    var chars = Array.from(String(s));
    return chars.length > max ? chars.slice(0, max - 1).join('') + '…' : chars.join('');
  }
  // A board move records "crm_move_by={name}" as its reason.
  function reasonLabel(r) {
    var m = /^crm_move_by=(.*)$/.exec(String(r));
    return m ? 'Movido no quadro' + (m[1] ? ' por ' + m[1] : '') : String(r);
  }

  // ---------- theme ----------
  function token(name, fallback) {
    return (getComputedStyle(document.documentElement).getPropertyValue(name) || '').trim() || fallback;
  }
  function theme() {
    return {
      text: token('--text-2', '#535c67'), grid: token('--border', '#e2e5e9'), surface: token('--surface', '#fff'),
      accent: token('--accent', '#00a846'), danger: token('--danger', '#c52a2a'), warning: token('--warning', '#b25e00'),
      info: token('--info', '#1f63c6')
    };
  }
  // Distinct hues of middle lightness, readable on both the light and the dark surface.
  var PALETTE = ['#2f7de1', '#14a05a', '#e0a100', '#d9534f', '#8e5bd8', '#159a9c', '#d65c99', '#7d8b99'];

  function baseOptions(t, extra) {
    var o = {
      responsive: true,
      maintainAspectRatio: false,
      animation: still ? false : { duration: 250 },
      locale: 'pt-BR',
      plugins: { legend: { display: false }, tooltip: { callbacks: {} } },
      scales: {}
    };
    return Object.assign(o, extra || {});
  }
  function axes(t, horizontal, ticks) {
    var value = { beginAtZero: true, grid: { color: t.grid }, border: { display: false }, ticks: Object.assign({ color: t.text, precision: 0 }, ticks || {}) };
    var cat = { grid: { display: false }, border: { color: t.grid }, ticks: { color: t.text, autoSkip: !horizontal } };
    return horizontal ? { x: value, y: cat } : { x: cat, y: value };
  }

  // ---------- chart cards ----------
  function card(name) { return root.querySelector('[data-chart="' + name + '"]'); }

  function fillTable(section, rows) {
    var body = section.querySelector('[data-table] tbody');
    if (!body) return;
    body.textContent = '';
    rows.forEach(function (r) {
      body.appendChild(B.el('tr', null, B.el('td', { text: r[0] }), B.el('td', { class: 'num', text: r[1] })));
    });
  }

  function showEmpty(section, empty) {
    var box = section.querySelector('[data-canvas]');
    var msg = section.querySelector('[data-empty]');
    var details = section.querySelector('.dash-data');
    if (box) box.hidden = empty;
    if (msg) msg.hidden = !empty;
    if (details) details.hidden = empty;
    section.classList.toggle('is-empty', empty);
  }

  function draw(name, config, summary) {
    var section = card(name);
    var canvas = section && section.querySelector('canvas');
    if (!canvas || typeof Chart === 'undefined') return null;
    if (summary) canvas.setAttribute('aria-label', summary);
    var chart = new Chart(canvas, config);
    charts.push({ chart: chart, name: name });
    section.setAttribute('data-drawn', '');
    return chart;
  }

  function describe(title, labels, values, unit) {
    var parts = labels.map(function (l, i) { return l + ': ' + values[i] + unit; });
    return title + '. ' + parts.join('; ') + '.';
  }

  function monthly(t) {
    var rows = list('monthly');
    var s = card('monthly');
    showEmpty(s, rows.length === 0);
    if (!rows.length) return;
    var labels = rows.map(function (r) { return monthLabel(r.month); });
    var values = rows.map(function (r) { return n(r.count); });
    fillTable(s, rows.map(function (r, i) { return [labels[i], numFmt.format(values[i])]; }));
    var o = baseOptions(t);
    o.scales = axes(t, false);
    o.plugins.tooltip.callbacks.label = function (c) { return leads(c.parsed.y); };
    draw('monthly', {
      type: 'bar',
      data: { labels: labels, datasets: [{ label: 'Leads', data: values, backgroundColor: t.accent, borderRadius: 4, maxBarThickness: 48 }] },
      options: o
    }, describe('Leads por mês', labels, values.map(function (v) { return numFmt.format(v); }), ''));
  }

  function funnel(t) {
    var s = card('stages');
    var stages = list('stages');
    var fromBoard = stages.length > 0;
    // A board never opened has no columns yet: the leads' own stages stand in.
    var rows = fromBoard ? stages.map(function (c) { return { label: c.label, n: n(c.count), color: c.color }; })
      : list('pipeline').map(function (p) { return { label: p.label || p.status, n: n(p.n), color: '' }; });
    if (!fromBoard && rows.length) {
      var sub = s.querySelector('[data-stages-sub]');
      if (sub) sub.textContent = 'O quadro ainda não foi aberto: leads por etapa registrada';
    }
    var total = rows.reduce(function (a, r) { return a + r.n; }, 0);
    showEmpty(s, total === 0);
    if (!total) return;
    var labels = rows.map(function (r) { return short(r.label, 22); });
    fillTable(s, rows.map(function (r) { return [r.label, numFmt.format(r.n)]; }));
    var o = baseOptions(t, { indexAxis: 'y' });
    o.scales = axes(t, true);
    o.plugins.tooltip.callbacks.title = function (items) { return rows[items[0].dataIndex].label; };
    o.plugins.tooltip.callbacks.label = function (c) { return leads(c.parsed.x); };
    s.querySelector('[data-canvas]').style.setProperty('--rows', String(rows.length));
    draw('stages', {
      type: 'bar',
      data: { labels: labels, datasets: [{ label: 'Leads', data: rows.map(function (r) { return r.n; }),
        backgroundColor: rows.map(function (r, i) { return HEX.test(r.color) ? r.color : PALETTE[i % PALETTE.length]; }),
        borderRadius: 4, maxBarThickness: 28 }] },
      options: o
    }, describe('Funil por etapa', rows.map(function (r) { return r.label; }), rows.map(function (r) { return numFmt.format(r.n); }), ''));
  }

  function sources(t) {
    var rows = list('sources');
    var s = card('sources');
    showEmpty(s, rows.length === 0);
    if (!rows.length) return;
    var full = rows.map(function (r) { return String(r.source); });
    var values = rows.map(function (r) { return n(r.count); });
    fillTable(s, rows.map(function (r, i) { return [full[i], numFmt.format(values[i])]; }));
    var narrow = window.matchMedia('(max-width: 600px)').matches;
    var o = baseOptions(t, { cutout: '58%' });
    o.plugins.legend = { display: true, position: narrow ? 'bottom' : 'right',
      labels: { color: t.text, boxWidth: 12, boxHeight: 12, padding: 10,
        generateLabels: function (chart) {
          var items = Chart.overrides.doughnut.plugins.legend.labels.generateLabels(chart);
          items.forEach(function (it) { it.text = short(full[it.index], 24); it.fontColor = t.text; });
          return items;
        } } };
    o.plugins.tooltip.callbacks.title = function (items) { return full[items[0].dataIndex]; };
    o.plugins.tooltip.callbacks.label = function (c) { return leads(c.parsed); };
    draw('sources', {
      type: 'doughnut',
      data: { labels: full, datasets: [{ data: values, backgroundColor: PALETTE.slice(0, rows.length), borderColor: t.surface, borderWidth: 2 }] },
      options: o
    }, describe('Origens dos leads', full, values.map(function (v) { return numFmt.format(v); }), ''));
  }

  function losses(t) {
    var rows = list('losses');
    var s = card('losses');
    showEmpty(s, rows.length === 0);
    if (!rows.length) return;
    var full = rows.map(function (r) { return reasonLabel(r.reason); });
    var values = rows.map(function (r) { return n(r.count); });
    fillTable(s, rows.map(function (r, i) { return [full[i], numFmt.format(values[i])]; }));
    var o = baseOptions(t, { indexAxis: 'y' });
    o.scales = axes(t, true);
    o.plugins.tooltip.callbacks.title = function (items) { return full[items[0].dataIndex]; };
    o.plugins.tooltip.callbacks.label = function (c) { return numFmt.format(c.parsed.x) + (c.parsed.x === 1 ? ' vez' : ' vezes'); };
    draw('losses', {
      type: 'bar',
      data: { labels: full.map(function (l) { return short(l, 26); }), datasets: [{ label: 'Perdas', data: values, backgroundColor: t.danger, borderRadius: 4, maxBarThickness: 28 }] },
      options: o
    }, describe('Motivos de perda', full, values.map(function (v) { return numFmt.format(v); }), ''));
  }

  function stageTime(t) {
    var rows = list('stage_time');
    var s = card('stage_time');
    showEmpty(s, rows.length === 0);
    if (!rows.length) return;
    var full = rows.map(function (r) { return String(r.label || r.stage); });
    var values = rows.map(function (r) { return n(r.hours); });
    fillTable(s, rows.map(function (r, i) { return [full[i], dec1.format(values[i])]; }));
    var o = baseOptions(t, { indexAxis: 'y' });
    o.scales = axes(t, true, { precision: undefined, callback: function (v) { return numFmt.format(v) + ' h'; } });
    o.plugins.tooltip.callbacks.title = function (items) { return full[items[0].dataIndex]; };
    o.plugins.tooltip.callbacks.label = function (c) { return dec1.format(c.parsed.x) + ' h em média'; };
    draw('stage_time', {
      type: 'bar',
      data: { labels: full.map(function (l) { return short(l, 22); }), datasets: [{ label: 'Horas', data: values, backgroundColor: t.info, borderRadius: 4, maxBarThickness: 28 }] },
      options: o
    }, describe('Tempo médio por etapa', full, values.map(function (v) { return dec1.format(v); }), ' h'));
  }

  // ---------- heat map: a column per week, a row per weekday, the last 365 days ----------
  function heatmap() {
    var s = card('heatmap');
    var grid = s && s.querySelector('[data-heat]');
    if (!grid) return;
    var rows = list('heatmap');
    showEmpty(s, rows.length === 0);
    if (!rows.length) return;
    var byDay = {};
    var max = 0, total = 0, best = null;
    rows.forEach(function (r) {
      var v = n(r.count);
      byDay[r.date] = v;
      total += v;
      if (v > max) { max = v; best = r.date; }
    });
    fillTable(s, rows.slice().reverse().map(function (r) { return [dayFmt.format(utcDate(r.date)), numFmt.format(n(r.count))]; }));
    var todayText = root.getAttribute('data-today') || rows[rows.length - 1].date;
    var end = utcDate(todayText);
    var start = new Date(end.getTime() - 365 * 86400000);
    // Weeks start on Sunday, as Brazilian calendars do.
    var first = new Date(start.getTime() - start.getUTCDay() * 86400000);
    grid.textContent = '';
    var frag = document.createDocumentFragment();
    for (var d = first; d <= end; d = new Date(d.getTime() + 86400000)) {
      var key = d.toISOString().slice(0, 10);
      var cell = B.el('span', { class: 'dash-heat-cell' });
      if (d < start) { cell.classList.add('is-out'); frag.appendChild(cell); continue; }
      var v = byDay[key] || 0;
      var level = v === 0 ? 0 : Math.min(4, Math.ceil(v / max * 4));
      cell.classList.add('dash-heat-l' + level);
      cell.setAttribute('data-date', key);
      cell.setAttribute('data-count', String(v));
      cell.title = dayFmt.format(d) + ': ' + leads(v);
      frag.appendChild(cell);
    }
    grid.appendChild(frag);
    grid.setAttribute('aria-label', 'Leads por dia nos últimos 365 dias: ' + leads(total) + ' no total' +
      (best ? '; o dia com mais foi ' + dayFmt.format(utcDate(best)) + ', com ' + leads(max) : '') + '.');
    s.setAttribute('data-drawn', '');
    var wrap = grid.parentNode;
    wrap.scrollLeft = wrap.scrollWidth;  // the newest weeks first in view on a narrow screen
  }

  function drawAll() {
    charts.forEach(function (c) { c.chart.destroy(); });
    charts = [];
    if (typeof Chart !== 'undefined') {
      var t = theme();
      Chart.defaults.color = t.text;
      Chart.defaults.borderColor = t.grid;
      Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
      monthly(t);
      funnel(t);
      sources(t);
      losses(t);
      stageTime(t);
    }
    heatmap();
  }

  // ---------- finance ----------
  function finance() {
    var box = root.querySelector('[data-finance]');
    var form = box && box.querySelector('[data-finance-form]');
    if (!form) return;
    var error = form.querySelector('[data-finance-error]');
    var inputs = { cac_value: form.querySelector('[name="cac_value"]'), ticket_medio: form.querySelector('[name="ticket_medio"]') };
    function clear() {
      error.textContent = '';
      Object.keys(inputs).forEach(function (k) { inputs[k].removeAttribute('aria-invalid'); });
    }
    form.addEventListener('input', clear);
    // "Usar este valor": the average ticket of the won deals becomes the typed one, saved.
    var use = form.querySelector('[data-ticket-use]');
    if (use) use.addEventListener('click', function () {
      inputs.ticket_medio.value = form.querySelector('[data-ticket-real]').getAttribute('data-ticket-real');
      clear();
      form.requestSubmit();
    });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      clear();
      var body = { cac_value: inputs.cac_value.value, ticket_medio: inputs.ticket_medio.value };
      var btn = form.querySelector('[data-finance-save]');
      B.busy(btn, B.api('POST', '/api/projects/' + pid + '/finance', body)).then(function (res) {
        var f = res.fmt || {};
        box.querySelector('[data-fin="ratio_ltv_cac"]').textContent = f.ratio_ltv_cac || '0,0:1';
        box.querySelector('[data-fin="roi_medio"]').textContent = f.roi_medio || '0 %';
        box.querySelector('[data-fin-hint]').hidden = !!f.has_cac;
        inputs.cac_value.value = f.cac_edit || '';
        inputs.ticket_medio.value = f.ltv_edit || '';
        B.toast('Finanças salvas.');
      }, function (err) {
        var msg = B.errorText(err);
        error.textContent = msg;
        var field = /^Ticket/.test(msg) ? inputs.ticket_medio : /^CAC/.test(msg) ? inputs.cac_value : null;
        if (field) { field.setAttribute('aria-invalid', 'true'); field.focus(); }
        B.toast(msg, 'error');
      });
    });
  }

  function init() {
    drawAll();
    finance();
    // The "system" theme follows the computer's: the charts take the new colours.
    if (window.matchMedia) {
      var mq = window.matchMedia('(prefers-color-scheme: dark)');
      if (mq.addEventListener) mq.addEventListener('change', drawAll);
    }
    root.classList.add('is-ready');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
