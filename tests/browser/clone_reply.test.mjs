// The clone answering in headless Chromium, against the real server, a stand-in gateway
// and a stand-in model: a customer's message gets the clone's reply once in the open
// conversation (though the gateway reports it back as sent from the number), with the
// clone's activity lines beside it; "Sugerir resposta" fills the send box.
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

// One stand-in for the gateway and the model: each send is echoed back by webhook, as the
// gateway does, before its answer.
function standIn(appRef) {
  const state = { sent: [], seq: 0 };
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const send = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const b = body ? JSON.parse(body) : {};
      if (req.url.startsWith('/chat/whatsappNumbers/')) {
        return send(200, b.numbers.map((n) => ({ exists: true, jid: `${n}@s.whatsapp.net` })));
      }
      if (req.url.startsWith('/message/sendText/')) {
        const id = `CLN${++state.seq}`;
        state.sent.push(b);
        await deliver(appRef.app, b.number.split('@')[0], b.text, id, true);
        return send(201, { key: { id, fromMe: true } });
      }
      if (req.url === '/v1/chat/completions') {
        const user = b.messages[b.messages.length - 1].content;
        const sure = user.includes('[MENSAGEM NOVA]\nAna Souza: Tem a blusa azul?');
        const answer = { raciocinio: 'ok', response: sure ? 'Temos sim! Quer que eu separe uma?' : 'Posso te mostrar as cores?',
          intimacy: 'formal', confidence: sure ? 90 : 60 };
        return send(200, { choices: [{ message: { content: JSON.stringify(answer) } }] });
      }
      return send(404, { error: 'not scripted' });
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, state })));
}

async function deliver(app, phone, text, id, fromMe = false) {
  const body = {
    event: 'messages.upsert', instance: 'loja',
    data: { key: { remoteJid: `${phone}@s.whatsapp.net`, fromMe, id }, pushName: fromMe ? '' : 'Ana Souza',
      message: { conversation: text }, messageType: 'conversation', messageTimestamp: Math.floor(Date.now() / 1000) },
  };
  const res = await fetch(app.base + '/webhook/evolution', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Webhook-Token': SECRET }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
}

test('the reply shows once, with the activity lines, and a suggestion fills the box', { timeout: 120000 }, async (t) => {
  const appRef = {};
  const { srv, state } = await standIn(appRef);
  t.after(() => srv.close());
  const base = `http://127.0.0.1:${srv.address().port}`;
  const app = await startBrenvo({
    env: { WEBHOOK_SECRET: SECRET, EVOLUTION_URL: base, EVOLUTION_APIKEY: 'chave-123456', OPENAI_BASE_URL: base },
  });
  appRef.app = app;
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja', 'Loja Centro')");
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES ('5511987654321', 'Ana Souza', 'whatsapp', 1, 'novo')");
  sql(db, "INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES " +
    "((SELECT id FROM leads), '5511987654321@s.whatsapp.net', 'OLD1', 'Bom dia!', datetime('now', 'localtime', '-1 hour'), 'loja')");
  sql(db, "INSERT INTO clone_configs (project_id, instance_name, enabled, auto_respond, persona_name, llm_provider, llm_model, llm_api_key)" +
    " VALUES (1, 'loja', 1, 1, 'Bia', 'openai', 'gpt-4o-mini', 'sk-navegador-123456')");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  await page.locator('.cv-msg.cv-in', { hasText: 'Bom dia!' }).waitFor();

  await deliver(app, '5511987654321', 'Tem a blusa azul?', 'IN1');
  const reply = page.locator('.cv-msg.cv-out', { hasText: 'Temos sim! Quer que eu separe uma?' });
  await reply.waitFor();
  await page.locator('.cv-activity-item', { hasText: 'Respondido pelo clone (confiança 90 ≥ 75)' }).waitFor();

  // A doubtful one waits for approval, and says so.
  await deliver(app, '5511987654321', 'E de outras cores?', 'IN2');
  await page.locator('.cv-activity-item', { hasText: 'Na fila de aprovação (confiança 60 < 75)' }).waitFor();

  // Reloaded from the store, the reply is still there once.
  await page.reload({ waitUntil: 'load' });
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  await page.locator('.cv-msg.cv-in', { hasText: 'E de outras cores?' }).waitFor();
  assert.equal(await reply.count(), 1, 'the reply is shown once');
  assert.equal(state.sent.length, 1, 'one message went out');
  assert.equal(sql(db, "SELECT COUNT(*) FROM touches"), '1');
  assert.equal(sql(db, "SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'human'"), '0');
  assert.equal(await page.locator('.cv-activity-item').count(), 2);

  // The operator asks for a proposal: it fills the box, with its confidence; nothing is sent.
  await page.locator('[data-cv-suggest]').click();
  await page.locator('[data-cv-suggest-info]', { hasText: 'confiança 60' }).waitFor();
  assert.equal(await page.locator('[data-cv-text]').inputValue(), 'Posso te mostrar as cores?');
  assert.equal(state.sent.length, 1);
  await screenshot(page, 'clone-reply');
  assert.deepEqual(problems, []);
});
