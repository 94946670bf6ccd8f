// The inbox (received messages, filter by intent) and the live feed (received and sent),
// both fed by the installation's message stream and fetched again after a drop.
(function () {
  'use strict';

  var B, L, feed, kind, rows = [], filter = '';
  var mine = null;   // "Minhas conversas": the user whose leads are shown, else everyone's
  var MAX = 200;

  function digits(s) { return String(s || '').split('@')[0].replace(/\D/g, ''); }
  function when(t) {
    var d = L.parseTime(t);
    if (!d) return '';
    return B.daysAgo(d) === 0 ? 'Hoje, ' + B.clock(d) : B.dateTime(d);
  }
  function outLabel(intent) {
    if (!intent || intent === 'crm_chat') return 'Enviada';
    return /^\d+$/.test(String(intent)) ? 'Campanha' : 'Enviada · ' + intent;
  }

  function itemFor(r) {
    var phone = digits(r.phone);
    var name = String(r.name || '').trim();
    var title = name && name !== phone ? name : L.phoneText(phone) || 'Número desconhecido';
    // The conversation lives on its lead's project's WhatsApp page.
    var base = r.project_id ? '/projects/' + r.project_id + '/messages' : feed.getAttribute('data-conversation-base');
    var href = base && phone ? base + '#c=' + phone : '';
    var head = href
      ? B.el('a', { class: 'feed-name', href: href, title: 'Abrir a conversa', text: title })
      : B.el('span', { class: 'feed-name', text: title });
    var li = B.el('li', { class: 'feed-item' + (r.unread ? ' is-unread' : '') + (href ? ' is-link' : ''), 'data-id': r.id,
      'data-dir': r.dir, 'data-href': href || null },
      B.el('span', { class: 'avatar', 'aria-hidden': 'true', text: name && name !== phone ? L.initials(name) : '#' }),
      B.el('div', { class: 'feed-main' },
        B.el('div', { class: 'feed-top' },
          head,
          name && name !== phone ? B.el('span', { class: 'feed-phone', text: L.phoneText(phone) }) : null,
          kind === 'live' ? B.el('span', { class: 'badge feed-dir ' + (r.dir === 'out' ? 'badge-muted' : 'badge-success'),
            text: r.dir === 'out' ? outLabel(r.intent) : 'Recebida' }) : null,
          kind === 'inbox' && r.intent ? B.el('span', { class: 'badge badge-info', text: r.intent }) : null,
          r.unread ? B.el('span', { class: 'badge badge-accent badge-dot', text: 'Não lida' }) : null,
          B.el('time', { class: 'feed-when', datetime: r.received_at || '', text: when(r.received_at) })),
        B.el('div', { class: 'feed-body', text: r.body || '' })));
    return li;
  }

  function visible(r) {
    if (kind === 'inbox') return !filter || r.intent === filter;
    return !filter || r.dir === filter;
  }
  function render() {
    while (feed.firstChild) feed.removeChild(feed.firstChild);
    var shown = 0;
    rows.forEach(function (r) {
      if (!visible(r)) return;
      feed.appendChild(itemFor(r));
      shown++;
    });
    feed.setAttribute('aria-busy', 'false');
    var empty = document.querySelector('[data-feed-empty]');
    empty.hidden = shown > 0;
    if (!shown && filter) {
      empty.querySelector('[data-feed-empty-title]').textContent = 'Nada com este filtro';
      empty.querySelector('[data-feed-empty-text]').textContent = 'Escolha “Todas” para ver todas as mensagens.';
    }
  }

  function fromInbox(m) {
    return { id: m.id, dir: 'in', phone: m.from_number, name: m.name || '', body: m.body, intent: m.intent || '',
      received_at: m.received_at, unread: !m.read_at };
  }
  function load() {
    var url = kind === 'inbox' ? '/api/inbox/messages' + (mine ? '?mine=1' : '') : '/api/messages/recent';
    return B.api('GET', url).then(function (d) {
      var fresh = (d.messages || []).map(function (m) {
        return kind === 'inbox' ? fromInbox(m) : { id: m.id, dir: m.dir, phone: m.phone, name: m.name, body: m.body,
          intent: m.intent || '', received_at: m.received_at, unread: false };
      });
      // Names learnt from the stream stay: the inbox list carries only the address.
      var names = {};
      rows.forEach(function (r) { if (r.name) names[r.dir + r.id] = r.name; });
      fresh.forEach(function (r) { if (!r.name && names[r.dir + r.id]) r.name = names[r.dir + r.id]; });
      rows = fresh;
      render();
    }, function (er) {
      feed.setAttribute('aria-busy', 'false');
      B.toast(B.errorText(er), 'error');
    });
  }

  function onEvent(ev) {
    if (ev.type === 'error') return;
    if (ev.type !== 'message' || (kind === 'inbox' && ev.dir !== 'in')) return;
    if (mine && String(ev.owner_id) !== mine) return;
    if (rows.some(function (r) { return r.dir === ev.dir && String(r.id) === String(ev.id); })) return;
    var r = { id: ev.id, dir: ev.dir, phone: ev.phone, name: ev.name, body: ev.body, intent: ev.intent || '',
      received_at: ev.received_at, unread: kind === 'inbox' };
    rows.unshift(r);
    if (rows.length > MAX) rows.pop();
    if (kind === 'inbox') {
      var total = document.querySelector('[data-feed-total]');
      var n = (Number(total.getAttribute('data-n')) || 0) + 1;
      total.setAttribute('data-n', String(n));
      total.textContent = (n === 1 ? '1 mensagem recebida' : B.number(n) + ' mensagens recebidas');
    }
    if (!visible(r)) return;
    document.querySelector('[data-feed-empty]').hidden = true;
    var li = itemFor(r);
    li.classList.add('is-new');
    feed.insertBefore(li, feed.firstChild);
    while (feed.children.length > MAX) feed.removeChild(feed.lastChild);
  }

  function pressGroup(group, attr) {
    group.addEventListener('click', function (e) {
      var b = e.target.closest('[' + attr + ']');
      if (!b) return;
      group.querySelectorAll('[' + attr + ']').forEach(function (x) { x.setAttribute('aria-pressed', x === b ? 'true' : 'false'); });
      filter = b.getAttribute(attr);
      render();
    });
  }

  function init() {
    B = window.Brenvo;
    L = window.BrenvoLive;
    feed = document.querySelector('[data-feed]');
    if (!feed || !B || !L) return;
    kind = feed.getAttribute('data-feed');
    mine = feed.getAttribute('data-mine') || null;
    if (kind === 'inbox') {
      // The server drew the first page; from here on the same rows are drawn by this script.
      rows = Array.prototype.map.call(feed.querySelectorAll('.feed-item'), function (li) {
        return { id: li.getAttribute('data-id'), dir: 'in', phone: li.getAttribute('data-phone'), name: li.getAttribute('data-name') || '',
          project_id: Number(li.getAttribute('data-project')) || null,
          body: li.querySelector('.feed-body').textContent, intent: li.getAttribute('data-intent') || '',
          received_at: li.getAttribute('data-time'), unread: li.classList.contains('is-unread') };
      });
      render();
      var chips = document.querySelector('[data-intents]');
      chips.hidden = chips.querySelectorAll('[data-intent]').length < 2;
      pressGroup(chips, 'data-intent');
    } else {
      load();
      pressGroup(document.querySelector('[data-dirs]'), 'data-dir');
    }
    L.subscribe('/stream/messages', { event: onEvent, resync: load });
    // The whole row opens its conversation (the name is the link a keyboard reaches).
    feed.addEventListener('click', function (e) {
      var li = e.target.closest('.feed-item[data-href]');
      if (!li || e.target.closest('a, button') || (window.getSelection && String(window.getSelection()))) return;
      location.href = li.getAttribute('data-href');
    });

    L.bindNotifyButton(document.querySelector('[data-notify]'));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
