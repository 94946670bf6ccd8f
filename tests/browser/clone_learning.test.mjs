// The clone page's learning section in headless Chromium, against the real server and a
// stand-in gateway and model: the statistics and activity of the open number (kept current
// by its live stream), the history import with its style analysis, "Usar esta análise"
// filling the configuration form, the log's filters, and the section at a phone's width
// without sideways scrolling.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

const SECRET = 'browser-webhook-secret-0123456789';

const ANALYSIS = {
  persona_description: 'Vendedora de uma loja de roupas femininas, atende pelo WhatsApp.',
  personality_notes: 'Tom informal, frases curtas, usa "amiga" e poucos emojis.',
};

function record(jid, id, text, fromMe, ts) {
  return { key: { remoteJid: jid, fromMe, id }, message: { conversation: text }, messageType: 'conversation', messageTimestamp: ts };
}

// The gateway's two chats (and a group), and the model's reading of the operator's style.
function standIn() {
  const maria = '5511987654321@s.whatsapp.net';
  const joao = '5562991125523@s.whatsapp.net';
  const chats = [{ remoteJid: maria }, { remoteJid: '1203630000@g.us' }, { remoteJid: joao }];
  const history = {
    [maria]: [record(maria, 'A1', 'Oi, tem a saia preta?', false, 1), record(maria, 'A2', 'Tenho sim amiga, qual tamanho?', true, 2),
      record(maria, 'A3', 'M', false, 3), record(maria, 'A4', 'Separei uma M pra você', true, 4)],
    [joao]: [record(joao, 'B1', 'Vocês entregam em Goiânia?', false, 1), record(joao, 'B2', 'Entregamos sim, em 2 dias', true, 2),
      record(joao, 'B3', 'Quanto fica o frete?', false, 3), record(joao, 'B4', 'Fica R$ 15,00 pra você', true, 4),
      record(joao, 'B5', 'Obrigado!', false, 5), record(joao, 'B6', 'Imagina, qualquer coisa me chama', true, 6)],
  };
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const send = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const b = body ? JSON.parse(body) : {};
      if (req.url.startsWith('/chat/findChats/')) return send(200, { chats });
      if (req.url.startsWith('/chat/findMessages/')) {
        return send(200, { messages: { records: history[b.where.key.remoteJid] || [] } });
      }
      if (req.url === '/v1/chat/completions') {
        return send(200, { choices: [{ message: { content: '```json\n' + JSON.stringify(ANALYSIS) + '\n```' } }] });
      }
      return send(404, { error: 'not scripted' });
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

test('import, analysis, statistics, history and activity of the open number', { timeout: 120000 }, async (t) => {
  const srv = await standIn();
  t.after(() => srv.close());
  const base = `http://127.0.0.1:${srv.address().port}`;
  const app = await startBrenvo({
    env: { WEBHOOK_SECRET: SECRET, EVOLUTION_URL: base, EVOLUTION_APIKEY: 'chave-123456', OPENAI_BASE_URL: base },
  });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja', 'Loja Centro'), (1, 'outra', 'Outra')");
  sql(db, "INSERT INTO clone_configs (project_id, instance_name, enabled, persona_name, llm_provider, llm_model, llm_api_key)" +
    " VALUES (1, 'loja', 0, 'Bia', 'openai', 'gpt-4o-mini', 'sk-navegador-123456')");
  sql(db, "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out, generated_by, was_corrected, correction, created_at) VALUES" +
    " (1, 'loja', '5511900001111', 'Tem frete grátis?', 'Temos sim!', 'clone', 0, NULL, datetime('now', '-1 hour'))," +
    " (1, 'loja', '5511900001111', 'E para o Rio?', 'Também', 'clone', 1, 'Para o Rio o frete é R$ 20', datetime('now', '-50 minutes'))," +
    " (1, 'outra', '5511900002222', 'x', 'de outro número', 'clone', 0, NULL, datetime('now'))");
  sql(db, "INSERT INTO clone_pending (project_id, instance_name, contact_phone, message_in, confidence, status) VALUES" +
    " (1, 'loja', '5511900001111', 'a', 95, 'pending'), (1, 'loja', '5511900001111', 'b', 75, 'sent'), (1, 'loja', '5511900001111', 'c', 40, 'rejected')");
  sql(db, "INSERT INTO clone_activity (project_id, instance_name, contact_phone, text) VALUES" +
    " (1, 'loja', '5511900001111', 'Respondido pelo clone (confiança 90 ≥ 75)')");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/clone?instance=loja#aprendizado', { waitUntil: 'load' });
  const section = page.locator('#clone-learning');
  await section.waitFor();

  // The open number's figures only.
  await section.locator('[data-stat="auto"]', { hasText: '2' }).waitFor();
  assert.equal((await section.locator('[data-stat="corrected_rate"]').textContent()).trim(), '50% das respostas');
  assert.equal((await section.locator('[data-stat="confidence_avg"]').textContent()).trim(), 'média 70%');
  for (const band of ['high', 'medium', 'low'])
    assert.match(await section.locator(`[data-band="${band}"]`).textContent(), /: 1$/);
  await section.locator('#cl-activity-list', { hasText: 'Respondido pelo clone (confiança 90 ≥ 75)' }).waitFor();
  await section.locator('.cl-history-list .cl-entry', { hasText: 'Para o Rio o frete é R$ 20' }).waitFor();
  assert.equal(await section.locator('.cl-history-list', { hasText: 'de outro número' }).count(), 0);

  // A message reaching the number refreshes the section (well before its 30-second round).
  sql(db, "INSERT INTO clone_activity (project_id, instance_name, contact_phone, text) VALUES" +
    " (1, 'loja', '5511900003333', 'Clone em silêncio: fora do horário de atuação (08:00–18:00)')");
  const res = await fetch(app.base + '/webhook/evolution', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Webhook-Token': SECRET },
    body: JSON.stringify({ event: 'messages.upsert', instance: 'loja', data: {
      key: { remoteJid: '5511900003333@s.whatsapp.net', fromMe: false, id: 'LIVE1' }, pushName: 'Carla',
      message: { conversation: 'Vocês abrem sábado?' }, messageType: 'conversation', messageTimestamp: Math.floor(Date.now() / 1000) } }),
  });
  assert.equal(res.status, 200);
  await section.locator('#cl-activity-list', { hasText: 'Clone em silêncio: fora do horário de atuação' }).waitFor({ timeout: 10000 });

  // The import: what it read and kept, and the model's reading of the style.
  await section.getByRole('button', { name: 'Importar histórico' }).click();
  await section.locator('[data-import-summary]', { hasText: '2 conversas lidas · 5 respostas suas encontradas · 5 novas guardadas' }).waitFor();
  assert.equal(await section.locator('[data-analysis-persona]').textContent(), ANALYSIS.persona_description);
  await section.locator('.cl-history-list .cl-entry', { hasText: 'Imagina, qualquer coisa me chama' }).waitFor();
  assert.equal(sql(db, "SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'human' AND instance_name = 'loja'"), '5');
  await screenshot(page, 'clone-learning-1366');

  // "Usar esta análise" fills the configuration form and opens it; nothing is saved yet.
  await section.getByRole('button', { name: 'Usar esta análise' }).click();
  await page.waitForFunction(() => location.hash === '#configuracao');
  assert.equal(await page.locator('#clone-config-form [name="persona_description"]').inputValue(), ANALYSIS.persona_description);
  assert.equal(await page.locator('#clone-config-form [name="personality_notes"]').inputValue(), ANALYSIS.personality_notes);
  assert.equal(sql(db, "SELECT COALESCE(persona_description, '') FROM clone_configs WHERE instance_name = 'loja'"), '');

  // The log's filters: corrected rows only, then one contact.
  await page.goto(app.base + '/projects/1/clone?instance=loja#aprendizado', { waitUntil: 'load' });
  await section.locator('.cl-history-list .cl-entry').first().waitFor();
  await section.getByLabel('Só corrigidas').check();
  await section.getByRole('button', { name: 'Filtrar' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#cl-history-list .cl-entry').length === 1);
  assert.match(await section.locator('#cl-history-range').textContent(), /^1–1 de 1$/);
  await section.getByRole('button', { name: 'Limpar' }).click();
  await section.getByLabel('Contato').fill('(62) 99112');
  await section.getByLabel('Contato').press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#cl-history-list .cl-entry').length === 3);

  // A phone's width: the section fits without moving the page sideways.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload({ waitUntil: 'load' });
  await section.locator('[data-stat="auto"]', { hasText: '2' }).waitFor();
  const overflow = await page.evaluate(() => document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth);
  assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
  await screenshot(page, 'clone-learning-390');
  assert.deepEqual(problems, []);
});
