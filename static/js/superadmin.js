/* The company keys page: saves one key through the JSON endpoint and shows it in the list. */
(function () {
  'use strict';
  var form = document.querySelector('[data-key-form]');
  if (!form) return;
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var data = {
      key_name: form.elements.key_name.value.trim(),
      key_value: form.elements.key_value.value,
      category: form.elements.category.value.trim()
    };
    if (!data.key_name) { Brenvo.toast('Informe o nome da chave.', 'error'); form.elements.key_name.focus(); return; }
    var button = form.querySelector('button[type="submit"]');
    var url = '/superadmin/companies/' + encodeURIComponent(form.getAttribute('data-company')) + '/api/save';
    Brenvo.busy(button, Brenvo.api('POST', url, data)).then(function () {
      Brenvo.toast('Chave ' + data.key_name + ' salva.');
      // The list is drawn by the server; reload it with the new value masked.
      setTimeout(function () { window.location.reload(); }, 600);
    }).catch(function (err) {
      Brenvo.toast(Brenvo.errorText(err), 'error');
    });
  });
})();
