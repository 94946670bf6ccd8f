/* Brenvo — the side menu's "Clone IA" count: the project's replies waiting for approval,
 * kept current by the same live events as the queue (clone_pending, clone_search) on the
 * project's numbers. On the clone page the queue itself sets it (BrenvoCloneCount.set).
 */
(function () {
  'use strict';

  var badge = document.querySelector('[data-clone-count]');
  if (!badge) return;
  var pid = Number(badge.getAttribute('data-clone-count'));

  function paint(n) {
    n = Math.max(0, Number(n) || 0);
    var text = window.Brenvo ? window.Brenvo.number(n) : String(n);
    badge.textContent = n > 99 ? '99+' : text;
    badge.hidden = n === 0;
    badge.setAttribute('aria-label', n === 1 ? '1 resposta aguardando aprovação' : text + ' respostas aguardando aprovação');
  }
  window.BrenvoCloneCount = { set: paint };
  if (document.querySelector('[data-clone-queue]')) return;

  var watched = {};
  var timer = null;
  function ask() {
    window.Brenvo.api('GET', '/api/projects/' + pid + '/clone/queue?limit=1').then(function (d) {
      paint(d.total);
      watch(d.instances || []);
    }, function () {});
  }
  function askSoon() {
    clearTimeout(timer);
    timer = setTimeout(ask, 300);
  }
  function watch(names) {
    var L = window.BrenvoLive;
    if (!L || !L.subscribe) return;
    names.forEach(function (name) {
      if (watched[name]) return;
      watched[name] = true;
      L.subscribe('/stream/instance/' + encodeURIComponent(name), {
        quiet: true,
        event: function (ev) {
          if (ev.type === 'clone_pending' && Number(ev.project_id) === pid) askSoon();
        },
        resync: askSoon
      });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ask);
  else ask();
})();
