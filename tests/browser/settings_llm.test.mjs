// The AI section's "Testar" in a real browser against a stand-in OpenAI: without a key,
// with a key that works, one the provider refuses and one over its rate limit, the page
// shows the answer or what to do, and never the key beyond its last six characters.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

const GOOD = 'sk-proj-boa-7Hk2Lm9Qw4Rt6Yx1Za111111';
const REFUSED = 'sk-proj-recusada-3Fg8Jk5Np2Ls7Vb222222';
const LIMITED = 'sk-proj-limite-9Cd4Ef6Gh1Ij3Kl333333';

// Answers by the key it is sent; counts what it receives.
function standInProvider() {
  const seen = [];
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const auth = req.headers.authorization || '';
        seen.push({ path: req.url, auth, body });
        const send = (status, answer) => {
          res.writeHead(status, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(answer));
        };
        if (req.url !== '/v1/chat/completions') return send(404, { error: 'not here' });
        if (auth === `Bearer ${GOOD}`) return send(200, { choices: [{ message: { content: 'OK, tudo certo' } }] });
        if (auth === `Bearer ${LIMITED}`) return send(429, { error: { message: 'Rate limit reached' } });
        return send(401, { error: { message: `Incorrect API key provided: ${auth.slice(7)}` } });
      });
    });
    srv.listen(0, '127.0.0.1', () => resolve({ srv, seen }));
  });
}

test('testing the saved AI configuration', { timeout: 120000 }, async (t) => {
  const { srv, seen } = await standInProvider();
  t.after(() => srv.close());
  const app = await startBrenvo({ env: { OPENAI_BASE_URL: `http://127.0.0.1:${srv.address().port}` } });
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = watchPage(page);

  const result = page.locator('[data-llm-resultado]');
  async function testar() {
    await page.locator('[data-llm-testar]').click();
    await page.waitForFunction(() => {
      const box = document.querySelector('[data-llm-resultado]');
      return !box.hidden && !box.classList.contains('notice-info');
    }, null, { timeout: 15000 });
    return { kind: await result.getAttribute('class'), text: (await result.innerText()).trim() };
  }
  async function saveKey(key) {
    await page.fill('#llm_api_key_openai', key);
    await page.locator('#form-ia button[type=submit]').click();
    await page.waitForURL(/\/configuracoes(#[a-z]+)?$/);
    await page.waitForSelector('.notice-success');
  }

  await page.goto(app.base + '/configuracoes#ia', { waitUntil: 'load' });
  assert.equal(await result.isHidden(), true, 'nothing shown before a test');

  let r = await testar();
  assert.match(r.kind, /notice-error/);
  assert.equal(r.text, 'Nenhuma chave da OpenAI está salva. Cole a chave em “Chave principal”, clique em “Salvar IA” e teste de novo.');
  assert.equal(seen.length, 0, 'no request without a key');

  await saveKey(GOOD);
  r = await testar();
  assert.match(r.kind, /notice-success/);
  assert.match(r.text, /^Funcionou: OpenAI \(gpt-4o-mini\) respondeu em \d+,\d s: “OK, tudo certo”$/);
  assert.equal(seen.at(-1).auth, `Bearer ${GOOD}`);
  await screenshot(page, 'settings_llm_ok');

  await saveKey(REFUSED);
  r = await testar();
  assert.match(r.kind, /notice-error/);
  assert.match(r.text, /^OpenAI recusou a chave …222222 \(HTTP 401\)\. Confira se ela foi copiada inteira/);
  assert.ok(!r.text.includes(REFUSED.slice(0, -6)), 'the refused key is not shown');

  await saveKey(LIMITED);
  r = await testar();
  assert.match(r.text, /^OpenAI recusou a chave …333333 por limite de uso \(HTTP 429\)\. Ela fica em pausa por 1 hora/);
  const asked = seen.length;
  r = await testar();
  assert.match(r.text, /^A chave …333333 atingiu o limite de uso da OpenAI \(HTTP 429\) há menos de 1 hora/);
  assert.equal(seen.length, asked, 'a key in its pause is not sent again');
  await screenshot(page, 'settings_llm_rate_limited');

  // The route is the page's own: a request without the page's token is refused unsent.
  const status = await page.evaluate(async () =>
    (await fetch('/api/configuracoes/ia/testar', { method: 'POST', headers: { Accept: 'application/json' } })).status);
  assert.ok(status === 400 || status === 403, `status ${status}`);
  assert.equal(seen.length, asked);

  const html = await page.content();
  for (const key of [GOOD, REFUSED, LIMITED]) assert.ok(!html.includes(key.slice(0, -6)), 'no key in the page');
  // The refusals asked for above are the test's own; anything else is a problem.
  const others = problems.filter((p) => !p.includes('/api/configuracoes/ia/testar') &&
    !/^console: Failed to load resource: the server responded with a status of (400|403|502|503)/.test(p));
  assert.deepEqual(others, [], 'the page reported problems');
});
