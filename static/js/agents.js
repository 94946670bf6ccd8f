/* The agent page (model suggestions, uploads by dropping, the test chat) and the project's
 * agent panel (the mode). Data reaches the page through textContent only. */
(function () {
  'use strict';
  var B = window.Brenvo;

  // ---------- agent page ----------
  var page = document.getElementById('agent-page');
  if (page) {
    var aid = page.getAttribute('data-agent-id');
    var provider = document.getElementById('agent-provider');
    var model = document.getElementById('agent-model');
    var list = document.getElementById('agent-model-list');

    function suggestions() {
      var opt = provider.options[provider.selectedIndex];
      return (opt && opt.getAttribute('data-models') || '').split(',').filter(Boolean);
    }
    function fillModels() {
      list.textContent = '';
      suggestions().forEach(function (m) { list.appendChild(B.el('option', { value: m })); });
    }
    if (provider && model && list) {
      fillModels();
      provider.addEventListener('change', function () {
        var models = suggestions();
        // A model of another provider would never answer: take this one's usual model.
        if (models.length && models.indexOf(model.value.trim()) < 0) model.value = models[0];
        fillModels();
      });
    }

    // Dropping a file on the upload area puts it in the file field.
    var drop = page.querySelector('[data-drop]');
    var file = document.getElementById('agent-file');
    var fileName = page.querySelector('[data-drop-name]');
    function showName() { fileName.textContent = file.files && file.files.length ? file.files[0].name : ''; }
    if (drop && file) {
      file.addEventListener('change', showName);
      ['dragenter', 'dragover'].forEach(function (t) {
        drop.addEventListener(t, function (e) { e.preventDefault(); drop.classList.add('is-over'); });
      });
      ['dragleave', 'drop'].forEach(function (t) {
        drop.addEventListener(t, function () { drop.classList.remove('is-over'); });
      });
      drop.addEventListener('drop', function (e) {
        e.preventDefault();
        if (!e.dataTransfer || !e.dataTransfer.files.length) return;
        file.files = e.dataTransfer.files;
        showName();
      });
    }

    // ---------- test chat ----------
    var log = page.querySelector('[data-test-log]');
    var form = page.querySelector('[data-test-form]');
    var question = document.getElementById('agent-question');
    var send = page.querySelector('[data-test-send]');
    var history = [];

    function clearEmpty() {
      var e = log.querySelector('[data-test-empty]');
      if (e) e.remove();
    }
    function bubble(kind, text) {
      clearEmpty();
      var b = B.el('div', { class: 'agent-msg agent-msg-' + kind });
      if (kind === 'bot') b.appendChild(B.el('span', { class: 'badge badge-violet agent-msg-tag', text: 'Agente' }));
      b.appendChild(B.el('div', { class: 'agent-msg-text', text: text }));
      log.appendChild(b);
      log.scrollTop = log.scrollHeight;
      return b;
    }
    function note(b, text) { b.appendChild(B.el('p', { class: 'agent-msg-note text-xs', text: text })); }

    function showAnswer(d) {
      var hasFallback = page.getAttribute('data-has-fallback') === '1';
      var b;
      if (d.resposta == null) {
        b = bubble('bot', d.ativo ? 'O modelo não respondeu.' : 'O agente está inativo: no WhatsApp ele não responderia.');
        b.classList.add('agent-msg-warn');
      } else {
        b = bubble('bot', d.resposta);
        if (d.aviso) b.classList.add('agent-msg-warn');
        else history.push({ role: 'assistant', content: d.resposta });
      }
      if (d.livre) {
        note(b, 'Nenhum trecho dos documentos combinou com a pergunta: esta é uma resposta livre do modelo. ' +
          (hasFallback ? 'No WhatsApp o agente enviaria a mensagem de fallback.' : 'No WhatsApp o agente ficaria em silêncio (não há mensagem de fallback).'));
      } else if (d.contexto && d.contexto.length) {
        var det = B.el('details', { class: 'agent-chunks' }, B.el('summary', { text: 'Trechos usados (' + d.contexto.length + ')' }));
        d.contexto.forEach(function (c) { det.appendChild(B.el('blockquote', { class: 'agent-chunk text-sm', text: c })); });
        b.appendChild(det);
      }
      log.scrollTop = log.scrollHeight;
    }

    function ask() {
      var q = question.value.trim();
      if (!q || send.classList.contains('is-busy')) return;
      bubble('me', q);
      var sent = history.slice();
      question.value = '';
      var p = B.api('POST', '/agents/' + aid + '/test', { pergunta: q, history: sent }).then(function (d) {
        history.push({ role: 'user', content: q });
        showAnswer(d);
      }, function (err) {
        question.value = q;  // nothing typed is lost
        B.toast(B.errorText(err), 'error');
      });
      B.busy(send, p);
    }
    if (form) {
      form.addEventListener('submit', function (e) { e.preventDefault(); ask(); });
      question.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); ask(); }
      });
      page.querySelector('[data-test-clear]').addEventListener('click', function () {
        history = [];
        log.textContent = '';
        log.appendChild(B.el('p', { class: 'agent-chat-empty muted text-sm', 'data-test-empty': '', text: 'Nenhuma pergunta ainda.' }));
        question.focus();
      });
    }
  }

  // ---------- project panel ----------
  var panel = document.getElementById('project-agent');
  if (panel) {
    var pid = panel.getAttribute('data-project-id');
    var modes = panel.querySelector('[data-pa-modes]');
    if (modes) {
      var current = (modes.querySelector('input:checked') || {}).value;
      modes.addEventListener('change', function (e) {
        var input = e.target;
        if (!input || input.name !== 'mode') return;
        modes.setAttribute('aria-busy', 'true');
        B.api('POST', '/api/projects/' + pid + '/agent-mode', { mode: input.value }).then(function () {
          current = input.value;
          var label = input.parentNode.querySelector('span');
          panel.querySelector('[data-pa-mode]').textContent = label ? label.textContent : input.value;
          B.toast('Modo do agente atualizado.');
        }, function (err) {
          var back = modes.querySelector('input[value="' + current + '"]');
          if (back) back.checked = true;
          B.toast(B.errorText(err), 'error');
        }).then(function () { modes.removeAttribute('aria-busy'); });
      });
    }
  }
})();
