// The settings page as a new user meets it, checked in the database: a saved section comes
// back on that section with its notice beside its button (keyboard only, phone size, dark
// theme); a gateway key the gateway refuses is not kept and the page says so, a good one is;
// on a server, a company's administrator picks the project of a channel by its name, the
// channel shown follows the project chosen, a new project opens its board, and a refusal
// of the API reads in Portuguese.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { startFakeGatewayKey } from '../fakes/fake_gateway_key.mjs';
import { launchBrowser, screenshot, serverAccount, signIn, startBrenvo, watchPage } from './lib.mjs';

const GOOD = 'evo-chave-boa-0123456789';
const REFUSED = 'evo-chave-errada-9876543210';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

// The page loaded and drawn (the settings script places the notice after the load).
async function settled(page) {
  await page.waitForLoadState('load');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The section's notice, moved beside its form's buttons.
async function sectionNotice(page, section) {
  await page.waitForURL(new RegExp(`/configuracoes#${section}$`));
  const notice = page.locator(`#${section} .settings-notice`);
  await notice.first().waitFor();
  await settled(page);
  return (await notice.first().innerText()).trim();
}

test('settings: a section saved stays in view, a refused gateway key is not kept', { timeout: 150000 }, async (t) => {
  const gateway = await startFakeGatewayKey(GOOD);
  t.after(() => gateway.close());
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  const browser = await launchBrowser();
  t.after(() => browser.close());

  for (const [width, height, theme] of [[1366, 768, 'light'], [390, 844, 'dark']]) {
    // The installation's theme is "system": the browser's scheme picks it on every page.
    const page = await browser.newPage({ viewport: { width, height }, colorScheme: theme });
    const problems = watchPage(page);
    await page.goto(app.base + '/configuracoes#whatsapp', { waitUntil: 'load' });
    await settled(page);

    if (width < 900) {
      // The folded side menu is out of the Tab order until the menu button opens it.
      await page.goto(app.base + '/configuracoes', { waitUntil: 'load' });
      const inMenu = () => page.evaluate(() => !!document.activeElement.closest('.sidebar'));
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        assert.equal(await inMenu(), false, 'Tab skips the folded menu');
      }
      await page.locator('[data-nav-toggle]').focus();
      await page.keyboard.press('Enter');
      assert.equal(await inMenu(), true, 'the opened menu takes the focus');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-nav-toggle')), true);
      await page.goto(app.base + '/configuracoes#whatsapp', { waitUntil: 'load' });
      await settled(page);
    }

    // A refused key, typed and sent with Enter from the field: one call, nothing kept.
    const before = gateway.requests.length;
    await page.fill('#evolution_url', gateway.url);
    await page.locator('#evolution_apikey').focus();
    await page.keyboard.type(REFUSED);
    await page.keyboard.press('Enter');
    const refused = await sectionNotice(page, 'whatsapp');
    assert.match(refused, /^O gateway recusou a chave\./, `${width}: ${refused}`);
    assert.equal(await page.locator('#whatsapp .settings-notice.notice-error').count(), 1);
    assert.deepEqual(gateway.requests.slice(before).map((r) => r.apikey), [REFUSED], 'one check, with the typed key');
    assert.equal(sql(db, "SELECT COUNT(*) FROM app_settings WHERE key = 'evolution_apikey' AND value <> ''"), '0');
    // The card is in view, not the top of the page.
    const box = await page.locator('#whatsapp .settings-notice').first().boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= height, `${width}: the notice is on screen`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${width}: no sideways scrolling (${overflow} px)`);
    await screenshot(page, `settings_key_refused_${width}_${theme}`);

    // The good one is kept.
    await page.fill('#evolution_url', gateway.url);
    await page.fill('#evolution_apikey', GOOD);
    await page.locator('#form-whatsapp button[type=submit]').click();
    assert.match(await sectionNotice(page, 'whatsapp'), /^Conexão com o WhatsApp atualizada\./);
    assert.equal(sql(db, "SELECT value FROM app_settings WHERE key = 'evolution_apikey'"), GOOD);

    // Another section keeps its own place.
    await page.fill('#company_name', 'Açaí do Norte');
    await page.locator('#form-empresa button[type=submit]').click();
    assert.equal(await sectionNotice(page, 'empresa'), 'Nome da empresa atualizado.');
    assert.equal(await page.locator('#whatsapp .settings-notice').count(), 0);
    assert.deepEqual(problems, [], problems.join('\n'));
    sql(db, "DELETE FROM app_settings WHERE key = 'evolution_apikey'");
    await page.close();
  }
});

test('settings on a server: the channel\'s project chosen by name', { timeout: 150000 }, async (t) => {
  const app = await startBrenvo({ mode: 'server' });
  t.after(() => app.stop());
  const db = path.join(app.home, 'server.db');
  serverAccount(app, 'criar-admin', 'Ana Admin', 'ana@loja.test', 'senha-forte-da-ana');
  const browser = await launchBrowser();
  t.after(() => browser.close());

  for (const [width, height, theme] of [[1366, 768, 'dark'], [390, 844, 'light']]) {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme });
    const page = await context.newPage();
    const problems = watchPage(page);
    await signIn(page, app.base, 'ana@loja.test', 'senha-forte-da-ana');

    // Two projects, each made from the list: each opens on its board.
    for (const name of [`Vendas Sul ${width}`, `Vendas Norte ${width}`]) {
      await page.goto(app.base + '/projects');
      await page.locator('[data-modal-open="#project-new-modal"]').first().click();
      await page.fill('#project-name', name);
      await page.keyboard.press('Enter');
      await page.waitForURL(/\/projects\/\d+\/kanban$/);
      await page.locator('.page-title, .topbar-project', { hasText: name }).first().waitFor();
    }
    const norte = sql(db, `SELECT id FROM crm_projects WHERE name = 'Vendas Norte ${width}'`);
    const sul = sql(db, `SELECT id FROM crm_projects WHERE name = 'Vendas Sul ${width}'`);

    await page.goto(app.base + '/configuracoes#whatsapp', { waitUntil: 'load' });
    await settled(page);
    const names = await page.locator('#project_id option').allInnerTexts();
    assert.ok(names.includes(`Vendas Sul ${width}`) && names.includes(`Vendas Norte ${width}`), names.join(', '));
    assert.equal(await page.locator('#project_id').inputValue(), norte, 'the last project opened is chosen');

    // By keyboard: Sul, Meta, save.
    await page.locator('#project_id').focus();
    await page.selectOption('#project_id', { label: `Vendas Sul ${width}` });
    await page.locator('input[name="wa_provider"][value="meta"]').focus();
    await page.keyboard.press('Space');
    await page.locator('#form-whatsapp button[type=submit]').focus();
    await page.keyboard.press('Enter');
    assert.equal(await sectionNotice(page, 'whatsapp'), 'Canal do projeto atualizado.');
    assert.equal(sql(db, `SELECT wa_provider FROM crm_projects WHERE id = ${sul}`), 'meta');
    assert.equal(sql(db, `SELECT wa_provider FROM crm_projects WHERE id = ${norte}`), 'evolution');
    // Back on the page: the project just saved is chosen, with its channel.
    assert.equal(await page.locator('#project_id').inputValue(), sul);
    assert.ok(await page.locator('input[name="wa_provider"][value="meta"]').isChecked());
    // Choosing the other shows that one's channel.
    await page.selectOption('#project_id', norte);
    assert.ok(await page.locator('input[name="wa_provider"][value="evolution"]').isChecked());
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${width}: no sideways scrolling (${overflow} px)`);
    await screenshot(page, `settings_server_project_${width}_${theme}`);

    // A project this admin may not open answers the API's fixed word; the page reads it in
    // Portuguese, with what to do.
    const refusal = await page.evaluate(() => window.Brenvo.api('GET', '/api/projects/999999/columns').then(() => 'ok', (e) => e.message));
    assert.equal(refusal, 'Sem acesso a este projeto. Recarregue a página; se continuar, peça acesso a um administrador.');

    // No project chosen: what to do, nothing changed.
    await page.selectOption('#project_id', '');
    await page.locator('#form-whatsapp button[type=submit]').click();
    assert.equal(await sectionNotice(page, 'whatsapp'), 'Escolha na lista o projeto cujo canal você quer mudar.');
    assert.equal(sql(db, `SELECT wa_provider FROM crm_projects WHERE id = ${sul}`), 'meta');
    // The project last opened deleted: no link to its numbers is left behind.
    assert.equal(await page.locator('[data-whatsapp-page]').getAttribute('href'), `/projects/${sul}/messages`);
    await page.evaluate((id) => window.Brenvo.api('DELETE', '/api/projects/' + id), sul);
    await page.reload({ waitUntil: 'load' });
    await settled(page);
    assert.equal(await page.locator('[data-whatsapp-page]').count(), 0);
    assert.equal(await page.locator(`#project_id option[value="${sul}"]`).count(), 0);

    // The refusal asked for above is the only one.
    const unasked = problems.filter((p) => !/\/api\/projects\/999999\/|status of 403/.test(p));
    assert.deepEqual(unasked, [], unasked.join('\n'));
    await context.close();
  }
});
