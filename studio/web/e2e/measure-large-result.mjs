// Measures one large SELECT in the workbench (not a test): the page's longest main-thread stall
// and the memory of the page's renderer process (the worker included) at its peak and after.
//   node e2e/measure-large-result.mjs module|service ROWS
// The service road needs quorvel-trainer on 127.0.0.1:3020 (QUORVEL_TRAINER, as the tests); run
// it where that port is free. QUORVEL_SERVE_ASSETS picks the page build to measure.
import { execFileSync } from 'node:child_process';
import { LARGE_B_ROWS, LARGE_SELECT, freshBrowser, largeJoinStatements, runAndRead, startAssetServer, startHeartbeat, startTrainer, stopHeartbeat } from './harness.mjs';

const [mode = 'module', rowsArg = '500000'] = process.argv.slice(2);
const B = LARGE_B_ROWS;
const A = Math.max(1, Math.round(Number(rowsArg) / B));

function rendererRssMb() {
  const out = execFileSync('ps', ['-eo', 'rss,args'], { encoding: 'utf8' });
  let kb = 0;
  for (const line of out.split('\n')) if (/chrom/.test(line) && /--type=renderer/.test(line)) kb += Number(line.trim().split(/\s+/)[0]) || 0;
  return Math.round(kb / 1024);
}

const trainer = mode === 'service' ? await startTrainer() : null;
const assets = await startAssetServer({ policy: false });
const b = await freshBrowser();
try {
  const page = await b.context.newPage();
  await page.goto(`http://127.0.0.1:${assets.port}/`);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  await page.getByTestId('result-running').waitFor({ state: 'detached' });
  for (const sql of largeJoinStatements(A)) {
    const r = await runAndRead(page, sql, 600000);
    if (!/^Query finished/.test(r.status)) throw new Error(`${sql.slice(0, 40)}: ${r.status}`);
  }
  const before = rendererRssMb();
  await startHeartbeat(page);
  let peak = before;
  const sampler = setInterval(() => (peak = Math.max(peak, rendererRssMb())), 200);
  const t0 = Date.now();
  const read = await runAndRead(page, LARGE_SELECT, 900000);
  const ms = Date.now() - t0;
  const stall = await stopHeartbeat(page);
  clearInterval(sampler);
  const cdp = await b.context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await new Promise((r) => setTimeout(r, 10000));
  const after = rendererRssMb();
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const mainHeapMb = Math.round((metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0) / 2 ** 20);
  console.log(JSON.stringify({ mode, rows: A * B, status: read.status, shownRows: read.rows, stallMs: stall, totalMs: ms, rendererRssMb: { before, peak, after }, mainHeapMb }));
} finally {
  await b.close();
  assets.stop();
  await trainer?.stop();
}
