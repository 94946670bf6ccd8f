// The project's conversations: the contact list (newest first, unread counts, a new message
// moves its contact to the top) and the open conversation, both kept live by the streams of
// the project's numbers. Media show by kind; their bytes come through the media proxy when
// the server can fetch them, and a placeholder with the name says what it is otherwise.
(function () {
  'use strict';

  var B, L, root, pid, list, msgsBox;
  var contacts = [];          // as the server answered, plus live changes
  var current = null;         // {phone, key, name, seen: {}, loading, pending: []}
  var MEDIA_PROXY = '/api/media/proxy';
  var PRESENCE_MS = 120000;   // well inside the agent's ten minutes of silence

  // Both Brazilian spellings of a mobile number name the same contact; the stream sends the
  // 13-digit one.
  function phoneKey(p) {
    p = String(p || '').replace(/\D/g, '');
    if (p.length === 12 && p.slice(0, 2) === '55') p = p.slice(0, 4) + '9' + p.slice(4);
    return p;
  }
  function fold(s) {
    return String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  }
  function displayName(c) {
    var n = String(c.name || '').trim();
    return n && n !== c.phone ? n : L.phoneText(c.phone);
  }

  // ---------- times ----------
  // Hours and days on the installation's clock, whatever the browser's zone.
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function clock(d) { return B.clock(d); }
  function dayDiff(d) { return B.daysAgo(d); }
  function shortWhen(t) {
    var d = L.parseTime(t);
    if (!d) return '';
    var n = dayDiff(d);
    return n <= 0 ? clock(d) : n === 1 ? 'Ontem' : B.date(d);
  }
  function dayLabel(d) {
    var n = dayDiff(d);
    return n <= 0 ? 'Hoje' : n === 1 ? 'Ontem' : B.date(d);
  }
  function nowIso() { return new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'); }

  // ---------- the contact list ----------
  function instanceFilter() {
    var s = root.querySelector('[data-cv-instance]');
    return s ? s.value : '';
  }
  function instances() {
    return Array.prototype.slice.call(root.querySelectorAll('[data-cv-instance] option'))
      .map(function (o) { return o.value; }).filter(Boolean);
  }

  function contactOf(c) {
    return { phone: String(c.phone || ''), key: phoneKey(c.phone), name: c.name, last_msg: c.last_msg || '',
      last_time: c.last_time || '', unread: Number(c.unread) || 0, owner_id: c.owner_id == null ? null : Number(c.owner_id) };
  }
  // "Minhas conversas": the server keeps the leads the user is responsible for.
  var mineOnly = false;
  function listQuery(extra) {
    var inst = instanceFilter(), parts = [];
    if (inst) parts.push('instance=' + encodeURIComponent(inst));
    if (mineOnly) parts.push('mine=1');
    if (extra) parts.push(extra);
    return parts.length ? '?' + parts.join('&') : '';
  }

  var loadSeq = 0;
  function loadContacts() {
    var seq = ++loadSeq;
    var url = '/api/projects/' + pid + '/contacts' + listQuery();
    return B.api('GET', url).then(function (d) {
      if (seq !== loadSeq) return;
      contacts = (d.contacts || []).map(contactOf);
      if (current) {
        var open = byKey(current.key);
        if (open && pageSeen()) open.unread = 0;
      }
      // Whoever wrote while the list was on its way goes on top, even when the stored times
      // fall in the same second as another contact's.
      arrivals.splice(0).forEach(function (key) {
        var c = byKey(key);
        if (c) { contacts.splice(contacts.indexOf(c), 1); contacts.unshift(c); }
      });
      renderList();
    }, function (er) {
      if (seq !== loadSeq) return;
      list.setAttribute('aria-busy', 'false');
      if (!contacts.length) showEmpty('Não foi possível carregar as conversas', B.errorText(er));
      B.toast(B.errorText(er), 'error');
    });
  }
  var reloadTimer = null, arrivals = [];
  function reloadSoon(key) {
    if (key) arrivals.push(key);
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(loadContacts, 400);
  }

  function byKey(key) {
    for (var i = 0; i < contacts.length; i++) if (contacts[i].key === key) return contacts[i];
    return null;
  }
  function matches(c, q) {
    if (!q) return true;
    if (textHits && textHits.q === q && textHits.keys[c.key]) return true;
    var digits = q.replace(/\D/g, '');
    return fold(displayName(c) + ' ' + c.name).indexOf(q) >= 0 || (digits.length >= 2 && c.phone.indexOf(digits) >= 0);
  }

  // The text of the messages is searched by the server ("niteroi" finds "Niterói"); its
  // answer joins the names and numbers matched here.
  var textHits = null, textSeq = 0, textTimer = null;
  function searchText() {
    var raw = root.querySelector('[data-cv-search]').value.trim();
    var q = fold(raw);
    clearTimeout(textTimer);
    if (q.length < 3) { textHits = null; renderList(); return; }
    renderList();
    textTimer = setTimeout(function () {
      var seq = ++textSeq;
      var url = '/api/projects/' + pid + '/contacts' + listQuery('q=' + encodeURIComponent(raw));
      B.api('GET', url).then(function (d) {
        if (seq !== textSeq) return;
        var keys = {};
        (d.contacts || []).forEach(function (c) {
          var key = phoneKey(c.phone);
          keys[key] = true;
          if (!byKey(key)) contacts.push(contactOf(c));
        });
        textHits = { q: q, keys: keys };
        renderList();
      }, function () { /* the names and numbers found here still show */ });
    }, 250);
  }
  function showEmpty(title, text) {
    var e = root.querySelector('[data-cv-empty]');
    e.querySelector('[data-cv-empty-title]').textContent = title;
    e.querySelector('[data-cv-empty-text]').textContent = text;
    e.hidden = false;
  }

  function itemFor(c) {
    var li = B.el('li', { class: 'cv-item-wrap' });
    var btn = B.el('button', { type: 'button', class: 'cv-item', 'data-phone': c.phone, 'data-key': c.key },
      B.el('span', { class: 'avatar', 'aria-hidden': 'true', text: L.initials(displayName(c)) }),
      B.el('span', { class: 'cv-item-main' },
        B.el('span', { class: 'cv-item-top' },
          B.el('span', { class: 'cv-item-name truncate', text: displayName(c) }),
          B.el('span', { class: 'cv-item-time', text: shortWhen(c.last_time) })),
        B.el('span', { class: 'cv-item-bottom' },
          B.el('span', { class: 'cv-item-last truncate', text: c.last_msg || '' }),
          c.unread > 0 ? B.el('span', { class: 'badge badge-count cv-unread', 'data-unread': c.unread,
            'aria-label': c.unread === 1 ? '1 não lida' : c.unread + ' não lidas', text: c.unread > 99 ? '99+' : String(c.unread) }) : null)));
    if (current && current.key === c.key) btn.setAttribute('aria-current', 'true');
    if (c.unread > 0) btn.classList.add('has-unread');
    li.appendChild(btn);
    return li;
  }

  function renderList() {
    var q = fold(root.querySelector('[data-cv-search]').value.trim());
    var focusedKey = document.activeElement && document.activeElement.closest && document.activeElement.closest('.cv-item')
      ? document.activeElement.getAttribute('data-key') : null;
    while (list.firstChild) list.removeChild(list.firstChild);
    var shown = 0;
    contacts.forEach(function (c) {
      if (!matches(c, q)) return;
      list.appendChild(itemFor(c));
      shown++;
    });
    list.setAttribute('aria-busy', 'false');
    var empty = root.querySelector('[data-cv-empty]');
    empty.hidden = true;
    if (!shown) {
      if (q) showEmpty('Nenhuma conversa encontrada', 'Nada com “' + root.querySelector('[data-cv-search]').value.trim() + '”. Busque pelo nome ou pelo número.');
      else if (mineOnly) showEmpty('Nenhuma conversa sua por aqui', 'Aparecem aqui os leads pelos quais você é responsável. Um colega pode passar uma conversa para você pelo cabeçalho dela.');
      else if (!instances().length) showEmpty('Nenhum número neste projeto', 'Conecte um número de WhatsApp ao projeto para receber as conversas aqui.');
      else showEmpty('Nenhuma conversa ainda', 'As mensagens que chegarem aos números deste projeto aparecem aqui na hora, sem recarregar a página.');
    }
    if (focusedKey) {
      var again = list.querySelector('.cv-item[data-key="' + focusedKey + '"]');
      if (again) again.focus();
    }
  }

  // A message for a contact on the list: it goes to the top with the new text.
  function bump(ev) {
    var c = byKey(phoneKey(ev.phone));
    if (!c) { reloadSoon(phoneKey(ev.phone)); return; }
    if (mineOnly && c.owner_id !== me) return;
    c.last_msg = String(ev.body || '').slice(0, 60);
    c.last_time = ev.received_at || nowIso();
    var open = current && current.key === c.key && pageSeen();
    if (ev.dir === 'in' && !open) c.unread++;
    contacts.splice(contacts.indexOf(c), 1);
    contacts.unshift(c);
    renderList();
    var item = list.querySelector('.cv-item[data-key="' + c.key + '"]');
    if (item) item.classList.add('is-new');
  }

  // ---------- the open conversation ----------
  function pageSeen() { return document.visibilityState !== 'hidden'; }

  function openContact(phone, focusLog) {
    var c = byKey(phoneKey(phone)) || { phone: phone, key: phoneKey(phone), name: '' };
    var same = current && current.key === c.key;
    current = { phone: c.phone, key: c.key, name: displayName(c), seen: {}, loading: true, pending: [], lastDay: '',
      sending: 0, heldOut: [], instance: '' };
    root.setAttribute('data-view', 'chat');
    root.querySelector('[data-cv-placeholder]').hidden = true;
    root.querySelector('[data-cv-head]').hidden = false;
    root.querySelector('[data-cv-send]').hidden = false;
    root.querySelector('[data-cv-name]').textContent = displayName(c);
    root.querySelector('[data-cv-phone]').textContent = L.phoneText(c.phone);
    root.querySelector('[data-cv-avatar]').textContent = L.initials(displayName(c));
    list.querySelectorAll('.cv-item[aria-current]').forEach(function (n) { n.removeAttribute('aria-current'); });
    var item = list.querySelector('.cv-item[data-key="' + c.key + '"]');
    if (item) item.setAttribute('aria-current', 'true');
    msgsBox.hidden = false;
    if (!same) {
      while (msgsBox.firstChild) msgsBox.removeChild(msgsBox.firstChild);
      msgsBox.appendChild(B.el('div', { class: 'cv-loading' }, B.el('span', { class: 'spinner' }), ' Carregando mensagens…'));
    }
    root.querySelector('[data-cv-jump]').hidden = true;
    // Narrow, the panel sits under the numbers: the conversation comes into view.
    if (twoViews()) root.scrollIntoView({ block: 'start' });
    // The list hides in that case, and focus must not stay on a hidden item.
    if (focusLog || twoViews()) (twoViews() ? root.querySelector('[data-cv-back]') : msgsBox).focus({ preventScroll: true });
    if (!same) clearLead();
    fetchConversation(true);
    root.querySelector('[data-cv-activity]').hidden = true;
    root.querySelector('[data-cv-suggest-bar]').hidden = false;
    root.querySelector('[data-cv-suggest-info]').textContent = '';
    loadActivity();
    postPresence();
    showAgentState();
  }

  // What the project's agent does in this conversation: while the operator has it open, a
  // hibernating agent keeps quiet.
  function showAgentState() {
    var badge = root.querySelector('[data-cv-agent]');
    if (!badge) return;
    B.api('GET', '/api/projects/' + pid + '/agent-status').then(function (s) {
      if (!s || !s.answering) { badge.hidden = true; return; }
      badge.hidden = false;
      badge.className = 'badge cv-agent-state ' + (s.hibernate ? 'badge-muted' : 'badge-violet');
      badge.textContent = s.hibernate
        ? 'Agente em pausa enquanto você está nesta conversa; volta 10 min depois que você sair'
        : 'Agente respondendo';
    }, function () { badge.hidden = true; });
  }

  var convSeq = 0;
  function fetchConversation(first) {
    if (!current) return;
    var seq = ++convSeq;
    var conv = current;
    B.api('GET', '/api/conversation/' + encodeURIComponent(conv.phone) + '?limit=' + STORED_PAGE).then(function (d) {
      if (conv !== current || seq !== convSeq) return;
      if (first) {
        while (msgsBox.firstChild) msgsBox.removeChild(msgsBox.firstChild);
        conv.lastDay = '';
        // The newest stored messages come first; older stored pages, then the gateway's
        // history, come as the reader scrolls up.
        conv.storedBefore = d.more ? d.before : null;
      }
      var stick = first || nearBottom();
      var added = 0;
      if (d.instance) conv.instance = d.instance;
      if (first) loadLead(conv, d.lead_id, d.project_id);
      (d.messages || []).forEach(function (m) { if (addMessage(m)) added++; });
      conv.loading = false;
      conv.pending.splice(0).forEach(function (ev) { if (addMessage(ev)) added++; });
      if (first && !msgsBox.querySelector('.cv-msg')) {
        msgsBox.appendChild(B.el('p', { class: 'cv-none', 'data-cv-none': true, text: 'Nenhuma mensagem guardada com este contato ainda.' }));
      }
      if (stick) scrollDown(); else if (added) root.querySelector('[data-cv-jump]').hidden = false;
      // A short conversation gives nothing to scroll: what the gateway holds before it comes at once.
      if (first && msgsBox.scrollHeight <= msgsBox.clientHeight + 40) loadOlder();
      var c = byKey(conv.key);
      if (c && c.unread) { c.unread = 0; renderList(); }
      if (Number(d.marked_read) > 0) { L.refreshUnread(); L.publish('unread-changed', {}); }
    }, function (er) {
      if (conv !== current || seq !== convSeq) return;
      conv.loading = false;
      if (first) {
        while (msgsBox.firstChild) msgsBox.removeChild(msgsBox.firstChild);
        var text = B.errorText(er);
        msgsBox.appendChild(B.el('p', { class: 'cv-none cv-error', role: 'alert', text: text }));
      }
    });
  }

  function nearBottom() { return msgsBox.scrollHeight - msgsBox.scrollTop - msgsBox.clientHeight < 80; }
  var stuck = true;   // the reader is at the newest message
  function scrollDown() {
    msgsBox.scrollTop = msgsBox.scrollHeight;
    stuck = true;
    root.querySelector('[data-cv-jump]').hidden = true;
  }

  // Renders one stored entry or live event unless it is already shown; answers whether it was new.
  function addMessage(m) {
    if (!claim(m)) return false;
    var bubble = placeBubble(m);
    if (m.dir === 'out') setState(bubble, m.status || 'sent');
    return true;
  }

  // Marks the entry as shown; false when it already was (by its WhatsApp id, its row or
  // its content), so that the stored rows, live events and the gateway's history meet once.
  function claim(m) {
    var conv = current;
    var keys = [];
    if (m.msg_id) keys.push('m:' + m.dir + ':' + m.msg_id);
    if (m.id != null && m.type !== 'message' && !m.timestamp) keys.push('r:' + m.dir + ':' + m.id);
    if (!keys.length) keys.push('x:' + m.dir + ':' + (m.received_at || '') + ':' + (m.body || ''));
    if (keys.some(function (k) { return conv.seen[k]; })) return false;
    keys.forEach(function (k) { conv.seen[k] = true; });
    return true;
  }

  function daySeparator(when) {
    return B.el('div', { class: 'cv-day', role: 'separator', 'data-day': B.date(when) }, B.el('span', { text: dayLabel(when) }));
  }

  // Draws the bubble at the end of the conversation, after its day's separator.
  function placeBubble(m) {
    var conv = current;
    var none = msgsBox.querySelector('[data-cv-none]');
    if (none) none.remove();
    var when = L.parseTime(m.received_at) || (m.timestamp ? new Date(m.timestamp * 1000) : new Date());
    var day = B.date(when);
    if (day !== conv.lastDay) {
      conv.lastDay = day;
      msgsBox.appendChild(daySeparator(when));
    }
    var bubble = bubbleFor(m, when);
    msgsBox.appendChild(bubble);
    return bubble;
  }

  // ---------- older messages from the gateway ----------
  // The gateway's history answers the newest N messages: each step asks for more, and
  // what is older than the first message shown goes on top, once.
  var HISTORY_STEPS = [50, 100, 200, 500];
  var STORED_PAGE = 200;
  function loadOlder() {
    var conv = current;
    if (!conv || conv.loading || conv.olderBusy) return;
    if (conv.storedBefore) { loadOlderStored(conv); return; }
    if (conv.olderDone) return;
    var inst = instanceFilter() || conv.instance;
    var step = conv.olderStep || 0;
    if (!inst || step >= HISTORY_STEPS.length) { conv.olderDone = true; return; }
    conv.olderBusy = true;
    var note = B.el('div', { class: 'cv-older', role: 'status' }, B.el('span', { class: 'spinner' }), ' Carregando mensagens anteriores…');
    msgsBox.insertBefore(note, msgsBox.firstChild);
    var url = '/api/projects/' + pid + '/evo/messages?instance=' + encodeURIComponent(inst) + '&phone=' +
      encodeURIComponent(conv.phone) + '&limit=' + HISTORY_STEPS[step];
    B.api('GET', url).then(function (d) {
      note.remove();
      conv.olderBusy = false;
      if (conv !== current) return;
      var got = d.messages || [];
      conv.olderStep = step + 1;
      prependOlder(got);
      if (got.length < HISTORY_STEPS[step] || conv.olderStep >= HISTORY_STEPS.length) conv.olderDone = true;
    }, function () {
      note.remove();
      conv.olderBusy = false;
      conv.olderDone = true;   // the stored conversation is still all there
    });
  }
  // The stored conversation's previous page, on top of what is shown.
  function loadOlderStored(conv) {
    conv.olderBusy = true;
    var note = B.el('div', { class: 'cv-older', role: 'status' }, B.el('span', { class: 'spinner' }), ' Carregando mensagens anteriores…');
    msgsBox.insertBefore(note, msgsBox.firstChild);
    var url = '/api/conversation/' + encodeURIComponent(conv.phone) + '?limit=' + STORED_PAGE + '&before=' +
      encodeURIComponent(conv.storedBefore);
    B.api('GET', url).then(function (d) {
      note.remove();
      conv.olderBusy = false;
      if (conv !== current) return;
      // A page that brings nothing new ends the stored part (rows of one second beyond a page).
      var added = prependOlder(d.messages || [], true);
      conv.storedBefore = d.more && added ? d.before : null;
    }, function () {
      note.remove();
      conv.olderBusy = false;
      conv.storedBefore = null;
    });
  }
  // Older entries on top, each once; entries of the gateway's history only when older than
  // the first one shown (a stored page is older by itself).
  function prependOlder(list, stored) {
    var firstShown = msgsBox.querySelector('.cv-msg[data-ts]');
    var first = firstShown ? Number(firstShown.getAttribute('data-ts')) : Infinity;
    var before = msgsBox.scrollHeight;
    var frag = document.createDocumentFragment();
    var lastDay = '', added = 0;
    list.forEach(function (m) {
      var when = L.parseTime(m.received_at) || (m.timestamp ? new Date(m.timestamp * 1000) : null);
      if (!when || (!stored && when.getTime() >= first) || !claim(m)) return;
      if (B.date(when) !== lastDay) { lastDay = B.date(when); frag.appendChild(daySeparator(when)); }
      var bubble = bubbleFor(m, when);
      if (m.dir === 'out') setState(bubble, m.status || 'sent');
      frag.appendChild(bubble);
      added++;
    });
    if (!added) return 0;
    var none = msgsBox.querySelector('[data-cv-none]');
    if (none) none.remove();
    // The day the shown messages start with is said once.
    var sep = msgsBox.querySelector('.cv-day');
    if (sep && sep.getAttribute('data-day') === lastDay) sep.remove();
    if (!current.lastDay) current.lastDay = lastDay;
    msgsBox.insertBefore(frag, msgsBox.firstChild);
    msgsBox.scrollTop += msgsBox.scrollHeight - before;
    return added;
  }

  function bubbleFor(m, when) {
    var media = mediaOf(m);
    var bubble = B.el('div', { class: 'cv-msg ' + (m.dir === 'out' ? 'cv-out' : 'cv-in'), 'data-msg-id': m.msg_id || '',
      'data-ts': when.getTime() });
    if (media) bubble.appendChild(mediaBlock(media, m));
    var text = bodyText(m, media);
    if (text) bubble.appendChild(B.el('div', { class: 'cv-text', text: text }));
    bubble.appendChild(B.el('div', { class: 'cv-meta' },
      m.dir === 'out' && m.intent && m.intent !== 'crm_chat' ? B.el('span', { class: 'cv-tag' + (m.intent === 'crm_agent' ? ' cv-tag-agent' : ''), text: m.intent === 'campaign' ? 'Campanha' : m.intent === 'crm_agent' ? 'Agente' : 'Automático' }) : null,
      B.el('time', { datetime: when.toISOString(), text: clock(when) })));
    return bubble;
  }

  // The delivery state of an outgoing bubble: enviando, sent (✓), delivered (✓✓), read.
  var STATES = {
    sending: ['enviando', 'Enviando'], sent: ['✓', 'Enviada'], SERVER_ACK: ['✓', 'Enviada'],
    DELIVERY_ACK: ['✓✓', 'Entregue'], READ: ['✓✓', 'Lida'], PLAYED: ['✓✓', 'Ouvida']
  };
  function setState(bubble, state) {
    var meta = bubble.querySelector('.cv-meta');
    var mark = meta.querySelector('.cv-state');
    if (!mark) { mark = B.el('span', { class: 'cv-state' }); meta.appendChild(mark); }
    var s = STATES[state] || STATES.sent;
    mark.textContent = s[0];
    mark.setAttribute('aria-label', s[1]);
    mark.setAttribute('title', s[1]);
    mark.setAttribute('data-state', state in STATES ? state : 'sent');
    bubble.classList.toggle('cv-sending', state === 'sending');
    bubble.classList.toggle('is-read', state === 'READ' || state === 'PLAYED');
  }

  // The send box's bubble: shown at once, then sent (with the gateway's id, so the echo and
  // the stored row do not show it twice) or failed with the reason and "Tentar de novo".
  function showOutgoing(entry) {
    var conv = current;
    entry.received_at = nowIso();
    var bubble = placeBubble(entry);
    conv.sending++;
    var settled = false;
    function settle() {
      if (settled) return;
      settled = true;
      conv.sending--;
      if (!conv.sending && conv === current) conv.heldOut.splice(0).forEach(function (ev) { if (addMessage(ev)) scrollDown(); });
    }
    function clearFailure() {
      bubble.classList.remove('cv-failed');
      var f = bubble.querySelector('.cv-fail');
      if (f) f.remove();
    }
    scrollDown();
    return {
      sending: function () {
        clearFailure();
        if (settled) { settled = false; conv.sending++; }
        setState(bubble, 'sending');
      },
      sent: function (msgId) {
        clearFailure();
        if (msgId) { bubble.setAttribute('data-msg-id', msgId); conv.seen['m:out:' + msgId] = true; }
        setState(bubble, 'sent');
        settle();
      },
      failed: function (reason, retry) {
        settle();
        clearFailure();
        bubble.classList.remove('cv-sending');
        bubble.classList.add('cv-failed');
        var mark = bubble.querySelector('.cv-state');
        if (mark) { mark.textContent = 'não enviada'; mark.setAttribute('data-state', 'failed'); mark.setAttribute('aria-label', 'Não enviada'); }
        bubble.appendChild(B.el('div', { class: 'cv-fail', role: 'alert' },
          B.el('span', { class: 'cv-fail-text', text: reason }),
          B.el('button', { type: 'button', class: 'btn btn-sm cv-retry', onclick: function () { retry(); } }, 'Tentar de novo')));
        if (stuck) scrollDown();
      }
    };
  }

  // ---------- media ----------
  var KINDS = {
    imageMessage: 'image', stickerMessage: 'image', videoMessage: 'video', gifPlayback: 'video',
    audioMessage: 'audio', documentMessage: 'document'
  };
  var LABELS = {
    image: '📷 Imagem', video: '🎥 Vídeo', audio: '🎵 Áudio', document: '📄 Documento'
  };
  function mediaOf(m) {
    var d = m.media;
    if (!d && m.media_json) { try { d = JSON.parse(m.media_json); } catch (e) { d = null; } }
    if (typeof d === 'string') { try { d = JSON.parse(d); } catch (e) { d = null; } }
    if (!d || typeof d !== 'object') return null;
    var kind = KINDS[d.type] || KINDS[m.msg_type];
    if (!kind) return null;
    return { kind: kind, sticker: d.type === 'stickerMessage', d: d };
  }
  // Content drawn by this page (a file just sent) shows at once; everything else comes
  // through the media proxy, which serves stored content or asks the gateway. When it
  // cannot answer, the medium turns into its placeholder by itself.
  function mediaSrc(media, m) {
    var d = media.d;
    if (d.base64) return 'data:' + (d.mimetype || 'application/octet-stream').split(';')[0] + ';base64,' + d.base64;
    if (d.evo_id) {
      return MEDIA_PROXY + '?evo_id=' + encodeURIComponent(d.evo_id) + (m.instance ? '&instance=' + encodeURIComponent(m.instance) : '');
    }
    return '';
  }
  // The text under a medium: its caption; the label or file name alone is already said by
  // the medium itself.
  function bodyText(m, media) {
    var body = String(m.body || '');
    if (!media) return body;
    var d = media.d;
    if (d.caption) return String(d.caption);
    if (body === d.fileName || body === LABELS[media.kind] || /^(📷|🎥|🎵|📄|😊|🎞️) /.test(body)) return '';
    return body;
  }
  var ICONS = {
    image: ['M4 5h16v14H4z', 'M4 16l4.5-4.5 3.5 3.5 2.5-2.5L20 18', 'M15.5 9.5h.01'],
    video: ['M3 6h12v12H3z', 'M15 10l6-3v10l-6-3'],
    audio: ['M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3z', 'M5 11a7 7 0 0 0 14 0', 'M12 18v3'],
    document: ['M14 3H6v18h12V7z', 'M14 3v4h4', 'M9 13h6M9 17h4']
  };
  function kindIcon(kind) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'ico');
    svg.setAttribute('aria-hidden', 'true');
    (ICONS[kind] || ICONS.document).forEach(function (d) {
      var p = document.createElementNS(ns, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    });
    return svg;
  }
  function placeholder(kind, title, sub) {
    return B.el('div', { class: 'cv-media cv-media-off cv-media-' + kind },
      B.el('span', { class: 'cv-media-icon', 'aria-hidden': 'true' }, kindIcon(kind)),
      B.el('span', { class: 'cv-media-text' },
        B.el('span', { class: 'cv-media-name truncate', text: title }),
        sub ? B.el('span', { class: 'cv-media-sub', text: sub }) : null));
  }
  function duration(s) {
    s = Math.round(Number(s) || 0);
    return s > 0 ? Math.floor(s / 60) + ':' + pad(s % 60) : '';
  }
  function mediaBlock(media, m) {
    var d = media.d, src = mediaSrc(media, m), kind = media.kind;
    var name = d.fileName || (kind === 'audio' && d.ptt ? 'Mensagem de voz' : (LABELS[kind] || '').replace(/^\S+ /, ''));
    var unavailable = 'Conteúdo indisponível por enquanto';
    if (kind === 'image' && src) {
      var wrap = B.el('button', { type: 'button', class: 'cv-media cv-media-image' + (media.sticker ? ' is-sticker' : ''),
        'aria-label': 'Ampliar ' + (d.caption || name) });
      var img = B.el('img', { src: src, alt: d.caption || name, loading: 'lazy' });
      img.addEventListener('error', function () { wrap.replaceWith(placeholder('image', name, unavailable)); });
      // A picture that loads after the scroll to the end would push the newest messages down.
      img.addEventListener('load', function () { if (stuck) scrollDown(); });
      wrap.appendChild(img);
      wrap.addEventListener('click', function () { enlarge(src, d.caption || name, wrap); });
      return wrap;
    }
    // Content the server keeps plays at once; content only the gateway holds is asked for
    // when the person wants it (the gateway may no longer have it).
    if ((kind === 'audio' || kind === 'video') && src) {
      var box = B.el('div', { class: 'cv-media cv-media-' + kind });
      var player = function () {
        var el = B.el(kind, { controls: true, preload: 'metadata', src: src, 'aria-label': name });
        el.addEventListener('error', function () { box.replaceWith(placeholder(kind, name, unavailable)); });
        return el;
      };
      var sub = duration(d.seconds) ? B.el('span', { class: 'cv-media-sub', text: duration(d.seconds) }) : null;
      if (d.base64 || d.file) {
        var el = player();
        box.appendChild(el);
        if (kind === 'audio') box.appendChild(speedButton(el));
      } else {
        var load = B.el('button', { type: 'button', class: 'btn btn-sm cv-media-load', text: kind === 'audio' ? '▶ Ouvir' : '▶ Assistir',
          'aria-label': (kind === 'audio' ? 'Ouvir ' : 'Assistir ') + name });
        load.addEventListener('click', function () {
          var el = player();
          load.replaceWith(el);
          if (kind === 'audio') el.after(speedButton(el));
          el.play().catch(function () {});
          el.focus();
        });
        box.appendChild(load);
        box.appendChild(B.el('span', { class: 'cv-media-name', text: name }));
      }
      if (sub) box.appendChild(sub);
      return box;
    }
    var subs = [];
    if (kind === 'audio' && duration(d.seconds)) subs.push(duration(d.seconds));
    if (kind === 'document' && d.mimetype) subs.push(String(d.mimetype).split(';')[0].split('/').pop().toUpperCase());
    var tile = placeholder(kind, name, subs.join(' · ') || (src ? '' : unavailable));
    if (kind === 'document' && src) {
      return B.el('a', { class: 'cv-media-link', href: src, download: d.fileName || 'documento', target: '_blank', rel: 'noopener' }, tile);
    }
    return tile;
  }

  // Voice notes play at 1×, 1.5× or 2×, as on the phone.
  var SPEEDS = [1, 1.5, 2];
  function speedButton(audio) {
    var btn = B.el('button', { type: 'button', class: 'btn btn-sm cv-speed', 'aria-label': 'Velocidade 1×', text: '1×' });
    btn.addEventListener('click', function () {
      var next = SPEEDS[(SPEEDS.indexOf(audio.playbackRate) + 1) % SPEEDS.length] || 1;
      audio.playbackRate = next;
      var label = String(next).replace('.', ',') + '×';
      btn.textContent = label;
      btn.setAttribute('aria-label', 'Velocidade ' + label);
    });
    return btn;
  }

  // A picture opens large over the page; Escape, a click or the button closes it.
  function enlarge(src, alt, from) {
    var box = B.el('div', { class: 'cv-lightbox', role: 'dialog', 'aria-modal': 'true', 'aria-label': alt, tabindex: '-1' },
      B.el('img', { src: src, alt: alt }),
      B.el('button', { type: 'button', class: 'btn btn-sm cv-lightbox-close', text: 'Fechar' }));
    function close() {
      box.remove();
      document.removeEventListener('keydown', onKey, true);
      if (from) from.focus();
    }
    function onKey(e) { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); } }
    box.addEventListener('click', close);
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(box);
    box.querySelector('.cv-lightbox-close').focus();
  }

  // ---------- what the clone did ----------
  var activitySeq = 0, activityTimer = null;
  function loadActivity() {
    var conv = current;
    var box = root.querySelector('[data-cv-activity]');
    if (!conv || !box) return;
    var seq = ++activitySeq;
    var url = '/api/projects/' + pid + '/clone/activity?phone=' + encodeURIComponent(conv.phone);
    if (instanceFilter()) url += '&instance=' + encodeURIComponent(instanceFilter());
    B.api('GET', url).then(function (d) {
      if (conv !== current || seq !== activitySeq) return;
      var ol = box.querySelector('[data-cv-activity-list]');
      while (ol.firstChild) ol.removeChild(ol.firstChild);
      var entries = (d && d.entries) || [];
      entries.slice(-20).forEach(function (a) {
        var when = L.parseTime(String(a.created_at || '').replace(' ', 'T') + 'Z');
        ol.appendChild(B.el('li', { class: 'cv-activity-item' },
          when ? B.el('time', { datetime: when.toISOString(), text: B.date(when) + ' ' + clock(when) }) : null,
          B.el('span', { text: a.text })));
      });
      box.hidden = !entries.length;
    }, function () { /* the conversation works without it */ });
  }
  function activitySoon() {
    clearTimeout(activityTimer);
    activityTimer = setTimeout(loadActivity, 600);
  }

  function suggest(button) {
    var box = window.BrenvoSendBox && window.BrenvoSendBox.current;
    var t = box && box.target();
    var info = root.querySelector('[data-cv-suggest-info]');
    if (!t) return;
    button.disabled = true;
    info.textContent = 'Gerando sugestão…';
    B.api('POST', '/api/projects/' + pid + '/clone/suggest', { phone: t.phone, instance: t.instance || undefined }).then(function (d) {
      button.disabled = false;
      if (!d || !d.ok) { info.textContent = ''; B.toast((d && d.error) || 'Sem sugestão agora.', 'error'); return; }
      box.insert(d.response);
      box.suggestion = { id: d.suggestion_id };
      info.textContent = 'Sugestão do clone · confiança ' + d.confidence + '. Revise antes de enviar.';
    }, function (er) {
      button.disabled = false;
      info.textContent = '';
      B.toast(B.errorText(er), 'error');
    });
  }


  // ---------- the lead beside the conversation ----------
  // Stage, value, owner and notes through the board's own lead routes, so the card and the
  // chat never disagree; "Ver no quadro" opens the card.
  var me = null;          // the signed-in user's id
  var lead = null;        // {conv, id, pid, card, owners, columns}
  var leadSeq = 0;
  var columnsOf = {};     // project id → its board's columns (promise)

  function leadEl(sel) { return root.querySelector(sel); }
  function clearLead() {
    lead = null;
    ++leadSeq;
    root.classList.remove('has-lead');
    root.removeAttribute('data-lead-open');
    leadEl('[data-cv-lead]').hidden = true;
    leadEl('[data-cv-lead-toggle]').hidden = true;
    leadEl('[data-cv-lead-toggle]').setAttribute('aria-expanded', 'false');
    leadEl('[data-cv-owner-wrap]').hidden = true;
    closeOwnerMenu();
  }
  function columns(projectId) {
    if (!columnsOf[projectId]) {
      columnsOf[projectId] = B.api('GET', '/api/projects/' + projectId + '/columns').then(null, function (er) {
        delete columnsOf[projectId];
        throw er;
      });
    }
    return columnsOf[projectId];
  }
  function centsText(cents) {
    if (cents == null) return '';
    var v = Number(cents);
    return B.number(Math.floor(v / 100)) + ',' + String(v % 100).padStart(2, '0');
  }
  function leadError(text) {
    var e = leadEl('[data-cv-lead-error]');
    e.textContent = text || '';
    e.hidden = !text;
  }

  function loadLead(conv, leadId, projectId) {
    clearLead();
    var box = leadEl('[data-cv-lead]');
    if (!leadId) return;
    box.hidden = false;
    root.classList.add('has-lead');
    leadEl('[data-cv-lead-toggle]').hidden = false;
    var none = leadEl('[data-cv-lead-none]'), body = leadEl('[data-cv-lead-body]'), cardLink = leadEl('[data-cv-lead-card]');
    none.hidden = !!projectId;
    body.hidden = !projectId;
    cardLink.hidden = !projectId;
    leadError('');
    if (!projectId) return;
    var seq = ++leadSeq;
    var base = '/projects/' + projectId + '/leads/' + leadId;
    cardLink.href = '/projects/' + projectId + '/kanban#lead-' + leadId;
    Promise.all([B.api('GET', base), columns(projectId)]).then(function (r) {
      if (seq !== leadSeq || conv !== current) return;
      lead = { conv: conv, id: leadId, pid: projectId, base: base, card: r[0].lead || {}, owners: r[0].owners || [], columns: r[1] || [] };
      fillFields();
      fillNotes(r[0].notes || []);
    }, function (er) {
      if (seq !== leadSeq) return;
      // Another project's lead this user may not open: the conversation still works.
      clearLead();
      if (er && er.status !== 403 && er.status !== 404) B.toast(B.errorText(er), 'error');
    });
  }

  function fillFields() {
    var card = lead.card;
    var stage = leadEl('[data-cv-lead-stage]');
    while (stage.firstChild) stage.removeChild(stage.firstChild);
    var known = false;
    lead.columns.forEach(function (c) {
      stage.appendChild(B.el('option', { value: c.name, text: c.label || c.name }));
      if (c.name === card.status) known = true;
    });
    if (!known && card.status) stage.appendChild(B.el('option', { value: card.status, text: card.status }));
    stage.value = card.status || '';
    leadEl('[data-cv-lead-value]').value = centsText(card.deal_cents);
    var owner = leadEl('[data-cv-lead-owner]');
    while (owner.options.length > 1) owner.remove(1);
    lead.owners.forEach(function (o) { owner.appendChild(B.el('option', { value: o.id, text: o.name })); });
    owner.value = card.owner_id == null ? '' : String(card.owner_id);
    showOwner();
  }
  function fillNotes(notes) {
    var list = leadEl('[data-cv-notes]');
    while (list.firstChild) list.removeChild(list.firstChild);
    notes.slice(0, 5).forEach(function (n) { list.appendChild(noteItem(n)); });
    leadEl('[data-cv-notes-empty]').hidden = notes.length > 0;
  }
  function noteItem(n) {
    return B.el('li', { class: 'cv-note' },
      B.el('div', { class: 'cv-note-body', text: n.body }),
      B.el('div', { class: 'cv-note-meta', text: (n.author_name || 'Alguém') + ' · ' + B.dateTime(n.created_at) }));
  }

  function ownerName(id) {
    for (var i = 0; i < lead.owners.length; i++) if (Number(lead.owners[i].id) === Number(id)) return lead.owners[i].name;
    return '';
  }
  function showOwner() {
    var wrap = leadEl('[data-cv-owner-wrap]');
    wrap.hidden = !lead;
    if (!lead) return;
    var id = lead.card.owner_id;
    var text = id == null ? 'Sem responsável' : (Number(id) === me ? 'Você' : ownerName(id) || 'Responsável');
    leadEl('[data-cv-owner-label]').textContent = text;
    leadEl('[data-cv-owner]').setAttribute('aria-label', 'Responsável: ' + text + '. Passar a conversa para um colega');
  }

  // Every change of the panel goes through here; the answer's card is the truth.
  function saveLead(path, body) {
    var l = lead;
    if (!l) return Promise.resolve();
    leadError('');
    return B.api('POST', l.base + path, body).then(function (d) {
      if (l !== lead) return d;
      if (d && d.lead) l.card = d.lead;
      return d;
    }, function (er) {
      // What the server kept shows again.
      if (l === lead) { leadError(B.errorText(er)); fillFields(); }
      throw er;
    });
  }
  function setOwner(id) {
    if (!lead) return;
    saveLead('/deal', { owner_id: id }).then(function () {
      if (!lead) return;
      fillFields();
      var c = current && byKey(current.key);
      if (c) c.owner_id = id;
      var who = id == null ? 'ninguém' : Number(id) === me ? 'você' : ownerName(id);
      B.toast('Conversa passada para ' + who + '.', 'success');
      if (mineOnly) renderListMine();
    }, function () {});
  }
  // Given away under "Minhas conversas": the contact leaves the list, the conversation stays open.
  function renderListMine() {
    contacts = contacts.filter(function (c) { return c.owner_id === me; });
    renderList();
  }

  var ownerMenuOpen = false;
  function closeOwnerMenu(focusButton) {
    var menu = leadEl('[data-cv-owner-menu]');
    if (!menu) return;
    menu.hidden = true;
    ownerMenuOpen = false;
    leadEl('[data-cv-owner]').setAttribute('aria-expanded', 'false');
    if (focusButton) leadEl('[data-cv-owner]').focus();
  }
  function openOwnerMenu() {
    if (!lead) return;
    var menu = leadEl('[data-cv-owner-menu]');
    while (menu.firstChild) menu.removeChild(menu.firstChild);
    menu.appendChild(B.el('p', { class: 'cv-owner-menu-title', text: 'Passar a conversa para' }));
    var choices = [{ id: null, name: 'Ninguém' }].concat(lead.owners);
    choices.forEach(function (o) {
      var id = o.id == null ? null : Number(o.id);
      var label = id !== null && id === me ? o.name + ' (você)' : o.name;
      menu.appendChild(B.el('button', { type: 'button', class: 'cv-owner-item', role: 'menuitemradio',
        'aria-checked': String((lead.card.owner_id == null ? null : Number(lead.card.owner_id)) === id),
        'data-owner': id === null ? '' : String(id), text: label }));
    });
    menu.hidden = false;
    ownerMenuOpen = true;
    leadEl('[data-cv-owner]').setAttribute('aria-expanded', 'true');
    var checked = menu.querySelector('[aria-checked="true"]') || menu.querySelector('.cv-owner-item');
    if (checked) checked.focus();
  }

  function bindLead() {
    me = Number(root.getAttribute('data-user-id')) || null;
    leadEl('[data-cv-lead-stage]').addEventListener('change', function (e) {
      if (!lead) return;
      var l = lead, sel = e.target, to = sel.value, label = sel.options[sel.selectedIndex].text;
      // Into Perdido asks why first, as on the board; closing the picker keeps the stage.
      var ask = to === 'perdido' && l.card.status !== 'perdido' ? B.askLossReason(l.card.name) : Promise.resolve('');
      ask.then(function (reason) {
        if (l !== lead) return;
        if (reason === null) { sel.value = l.card.status || ''; return; }
        var body = { stage: to };
        if (reason) body.loss_reason = reason;
        saveLead('/move', body).then(function () {
          l.card.status = to;
          B.toast('Lead movido para ' + label + '.', 'success');
        }, function () {});
      });
    });
    leadEl('[data-cv-lead-value]').addEventListener('change', function (e) {
      if (!lead) return;
      saveLead('/deal', { deal_value: e.target.value.trim() }).then(function () {
        if (lead) e.target.value = centsText(lead.card.deal_cents);
      }, function () {});
    });
    leadEl('[data-cv-lead-owner]').addEventListener('change', function (e) {
      setOwner(e.target.value ? Number(e.target.value) : null);
    });
    leadEl('[data-cv-note-form]').addEventListener('submit', function (e) {
      e.preventDefault();
      var box = leadEl('[data-cv-note]');
      var text = box.value.trim();
      if (!lead || !text) { box.focus(); return; }
      var l = lead, btn = e.target.querySelector('button[type=submit]');
      B.busy(btn, saveLead('/notes', { body: text })).then(function (d) {
        if (l !== lead) return;
        box.value = '';
        var list = leadEl('[data-cv-notes]');
        list.insertBefore(noteItem(d.note), list.firstChild);
        while (list.children.length > 5) list.removeChild(list.lastChild);
        leadEl('[data-cv-notes-empty]').hidden = true;
      }, function () {});
    });
    leadEl('[data-cv-note]').addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); leadEl('[data-cv-note-form]').requestSubmit(); }
    });
    leadEl('[data-cv-owner]').addEventListener('click', function () {
      if (ownerMenuOpen) closeOwnerMenu(); else openOwnerMenu();
    });
    leadEl('[data-cv-owner-menu]').addEventListener('click', function (e) {
      var item = e.target.closest('[data-owner]');
      if (!item) return;
      var v = item.getAttribute('data-owner');
      closeOwnerMenu(true);
      setOwner(v ? Number(v) : null);
    });
    leadEl('[data-cv-owner-menu]').addEventListener('keydown', function (e) {
      var items = Array.prototype.slice.call(leadEl('[data-cv-owner-menu]').querySelectorAll('.cv-owner-item'));
      var i = items.indexOf(document.activeElement);
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeOwnerMenu(true); }
      else if (e.key === 'ArrowDown') { e.preventDefault(); (items[i + 1] || items[0]).focus(); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); (items[i - 1] || items[items.length - 1]).focus(); }
      else if (e.key === 'Tab') closeOwnerMenu();
    });
    document.addEventListener('click', function (e) {
      if (ownerMenuOpen && !e.target.closest('[data-cv-owner-wrap]')) closeOwnerMenu();
    });
    var toggle = leadEl('[data-cv-lead-toggle]');
    toggle.addEventListener('click', function () {
      var open = !root.hasAttribute('data-lead-open');
      if (open) root.setAttribute('data-lead-open', ''); else root.removeAttribute('data-lead-open');
      toggle.setAttribute('aria-expanded', String(open));
      if (open) leadEl('[data-cv-lead-stage]').focus();
    });
    leadEl('[data-cv-lead-close]').addEventListener('click', function () {
      root.removeAttribute('data-lead-open');
      toggle.setAttribute('aria-expanded', 'false');
      toggle.focus();
    });
    root.querySelectorAll('[data-cv-whose]').forEach(function (b) {
      b.addEventListener('click', function () {
        mineOnly = b.getAttribute('data-cv-whose') === 'mine';
        root.querySelectorAll('[data-cv-whose]').forEach(function (x) { x.setAttribute('aria-pressed', String(x === b)); });
        textHits = null;
        loadContacts();
        searchText();
      });
    });
  }

  // ---------- live ----------
  function onEvent(ev) {
    if ((ev.type === 'clone_pending' || ev.type === 'clone_search') && current) { activitySoon(); return; }
    if (ev.type !== 'message' || !ev.phone) return;
    if (current && phoneKey(ev.phone) === current.key) activitySoon();
    var filter = instanceFilter();
    if (!filter || !ev.instance || ev.instance === filter) bump(ev);
    if (!current || phoneKey(ev.phone) !== current.key) return;
    if (current.loading) { current.pending.push(ev); return; }
    // The echo of a send may come before the send's answer names its id.
    if (ev.dir === 'out' && current.sending) { current.heldOut.push(ev); return; }
    var stick = nearBottom();
    if (addMessage(ev)) {
      if (stick) scrollDown(); else root.querySelector('[data-cv-jump]').hidden = false;
    }
    // Looking at it counts as reading it: fetching again marks it read on the server.
    if (ev.dir === 'in' && pageSeen()) { clearTimeout(readTimer); readTimer = setTimeout(function () { fetchConversation(false); }, 1200); }
  }
  var readTimer = null;

  function resync() {
    loadContacts();
    if (current) fetchConversation(false);
  }

  var presenceTimer = null;
  function postPresence() {
    clearTimeout(presenceTimer);
    if (!current) return;
    if (pageSeen()) {
      B.api('POST', '/api/projects/' + pid + '/presence', { jid: current.phone + '@s.whatsapp.net' }).then(function () {}, function () {
        // The agent may answer meanwhile; nothing for the operator to do about it.
      });
    }
    presenceTimer = setTimeout(postPresence, PRESENCE_MS);
  }

  // The list and the conversation take turns when the panel is narrow (see the style sheet).
  function twoViews() { return root.offsetWidth < 620; }

  function back() {
    root.setAttribute('data-view', 'list');
    var item = current && list.querySelector('.cv-item[data-key="' + current.key + '"]');
    if (item) item.focus();
  }

  function init() {
    B = window.Brenvo;
    L = window.BrenvoLive;
    root = document.querySelector('[data-conversations]');
    if (!root || !B || !L) return;
    pid = Number(root.getAttribute('data-project-id'));
    list = root.querySelector('[data-cv-list]');
    msgsBox = root.querySelector('[data-cv-msgs]');

    var sel = root.querySelector('[data-cv-instance]');
    sel.hidden = instances().length < 2;
    sel.addEventListener('change', loadContacts);
    root.querySelector('[data-cv-search]').addEventListener('input', searchText);

    list.addEventListener('click', function (e) {
      var item = e.target.closest('.cv-item');
      if (item) openContact(item.getAttribute('data-phone'), e.detail === 0);
    });
    list.addEventListener('keydown', function (e) {
      var item = e.target.closest('.cv-item');
      if (!item) return;
      var items = Array.prototype.slice.call(list.querySelectorAll('.cv-item'));
      var i = items.indexOf(item), next = null;
      if (e.key === 'ArrowDown') next = items[i + 1];
      else if (e.key === 'ArrowUp') next = items[i - 1];
      else if (e.key === 'Home') next = items[0];
      else if (e.key === 'End') next = items[items.length - 1];
      else return;
      e.preventDefault();
      if (next) next.focus();
    });
    root.querySelector('[data-cv-back]').addEventListener('click', back);
    root.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && root.hasAttribute('data-lead-open')) {
        e.preventDefault();
        leadEl('[data-cv-lead-close]').click();
        return;
      }
      if (e.key === 'Escape' && root.getAttribute('data-view') === 'chat' && twoViews()) { e.preventDefault(); back(); }
    });
    root.querySelector('[data-cv-jump]').addEventListener('click', function () { scrollDown(); msgsBox.focus(); });
    msgsBox.addEventListener('scroll', function () {
      if (msgsBox.scrollTop < 80) loadOlder();
      stuck = nearBottom();
      if (stuck) root.querySelector('[data-cv-jump]').hidden = true;
    });

    if (window.BrenvoSendBox) {
      window.BrenvoSendBox.mount({
        form: root.querySelector('[data-cv-send]'),
        target: function () {
          return current ? { phone: current.phone, instance: instanceFilter() || current.instance } : null;
        },
        show: showOutgoing,
        onSent: function () { root.querySelector('[data-cv-suggest-info]').textContent = ''; }
      });
    }
    root.querySelector('[data-cv-suggest]').addEventListener('click', function (e) { suggest(e.currentTarget); });
    bindLead();

    L.bindNotifyButton(root.querySelector('[data-notify]'));
    L.on('notification-click', function (ev) { if (ev && ev.phone) openContact(ev.phone, true); });

    document.addEventListener('visibilitychange', function () {
      if (!pageSeen() || !current) return;
      postPresence();
      fetchConversation(false);
    });

    var listening = {};
    function listen() {
      instances().forEach(function (name) {
        if (listening[name]) return;
        listening[name] = true;
        L.subscribe('/stream/instance/' + encodeURIComponent(name), { event: onEvent, resync: resync });
      });
    }
    listen();
    // Numbers added, removed or renamed in the panel beside: the choice of numbers, the
    // streams and the list follow without a reload.
    document.addEventListener('brenvo:numbers', function (e) {
      var items = (e.detail || []);
      var names = items.map(function (it) { return it.instance_name; }).join('\n');
      if (names === instances().join('\n')) return;
      var keep = sel.value;
      while (sel.options.length > 1) sel.remove(1);
      items.forEach(function (it) {
        sel.appendChild(B.el('option', { value: it.instance_name, text: it.display_name || it.instance_name }));
      });
      sel.value = instances().indexOf(keep) >= 0 ? keep : '';
      sel.hidden = instances().length < 2;
      listen();
      loadContacts();
    });
    // The inbox links here with the contact's number after "#c=".
    var wanted = /^#c=(\d{6,})$/.exec(location.hash);
    loadContacts().then(function () {
      if (wanted) openContact(wanted[1], true);
      root.classList.add('is-ready');
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
