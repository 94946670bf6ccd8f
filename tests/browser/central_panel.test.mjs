// The super-admin's central panel with snapshots of two customers: totals, breakdowns,
// the customer filter by keyboard, and a phone-sized screen without sideways scrolling.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, screenshot, serverAccount, signIn, startBrenvo, watchPage } from './lib.mjs';

const TOKEN = 'token-do-painel-no-navegador';

function snapshot(id, codigo, empresa, metricas, extra = {}) {
  return { install_id: id, codigo_cliente: codigo, empresa, metricas, ...extra };
}

test('central panel', { timeout: 120000 }, async (t) => {
  const app = await startBrenvo({ mode: 'server', env: { CENTRAL_TOKEN: TOKEN } });
  t.after(() => app.stop());
  serverAccount(app, 'criar-superadmin', 'Operadora', 'op@brenvo.test', 'operadora-do-painel');

  const snaps = [
    snapshot('inst-1', 'ACME', 'Padaria Sol', { leads_total: 1200, leads_ganhos: 30, ticket_medio: 100, leads_30d: 12, leads_30d_ant: 8, receita_estimada: 3000, investido_estimado: 1000 },
      { por_etapa: [{ etapa: 'novo', total: 800 }, { etapa: 'ganho', total: 30 }], por_origem: [{ origem: 'site', total: 900, ganhos: 20 }],
        por_mes: [{ mes: '2025-03', total: 400, ganhos: 10, perdidos: 5 }, { mes: '2025-01', total: 300, ganhos: 5, perdidos: 2 }] }),
    snapshot('inst-2', 'ACME', 'Mercado Lua', { leads_total: 300, leads_ganhos: 90, ticket_medio: 200 },
      { por_etapa: [{ etapa: 'novo', total: 100 }], por_mes: [{ mes: '2025-02', total: 120, ganhos: 40, perdidos: 1 }] }),
    snapshot('inst-3', 'BETA', 'Oficina Estrela', { leads_total: 50, leads_ganhos: 5 }),
  ];
  for (const s of snaps) {
    const r = await fetch(app.base + '/api/central/ingest', {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + TOKEN }, body: JSON.stringify(s),
    });
    assert.equal(r.status, 200, await r.text());
  }

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = watchPage(page);
  await signIn(page, app.base, 'op@brenvo.test', 'operadora-do-painel');
  await page.getByRole('link', { name: 'Painel central' }).click();
  await page.waitForURL(app.base + '/central');

  await page.getByText('1.550', { exact: true }).waitFor();  // leads of all three
  await page.getByText('R$ 175,00').waitFor();  // ticket weighted by won leads
  const months = await page.locator('tr[data-mes]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-mes')));
  assert.deepEqual(months, ['2025-01', '2025-02', '2025-03']);
  const installs = await page.locator('tr[data-install]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-install')));
  assert.deepEqual(installs, ['inst-2', 'inst-1', 'inst-3'], 'most won first');
  // The monthly chart draws the table's numbers, in the same order.
  await page.locator('#central-month-chart').waitFor({ state: 'visible' });
  const charted = await page.evaluate(() => Chart.getChart('central-month-chart').data.datasets.map((d) => d.data));
  assert.deepEqual(charted, [[300, 120, 400], [5, 40, 10], [2, 1, 5]]);
  await screenshot(page, 'central_panel');

  // The customer filter, by keyboard.
  await page.getByLabel('Cliente').focus();
  await page.getByLabel('Cliente').selectOption('BETA');
  await page.getByRole('button', { name: 'Filtrar' }).focus();
  await page.keyboard.press('Enter');
  await page.waitForURL(app.base + '/central?cliente=BETA');
  assert.equal(await page.locator('tr[data-install]').count(), 1);
  await page.getByText('Oficina Estrela').first().waitFor();

  // A phone: the panel's content fits the width (wide tables scroll inside their own box).
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(app.base + '/central');
  const sticking = await page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    const out = [];
    document.querySelectorAll('#main *').forEach((e) => {
      if (e.closest('.table-wrap') && !e.classList.contains('table-wrap')) return;
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.right > w + 0.5) out.push(`${e.tagName}.${e.className} ends at ${Math.round(r.right)}`);
    });
    return out;
  });
  assert.deepEqual(sticking, [], 'content wider than the phone');
  await screenshot(page, 'central_panel_phone');
  assert.deepEqual(problems, [], problems.join('\n'));
});
