// A salesperson's day on the board in headless Chromium, each step checked in the
// database: a drag carried to the right edge and back lands on the column the pointer
// rests over (a quick and a slow motion); moving into Perdido asks why, the reason is
// stored, charted on the dashboard and taken back by "Desfazer"; a note typed and left in
// the box is kept on "Salvar" and by Ctrl+Enter, and closing with one asks first; a number
// that is already a lead is named before anything moves. At 1366 × 768 and 390 × 844, in
// the light and the dark theme.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

async function ready(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('#kanban.is-ready');
}

function moveAnswer(page) {
  return page.waitForResponse((r) => r.url().includes('/leads/') && r.url().endsWith('/move'));
}

// Resolves after the page's timers have fired n times at 25 ms: a wait that slows with the
// page on a loaded machine instead of a fixed sleep.
function timerTicks(page, n) {
  return page.evaluate((count) => new Promise((resolve) => {
    let k = 0;
    const id = setInterval(() => { if (++k >= count) { clearInterval(id); resolve(); } }, 25);
  }), n);
}

async function theme(page, t) {
  await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), t);
}

test('board day: drag that rests, loss reasons, notes kept, no silent moves', { timeout: 170000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects/1/kanban');
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status, deal_cents) VALUES " +
    "('5511911120001', 'Ana Rápida', 'site', 1, 'novo', 100000), ('5511911120002', 'Beto Lento', 'site', 1, 'novo', NULL), " +
    "('5511911120003', 'Célia Ganha', 'manual', 1, 'ganho', 250000), ('5521977776655', 'João Souza', 'manual', 1, 'novo', NULL), " +
    "('5511911120005', 'Dora Notas', 'manual', 1, 'proposta', NULL)");
  const status = (phone) => sql(db, `SELECT status FROM leads WHERE phone = '${phone}'`);

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await ready(page, app.base + '/projects/1/kanban');

  // 1. Carry a card to the right edge, then back over SQL (fully in view), rest there:
  // the board stops scrolling at once and the card lands on SQL. Quick, then slow.
  const boardBox = await page.locator('#kb-board').boundingBox();
  const scrollLeft = () => page.locator('#kb-board').evaluate((b) => b.scrollLeft);
  for (const [name, phone, steps] of [['Ana Rápida', '5511911120001', 1], ['Beto Lento', '5511911120002', 30]]) {
    await page.locator('#kb-board').evaluate((b) => { b.scrollLeft = 0; });
    const card = page.locator('.kb-card', { hasText: name });
    const a = await card.boundingBox();
    const y = a.y + a.height / 2;
    await page.mouse.move(a.x + a.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(a.x + a.width / 2 + 10, y + 6, { steps: 3 });
    await page.mouse.move(boardBox.x + boardBox.width - 15, y, { steps });
    // Held at the edge, the hand trembling a little, until the board has scrolled some
    // way; the move back follows the last tremble at once, as a quick hand does.
    const edgeX = boardBox.x + boardBox.width - 15;
    for (let i = 0; i < 80 && (await scrollLeft()) < 200; i++) {
      await page.mouse.move(edgeX + (i % 2), y);
      await page.waitForTimeout(15);
    }
    await page.mouse.move(edgeX - 1, y);
    assert.ok((await scrollLeft()) >= 200, `${name}: the board scrolls while the card is at the edge`);
    // Back over the column now at the board's middle, and rest.
    const target = await page.locator('.kb-col').evaluateAll((cols, mid) => {
      // The column under the point 434 px back from the edge.
      const x = mid.right - 15 - 434;
      const hit = cols.map((c) => ({ stage: c.getAttribute('data-stage'), r: c.getBoundingClientRect() }))
        .filter((c) => c.r.left <= x && c.r.right >= x && c.r.left >= mid.left && c.r.right <= mid.right - 90);
      return hit[0] ? hit[0].stage : null;
    }, { left: boardBox.x, right: boardBox.x + boardBox.width });
    assert.ok(target, `${name}: a column is fully in view away from the edges`);
    const col = page.locator(`.kb-col[data-stage="${target}"] [data-cards]`);
    let c = await col.boundingBox();
    await page.mouse.move(boardBox.x + boardBox.width - 15 - 434, c.y + 40, { steps });
    // At rest, the page's own timers run forty times (the old library's stale-pointer scroll
    // ran on a 24 ms timer and carried the board to its end within them).
    const rest = await scrollLeft();
    await timerTicks(page, 40);
    assert.equal(await scrollLeft(), rest, `${name}: no scrolling while the pointer rests over ${target}`);
    c = await col.boundingBox();
    for (let i = 0; i < 40; i++) {
      if (await page.locator(`.kb-col[data-stage="${target}"] .kb-card-ghost`).count()) break;
      await page.mouse.move(c.x + c.width / 2 + (i % 2 ? 3 : -3), c.y + 40 + (i % 3), { steps: 2 });
      await page.waitForTimeout(40);
    }
    const dropped = moveAnswer(page);
    await page.mouse.up();
    assert.equal((await dropped).status(), 200);
    assert.equal(status(phone), target, `${name} landed where the pointer rested`);
  }
  await screenshot(page, 'board_day_drag_1366_light');

  // 2. Perdido asks why: by keyboard, Célia (Ganho) goes one stage right.
  const celia = page.locator('.kb-card', { hasText: 'Célia Ganha' });
  await celia.focus();
  await page.keyboard.press('Shift+ArrowRight');
  await page.locator('#loss-modal[open]').waitFor();
  await theme(page, 'dark');
  await screenshot(page, 'board_day_loss_1366_dark');
  await theme(page, 'light');
  let moved = moveAnswer(page);
  await page.locator('#loss-form input[value="Concorrente"]').check();
  await page.keyboard.press('Enter');
  assert.equal((await moved).status(), 200);
  assert.equal(status('5511911120003'), 'perdido');
  assert.equal(sql(db, "SELECT reason FROM pipeline_events WHERE to_stage = 'perdido'"), 'Concorrente');
  // "Desfazer" takes back the move and its reason.
  moved = moveAnswer(page);
  await page.locator('.toast [data-undo]').last().click();
  assert.equal((await moved).status(), 200);
  assert.equal(status('5511911120003'), 'ganho');
  assert.equal(sql(db, "SELECT COUNT(*) FROM pipeline_events WHERE to_stage = 'perdido'"), '0');
  // Again, with "Outro" and markup in the text: stored as typed, charted as text.
  await celia.focus();
  await page.keyboard.press('Shift+ArrowRight');
  await page.locator('#loss-modal[open]').waitFor();
  await page.locator('#loss-form input[value="Outro"]').check();
  await page.locator('#loss-other:visible').fill('<b>Prazo</b> curto');
  moved = moveAnswer(page);
  await page.locator('#loss-form button[type=submit]').click();
  assert.equal((await moved).status(), 200);
  assert.equal(sql(db, "SELECT reason FROM pipeline_events WHERE to_stage = 'perdido'"), '<b>Prazo</b> curto');

  // 3. Notes: left in the box, "Salvar" adds it; Ctrl+Enter adds one; closing asks.
  const dora = page.locator('.kb-card', { hasText: 'Dora Notas' });
  await dora.click();
  await page.locator('#lead-edit-modal[open]').waitFor();
  await page.fill('#lead-note', 'Ligar na segunda');
  await page.locator('#lead-edit-form button[type=submit]').click();
  await page.locator('.toast', { hasText: 'Lead atualizado.' }).waitFor();
  assert.equal(sql(db, 'SELECT body FROM lead_notes'), 'Ligar na segunda');
  await dora.click();
  await page.locator('#lead-edit-modal[open]').waitFor();
  await page.locator('[data-notes] li', { hasText: 'Ligar na segunda' }).waitFor();
  await page.fill('#lead-note', 'Mandou o contrato');
  await page.keyboard.press('Control+Enter');
  await page.locator('[data-notes] li', { hasText: 'Mandou o contrato' }).waitFor();
  assert.equal(sql(db, 'SELECT COUNT(*) FROM lead_notes'), '2');
  await page.fill('#lead-note', 'Rascunho');
  await page.keyboard.press('Escape');
  await page.locator('.modal-confirm[open]', { hasText: 'ainda não foi adicionada' }).waitFor();
  await page.locator('.modal-confirm[open] button', { hasText: 'Continuar editando' }).click();
  assert.ok(await page.locator('#lead-edit-modal[open]').count(), 'the drawer stays open');
  assert.equal(await page.inputValue('#lead-note'), 'Rascunho');
  await page.locator('#lead-edit-modal [data-close]').first().click();
  await page.locator('.modal-confirm[open] button', { hasText: 'Descartar nota' }).click();
  await page.locator('#lead-edit-modal:not([open])').waitFor({ state: 'attached' });
  assert.equal(sql(db, 'SELECT COUNT(*) FROM lead_notes'), '2', 'the discarded draft is not saved');

  // 4. No silent moves: João's number typed without the ninth digit.
  await page.locator('[data-lead-new]').click();
  await page.fill('#lead-add-phone', '(21) 7777-6655');
  await page.fill('#lead-add-name', 'Maria');
  await page.selectOption('#lead-add-stage', 'ganho');
  await page.locator('#lead-add-form [data-add-submit]').click();
  await page.locator('[data-known]:not([hidden])', { hasText: 'Este número já é o lead João Souza (Novo)' }).waitFor();
  assert.equal(sql(db, "SELECT status || '|' || name FROM leads WHERE phone = '5521977776655'"), 'novo|João Souza');
  await screenshot(page, 'board_day_known_1366_light');
  await theme(page, 'dark');
  await screenshot(page, 'board_day_known_1366_dark');
  await theme(page, 'light');
  await page.locator('[data-known-rename]').check();
  const added = page.waitForResponse((r) => r.url().endsWith('/leads/add'));
  await page.locator('[data-known-move]', { hasText: 'Mover para Ganho' }).click();
  assert.equal((await added).status(), 200);
  assert.equal(sql(db, "SELECT status || '|' || name FROM leads WHERE phone = '5521977776655'"), 'ganho|Maria');
  await page.locator('.kb-col[data-stage="ganho"] .kb-card', { hasText: 'Maria' }).waitFor();

  // 5. The dashboard charts the reason and shows the money.
  await page.goto(app.base + '/projects/1/dashboard');
  await page.waitForSelector('#dashboard.is-ready');
  const reasons = await page.evaluate(() => {
    const canvas = document.querySelector('[data-chart="losses"] canvas');
    return window.Chart.getChart(canvas).data.labels;
  });
  assert.deepEqual(reasons, ['<b>Prazo</b> curto']);
  assert.match(await page.locator('[data-money-stat="open"]').textContent(), /R\$\s1\.000,00/);
  await screenshot(page, 'board_day_dashboard_1366_light');
  await theme(page, 'dark');
  await screenshot(page, 'board_day_dashboard_1366_dark');

  // 6. A phone: "Mover para…" into Perdido asks too; "Pular" moves without a reason.
  await page.setViewportSize({ width: 390, height: 844 });
  await ready(page, app.base + '/projects/1/kanban');
  await theme(page, 'light');
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `no sideways scrolling of the page (${width})`);
  await page.locator('.kb-card', { hasText: 'Dora Notas' }).locator('[data-card-menu]').click();
  await page.locator('#kb-move-menu [data-move-to="perdido"]').click();
  await page.locator('#loss-modal[open]').waitFor();
  const box = await page.locator('#loss-modal').boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390, 'the picker fits the phone');
  await screenshot(page, 'board_day_loss_390_light');
  await theme(page, 'dark');
  await screenshot(page, 'board_day_loss_390_dark');
  moved = moveAnswer(page);
  await page.locator('[data-loss-skip]').click();
  assert.equal((await moved).status(), 200);
  assert.equal(status('5511911120005'), 'perdido');
  assert.match(sql(db, "SELECT reason FROM pipeline_events WHERE to_stage = 'perdido' ORDER BY id DESC LIMIT 1"), /^crm_move_by=/);
  // The note box on the phone: Ctrl+Enter there too.
  await page.locator('.kb-card', { hasText: 'Maria' }).click();
  await page.locator('#lead-edit-modal[open]').waitFor();
  const drawer = await page.locator('#lead-edit-modal').boundingBox();
  assert.ok(drawer.width >= 380, `the drawer uses the phone's width (${drawer.width})`);
  await page.fill('#lead-note', 'Pelo celular');
  await page.keyboard.press('Control+Enter');
  await page.locator('[data-notes] li', { hasText: 'Pelo celular' }).waitFor();
  await screenshot(page, 'board_day_drawer_390_dark');

  // The answer that asks before moving is the one expected refusal.
  const unexpected = problems.filter((p) => !/status 409: POST .*\/leads\/add$|status of 409/.test(p));
  assert.deepEqual(unexpected, [], 'the page reported problems');
});
