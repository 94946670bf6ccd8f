// The settings page in a real browser: a new accent is applied to the next page, and the
// update notice appears after a check and goes away when dismissed from the keyboard.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

// A stand-in version endpoint on 127.0.0.1.
function versionEndpoint(answer) {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

test('accent colour and update notice', { timeout: 150000 }, async (t) => {
  const site = await versionEndpoint({ versao: '9.9.9', url: 'https://exemplo.com/baixar', notas: 'Melhorias no quadro' });
  t.after(() => site.close());
  const app = await startBrenvo({ env: { BRENVO_SITE_URL: `http://127.0.0.1:${site.address().port}` } });
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems = watchPage(page);

  await page.goto(app.base + '/configuracoes', { waitUntil: 'load' });
  assert.equal(await page.locator('[data-update-banner]').count(), 0, 'no notice before any check');

  // Accent: pick the blue preset, save, and the next page is drawn with it.
  await page.locator('[data-accent="#2563eb"]').click();
  assert.equal(await page.inputValue('#accent'), '#2563eb');
  await page.locator('#form-aparencia button[type=submit]').click();
  await page.waitForURL(/\/configuracoes(#[a-z]+)?$/);
  await page.waitForSelector('.notice-success');
  assert.equal((await page.locator('.notice-success .notice-text').textContent()).trim(), 'Aparência atualizada.');
  // The page comes back at the section saved, with the notice beside its button.
  assert.equal(await page.locator('.notice-success').evaluate((n) => n.closest('section.card')?.id), 'aparencia');
  const card = await page.locator('#aparencia').boundingBox();
  assert.ok(card.y < 768 && card.y + card.height > 0, `the saved section is in view (${card.y})`);
  const accent = await page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue('--accent').trim().toLowerCase());
  assert.equal(accent, '#2563eb', 'the saved accent is in force without a restart');
  await screenshot(page, 'settings_accent');

  // Update: ask for a check from the keyboard; the state shows the new version.
  const check = page.locator('[data-versao-verificar]');
  await check.focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('[data-versao-estado]').textContent.includes('9.9.9'),
    null, { timeout: 15000 }).catch(async (e) => {
    const toasts = await page.locator('#toasts').innerText().catch(() => '');
    throw new Error(`the state never showed 9.9.9 (toasts: ${toasts}; app: ${app.stdout()} ${app.stderr()})`);
  });

  await page.goto(app.base + '/configuracoes', { waitUntil: 'load' });
  const banner = page.locator('[data-update-banner]');
  assert.equal(await banner.count(), 1, 'the notice shows on the next page');
  assert.match(await banner.innerText(), /9\.9\.9/);
  assert.equal(await banner.locator('a.update-link').getAttribute('href'), 'https://exemplo.com/baixar');
  await screenshot(page, 'settings_update_notice');

  const close = banner.locator('[data-update-dismiss]');
  await close.focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-update-banner]', { state: 'detached' });
  await page.goto(app.base + '/', { waitUntil: 'load' });
  assert.equal(await page.locator('[data-update-banner]').count(), 0, 'dismissed for this version');

  assert.deepEqual(problems, [], 'the pages reported problems');
});
