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

  showSection();
  if (tabs.length) openTab(selectedTab(), false);
})();
