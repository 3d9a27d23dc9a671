// A large SELECT on the local service's page and on the engine module's page: while the statement
// runs and its rows arrive, the page keeps taking input (a heartbeat on the main thread never
// waits long), and the workbench pages, filters, sorts and inspects the whole result.
// QUORVEL_E2E_LARGE_ROWS sets the module page's size (a multiple of 500); the stall bound is
// generous for busy machines under sanitizers, and the measured figures are printed for the record.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  LARGE_B_ROWS,
  LARGE_SELECT,
  engineModuleRuns,
  freshBrowser,
  largeJoinStatements,
  pad4,
  runAndRead,
  startAssetServer,
  startHeartbeat,
  startTrainer,
  stopHeartbeat,
} from './harness.mjs';

// The page waits 5 s for the service's answer, which the service sends once the statement is done:
// on two busy cores under sanitizers 200,000 rows can take longer, so the service page's result is
// smaller by default (QUORVEL_E2E_LARGE_SERVICE_ROWS); it still arrives in many batches.
const B_ROWS = LARGE_B_ROWS;
const sized = (wanted) => Math.max(1, Math.round(Number(wanted) / B_ROWS)) * B_ROWS;
const MODULE_ROWS = sized(process.env.QUORVEL_E2E_LARGE_ROWS || 200000);
const SERVICE_ROWS = sized(process.env.QUORVEL_E2E_LARGE_SERVICE_ROWS || process.env.QUORVEL_E2E_LARGE_ROWS || 25000);
const STALL_BOUND_MS = 2000;
const pad = pad4;

const mainHeapMb = async (page) => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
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

async function largeSelect(t, page, label, rows) {
  const A_ROWS = rows / B_ROWS;
  for (const sql of largeJoinStatements(A_ROWS)) {
    const r = await runAndRead(page, sql, 600000);
    assert.match(r.status, /^Query finished\./, `${sql}: ${r.status}`);
  }
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  const heapBefore = await mainHeapMb(page);
  await startHeartbeat(page);
  const read = await runAndRead(page, LARGE_SELECT, 600000);
  const stall = await stopHeartbeat(page);
  const heapAfter = await mainHeapMb(page);
  t.diagnostic(`${label}: ${rows} rows, longest main-thread stall ${stall} ms, main-thread heap ${heapBefore} -> ${heapAfter} MiB`);
  console.log(`[large-results] ${label}: rows=${rows} stall_ms=${stall} heap_mb_before=${heapBefore} heap_mb_after=${heapAfter}`);

  const grouped = rows.toLocaleString('en-US');
  assert.match(read.status, new RegExp(`^Query finished\\. ${grouped} rows returned in [\\d.,]+ milliseconds\\.$`));
  assert.ok(stall < STALL_BOUND_MS, `the page stalled ${stall} ms while the result arrived`);
  assert.equal(read.rows > 0, true, 'the first page shows');

  // Paging, filter, sort and the inspector work on the whole result.
  const pageLine = () => page.getByTestId('result-page').textContent();
  assert.match(await pageLine(), new RegExp(`of ${grouped}$`));
  await page.getByLabel('Last page').click();
  await page.waitForFunction((n) => document.querySelector('[data-testid="result-page"]')?.textContent?.includes(`–${n} of ${n}`), grouped);
  // Descending by the first column (ta's number): the first row is one of the last of them.
  const columns = await page.$$eval('[data-sort-column]', (els) => els.map((e) => e.getAttribute('data-sort-column')));
  assert.equal(columns.length, 5);
  const first = page.locator('[data-sort-column]').first();
  await first.click();
  await first.click();
  // A new order starts again from page 1.
  await page.waitForFunction(
    (last) => !document.querySelector('[data-testid="result-busy"]') && document.querySelector('.tv-row [role="cell"]')?.textContent === String(last),
    A_ROWS - 1,
    { timeout: 120000 },
  );
  // One a's rows, across every b.
  const wanted = A_ROWS - 7 >= 0 ? A_ROWS - 7 : 0;
  await page.getByLabel('Filter rows').fill(`A${pad(wanted)}`);
  await page.waitForFunction(
    (n) => !document.querySelector('[data-testid="result-busy"]') && new RegExp(`rows 1–50 of ${n}$`).test(document.querySelector('[data-testid="result-page"]')?.textContent ?? ''),
    B_ROWS.toLocaleString('en-US'),
    { timeout: 120000 },
  );
  await page.locator('.tv-row').first().click();
  const record = JSON.parse(await page.getByTestId('record-inspector').locator('pre').textContent());
  assert.equal(record[columns[1]], `a${pad(wanted)}`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download JSON' }).click()]);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  const saved = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  assert.equal(saved.length, B_ROWS);
  assert.ok(saved.every((r) => r[columns[0]] === wanted && Object.keys(r).join() === columns.join()));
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
      await largeSelect(t, page, 'module page', MODULE_ROWS);
    } finally {
      await b.close();
    }
  });

  it('on the local service page', async (t) => {
    const trainer = await startTrainer();
    const b = await freshBrowser();
    try {
      const page = await openStudio(b.context, 'http://127.0.0.1:3020/', 'native');
      await largeSelect(t, page, 'service page', SERVICE_ROWS);
    } finally {
      await b.close();
      await trainer.stop();
    }
  });
});
