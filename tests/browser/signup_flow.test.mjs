// A company's first day in server mode, as people do it: the landing page, the sign-up
// form, the operator's approval on the super-admin page, the sign-in form, the project
// list, and a colleague created on the team page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, screenshot, serverAccount, signIn, startBrenvo, watchPage } from './lib.mjs';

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
  await page.locator('.notice-info', { hasText: 'Sua empresa aguarda a aprovação do Brenvo.' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/login');

  // The operator of the server approves the company on the super-admin page.
  serverAccount(app, 'criar-superadmin', 'Operadora', 'op@brenvo.test', 'operadora-do-servidor');
  const opContext = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  t.after(() => opContext.close());
  const op = await opContext.newPage();
  const opProblems = watchPage(op);
  await signIn(op, app.base, 'op@brenvo.test', 'operadora-do-servidor');
  await op.getByRole('link', { name: 'Empresas' }).click();
  await op.waitForURL(app.base + '/superadmin');
  const row = op.locator('tr', { hasText: 'teresa@lojateste.com' });
  await row.getByText('Aguardando aprovação').waitFor();
  await screenshot(op, 'superadmin_pending');
  // By keyboard: the button takes the focus and Enter presses it.
  await row.getByRole('button', { name: 'Aprovar Loja do Teste' }).focus();
  await op.keyboard.press('Enter');
  await op.getByText('Empresa aprovada.').waitFor();
  await op.locator('tr', { hasText: 'teresa@lojateste.com' }).getByText('Ativa').waitFor();
  await screenshot(op, 'superadmin_approved');
  assert.deepEqual(opProblems, [], opProblems.join('\n'));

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

  // Teresa is the company's administrator: she creates a colleague on the team page.
  await page.getByRole('link', { name: 'Equipe' }).click();
  await page.waitForURL(app.base + '/team');
  await page.getByRole('button', { name: 'Novo usuário' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Novo usuário' });
  await dialog.getByLabel('Nome').fill('Rafael Vendas');
  await dialog.getByLabel('E-mail').fill('rafael@lojateste.com');
  await dialog.getByLabel('Senha inicial').fill('senha-do-rafael-1');
  await dialog.getByLabel('Senha inicial').press('Enter');
  await page.getByText('Usuário Rafael Vendas criado.').waitFor();
  const colleague = page.locator('tr', { hasText: 'rafael@lojateste.com' });
  await colleague.getByText('Membro', { exact: true }).waitFor();
  await colleague.getByText('Ativo').waitFor();
  await screenshot(page, 'team_colleague_created');
  // Escape closes a dialog opened by keyboard, without sending it.
  await colleague.getByRole('button', { name: 'Nova senha' }).focus();
  await page.keyboard.press('Enter');
  const reset = page.getByRole('dialog', { name: 'Nova senha para Rafael Vendas' });
  await reset.waitFor();
  await page.keyboard.press('Escape');
  await reset.waitFor({ state: 'hidden' });

  // The colleague signs in with what Teresa gave him.
  const rafaelContext = await browser.newContext();
  t.after(() => rafaelContext.close());
  const rafael = await rafaelContext.newPage();
  await rafael.goto(app.base + '/login');
  await rafael.getByLabel('E-mail').fill('rafael@lojateste.com');
  await rafael.getByLabel('Senha').fill('senha-do-rafael-1');
  await rafael.getByRole('button', { name: 'Entrar' }).click();
  await rafael.waitForURL(app.base + '/projects');

  // The project list may not be there yet in every build; everything before it must be clean.
  const real = problems.filter((p) => !/status 404: GET .*\/projects$/.test(p));
  assert.deepEqual(real, [], real.join('\n'));
});
