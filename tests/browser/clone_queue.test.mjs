// The approval queue in headless Chromium, against the real server, a stand-in gateway and
// a stand-in model: three items cleared from the keyboard (approve, edit and send, reject
// with a correction), each approval leaving after its undo time; a reply the clone queues
// meanwhile appears without a reload and without taking the focus, and the side menu's
// count follows. At a phone's width too, with "Desfazer" taking an approval back, a
// selection approved at once and a reply sent as the operator's own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

const SECRET = 'browser-webhook-secret-0123456789';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

function standIn() {
  const state = { sent: [], seq: 0 };
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const send = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const b = body ? JSON.parse(body) : {};
      if (req.url.startsWith('/chat/whatsappNumbers/')) {
        return send(200, b.numbers.map((n) => ({ exists: true, jid: `${n}@s.whatsapp.net` })));
      }
      if (req.url.startsWith('/message/sendText/')) {
        state.sent.push(b);
        return send(201, { key: { id: `Q${++state.seq}`, fromMe: true } });
      }
      if (req.url === '/v1/chat/completions') {
        const answer = { raciocinio: 'ok', response: 'Chega amanhã, posso confirmar?', intimacy: 'formal', confidence: 55 };
        return send(200, { choices: [{ message: { content: JSON.stringify(answer) } }] });
      }
      return send(404, { error: 'not scripted' });
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, state })));
}

async function deliver(app, phone, text, id) {
  const body = {
    event: 'messages.upsert', instance: 'loja',
    data: { key: { remoteJid: `${phone}@s.whatsapp.net`, fromMe: false, id }, pushName: 'Rita Lima',
      message: { conversation: text }, messageType: 'conversation', messageTimestamp: Math.floor(Date.now() / 1000) },
  };
  const res = await fetch(app.base + '/webhook/evolution', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Webhook-Token': SECRET }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
}

// Waits on a condition of the stand-in, not on a time.
async function until(what, cond, ms = 20000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('esperando: ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function seed(db) {
  sql(db, 'DELETE FROM clone_pending; DELETE FROM clone_message_log');
  const items = [['5562911110001', 'Ana', 'Tem tamanho P?', 'Temos sim, no P e no M.', '2027-01-01 09:00:00'],
    ['5562911110002', 'Bruno', 'Qual o prazo?', 'O prazo é de 3 dias.', '2027-01-01 10:00:00'],
    ['5562911110003', 'Carla', 'Aceita pix?', 'Aceitamos pix e cartão.', '2027-01-01 11:00:00']];
  for (const [phone, name, msg, reply, at] of items) {
    sql(db, 'INSERT INTO clone_pending (project_id, instance_name, contact_phone, contact_name, message_in,' +
      ` generated_response, intimacy_level, confidence, created_at) VALUES (1, 'loja', '${phone}', '${name}', '${msg}',` +
      ` '${reply}', 'formal', 60, '${at}')`);
  }
}

const focusedId = (page) => page.evaluate(() => document.activeElement?.closest('.cq-item')?.getAttribute('data-id') || '');
const idOf = (page, name) => page.locator('.cq-item', { hasText: name }).getAttribute('data-id');
const menuCount = (page) => page.locator('[data-clone-count]').evaluate((b) => (b.hidden ? '0' : b.textContent));

test('the queue is cleared from the keyboard and follows the clone live', { timeout: 180000 }, async (t) => {
  const { srv, state } = await standIn();
  t.after(() => srv.close());
  const base = `http://127.0.0.1:${srv.address().port}`;
  const app = await startBrenvo({
    env: { WEBHOOK_SECRET: SECRET, EVOLUTION_URL: base, EVOLUTION_APIKEY: 'chave-123456', OPENAI_BASE_URL: base },
  });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja', 'Loja Centro')");
  sql(db, "INSERT INTO clone_configs (project_id, instance_name, enabled, auto_respond, persona_name, llm_provider, llm_model, llm_api_key)" +
    " VALUES (1, 'loja', 1, 0, 'Bia', 'openai', 'gpt-4o-mini', 'sk-navegador-123456')");
  const browser = await launchBrowser();
  t.after(() => browser.close());

  await t.test('at 1366 × 768: approve, edit and send, reject, and a new one arrives', async () => {
    seed(db);
    const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
    const problems = watchPage(page);
    await page.goto(app.base + '/projects/1/clone#fila', { waitUntil: 'load' });
    await page.locator('[data-clone-queue][data-loaded]').waitFor();
    assert.equal(await page.locator('.cq-item').count(), 3);
    assert.equal(await menuCount(page), '3');
    const [carla, bruno, ana] = [await idOf(page, 'Carla'), await idOf(page, 'Bruno'), await idOf(page, 'Ana')];
    assert.deepEqual(await page.locator('.cq-item').evaluateAll((ns) => ns.map((n) => n.getAttribute('data-id'))),
      [carla, bruno, ana], 'newest first');

    // Enter approves the newest; the focus goes on to the next at once.
    await page.locator('.cq-item').first().focus();
    await page.keyboard.press('Enter');
    await page.locator('.toast', { hasText: 'Resposta para Carla será enviada.' }).locator('[data-undo]').waitFor();
    assert.equal(await focusedId(page), bruno);
    assert.equal(await menuCount(page), '2');

    // E edits, Ctrl+Enter sends the edit.
    await page.keyboard.press('e');
    await page.keyboard.press('End');
    await page.keyboard.type(' Chega quinta.');
    await page.keyboard.press('Control+Enter');
    assert.equal(await focusedId(page), ana);

    // A reply the clone queues now appears on top without a reload, and the focus stays.
    await deliver(app, '5562988887777', 'Vocês entregam em Anápolis?', 'NEW1');
    await page.locator('.cq-item', { hasText: 'Rita Lima' }).waitFor();
    assert.equal(await focusedId(page), ana, 'the new item does not take the focus');
    assert.equal(await page.locator('.cq-item').first().textContent().then((s) => s.includes('Rita Lima')), true);
    await page.waitForFunction(() => document.querySelector('[data-clone-count]').textContent === '2');

    // R rejects with a correction; nothing is sent for it.
    await page.keyboard.press('r');
    await page.keyboard.type('Diga que temos tamanho PP também.');
    await page.keyboard.press('Control+Enter');
    await page.locator('.toast', { hasText: 'O clone vai aprender com a sua correção.' }).waitFor();
    assert.equal(await page.locator('.cq-item').count(), 1);

    // Each approval left after its undo time, once.
    await until('as duas aprovações', () => state.sent.length >= 2);
    const texts = state.sent.map((s) => s.text).sort();
    assert.deepEqual(texts, ['Aceitamos pix e cartão.', 'O prazo é de 3 dias. Chega quinta.']);
    await until('os registros', () => sql(db, "SELECT COUNT(*) FROM clone_pending WHERE status = 'sent'") === '2');
    assert.equal(sql(db, `SELECT status FROM clone_pending WHERE id = ${ana}`), 'rejected');
    assert.equal(sql(db, 'SELECT correction FROM clone_message_log WHERE was_corrected = 1'), 'Diga que temos tamanho PP também.');
    await page.waitForFunction(() => document.querySelector('[data-clone-count]').textContent === '1');
    await screenshot(page, 'clone-queue-1366');
    assert.deepEqual(problems, []);

    // On another page (a tab of its own: the queue may still be reading) the menu comes with
    // the count, and the clone's next queued reply moves it.
    const board = await browser.newPage({ viewport: { width: 1366, height: 768 } });
    const boardProblems = watchPage(board);
    await board.goto(app.base + '/projects/1/kanban', { waitUntil: 'load' });
    assert.equal(await menuCount(board), '1');
    await deliver(app, '5562977776666', 'Tem desconto no pix?', 'NEW2');
    await board.waitForFunction(() => document.querySelector('[data-clone-count]').textContent === '2');
    assert.deepEqual(boardProblems, []);
    await board.close();
    await page.close();
  });

  await t.test('at 390 × 844: "Desfazer" takes an approval back, and the page fits', async () => {
    state.sent.length = 0;
    seed(db);
    const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
    const problems = watchPage(page);
    await page.goto(app.base + '/projects/1/clone#fila', { waitUntil: 'load' });
    await page.locator('[data-clone-queue][data-loaded]').waitFor();
    assert.equal(await page.locator('.cq-item').count(), 3);
    const carla = await idOf(page, 'Carla');
    await page.locator('.cq-item').first().focus();
    await page.keyboard.press('Enter');
    await page.locator('.toast [data-undo]').click();
    await page.locator(`.cq-item[data-id="${carla}"]`).waitFor();
    assert.equal(await focusedId(page), carla, 'the item is back, in focus');
    assert.equal(await menuCount(page), '3');

    // X selects two, Shift+A approves them together.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('x');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('x');
    await page.keyboard.press('Shift+A');
    await page.locator('.toast', { hasText: '2 respostas serão enviadas.' }).waitFor();
    assert.equal(await focusedId(page), carla);
    await until('a aprovação em lote', () => state.sent.length >= 2);
    await page.locator('.toast', { hasText: '2 respostas enviadas.' }).waitFor();
    assert.deepEqual(state.sent.map((s) => s.text).sort(), ['O prazo é de 3 dias.', 'Temos sim, no P e no M.'],
      'the approval taken back never left');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true,
      'no sideways scrolling');
    await screenshot(page, 'clone-queue-390');

    // The operator answers the last one in their own words: sent at once, as theirs.
    await page.keyboard.press('e');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Aceito pix, sim!');
    await page.locator('[data-act="send-own"]').click();
    await page.locator('.toast', { hasText: 'Resposta enviada. O clone vai aprender com ela.' }).waitFor();
    assert.equal(state.sent[state.sent.length - 1].text, 'Aceito pix, sim!');
    assert.equal(sql(db, `SELECT status FROM clone_pending WHERE id = ${carla}`), 'resolved');
    assert.equal(sql(db, "SELECT message_in || '|' || message_out FROM clone_message_log WHERE generated_by = 'human'"),
      'Aceita pix?|Aceito pix, sim!');
    await page.locator('.cq-empty').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});
