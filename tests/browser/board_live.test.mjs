// The board stays live across the tabs of one browser: a card moved in one tab, and a lead
// added in it, show up in the other tab without a reload; the columns' counts follow.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

test('a move and an addition in one tab appear on the board of another tab', { timeout: 60000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES " +
    "('5511912345678', 'Ana Teste', 'manual', 1, 'novo'), ('5521987654321', 'Bruno Lima', 'grupo', 1, 'novo')");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const [a, b] = [await ctx.newPage(), await ctx.newPage()];
  const problems = [watchPage(a), watchPage(b)];
  for (const p of [a, b]) {
    await p.goto(app.base + '/projects/1/kanban', { waitUntil: 'load' });
    await p.waitForSelector('#kanban.is-ready');
  }
  const count = (p, stage) => p.locator(`.kb-col[data-stage="${stage}"] [data-col-count]`);

  // Tab A moves Ana to Proposta with "Mover para…".
  await a.locator('.kb-card', { hasText: 'Ana Teste' }).focus();
  await a.keyboard.press('m');
  await a.locator('#kb-move-menu [data-move-to="proposta"]').click();
  await a.locator('.toast-success', { hasText: 'Lead movido' }).waitFor();

  await b.locator('.kb-col[data-stage="proposta"] .kb-card', { hasText: 'Ana Teste' }).waitFor({ timeout: 5000 });
  assert.equal(await b.locator('.kb-col[data-stage="novo"] .kb-card', { hasText: 'Ana Teste' }).count(), 0);
  assert.equal(await count(b, 'proposta').textContent(), '1');
  assert.equal(await count(b, 'novo').textContent(), '1');

  // Tab A adds a lead; tab B shows it in its column.
  await a.locator('[data-lead-new]').click();
  await a.fill('#lead-add-phone', '11955550000');
  await a.fill('#lead-add-name', 'Carla Nova');
  await a.locator('#lead-add-form button[type=submit]').click();
  await a.locator('.toast-success').last().waitFor();
  await b.locator('.kb-col[data-stage="novo"] .kb-card', { hasText: 'Carla Nova' }).waitFor({ timeout: 5000 });
  assert.equal(await count(b, 'novo').textContent(), '2');
  assert.match(await b.locator('[data-lead-total]').textContent(), /^3 leads/);

  assert.deepEqual(problems.flat(), [], 'the pages reported problems');
});
