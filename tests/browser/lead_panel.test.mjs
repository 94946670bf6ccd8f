// The lead beside the conversation in headless Chromium, against the real server: stage,
// value, notes and owner edited from the chat reach the lead (the board's card says the
// same), the conversation is given to a colleague from its header and leaves "Minhas
// conversas"; wide the panel has its own column, narrow it opens behind "Lead"; light and
// dark.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}
async function theme(page, t) {
  await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), t);
}

// A shop with the number "loja" and Ana Souza's lead in "novo", on a server of its own.
async function shopWithAna(t, env = {}) {
  const app = await startBrenvo({ env });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects/1/kanban');
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja')");
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES ('5511987654321', 'Ana Souza', 'whatsapp', 1, 'novo')");
  return { app, db, lead: sql(db, "SELECT id FROM leads WHERE phone = '5511987654321'") };
}
// The messages page at 1366 px in a browser context made with `options`.
async function messagesPage(t, app, options = {}) {
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await (await browser.newContext({ viewport: { width: 1366, height: 768 }, ...options })).newPage();
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  return { page, problems };
}

test('the lead panel edits the lead and gives the conversation to a colleague', { timeout: 120000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects/1/kanban');
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja')");
  sql(db, "INSERT INTO crm_users (name, email, password_hash, role, active, company_id) VALUES ('Carla Dias', 'carla@loja.com', 'x', 'member', 1, 1)");
  const me = sql(db, "SELECT id FROM crm_users WHERE email != 'carla@loja.com' ORDER BY id LIMIT 1");
  sql(db, `INSERT INTO leads (phone, name, source, project_id, status, owner_id) VALUES ('5511987654321', 'Ana Souza', 'whatsapp', 1, 'novo', ${me})`);
  const lead = sql(db, "SELECT id FROM leads WHERE phone = '5511987654321'");
  sql(db, `INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES (${lead}, '5511987654321@s.whatsapp.net', 'OLD1', 'Quanto fica o kit?', datetime('now', 'localtime', '-1 hour'), 'loja')`);
  sql(db, `INSERT INTO lead_notes (lead_id, body, author_name) VALUES (${lead}, 'Prefere entrega à tarde', 'Beto')`);

  const browser = await launchBrowser();
  t.after(() => browser.close());

  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  // Ana is the user's own lead: "Minhas conversas" shows her.
  await page.locator('[data-cv-whose="mine"]').click();
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  const panel = page.locator('[data-cv-lead]');
  await panel.locator('.cv-note', { hasText: 'Prefere entrega à tarde' }).waitFor();
  assert.ok(await panel.isVisible(), 'beside the chat at 1366 px');
  assert.equal(await page.locator('[data-cv-lead-toggle]').isVisible(), false);
  const chatBox = await page.locator('[data-cv-chat]').boundingBox();
  assert.ok(chatBox.width >= 440, `the chat keeps room to read (${chatBox.width} px)`);
  assert.equal(await panel.locator('[data-cv-lead-stage]').inputValue(), 'novo');
  assert.equal(await page.locator('[data-cv-owner-label]').textContent(), 'Você');

  // Stage, value and a note, each saved where the board reads it.
  await panel.locator('[data-cv-lead-stage]').selectOption('proposta');
  await page.waitForFunction(() => document.querySelector('.toast, [role="status"]') !== null);
  await panel.locator('[data-cv-lead-value]').fill('1.234,50');
  await panel.locator('[data-cv-lead-value]').press('Tab');
  await panel.locator('[data-cv-note]').fill('Pediu o kit completo');
  await panel.locator('[data-cv-note-form] button[type="submit"]').click();
  await panel.locator('.cv-note', { hasText: 'Pediu o kit completo' }).waitFor();
  for (let i = 0; i < 100 && sql(db, `SELECT deal_cents FROM leads WHERE id = ${lead}`) !== '123450'; i++) {
    await page.waitForTimeout(50);
  }
  assert.equal(sql(db, `SELECT status || ' ' || deal_cents FROM leads WHERE id = ${lead}`), 'proposta 123450');
  assert.equal(await panel.locator('[data-cv-lead-value]').inputValue(), '1.234,50');
  // A value the server refuses says why, and the field shows what was kept.
  await panel.locator('[data-cv-lead-value]').fill('doze reais');
  await panel.locator('[data-cv-lead-value]').press('Tab');
  await panel.locator('[data-cv-lead-error]:not([hidden])').waitFor();
  assert.equal(await panel.locator('[data-cv-lead-value]').inputValue(), '1.234,50');
  assert.ok(problems.splice(0).every((p) => /400/.test(p)), 'only the refusal asked for');
  await screenshot(page, 'lead_panel_1366');
  await theme(page, 'dark');
  await screenshot(page, 'lead_panel_1366_dark');
  await theme(page, 'light');

  // Given to Carla from the header: the lead is hers, and it leaves "Minhas conversas".
  await page.locator('[data-cv-owner]').click();
  await page.locator('.cv-owner-item', { hasText: 'Carla Dias' }).click();
  await page.locator('[data-cv-owner-label]', { hasText: 'Carla Dias' }).waitFor();
  assert.equal(sql(db, `SELECT owner_id FROM leads WHERE id = ${lead}`), sql(db, "SELECT id FROM crm_users WHERE email = 'carla@loja.com'"));
  assert.equal(await panel.locator('[data-cv-lead-owner]').inputValue(), sql(db, "SELECT id FROM crm_users WHERE email = 'carla@loja.com'"));
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).waitFor({ state: 'detached' });
  await page.locator('[data-cv-whose=""]').click();
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).waitFor();

  // "Ver no quadro" opens the card, which shows the same lead.
  await panel.locator('[data-cv-lead-card]').click();
  await page.waitForURL(new RegExp(`/projects/1/kanban#lead-${lead}$`));
  await page.locator('#lead-edit-deal').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#lead-edit-deal').inputValue(), '1.234,50');
  assert.deepEqual(problems, [], 'the pages reported problems');
  await page.close();

  // Narrow and dark: the panel waits behind "Lead" and opens over the chat; Escape closes it.
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
  const phoneProblems = watchPage(phone);
  await phone.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await theme(phone, 'dark');
  await phone.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  const toggle = phone.locator('[data-cv-lead-toggle]');
  await toggle.waitFor({ state: 'visible' });
  assert.equal(await phone.locator('[data-cv-lead]').isVisible(), false);
  await screenshot(phone, 'lead_panel_390_chat_dark');
  await toggle.click();
  await phone.locator('[data-cv-lead] .cv-note', { hasText: 'Pediu o kit completo' }).waitFor({ state: 'visible' });
  assert.equal(await phone.locator('[data-cv-lead-stage]').inputValue(), 'proposta');
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'no sideways scroll');
  await screenshot(phone, 'lead_panel_390_dark');
  await phone.keyboard.press('Escape');
  await phone.locator('[data-cv-lead]').waitFor({ state: 'hidden' });
  assert.ok(await phone.locator('[data-cv-msgs]').isVisible(), 'the chat is still open');
  await theme(phone, 'light');
  await toggle.click();
  await screenshot(phone, 'lead_panel_390');
  assert.deepEqual(phoneProblems, [], 'the page reported problems');
});

// Into Perdido from the panel asks why, as the board does: Escape keeps the stage, "Preço"
// is stored on the stage change the dashboard's loss reasons read.
test('the lead panel asks why a lead is lost', { timeout: 90000 }, async (t) => {
  const { app, db, lead } = await shopWithAna(t);
  sql(db, `INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES (${lead}, '5511987654321@s.whatsapp.net', 'M1', 'Achei caro', datetime('now', 'localtime', '-1 hour'), 'loja')`);
  const { page, problems } = await messagesPage(t, app);
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  const stage = page.locator('[data-cv-lead] [data-cv-lead-stage]');
  await page.waitForFunction(() => document.querySelector('[data-cv-lead-stage]').value === 'novo');
  const picker = page.locator('#loss-modal');

  await stage.selectOption('perdido');
  await picker.waitFor({ state: 'visible' });
  assert.equal(await picker.locator('[data-loss-lead]').textContent(), 'Ana Souza');
  await page.keyboard.press('Escape');
  // The stage goes back once the dialog's close event has run, a moment after it hides.
  await page.waitForFunction(() => document.querySelector('[data-cv-lead-stage]').value === 'novo');
  assert.equal(await picker.isVisible(), false);

  await stage.selectOption('perdido');
  await picker.waitFor({ state: 'visible' });
  await picker.getByLabel('Preço').check();
  await picker.locator('button[type="submit"]').click();
  await picker.waitFor({ state: 'hidden' });
  const moved = `SELECT l.status || ' ' || COALESCE(e.reason, '') FROM leads l JOIN pipeline_events e ON e.lead_id = l.id WHERE l.id = ${lead} AND e.to_stage = 'perdido'`;
  for (let i = 0; i < 100 && sql(db, moved) === ''; i++) await page.waitForTimeout(50);
  assert.equal(sql(db, moved), 'perdido Preço');
  assert.equal(sql(db, `SELECT COUNT(*) FROM pipeline_events WHERE lead_id = ${lead}`), '1', 'the cancelled move sent nothing');
  assert.deepEqual(problems, [], 'the page reported problems');
});

// One clock for the installation: the server's zone (São Paulo here) on every screen, the
// browser's (Tokyo, twelve hours ahead) nowhere. Messages are stored in local time, notes
// in UTC.
test('every screen shows the installation\'s clock whatever the browser\'s zone', { timeout: 90000 }, async (t) => {
  const secret = 'browser-webhook-secret-0123456789';
  const { app, db, lead } = await shopWithAna(t, { TZ: 'America/Sao_Paulo', WEBHOOK_SECRET: secret });
  sql(db, `INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES (${lead}, '5511987654321@s.whatsapp.net', 'M1', 'Chegou o boleto?', '2026-06-10 09:15:00', 'loja')`);
  sql(db, `INSERT INTO lead_notes (lead_id, body, author_name, created_at) VALUES (${lead}, 'Ligar amanhã', 'Beto', '2026-06-10 12:20:00')`);

  const { page, problems } = await messagesPage(t, app, { timezoneId: 'Asia/Tokyo' });
  assert.equal(await page.locator('.cv-item-time').first().textContent(), '10/06/2026');
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  const bubble = page.locator('.cv-msg', { hasText: 'Chegou o boleto?' });
  assert.equal(await bubble.locator('time').textContent(), '09:15');
  assert.equal(await page.locator('.cv-day').first().textContent(), '10/06/2026');
  assert.equal(await page.locator('.cv-note-meta').first().textContent(), 'Beto · 10/06/2026 09:20');
  // A message arriving live (its time comes in UTC) shows the same clock as the stored ones.
  const res = await fetch(app.base + '/webhook/evolution', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Webhook-Token': secret },
    body: JSON.stringify({ event: 'messages.upsert', instance: 'loja', data: {
      key: { remoteJid: '5511987654321@s.whatsapp.net', fromMe: false, id: 'LIVE1' }, pushName: 'Ana Souza',
      message: { conversation: 'Já paguei' }, messageType: 'conversation',
      messageTimestamp: Math.floor(Date.UTC(2026, 5, 10, 12, 40) / 1000) } }),
  });
  assert.equal(res.status, 200);
  assert.equal(await page.locator('.cv-msg', { hasText: 'Já paguei' }).locator('time').textContent(), '09:40');
  await page.goto(app.base + '/inbox', { waitUntil: 'load' });
  assert.equal(await page.locator('.feed-item', { hasText: 'Chegou o boleto?' }).locator('.feed-when').textContent(), '10/06/2026 09:15');
  assert.equal(await page.locator('.feed-item', { hasText: 'Já paguei' }).locator('.feed-when').textContent(), '10/06/2026 09:40',
    'stored in the installation\'s local time');
  assert.deepEqual(problems, [], 'the pages reported problems');
});
