// The first page a desktop user sees: the root address (after any redirects) shows a
// page of the layout, which runs under the app's CSP without a single console error
// and carries the accent palette as CSS variables.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

test('root page in local mode renders with the default accent and no console error', { timeout: 120000 }, async (t) => {
  const app = await startBrenvo();
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const problems = watchPage(page);
  const res = await page.goto(app.base + '/', { waitUntil: 'load' });
  // Let late scripts (live streams, deferred fetches) report their errors too.
  await page.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => {});
  await screenshot(page, 'base_page');

  assert.ok(res, 'no answer for /');
  assert.equal(res.status(), 200, `final page ${page.url()} answered ${res.status()}`);
  const final = new URL(page.url());
  assert.equal(final.origin, app.base);
  assert.notEqual(final.pathname, '/login', 'local mode signs the user in by itself');

  // The page ran under the real policy, so "no console error" also means nothing was blocked by it.
  const csp = res.headers()['content-security-policy'] || '';
  assert.match(csp, /default-src 'self'/, 'page answered without the content security policy');

  const accent = await page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue('--accent').trim().toLowerCase());
  assert.equal(accent, '#00a846', '--accent on <html> should be the default accent');

  const shown = await page.evaluate(() => ({
    title: document.title,
    text: document.body ? document.body.innerText.trim().length : 0,
    sheets: document.styleSheets.length,
  }));
  assert.ok(shown.title.length > 0, 'page has no title');
  assert.ok(shown.text > 0, 'page body shows no text');
  assert.ok(shown.sheets > 0, 'page loaded no style sheet');

  assert.deepEqual(problems, [], 'the page reported problems');
});
