// The campaign page against a stand-in gateway: recipients from a stage of the board, a
// message with a placeholder and its preview, a picture attached, the plan in words,
// then the campaign's progress moving and a pause. At 1366×768 and 390×844.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

// Answers the calls of the numbers panel and of sending; media sends take a while, so
// that the page can be seen while a campaign walks its list.
function standInGateway() {
  const state = { media: [], texts: [] };
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const send = (status, obj, delay = 0) => setTimeout(() => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      }, delay);
      if (req.url === '/instance/create') return send(201, { instance: { instanceName: JSON.parse(body).instanceName } });
      if (req.url.startsWith('/webhook/set/')) return send(201, {});
      if (req.url.startsWith('/instance/connectionState/')) return send(200, { instance: { state: 'open' } });
      if (req.url.startsWith('/chat/whatsappNumbers/')) {
        const n = JSON.parse(body).numbers[0];
        return send(200, [{ exists: true, jid: `${n}@s.whatsapp.net` }]);
      }
      if (req.url.startsWith('/message/sendMedia/')) { state.media.push(JSON.parse(body)); return send(201, { key: { id: 'M' } }, 700); }
      if (req.url.startsWith('/message/sendText/')) { state.texts.push(JSON.parse(body)); return send(201, { key: { id: 'T' } }); }
      return send(404, { error: 'not scripted' });
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, state })));
}

const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082', 'hex');

test('create a campaign from a stage with a picture, watch it move, pause it', { timeout: 150000 }, async (t) => {
  const { srv, state } = await standInGateway();
  t.after(() => srv.close());
  const app = await startBrenvo({
    env: { EVOLUTION_URL: `http://127.0.0.1:${srv.address().port}`, EVOLUTION_APIKEY: 'chave-das-campanhas-123456', BRENVO_TIMER_SCALE: '100' },
  });
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/kanban', { waitUntil: 'load' });
  // A number for the project and eight leads in the first stage.
  const made = await page.evaluate(async () => {
    const r = await window.Brenvo.api('POST', '/api/projects/1/instances', { display_name: 'Vendas' });
    for (let i = 0; i < 8; i++) {
      await window.Brenvo.api('POST', '/projects/1/leads/add', { phone: '1198888000' + i, name: ['Ana Souza', 'Bruno', 'Carla', 'Davi', 'Eva', 'Fábio', 'Gil', 'Hugo'][i], initial_stage: 'novo' });
    }
    return r.instance_name;
  });
  assert.equal(made, 'vendas');

  await page.goto(app.base + '/projects/1/disparo', { waitUntil: 'load' });
  assert.equal(await page.locator('nav a[href="/projects/1/disparo"][aria-current="page"]').count(), 1, 'Campanhas lit');
  await page.locator('.empty-title', { hasText: 'Nenhuma campanha ainda' }).waitFor();
  const stage = page.locator('#camp-stage-novo');
  await stage.waitFor();
  await stage.check();
  await page.locator('#camp-audience-sum', { hasText: '8 números vão receber' }).waitFor();
  await page.locator('#camp-phones').fill('11 97777-0000\nsem número\n(11) 98888-0000');
  await page.locator('#camp-audience-sum', { hasText: '9 números vão receber · 1 repetido ignorado' }).waitFor();
  assert.match(await page.locator('#camp-ignored').innerText(), /sem número/);

  await page.locator('[data-ph="name"]').click();
  await page.locator('#camp-message').press('End');
  await page.locator('#camp-message').type(', temos novidades!');
  await page.locator('#camp-preview-text', { hasText: ', temos novidades!' }).waitFor();
  assert.match(await page.locator('#camp-preview-who').innerText(), /^Prévia para /);
  assert.doesNotMatch(await page.locator('#camp-preview-text').innerText(), /\{\{name\}\}/, 'the placeholder is filled');

  await page.locator('#camp-file').setInputFiles({ name: 'oferta.png', mimeType: 'image/png', buffer: PNG });
  assert.equal(await page.inputValue('#camp-kind'), 'image');
  await page.locator('#camp-dias').fill('3');
  await page.locator('#camp-ini').fill('00:00');
  await page.locator('#camp-fim').fill('23:59');
  await page.locator('#camp-dmin').fill('5');
  await page.locator('#camp-dmax').fill('5');
  await page.locator('#camp-plan', { hasText: '≈ 3 por dia, termina em 3 dias' }).waitFor();
  await screenshot(page, 'campaigns_form_1366');

  // The whole list goes today: one day, with the day's ceiling left to the engine.
  await page.locator('#camp-dias').fill('1');
  await page.locator('#camp-plan', { hasText: '≈ 9 por dia, termina em 1 dia' }).waitFor();
  await page.locator('#camp-submit').click();
  await page.locator('.toast', { hasText: 'Campanha criada: 9 números, ≈ 9 por dia.' }).waitFor();

  const item = page.locator('.camp-item').first();
  await item.locator('.badge', { hasText: 'Enviando' }).waitFor();
  await item.locator('.camp-figures', { hasText: /[1-9] enviadas?/ }).waitFor({ timeout: 30000 });
  await screenshot(page, 'campaigns_running_1366');
  await item.locator('button', { hasText: 'Pausar' }).click();
  await page.locator('.toast', { hasText: 'Campanha pausada.' }).waitFor();
  await item.locator('.badge', { hasText: 'Pausada' }).waitFor();
  const sentAtPause = state.media.length;
  assert.ok(sentAtPause < 9, `paused before the end (${sentAtPause} sent)`);
  assert.equal(state.media[0].mediatype, 'image');
  assert.match(state.media[0].caption, /, temos novidades!$/);

  await item.locator('button', { hasText: 'Ver envios' }).click();
  const log = page.locator('#camp-log');
  await log.locator('tbody tr').first().waitFor();
  assert.equal(await log.locator('tbody tr').count(), 9);
  await page.waitForTimeout(250);  // the dialog's opening animation
  await screenshot(page, 'campaigns_log_1366');
  await page.keyboard.press('Escape');

  const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
  const phoneProblems = watchPage(phone);
  await phone.goto(app.base + '/projects/1/disparo', { waitUntil: 'load' });
  await phone.locator('.camp-item .badge', { hasText: 'Pausada' }).waitFor();
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'no sideways scroll');
  await screenshot(phone, 'campaigns_390');
  await phone.locator('.camp-item button', { hasText: 'Retomar' }).click();
  await phone.locator('.camp-item .badge', { hasText: 'Concluída' }).waitFor({ timeout: 60000 });
  assert.equal(state.media.length, 9, 'every number once, the lead pasted again among them');
  await screenshot(phone, 'campaigns_done_390');

  assert.deepEqual(problems, [], 'the page reported problems');
  assert.deepEqual(phoneProblems, [], 'the phone page reported problems');
});
