/* The clone page's learning section, for the number whose tab is open: the history import
 * with the model's reading of the operator's style ("Usar esta análise" puts it in the
 * configuration form), the statistics, the clone's log and its recent activity. */
(function () {
  'use strict';
  var B = window.Brenvo;
  var C = window.BrenvoClone;
  var root = document.getElementById('clone-learning');
  if (!root || !B || !C) return;

  var PAGE = 25;
  var REFRESH_MS = 30000;
  var api = '/api/projects/' + encodeURIComponent(C.projectId) + '/clone/';
  var $ = function (id) { return document.getElementById(id); };

  var state = { instance: '', offset: 0, total: 0, analysis: null, analysisFor: '', loadedFor: '' };

  // ---------- formats ----------
  function plural(n, one, many) { return B.number(n) + ' ' + (n === 1 ? one : many); }
  function phone(p) {
    var d = String(p || '').replace(/\D/g, '');
    if (d.length >= 12 && d.slice(0, 2) === '55') {
      var local = d.slice(4);
      return '(' + d.slice(2, 4) + ') ' + local.slice(0, local.length - 4) + '-' + local.slice(-4);
    }
    return d || '—';
  }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  // A day picked on the page, as the log's UTC text: its first or its last second.
  function utcText(day, endOfDay) {
    if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return '';
    var p = day.split('-');
    var d = endOfDay ? new Date(+p[0], +p[1] - 1, +p[2], 23, 59, 59) : new Date(+p[0], +p[1] - 1, +p[2], 0, 0, 0);
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' ' +
      pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds());
  }
  function visible() { return C.section() === 'aprendizado' && !document.hidden; }
  function query(params) {
    var q = new URLSearchParams();
    Object.keys(params).forEach(function (k) { if (params[k] !== '' && params[k] !== null && params[k] !== undefined) q.set(k, params[k]); });
    return q.toString();
  }

  // ---------- statistics ----------
  function setStat(name, text) {
    root.querySelectorAll('[data-stat="' + name + '"]').forEach(function (el) { el.textContent = text; });
  }
  function renderStats(s) {
    var m = s.messages || {}, q = s.queue || {}, c = s.confidence || {};
    setStat('auto', B.number(m.auto || 0));
    setStat('last_7d', plural(m.last_7d || 0, 'nos últimos 7 dias', 'nos últimos 7 dias'));
    setStat('corrected', B.number(m.corrected || 0));
    setStat('corrected_rate', m.auto ? Math.round((m.corrected || 0) * 100 / m.auto) + '% das respostas' : 'nenhuma resposta ainda');
    setStat('human', B.number(m.human || 0));
    setStat('knowledge_items', B.number(s.knowledge_items || 0));
    setStat('pending', plural(q.pending || 0, 'aguardando', 'aguardando'));
    setStat('sent', plural(q.sent || 0, 'aprovada', 'aprovadas'));
    setStat('rejected', plural(q.rejected || 0, 'rejeitada', 'rejeitadas'));
    var dist = c.distribution || {};
    var bands = [['high', 'Alta (90 ou mais)'], ['medium', 'Média (70 a 89)'], ['low', 'Baixa (abaixo de 70)']];
    var total = bands.reduce(function (t, b) { return t + (dist[b[0]] || 0); }, 0);
    setStat('confidence_avg', total ? 'média ' + String(c.avg).replace('.', ',') + '%' : 'sem propostas ainda');
    var bar = root.querySelector('[data-bands]');
    var legend = root.querySelector('[data-band-legend]');
    bar.textContent = '';
    legend.textContent = '';
    var label = [];
    bands.forEach(function (b) {
      var n = dist[b[0]] || 0;
      if (n) bar.appendChild(B.el('span', { class: 'cl-band cl-band-' + b[0], style: 'flex-grow:' + n }));
      legend.appendChild(B.el('li', { class: 'is-' + b[0], 'data-band': b[0] }, b[1] + ': ' + B.number(n)));
      label.push(b[1] + ': ' + n);
    });
    bar.setAttribute('aria-label', 'Distribuição da confiança — ' + label.join(', '));
    var list = root.querySelector('[data-top-contacts]');
    list.textContent = '';
    (s.top_contacts || []).forEach(function (t) {
      list.appendChild(B.el('li', null, B.el('span', { class: 'cl-contact' }, phone(t.phone)),
        B.el('span', { class: 'muted' }, plural(t.count, 'resposta', 'respostas'))));
    });
    if (!list.children.length) list.appendChild(B.el('li', { class: 'muted' }, 'O clone ainda não respondeu ninguém por este número.'));
  }
  function loadStats() {
    var card = root.querySelector('.cl-stats');
    card.setAttribute('aria-busy', 'true');
    return B.api('GET', api + 'stats?' + query({ instance: state.instance }))
      .then(renderStats)
      .catch(function (e) { B.toast(B.errorText(e), 'error'); })
      .then(function () { card.setAttribute('aria-busy', 'false'); });
  }

  // ---------- history ----------
  function bubble(kind, label, text, textClass) {
    var has = text !== null && text !== undefined && String(text).trim() !== '';
    return B.el('div', { class: 'cl-bubble cl-bubble-' + kind },
      B.el('span', { class: 'cl-bubble-label' }, label),
      has ? B.el('span', { class: textClass || null }, String(text)) : B.el('span', { class: 'cl-bubble-none' }, 'sem mensagem antes'));
  }
  function historyItem(r) {
    var clone = r.generated_by === 'clone';
    var badge = r.was_corrected
      ? B.el('span', { class: 'badge badge-warning' }, 'Corrigida')
      : clone ? B.el('span', { class: 'badge badge-violet' }, 'Clone') : B.el('span', { class: 'badge badge-muted' }, 'Você');
    var exchange = B.el('div', { class: 'cl-exchange' }, bubble('in', 'Contato', r.message_in));
    if (r.was_corrected) {
      exchange.appendChild(bubble('out', 'Proposta do clone (não enviada)', r.message_out, 'cl-rejected'));
    } else {
      exchange.appendChild(bubble('out', clone ? 'Clone' : 'Você', r.message_out));
    }
    var item = B.el('li', { class: 'cl-entry', 'data-log-id': r.id },
      B.el('div', { class: 'cl-entry-meta' },
        B.el('time', { datetime: r.created_at }, B.dateTime(r.created_at)),
        B.el('span', { class: 'cl-contact' }, phone(r.contact_phone)), badge),
      exchange);
    if (r.was_corrected && r.correction) {
      item.appendChild(B.el('div', { class: 'cl-correction' }, bubble('out', 'Sua correção', r.correction)));
    }
    return item;
  }
  function filters() {
    var f = $('cl-history-filters');
    return {
      instance: state.instance,
      contact: f.elements.contact.value.trim(),
      generated_by: f.elements.generated_by.value,
      corrected: f.elements.corrected.checked ? '1' : '',
      from: utcText(f.elements.from.value, false),
      to: utcText(f.elements.to.value, true)
    };
  }
  function loadHistory() {
    var params = filters();
    params.limit = PAGE;
    params.offset = state.offset;
    var list = $('cl-history-list');
    list.setAttribute('aria-busy', 'true');
    return B.api('GET', api + 'history?' + query(params)).then(function (page) {
      list.textContent = '';
      (page.items || []).forEach(function (r) { list.appendChild(historyItem(r)); });
      state.total = page.total || 0;
      var empty = $('cl-history-empty');
      empty.hidden = list.children.length > 0;
      var filtered = params.contact || params.generated_by || params.corrected || params.from || params.to;
      empty.querySelector('[data-empty-text]').textContent = filtered
        ? 'Nenhuma mensagem com estes filtros. Mude os filtros ou clique em Limpar.'
        : 'Quando o clone responder, ou quando você importar o histórico, as mensagens aparecem aqui.';
      var first = state.total ? state.offset + 1 : 0;
      var last = state.offset + list.children.length;
      $('cl-history-range').textContent = state.total
        ? B.number(first) + '–' + B.number(last) + ' de ' + B.number(state.total)
        : '';
      $('cl-history-prev').disabled = state.offset <= 0;
      $('cl-history-next').disabled = last >= state.total;
    }).catch(function (e) {
      B.toast(B.errorText(e), 'error');
    }).then(function () { list.setAttribute('aria-busy', 'false'); });
  }

  // ---------- activity ----------
  function loadActivity() {
    return B.api('GET', api + 'activity/recent?' + query({ instance: state.instance, limit: 30 })).then(function (r) {
      var list = $('cl-activity-list');
      list.textContent = '';
      (r.entries || []).forEach(function (a) {
        list.appendChild(B.el('li', { class: 'cl-entry' },
          B.el('div', { class: 'cl-entry-meta' },
            B.el('time', { datetime: a.created_at }, B.dateTime(a.created_at)),
            B.el('span', { class: 'cl-contact' }, phone(a.phone))),
          B.el('div', { class: 'cl-activity-text' }, a.text)));
      });
      $('cl-activity-empty').hidden = list.children.length > 0;
    }).catch(function (e) { B.toast(B.errorText(e), 'error'); });
  }

  function loadAll() {
    state.loadedFor = state.instance;
    return Promise.all([loadStats(), loadHistory(), loadActivity()]);
  }

  // ---------- import ----------
  var form = $('cl-import-form');
  var result = $('cl-import-result');
  function showImport(r) {
    var summary = plural(r.chats_processed, 'conversa lida', 'conversas lidas') + ' · ' +
      plural(r.messages_found, 'resposta sua encontrada', 'respostas suas encontradas') + ' · ' +
      plural(r.imported, 'nova guardada', 'novas guardadas');
    if (r.messages_found > 0 && r.imported === 0) summary += ' (todas já estavam guardadas)';
    result.querySelector('[data-import-summary]').textContent = summary;
    var box = result.querySelector('[data-analysis]');
    var none = result.querySelector('[data-analysis-none]');
    state.analysis = r.analysis && typeof r.analysis === 'object' ? r.analysis : null;
    state.analysisFor = state.instance;
    box.hidden = !state.analysis;
    none.hidden = true;
    if (state.analysis) {
      box.querySelector('[data-analysis-persona]').textContent = String(state.analysis.persona_description || '—');
      box.querySelector('[data-analysis-notes]').textContent = String(state.analysis.personality_notes || '—');
    } else if (form.elements.analyze.checked) {
      none.hidden = false;
      none.textContent = 'Sem análise do estilo: a IA precisa de pelo menos 5 mensagens suas com mais de 3 letras e de um provedor de IA configurado em Configurações.';
    }
    result.hidden = false;
  }
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var input = form.elements.max_chats;
    var err = $('cl-max-chats-error');
    var n = Number(input.value);
    var bad = !/^\d+$/.test(String(input.value).trim()) || n < 1 || n > 60;
    input.setAttribute('aria-invalid', bad ? 'true' : 'false');
    err.hidden = !bad;
    err.textContent = bad ? 'Informe um número inteiro de 1 a 60.' : '';
    if (bad) { input.focus(); return; }
    var instance = state.instance;
    var button = $('cl-import-button');
    B.busy(button, B.api('POST', api + 'import-history', {
      instance_name: instance, max_chats: n, analyze: form.elements.analyze.checked
    })).then(function (r) {
      if (instance !== state.instance) return;
      showImport(r);
      B.toast(r.imported ? plural(r.imported, 'resposta guardada', 'respostas guardadas') + ' como exemplo.' : 'Nenhuma resposta nova para guardar.');
      state.offset = 0;
      loadStats();
      loadHistory();
    }).catch(function (e2) { B.toast(B.errorText(e2), 'error'); });
  });

  $('cl-use-analysis').addEventListener('click', function () {
    var config = $('clone-config-form');
    if (!state.analysis || !config) return;
    var fields = { persona_description: state.analysis.persona_description, personality_notes: state.analysis.personality_notes };
    Object.keys(fields).forEach(function (name) {
      var field = config.elements[name];
      if (!field || fields[name] === undefined || fields[name] === null) return;
      field.value = String(fields[name]);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.dispatchEvent(new Event('change', { bubbles: true }));
    });
    window.location.hash = 'configuracao';
    var first = config.elements.persona_description;
    if (first) first.focus();
    B.toast('Análise colocada na configuração. Revise e salve para o clone usar.', 'info');
  });

  // ---------- wiring ----------
  var filterForm = $('cl-history-filters');
  filterForm.addEventListener('submit', function (e) { e.preventDefault(); state.offset = 0; loadHistory(); });
  filterForm.addEventListener('reset', function () { setTimeout(function () { state.offset = 0; loadHistory(); }, 0); });
  $('cl-history-prev').addEventListener('click', function () { state.offset = Math.max(0, state.offset - PAGE); loadHistory(); });
  $('cl-history-next').addEventListener('click', function () { state.offset += PAGE; loadHistory(); });
  $('cl-refresh').addEventListener('click', function (e) { B.busy(e.currentTarget, Promise.all([loadStats(), loadActivity()])); });
  $('cl-activity-refresh').addEventListener('click', function (e) { B.busy(e.currentTarget, loadActivity()); });

  // The number's live stream: a message in, a proposal queued or a search asked for
  // changes the figures and adds an activity line.
  var L = window.BrenvoLive;
  var unsubscribe = null;
  var liveTimer = 0;
  function follow(instance) {
    if (unsubscribe) unsubscribe();
    unsubscribe = null;
    if (!L || !L.subscribe || !instance) return;
    unsubscribe = L.subscribe('/stream/instance/' + encodeURIComponent(instance), {
      quiet: true,
      event: function (ev) {
        if (['message', 'clone_pending', 'clone_search'].indexOf(ev.type) < 0) return;
        clearTimeout(liveTimer);
        liveTimer = setTimeout(function () {
          if (!visible()) { state.loadedFor = ''; return; }
          loadStats();
          loadActivity();
          if (state.offset === 0) loadHistory();
        }, 400);
      },
      resync: function () { if (visible()) loadAll(); }
    });
  }

  C.onInstance(function (instance) {
    state.instance = instance;
    follow(instance);
    state.offset = 0;
    if (state.analysisFor !== instance) result.hidden = true;
    if (visible()) loadAll();
    else state.loadedFor = '';
  });
  document.addEventListener('clone:section', function (e) {
    if (e.detail && e.detail.section === 'aprendizado' && state.instance) loadAll();
  });
  // The clone keeps working while the page is open: its figures and activity follow.
  setInterval(function () { if (visible() && state.instance) { loadStats(); loadActivity(); } }, REFRESH_MS);
  if (visible() && state.instance && state.loadedFor !== state.instance) loadAll();
})();
