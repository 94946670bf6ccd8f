// The board in headless Chromium: the seeded stages, a card dragged to another stage
// (checked in the database), a column added and dragged to the front (checked after a
// reload), and a column with a lead deleted after moving it to another column.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

// A pointer drag in small steps, as a person does it.
async function drag(page, from, to, offset = { x: 0, y: 0 }) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 6, a.y + a.height / 2 + 6, { steps: 3 });
  await page.mouse.move(b.x + offset.x + (offset.x ? 0 : b.width / 2), b.y + offset.y + (offset.y ? 0 : b.height / 2), { steps: 15 });
  // Let the library finish its swap animation before the drop, or a busy machine drops early.
  await page.waitForTimeout(300);
  await page.mouse.up();
}

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

const STAGES = ['Novo', 'MQL', 'SQL', 'Em Conversa', 'Proposta', 'Negociação', 'Ganho', 'Perdido'];

test('kanban board: stages, drag to move, columns added, reordered and refused', { timeout: 150000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  // The first answer creates the local project; then a few leads for the board.
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES " +
    "('5511912345678', 'Ana Teste', 'manual', 1, 'novo'), ('5521987654321', 'Bruno Lima', 'grupo', 1, 'novo'), " +
    "('551133334444', 'Carla Souza', 'indicação', 1, 'mql'), ('5511955550000', 'Diego Alves', 'manual', 1, 'em_conversa'), " +
    "('5531999990000', 'Elisa Prado', 'site', 1, 'ganho')");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const problems = watchPage(page);

  await page.goto(app.base + '/projects/1/kanban', { waitUntil: 'load' });
  await page.waitForSelector('#kanban.is-ready');
  const titles = await page.locator('.kb-col .kb-col-title').allTextContents();
  assert.deepEqual(titles.map((s) => s.trim()), STAGES);
  assert.equal(await page.locator('.kb-col[data-stage="novo"] [data-col-count]').textContent(), '2');
  await screenshot(page, 'kanban_board');

  // Drag "Ana Teste" from Novo into Proposta, with every column on screen: a target near the
  // board's edge would set the board scrolling under a resting pointer.
  await page.setViewportSize({ width: 3200, height: 900 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const card = page.locator('.kb-card', { hasText: 'Ana Teste' });
  const target = page.locator('.kb-col[data-stage="proposta"] [data-cards]');
  const moved = page.waitForResponse((r) => r.url().includes('/leads/') && r.url().endsWith('/move'));
  await drag(page, card, target, { x: 0, y: 20 });
  const res = await moved;
  assert.equal(res.status(), 200);
  assert.equal(sql(db, "SELECT status FROM leads WHERE phone = '5511912345678'"), 'proposta');
  assert.equal(sql(db, "SELECT from_stage || '>' || to_stage || '|' || reason FROM pipeline_events " +
    "WHERE lead_id = (SELECT id FROM leads WHERE phone = '5511912345678')"), 'novo>proposta|crm_move_by=Administrador');
  assert.equal(await page.locator('.kb-col[data-stage="proposta"] [data-col-count]').textContent(), '1');
  assert.equal(await page.locator('.kb-col[data-stage="novo"] [data-col-count]').textContent(), '1');

  // Add a column from the board.
  await page.locator('.page-actions [data-col-new]').click();
  await page.fill('#column-label', 'Pós-venda');
  await page.locator('#column-form [data-swatch="#3b82f6"]').click();
  await page.locator('#column-form [data-col-submit]').click();
  const added = page.locator('.kb-col[data-stage="p_s_venda"]');
  await added.waitFor();
  assert.equal(sql(db, "SELECT label || '|' || color FROM kanban_columns WHERE name = 'p_s_venda'"), 'Pós-venda|#3b82f6');

  // Drag it to the front of the board; the order must survive a reload.
  const reorder = page.waitForResponse((r) => r.url().endsWith('/columns/reorder'));
  // Wide enough that both columns are on screen at once.
  await page.setViewportSize({ width: 3200, height: 900 });
  // Measure the columns only once the wider layout has been drawn.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await drag(page, added.locator('.kb-col-title'), page.locator('.kb-col[data-stage="novo"] .kb-col-head'), { x: 8, y: 10 });
  assert.equal((await reorder).status(), 200);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#kanban.is-ready');
  const order = await page.locator('.kb-col').evaluateAll((cols) => cols.map((c) => c.getAttribute('data-stage')));
  assert.equal(order[0], 'p_s_venda', `order after reload: ${order.join(',')}`);
  assert.equal(await page.locator('.kb-col[data-stage="proposta"] .kb-card').count(), 1, 'the moved card stays moved');

  // Deleting a column that holds a lead offers, in the same dialog, a column to move it to.
  await page.locator('.kb-col[data-stage="proposta"] [data-col-edit]').click();
  await page.locator('#column-form [data-col-move]:not([hidden])').waitFor();
  await page.selectOption('#column-move-to', { label: 'Negociação' });
  await screenshot(page, 'kanban_delete_moving');
  await page.locator('#column-form [data-col-delete]').click();
  await page.locator('.modal-confirm .btn-danger-solid').click();
  await page.locator('.toast-success', { hasText: 'Leads movidos e coluna excluída.' }).waitFor();
  assert.equal(sql(db, "SELECT COUNT(*) FROM kanban_columns WHERE name = 'proposta'"), '0');
  assert.equal(sql(db, "SELECT status FROM leads WHERE phone = '5511912345678'"), 'negociacao');
  assert.equal(await page.locator('.kb-col[data-stage="negociacao"] .kb-card', { hasText: 'Ana Teste' }).count(), 1);

  // The search box narrows the cards on the page.
  await page.fill('#kb-search', 'bruno');
  await page.locator('[data-search-status]:not([hidden])').waitFor();
  assert.equal(await page.locator('.kb-card:not([hidden])').count(), 1);
  await screenshot(page, 'kanban_search');

  assert.deepEqual(problems, [], 'the page reported problems');
});
