/* The clone page: a tab per number, its sections, the configuration form, the knowledge
 * base and the test boxes.
 *
 * Other scripts of the page work on the chosen number through window.BrenvoClone:
 *   BrenvoClone.projectId        the project id
 *   BrenvoClone.instance()       the number (instance name) whose tab is open
 *   BrenvoClone.onInstance(fn)   fn(instance) now and whenever another tab opens
 *   BrenvoClone.section()        the open section ("fila", "configuracao", ...)
 *   BrenvoClone.setCounts(p, s)  shows the pending and web-search counts
 */
(function () {
  'use strict';
  var B = window.Brenvo;
  var page = document.getElementById('clone-page');
  if (!page) return;
  var pid = page.getAttribute('data-project-id');
  var tabs = Array.prototype.slice.call(page.querySelectorAll('.clone-numbers [role=tab]'));
  var listeners = [];
  var current = '';
  var SECTIONS = ['fila', 'configuracao', 'conhecimento', 'testar', 'aprendizado'];

  function selectedTab() {
    for (var i = 0; i < tabs.length; i++) if (tabs[i].getAttribute('aria-selected') === 'true') return tabs[i];
    return tabs[0];
  }

  function openTab(tab, focus) {
    tabs.forEach(function (t) {
      var on = t === tab;
      t.setAttribute('aria-selected', on ? 'true' : 'false');
      t.tabIndex = on ? 0 : -1;
    });
    if (focus) tab.focus();
    current = tab.getAttribute('data-instance');
    var url = new URL(window.location.href);
    url.searchParams.set('instance', current);
    window.history.replaceState(null, '', url.pathname + url.search + url.hash);
    listeners.forEach(function (fn) { try { fn(current); } catch (e) { console.error(e); } });
  }

  tabs.forEach(function (t, i) {
    t.addEventListener('click', function () { openTab(t, false); });
    t.addEventListener('keydown', function (e) {
      var next = null;
      if (e.key === 'ArrowRight') next = tabs[(i + 1) % tabs.length];
      else if (e.key === 'ArrowLeft') next = tabs[(i - 1 + tabs.length) % tabs.length];
      else if (e.key === 'Home') next = tabs[0];
      else if (e.key === 'End') next = tabs[tabs.length - 1];
      if (next) { e.preventDefault(); openTab(next, true); }
    });
  });

  function section() {
    var h = (window.location.hash || '').replace('#', '');
    return SECTIONS.indexOf(h) >= 0 ? h : 'fila';
  }
  function showSection() {
    var s = section();
    page.querySelectorAll('[data-section]').forEach(function (el) { el.hidden = el.getAttribute('data-section') !== s; });
    page.querySelectorAll('[data-section-link]').forEach(function (a) {
      if (a.getAttribute('data-section-link') === s) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    });
    document.dispatchEvent(new CustomEvent('clone:section', { detail: { section: s } }));
  }
  window.addEventListener('hashchange', showSection);

  function setCounts(pending, searches) {
    var p = page.ownerDocument.querySelector('[data-clone-pending-count]');
    var s = page.ownerDocument.querySelector('[data-clone-search-count]');
    if (p && pending !== undefined && pending !== null) {
      p.setAttribute('data-clone-pending-count', String(pending));
      p.textContent = B.number(pending) + ' aguardando aprovação';
    }
    if (s && searches !== undefined && searches !== null) {
      s.setAttribute('data-clone-search-count', String(searches));
      s.textContent = B.number(searches) + ' buscas na web';
    }
  }

  window.BrenvoClone = {
    projectId: pid,
    instance: function () { return current; },
    onInstance: function (fn) { listeners.push(fn); if (current) fn(current); },
    section: section,
    setCounts: setCounts,
    tabFor: function (instance) {
      for (var i = 0; i < tabs.length; i++) if (tabs[i].getAttribute('data-instance') === instance) return tabs[i];
      return null;
    }
  };


  // ---------------------------------------------------------------- configuration

  var form = document.getElementById('clone-config-form');
  var configs = {};   // instance → the configuration view last loaded or saved
  var dirty = false;
  tabs.forEach(function (t) {
    try { configs[t.getAttribute('data-instance')] = JSON.parse(t.getAttribute('data-config') || '{}'); } catch (e) { configs[t.getAttribute('data-instance')] = {}; }
  });

  function field(name) { return form.elements.namedItem(name); }
  function asList(v) {
    if (Array.isArray(v)) return v;
    if (typeof v === 'string') { try { var p = JSON.parse(v); return Array.isArray(p) ? p : []; } catch (e) { return []; } }
    return [];
  }
  function on(v) { return v === true || v === 1 || v === '1'; }

  function standardRow(trigger, response) {
    var row = B.el('div', { class: 'clone-standard-row' },
      B.el('input', { class: 'input', name: 'std_trigger', 'aria-label': 'Gatilho', placeholder: 'Quando o cliente escrever…', value: trigger || '' }),
      B.el('textarea', { class: 'input', name: 'std_response', rows: '1', 'aria-label': 'Resposta', placeholder: 'O clone responde…' }),
      B.el('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'data-standard-remove': true, text: 'Remover' }));
    row.querySelector('textarea').value = response || '';
    return row;
  }

  function fillForm(c) {
    ['persona_name', 'persona_description', 'personality_notes', 'business_area', 'agent_role', 'agent_objective',
      'response_guidelines', 'forbidden_topics', 'responsible_phone'].forEach(function (k) {
      var f = field(k); if (f) f.value = c[k] || '';
    });
    field('enabled').checked = on(c.enabled);
    field('auto_respond').checked = on(c.auto_respond);
    field('allow_web_search').checked = on(c.allow_web_search);
    field('schedule_enabled').checked = on(c.schedule_enabled);
    field('web_search_requires_approval').checked = c.web_search_requires_approval === undefined || on(c.web_search_requires_approval);
    field('notify_on_defer').checked = c.notify_on_defer === undefined || on(c.notify_on_defer);
    var conf = c.min_confidence === undefined || c.min_confidence === null ? 75 : c.min_confidence;
    field('min_confidence').value = conf;
    document.getElementById('cc-min-confidence-out').textContent = conf;
    field('schedule_start').value = c.schedule_start || '08:00';
    field('schedule_end').value = c.schedule_end || '18:00';
    // A zone stored by another client and not in the list is kept as it is.
    var tz = field('schedule_timezone'), zone = c.schedule_timezone || 'America/Sao_Paulo';
    if (!Array.prototype.some.call(tz.options, function (o) { return o.value === zone; })) tz.appendChild(B.el('option', { value: zone, text: zone }));
    tz.value = zone;
    var days = asList(c.schedule_days === undefined ? '[1,2,3,4,5]' : c.schedule_days).map(Number);
    form.querySelectorAll('input[name=schedule_days]').forEach(function (b) { b.checked = days.indexOf(Number(b.value)) >= 0; });
    field('allowed_phones').value = asList(c.allowed_phones).join('\n');
    var list = form.querySelector('[data-standard-list]');
    list.textContent = '';
    asList(c.standard_responses).forEach(function (r) { list.appendChild(standardRow(r.trigger, r.response)); });
    field('llm_api_key').value = '';
    // A number with a key of its own answers even when Configurações has none.
    var noKey = form.querySelector('[data-clone-no-key]');
    if (noKey) noKey.hidden = !!c.has_api_key;
    form.querySelector('[data-key-state]').textContent = c.has_api_key
      ? 'Há uma chave salva para este número. Digite outra só para trocá-la.'
      : 'Sem chave própria: o número usa a chave de Configurações.';
    form.querySelector('[data-config-saved]').textContent = c.updated_at ? 'Salvo em ' + brDate(c.updated_at) : 'Ainda não salvo';
    dirty = false;
  }

  function readForm() {
    var body = { instance_name: current };
    ['persona_name', 'persona_description', 'personality_notes', 'business_area', 'agent_role', 'agent_objective',
      'response_guidelines', 'forbidden_topics', 'responsible_phone', 'schedule_start', 'schedule_end', 'schedule_timezone'].forEach(function (k) {
      body[k] = field(k).value;
    });
    ['enabled', 'auto_respond', 'allow_web_search', 'schedule_enabled', 'web_search_requires_approval', 'notify_on_defer'].forEach(function (k) {
      body[k] = field(k).checked;
    });
    body.min_confidence = Number(field('min_confidence').value);
    body.schedule_days = [];
    form.querySelectorAll('input[name=schedule_days]').forEach(function (b) { if (b.checked) body.schedule_days.push(Number(b.value)); });
    body.allowed_phones = field('allowed_phones').value.split(/[\n,;]+/).map(function (s) { return s.trim(); }).filter(Boolean);
    body.standard_responses = [];
    form.querySelectorAll('.clone-standard-row').forEach(function (row) {
      var t = row.querySelector('[name=std_trigger]').value, r = row.querySelector('[name=std_response]').value;
      if (t.trim() || r.trim()) body.standard_responses.push({ trigger: t, response: r });
    });
    var key = field('llm_api_key').value.trim();
    if (key) body.llm_api_key = key;
    return body;
  }

  function setTabState(instance, enabled) {
    var t = window.BrenvoClone.tabFor(instance);
    var b = t && t.querySelector('[data-clone-state]');
    if (!b) return;
    b.className = 'badge badge-dot ' + (enabled ? 'badge-success' : 'badge-muted');
    b.textContent = enabled ? 'Ligado' : 'Desligado';
  }

  if (form) {
    form.addEventListener('input', function () { dirty = true; });
    field('min_confidence').addEventListener('input', function () {
      document.getElementById('cc-min-confidence-out').textContent = field('min_confidence').value;
    });
    form.querySelector('[data-standard-add]').addEventListener('click', function () {
      var row = standardRow('', '');
      form.querySelector('[data-standard-list]').appendChild(row);
      row.querySelector('input').focus();
      dirty = true;
    });
    form.addEventListener('click', function (e) {
      var rm = e.target.closest('[data-standard-remove]');
      if (rm) { rm.closest('.clone-standard-row').remove(); dirty = true; }
    });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var instance = current, body = readForm();
      var btn = form.querySelector('[data-config-save]');
      B.busy(btn, B.api('POST', '/api/projects/' + pid + '/clone/config', body)).then(function () {
        return B.api('GET', '/api/projects/' + pid + '/clone/config?instance=' + encodeURIComponent(instance));
      }).then(function (view) {
        configs[instance] = view;
        setTabState(instance, on(view.enabled));
        if (instance === current) { fillForm(view); showTestState(); }
        B.toast('Configuração salva.');
      }, function (err) { B.toast(B.errorText(err), 'error'); });
    });
  }

  // ---------------------------------------------------------------- knowledge

  var rows = page.querySelector('[data-kb-rows]');
  var search = document.getElementById('clone-kb-search');
  var items = [];
  var TYPE_LABEL = { note: 'Nota', faq: 'Pergunta frequente', document: 'Documento' };

  function brDate(t) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(t || '');
    return m ? m[3] + '/' + m[2] + '/' + m[1] : (t || '');
  }
  function fold(s) { return String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase(); }
  function labelOf(instance) {
    if (!instance) return 'Todos os números';
    var t = window.BrenvoClone.tabFor(instance);
    return t ? t.querySelector('.truncate').textContent : instance;
  }
  function sizeText(n) { return B.number(n) + (Number(n) === 1 ? ' caractere' : ' caracteres'); }

  function renderItems() {
    var q = fold(search.value.trim());
    var shown = items.filter(function (k) {
      if (k.instance_name && k.instance_name !== current) return false;
      if (!q) return true;
      return fold([k.title, TYPE_LABEL[k.content_type] || k.content_type, (k.tags || []).join(' '), k.source_file || ''].join(' ')).indexOf(q) >= 0;
    });
    rows.textContent = '';
    shown.forEach(function (k) {
      rows.appendChild(B.el('tr', { 'data-kb-id': k.id },
        B.el('td', { class: 'clone-kb-title' }, B.el('button', { type: 'button', class: 'btn-link', 'data-kb-open': k.id, text: k.title || '(sem título)' }),
          (k.tags || []).length ? B.el('span', { class: 'text-xs muted clone-kb-tags', text: ' ' + k.tags.join(', ') }) : null),
        B.el('td', { text: TYPE_LABEL[k.content_type] || k.content_type }),
        B.el('td', { class: 'truncate', text: labelOf(k.instance_name) }),
        B.el('td', { class: 'num nowrap', text: sizeText(k.char_count) }),
        B.el('td', { class: 'nowrap', text: brDate(k.updated_at) }),
        B.el('td', { class: 'table-actions' }, B.el('button', { type: 'button', class: 'btn btn-ghost btn-sm', 'data-kb-delete': k.id, 'aria-label': 'Excluir ' + (k.title || ''), text: 'Excluir' }))));
    });
    var total = items.filter(function (k) { return !k.instance_name || k.instance_name === current; }).length;
    page.querySelector('[data-kb-count]').textContent = q ? shown.length + ' de ' + total : (total === 1 ? '1 item' : total + ' itens');
    var empty = page.querySelector('[data-kb-empty]');
    empty.hidden = shown.length > 0;
    empty.textContent = q && total ? 'Nada encontrado para essa busca.' : 'Nada ensinado ainda. Envie a tabela de preços ou escreva uma nota com o que o clone precisa saber.';
  }

  function loadItems() {
    return B.api('GET', '/api/projects/' + pid + '/clone/knowledge').then(function (r) {
      items = r.items || [];
      renderItems();
    }, function (err) { B.toast(B.errorText(err), 'error'); });
  }
  if (search) search.addEventListener('input', renderItems);

  // Upload: a chosen or dropped file goes at once; the page says what it got.
  var drop = page.querySelector('[data-drop]');
  var fileInput = document.getElementById('clone-file');
  var dropState = page.querySelector('[data-drop-state]');
  function uploadFile(file) {
    if (!file) return;
    var fd = new FormData();
    fd.append('file', file, file.name);
    var scope = document.getElementById('clone-upload-scope').value;
    if (scope) fd.append('instance_name', scope);
    dropState.className = 'text-sm';
    dropState.textContent = 'Lendo ' + file.name + '…';
    drop.classList.add('is-busy');
    B.api('POST', '/api/projects/' + pid + '/clone/knowledge/upload', fd).then(function (r) {
      var msg;
      if (r.text_found === false) {
        msg = file.name + ': ' + (/\.pdf$/i.test(file.name) && /texto/.test(r.reason || '') ? 'este PDF não tem texto' : r.reason) + '. O item foi guardado sem conteúdo útil.';
        dropState.className = 'text-sm clone-drop-warn';
        B.toast(msg, 'info');
      } else {
        msg = '“' + r.title + '”: ' + sizeText(r.chars) + ' guardados.';
        dropState.className = 'text-sm clone-drop-ok';
        B.toast(msg);
      }
      dropState.textContent = msg;
      return loadItems();
    }, function (err) {
      dropState.className = 'text-sm clone-drop-warn';
      dropState.textContent = B.errorText(err);
      B.toast(B.errorText(err), 'error');
    }).then(function () { drop.classList.remove('is-busy'); fileInput.value = ''; });
  }
  if (drop) {
    fileInput.addEventListener('change', function () { uploadFile(fileInput.files[0]); });
    ['dragenter', 'dragover'].forEach(function (ev) {
      drop.addEventListener(ev, function (e) { e.preventDefault(); drop.classList.add('is-over'); });
    });
    ['dragleave', 'drop'].forEach(function (ev) {
      drop.addEventListener(ev, function () { drop.classList.remove('is-over'); });
    });
    drop.addEventListener('drop', function (e) {
      e.preventDefault();
      if (e.dataTransfer && e.dataTransfer.files.length) uploadFile(e.dataTransfer.files[0]);
    });
  }

  // Notes: one dialog creates and edits.
  var noteModal = document.getElementById('clone-note-modal');
  var noteForm = noteModal && noteModal.querySelector('form');
  var editing = null;   // the id of the item being edited, null for a new note
  function noteCount() {
    var n = Array.from(noteForm.elements.namedItem('content').value).length;
    noteForm.querySelector('[data-note-count]').textContent = sizeText(n) + ' de 100.000';
  }
  function openNote(item) {
    editing = item ? item.id : null;
    noteForm.elements.namedItem('title').value = item ? item.title : '';
    noteForm.elements.namedItem('content').value = item ? item.content : '';
    noteForm.elements.namedItem('tags').value = item ? (item.tags || []).join(', ') : '';
    noteForm.elements.namedItem('content_type').value = item ? item.content_type : 'note';
    noteForm.elements.namedItem('instance_name').value = item ? (item.instance_name || '') : '';
    // Type and number are chosen when the item is made.
    noteForm.elements.namedItem('content_type').disabled = !!item;
    noteForm.elements.namedItem('instance_name').disabled = !!item;
    noteModal.querySelector('.modal-title').textContent = item ? 'Editar item' : 'Nova nota';
    noteCount();
    B.modal(noteModal);
  }
  if (noteForm) {
    noteForm.elements.namedItem('content').addEventListener('input', noteCount);
    page.querySelector('[data-note-new]').addEventListener('click', function () { openNote(null); });
    noteForm.addEventListener('submit', function (e) {
      e.preventDefault();
      var body = {
        title: noteForm.elements.namedItem('title').value,
        content: noteForm.elements.namedItem('content').value,
        tags: noteForm.elements.namedItem('tags').value.split(',').map(function (s) { return s.trim(); }).filter(Boolean)
      };
      var req;
      if (editing) {
        req = B.api('PUT', '/api/projects/' + pid + '/clone/knowledge/' + editing, body);
      } else {
        body.content_type = noteForm.elements.namedItem('content_type').value;
        body.instance_name = noteForm.elements.namedItem('instance_name').value || null;
        req = B.api('POST', '/api/projects/' + pid + '/clone/knowledge', body);
      }
      B.busy(noteForm.querySelector('[type=submit]'), req).then(function () {
        noteModal.close('');
        B.toast(editing ? 'Item atualizado.' : 'Nota guardada.');
        return loadItems();
      }, function (err) { B.toast(B.errorText(err), 'error'); });
    });
  }
  if (rows) {
    rows.addEventListener('click', function (e) {
      var open = e.target.closest('[data-kb-open]');
      if (open) {
        B.api('GET', '/api/projects/' + pid + '/clone/knowledge/' + open.getAttribute('data-kb-open')).then(openNote, function (err) {
          B.toast(B.errorText(err), 'error');
        });
        return;
      }
      var del = e.target.closest('[data-kb-delete]');
      if (del) {
        var id = del.getAttribute('data-kb-delete');
        var item = items.filter(function (k) { return String(k.id) === id; })[0];
        B.confirm('Excluir “' + (item ? item.title : '') + '” da base de conhecimento?', { danger: true, confirmLabel: 'Excluir' }).then(function (yes) {
          if (!yes) return;
          B.api('DELETE', '/api/projects/' + pid + '/clone/knowledge/' + id).then(function () {
            B.toast('Item excluído.');
            return loadItems();
          }, function (err) { B.toast(B.errorText(err), 'error'); });
        });
      }
    });
  }

  // ---------------------------------------------------------------- test boxes

  var testForm = document.getElementById('clone-test-form');
  var searchForm = document.getElementById('clone-search-form');
  var ACTION_LABEL = { search_needed: 'Pediria uma busca na web' };
  var INTIMACY_LABEL = { formal: 'Formal', 'semi-formal': 'Semiformal', informal: 'Informal', 'muito-informal': 'Muito informal' };

  function showTestState() {
    var c = configs[current] || {};
    testForm.querySelector('[data-test-disabled]').hidden = on(c.enabled);
  }
  if (testForm) {
    testForm.addEventListener('submit', function (e) {
      e.preventDefault();
      var message = testForm.elements.namedItem('message').value;
      if (!message.trim()) { B.toast('Escreva a mensagem do cliente.', 'error'); return; }
      var out = testForm.querySelector('[data-test-result]');
      B.busy(testForm.querySelector('[type=submit]'),
        B.api('POST', '/api/projects/' + pid + '/clone/test', { instance_name: current, message: message })).then(function (r) {
        if (r.error) { out.hidden = true; B.toast(r.error, 'error'); return; }
        out.hidden = false;
        out.querySelector('[data-test-response]').textContent = r.response;
        out.querySelector('[data-test-confidence]').textContent = r.confidence + '%';
        out.querySelector('[data-test-intimacy]').textContent = INTIMACY_LABEL[r.intimacy] || r.intimacy || '—';
        out.querySelector('[data-test-action]').textContent = r.action ? (ACTION_LABEL[r.action] || r.action) + (r.search_query ? ': ' + r.search_query : '') : 'Responderia';
        out.querySelector('[data-test-reasoning]').textContent = r.reasoning ? 'Raciocínio: ' + r.reasoning : '';
      }, function (err) { B.toast(B.errorText(err), 'error'); });
    });
    searchForm.addEventListener('submit', function (e) {
      e.preventDefault();
      var query = searchForm.elements.namedItem('query').value;
      if (!query.trim()) { B.toast('Escreva uma pergunta.', 'error'); return; }
      var out = searchForm.querySelector('[data-search-result]');
      B.busy(searchForm.querySelector('[type=submit]'),
        B.api('POST', '/api/projects/' + pid + '/clone/knowledge/search-test', { instance_name: current, query: query })).then(function (r) {
        out.hidden = false;
        out.textContent = r.found ? r.result : 'Nada na base de conhecimento responde a isso.';
      }, function (err) { B.toast(B.errorText(err), 'error'); });
    });
  }

  // What was typed for a number and not saved stays with it while another tab is open.
  var drafts = {}, inForm = null;
  listeners.push(function (instance) {
    if (form && inForm !== null && inForm !== instance && dirty) drafts[inForm] = Object.assign({}, configs[inForm], readForm());
    if (form) {
      fillForm(drafts[instance] || configs[instance] || {});
      if (drafts[instance]) {
        if (drafts[instance].llm_api_key) field('llm_api_key').value = drafts[instance].llm_api_key;
        dirty = true;
        delete drafts[instance];
      }
      inForm = instance;
    }
    if (testForm) { showTestState(); testForm.querySelector('[data-test-result]').hidden = true; searchForm.querySelector('[data-search-result]').hidden = true; }
    if (rows) renderItems();
  });
  window.addEventListener('beforeunload', function (e) {
    if (dirty || Object.keys(drafts).length) { e.preventDefault(); e.returnValue = ''; }
  });

  showSection();
  loadItems();
  if (tabs.length) openTab(selectedTab(), false);
})();
