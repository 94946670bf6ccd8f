// Server mode: the session ends while a card is open (signed out on another device).
// Saving must say so, keep what was typed, and change nothing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, serverAccount, signIn, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

test('an expired session keeps the edit and says so', { timeout: 150000 }, async (t) => {
  const app = await startBrenvo({ mode: 'server' });
  t.after(() => app.stop());
  const db = path.join(app.home, 'server.db');
  serverAccount(app, 'criar-admin', 'Olga Vendas', 'olga@loja.com', 'jabuticaba-madura-1', '1');
  sql(db, "INSERT INTO crm_projects (name, client_name, description, owner_id, company_id) " +
    "SELECT 'Loja', '', '', id, 1 FROM crm_users WHERE email = 'olga@loja.com'");
  sql(db, "INSERT INTO crm_project_members (project_id, user_id, role) " +
    "SELECT p.id, u.id, 'admin' FROM crm_projects p, crm_users u WHERE u.email = 'olga@loja.com'");
  const pid = sql(db, "SELECT id FROM crm_projects WHERE name = 'Loja'");
  sql(db, `INSERT INTO leads (phone, name, source, project_id, status) VALUES ('5511912345678', 'Ana Teste', 'manual', ${pid}, 'novo')`);

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await signIn(page, app.base, 'olga@loja.com', 'jabuticaba-madura-1');

  await page.goto(`${app.base}/projects/${pid}/kanban`);
  await page.waitForSelector('#kanban.is-ready');
  await page.locator('.kb-card', { hasText: 'Ana Teste' }).click();
  await page.locator('#lead-edit-name').fill('Ana Souza Teste');

  // Signed out everywhere else meanwhile.
  sql(db, 'DELETE FROM web_sessions');
  await page.locator('#lead-edit-form button[type=submit]').click();
  await page.getByText('Sua sessão expirou. Entre de novo.').first().waitFor();
  assert.equal(await page.locator('#lead-edit-name').inputValue(), 'Ana Souza Teste', 'what was typed stays');
  assert.ok(await page.locator('#lead-edit-modal').evaluate((d) => d.open), 'the card stays open');
  assert.equal(await page.getByText('Lead atualizado.').count(), 0, 'no false success');
  assert.equal(sql(db, "SELECT name FROM leads WHERE phone = '5511912345678'"), 'Ana Teste');
  await screenshot(page, 'session_expired');

  // The refused save is the point of the test; an icon request cut short by the
  // sign-in navigation is not a fault of the page.
  const real = problems.filter((p) => !/status 401: POST .*\/(edit|deal)$/.test(p) &&
    !/status of 401/.test(p) && !/favicon\.svg \(net::ERR_ABORTED\)/.test(p));
  assert.deepEqual(real, [], real.join('\n'));
});
