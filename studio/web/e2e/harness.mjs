// Browser-test harness: the shell's own test server (its routing rule and window policy), a
// fake training service, and Debian's chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(here, '../../..');
export const DEMO_HOST = 'studio.quorvel.test';

export function serveAssetsPath() {
  const candidates = [process.env.QUORVEL_SERVE_ASSETS, join(REPO, 'build/test/studio/serve_assets'), join(REPO, 'build/dev/studio/serve_assets')];
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error('serve_assets not found: build the studio first (scripts/test.sh does) or set QUORVEL_SERVE_ASSETS');
}

/** Starts the shell's asset server; resolves to { port, stop }. */
export function startAssetServer({ policy = true } = {}) {
  return new Promise((resolvePromise, reject) => {
    const args = ['--port', '0'];
    if (!policy) args.push('--no-policy');
    const child = spawn(serveAssetsPath(), args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /serving http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolvePromise({ port: Number(m[1]), stop: () => child.kill('SIGTERM') });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`serve_assets exited with ${code}`)));
  });
}

/** A fake local training service on the loopback port 3020; resolves to null when the port is taken. */
export function startFakeTrainingService() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(`${req.method} ${req.url}`);
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
    if (req.method === 'OPTIONS') return res.end();
    res.setHeader('Content-Type', 'application/json');
    if (req.url.split('?')[0] === '/api/system-specs') return res.end(JSON.stringify({ totalRamGb: 64, cpuCores: 12, isOllamaRunning: true }));
    if (req.url === '/api/training/models/trained') return res.end('[]');
    if (req.url === '/api/quorvel/query') return res.end(JSON.stringify({ type: 'query', rows: [{ native_answer: 42 }] }));
    res.statusCode = 404;
    res.end('{}');
  });
  return new Promise((resolvePromise) => {
    server.once('error', () => resolvePromise(null));
    server.listen(3020, '127.0.0.1', () =>
      resolvePromise({
        hits,
        stop: () => new Promise((r) => server.close(() => r())),
      }),
    );
  });
}

/** Whether nothing listens on the loopback port (another service would answer the page's probe). */
export function loopbackPortFree(port) {
  return new Promise((resolvePromise) => {
    const probe = createServer();
    probe.once('error', () => resolvePromise(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolvePromise(true)));
  });
}

function trainerPath() {
  const candidates = [process.env.QUORVEL_TRAINER, join(REPO, 'build/test/studio/quorvel-trainer'), join(REPO, 'build/dev/studio/quorvel-trainer')];
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error('quorvel-trainer not found: build the studio first (scripts/test.sh does) or set QUORVEL_TRAINER');
}

/**
 * Starts the real training service on port 3020 with a data directory of its own inside a fresh
 * scratch folder; resolves to { dir (the scratch folder), stop (which also removes it) }, and
 * fails clearly when the port is taken.
 */
export async function startTrainer({ idleSeconds } = {}) {
  if (!(await loopbackPortFree(3020))) throw new Error('Port 3020 on 127.0.0.1 is taken: stop whatever listens there before the service tests');
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-trainer-e2e-'));
  // A short idle limit lets a test see past it without a long wait.
  const idle = idleSeconds === undefined ? [] : ['--transaction-idle-seconds', String(idleSeconds)];
  return new Promise((resolvePromise, reject) => {
    const child = spawn(trainerPath(), ['--port', '3020', '--data-dir', join(dir, 'data'), ...idle], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
    });
    const stop = async () => {
      if (child.exitCode === null && child.signalCode === null) await new Promise((r) => (child.once('exit', () => r()), child.kill('SIGTERM')));
      rmSync(dir, { recursive: true, force: true });
    };
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (/serving http:\/\/127\.0\.0\.1:3020/.test(err)) resolvePromise({ dir, stop });
    });
    child.on('exit', (code) => {
      rmSync(dir, { recursive: true, force: true });
      reject(new Error(`quorvel-trainer exited with ${code}: ${err}`));
    });
  });
}

const MODULE_BUILT = existsSync(join(REPO, 'studio/web/dist/native/wasm/quorvel_wasm.js'));

/**
 * Whether a test of the engine module can run: skips `t` (and answers false) when the module is
 * not built, or, with `servicePortFree`, when port 3020 is taken (the page would run on that
 * service instead of the module).
 */
export async function engineModuleRuns(t, { servicePortFree = true } = {}) {
  if (!MODULE_BUILT) {
    t.skip('the engine module is not built (scripts/build-wasm.sh, then scripts/web.sh build)');
    return false;
  }
  if (servicePortFree && !(await loopbackPortFree(3020))) {
    t.skip('port 3020 is in use: the page would run on that service');
    return false;
  }
  return true;
}

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  `--host-resolver-rules=MAP ${DEMO_HOST} 127.0.0.1`,
];

/** A browser with a fresh profile; `args` adds flags. */
export async function freshBrowser({ args = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-e2e-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...FLAGS, ...args],
    viewport: { width: 1400, height: 860 },
    colorScheme: 'dark',
    acceptDownloads: true,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Records every request leaving the app's origin, and aborts the ones bound for outside hosts. */
export async function guardOutside(context, appOrigin) {
  const outside = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === appOrigin || url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
    outside.push({ url: url.href, type: route.request().resourceType() });
    if (url.hostname === '127.0.0.1' && url.port === '3020') return route.continue();
    return route.abort();
  });
  return outside;
}

export async function runSqlInPage(page, sql) {
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  const editor = page.getByLabel('SQL editor');
  await editor.fill(sql);
  // The workbench takes no new statement while one runs (choosing a table runs its statement).
  await page.getByTestId('result-running').waitFor({ state: 'detached' });
  await editor.press('Control+Enter');
}

// Runs one text through the workbench and reads what the user sees once it finished.
export async function runAndRead(page, sql, timeout = 30000) {
  const status = page.getByTestId('result-status');
  const before = (await status.count()) > 0 ? await status.getAttribute('data-run') : null;
  await page.getByLabel('SQL editor').fill(sql);
  await page.getByLabel('SQL editor').press('Control+Enter');
  await page.waitForFunction(
    (prev) => {
      const el = document.querySelector('[data-testid="result-status"][data-run]');
      return el && el.getAttribute('data-run') !== prev;
    },
    before,
    { timeout },
  );
  return page.evaluate(() => ({
    status: document.querySelector('[data-testid="result-status"]').textContent,
    source: document.querySelector('[data-testid="source-badge"]')?.textContent ?? '',
    plan: document.querySelector('[data-testid="plan-line"]')?.textContent ?? '',
    rows: document.querySelectorAll('.tv-row').length,
    cells: [...document.querySelectorAll('.tv-row [role="cell"]')].map((c) => c.textContent),
  }));
}

/** Runs `sql` from the SQL Workbench tab; resolves to what the user sees once it finished. */
export async function runStatement(page, sql) {
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  return runAndRead(page, sql);
}

/** Five staff rows whose numeric score column has one empty cell. */
export const STAFF_CSV = 'id,name,score\n1,Ann,3.5\n2,Bob,\n3,Cy,4\n4,Di,2.5\n5,Ed,1\n';

/**
 * Keeps every toast text the page shows in window.__toasts, so a test reads what was shown
 * however briefly, and in order.
 */
export async function recordToasts(context) {
  await context.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const c of changes)
        for (const n of c.addedNodes) {
          if (n.nodeType !== 1) continue;
          for (const t of n.matches('.toast') ? [n] : n.querySelectorAll('.toast')) window.__toasts.push(t.textContent);
        }
    }).observe(document, { subtree: true, childList: true });
  });
}

/** Waits until a toast matching `pattern` (a RegExp source) was shown; resolves to all toasts so far. */
export async function toastShown(page, pattern) {
  await page.waitForFunction((p) => window.__toasts.some((t) => new RegExp(p).test(t)), pattern.source, { timeout: 60000 });
  return page.evaluate(() => window.__toasts.slice());
}

/** Waits until the toast `text` was shown (recordToasts must have been called on the context). */
export async function toastSeen(page, text, timeout = 60000) {
  await page.waitForFunction((t) => (window.__toasts ?? []).includes(t), text, { timeout });
}

/** Pastes `text` as `format` under the table name `name` and waits until the import finished. */
export async function pasteImport(page, name, format, text) {
  await page.getByRole('button', { name: 'Paste', exact: true }).click();
  await page.getByLabel('Import table name').fill(name);
  await page.getByLabel('Import format').selectOption(format);
  await page.getByLabel('Pasted data').fill(text);
  await page.locator('form').getByRole('button', { name: 'Import', exact: true }).click();
  // The form closes once the import has come to its end, whatever the end.
  await page.getByLabel('Pasted data').waitFor({ state: 'detached', timeout: 60000 });
}

// A large result made by the engine from two small tables (its SQL has no arithmetic and no
// INSERT ... SELECT): `aRows` rows joined with 500 on a shared key.
export const LARGE_B_ROWS = 500;
export const LARGE_SELECT = 'SELECT ta.a, ta.name, tb.b, tb.c, tb.note FROM ta JOIN tb ON ta.k = tb.k';
export const pad4 = (n) => String(n).padStart(4, '0');
export function largeJoinStatements(aRows) {
  const a = Array.from({ length: aRows }, (_, i) => `(1, ${i}, 'a${pad4(i)}')`).join(', ');
  const b = Array.from({ length: LARGE_B_ROWS }, (_, i) => `(1, ${i}, ${i}.5, 'b${pad4(i)}')`).join(', ');
  return [
    'CREATE TABLE ta (k INTEGER, a INTEGER, name TEXT)',
    'CREATE TABLE tb (k INTEGER, b INTEGER, c REAL, note TEXT)',
    `INSERT INTO ta (k, a, name) VALUES ${a}`,
    `INSERT INTO tb (k, b, c, note) VALUES ${b}`,
  ];
}

/** Starts a 10 ms timer on the page's main thread that records its longest wait. */
export async function startHeartbeat(page) {
  await page.evaluate(() => {
    const beat = { max: 0, last: performance.now(), on: true };
    window.__beat = beat;
    const tick = () => {
      const now = performance.now();
      beat.max = Math.max(beat.max, now - beat.last);
      beat.last = now;
      if (beat.on) setTimeout(tick, 10);
    };
    setTimeout(tick, 10);
  });
}

/** Stops the timer; the longest wait in milliseconds. */
export function stopHeartbeat(page) {
  return page.evaluate(() => {
    window.__beat.on = false;
    return Math.round(window.__beat.max);
  });
}

// A CSV of about three 128 KiB pieces whose last row's key is `lastId` (a taken one refuses the
// import at its end).
export function csvEndingWith(rows, lastId) {
  const lines = ['id,label,score'];
  for (let i = 1; i < rows; i++) lines.push(`${i},row ${i} of the file,${i % 100}.5`);
  lines.push(`${lastId},last,1.5`);
  return `${lines.join('\n')}\n`;
}

// Slices of a file named `held*.csv` past its first piece wait for window.__feed(): an import
// held running by the test, not by a clock.
export async function feedFilesByHand(context) {
  await context.addInitScript(() => {
    let open;
    const gate = new Promise((r) => (open = r));
    window.__feed = () => open();
    const slice = Blob.prototype.slice;
    Blob.prototype.slice = function (start, end, type) {
      const part = slice.call(this, start, end, type);
      if (!(this instanceof File) || !this.name.startsWith('held') || !(start > 0)) return part;
      return { arrayBuffer: async () => (await gate, part.arrayBuffer()), size: part.size };
    };
  });
}

/** A new tab of `context` on the page the local service serves, once its database module is ready. */
export async function openServicePage(context) {
  const page = await context.newPage();
  await page.goto('http://127.0.0.1:3020/');
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  return page;
}

// Closes the tab as its close button does, with the page's leave question: the dialog it asked
// (dismissed: the tab stays), or null when it closed without one.
export function closeAsking(page) {
  return new Promise((resolve, reject) => {
    page.once('dialog', (d) => {
      const type = d.type();
      d.dismiss().then(() => resolve(type), reject);
    });
    page.once('close', () => resolve(null));
    page.close({ runBeforeUnload: true }).catch(reject);
  });
}
