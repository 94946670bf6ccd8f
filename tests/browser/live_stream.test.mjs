// The shared live connection in headless Chromium, against a stand-in event-stream server
// that counts the connections it holds and can cut or refuse them: eight tabs share one
// stream, a repeated message comes once, a drop shows "Reconectando…" and each tab fetches
// again once the stream is back, one tab shows the desktop notice, and a browser without
// SharedWorker closes its own stream while the tab is hidden.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser, watchPage } from './lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const STREAM = '/stream/instance/loja';

const PAGE = `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8"><title>Teste</title></head><body>
<span data-live-status hidden><span data-live-label></span></span>
<script src="/static/js/app.js"></script><script src="/static/js/live.js"></script>
<script>
window.got = []; window.resyncs = 0; window.notices = [];
BrenvoLive.subscribe('${STREAM}', {
  event: function (ev) { got.push(ev.msg_id || ev.type); },
  resync: function () { resyncs++; }
});
</script></body></html>`;

// Stands in for the server's stream route.
function standIn() {
  const open = new Set();
  let opened = 0;
  let refuse = false;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/page') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    } else if (url.pathname.startsWith('/static/js/')) {
      const file = path.join(root, url.pathname);
      if (!file.startsWith(path.join(root, 'static')) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      res.end(fs.readFileSync(file));
    } else if (url.pathname === STREAM) {
      if (refuse) { res.writeHead(503); res.end(); return; }
      opened++;
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write('data: {"type": "connected"}\n\n');
      open.add(res);
      req.on('close', () => open.delete(res));
    } else {
      res.writeHead(url.pathname === '/favicon.ico' ? 204 : 404); res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    base: `http://127.0.0.1:${server.address().port}`,
    open, get opened() { return opened; },
    set refuse(v) { refuse = v; },
    send(ev) { for (const r of open) r.write(`data: ${JSON.stringify(ev)}\n\n`); },
    cut() { for (const r of open) r.destroy(); open.clear(); },
    close: () => new Promise((r) => { for (const s of open) s.destroy(); server.close(r); }),
  })));
}

const msg = (id, extra = {}) => ({ type: 'message', event: 'messages.upsert', instance: 'loja', phone: '5511987654321',
  name: 'Ana', dir: 'in', msg_id: id, body: 'Oi ' + id, msg_type: 'conversation', media: null, ...extra });

async function until(fn, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// No Brenvo tab has the focus, and notices are allowed: every notice a tab shows is kept.
const unfocused = () => {
  document.hasFocus = () => false;
  window.Notification = class {
    static permission = 'granted';
    static requestPermission() { return Promise.resolve('granted'); }
    constructor(title, opts) { window.notices.push(title + '|' + opts.body); }
    close() {}
  };
};

test('eight tabs share one stream that survives drops and repeats', { timeout: 60000 }, async (t) => {
  const srv = await standIn();
  t.after(() => srv.close());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const ctx = await browser.newContext();
  await ctx.addInitScript(unfocused);

  const pages = [];
  const problems = [];
  for (let i = 0; i < 8; i++) {
    const p = await ctx.newPage();
    problems.push(watchPage(p));
    await p.goto(srv.base + '/page', { waitUntil: 'load' });
    pages.push(p);
  }
  for (const p of pages) assert.equal(await p.evaluate(() => BrenvoLive.mode), 'shared');
  await until(() => srv.open.size === 1 && srv.opened === 1, 'one stream');
  // Every tab is registered before the first event goes out.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(srv.open.size, 1, 'eight tabs hold one connection between them');

  srv.send(msg('A'));
  srv.send(msg('A'));  // the gateway delivered it again
  srv.send({ type: 'ping' });
  srv.send(msg('B', { dir: 'out' }));
  for (const p of pages) await until(() => p.evaluate(() => got.length >= 2), 'events in every tab');
  for (const [i, p] of pages.entries()) assert.deepEqual(await p.evaluate(() => got), ['A', 'B'], `tab ${i}`);
  const notices = (await Promise.all(pages.map((p) => p.evaluate(() => notices)))).flat();
  assert.deepEqual(notices, ['Ana|Oi A'], 'one tab shows one notice for the incoming message, none for the own one');

  // The server goes away for a while: the tabs say so, then fetch again once it is back.
  srv.refuse = true;
  srv.cut();
  for (const p of pages) {
    await p.locator('[data-live-status][data-state="reconnecting"]', { hasText: 'Reconectando…' }).waitFor({ timeout: 8000 });
  }
  srv.refuse = false;
  await until(() => srv.open.size === 1, 'the stream back', 15000);
  for (const p of pages) await until(() => p.evaluate(() => resyncs === 1), 'a fetch after the drop');
  srv.send(msg('A'));  // still a repeat after the drop
  srv.send(msg('C'));
  for (const [i, p] of pages.entries()) {
    await until(() => p.evaluate(() => got.length >= 3), 'events after the drop');
    assert.deepEqual(await p.evaluate(() => got), ['A', 'B', 'C'], `tab ${i} after the drop`);
  }
  assert.equal(srv.open.size, 1);

  // Closing every tab ends the stream.
  for (const p of pages) await p.close();
  await until(() => srv.open.size === 0, 'the stream closed with the last tab');
  // The refusals while the server was away are the test's own doing.
  const real = (l) => !/503/.test(l);
  assert.deepEqual(problems.flat().filter(real), [], 'the pages reported problems');
});

test('without SharedWorker a tab closes its stream while hidden and catches up after', { timeout: 30000 }, async (t) => {
  const srv = await standIn();
  t.after(() => srv.close());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const ctx = await browser.newContext();
  await ctx.addInitScript(() => {
    delete window.SharedWorker;
    let state = 'visible';
    Object.defineProperty(document, 'visibilityState', { get: () => state });
    window.setVisible = (v) => { state = v ? 'visible' : 'hidden'; document.dispatchEvent(new Event('visibilitychange')); };
  });
  const page = await ctx.newPage();
  await page.goto(srv.base + '/page', { waitUntil: 'load' });
  assert.equal(await page.evaluate(() => BrenvoLive.mode), 'tab');
  await until(() => srv.open.size === 1, 'the tab stream');
  srv.send(msg('A'));
  await until(() => page.evaluate(() => got.length === 1), 'an event');

  await page.evaluate(() => setVisible(false));
  await until(() => srv.open.size === 0, 'the stream closed while hidden');
  await page.evaluate(() => setVisible(true));
  await until(() => srv.open.size === 1, 'the stream open again');
  await until(() => page.evaluate(() => resyncs === 1), 'a fetch of what was missed');
});
