// A long stored conversation in headless Chromium: the newest page shows first, and
// scrolling up brings the older stored pages, each message once and in order, before the
// gateway's own history is asked for.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

test('a long conversation comes newest page first and older pages on scrolling up', { timeout: 90000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects/1/kanban');
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES ('5511987654321', 'Ana Souza', 'whatsapp', 1, 'novo')");
  // 450 messages a minute apart, every third one sent; pairs share their second.
  sql(db, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 450) " +
    "INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) SELECT (SELECT id FROM leads), 'x', 'M' || i, " +
    "'Mensagem ' || i, datetime('2026-03-01 08:00:00', '+' || (i / 2) || ' minutes') FROM k WHERE i % 3 != 0");
  sql(db, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 450) " +
    "INSERT INTO touches (lead_id, direction, content, sent_at, campaign_id) SELECT (SELECT id FROM leads), 'out', " +
    "'Mensagem ' || i, datetime('2026-03-01 08:00:00', '+' || (i / 2) || ' minutes'), 'crm_chat' FROM k WHERE i % 3 = 0");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await page.locator('.cv-item', { hasText: 'Ana Souza' }).click();
  await page.locator('.cv-msg', { hasText: 'Mensagem 450' }).waitFor();
  assert.equal(await page.locator('.cv-msg').count(), 200, 'the newest page first');
  const texts = () => page.locator('.cv-msg .cv-text').allTextContents();
  for (const shown of [400, 450]) {
    await page.locator('[data-cv-msgs]').evaluate((el) => { el.scrollTop = 0; el.dispatchEvent(new Event('scroll')); });
    await page.waitForFunction((n) => document.querySelectorAll('.cv-msg').length === n, shown);
  }
  const all = await texts();
  // Messages of one second keep the stored order (received first): compare as a set, then the ends.
  assert.equal(new Set(all).size, 450, 'each message once');
  assert.equal(all[0], 'Mensagem 1');
  assert.equal(all.at(-1), 'Mensagem 450');
  await screenshot(page, 'conversation_pages_1366');
  assert.deepEqual(problems, [], 'the page reported problems');
});
