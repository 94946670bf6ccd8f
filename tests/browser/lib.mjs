// Helpers for the browser checks: start the real build/brenvo on a free port with a
// throw-away home, drive Debian's Chromium through playwright-core, collect console
// errors and keep screenshots for a person to look at.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function brenvoExe() {
  return process.env.BRENVO_EXE || path.resolve(here, '../../build/brenvo');
}

export function artifactsDir() {
  const dir = process.env.BRENVO_ARTIFACTS || path.join(here, 'artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// A port the kernel just handed out on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Processes still running when node exits are killed, so a failed assertion or a crash
// never leaves a server behind.
const live = new Set();
process.on('exit', () => {
  for (const p of live) {
    try { p.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// Starts build/brenvo and resolves once it serves.
//   mode 'desktop' (default): the launcher with BV_HEADLESS=1 and BV_PORT; ready when it
//     prints its "rodando em" line (it does so only after its own probe succeeded).
//   mode 'server': `brenvo server` with CRM_PORT, CRM_SECRET and DB_PATH; ready at the
//     first HTTP answer of any status.
// `env` adds or overrides variables. Resolves to an object with base (no trailing
// slash), port, home, dataDir, stdout(), stderr() and stop().
export async function startBrenvo({ mode = 'desktop', env = {}, timeoutMs = 40000 } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brenvo-browser-'));
  const port = await freePort();
  const base = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    LANG: process.env.LANG || 'C.UTF-8',
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    // the update check stays on this machine: a closed local port unless a test says otherwise
    BRENVO_SITE_URL: 'http://127.0.0.1:9',
  };
  if (process.env.TZ) base.TZ = process.env.TZ;
  const args = [];
  if (mode === 'server') {
    args.push('server');
    Object.assign(base, {
      CRM_PORT: String(port),
      CRM_SECRET: 'browser-test-secret-0123456789abcdef0123456789abcdef',
      DB_PATH: path.join(home, 'server.db'),
    });
  } else {
    Object.assign(base, { BV_HEADLESS: '1', BV_PORT: String(port) });
  }
  const child = spawn(brenvoExe(), args, {
    cwd: home,
    env: { ...base, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  live.add(child);
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      live.delete(child);
      resolve(exited);
    });
    child.once('error', (e) => {
      exited = { code: null, signal: null, error: e };
      live.delete(child);
      resolve(exited);
    });
  });

  const app = {
    base: `http://127.0.0.1:${port}`,
    port,
    home,
    dataDir: path.join(home, '.local/share/Brenvo'),
    pid: child.pid,
    stdout: () => out,
    stderr: () => err,
    async stop() {
      if (!exited) {
        child.kill('SIGINT');
        const t = setTimeout(() => { if (!exited) child.kill('SIGKILL'); }, 5000);
        await exitPromise;
        clearTimeout(t);
      }
      fs.rmSync(home, { recursive: true, force: true });
      return exited;
    },
  };

  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (exited) {
      await app.stop();
      throw new Error(`brenvo ended before serving (${JSON.stringify(exited)})\nstdout:\n${out}\nstderr:\n${err}`);
    }
    if (mode === 'server') {
      try {
        await fetch(app.base + '/', { redirect: 'manual', signal: AbortSignal.timeout(1000) });
        return app;
      } catch { /* not listening yet */ }
    } else if (out.includes('rodando em')) {
      return app;
    }
    await sleep(25);
  }
  await app.stop();
  throw new Error(`brenvo did not serve within ${timeoutMs} ms\nstdout:\n${out}\nstderr:\n${err}`);
}

// A server account made with the command line (`crm_db criar-admin` / `criar-superadmin` and
// their arguments) on the server started by startBrenvo({ mode: 'server' }); throws when
// the command fails.
export function serverAccount(app, command, ...args) {
  const made = spawnSync(brenvoExe(), ['crm_db', command, ...args], {
    env: { PATH: process.env.PATH, HOME: app.home, DB_PATH: path.join(app.home, 'server.db') },
    encoding: 'utf8',
  });
  if (made.status !== 0) throw new Error(`crm_db ${command}: ${made.stdout}${made.stderr}`);
}

// Signs in through the sign-in form, as a person does, and waits for the project list.
export async function signIn(page, base, email, password) {
  await page.goto(base + '/login');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Senha').fill(password);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await page.waitForURL((u) => u.pathname.startsWith('/projects'));
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

// Records what a person would see as a broken page: console errors, uncaught script
// errors, failed requests and answers of status 400 or more.
export function watchPage(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`script: ${e.message}`));
  // Requests still under way when the page is left (a form sent, a link followed) are
  // dropped by the browser: no one sees them fail.
  let navigations = 0;
  const startedAt = new WeakMap();
  // Counted when the next page is asked for, not when it arrives: the browser drops the old
  // page's requests as the new one commits, which may come before the frame event.
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations++; });
  page.on('request', (req) => {
    if (req.isNavigationRequest() && req.frame() === page.mainFrame()) navigations++;
    startedAt.set(req, navigations);
  });
  page.on('requestfailed', (req) => {
    const aborted = req.failure()?.errorText === 'net::ERR_ABORTED';
    if (aborted && startedAt.has(req) && startedAt.get(req) !== navigations) return;
    // Playwright sees the shared worker's script request start but not finish (the answer
    // goes to the worker), and calls it aborted once the page goes away.
    if (req.url().endsWith('/static/js/live.js') && aborted) return;
    // The favicon of a page left at once is dropped by the browser too.
    if (req.url().endsWith('/static/img/favicon.svg') && aborted) return;
    problems.push(`request failed: ${req.method()} ${req.url()} (${req.failure()?.errorText})`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`status ${res.status()}: ${res.request().method()} ${res.url()}`);
  });
  return problems;
}

// Saves a full-page PNG into the artifacts folder; answers its path.
export async function screenshot(page, name) {
  const file = path.join(artifactsDir(), `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
