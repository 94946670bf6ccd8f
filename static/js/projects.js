// The project list: numbers in pt-BR, deleting a project after confirmation, and the
// creation form reopened after a refused attempt.
(function () {
  'use strict';

  function init() {
    var B = window.Brenvo;
    if (!B) return;
    document.querySelectorAll('[data-n]').forEach(function (n) { n.textContent = B.number(n.getAttribute('data-n')); });

    document.addEventListener('click', function (e) {
      var btn = e.target.closest && e.target.closest('[data-project-delete]');
      if (!btn) return;
      var id = btn.getAttribute('data-project-delete');
      var name = btn.getAttribute('data-project-name') || '';
      B.confirm('O projeto “' + name + '”, seus leads, colunas e históricos serão apagados. Não dá para desfazer.', {
        title: 'Excluir projeto?', confirmLabel: 'Excluir projeto', danger: true
      }).then(function (ok) {
        if (!ok) return;
        B.busy(btn, B.api('DELETE', '/api/projects/' + encodeURIComponent(id))).then(function () {
          // The server left a notice for the list page.
          location.reload();
        }, function (err) { B.toast(B.errorText(err), 'error'); });
      });
    });

    var modal = document.getElementById('project-new-modal');
    var flash = document.querySelector('[data-flash][data-kind="error"]');
    if (modal && flash && /Nome do projeto/.test(flash.textContent)) B.modal(modal);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
