// Start of the studio page served as plain files (SQL on the engine module) with tables kept in the
// browser: 20 tables of 10,000 rows in the studio's "custom_tables" store. Each run reloads the
// page in one seeded browser profile and reads, from the navigation's start:
//   ready   the database module's data-ready (the stored tables read)
//   listed  all 20 tables listed under the engine's tables in the side panel (none where the page
//           does not load kept tables into the module)
//   first   the first statement's answer (SELECT COUNT(*) FROM t19, sent at ready)
// Reproduce: cd studio/web && node ../../bench/page_kept_start.mjs <dist dir> [runs] [tables]
// Any static server would do; this one is a few lines of node so that both builds get the same.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { cpus } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { DEMO_HOST, freshBrowser } from '../studio/web/e2e/harness.mjs';

const dist = resolve(process.argv[2] ?? 'dist');
const runs = Number(process.argv[3] ?? 3);
const TABLES = Number(process.argv[4] ?? 20);
const ROWS = 10_000;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.wasm': 'application/wasm', '.svg': 'image/svg+xml' };

const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
  const file = join(dist, path.endsWith('/') ? `${path}index.html` : path);
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(await readFile(join(dist, 'index.html')));
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://${DEMO_HOST}:${server.address().port}/`;

// The moments the page reached, kept in the page from its first script on.
function watch(tables) {
  window.__tables = tables;
  window.__at = {};
  new MutationObserver(() => {
    const at = window.__at;
    if (at.ready === undefined && document.querySelector('.db-studio[data-ready="true"]')) at.ready = performance.now();
    if (at.listed === undefined && window.__tables > 0 && document.querySelectorAll('[data-testid="engine-table-list"] [data-table]').length >= window.__tables) at.listed = performance.now();
    const status = document.querySelector('[data-testid="result-status"][data-run]');
    if (at.first === undefined && status && /Statement failed|rows? returned/i.test(status.textContent)) at.first = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

const b = await freshBrowser();
const seen = { ready: [], listed: [], first: [] };
try {
  await b.context.addInitScript(watch, TABLES);
  const page = await b.context.newPage();
  await page.goto(url);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  // The kept tables, as the page keeps an import on the engine module.
  await page.evaluate(
    ({ tables, rows }) =>
      new Promise((resolveSeed, rejectSeed) => {
        const open = indexedDB.open('quorvel_studio_storage', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('custom_tables', { keyPath: 'name' });
        open.onsuccess = () => {
          const tx = open.result.transaction('custom_tables', 'readwrite');
          const col = (name, type, primaryKey = false) => ({ name, type, primaryKey, nullable: !primaryKey, indexed: primaryKey });
          for (let t = 0; t < tables; t++) {
            const table = `t${t}`;
            const data = [];
            for (let i = 0; i < rows; i++) data.push({ id: i, name: `name ${i}`, score: i * 0.5, city: `City ${i % 50}` });
            tx.objectStore('custom_tables').put({
              name: ['production.quorv', table],
              database: 'production.quorv',
              table,
              schema: { id: table, name: table, kind: 'table', columns: [col('id', 'INTEGER', true), col('name', 'TEXT'), col('score', 'REAL'), col('city', 'TEXT')], rowCount: rows, sizeBytes: rows * 96, description: `Imported CSV '${table}'` },
              rows: data,
            });
          }
          tx.oncomplete = () => {
            open.result.close();
            resolveSeed();
          };
          tx.onerror = () => rejectSeed(tx.error);
        };
      }),
    { tables: TABLES, rows: ROWS },
  );
  for (let i = 0; i <= runs; i++) {
    await page.reload();
    await page.locator('.db-studio[data-ready="true"]').waitFor();
    await page.getByLabel('SQL editor').fill(`SELECT COUNT(*) AS n FROM t${TABLES - 1}`);
    await page.getByLabel('SQL editor').press('Control+Enter');
    await page.waitForFunction(() => window.__at.first !== undefined, null, { timeout: 120000 });
    // What the side panel lists comes a moment after the answer, if at all.
    await page.waitForFunction(() => window.__at.listed !== undefined, null, { timeout: 3000 }).catch(() => {});
    const at = await page.evaluate(() => window.__at);
    const line = `ready ${at.ready.toFixed(0)} ms, listed ${at.listed === undefined ? '-' : `${at.listed.toFixed(0)} ms`}, first ${at.first.toFixed(0)} ms`;
    // The first load warms the browser's caches; it is not counted.
    if (i === 0) {
      console.log(`warm-up: ${line}`);
      continue;
    }
    console.log(`run ${i}: ${line}`);
    for (const k of Object.keys(seen)) if (at[k] !== undefined) seen[k].push(at[k]);
  }
} finally {
  await b.close();
  server.close();
}
const median = (xs) => (xs.length === 0 ? '-' : `${xs.sort((x, y) => x - y)[Math.floor(xs.length / 2)].toFixed(0)} ms`);
console.log(`${TABLES} kept tables of ${ROWS} rows, ${dist}: median ready ${median(seen.ready)}, listed ${median(seen.listed)}, first answer ${median(seen.first)} over ${runs} runs, ${cpus().length} cores`);
