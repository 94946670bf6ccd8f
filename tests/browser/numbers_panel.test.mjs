// The numbers panel of the project's WhatsApp page against a stand-in gateway: add a
// number, the QR Code appears as an image, the phone "pairs" and the panel shows the
// number connected without a reload. Screenshots at 1366×768 and 390×844, light and dark.
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

// A small black-and-white PNG (a QR-like pattern) as a data address.
function qrPng() {
  const n = 29, scale = 6, size = n * scale;
  const crcTable = Array.from({ length: 256 }, (_, k) => {
    let c = k;
    for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const raw = Buffer.alloc((size + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const cx = Math.floor(x / scale), cy = Math.floor(y / scale);
      const finder = (cx < 7 && cy < 7) || (cx >= n - 7 && cy < 7) || (cx < 7 && cy >= n - 7);
      const dark = finder ? (Math.max(Math.abs(cx % (n - 7) - 3), Math.abs(cy % (n - 7) - 3)) !== 2)
        : ((cx * 7 + cy * 13 + cx * cy) % 3 === 0);
      raw[y * (size + 1) + 1 + x] = dark ? 0 : 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4); ihdr[8] = 8; ihdr[9] = 0;
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
  return 'data:image/png;base64,' + png.toString('base64');
}

// The part of the gateway the panel drives; `paired` turns the numbers' state to open.
function standInGateway() {
  const state = { paired: false, created: [], calls: [] };
  const qr = qrPng();
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      state.calls.push(`${req.method} ${req.url}`);
      const send = (status, obj) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const name = decodeURIComponent(req.url.split('/').pop() || '');
      if (req.method === 'POST' && req.url === '/instance/create') {
        state.created.push(JSON.parse(body).instanceName);
        return send(201, { instance: { instanceName: JSON.parse(body).instanceName, status: 'created' } });
      }
      if (req.url.startsWith('/webhook/set/')) return send(201, { webhook: {} });
      if (req.url.startsWith('/instance/connectionState/')) {
        return send(200, { instance: { instanceName: name, state: state.paired ? 'open' : 'connecting' }, demo: true });
      }
      if (req.url.startsWith('/instance/connect/')) return send(200, state.paired ? { instance: { state: 'open' } } : { base64: qr, code: '2@demo' });
      return send(404, { error: 'not scripted' });
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, state })));
}

async function openNumbers(page) {
  const btn = page.locator('[data-numbers-toggle]');
  assert.equal(await btn.getAttribute('aria-expanded'), 'false');
  await btn.click();
  await page.locator('#numeros').waitFor({ state: 'visible' });
}

test('add a number, read its QR Code, see it connected', { timeout: 120000 }, async (t) => {
  const { srv, state } = await standInGateway();
  t.after(() => srv.close());
  const app = await startBrenvo({
    env: { EVOLUTION_URL: `http://127.0.0.1:${srv.address().port}`, EVOLUTION_APIKEY: 'chave-do-navegador-123456' },
  });
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  assert.equal(await page.locator('nav a[href="/projects/1/messages"][aria-current="page"]').count(), 1, 'Conversas lit');
  assert.equal(await page.locator('section#conversas').count(), 1);
  await page.waitForSelector('[data-numbers-empty]:not([hidden])');
  await screenshot(page, 'numbers_empty_1366_light');
  await page.evaluate(() => { window.__sameDocument = true; });

  await page.locator('[data-number-add]').click();
  await page.locator('#number-display').fill('Vendas SP');
  await page.keyboard.press('Enter');

  const img = page.locator('#number-qr-modal [data-qr-image]');
  await img.waitFor({ state: 'visible', timeout: 15000 });
  assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth > 0), 'the QR Code is a real image');
  assert.deepEqual(state.created, ['vendas-sp']);
  const item = page.locator('[data-number="vendas-sp"]');
  await item.locator('[data-number-demo]').waitFor();
  assert.equal(await item.locator('[data-number-state]').textContent(), 'Aguardando QR Code');
  await page.waitForTimeout(250);  // the dialog's opening animation
  await screenshot(page, 'numbers_qr_1366_light');

  state.paired = true;
  await page.locator('#number-qr-modal [data-qr-status]', { hasText: 'Número conectado.' }).waitFor({ timeout: 10000 });
  await item.locator('[data-number-state="open"]').waitFor();
  assert.equal(await item.locator('[data-number-state]').textContent(), 'Conectado');
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
  // The conversations beside follow the new number without a reload.
  await page.locator('[data-cv-empty-title]', { hasText: 'Nenhuma conversa ainda' }).waitFor({ timeout: 5000 });
  await screenshot(page, 'numbers_connected_1366_light');
  await page.keyboard.press('Escape');
  assert.ok(!state.calls.some((c) => c.startsWith('DELETE')), 'pairing never logged the new number out');

  // A phone at night: 390×844 in the dark theme, the dialog and the list without sideways scrolling.
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, colorScheme: 'dark' });
  const phoneProblems = watchPage(phone);
  await phone.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  // Set up once, the numbers wait behind their button and the conversations take the page.
  assert.equal(await phone.locator('#numeros').isVisible(), false, 'the panel is folded');
  await openNumbers(phone);
  await phone.locator('[data-number="vendas-sp"] [data-number-state="open"]').waitFor();
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'no sideways scroll');
  await screenshot(phone, 'numbers_connected_390_dark');
  state.paired = false;  // logged out at the phone
  await phone.reload({ waitUntil: 'load' });
  await openNumbers(phone);
  await phone.locator('[data-number="vendas-sp"] [data-action="connect"]').waitFor();
  await phone.locator('[data-number="vendas-sp"] [data-action="connect"]').click();
  await phone.locator('#number-qr-modal [data-qr-image]').waitFor({ state: 'visible' });
  await phone.waitForTimeout(250);
  await screenshot(phone, 'numbers_qr_390_dark');

  const dark1366 = await browser.newPage({ viewport: { width: 1366, height: 768 }, colorScheme: 'dark' });
  await dark1366.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await openNumbers(dark1366);
  await dark1366.locator('[data-number="vendas-sp"] [data-number-state]:not([data-number-state=""])').first().waitFor();
  await screenshot(dark1366, 'numbers_list_1366_dark');
  const light390 = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await light390.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  await openNumbers(light390);
  await light390.locator('[data-number="vendas-sp"] [data-action="connect"]').waitFor();
  await screenshot(light390, 'numbers_list_390_light');

  assert.deepEqual(problems, [], 'the page reported problems');
  assert.deepEqual(phoneProblems, [], 'the phone page reported problems');
});

test('without a gateway key the panel says where to set it', { timeout: 60000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  await page.goto(app.base + '/projects/1/messages', { waitUntil: 'load' });
  const notice = page.locator('[data-numbers-error]');
  await notice.waitFor({ state: 'visible' });
  assert.match(await notice.innerText(), /ainda não foi configurada/);
  assert.equal(await notice.locator('a').getAttribute('href'), '/configuracoes#whatsapp');

  await page.locator('[data-number-add]').click();
  await page.locator('#number-display').fill('Vendas SP');
  await page.locator('#number-add-modal button[type=submit]').click();
  const error = page.locator('[data-number-add-error]');
  await error.waitFor({ state: 'visible' });
  assert.match(await error.innerText(), /Abra Configurações → Conexão com o WhatsApp/);
  assert.equal(await error.locator('a').getAttribute('href'), '/configuracoes#whatsapp');
  assert.equal(await page.inputValue('#number-display'), 'Vendas SP', 'what was typed stays');
  await screenshot(page, 'numbers_not_configured_1366_light');
});
