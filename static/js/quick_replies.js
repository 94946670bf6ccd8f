// The settings page's quick replies: the company's list, a form that adds or replaces one
// by its shortcut, and a delete on each.
(function () {
  'use strict';
  function init() {
    var B = window.Brenvo;
    var root = document.querySelector('[data-quick-replies]');
    if (!root || !B) return;
    var list = root.querySelector('[data-quick-list]');
    var empty = root.querySelector('[data-quick-empty]');
    var form = root.querySelector('[data-quick-form]');

    function render(items) {
      while (list.firstChild) list.removeChild(list.firstChild);
      items.forEach(function (q) {
        var del = B.el('button', { type: 'button', class: 'btn btn-sm btn-ghost', 'aria-label': 'Excluir /' + q.atalho, text: 'Excluir' });
        del.addEventListener('click', function () { remove(q, del); });
        list.appendChild(B.el('li', { class: 'quick-item', 'data-quick': q.atalho },
          B.el('span', { class: 'quick-key', text: '/' + q.atalho }),
          B.el('span', { class: 'quick-text', text: q.texto }), del));
      });
      empty.hidden = items.length > 0;
  }
  function load() {
    return B.api('GET', '/api/quick-replies').then(function (d) { render(d.respostas || []); },
      function (er) { B.toast(B.errorText(er), 'error'); });
  }
  function save(atalho, texto) {
    return B.api('POST', '/api/quick-replies', { atalho: atalho, texto: texto }).then(load);
  }
  function remove(q, button) {
    button.disabled = true;
    B.api('DELETE', '/api/quick-replies/' + q.id).then(function () {
      load();
      B.toast('Resposta /' + q.atalho + ' excluída.', 'success');
    }, function (er) { button.disabled = false; B.toast(B.errorText(er), 'error'); });
  }
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var btn = form.querySelector('[type="submit"]');
    btn.disabled = true;
    save(form.atalho.value, form.texto.value).then(function () {
      B.toast('Resposta rápida salva.', 'success');
      form.reset();
      form.atalho.focus();
    }, function (er) {
      B.toast(B.errorText(er), 'error');   // what was typed stays
    }).then(function () { btn.disabled = false; });
  });
  load();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
