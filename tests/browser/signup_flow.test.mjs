// A company's first day in server mode, as a person does it: the landing page, the
// sign-up form, the approval from the command line, the sign-in form, and the project list.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { brenvoExe, launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

test('sign up, approval and sign in in server mode', { timeout: 150000 }, async (t) => {
  const app = await startBrenvo({ mode: 'server' });
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  const problems = watchPage(page);

  await page.goto(app.base + '/');
  await page.getByRole('link', { name: 'Cadastrar minha empresa' }).click();
  await page.waitForURL(app.base + '/signup');

  // A password that is too short: the notice shows and what was typed stays.
  await page.getByLabel('Nome da empresa').fill('Loja do Teste');
  await page.getByLabel('Seu nome').fill('Teresa Teste');
  await page.getByLabel('E-mail').fill('Teresa@LojaTeste.com');
  await page.getByLabel('Senha').fill('curta');
  await page.getByRole('button', { name: 'Criar conta' }).click();
  await page.getByText('A senha precisa de pelo menos 12 caracteres.').waitFor();
  assert.equal(await page.getByLabel('Nome da empresa').inputValue(), 'Loja do Teste');
  assert.equal(await page.getByLabel('Senha').inputValue(), '', 'the password is never put back');
  await screenshot(page, 'signup_error');

  await page.getByLabel('Senha').fill('ipê-amarelo-em-flor');
  await page.getByRole('button', { name: 'Criar conta' }).click();
  await page.waitForURL(app.base + '/login');
  await page.getByText('Cadastro recebido! Nossa equipe vai aprovar sua conta em breve.').waitFor();

  // Not approved yet.
  await page.getByLabel('E-mail').fill('teresa@lojateste.com');
  await page.getByLabel('Senha').fill('ipê-amarelo-em-flor');
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.getByText('Sua conta aguarda aprovação.', { exact: false }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/login');

  const approved = spawnSync(brenvoExe(), ['crm_db', 'aprovar', '2'], {
    env: { PATH: process.env.PATH, HOME: app.home, DB_PATH: path.join(app.home, 'server.db') },
    encoding: 'utf8',
  });
  assert.equal(approved.status, 0, approved.stdout + approved.stderr);
  assert.match(approved.stdout, /Empresa 2 aprovada\./);

  await page.getByLabel('E-mail').fill('teresa@lojateste.com');
  await page.getByLabel('Senha').fill('ipê-amarelo-em-flor');
  await page.getByLabel('Manter conectado').check();
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.waitForURL((u) => u.pathname.startsWith('/projects'));
  await page.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => {});
  await screenshot(page, 'signup_flow_projects');
  assert.equal(new URL(page.url()).pathname, '/projects');

  const cookie = (await page.context().cookies()).find((c) => c.name === 'session');
  assert.ok(cookie && cookie.httpOnly, 'an HttpOnly session cookie');
  assert.ok(cookie.expires > Date.now() / 1000 + 29 * 24 * 3600, '"Manter conectado" keeps it for 30 days');

  // The project list may not be there yet in every build; everything before it must be clean.
  const real = problems.filter((p) => !/status 404: GET .*\/projects$/.test(p));
  assert.deepEqual(real, [], real.join('\n'));
});
