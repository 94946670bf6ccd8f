// The clone page in headless Chromium, against the real server and a stand-in model: the
// no-key warning, a save of the whole form, a PDF upload that says what it got, both test
// boxes; at 1366 × 768 in the light theme and at 390 × 844 in the dark one.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const documents = path.resolve(here, '../files/documents');

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

// The model: every chat request gets the same sure reply; the key it was sent with is kept.
function standIn() {
  const state = { keys: [] };
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      res.setHeader('Content-Type', 'application/json');
      if (req.url === '/v1/chat/completions') {
        state.keys.push(req.headers.authorization || '');
        const answer = { raciocinio: 'preço na tabela', response: 'O plano básico custa R$ 49,90 por mês.', intimacy: 'formal', confidence: 91 };
        return res.end(JSON.stringify({ choices: [{ message: { content: JSON.stringify(answer) } }] }));
      }
      res.statusCode = 404;
      res.end('{}');
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, state })));
}

async function noSidewaysScroll(page) {
  const [scroll, width] = await page.evaluate(() => [document.scrollingElement.scrollWidth, window.innerWidth]);
  assert.ok(scroll <= width + 1, `the page scrolls sideways (${scroll} > ${width})`);
}

test('configure, upload a PDF and try the clone, wide and light then narrow and dark', { timeout: 150000 }, async (t) => {
  const { srv, state } = await standIn();
  t.after(() => srv.close());
  const base = `http://127.0.0.1:${srv.address().port}`;
  const app = await startBrenvo({ env: { OPENAI_BASE_URL: base, OLLAMA_URL: 'http://127.0.0.1:9' } });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects', { redirect: 'manual' });
  sql(db, "INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja', 'Loja Centro'), (1, 'atacado', 'Atacado')");

  const browser = await launchBrowser();
  t.after(() => browser.close());

  // ---- 1366 × 768, light
  const wide = await browser.newPage({ viewport: { width: 1366, height: 768 }, colorScheme: 'light' });
  const problems = watchPage(wide);
  await wide.goto(app.base + '/projects/1/clone#configuracao', { waitUntil: 'load' });
  await wide.locator('[data-clone-no-key]', { hasText: 'Nenhuma chave de API' }).waitFor();
  await wide.locator('[role=tab][data-instance=loja][aria-selected=true]').waitFor();

  await wide.locator('#clone-enabled').check();
  await wide.fill('#cc-persona-name', 'Bia');
  await wide.fill('#cc-start', '09:30');
  await wide.locator('input[name=schedule_days][value="6"]').check();
  await wide.fill('#cc-allowed', '(11) 98765-4321');
  await wide.locator('[data-standard-add]').click();
  await wide.locator('.clone-standard-row [name=std_trigger]').fill('pix');
  await wide.locator('.clone-standard-row [name=std_response]').fill('Nossa chave Pix é o CNPJ.');
  await wide.locator('.clone-key summary').click();
  await wide.fill('#cc-key', 'sk-do-numero-777777');
  // Typed values of one number stay while another tab is open.
  await wide.locator('[role=tab][data-instance=atacado]').click();
  assert.equal(await wide.inputValue('#cc-persona-name'), '');
  await wide.locator('[role=tab][data-instance=loja]').click();
  assert.equal(await wide.inputValue('#cc-persona-name'), 'Bia');
  await wide.locator('[data-config-save]').click();
  await wide.locator('.toast', { hasText: 'Configuração salva.' }).waitFor();
  await wide.locator('[role=tab][data-instance=loja] [data-clone-state]', { hasText: 'Ligado' }).waitFor();
  assert.equal(sql(db, "SELECT enabled || '|' || persona_name || '|' || schedule_start || '|' || schedule_days || '|' || allowed_phones || '|' || llm_api_key FROM clone_configs WHERE instance_name = 'loja'"),
    '1|Bia|09:30|[1,2,3,4,5,6]|["551187654321"]|sk-do-numero-777777');
  assert.match(sql(db, "SELECT standard_responses FROM clone_configs"), /Nossa chave Pix/);
  assert.equal(await wide.inputValue('#cc-key'), '', 'the key field is emptied, the key never shown');
  assert.equal(await wide.locator('[data-clone-no-key]').isVisible(), false, 'a number with its own key needs none from Configurações');
  await screenshot(wide, 'clone-config-wide');

  // Upload a PDF: the page says how much text it got and lists it.
  await wide.locator('[data-section-link=conhecimento]').click();
  await wide.setInputFiles('#clone-file', path.join(documents, 'precos.pdf'));
  await wide.locator('[data-drop-state]', { hasText: 'caracteres guardados' }).waitFor();
  await wide.locator('[data-kb-rows] tr', { hasText: 'Precos' }).waitFor();
  await wide.fill('#clone-kb-search', 'PRÉCOS');
  await wide.locator('[data-kb-rows] tr', { hasText: 'Precos' }).waitFor();
  await screenshot(wide, 'clone-knowledge-wide');

  // Both test boxes.
  await wide.locator('[data-section-link=testar]').click();
  await wide.fill('#clone-search-query', 'plano básico');
  await wide.locator('#clone-search-form [type=submit]').click();
  await wide.locator('[data-search-result]', { hasText: 'Plano Básico' }).waitFor();
  await wide.fill('#clone-test-message', 'Quanto custa o plano básico?');
  await wide.locator('#clone-test-form [type=submit]').click();
  await wide.locator('[data-test-response]', { hasText: 'R$ 49,90' }).waitFor();
  assert.match(await wide.locator('[data-test-confidence]').textContent(), /^\d+%$/);
  assert.deepEqual(state.keys, ['Bearer sk-do-numero-777777']);
  assert.equal(sql(db, 'SELECT COUNT(*) FROM clone_message_log'), '0');
  await screenshot(wide, 'clone-test-wide');
  assert.deepEqual(problems, []);

  // ---- 390 × 844, dark
  const narrow = await browser.newPage({ viewport: { width: 390, height: 844 }, colorScheme: 'dark' });
  const narrowProblems = watchPage(narrow);
  await narrow.goto(app.base + '/projects/1/clone?instance=atacado#configuracao', { waitUntil: 'load' });
  await narrow.locator('[role=tab][data-instance=atacado][aria-selected=true]').waitFor();
  await noSidewaysScroll(narrow);
  await narrow.fill('#cc-persona-name', 'Caio');
  await narrow.locator('[data-config-save]').click();
  await narrow.locator('.toast', { hasText: 'Configuração salva.' }).waitFor();
  assert.equal(sql(db, "SELECT persona_name || '|' || enabled FROM clone_configs WHERE instance_name = 'atacado'"), 'Caio|0');
  await screenshot(narrow, 'clone-config-narrow-dark');

  await narrow.locator('[data-section-link=conhecimento]').click();
  await narrow.setInputFiles('#clone-file', path.join(documents, 'digitalizado.pdf'));
  await narrow.locator('[data-drop-state]', { hasText: 'este PDF não tem texto' }).waitFor();
  await noSidewaysScroll(narrow);
  await screenshot(narrow, 'clone-knowledge-narrow-dark');

  // A disabled clone says so before and after a try.
  await narrow.locator('[data-section-link=testar]').click();
  await narrow.locator('[data-test-disabled]').waitFor();
  await narrow.fill('#clone-test-message', 'Oi');
  await narrow.locator('#clone-test-form [type=submit]').click();
  await narrow.locator('.toast', { hasText: 'LLM não respondeu' }).waitFor();
  await noSidewaysScroll(narrow);
  await screenshot(narrow, 'clone-test-narrow-dark');
  assert.deepEqual(narrowProblems, []);
});
