/* The campaign page: who receives, the preview and the plan before creating, then the
 * list of campaigns with their progress, actions and the log of each number. */
(function () {
  'use strict';
  var root = document.getElementById('campanhas');
  if (!root) return;
  var B = window.Brenvo;
  var el = B.el;
  var pid = root.getAttribute('data-pid');
  var base = '/api/projects/' + pid + '/campanhas';
  var ENGINE_PERIOD = 20; // seconds between two steps of the engine

  var form = document.getElementById('camp-form');
  var stagesBox = document.getElementById('camp-stages');
  var phones = document.getElementById('camp-phones');
  var message = document.getElementById('camp-message');
  var fileInput = document.getElementById('camp-file');
  var kind = document.getElementById('camp-kind');
  var plan = document.getElementById('camp-plan');
  var errorBox = document.getElementById('camp-error');
  var receivers = 0;
  var stagesDrawn = false;

  function debounce(fn, ms) {
    var t = null;
    return function () { clearTimeout(t); t = setTimeout(fn, ms); };
  }
  function intOf(id, fallback) {
    var v = parseInt(document.getElementById(id).value, 10);
    return isNaN(v) ? fallback : v;
  }
  function plural(n, one, many) { return B.number(n) + ' ' + (n === 1 ? one : many); }
  function selectedStages() {
    return Array.prototype.map.call(stagesBox.querySelectorAll('input:checked'), function (c) { return c.value; }).join(',');
  }

  // ---------- who receives ----------
  function drawStages(stages) {
    stagesBox.textContent = '';
    if (!stages.length) { stagesBox.appendChild(el('span', { class: 'faint text-sm', text: 'O quadro ainda não tem etapas.' })); return; }
    stages.forEach(function (s) {
      var id = 'camp-stage-' + s.key;
      var left = s.leads - s.opt_out;
      var note = plural(left, 'lead', 'leads') + (s.opt_out ? ' · ' + plural(s.opt_out, 'pediu', 'pediram') + ' para não receber' : '');
      stagesBox.appendChild(el('div', { class: 'camp-stage' },
        el('label', { class: 'check', for: id }, el('input', { type: 'checkbox', id: id, value: s.key, disabled: left ? null : true }), s.label),
        el('span', { class: 'faint text-xs nowrap', text: note })));
    });
    stagesDrawn = true;
  }

  var loadAudience = debounce(function () {
    B.api('POST', base + '/publico', { etapas: selectedStages(), phones: phones.value }).then(function (a) {
      if (!stagesDrawn) drawStages(a.etapas || []);
      receivers = a.recebem || 0;
      var parts = [receivers ? plural(receivers, 'número vai receber', 'números vão receber') : 'Ninguém escolhido ainda.'];
      if (a.opt_out) parts.push(plural(a.opt_out, 'deixado de fora porque pediu', 'deixados de fora porque pediram') + ' para não receber');
      if (a.repetidos) parts.push(plural(a.repetidos, 'repetido ignorado', 'repetidos ignorados'));
      document.getElementById('camp-audience-sum').textContent = parts.join(' · ');
      var ignored = document.getElementById('camp-ignored');
      var list = document.getElementById('camp-ignored-list');
      list.textContent = '';
      (a.linhas_ignoradas || []).forEach(function (l) { list.appendChild(el('li', { text: l })); });
      document.getElementById('camp-ignored-total').textContent =
        a.linhas_ignoradas_total > (a.linhas_ignoradas || []).length ? '(' + B.number(a.linhas_ignoradas_total) + ' no total)' : '';
      ignored.hidden = !a.linhas_ignoradas_total;
      drawPlan();
      loadPreview();
    }, function (err) {
      document.getElementById('camp-audience-sum').textContent = B.errorText(err);
    });
  }, 300);

  // ---------- message and preview ----------
  var loadPreview = debounce(function () {
    var who = document.getElementById('camp-preview-who');
    var box = document.getElementById('camp-preview-text');
    var text = message.value;
    if (!text.trim()) { who.textContent = 'Prévia'; box.textContent = ''; box.appendChild(el('span', { class: 'faint', text: 'A prévia aparece aqui.' })); return; }
    B.api('POST', base + '/previa', { etapas: selectedStages(), message: text }).then(function (p) {
      who.textContent = 'Prévia para ' + p.para;
      box.textContent = p.texto;
    }, function () {});
  }, 300);

  function insertPlaceholder(name) {
    var tag = '{{' + name + '}}';
    var s = message.selectionStart || 0, e = message.selectionEnd || 0;
    message.value = message.value.slice(0, s) + tag + message.value.slice(e);
    message.focus();
    message.setSelectionRange(s + tag.length, s + tag.length);
    message.dispatchEvent(new Event('input'));
  }

  // ---------- media ----------
  function kindOf(file) {
    var t = (file.type || '').toLowerCase(), n = (file.name || '').toLowerCase();
    if (t.indexOf('image/') === 0 || /\.(gif|jpe?g|png|webp)$/.test(n)) return 'image';
    if (t.indexOf('video/') === 0 || /\.(mp4|mov)$/.test(n)) return 'video';
    if (t.indexOf('audio/') === 0 || /\.(mp3|m4a|ogg)$/.test(n)) return 'audio';
    return 'document';
  }

  // ---------- the plan in words ----------
  function minutesOf(v) { var m = /^(\d\d?):(\d\d)$/.exec(v || ''); return m ? +m[1] * 60 + +m[2] : null; }

  // Days the engine needs at its daily ceilings (as it computes them), at most a year.
  function simulate(n, dias, limite, warm, perDayCap) {
    var left = n, day = 0, first = 0;
    while (left > 0 && day < 366) {
      var remainingDays = Math.max(1, dias - day);
      var ceiling = limite > 0 ? limite : Math.max(1, Math.ceil(left / remainingDays));
      if (warm > 0 && ceiling > 20 && day < warm) ceiling = Math.min(ceiling, 20 + Math.floor((ceiling - 20) * day / warm));
      var today = Math.min(left, ceiling, perDayCap);
      if (day === 0) first = today;
      left -= today;
      day++;
    }
    return { days: day, first: first };
  }

  function drawPlan() {
    plan.classList.remove('notice-warning');
    var n = receivers;
    if (!n) { plan.textContent = 'Escolha quem recebe para ver o plano.'; return; }
    var dias = Math.min(60, Math.max(1, intOf('camp-dias', 1)));
    var limite = Math.max(0, intOf('camp-limite', 0));
    var dmin = Math.max(5, intOf('camp-dmin', 20));
    var dmax = Math.max(dmin, intOf('camp-dmax', 45));
    var warm = Math.max(0, intOf('camp-warm', 0));
    var a = minutesOf(document.getElementById('camp-ini').value || '08:00');
    var b = minutesOf(document.getElementById('camp-fim').value || '18:00');
    if (a === null || b === null || b < a) { plan.classList.add('notice-warning'); plan.textContent = 'O horário de início precisa vir antes do fim.'; return; }
    // An attempt waits for a step of the engine after its pause.
    var spacing = Math.ceil(((dmin + dmax) / 2) / ENGINE_PERIOD) * ENGINE_PERIOD;
    var fits = Math.max(1, Math.floor((b - a) * 60 / spacing) + 1);
    var perDay = limite > 0 ? limite : Math.ceil(n / dias);
    var sim = simulate(n, dias, limite, warm, fits);
    var text = '≈ ' + B.number(Math.min(perDay, fits)) + ' por dia, termina em ' + plural(sim.days, 'dia', 'dias');
    if (warm > 0 && sim.first < Math.min(perDay, fits)) text += ' (aquecimento: começa com ' + B.number(sim.first) + ' no primeiro dia)';
    var start = document.getElementById('camp-start').value;
    text += start ? ', a partir de ' + start.slice(8, 10) + '/' + start.slice(5, 7) + ' às ' + start.slice(11, 16) : ', começando agora';
    text += '. Um envio a cada ' + dmin + ' a ' + dmax + ' s, das ' + (document.getElementById('camp-ini').value || '08:00') +
      ' às ' + (document.getElementById('camp-fim').value || '18:00') + '.';
    if (fits < perDay) {
      plan.classList.add('notice-warning');
      text += ' Nesse horário e com essas pausas cabem cerca de ' + B.number(fits) + ' envios por dia, por isso leva mais dias.';
    }
    plan.textContent = text;
  }

  // ---------- creating ----------
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    errorBox.textContent = '';
    var data = new FormData(form);
    data.set('etapas', selectedStages());
    if (!fileInput.files.length) data.delete('media_file');
    var button = document.getElementById('camp-submit');
    B.busy(button, B.api('POST', base, data)).then(function (r) {
      var msg = 'Campanha criada: ' + plural(r.total, 'número', 'números') + ', ≈ ' + B.number(r.por_dia) + ' por dia.';
      if (r.opt_out_excluidos) msg += ' ' + plural(r.opt_out_excluidos, 'ficou', 'ficaram') + ' de fora por opt-out.';
      B.toast(msg, 'success');
      phones.value = '';
      fileInput.value = '';
      document.getElementById('camp-media-extra').hidden = true;
      stagesBox.querySelectorAll('input:checked').forEach(function (c) { c.checked = false; });
      loadAudience();
      loadList();
    }, function (err) {
      errorBox.textContent = B.errorText(err);
      B.toast(B.errorText(err), 'error');
    });
  });

  // ---------- the list ----------
  var STATUS = {
    running: ['Enviando', 'badge-accent'], paused: ['Pausada', 'badge-warning'],
    canceled: ['Cancelada', 'badge-muted'], done: ['Concluída', 'badge-success']
  };
  var listBox = document.getElementById('camp-list');
  var known = {};
  var listTimer = null;

  function act(c, action, label) {
    return el('button', { type: 'button', class: 'btn btn-sm' + (action === 'cancelar' ? ' btn-ghost' : ''), text: label, onclick: function (e) {
      var button = e.currentTarget;
      var go = action === 'cancelar'
        ? B.confirm('Cancelar "' + c.name + '"? Os números que faltam não recebem; você pode retomar depois.', { confirmLabel: 'Cancelar campanha', cancelLabel: 'Voltar', danger: true })
        : Promise.resolve(true);
      go.then(function (ok) {
        if (!ok) return;
        B.busy(button, B.api('POST', base + '/' + c.id + '/' + action, {})).then(function () {
          B.toast({ pausar: 'Campanha pausada.', retomar: 'Campanha retomada.', cancelar: 'Campanha cancelada.' }[action], 'success');
          loadList();
        }, function (err) { B.toast(B.errorText(err), 'error'); });
      });
    } });
  }

  function drawItem(c) {
    var total = c.total || 0, sent = c.sent || 0, failed = c.failed || 0, left = c.restantes || 0;
    var st = STATUS[c.status] || [c.status, 'badge-muted'];
    var pct = function (v) { return total ? (100 * v / total).toFixed(1) + '%' : '0%'; };
    var bar = el('div', { class: 'camp-bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': total, 'aria-valuenow': sent + failed,
      'aria-label': 'Andamento de ' + c.name },
      el('span', { class: 'camp-bar-sent', style: 'width:' + pct(sent) }), el('span', { class: 'camp-bar-failed', style: 'width:' + pct(failed) }));
    var actions = el('div', { class: 'camp-actions' });
    if (c.status === 'running') { actions.appendChild(act(c, 'pausar', 'Pausar')); actions.appendChild(act(c, 'cancelar', 'Cancelar')); }
    else if ((c.status === 'paused' || c.status === 'canceled') && left > 0) {
      actions.appendChild(act(c, 'retomar', 'Retomar'));
      if (c.status === 'paused') actions.appendChild(act(c, 'cancelar', 'Cancelar'));
    }
    actions.appendChild(el('button', { type: 'button', class: 'btn btn-sm btn-ghost', text: 'Ver envios', onclick: function () { openLog(c); } }));
    var item = el('article', { class: 'camp-item', 'data-id': c.id },
      el('div', { class: 'camp-item-head' },
        el('div', null, el('div', { class: 'camp-item-name', text: c.name }),
          el('div', { class: 'text-xs faint', text: 'De ' + c.instance + (c.criada ? ' · criada em ' + c.criada : '') +
            (c.media_tipo ? ' · com mídia' : '') })),
        el('span', { class: 'badge ' + st[1], text: st[0] })),
      bar,
      el('div', { class: 'camp-figures text-sm' },
        el('span', { text: plural(sent, 'enviada', 'enviadas') }),
        el('span', { class: failed ? 'text-danger' : 'muted', text: plural(failed, 'falha', 'falhas') }),
        el('span', { class: 'muted', text: plural(left, 'na fila', 'na fila') + ' de ' + B.number(total) }),
        el('span', { class: 'muted', text: 'Próximo envio: ' + (c.proxima || '—') })));
    if (c.status === 'paused' && c.motivo_pausa)
      item.appendChild(el('div', { class: 'notice notice-warning', role: 'status' }, el('span', { class: 'notice-text', text: c.motivo_pausa })));
    item.appendChild(actions);
    return item;
  }

  function loadList() {
    clearTimeout(listTimer);
    B.api('GET', base).then(function (rows) {
      listBox.textContent = '';
      if (!rows.length) {
        listBox.appendChild(el('div', { class: 'empty' }, el('p', { class: 'empty-title', text: 'Nenhuma campanha ainda' }),
          el('p', { class: 'empty-text', text: 'Crie a primeira ao lado: ela começa no horário escolhido e segue sozinha.' })));
      }
      rows.forEach(function (c) {
        if (known[c.id] === 'running' && c.status === 'paused' && c.motivo_pausa) B.toast(c.name + ': ' + c.motivo_pausa, 'error');
        known[c.id] = c.status;
        listBox.appendChild(drawItem(c));
      });
    }, function (err) {
      if (!listBox.querySelector('.camp-item')) { listBox.textContent = ''; listBox.appendChild(el('p', { class: 'text-danger text-sm', text: B.errorText(err) })); }
    }).then(function () { listTimer = setTimeout(loadList, document.hidden ? 15000 : 4000); });
  }

  // ---------- the log of each number ----------
  var LOG = { sent: ['Enviada', 'badge-success'], failed: ['Falhou', 'badge-danger'], sending: ['Enviando', 'badge-info'] };
  function reason(err) {
    if (!err) return '';
    if (err === 'Este numero nao tem conta no WhatsApp.') return 'Este número não tem conta no WhatsApp.';
    var http = /^HTTP (\d{3})\b/.exec(err);
    if (http) return 'O WhatsApp (gateway) recusou o envio (erro ' + http[1] + ')' + (err.length > 9 ? ': ' + err.slice(9) : '.');
    if (/^falha de conexão/.test(err)) return 'Não foi possível falar com o gateway do WhatsApp. ' + err;
    return err;
  }
  function openLog(c) {
    var dialog = document.getElementById('camp-log');
    document.getElementById('camp-log-title').textContent = 'Envios de ' + c.name;
    var rows = document.getElementById('camp-log-rows');
    rows.textContent = '';
    document.getElementById('camp-log-sum').textContent = 'Carregando…';
    B.modal(dialog);
    B.api('GET', '/api/projects/' + pid + '/blast/' + c.id + '/status').then(function (r) {
      var logs = r.logs || [];
      document.getElementById('camp-log-sum').textContent = plural(logs.length, 'número', 'números') + ' nesta campanha.';
      logs.forEach(function (l) {
        var st = LOG[l.status] || ['Na fila', 'badge-muted'];
        rows.appendChild(el('tr', null, el('td', { class: 'mono nowrap', text: l.phone }),
          el('td', null, el('span', { class: 'badge ' + st[1], text: st[0] })),
          el('td', { class: 'nowrap text-sm', text: l.status === 'sent' || l.status === 'failed' ? (l.quando || '') : '' }),
          el('td', { class: 'text-sm', text: reason(l.error) })));
      });
    }, function (err) { document.getElementById('camp-log-sum').textContent = B.errorText(err); });
  }

  // ---------- wiring ----------
  stagesBox.addEventListener('change', loadAudience);
  phones.addEventListener('input', loadAudience);
  message.addEventListener('input', function () {
    document.getElementById('camp-count').textContent = B.number(message.value.length) + ' / 4096';
    loadPreview();
  });
  document.querySelectorAll('[data-ph]').forEach(function (b) {
    b.addEventListener('click', function () { insertPlaceholder(b.getAttribute('data-ph')); });
  });
  fileInput.addEventListener('change', function () {
    var has = fileInput.files.length > 0;
    document.getElementById('camp-media-extra').hidden = !has;
    if (has) kind.value = kindOf(fileInput.files[0]);
  });
  ['camp-dias', 'camp-limite', 'camp-ini', 'camp-fim', 'camp-dmin', 'camp-dmax', 'camp-start', 'camp-warm'].forEach(function (id) {
    document.getElementById(id).addEventListener('input', drawPlan);
  });
  document.addEventListener('visibilitychange', function () { if (!document.hidden) loadList(); });
  loadAudience();
  loadList();
})();
