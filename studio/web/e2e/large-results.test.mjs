// A large SELECT on the local service's page and on the engine module's page: while the statement
// runs and its rows arrive, the page keeps taking input (a heartbeat on the main thread never
// waits long), and the workbench pages, filters, sorts and inspects the whole result.
// QUORVEL_E2E_LARGE_ROWS sets the size (default 500,000 rows); the stall bound is generous for
// busy machines under sanitizers, and the measured figures are printed for the record.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { engineModuleRuns, freshBrowser, runAndRead, startAssetServer, startTrainer } from './harness.mjs';

const ROWS = Number(process.env.QUORVEL_E2E_LARGE_ROWS || 500000);
const STALL_BOUND_MS = 2000;

// Rows made by the engine itself from a table of ten digits: one statement, no page-side loop.
function fillStatements(rows) {
  const digits = Math.ceil(Math.log10(Math.max(10, rows)));
  const from = Array.from({ length: digits }, (_, i) => `digits d${i}`).join(', ');
  const id = Array.from({ length: digits }, (_, i) => `d${i}.d * ${10 ** i}`).join(' + ');
  return [
    'CREATE TABLE digits (d INTEGER)',
    'INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)',
    'CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT, score REAL, grp INTEGER, note TEXT)',
    `INSERT INTO big SELECT ${id}, 'name ' || d0.d || d1.d, d0.d * 1.5, d1.d, 'note' FROM ${from} WHERE ${id} < ${rows}`,
  ];
}

// The longest wait of a 10 ms main-thread timer, from now until read.
async function startHeartbeat(page) {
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

async function stopHeartbeat(page) {
  return page.evaluate(() => {
    window.__beat.on = false;
    return Math.round(window.__beat.max);
  });
}

const mainHeapMb = async (page) => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics').catch(() => ({ metrics: [] }));
  await cdp.detach();
  const used = metrics.find((m) => m.name === 'JSHeapUsedSize');
  return used ? Math.round(used.value / 2 ** 20) : null;
};

async function openStudio(context, url, route) {
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  await page.locator(`[data-testid="locality"][data-sql-route="${route}"]`).waitFor();
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  await page.getByTestId('result-running').waitFor({ state: 'detached' });
  return page;
}

async function largeSelect(t, page, label) {
  for (const sql of fillStatements(ROWS)) {
    const r = await runAndRead(page, sql, 600000);
    assert.match(r.status, /^Query finished\./, `${sql}: ${r.status}`);
  }
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  const heapBefore = await mainHeapMb(page);
  await startHeartbeat(page);
  const read = await runAndRead(page, 'SELECT * FROM big ORDER BY id', 600000);
  const stall = await stopHeartbeat(page);
  const heapAfter = await mainHeapMb(page);
  t.diagnostic(`${label}: ${ROWS} rows, longest main-thread stall ${stall} ms, main-thread heap ${heapBefore} -> ${heapAfter} MiB`);
  console.log(`[large-results] ${label}: rows=${ROWS} stall_ms=${stall} heap_mb_before=${heapBefore} heap_mb_after=${heapAfter}`);

  const grouped = ROWS.toLocaleString('en-US');
  assert.match(read.status, new RegExp(`^Query finished\\. ${grouped} rows returned in [\\d.]+ milliseconds\\.$`));
  assert.ok(stall < STALL_BOUND_MS, `the page stalled ${stall} ms while the result arrived`);
  assert.equal(read.rows > 0, true, 'the first page shows');

  // Paging, filter, sort and the inspector work on the whole result.
  const pageLine = () => page.getByTestId('result-page').textContent();
  assert.match(await pageLine(), new RegExp(`of ${ROWS}$`));
  await page.getByLabel('Last page').click();
  await page.waitForFunction((n) => document.querySelector('[data-testid="result-page"]')?.textContent?.includes(`–${n} of ${n}`), ROWS);
  await page.locator(`[data-sort-column="id"]`).click();
  await page.locator(`[data-sort-column="id"]`).click();
  await page.getByLabel('First page').click();
  await page.waitForFunction(
    (last) => !document.querySelector('[data-testid="result-busy"]') && document.querySelector('.tv-row [role="cell"]')?.textContent === String(last),
    ROWS - 1,
    { timeout: 120000 },
  );
  await page.getByLabel('Filter rows').fill(String(ROWS - 7));
  await page.waitForFunction(
    () => !document.querySelector('[data-testid="result-busy"]') && /rows 1–1 of 1$/.test(document.querySelector('[data-testid="result-page"]')?.textContent ?? ''),
    null,
    { timeout: 120000 },
  );
  await page.locator('.tv-row').first().click();
  const record = JSON.parse(await page.getByTestId('record-inspector').locator('pre').textContent());
  assert.equal(record.id, ROWS - 7);
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download JSON' }).click()]);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  assert.deepEqual(JSON.parse(Buffer.concat(chunks).toString('utf8')).map((r) => r.id), [ROWS - 7]);
}

describe('a large result keeps the page responsive', () => {
  let assets;
  before(async () => {
    assets = await startAssetServer({ policy: false });
  });
  after(() => assets?.stop());

  it('on the engine module page', async (t) => {
    if (!(await engineModuleRuns(t))) return;
    const b = await freshBrowser();
    try {
      const page = await openStudio(b.context, `http://127.0.0.1:${assets.port}/`, 'wasm');
      await largeSelect(t, page, 'module page');
    } finally {
      await b.close();
    }
  });

  it('on the local service page', async (t) => {
    const trainer = await startTrainer();
    const b = await freshBrowser();
    try {
      const page = await openStudio(b.context, 'http://127.0.0.1:3020/', 'native');
      await largeSelect(t, page, 'service page');
    } finally {
      await b.close();
      await trainer.stop();
    }
  });
});
