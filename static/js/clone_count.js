/* Brenvo — the side menu's "Clone IA" count: the project's replies waiting for approval.
 * The page comes with it; the project's numbers' live events (clone_pending, which carries
 * the project's count) keep it current, without a request of this page. On the clone page
 * the queue itself sets it too (BrenvoCloneCount.set).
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

  function watch() {
    var L = window.BrenvoLive;
    if (!L || !L.subscribe) return;
    (badge.getAttribute('data-instances') || '').split(',').filter(Boolean).forEach(function (name) {
      L.subscribe('/stream/instance/' + encodeURIComponent(name), {
        quiet: true,
        event: function (ev) {
          if (ev.type === 'clone_pending' && Number(ev.project_id) === pid && typeof ev.pending === 'number') paint(ev.pending);
        }
      });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();
})();
