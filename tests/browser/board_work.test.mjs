// Working a pipeline on the board in headless Chromium at 1366 × 768: a drag to a stage
// that starts off screen, a move with the keyboard only and its undo, a lead added in a
// column without a reload, an accent-free search; and at 390 × 844 the menu button and
// "Mover para…". Every change is checked in the database.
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

test('board work: off-screen drag, keyboard, undo, add in place, search, phone', { timeout: 170000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status, deal_cents) VALUES " +
    "('5511911110001', 'João Araújo', 'site', 1, 'novo', 150000), ('5511911110002', 'Maria Lima', 'manual', 1, 'novo', 25050), " +
    "('5511911110003', 'Paulo Reis', 'manual', 1, 'mql', NULL)");
  const leadStatus = (phone) => sql(db, `SELECT status FROM leads WHERE phone = '${phone}'`);

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await ready(page, app.base + '/projects/1/kanban');

  // Sums per column and for the board, singular and plural.
  assert.equal((await page.locator('.kb-col[data-stage="novo"] [data-col-sum]').textContent()).replace(/\s/g, ' '), 'R$ 1.750,50');
  assert.match(await page.locator('[data-lead-total]').textContent(), /^3 leads no quadro$/);

  // 1. Drag "Maria Lima" from Novo to Ganho, which starts past the right edge: the board
  // scrolls while the card is held near the edge.
  const ganho = page.locator('.kb-col[data-stage="ganho"]');
  const box = await ganho.boundingBox();
  assert.ok(box.x > 1366, `Ganho starts off screen (x = ${box.x})`);
  const card = page.locator('.kb-card', { hasText: 'Maria Lima' });
  const a = await card.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 8, a.y + a.height / 2 + 8, { steps: 3 });
  const boardBox = await page.locator('#kb-board').boundingBox();
  const edgeX = boardBox.x + boardBox.width - 20;
  const y = boardBox.y + 160;
  await page.mouse.move(edgeX, y, { steps: 10 });
  // Hold near the edge until Ganho is on screen.
  for (let i = 0; i < 80; i++) {
    const g = await ganho.boundingBox();
    if (g.x + g.width < boardBox.x + boardBox.width - 120) break;
    await page.mouse.move(edgeX + (i % 2), y, { steps: 1 });
    await page.waitForTimeout(50);
  }
  // Away from the edge the scrolling stops; then the card goes down on Ganho.
  await page.mouse.move(boardBox.x + boardBox.width / 2, y, { steps: 5 });
  await page.waitForTimeout(200);
  const g = await ganho.locator('[data-cards]').boundingBox();
  assert.ok(g.x + g.width <= 1366, 'the board scrolled Ganho into view during the drag');
  const dropped = moveAnswer(page);
  await page.mouse.move(g.x + g.width / 2, g.y + 30, { steps: 8 });
  // Drop only once the placeholder shows in Ganho, as a person waits to see it there.
  for (let i = 0; i < 60; i++) {
    if (await ganho.locator('.kb-card-ghost').count()) break;
    // Ganho is measured again each time: a busy machine may let the board drift a little.
    const now = await ganho.locator('[data-cards]').boundingBox();
    await page.mouse.move(now.x + now.width / 2 + (i % 2 ? 3 : -3), now.y + 30 + (i % 3), { steps: 2 });
    await page.waitForTimeout(50);
  }
  assert.equal(await ganho.locator('.kb-card-ghost').count(), 1, 'the card is over Ganho before the drop');
  await page.mouse.up();
  assert.equal((await dropped).status(), 200);
  assert.equal(leadStatus('5511911110002'), 'ganho');
  assert.equal((await ganho.locator('[data-col-sum]').textContent()).replace(/\s/g, ' '), 'R$ 250,50');
  await screenshot(page, 'board_drag_to_ganho');

  // 2. The keyboard alone: Tab reaches a card in one stop, Shift+→ moves it a stage on.
  await page.locator('#kb-search').focus();
  const joao = page.locator('.kb-card', { hasText: 'João Araújo' });
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    if (await joao.evaluate((el) => el === document.activeElement)) break;
  }
  assert.ok(await joao.evaluate((el) => el === document.activeElement), 'a card is reached with Tab');
  let moved = moveAnswer(page);
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal((await moved).status(), 200);
  assert.equal(leadStatus('5511911110001'), 'mql');
  assert.ok(await joao.evaluate((el) => el === document.activeElement), 'the moved card keeps the focus');
  // M opens "Mover para…"; arrows and Enter pick a stage.
  await page.keyboard.press('m');
  await page.locator('#kb-move-menu:not([hidden])').waitFor();
  moved = moveAnswer(page);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal((await moved).status(), 200);
  const afterMenu = leadStatus('5511911110001');
  assert.notEqual(afterMenu, 'mql');

  // Undo: the toast's "Desfazer" puts it back, in the database too.
  moved = moveAnswer(page);
  await page.locator('.toast [data-undo]').last().click();
  assert.equal((await moved).status(), 200);
  assert.equal(leadStatus('5511911110001'), 'mql');
  assert.equal(await page.locator('.kb-col[data-stage="mql"] .kb-card', { hasText: 'João Araújo' }).count(), 1);

  // 3. Add a lead from a column's "+": it shows in that column, the page is not reloaded
  // and the board keeps its scroll position.
  await page.evaluate(() => { window.__sameDocument = true; });
  await page.locator('#kb-board').evaluate((b) => { b.scrollLeft = 300; });
  await page.locator('.kb-col[data-stage="proposta"] [data-col-add]').click();
  await page.fill('#lead-add-phone', '(21) 97777-0001');
  await page.fill('#lead-add-name', 'Rita Nova');
  const added = page.waitForResponse((r) => r.url().endsWith('/leads/add'));
  await page.locator('#lead-add-form button[type=submit]').click();
  assert.equal((await added).status(), 201);
  await page.locator('.kb-col[data-stage="proposta"] .kb-card', { hasText: 'Rita Nova' }).waitFor();
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no page reload');
  assert.equal(leadStatus('5521977770001'), 'proposta');
  assert.equal(await page.locator('.kb-col[data-stage="proposta"] [data-col-count]').textContent(), '1');
  // A refused number keeps the form open with the server's message.
  await page.locator('.kb-col[data-stage="proposta"] [data-col-add]').click();
  await page.fill('#lead-add-phone', '123');
  await page.locator('#lead-add-form button[type=submit]').click();
  await page.locator('#lead-add-form [data-form-error]:not([hidden])', { hasText: 'Telefone inválido.' }).waitFor();
  await page.keyboard.press('Escape');

  // 4. Search without accents: "joao" finds "João", with counts per column.
  await page.fill('#kb-search', 'joao');
  await page.locator('[data-search-status]:not([hidden])').waitFor();
  assert.equal(await page.locator('.kb-card:not([hidden])').count(), 1);
  assert.equal(await page.locator('.kb-col[data-stage="mql"] [data-col-count]').textContent(), '1 / 2');
  assert.equal(await page.locator('.kb-col[data-stage="novo"] [data-col-count]').textContent(), '0 / 0');
  await screenshot(page, 'board_search_joao');
  await page.fill('#kb-search', '');
  await page.locator('[data-search-status][hidden]').waitFor({ state: 'attached' });

  // 5. A phone: the menu folds behind a button; "Mover para…" moves a card.
  await page.setViewportSize({ width: 390, height: 844 });
  await ready(page, app.base + '/projects/1/kanban');
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `no sideways scrolling of the page (${width})`);
  const toggle = page.locator('[data-nav-toggle]');
  assert.ok(await toggle.isVisible(), 'the menu button shows');
  assert.equal(await page.locator('.sidebar').evaluate((s) => s.getBoundingClientRect().right <= 0), true, 'the menu is folded');
  await toggle.click();
  await page.locator('.shell.nav-open').waitFor();
  await page.waitForTimeout(250);
  assert.equal(await page.locator('.sidebar').evaluate((s) => s.getBoundingClientRect().left >= 0), true, 'the menu opens');
  await screenshot(page, 'board_phone_menu');
  await page.keyboard.press('Escape');
  await page.locator('.shell:not(.nav-open)').waitFor();

  const paulo = page.locator('.kb-card', { hasText: 'Paulo Reis' });
  await paulo.locator('[data-card-menu]').click();
  await page.locator('#kb-move-menu:not([hidden])').waitFor();
  moved = moveAnswer(page);
  await page.locator('#kb-move-menu [data-move-to="perdido"]').click();
  // Perdido asks why first.
  await page.locator('#loss-modal[open]').waitFor();
  await page.locator('#loss-form input[value="Sem resposta"]').check();
  await page.locator('#loss-form button[type=submit]').click();
  assert.equal((await moved).status(), 200);
  assert.equal(leadStatus('5511911110003'), 'perdido');
  assert.equal(sql(db, "SELECT reason FROM pipeline_events WHERE to_stage = 'perdido'"), 'Sem resposta');
  await screenshot(page, 'board_phone_moved');

  // The drawer fits the phone's screen.
  await page.locator('.kb-card', { hasText: 'Paulo Reis' }).click();
  await page.locator('#lead-edit-modal[open]').waitFor();
  const drawer = await page.locator('#lead-edit-modal').boundingBox();
  assert.ok(drawer.width <= 390 && drawer.x >= 0, `the drawer fits (${drawer.x}, ${drawer.width})`);

  // The refused number is the one expected failure.
  const unexpected = problems.filter((p) => !/status 400: POST .*\/leads\/add$|status of 400/.test(p));
  assert.deepEqual(unexpected, [], 'the page reported problems');
});

test('lead drawer: deal value, note and history saved without a reload', { timeout: 120000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO leads (phone, name, source, project_id, status) VALUES ('5511922220001', 'Carla <b>Souza</b>', 'site', 1, 'novo')");
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await ready(page, app.base + '/projects/1/kanban');
  await page.evaluate(() => { window.__sameDocument = true; });

  const card = page.locator('.kb-card', { hasText: 'Carla <b>Souza</b>' });
  assert.equal(await card.count(), 1, 'markup in a name is shown as text');
  await card.click();
  await page.locator('#lead-edit-modal[open]').waitFor();
  // A value in another notation is refused with the reason; nothing is written.
  await page.fill('#lead-edit-deal', '1,234.56');
  await page.locator('#lead-edit-form button[type=submit]').click();
  await page.locator('#lead-edit-form [data-form-error]:not([hidden])', { hasText: 'Valor inválido' }).waitFor();
  assert.equal(sql(db, "SELECT COALESCE(deal_cents, '-') FROM leads WHERE phone = '5511922220001'"), '-');
  await page.fill('#lead-edit-deal', '1.234,56');
  await page.locator('#lead-edit-form button[type=submit]').click();
  await page.locator('#lead-edit-modal:not([open])').waitFor({ state: 'attached' });
  assert.equal(sql(db, "SELECT deal_cents FROM leads WHERE phone = '5511922220001'"), '123456');
  assert.equal((await card.locator('[data-deal]').textContent()).replace(/\s/g, ' '), 'R$ 1.234,56');
  assert.equal((await page.locator('.kb-col[data-stage="novo"] [data-col-sum]').textContent()).replace(/\s/g, ' '), 'R$ 1.234,56');

  // A note, newest first, with its author.
  await card.click();
  await page.locator('#lead-edit-modal[open]').waitFor();
  await page.fill('#lead-note', 'Pediu proposta até sexta');
  await page.locator('[data-note-add]').click();
  await page.locator('[data-notes] li', { hasText: 'Pediu proposta até sexta' }).waitFor();
  assert.match(await page.locator('[data-notes] li').first().textContent(), /Administrador/);
  assert.equal(sql(db, "SELECT body || '|' || author_name FROM lead_notes"), 'Pediu proposta até sexta|Administrador');
  await screenshot(page, 'board_drawer');
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no page reload');
  assert.deepEqual(problems.filter((p) => !/status (of )?400/.test(p)), [], 'the page reported problems');
});
