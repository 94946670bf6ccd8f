/* Brenvo — live updates over server-sent events, shared by every tab of the browser.
 *
 * Browsers keep at most six connections per host, and every open stream holds one of them:
 * with a stream per tab, the seventh tab of Brenvo would hang. So the streams live in one
 * SharedWorker (this same file) that every tab talks to; where there is no SharedWorker,
 * each tab keeps its own streams and closes them while it is hidden.
 *
 * Page side (window.BrenvoLive):
 *   subscribe(url, {event, state, resync, quiet}) → unsubscribe()
 *       event(ev)      every event but `connected` and `ping`; a message already seen
 *                      (same `msg_id`, the gateway delivers again) comes once
 *       state(s)       'connecting' | 'open' | 'reconnecting'
 *       resync()       the stream came back after a drop: fetch again what may be missed
 *       quiet          the subscription does not show "Ao vivo" in the top bar
 *   publish(type, data) / on(type, fn)   messages between the tabs of this browser
 *   notifications: enableNotifications() (call it from a click), notificationState(),
 *                  bindNotifyButton(button) (the "Ativar avisos" button of a page)
 *   phoneText(phone), parseTime(text), initials(name)   texts of the live pages
 *   refreshUnread()                      the side menu's count, asked again shortly
 *   messagesStream()                     '/stream/messages' for administrators, else ''
 *   mode                                 'shared' or 'tab'
 */
(function (global) {
  'use strict';

  var MESSAGES_URL = '/stream/messages';
  // The server pings after 25 s of silence; twice that without a byte means the stream died
  // without telling (a suspended laptop, a proxy that holds the line).
  var STALL_MS = 65000;
  var SEEN_MAX = 500;

  // ---------- one stream: reconnect with backoff, stall watch, repeats dropped ----------
  function Stream(url, sink) {
    this.url = url;
    this.sink = sink;          // {event(ev), state(s, resync)}
    this.es = null;
    this.tries = 0;
    this.everOpen = false;
    this.state = 'connecting';
    this.retryTimer = null;
    this.stallTimer = null;
    this.seen = [];
    this.seenSet = {};
  }
  Stream.prototype.start = function () {
    var self = this;
    this.clearTimers();
    var es;
    try { es = new EventSource(this.url); } catch (e) { this.drop(); return; }
    this.es = es;
    this.kick();
    es.onmessage = function (e) {
      if (self.es !== es) return;
      self.kick();
      var ev;
      try { ev = JSON.parse(e.data); } catch (x) { return; }
      if (!ev || typeof ev !== 'object') return;
      if (ev.type === 'connected') {
        var again = self.everOpen;
        self.everOpen = true;
        self.tries = 0;
        self.setState('open', again);
        return;
      }
      if (ev.type === 'ping') return;
      if (self.state !== 'open') self.setState('open', false);
      if (ev.type === 'message' && ev.msg_id) {
        var key = (ev.dir || '') + ':' + ev.msg_id;
        if (self.seenSet[key]) return;
        self.seenSet[key] = true;
        self.seen.push(key);
        if (self.seen.length > SEEN_MAX) delete self.seenSet[self.seen.shift()];
      }
      self.sink.event(ev);
    };
    // The browser would retry by itself after a network drop, but not after an error
    // status, and never with a growing delay: every failure goes through drop().
    es.onerror = function () { if (self.es === es) self.drop(); };
  };
  Stream.prototype.kick = function () {
    var self = this;
    clearTimeout(this.stallTimer);
    this.stallTimer = setTimeout(function () { self.drop(); }, STALL_MS);
  };
  Stream.prototype.clearTimers = function () {
    clearTimeout(this.retryTimer);
    clearTimeout(this.stallTimer);
    this.retryTimer = this.stallTimer = null;
  };
  Stream.prototype.closeSource = function () {
    if (this.es) { this.es.onmessage = this.es.onerror = null; this.es.close(); this.es = null; }
  };
  Stream.prototype.drop = function () {
    var self = this;
    this.closeSource();
    this.clearTimers();
    this.setState('reconnecting', false);
    // 1 s, 2 s, 4 s … up to 30 s, each with some jitter so that tabs and browsers that lost
    // the server together do not all come back in the same instant.
    var base = Math.min(30000, 1000 * Math.pow(2, this.tries));
    this.tries++;
    this.retryTimer = setTimeout(function () { self.start(); }, base * (0.6 + Math.random() * 0.4));
  };
  Stream.prototype.stop = function () {
    this.closeSource();
    this.clearTimers();
  };
  Stream.prototype.setState = function (s, resync) {
    var changed = s !== this.state;
    this.state = s;
    if (changed || resync) this.sink.state(s, !!resync);
  };

  // The side menu's count: one question for a burst of messages.
  var UNREAD_URL = '/api/inbox/unread';
  function unreadAsker(paint) {
    var timer = null, seq = 0;
    return function (delay) {
      clearTimeout(timer);
      timer = setTimeout(function () {
        var mine = ++seq;
        fetch(UNREAD_URL, { credentials: 'same-origin', headers: { Accept: 'application/json' } }).then(function (r) {
          return r.ok ? r.json() : null;
        }).then(function (d) {
          if (d && mine === seq) paint(Math.max(0, Number(d.count) || 0));
        }, function () { /* the count waits for the next message */ });
      }, delay || 0);
    };
  }

  // A new incoming message is worth a desktop notice when it comes from the installation's
  // message stream, or from a number's stream while that one is not open.
  function notifiable(url, ev, messagesOpen) {
    return ev.type === 'message' && ev.dir === 'in' && (url === MESSAGES_URL || !messagesOpen);
  }

  // =====================================================================================
  // The shared worker: one stream per address for all the tabs.
  // =====================================================================================
  if (typeof SharedWorkerGlobalScope !== 'undefined' && global instanceof SharedWorkerGlobalScope) {
    var ports = [];      // {port, subs: {url: true}, focused, focusAt, seenAt, unread}
    var streams = {};    // url → Stream
    var PORT_SILENT_MS = 180000;

    var subscribers = function (url) { return ports.filter(function (p) { return p.subs[url]; }); };
    var post = function (p, msg) { try { p.port.postMessage(msg); } catch (e) { forget(p); } };
    // Asked by the worker, so that eight tabs ask once, and a tab that goes away leaves
    // no question half-way.
    var unread = { count: null, at: 0 };
    var askUnread = unreadAsker(function (n) {
      unread.count = n;
      unread.at = Date.now();
      ports.forEach(function (p) { if (p.unread) post(p, { op: 'unread', count: n }); });
    });

    var ensure = function (url) {
      if (streams[url]) return streams[url];
      var s = new Stream(url, {
        event: function (ev) {
          subscribers(url).forEach(function (p) { post(p, { op: 'event', url: url, ev: ev }); });
          if (notifiable(url, ev, !!streams[MESSAGES_URL])) notifyOne(ev);
          if (url === MESSAGES_URL && ev.type === 'message' && ev.dir === 'in') askUnread(250);
        },
        state: function (st, resync) {
          subscribers(url).forEach(function (p) { post(p, { op: 'state', url: url, state: st, resync: resync }); });
          if (resync && url === MESSAGES_URL) askUnread(0);
        }
      });
      streams[url] = s;
      s.start();
      return s;
    };
    var release = function (url) {
      if (!streams[url] || subscribers(url).length) return;
      streams[url].stop();
      delete streams[url];
    };
    // One tab shows the notice: none while any Brenvo tab has the focus, else the one that
    // had it last.
    var notifyOne = function (ev) {
      if (ports.some(function (p) { return p.focused; })) return;
      var target = null;
      ports.forEach(function (p) { if (!target || p.focusAt > target.focusAt) target = p; });
      if (target) post(target, { op: 'notify', ev: ev });
    };
    var forget = function (p) {
      var i = ports.indexOf(p);
      if (i < 0) return;
      ports.splice(i, 1);
      Object.keys(p.subs).forEach(release);
    };

    // Tabs that closed without a word (a crash, a killed process) stop answering; a tab in
    // the background is only slowed down, so the allowance is generous.
    setInterval(function () {
      var now = Date.now();
      ports.slice().forEach(function (p) { if (now - p.seenAt > PORT_SILENT_MS) forget(p); });
    }, 30000);

    global.onconnect = function (e) {
      var port = e.ports[0];
      var rec = null, known = false;
      port.onmessage = function (m) {
        var msg = m.data || {};
        if (msg.op === 'bye') { if (rec) forget(rec); rec = null; return; }
        if (msg.op === 'unread') { askUnread(150); return; }
        if (msg.op !== 'sync') return;
        // Each message carries the tab's whole state, so a tab forgotten while it slept
        // simply comes back (and is told to fetch what it missed).
        var back = false;
        if (!rec || ports.indexOf(rec) < 0) {
          back = known;
          known = true;
          rec = { port: port, subs: {}, focused: false, focusAt: 0, seenAt: 0 };
          ports.push(rec);
        }
        rec.seenAt = Date.now();
        rec.focused = !!msg.focused;
        if (msg.unread && !rec.unread) {
          rec.unread = true;
          if (unread.count !== null && Date.now() - unread.at < 3000) post(rec, { op: 'unread', count: unread.count });
          else askUnread(0);
        }
        if (msg.focused || !rec.focusAt) rec.focusAt = Date.now();
        var want = {};
        (msg.subs || []).forEach(function (u) { want[u] = true; });
        Object.keys(rec.subs).forEach(function (u) {
          if (!want[u]) { delete rec.subs[u]; release(u); }
        });
        Object.keys(want).forEach(function (u) {
          if (rec.subs[u]) return;
          rec.subs[u] = true;
          var s = ensure(u);
          post(rec, { op: 'state', url: u, state: s.state, resync: back && s.state === 'open' });
        });
      };
      port.start();
    };
    return;
  }

  // =====================================================================================
  // The page side.
  // =====================================================================================
  if (typeof document === 'undefined') return;

  var subs = {};       // url → [{event, state, resync, quiet}]
  var states = {};     // url → last state
  var hub = null;

  function deliver(url, fn, arg) {
    (subs[url] || []).slice().forEach(function (h) {
      if (typeof h[fn] !== 'function') return;
      try { h[fn](arg); } catch (e) { if (global.console) console.error(e); }
    });
  }
  function onState(url, st, resync) {
    states[url] = st;
    deliver(url, 'state', st);
    if (resync) deliver(url, 'resync');
    paintStatus();
  }

  // --- shared mode: the worker holds the streams ---
  function sharedHub() {
    if (typeof SharedWorker === 'undefined') return null;
    var w;
    try { w = new SharedWorker('/static/js/live.js', { name: 'brenvo-live' }); } catch (e) { return null; }
    var port = w.port;
    var h = {
      mode: 'shared',
      sync: function () {
        port.postMessage({ op: 'sync', subs: Object.keys(subs), focused: document.hasFocus(), unread: !!unreadBadge() });
      },
      askUnread: function () { port.postMessage({ op: 'unread' }); },
      bye: function () { try { port.postMessage({ op: 'bye' }); } catch (e) { /* closing */ } }
    };
    var answered = false;
    port.onmessage = function (m) {
      var msg = m.data || {};
      answered = true;
      if (msg.op === 'event') deliver(msg.url, 'event', msg.ev);
      else if (msg.op === 'state') onState(msg.url, msg.state, msg.resync);
      else if (msg.op === 'notify') showNotification(msg.ev);
      else if (msg.op === 'unread') paintUnread(msg.count);
    };
    // A worker that cannot start (blocked, broken, or silent: it answers every first sync
    // at once) leaves the tab to its own streams.
    var fallBack = function () {
      if (hub !== h) return;
      hub = tabHub();
      hub.sync();
      refreshUnread();
    };
    w.onerror = fallBack;
    setTimeout(function () { if (!answered) fallBack(); }, 5000);
    port.start();
    setInterval(function () { if (hub === h) h.sync(); }, 20000);
    return h;
  }

  // --- tab mode: this tab's own streams, closed while it is hidden ---
  function tabHub() {
    var own = {};
    var h = {
      mode: 'tab',
      sync: function () {
        var hidden = document.visibilityState === 'hidden';
        Object.keys(own).forEach(function (u) {
          if (!subs[u] || hidden) { own[u].stop(); delete own[u]; }
        });
        if (hidden) return;
        Object.keys(subs).forEach(function (u) {
          if (own[u]) return;
          var s = new Stream(u, {
            event: function (ev) {
              deliver(u, 'event', ev);
              if (notifiable(u, ev, !!own[MESSAGES_URL])) showNotification(ev);
            },
            state: function (st, resync) { onState(u, st, resync); }
          });
          // A stream opened again after the tab was hidden has missed what came meanwhile.
          if (states[u] !== undefined) s.everOpen = true;
          own[u] = s;
          s.start();
        });
      },
      bye: function () { Object.keys(own).forEach(function (u) { own[u].stop(); }); own = {}; },
      askUnread: unreadAsker(paintUnread)
    };
    return h;
  }

  function subscribe(url, handlers) {
    handlers = handlers || {};
    var fresh = !subs[url];
    (subs[url] = subs[url] || []).push(handlers);
    if (!fresh && states[url] && typeof handlers.state === 'function') handlers.state(states[url]);
    if (fresh && started) startHub();
    paintStatus();
    return function () {
      var list = subs[url];
      if (!list) return;
      var i = list.indexOf(handlers);
      if (i >= 0) list.splice(i, 1);
      if (!list.length) { delete subs[url]; delete states[url]; if (hub) hub.sync(); }
      paintStatus();
    };
  }

  // ---------- between tabs ----------
  var channel = null, local = {};
  try { channel = typeof BroadcastChannel !== 'undefined' ? new BroadcastChannel('brenvo') : null; } catch (e) { channel = null; }
  if (channel) channel.onmessage = function (m) { fire((m.data || {}).type, (m.data || {}).data); };
  function fire(type, data) {
    (local[type] || []).slice().forEach(function (fn) { try { fn(data); } catch (e) { if (global.console) console.error(e); } });
  }
  function publish(type, data) {
    if (channel) { try { channel.postMessage({ type: type, data: data }); } catch (e) { /* not cloneable */ } }
  }
  function on(type, fn) { (local[type] = local[type] || []).push(fn); }

  // ---------- "Ao vivo" / "Reconectando…" in the top bar ----------
  var statusTimer = null;
  function paintStatus() {
    var box = document.querySelector('[data-live-status]');
    if (!box) return;
    var urls = Object.keys(subs);
    var down = urls.some(function (u) { return states[u] === 'reconnecting'; });
    var shown = urls.some(function (u) { return subs[u].some(function (h) { return !h.quiet; }); });
    clearTimeout(statusTimer);
    if (down) {
      // A drop that heals within a moment (a server restart, a page handing over) is not news.
      statusTimer = setTimeout(function () { setStatus(box, 'reconnecting'); }, box.hidden || box.getAttribute('data-state') !== 'reconnecting' ? 1200 : 0);
      return;
    }
    var open = urls.length && urls.every(function (u) { return states[u] === 'open'; });
    if (shown && open) setStatus(box, 'open');
    else if (!shown) setStatus(box, '');
  }
  function setStatus(box, st) {
    box.setAttribute('data-state', st);
    box.hidden = !st;
    var label = box.querySelector('[data-live-label]');
    if (label) label.textContent = st === 'reconnecting' ? 'Reconectando…' : 'Ao vivo';
    box.title = st === 'reconnecting'
      ? 'A conexão com o servidor caiu. Tentando de novo; o que chegar enquanto isso aparece assim que voltar.'
      : 'As mensagens novas aparecem sozinhas.';
  }

  // ---------- desktop notifications ----------
  function phoneText(p) {
    p = String(p || '');
    if (p.length === 13 && p.slice(0, 2) === '55') return '+55 (' + p.slice(2, 4) + ') ' + p.slice(4, 9) + '-' + p.slice(9);
    if (p.length === 12 && p.slice(0, 2) === '55') return '+55 (' + p.slice(2, 4) + ') ' + p.slice(4, 8) + '-' + p.slice(8);
    return p;
  }
  function notificationState() {
    return typeof Notification === 'undefined' ? 'unsupported' : Notification.permission;
  }
  // Asked only from a click: browsers refuse (and some remember the refusal) otherwise.
  function enableNotifications() {
    if (typeof Notification === 'undefined') return Promise.resolve('unsupported');
    // Older engines answer through the callback only, newer ones through the promise.
    return new Promise(function (resolve) {
      var r = Notification.requestPermission(resolve);
      if (r && typeof r.then === 'function') r.then(resolve, resolve);
    }).then(function () {
      fire('notifications', Notification.permission);
      return Notification.permission;
    });
  }
  function showNotification(ev) {
    if (notificationState() !== 'granted' || document.hasFocus()) return;
    var who = String(ev.name || '').trim() || phoneText(ev.phone) || 'Nova mensagem';
    var body = String(ev.body || '').slice(0, 140) || 'Nova mensagem';
    try {
      var n = new Notification(who, {
        body: body,
        tag: 'brenvo-' + (ev.msg_id || ev.id || ev.phone || ''),
        icon: '/static/img/favicon.svg'
      });
      n.onclick = function () { try { global.focus(); } catch (e) { /* not allowed */ } n.close(); fire('notification-click', ev); };
    } catch (e) { /* some engines allow notices only from a service worker */ }
  }

  // A button that asks for the notices; hidden once the browser has an answer.
  function bindNotifyButton(btn) {
    if (!btn) return;
    var paint = function () { btn.hidden = notificationState() !== 'default'; };
    btn.addEventListener('click', function () {
      enableNotifications().then(function (p) {
        var B = global.Brenvo;
        if (p === 'granted') B.toast('Avisos ativados: mensagens novas aparecem na área de trabalho.', 'success');
        else if (p === 'denied') B.toast('O navegador bloqueou os avisos. Libere nas configurações do site.', 'error');
      });
    });
    on('notifications', paint);
    paint();
  }

  // ---------- texts shared by the live pages ----------
  // Message times come with their offset ("…T…-03:00") or in UTC ("…T…Z"); a bare
  // "YYYY-MM-DD HH:MM:SS" of an older page is read as the browser's own time.
  function parseTime(t) {
    if (t instanceof Date) return t;
    var s = String(t || '').trim();
    var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?$/.exec(s);
    if (m) return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
    var d = s ? new Date(s) : null;
    return d && !isNaN(d.getTime()) ? d : null;
  }
  // "AS" for "Ana Souza"; "#" for a bare number.
  function initials(name) {
    var parts = String(name || '').trim().split(/\s+/).filter(Boolean);
    if (!parts.length || /^\+?\d[\d\s()+-]*$/.test(name)) return '#';
    var a = Array.from(parts[0])[0] || '';
    var b = parts.length > 1 ? Array.from(parts[parts.length - 1])[0] || '' : '';
    return (a + b).toUpperCase();
  }

  // ---------- the side menu's unread count ----------
  var baseTitle = null;
  function unreadBadge() { return document.querySelector('[data-unread-badge]'); }
  function paintUnread(n) {
    var badge = unreadBadge();
    if (!badge) return;
    var num = global.Brenvo ? global.Brenvo.number(n) : String(n);
    badge.textContent = n > 99 ? '99+' : num;
    badge.hidden = n === 0;
    badge.setAttribute('aria-label', n === 1 ? '1 mensagem não lida' : num + ' mensagens não lidas');
    if (baseTitle === null) baseTitle = document.title;
    document.title = (n ? '(' + (n > 99 ? '99+' : n) + ') ' : '') + baseTitle;
  }
  function refreshUnread() {
    if (unreadBadge() && hub) hub.askUnread();
  }

  // The worker starts with the first subscription: a page with nothing live opens nothing.
  var started = false;
  function startHub() {
    if (!hub && Object.keys(subs).length) hub = sharedHub() || tabHub();
    if (hub) hub.sync();
  }

  function init() {
    started = true;
    // Pages whose route does not light their menu item.
    if (!document.querySelector('.nav-item[aria-current]')) {
      document.querySelectorAll('.nav-item[data-nav-path]').forEach(function (a) {
        if (a.getAttribute('data-nav-path') === location.pathname) a.setAttribute('aria-current', 'page');
      });
    }
    var resync = function () { if (hub) hub.sync(); };
    global.addEventListener('focus', resync);
    global.addEventListener('blur', resync);
    document.addEventListener('visibilitychange', resync);
    global.addEventListener('pagehide', function () { if (hub) hub.bye(); });
    global.addEventListener('pageshow', function (e) { if (e.persisted) resync(); });

    if (unreadBadge()) {
      // The shared worker asks on its own when messages come; a tab on its own asks here.
      var mine = function () { if (hub && hub.mode === 'tab') refreshUnread(); };
      subscribe(MESSAGES_URL, {
        quiet: true,
        event: function (ev) { if (ev.type === 'message' && ev.dir === 'in') mine(); },
        resync: mine
      });
      on('unread-changed', refreshUnread);
    }
    startHub();
    if (hub && hub.mode === 'tab') refreshUnread();
    paintStatus();
  }

  global.BrenvoLive = {
    subscribe: subscribe,
    publish: publish,
    on: on,
    enableNotifications: enableNotifications,
    notificationState: notificationState,
    refreshUnread: refreshUnread,
    // The installation's message stream, when this page's user may open it (administrators).
    messagesStream: function () { return document.querySelector('[data-unread-badge]') ? MESSAGES_URL : ''; },
    phoneText: phoneText,
    parseTime: parseTime,
    initials: initials,
    bindNotifyButton: bindNotifyButton,
    get mode() { return hub ? hub.mode : ''; }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})(self);
