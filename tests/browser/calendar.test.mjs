// The calendar page in headless Chromium, on the desktop with the Google stand-in: the four
// views, an event created, changed and moved with the keyboard alone (and dragged), connecting and
// importing through the stand-in, a lead's meeting on its card and in its drawer, the
// reminder before an event, at
// 1366 × 768 and 390 × 844.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { startFakeGoogle } from '../fakes/fake_google.mjs';
import { launchBrowser, screenshot, startBrenvo, watchPage } from './lib.mjs';

function sql(dbFile, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, statement], { encoding: 'utf8' }).trim();
}

// Today and the next days on the installation's clock, as "YYYY-MM-DD".
function saoPauloDay(offsetDays = 0) {
  const d = new Date(Date.now() + offsetDays * 86400000);
  return new Intl.DateTimeFormat('en-CA', { timeZone: 'America/Sao_Paulo', year: 'numeric', month: '2-digit', day: '2-digit' }).format(d);
}
// "YYYY-MM-DDTHH:MM" on that clock, `minutes` from now.
function saoPauloWall(minutes) {
  const p = Object.fromEntries(new Intl.DateTimeFormat('en-CA', { timeZone: 'America/Sao_Paulo', hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })
    .formatToParts(new Date(Date.now() + minutes * 60000)).map((x) => [x.type, x.value]));
  return `${p.year}-${p.month}-${p.day}T${p.hour}:${p.minute}`;
}
const br = (day) => day.split('-').reverse().join('/');

test('calendar: views, keyboard, Google and leads at both sizes', { timeout: 150000 }, async (t) => {
  const tomorrow = saoPauloDay(1);
  const google = await startFakeGoogle({
    items: [{ id: 'g-1', summary: 'Almoço com fornecedor', start: { dateTime: `${tomorrow}T12:00:00-03:00` }, end: { dateTime: `${tomorrow}T13:00:00-03:00` } }],
  });
  t.after(() => google.close());
  const app = await startBrenvo({ env: google.env });
  t.after(() => app.stop());
  const db = path.join(app.dataDir, 'brenvo.db');
  await fetch(app.base + '/projects/1/kanban');
  sql(db, "INSERT INTO leads (phone, name, project_id, status) VALUES ('5511970000001', 'Marina Costa', 1, 'novo')");
  const leadId = sql(db, "SELECT id FROM leads WHERE phone = '5511970000001'");

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const problems = watchPage(page);
  await page.goto(app.base + '/calendar');
  await page.waitForSelector('[data-cal-root][aria-busy="false"] .cal-month');
  assert.equal(await page.locator('.cal-cell').count(), 42, 'six weeks from Sunday');
  assert.equal(await page.locator('.cal-wd').first().textContent(), 'Dom');
  assert.equal(await page.locator('[data-cal-view="month"]').getAttribute('aria-selected'), 'true');

  // Create with the keyboard: the focused day, an arrow to tomorrow, Enter, a title, Enter.
  await page.locator('.cal-cell[tabindex="0"]').focus();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-date')), saoPauloDay(0), 'today has the focus');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-date')), tomorrow);
  await page.keyboard.press('Enter');
  await page.locator('#cal-modal[open]').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cal-title');
  await page.keyboard.type('Visita à Marina');
  await screenshot(page, 'calendar-modal-1366');
  await page.keyboard.press('Enter');
  await page.locator('.toast', { hasText: 'Evento criado.' }).waitFor();
  const chip = page.locator(`.cal-cell[data-date="${tomorrow}"] .cal-event`, { hasText: 'Visita à Marina' });
  await chip.waitFor();
  assert.equal(sql(db, "SELECT start_time || '|' || end_time FROM calendar_events WHERE title = 'Visita à Marina'"), `${tomorrow}T09:00|${tomorrow}T10:00`);

  // Change it: Enter on the event, a new title, Enter.
  await chip.focus();
  await page.keyboard.press('Enter');
  await page.locator('#cal-modal[open] #cal-modal-title', { hasText: 'Editar evento' }).waitFor();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Visita à Marina (proposta)');
  await page.keyboard.press('Enter');
  await page.locator('.toast', { hasText: 'Evento salvo.' }).waitFor();

  // Move it with "Mover para…", two days on, at 15:30.
  const later = saoPauloDay(3);
  await page.locator('.cal-event', { hasText: 'proposta' }).first().focus();
  await page.keyboard.press('Enter');
  await page.locator('#cal-modal[open]').waitFor();
  await page.locator('[data-cal-move]').focus();
  await page.keyboard.press('Enter');
  await page.locator('#cal-move-modal[open]').waitFor();
  await page.locator('#cal-move-date').fill(br(later));
  await page.locator('#cal-move-time').fill('15:30');
  await page.locator('#cal-move-time').press('Enter');
  await page.locator('.toast', { hasText: `Evento movido para ${br(later)}.` }).waitFor();
  assert.equal(sql(db, "SELECT start_time || '|' || end_time FROM calendar_events WHERE title LIKE 'Visita%'"), `${later}T15:30|${later}T16:30`);
  await page.keyboard.press('Escape');

  // And with the mouse: dragged one day on, at the same time.
  const dropDay = saoPauloDay(4);
  await page.locator('.cal-event', { hasText: 'proposta' }).dragTo(page.locator(`.cal-cell[data-date="${dropDay}"]`));
  await page.locator('.toast', { hasText: `Evento movido para ${br(dropDay)}.` }).waitFor();
  assert.equal(sql(db, "SELECT start_time FROM calendar_events WHERE title LIKE 'Visita%'"), `${dropDay}T15:30`);

  // The views, with arrows on the tabs.
  await page.locator('[data-cal-view="month"]').focus();
  for (const [view, selector] of [['week', '.cal-tg'], ['day', '.cal-tg'], ['list', '.cal-list']]) {
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector(`[data-cal-root][aria-busy="false"].cal-view-${view} ${selector}`);
    await screenshot(page, `calendar-${view}-1366`);
  }
  assert.ok(await page.locator('.cal-list-item', { hasText: 'proposta' }).count() === 1, 'the list shows the event');

  // Connect through the stand-in: the callback comes back signed in by the local auto-login.
  await page.locator('[data-gcal-connect]').click();
  await page.locator('.notice', { hasText: 'Google Agenda conectado: vendedor@empresa.test' }).waitFor();
  const exchange = google.requests.find((r) => r.path === '/token');
  assert.equal(new URLSearchParams(exchange.body).get('code_verifier').length, 86);
  await page.locator('[data-gcal-import]').click();
  await page.locator('.toast', { hasText: '1 evento importado.' }).waitFor();
  assert.equal(sql(db, "SELECT title || '|' || color FROM calendar_events WHERE google_event_id = 'g-1'"), 'Almoço com fornecedor|#0ea5e9');
  await page.waitForSelector('.cal-event .cal-synced, .cal-list-item .cal-synced');
  await screenshot(page, 'calendar-google-1366');

  // A meeting with the lead: its card says when, its drawer lists it and offers "Agendar".
  const made = await page.evaluate(async ([day, lead]) => {
    const r = await window.Brenvo.api('POST', '/api/calendar/events', { title: 'Demonstração', start: `${day}T14:00`, lead_id: Number(lead) });
    return r;
  }, [tomorrow, leadId]);
  assert.equal(made.google, 'ok', 'a connected user\'s event goes to Google');
  assert.ok(google.requests.some((r) => r.method === 'POST' && r.path.endsWith('/events') && r.auth.startsWith('Bearer acesso-')));
  await page.goto(app.base + '/projects/1/kanban');
  const card = page.locator('.kb-card', { hasText: 'Marina Costa' });
  assert.equal((await card.locator('.kb-card-meeting').textContent()).trim(), 'Reunião amanhã 14:00');
  await card.click();
  await page.locator('[data-lead-events] .kb-timeline-item', { hasText: 'Demonstração' }).waitFor();
  const schedule = await page.locator('[data-lead-schedule]').getAttribute('href');
  assert.ok(schedule.includes(`lead_id=${leadId}`), schedule);
  await page.locator('[data-lead-schedule]').click();
  await page.locator('#cal-modal[open] [data-lead-name]', { hasText: 'Marina Costa' }).waitFor();
  await page.keyboard.press('Escape');

  // A reminder before one's own event, once the notices are allowed.
  await page.context().grantPermissions(['notifications'], { origin: app.base });
  const soon = saoPauloWall(10);
  await page.evaluate(async (start) => window.Brenvo.api('POST', '/api/calendar/events', { title: 'Ligar para Marina', start }), soon);
  await page.goto(app.base + '/projects/1/kanban');
  await page.locator('.toast', { hasText: 'minutos: Ligar para Marina' }).waitFor();
  const record = await page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem('brenvo:lembretes') || '{}')));
  assert.equal(record.length, 1, 'the reminder is kept as shown for the other tabs');
  assert.deepEqual(problems, [], 'the wide page reported problems');

  // The phone: the list by default, nothing wider than the screen.
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
  const phoneProblems = watchPage(phone);
  await phone.goto(app.base + '/calendar');
  await phone.waitForSelector('[data-cal-root][aria-busy="false"] .cal-list');
  assert.equal(await phone.locator('[data-cal-view="list"]').getAttribute('aria-selected'), 'true');
  await screenshot(phone, 'calendar-list-390');
  for (const view of ['month', 'week']) {
    await phone.locator(`[data-cal-view="${view}"]`).click();
    await phone.waitForSelector(`[data-cal-root][aria-busy="false"].cal-view-${view}`);
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `${view}: the page scrolls sideways (${wide} px)`);
    await screenshot(phone, `calendar-${view}-390`);
  }
  assert.deepEqual(phoneProblems, [], 'the phone page reported problems');
});
