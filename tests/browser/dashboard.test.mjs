// The project dashboard in headless Chromium: a seeded project draws every chart with no
// console error, the figures carried as JSON survive markup in a source, saving CAC and
// ticket updates LTV:CAC and ROI from the server's answer, a refused value shows its
// message; screenshots at 1366 × 768 and 390 × 844 in the light and the dark theme.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

const SEED = `
INSERT INTO leads (phone, name, source, project_id, status, created_at, updated_at) VALUES
 ('5511970000001', 'Ana Souza', 'site', 1, 'novo', datetime('now', '-2 days'), datetime('now', '-1 hours')),
 ('5511970000002', 'Bruno <b>Lima</b>', '<img src=x onerror=alert(1)>', 1, 'ganho', datetime('now', '-12 days'), datetime('now', '-3 days')),
 ('5511970000003', 'Carla', 'Instagram', 1, 'perdido', datetime('now', '-40 days'), datetime('now', '-20 days')),
 ('5511970000004', 'Diego', 'site', 1, 'proposta', datetime('now', '-95 days'), datetime('now', '-5 days')),
 ('5511970000005', 'Elisa', 'Indicação', 1, 'ganho', datetime('now', '-200 days'), datetime('now', '-45 days'));
INSERT INTO pipeline_events (lead_id, from_stage, to_stage, reason, created_at)
 SELECT id, 'novo', status, CASE status WHEN 'perdido' THEN 'preço alto' END, datetime('now', '-4 days') FROM leads WHERE project_id = 1;
INSERT INTO pipeline_events (lead_id, from_stage, to_stage, created_at)
 SELECT id, 'novo', 'mql', datetime('now', '-9 days') FROM leads WHERE project_id = 1;
INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'vendas01', 'Comercial');
INSERT INTO inbox (lead_id, remote_jid, msg_id, content, instance_name)
 SELECT id, phone || '@s.whatsapp.net', 'b' || id, 'oi', 'vendas01' FROM leads WHERE project_id = 1;
`;

test('dashboard: every chart drawn, finance saved in place, both themes and sizes', { timeout: 120000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  // The first request creates the owner and the project; the board's first view its columns.
  await fetch(app.base + '/projects/1/kanban');
  sql(db, SEED);

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/projects/1/dashboard');
  await page.waitForSelector('#dashboard.is-ready');

  // Every chart is drawn, from the page's own figures.
  for (const name of ['monthly', 'stages', 'sources', 'losses', 'stage_time']) {
    const drawn = await page.evaluate((n) => {
      const canvas = document.querySelector(`[data-chart="${n}"] canvas`);
      const chart = canvas && window.Chart && window.Chart.getChart(canvas);
      return chart ? { points: chart.data.datasets[0].data.length, width: canvas.width, hidden: canvas.closest('[data-canvas]').hidden } : null;
    }, name);
    assert.ok(drawn, `${name} has a chart`);
    assert.ok(drawn.points > 0 && drawn.width > 0 && !drawn.hidden, `${name} is drawn: ${JSON.stringify(drawn)}`);
  }
  const heat = await page.evaluate(() => ({
    days: document.querySelectorAll('[data-heat] .dash-heat-cell[data-date]').length,
    busy: document.querySelectorAll('[data-heat] .dash-heat-cell[data-count]:not([data-count="0"])').length,
  }));
  assert.ok(heat.days >= 365 && heat.days <= 367, `a year of days (${heat.days})`);
  assert.equal(heat.busy, 5, 'the five days with leads are marked');
  assert.equal(await page.locator('[data-empty]:not([hidden])').count(), 0, 'no empty state on a seeded project');

  // The source with markup is a plain label in the chart and in its table.
  const labels = await page.evaluate(() => window.Chart.getChart(document.querySelector('[data-chart="sources"] canvas')).data.labels);
  assert.ok(labels.includes('<img src=x onerror=alert(1)>'), JSON.stringify(labels));
  await page.locator('[data-chart="sources"] summary').click();
  assert.equal(await page.locator('[data-chart="sources"] tbody td', { hasText: '<img src=x' }).count(), 1);
  assert.equal(await page.locator('[data-chart="sources"] img').count(), 0, 'never markup');
  assert.equal((await page.locator('[data-stat="conversion_rate"]').textContent()).trim(), '40,0 %');

  // Finance: typed in Brazilian form, saved with Enter, the ratios come from the answer.
  await page.locator('#dash-cac').fill('1.000,00');
  await page.locator('#dash-ticket').fill('2.500');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/projects/1/finance'));
  await page.locator('#dash-ticket').press('Enter');
  assert.equal((await saved).status(), 200);
  await page.locator('.toast', { hasText: 'Finanças salvas.' }).waitFor();
  assert.equal(await page.locator('[data-fin="ratio_ltv_cac"]').textContent(), '2,5:1');
  assert.equal(await page.locator('[data-fin="roi_medio"]').textContent(), '150 %');
  assert.equal(await page.locator('[data-fin-hint]').isHidden(), true);
  assert.equal(sql(db, "SELECT cac_value || '/' || ticket_medio FROM crm_projects WHERE id = 1"), '1000.0/2500.0');

  // A negative value is refused with its message; what was typed stays and nothing changes.
  await page.locator('#dash-cac').fill('-5');
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/projects/1/finance'));
  await page.locator('[data-finance-save]').click();
  assert.equal((await refused).status(), 400);
  assert.equal(await page.locator('[data-finance-error]').textContent(), 'CAC: o valor não pode ser negativo.');
  assert.equal(await page.locator('#dash-cac').getAttribute('aria-invalid'), 'true');
  assert.equal(await page.locator('#dash-cac').inputValue(), '-5');
  assert.equal(await page.locator('[data-fin="ratio_ltv_cac"]').textContent(), '2,5:1');
  assert.equal(sql(db, "SELECT cac_value FROM crm_projects WHERE id = 1"), '1000.0');
  // The refusal is the one expected answer of 400: not a problem of the page.
  const unexpected = problems.filter((p) => !p.includes('status 400: POST') && !p.includes('400 (Bad Request)'));
  assert.deepEqual(unexpected, []);

  // A recent lead's link opens its card on the board.
  await page.locator('.dash-lead-link', { hasText: 'Ana Souza' }).click();
  await page.waitForSelector('#kanban.is-ready');
  await page.locator('dialog[open]').waitFor();
  assert.equal(await page.locator('#lead-edit-name').inputValue(), 'Ana Souza');

  // Both sizes in both themes, with no sideways scrolling of the page itself.
  for (const [w, h] of [[1366, 768], [390, 844]]) {
    for (const theme of ['light', 'dark']) {
      const p = await browser.newPage({ viewport: { width: w, height: h }, colorScheme: theme });
      const seen = watchPage(p);
      await p.goto(app.base + '/projects/1/dashboard');
      await p.waitForSelector('#dashboard.is-ready');
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= w, `${w} ${theme}: no sideways scroll (${width})`);
      const bg = await p.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg === 'rgb(15, 18, 22)', theme === 'dark', `${theme} theme applied (${bg})`);
      await p.addStyleTag({ content: 'body.app { height: auto; overflow: visible } .main { overflow: visible }' });
      await screenshot(p, `dashboard-${w}x${h}-${theme}`);
      assert.deepEqual(seen, [], `${w} ${theme}`);
      await p.close();
    }
  }
});
