// Measures the import of one large CSV file (not a test): the memory of the page's renderer
// process (the worker included) before, at its peak and after, the page's longest main-thread
// stall, and how long a key typed meanwhile waits and whether it arrives.
//   node e2e/measure-csv-import.mjs module|service ROWS [TIMES]
// The CSV has about 50 bytes a row (500000 rows: 25 MB) with quoted values; it is imported TIMES
// times (default 1) into the same table. The service road needs quorvel-trainer on
// 127.0.0.1:3020 (QUORVEL_TRAINER, as the tests); QUORVEL_SERVE_ASSETS picks the page build.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freshBrowser, recordToasts, startAssetServer, startHeartbeat, startTrainer, stopHeartbeat } from './harness.mjs';

const [mode = 'module', rowsArg = '500000', timesArg = '1'] = process.argv.slice(2);
const ROWS = Number(rowsArg);
const TIMES = Number(timesArg);

function rendererRssMb() {
  const out = execFileSync('ps', ['-eo', 'rss,args'], { encoding: 'utf8' });
  let kb = 0;
  for (const line of out.split('\n')) if (/chrom/.test(line) && /--type=renderer/.test(line)) kb += Number(line.trim().split(/\s+/)[0]) || 0;
  return Math.round(kb / 1024);
}

// The same shape as the window's self-test file: CRLF, a byte-order mark, quoted commas, doubled
// quotes and now and then a quoted line break.
function csvText(rows) {
  const out = ['\uFEFFid,name,city,score,note\r\n'];
  for (let i = 1; i <= rows; i++) {
    const note = i % 1000 === 0 ? '"two\r\nlines"' : i % 7 === 0 ? '"say ""hi"""' : 'plain';
    out.push(`${i},"Name ${i}","City, ${i % 97}",${i % 1000}.${i % 10},${note}\r\n`);
  }
  return out.join('');
}

const dir = mkdtempSync(join(tmpdir(), 'quorvel-measure-csv-'));
const file = join(dir, 'measured.csv');
writeFileSync(file, csvText(ROWS));
const trainer = mode === 'service' ? await startTrainer() : null;
const assets = mode === 'service' ? null : await startAssetServer({ policy: false });
const b = await freshBrowser();
try {
  await recordToasts(b.context);
  const page = await b.context.newPage();
  await page.goto(mode === 'service' ? 'http://127.0.0.1:3020/' : `http://127.0.0.1:${assets.port}/`);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  await page.getByTestId('result-running').waitFor({ state: 'detached' });
  const cdp = await b.context.newCDPSession(page);
  for (let round = 1; round <= TIMES; round++) {
    await cdp.send('HeapProfiler.collectGarbage');
    await new Promise((r) => setTimeout(r, 2000));
    const before = rendererRssMb();
    await startHeartbeat(page);
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, rendererRssMb())), 200);
    const seen = await page.evaluate(() => window.__toasts.length);
    const t0 = Date.now();
    await page.getByTestId('import-file').setInputFiles(file);
    // Keys typed while the import runs: each one's wait, and whether all arrived.
    const filterBox = page.getByLabel('Filter tables');
    await filterBox.fill('');
    let typed = '';
    let keyWait = 0;
    while ((await page.evaluate((n) => window.__toasts.length === n, seen)) && typed.length < 40) {
      const k0 = Date.now();
      await filterBox.press('q');
      keyWait = Math.max(keyWait, Date.now() - k0);
      typed += 'q';
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.waitForFunction((n) => window.__toasts.length > n, seen, { timeout: 900000 });
    const ms = Date.now() - t0;
    const stall = await stopHeartbeat(page);
    clearInterval(sampler);
    const arrived = (await filterBox.inputValue()) === typed;
    await filterBox.fill('');
    const toast = await page.evaluate(() => window.__toasts.at(-1));
    await cdp.send('HeapProfiler.collectGarbage');
    await new Promise((r) => setTimeout(r, 10000));
    const after = rendererRssMb();
    console.log(
      JSON.stringify({ mode, round, rows: ROWS, fileMb: Math.round(statSync(file).size / 1e5) / 10, toast, totalMs: ms, stallMs: stall, keysTyped: typed.length, longestKeyWaitMs: keyWait, keysArrived: arrived, rendererRssMb: { before, peak, after } }),
    );
  }
} finally {
  await b.close();
  assets?.stop();
  await trainer?.stop();
  rmSync(dir, { recursive: true, force: true });
}
