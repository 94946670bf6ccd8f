// The project's conversations in headless Chromium against the real server: a delivery
// posted to the gateway webhook appears in the open conversation and moves its contact to
// the top (once, though the gateway delivers it twice), a first message from a new number
// brings a new contact, and the side menu's unread count follows; then eight tabs of the
// same browser all load and all receive; the inbox, the live feed and the board follow too.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

const SECRET = 'browser-webhook-secret-0123456789';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

let seq = 0;
async function deliver(app, { phone, name, text, id = `BRW${++seq}`, message = { conversation: text }, type = 'conversation' }) {
  const body = {
    event: 'messages.upsert', instance: 'loja',
    data: {
      key: { remoteJid: `${phone}@s.whatsapp.net`, fromMe: false, id },
      pushName: name, message, messageType: type,
      messageTimestamp: Math.floor(Date.now() / 1000),
    },
  };
  const res = await fetch(app.base + '/webhook/evolution', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Webhook-Token': SECRET }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `webhook answered ${res.status}`);
  return id;
}

// A desktop server with the number "loja" linked to the local project and two contacts
// that wrote before; null while the server lacks the pages `needs` names.
async function setUp(t, needs = 'conversations') {
  const app = await startBrenvo({ env: { WEBHOOK_SECRET: SECRET } });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  if (needs === 'conversations') {
    const probe = await fetch(app.base + '/api/projects/1/contacts');
    const page = await (await fetch(app.base + '/projects/1/messages')).text();
    if (probe.status === 404 || !page.includes('data-conversations')) return null;
  } else if ((await fetch(app.base + '/inbox')).status === 404) {
    return null;
  }
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja', 'Loja Centro')");
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES " +
    "('5511987654321', 'Ana Souza', 'whatsapp', 1, 'novo'), ('5521988887777', 'Bruno Lima', 'whatsapp', 1, 'novo')");
  sql(db, "INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES " +
    "((SELECT id FROM leads WHERE phone = '5511987654321'), '5511987654321@s.whatsapp.net', 'OLD1', 'Bom dia!', datetime('now', 'localtime', '-1 hour')), " +
    "((SELECT id FROM leads WHERE phone = '5521988887777'), '5521988887777@s.whatsapp.net', 'OLD2', 'Tem desconto?', datetime('now', 'localtime', '-2 hours'))");
  return { app, db };
}

const names = (page) => page.locator('.cv-item .cv-item-name').allTextContents();

test('a delivery appears in the open conversation and moves its contact to the top', { timeout: 90000 }, async (t) => {
  const env = await setUp(t);
  if (!env) { t.skip('the server has no conversations page yet'); return; }
  const { app } = env;
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await page.waitForSelector('[data-conversations].is-ready .cv-item');
  assert.deepEqual(await names(page), ['Ana Souza', 'Bruno Lima']);
  const badge = page.locator('[data-unread-badge]');
  await page.locator('[data-unread-badge]:not([hidden])', { hasText: '2' }).waitFor();

  // Bruno's conversation opened from the keyboard: reading it takes his message off the
  // count, and the agent learns that someone is looking at it.
  await page.locator('.cv-item').first().focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.locator('.cv-msg', { hasText: 'Tem desconto?' }).waitFor();
  await page.locator('[data-unread-badge]:not([hidden])', { hasText: '1' }).waitFor();
  for (let i = 0; i < 40 && !sql(env.db, "SELECT contact_jid FROM agent_presence"); i++) await page.waitForTimeout(50);
  assert.equal(sql(env.db, "SELECT project_id || '|' || contact_jid FROM agent_presence"), '1|5521988887777@s.whatsapp.net');
  await page.locator('[data-live-status][data-state="open"]').waitFor();

  // Bruno writes (and the gateway delivers it again): once in the conversation, first in the list.
  const id = await deliver(app, { phone: '5521988887777', name: 'Bruno Lima', text: 'Quero fechar hoje' });
  await deliver(app, { phone: '5521988887777', name: 'Bruno Lima', text: 'Quero fechar hoje', id });
  await page.locator('.cv-msg.cv-in', { hasText: 'Quero fechar hoje' }).waitFor({ timeout: 5000 });
  await page.waitForFunction(() => document.querySelector('.cv-item .cv-item-name')?.textContent === 'Bruno Lima');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.cv-msg', { hasText: 'Quero fechar hoje' }).count(), 1, 'a repeated delivery shows once');
  assert.match(await page.locator('.cv-item', { hasText: 'Bruno Lima' }).textContent(), /Quero fechar hoje/);

  // Someone new writes: a new contact on top with an unread mark, and in the side menu.
  await deliver(app, { phone: '5531977776666', name: 'Carla Nova', text: 'Vi o anúncio, quanto custa?' });
  await page.waitForFunction(() => document.querySelector('.cv-item .cv-item-name')?.textContent === 'Carla Nova', null, { timeout: 8000 });
  assert.equal(await page.locator('.cv-item', { hasText: 'Carla Nova' }).locator('.cv-unread').textContent(), '1');
  await page.locator('[data-unread-badge]:not([hidden])', { hasText: '2' }).waitFor({ timeout: 8000 });
  assert.equal(await badge.count(), 1);

  // Media show by kind once Carla's conversation is open: a picture, a voice note, a document.
  await page.locator('.cv-item', { hasText: 'Carla Nova' }).click();
  await page.locator('.cv-msg', { hasText: 'Vi o anúncio' }).waitFor();
  const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNgYGD4z8DAwMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';
  await deliver(app, { phone: '5531977776666', name: 'Carla Nova', type: 'imageMessage',
    message: { imageMessage: { caption: 'Este modelo', mimetype: 'image/png', base64: PNG } } });
  await deliver(app, { phone: '5531977776666', name: 'Carla Nova', type: 'audioMessage',
    message: { audioMessage: { ptt: true, seconds: 7, mimetype: 'audio/ogg' } } });
  await deliver(app, { phone: '5531977776666', name: 'Carla Nova', type: 'documentMessage',
    message: { documentMessage: { fileName: 'orcamento.pdf', mimetype: 'application/pdf', base64: 'JVBERi0xLjQK' } } });
  const shown = page.locator('.cv-msgs');
  // The picture's content is kept as a file and comes back through the media proxy.
  const pic = shown.locator('.cv-media-image img[src^="/api/media/proxy?evo_id="]');
  await pic.waitFor({ timeout: 5000 });
  await page.waitForFunction((img) => img.complete && img.naturalWidth === 2, await pic.elementHandle());
  await shown.locator('.cv-msg', { hasText: 'Este modelo' }).waitFor();
  await shown.locator('.cv-media-audio, .cv-media-off.cv-media-audio', { hasText: /Mensagem de voz|0:07/ }).first().waitFor();
  const doc = shown.locator('a.cv-media-link', { hasText: 'orcamento.pdf' });
  await doc.waitFor();
  assert.equal(await doc.getAttribute('download'), 'orcamento.pdf');
  assert.equal(await (await fetch(app.base + (await doc.getAttribute('href')))).text(), '%PDF-1.4\n');
  await screenshot(page, 'conversations_1366_light');
  const theme = async (t) => {
    await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), t);
    await page.waitForTimeout(250);  // the colours' transitions, for the screenshot
  };
  await theme('dark');
  await screenshot(page, 'conversations_1366_dark');

  // A phone: the list and the conversation are two views with a way back.
  await page.setViewportSize({ width: 390, height: 844 });
  await theme('light');
  await page.locator('[data-cv-back]').click();
  await page.locator('.cv-item', { hasText: 'Carla Nova' }).waitFor();
  await screenshot(page, 'conversations_390_list');
  await page.locator('.cv-item', { hasText: 'Carla Nova' }).click();
  await page.locator('.cv-msg', { hasText: 'Vi o anúncio' }).waitFor();
  assert.equal(await page.locator('.cv-side').isVisible(), false, 'the list steps aside for the conversation');
  await theme('dark');
  await screenshot(page, 'conversations_390_chat_dark');
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 390, `the page scrolls sideways (${wide}px)`);

  assert.deepEqual(problems, [], 'the page reported problems');
});

test('eight tabs of the conversations page all load and all receive', { timeout: 90000 }, async (t) => {
  const env = await setUp(t);
  if (!env) { t.skip('the server has no conversations page yet'); return; }
  const { app } = env;
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const pages = await Promise.all(Array.from({ length: 8 }, () => ctx.newPage()));
  const problems = pages.map(watchPage);
  // All at once: with a connection per tab, the browser's six per host would leave some hanging.
  await Promise.all(pages.map(async (p) => {
    await p.goto(app.base + '/projects/1/messages', { waitUntil: 'load', timeout: 10000 });
    await p.waitForSelector('[data-conversations].is-ready .cv-item', { timeout: 10000 });
    await p.locator('[data-live-status][data-state="open"]').waitFor({ timeout: 10000 });
  }));
  await deliver(app, { phone: '5511987654321', name: 'Ana Souza', text: 'Alguém aí?' });
  for (const [i, p] of pages.entries()) {
    await p.locator('.cv-item', { hasText: 'Alguém aí?' }).waitFor({ timeout: 5000 })
      .catch(() => { throw new Error(`tab ${i + 1} did not receive the message`); });
  }
  // A ninth page still loads at once: the tabs hold no connection each.
  const ninth = await ctx.newPage();
  const res = await ninth.goto(app.base + '/projects/1/kanban', { waitUntil: 'load', timeout: 5000 });
  assert.equal(res.status(), 200);
  assert.deepEqual(problems.flat(), [], 'the pages reported problems');
});

test('the inbox, the live feed and the board show deliveries without a reload', { timeout: 60000 }, async (t) => {
  const env = await setUp(t, 'inbox');
  if (!env) { t.skip('the server has no inbox yet'); return; }
  const { app } = env;
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const inbox = await ctx.newPage();
  const live = await ctx.newPage();
  const board = await ctx.newPage();
  const problems = [watchPage(inbox), watchPage(live), watchPage(board)];
  await inbox.goto(app.base + '/inbox', { waitUntil: 'load' });
  await live.goto(app.base + '/live', { waitUntil: 'load' });
  await board.goto(app.base + '/projects/1/kanban', { waitUntil: 'load' });
  await board.waitForSelector('#kanban.is-ready');
  assert.equal(await inbox.locator('.feed-item').count(), 2);
  assert.equal(await inbox.locator('[data-feed-total]').textContent(), '2 mensagens recebidas');
  await live.locator('.feed-item', { hasText: 'Bom dia!' }).waitFor();
  for (const p of [inbox, live]) await p.locator('[data-live-status][data-state="open"]').waitFor();

  await deliver(app, { phone: '5511987654321', name: 'Ana Souza', text: 'Ainda tem em estoque?' });
  // The message stream reads the store every few seconds.
  const first = inbox.locator('.feed-item').first();
  await first.filter({ hasText: 'Ainda tem em estoque?' }).waitFor({ timeout: 8000 });
  assert.match(await first.textContent(), /Ana Souza/);
  assert.equal(await inbox.locator('[data-feed-total]').textContent(), '3 mensagens recebidas');
  await live.locator('.feed-item', { hasText: 'Ainda tem em estoque?' }).first().waitFor({ timeout: 8000 });
  assert.equal(await live.locator('.feed-item', { hasText: 'Ainda tem em estoque?' }).count(), 1);
  await inbox.locator('[data-unread-badge]:not([hidden])', { hasText: '3' }).waitFor();

  // A first message from a new number makes a lead: the open board shows its card.
  await deliver(app, { phone: '5531966665555', name: 'Diego Novo', text: 'Olá, quero um orçamento' });
  await board.locator('.kb-col[data-stage="novo"] .kb-card', { hasText: 'Diego Novo' }).waitFor({ timeout: 10000 });
  assert.equal(await board.locator('.kb-col[data-stage="novo"] [data-col-count]').textContent(), '3');
  // Notices are asked for with a click, never on load.
  const notify = inbox.locator('[data-notify]');
  await notify.waitFor();
  await ctx.grantPermissions(['notifications']);
  await notify.click();
  await inbox.locator('.toast-success', { hasText: 'Avisos ativados' }).waitFor();
  assert.equal(await notify.isHidden(), true, 'the button goes once the browser answered');
  await screenshot(inbox, 'inbox_1366');
  await screenshot(live, 'live_1366');
  assert.deepEqual(problems.flat(), [], 'the pages reported problems');
});
