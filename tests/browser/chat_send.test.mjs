// Answering from the conversation in headless Chromium, against the real server and a
// stand-in gateway: the gateway's older history comes in as the user scrolls up, merged
// with the stored messages without repeats; a text goes out (the gateway receives it, the
// bubble turns sent), a refused one keeps its reason on the bubble and goes with "Tentar de
// novo", a message received meanwhile shows live; at 1366×768 and 390×844.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

const SECRET = 'browser-webhook-secret-0123456789';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

// The gateway's number lookup and text send; `refuse` makes the next sends fail.
function standInGateway() {
  const state = { sent: [], refuse: 0, seq: 0, limits: [] };
  // The contact's history as the gateway lists it, newest first: the message Brenvo
  // already stored, then 60 from two days before.
  const now = Math.floor(Date.now() / 1000);
  const history = [{ id: 'R-OLD1', key: { id: 'OLD1', fromMe: false, remoteJid: '5511987654321@s.whatsapp.net' },
    message: { conversation: 'Bom dia! Tem a blusa azul?' }, messageTimestamp: now - 3600 }];
  for (let i = 59; i >= 0; i--) {
    history.push({ id: `R${i}`, key: { id: `H${i}`, fromMe: i % 3 === 0, remoteJid: '5511987654321@s.whatsapp.net' },
      message: { conversation: `Histórico ${i}` }, messageTimestamp: now - 2 * 86400 + i * 60, status: 'READ' });
  }
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const send = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const b = body ? JSON.parse(body) : {};
      if (req.url.startsWith('/chat/whatsappNumbers/')) {
        return send(200, b.numbers.map((n) => ({ exists: true, jid: `${n}@s.whatsapp.net`, number: n })));
      }
      if (req.url.startsWith('/chat/findMessages/')) {
        const jid = b.where?.key?.remoteJid;
        state.limits.push(b.limit);
        return send(200, jid === '5511987654321@s.whatsapp.net' ? history.slice(0, b.limit) : []);
      }
      if (req.url.startsWith('/message/sendText/')) {
        if (state.refuse > 0) { state.refuse--; return send(400, { response: { message: ['Número bloqueado'] } }); }
        state.sent.push(b);
        return send(201, { key: { id: `SENT${++state.seq}`, fromMe: true } });
      }
      return send(404, { error: 'not scripted' });
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, state })));
}

async function deliver(app, phone, text, id) {
  const body = {
    event: 'messages.upsert', instance: 'loja',
    data: { key: { remoteJid: `${phone}@s.whatsapp.net`, fromMe: false, id }, pushName: 'Ana Souza',
      message: { conversation: text }, messageType: 'conversation', messageTimestamp: Math.floor(Date.now() / 1000) },
  };
  const res = await fetch(app.base + '/webhook/evolution', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Webhook-Token': SECRET }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
}

test('send, refuse and retry, receive live, at both sizes', { timeout: 120000 }, async (t) => {
  const { srv, state } = await standInGateway();
  t.after(() => srv.close());
  const app = await startBrenvo({
    env: { WEBHOOK_SECRET: SECRET, EVOLUTION_URL: `http://127.0.0.1:${srv.address().port}`, EVOLUTION_APIKEY: 'chave-123456' },
  });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja', 'Loja Centro')");
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES ('5511987654321', 'Ana Souza', 'whatsapp', 1, 'novo')");
  sql(db, "INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES " +
    "((SELECT id FROM leads), '5511987654321@s.whatsapp.net', 'OLD1', 'Bom dia! Tem a blusa azul?', datetime('now', 'localtime', '-1 hour'), 'loja')");

  const browser = await launchBrowser();
  t.after(() => browser.close());

  // A quick reply made on the settings page.
  const settings = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  await settings.goto(app.base + '/configuracoes#respostas', { waitUntil: 'load' });
  await settings.locator('#quick-atalho').fill('/Pix');
  await settings.locator('#quick-texto').fill('Nossa chave Pix é o CNPJ 12.345.678/0001-90.');
  await settings.locator('[data-quick-form] [type="submit"]').click();
  await settings.locator('[data-quick="pix"]').waitFor();
  await settings.close();

  for (const [width, height] of [[1366, 768], [390, 844]]) {
    const page = await browser.newPage({ viewport: { width, height } });
    const problems = watchPage(page);
    await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
    await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
    await page.locator('.cv-msg.cv-in', { hasText: 'Tem a blusa azul?' }).waitFor();
    // The short conversation brings the gateway's 50 newest at once; scrolling up brings the rest.
    const older = page.locator('.cv-msg', { hasText: /^Histórico \d+/ });
    await page.waitForFunction(() => document.querySelectorAll('.cv-msg[data-msg-id^="H"]').length === 49);
    await page.locator('[data-cv-msgs]').evaluate((el) => { el.scrollTop = 0; el.dispatchEvent(new Event('scroll')); });
    await page.waitForFunction(() => document.querySelectorAll('.cv-msg[data-msg-id^="H"]').length === 60);
    assert.equal(await older.count(), 60);
    assert.equal(await page.locator('.cv-msg', { hasText: 'Tem a blusa azul?' }).count(), 1, 'the stored message once');
    assert.equal(await page.locator('.cv-msg[data-msg-id="H0"]').evaluate((el) => !el.previousElementSibling.classList.contains('cv-msg')), true,
      'the oldest first, under its day');
    assert.equal(await page.locator('.cv-msg[data-msg-id="H3"] .cv-state').getAttribute('data-state'), 'READ');
    await screenshot(page, `chat_history_${width}`);
    const input = page.locator('[data-cv-text]');
    await input.waitFor({ state: 'visible' });

    // Shift+Enter breaks the line; Enter sends.
    await input.fill('Temos sim!');
    await input.press('Shift+Enter');
    await input.type(`(${width})`);
    assert.equal(await input.inputValue(), `Temos sim!\n(${width})`);
    await input.press('Enter');
    const sent = page.locator('.cv-msg.cv-out', { hasText: `(${width})` });
    await sent.locator('.cv-state[data-state="sent"]').waitFor();
    assert.equal(await input.inputValue(), '');
    assert.deepEqual(state.sent.at(-1), { number: '5511987654321@s.whatsapp.net', text: `Temos sim!\n(${width})` });
    assert.equal(await page.locator('.cv-msg.cv-out', { hasText: `(${width})` }).count(), 1, 'shown once');

    // A refusal stays on its bubble with the reason; "Tentar de novo" sends the same text.
    state.refuse = 1;
    await input.fill(`Posso reservar? ${width}`);
    await input.press('Enter');
    const refused = page.locator('.cv-msg.cv-failed', { hasText: `Posso reservar? ${width}` });
    await refused.locator('.cv-fail-text', { hasText: 'Número bloqueado' }).waitFor();
    assert.equal(await refused.locator('.cv-state').getAttribute('data-state'), 'failed', 'never shown as sent');
    await screenshot(page, `chat_refused_${width}`);
    await refused.locator('button', { hasText: 'Tentar de novo' }).click();
    const retried = page.locator('.cv-msg.cv-out', { hasText: `Posso reservar? ${width}` });
    await retried.locator('.cv-state[data-state="sent"]').waitFor();
    assert.equal(await retried.locator('.cv-fail').count(), 0);
    assert.equal(state.sent.at(-1).text, `Posso reservar? ${width}`);

    // A quick reply comes in with "/" and its shortcut, and goes like any text.
    await input.fill('/pi');
    await page.locator('.cv-quick-item', { hasText: '/pix' }).waitFor();
    await input.press('Enter');
    assert.equal(await input.inputValue(), 'Nossa chave Pix é o CNPJ 12.345.678/0001-90.');
    await input.press('Enter');
    await page.locator('.cv-msg.cv-out', { hasText: 'Nossa chave Pix' }).last().locator('.cv-state[data-state="sent"]').waitFor();

    // The customer answers: it shows live in the open conversation.
    await deliver(app, '5511987654321', `Pode sim, obrigada ${width}`, `IN${width}`);
    await page.locator('.cv-msg.cv-in', { hasText: `Pode sim, obrigada ${width}` }).waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'no sideways scroll');
    await screenshot(page, `chat_sent_${width}`);
    assert.deepEqual(problems, [], 'the page reported problems');
    await page.close();
  }
  // The conversation search finds message text, accents aside; a row of the inbox opens
  // its conversation.
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await page.locator('[data-cv-search]').fill('BLÚSA');
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).waitFor();
  await page.locator('[data-cv-search]').fill('nada disso');
  await page.locator('[data-cv-empty]:not([hidden])').waitFor();
  await page.goto(app.base + '/inbox', { waitUntil: 'load' });
  await page.locator('.feed-item .feed-body', { hasText: 'Pode sim, obrigada 1366' }).click();
  await page.waitForURL(/\/projects\/1\/messages#c=5511987654321$/);
  await page.locator('.cv-msg', { hasText: 'Pode sim, obrigada 1366' }).waitFor();
  assert.deepEqual(problems, [], 'the pages reported problems');

  // Three sends per size reached the gateway and were recorded as the chat's touches.
  assert.equal(sql(db, "SELECT COUNT(*) FROM touches WHERE campaign_id = 'crm_chat'"), '6');
});
