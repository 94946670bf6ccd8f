/* Brenvo — a desktop notice 15 minutes before each of the user's own timed events, on every
 * page, once per browser (the tabs share one record of what was shown). Runs only after
 * the notices were allowed ("Ativar avisos"); Google is not needed.
 */
(function () {
  'use strict';
  var LEAD_MS = 15 * 60000;
  var EVERY_MS = 60000;
  var KEY = 'brenvo:lembretes';
  var ZONE = 'America/Sao_Paulo';
  if (typeof Notification === 'undefined' || !window.Brenvo) return;

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  var fmt = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
  // The installation's clock minus UTC, in ms, now.
  function zoneOffset(at) {
    var p = {};
    fmt.formatToParts(at).forEach(function (x) { p[x.type] = x.value; });
    return Date.UTC(+p.year, +p.month - 1, +p.day, +p.hour % 24, +p.minute) - Math.floor(at.getTime() / 60000) * 60000;
  }
  function dayKey(ms) { var d = new Date(ms); return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()); }
  // The instant of a stored start: times without an offset are on the installation's clock.
  function instantOf(s, offset) {
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(s);
    if (m) return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) - offset;
    var d = new Date(s);
    return isNaN(d.getTime()) ? null : d.getTime();
  }

  function shown() {
    try { return JSON.parse(localStorage.getItem(KEY) || '{}') || {}; } catch (e) { return {}; }
  }
  // Marks the reminder as shown; false when another tab got there first.
  function claim(id) {
    var seen = shown(), nowMs = Date.now();
    if (seen[id]) return false;
    Object.keys(seen).forEach(function (k) { if (nowMs - seen[k] > 2 * 86400000) delete seen[k]; });
    seen[id] = nowMs;
    try { localStorage.setItem(KEY, JSON.stringify(seen)); } catch (e) { return false; }
    return true;
  }

  function check() {
    if (Notification.permission !== 'granted') return Promise.resolve();
    var nowD = new Date(), offset = zoneOffset(nowD), wallNow = nowD.getTime() + offset;
    var q = '?start=' + dayKey(wallNow - 86400000) + '&end=' + dayKey(wallNow + 86400000) + 'T23:59:59';
    return window.Brenvo.api('GET', '/api/calendar/events' + q).then(function (list) {
      (Array.isArray(list) ? list : []).forEach(function (ev) {
        if (ev.allDay) return;
        var at = instantOf(String(ev.start || ''), offset);
        if (at === null) return;
        var left = at - Date.now();
        if (left <= 0 || left > LEAD_MS + 30000) return;
        if (!claim(ev.id + '@' + ev.start)) return;
        var local = new Date(at + offset);
        var mins = Math.max(1, Math.round(left / 60000));
        var head = (mins === 1 ? 'Em 1 minuto: ' : 'Em ' + mins + ' minutos: ') + ev.title;
        var body = pad(local.getUTCHours()) + ':' + pad(local.getUTCMinutes()) +
          (ev.extendedProps && ev.extendedProps.lead_name ? ' · ' + ev.extendedProps.lead_name : '') +
          (ev.extendedProps && ev.extendedProps.location ? ' · ' + ev.extendedProps.location : '');
        try {
          var n = new Notification(head, { body: body, tag: 'brenvo-agenda-' + ev.id, icon: '/static/img/favicon.svg' });
          n.onclick = function () { try { window.focus(); } catch (e) { /* not allowed */ } location.href = '/calendar'; n.close(); };
        } catch (e) { /* some engines allow notices only from a service worker */ }
        if (document.hasFocus()) window.Brenvo.toast(head + ' (' + body + ')', 'info');
      });
    }, function () { /* signed out or offline: the next round tries again */ });
  }

  function round() {
    // One tab at a time where the browser can say so; the shared record covers the rest.
    if (navigator.locks && navigator.locks.request) navigator.locks.request('brenvo-lembretes', check);
    else check();
  }
  setTimeout(round, 3000);
  setInterval(round, EVERY_MS);
})();
