// Knowledge agents in headless Chromium against the real desktop server, with a stand-in
// model and gateway: create an agent, give it a PDF, ask in the test chat, choose it for
// the project in hibernate mode and see that in the open conversation, then let it answer
// a delivery and find its message marked "Agente"; at 1366 × 768 and 390 × 844.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SECRET = 'browser-webhook-secret-agents-01';
const ANSWER = 'O Plano Básico custa R$ 99,00 por mês.';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

// The model (Ollama's chat) and the gateway's text send, on one local port.
function standIn() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ path: req.url, body });
      res.setHeader('Content-Type', 'application/json');
      if (req.url === '/api/chat') res.end(JSON.stringify({ message: { content: ANSWER } }));
      else if (req.url.startsWith('/message/sendText/')) res.end(JSON.stringify({ key: { id: 'EVO-BROWSER-1' } }));
      else { res.statusCode = 404; res.end('{}'); }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` })));
}

// At a phone's width, once the folded menu has slid away: neither the page nor its main
// column scrolls sideways.
async function noSidewaysScroll(page, what) {
  await page.waitForTimeout(300);
  const wide = await page.evaluate(() => Math.max(document.documentElement.scrollWidth,
    document.querySelector('.main').scrollWidth));
  assert.ok(wide <= page.viewportSize().width, `${what} scrolls sideways (${wide}px)`);
}

test('an agent made, fed a PDF, tried, and answering in the conversation', { timeout: 120000 }, async (t) => {
  const fake = await standIn();
  t.after(() => fake.server.close());
  const app = await startBrenvo({ env: { WEBHOOK_SECRET: SECRET, OLLAMA_URL: fake.base, EVOLUTION_URL: fake.base, EVOLUTION_APIKEY: 'k' } });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja', 'Loja Centro')");
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES ('5511987654321', 'Ana Souza', 'whatsapp', 1, 'novo')");
  sql(db, "INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES ((SELECT id FROM leads), " +
    "'5511987654321@s.whatsapp.net', 'OLD1', 'Bom dia!', datetime('now', 'localtime', '-1 hour'))");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);

  // A new agent from the list's form.
  await page.goto(app.base + '/agents', { waitUntil: 'load' });
  await page.getByText('Nenhum agente ainda').waitFor();
  await page.getByRole('button', { name: 'Novo agente' }).first().click();
  await page.getByLabel('Nome', { exact: true }).fill('Preços');
  await page.getByRole('button', { name: 'Criar agente' }).click();
  await page.getByText("Agente 'Preços' criado.").waitFor();
  await screenshot(page, 'agents_list_1366');
  await page.locator('.agent-card', { hasText: 'Preços' }).click();
  await page.locator('h1', { hasText: 'Preços' }).waitFor();

  // The price list as a PDF.
  await page.setInputFiles('#agent-file', path.join(here, '../files/documents/precos.pdf'));
  await page.locator('[data-drop-name]', { hasText: 'precos.pdf' }).waitFor();
  await page.getByRole('button', { name: 'Adicionar documento' }).click();
  await page.locator('.notice', { hasText: /Documento adicionado \(\d+ chars\)\./ }).waitFor();
  await page.locator('.agent-docs td', { hasText: 'precos.pdf' }).waitFor();

  // The test chat: an answer from the document, with the passages it used.
  await page.getByLabel('Pergunta').fill('Qual o preço do plano básico?');
  await page.keyboard.press('Enter');
  await page.locator('.agent-msg-bot', { hasText: ANSWER }).waitFor();
  const used = page.locator('.agent-chunks summary');
  await used.click();
  await page.locator('.agent-chunk', { hasText: 'Plano Básico' }).waitFor();
  const asked = JSON.parse(fake.seen.find((r) => r.path === '/api/chat').body);
  assert.match(asked.messages.at(-1).content, /\[CONTEXTO\][\s\S]*Tabela de preços/);
  // A question no document answers says what WhatsApp would get instead.
  await page.getByLabel('Pergunta').fill('Vocês abrem no domingo?');
  await page.getByRole('button', { name: 'Perguntar' }).click();
  await page.locator('.agent-msg-note', { hasText: 'ficaria em silêncio' }).waitFor();
  await screenshot(page, 'agent_detail_1366');
  await page.setViewportSize({ width: 390, height: 844 });
  await noSidewaysScroll(page, 'the agent page');
  await screenshot(page, 'agent_detail_390');
  await page.setViewportSize({ width: 1366, height: 768 });

  // The project's panel: this agent, in hibernate mode.
  await page.goto(app.base + '/projects/1/agent', { waitUntil: 'load' });
  await page.selectOption('#pa-agent', { label: 'Preços' });
  await page.getByRole('button', { name: 'Usar este agente' }).click();
  await page.getByText('Agente do projeto atualizado.').waitFor();
  await page.goto(app.base + '/projects/1/agent', { waitUntil: 'load' });
  await page.getByLabel('Responde quando ninguém da equipe está na conversa').check();
  await page.getByText('Modo do agente atualizado.').waitFor();
  assert.equal(sql(db, 'SELECT agent_mode FROM crm_projects WHERE id = 1'), 'hibernate');
  await page.reload();
  await page.locator('[data-pa-mode]', { hasText: 'Responde quando ninguém da equipe está na conversa' }).waitFor();
  await page.setViewportSize({ width: 390, height: 844 });
  await noSidewaysScroll(page, 'the project panel');
  await screenshot(page, 'project_agent_390');
  await page.setViewportSize({ width: 1366, height: 768 });

  // The open conversation says the agent keeps quiet while someone looks.
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await page.waitForSelector('[data-conversations].is-ready .cv-item');
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  await page.locator('[data-cv-agent]', { hasText: 'Agente em pausa enquanto você está nesta conversa; volta 10 min depois que você sair' }).waitFor();
  await page.locator('[data-live-status][data-state="open"]').waitFor();

  // Always on: a delivery gets the agent's answer, shown marked as the agent's.
  await page.evaluate(() => window.Brenvo.api('POST', '/api/projects/1/agent-mode', { mode: 'active' }));
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  await page.locator('[data-cv-agent]', { hasText: 'Agente respondendo' }).waitFor();
  const res = await fetch(app.base + '/webhook/evolution', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Webhook-Token': SECRET },
    body: JSON.stringify({ event: 'messages.upsert', instance: 'loja', data: {
      key: { remoteJid: '5511987654321@s.whatsapp.net', fromMe: false, id: 'BRW-AG-1' }, pushName: 'Ana Souza',
      message: { conversation: 'Qual o preço do plano básico?' }, messageType: 'conversation',
      messageTimestamp: Math.floor(Date.now() / 1000) } }),
  });
  assert.equal(res.status, 200);
  const reply = page.locator('.cv-msg.cv-out', { hasText: ANSWER });
  await reply.waitFor({ timeout: 10000 });
  assert.equal(await reply.locator('.cv-tag').textContent(), 'Agente');
  await screenshot(page, 'conversation_agent_1366');
  await page.setViewportSize({ width: 390, height: 844 });
  await noSidewaysScroll(page, 'the conversation');
  await screenshot(page, 'conversation_agent_390');

  // Leaving a page at once may cut its icon's request short: not a problem a person sees.
  const seen = problems.filter((p) => !/favicon\.svg \(net::ERR_ABORTED\)/.test(p));
  assert.deepEqual(seen, [], 'the pages reported problems');
});
