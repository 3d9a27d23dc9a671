// Browser flows of the database studio views, in Debian's chromium, against the production build.
// The build is served with the window's routing rule (a path, else the path plus ".html", else
// /index.html) at a host name that is not the loopback one, so SQL runs in client mode.
//   node e2e/views.mjs            (after `npm run build`; screenshots go to e2e/out/)
// Browser flows of the database studio views in Debian's chromium, against the production build
// served by the shell's test server (routing rule and window policy) at a non-loopback host, so
// SQL runs in client mode and nothing outside the app's origin is reachable.
// VIEWS_PERF_ROWS=1000000 adds the timing of one sort and one filter on a big table.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DEMO_HOST, REPO, freshBrowser, guardOutside, startAssetServer } from './harness.mjs';

const out = join(REPO, 'studio/web/e2e/out');
mkdirSync(out, { recursive: true });

let server;
let base;
before(async () => {
  server = await startAssetServer({ policy: true });
  base = `http://${DEMO_HOST}:${server.port}`;
});
after(() => server?.stop());

async function withPage(name, body, { theme = 'dark' } = {}) {
  // The desktop window's origin is secure; the test origin must be too for the clipboard.
  const b = await freshBrowser({ args: [`--unsafely-treat-insecure-origin-as-secure=${base}`] });
  const { context } = b;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await guardOutside(context, base);
  await context.addInitScript((t) => {
    if (!localStorage.getItem('theme')) localStorage.setItem('theme', t);
  }, theme);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 1000 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await open(page);
    await body(page, context);
    assert.deepEqual(errors, [], 'page errors');
  } catch (error) {
    await page.screenshot({ path: join(out, `failed-${name.replace(/\W+/g, '_')}.png`) }).catch(() => {});
    throw error;
  } finally {
    await b.close();
  }
}

function flow(name, body, options) {
  it(name, () => withPage(name, body, options));
}

async function open(page) {
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('.db-studio[data-ready="true"]');
}
const tab = (page, id) => page.click(`[data-tab="${id}"]`);
const text = (page, selector) => page.locator(selector).first().innerText();
const drawn = (page) =>
  page.$$eval('[data-testid="graph-drawn"] li[data-id]', (items) =>
    Object.fromEntries(items.map((li) => [li.dataset.id, { x: +li.dataset.x, y: +li.dataset.y, radius: +li.dataset.radius, tint: li.dataset.tint, reached: li.dataset.reached === 'true' }])),
  );
async function runSql(page, sql) {
  await tab(page, 'sql');
  await page.fill('textarea[aria-label="SQL editor"]', sql);
  await page.click('button:text-is("Run Query")');
  await page.waitForSelector('[data-testid="result-status"]');
}
async function tableCells(page, column) {
  const columns = await page.$$eval('.tv-head [role="columnheader"]', (h) => h.map((x) => x.textContent));
  const at = columns.indexOf(column);
  return page.$$eval('.tv-row', (rows, i) => rows.map((r) => r.querySelectorAll('[role="cell"]')[i]?.textContent), at);
}
async function clickNode(page, id) {
  const node = (await drawn(page))[id];
  const box = await page.locator('[data-testid="graph-canvas"]').boundingBox();
  const zoom = Number(await page.getAttribute('[data-testid="graph-canvas"]', 'data-zoom'));
  const scale = box.width / 1060;
  const x = box.x + node.x * zoom * scale;
  const y = box.y + node.y * zoom * scale;
  return { x, y };
}

describe('database studio views', () => {
flow('workbench templates', async (page) => {
  await tab(page, 'sql');
  const templates = await page.$$eval('select[aria-label="Query Templates"] option:not([disabled])', (o) => o.map((x) => x.value));
  assert.equal(templates.length, 7);
  for (const name of templates) {
    // Each template's own run: the status line's run mark changes and nothing is left running.
    const before = await page.evaluate(() => document.querySelector('[data-testid="result-status"]')?.getAttribute('data-run') ?? null);
    await page.selectOption('select[aria-label="Query Templates"]', name);
    await page.waitForFunction(
      (prev) => {
        const el = document.querySelector('[data-testid="result-status"][data-run]');
        return document.querySelector('textarea[aria-label="SQL editor"]').value.length > 0 && el && el.getAttribute('data-run') !== prev;
      },
      before,
    );
    await page.locator('[data-testid="result-running"]').waitFor({ state: 'detached' });
    assert.equal(await text(page, '[data-testid="source-badge"]'), 'client', name);
    assert.ok((await text(page, '[data-testid="plan-line"]')).length > 0, `plan of ${name}`);
    assert.match(await text(page, '[data-testid="result-status"]'), /^Query finished\. [\d,]+ rows? returned in [\d.,]+ milliseconds\.$/);
    await page.screenshot({ path: join(out, `workbench-template-${name.slice(0, 1)}.png`) });
  }
  assert.match(await page.inputValue('textarea[aria-label="SQL editor"]'), /^CREATE TABLE IF NOT EXISTS audit_telemetry/);
  await page.waitForSelector('[data-testid="table-list"] [data-table="audit_telemetry"]');
});

flow('workbench paging, sort, filter, inspector, download, export code', async (page) => {
  await runSql(page, 'SELECT * FROM world_economic_indicators;');
  assert.match(await text(page, '[data-testid="result-status"]'), /^Query finished\. 3,500 rows returned/);
  for (const [size, pages] of [[25, 140], [50, 70], [100, 35], [500, 7]]) {
    await page.selectOption('select[aria-label="Rows per page"]', String(size));
    assert.match(await text(page, '[data-testid="result-page"]'), new RegExp(`^Page 1 of ${pages} · rows 1–${size} of 3,500$`));
  }
  await page.selectOption('select[aria-label="Rows per page"]', '50');
  assert.match(await text(page, '[data-testid="result-page"]'), /^Page 1 of 70/);
  await page.click('button[aria-label="Next page"]');
  assert.match(await text(page, '[data-testid="result-page"]'), /^Page 2 of 70 · rows 51–100 of 3,500$/);
  assert.equal((await tableCells(page, 'id'))[0], '51');
  await page.click('button[aria-label="Last page"]');
  assert.match(await text(page, '[data-testid="result-page"]'), /^Page 70 of 70 · rows 3,451–3,500 of 3,500$/);
  await page.click('button[aria-label="Previous page"]');
  assert.match(await text(page, '[data-testid="result-page"]'), /^Page 69 of 70/);
  await page.click('button[aria-label="First page"]');

  await page.click('[data-sort-column="gdp_nominal_usd_b"]');
  const ascending = (await tableCells(page, 'gdp_nominal_usd_b')).map(Number);
  assert.deepEqual(ascending, [...ascending].sort((a, b) => a - b));
  await page.click('[data-sort-column="gdp_nominal_usd_b"]');
  const descending = (await tableCells(page, 'gdp_nominal_usd_b')).map(Number);
  assert.deepEqual(descending, [...descending].sort((a, b) => b - a));
  assert.ok(descending[0] > ascending[ascending.length - 1]);

  await page.fill('input[aria-label="Filter rows"]', 'malaysia');
  assert.match(await text(page, '[data-testid="result-page"]'), /^Page 1 of 1 · rows 1–50 of 50$/);
  assert.ok((await tableCells(page, 'country_name')).every((c) => c === 'Malaysia'));
  await page.screenshot({ path: join(out, 'workbench-filtered.png') });

  await page.click('.tv-row[data-row="0"]');
  const inspected = JSON.parse(await text(page, '[data-testid="record-inspector"] pre'));
  assert.equal(inspected.country_name, 'Malaysia');
  assert.equal(String(inspected.gdp_nominal_usd_b), descending.length ? (await tableCells(page, 'gdp_nominal_usd_b'))[0] : '');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:text-is("Download JSON")')]);
  assert.match(download.suggestedFilename(), /^quorvel_query_result_\d+\.json$/);
  const rows = JSON.parse(readFileSync(await download.path(), 'utf8'));
  assert.equal(rows.length, 50);
  assert.ok(rows.every((r) => r.country_name === 'Malaysia'));
  assert.deepEqual(rows.map((r) => r.gdp_nominal_usd_b), [...rows.map((r) => r.gdp_nominal_usd_b)].sort((a, b) => b - a));

  await page.click('button:text-is("Export Code")');
  const snippet = await text(page, '[data-testid="export-snippet"]');
  assert.ok(snippet.includes('quorvel::Database::open("production.quorv")'));
  assert.ok(snippet.includes('query_json("SELECT * FROM world_economic_indicators;")'));
  await page.click('.views-export button:text-is("CLI")');
  assert.equal(await text(page, '[data-testid="export-snippet"]'), "quorvel production.quorv --query 'SELECT * FROM world_economic_indicators;'");
  await page.screenshot({ path: join(out, 'workbench-export-code.png') });
});

flow('choosing a table opens the tab its kind names', async (page) => {
  await page.click('[data-testid="table-list"] [data-table="supply_chain_nodes"]');
  await page.waitForSelector('[data-tab="graph"][aria-selected="true"]');
  await page.waitForSelector('[data-testid="graph-drawn"] li', { state: 'attached' });
  await tab(page, 'sql');
  assert.equal(await page.inputValue('textarea[aria-label="SQL editor"]'), 'SELECT * FROM supply_chain_nodes LIMIT 50;');
  await page.waitForSelector('[data-testid="result-status"]');
  await page.click('[data-testid="table-list"] [data-table="scientific_vectors"]');
  await page.waitForSelector('[data-tab="vector"][aria-selected="true"]');
  await page.click('[data-testid="table-list"] [data-table="university_research"]');
  await page.waitForSelector('[data-tab="sql"][aria-selected="true"]');
  await page.waitForSelector('[data-testid="result-status"]');
  assert.equal(await page.inputValue('textarea[aria-label="SQL editor"]'), 'SELECT * FROM university_research LIMIT 50;');
  assert.match(await text(page, '[data-testid="result-status"]'), /^Query finished\. 50 rows/);
});

flow('graph visualizer', async (page) => {
  await tab(page, 'graph');
  await page.waitForSelector('[data-testid="graph-drawn"] li', { state: 'attached' });
  assert.equal(await page.inputValue('select[aria-label="Start Node"]'), 'asml_lithography');
  await page.click('button:text-is("Traversal")');
  let nodes = await drawn(page);
  assert.deepEqual(Object.keys(nodes).filter((id) => nodes[id].reached).sort(), ['amd_compute', 'amkor_packaging', 'apple_silicon', 'ase_packaging', 'asml_lithography', 'intel_fabs', 'nvidia_computing', 'penang_assembly', 'samsung_foundry', 'tsmc_foundry']);
  assert.equal(await page.locator('[data-testid="graph-drawn"] li[data-edge]').count(), 12);
  await page.screenshot({ path: join(out, 'graph-traversal.png') });

  await page.selectOption('select[aria-label="Start Node"]', 'zeiss_optics');
  await page.selectOption('select[aria-label="Min Weight"]', '0.99');
  await page.click('button:text-is("Traversal")');
  nodes = await drawn(page);
  assert.deepEqual(Object.keys(nodes).filter((id) => nodes[id].reached), ['zeiss_optics']);
  assert.equal(await page.locator('[data-testid="graph-drawn"] li[data-edge]').count(), 0);

  const before = await drawn(page);
  assert.ok(Object.values(before).every((n) => n.radius === 14));
  await page.click('button:text-is("PageRank")');
  const ranked = await drawn(page);
  const radii = Object.values(ranked).map((n) => n.radius);
  assert.equal(Math.max(...radii), 21);
  assert.ok(Math.min(...radii) >= 9 && Math.min(...radii) < 21);
  assert.ok(ranked.hyperscale_cloud.radius === 21, 'the sink of the chain ranks highest');
  await page.click('button:text-is("Clear ranks")');
  assert.ok(Object.values(await drawn(page)).every((n) => n.radius === 14));

  await page.click('button:text-is("Communities")');
  const tinted = await drawn(page);
  assert.notDeepEqual(Object.values(tinted).map((n) => n.tint), Object.values(before).map((n) => n.tint));
  assert.match(await text(page, '[data-testid="graph-status"]'), /communities, Q = [\d.]+, \d+ passes/);
  await page.screenshot({ path: join(out, 'graph-communities.png') });
  await page.click('button:text-is("Clear communities")');
  assert.deepEqual(Object.values(await drawn(page)).map((n) => n.tint), Object.values(before).map((n) => n.tint));

  const at = await clickNode(page, 'tsmc_foundry');
  await page.mouse.click(at.x, at.y);
  assert.equal(await text(page, '[data-testid="inspector-in"]'), '6');
  assert.equal(await text(page, '[data-testid="inspector-out"]'), '5');
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x + 40, at.y + 30, { steps: 5 });
  await page.mouse.up();
  const moved = (await drawn(page)).tsmc_foundry;
  assert.ok(moved.x > 480 + 20 && moved.y > 160 + 15, `dragged to ${moved.x},${moved.y}`);

  await page.click('button[aria-label="Zoom in"]');
  assert.equal(await text(page, '[data-testid="graph-zoom"]'), '110%');
  for (let i = 0; i < 8; i += 1) await page.click('button[aria-label="Zoom out"]', { force: true }).catch(() => {});
  assert.equal(await text(page, '[data-testid="graph-zoom"]'), '70%');
  const zoomed = await clickNode(page, 'asml_lithography');
  await page.mouse.click(zoomed.x, zoomed.y);
  assert.equal(await text(page, '[data-testid="inspector-out"]'), '3');

  await page.click('button:text-is("Reset Node Positions")');
  assert.deepEqual([(await drawn(page)).tsmc_foundry.x, (await drawn(page)).tsmc_foundry.y], [480, 160]);
});

flow('converted graph replaces the shown one and survives a reload; Reset Demo', async (page) => {
  await runSql(page, 'SELECT * FROM university_research LIMIT 5;');
  await page.click('.workbench button:text-is("Build Graph")');
  await page.waitForSelector('[data-testid="converter-graph-preview"]');
  assert.match(await text(page, '[data-testid="converter-graph-preview"]'), /About 10 nodes and 5 edges will result\./);
  await page.screenshot({ path: join(out, 'converter-graph.png') });
  await page.click('.views-converter button:text-is("Convert")');
  await page.waitForSelector('[data-testid="table-list"] [data-table="hasil_kuiri_sql_graph"]');
  await tab(page, 'graph');
  assert.equal(Object.keys(await drawn(page)).length, 10);
  await page.reload();
  await page.waitForSelector('.db-studio[data-ready="true"]');
  await tab(page, 'graph');
  assert.equal(Object.keys(await drawn(page)).length, 10);
  await page.click('button:text-is("Reset Demo")');
  assert.equal(Object.keys(await drawn(page)).length, 18);
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvel_custom_graph_nodes_v1')), null);
});

flow('a table converted to vectors replaces the collection', async (page) => {
  await tab(page, 'inventory');
  await page.locator('[data-testid="inventory-card"][data-table="university_research"] button:text-is("Vectorize")').click();
  await page.waitForSelector('[data-testid="converter-vector-preview"]:has-text("0.")');
  assert.equal(await page.inputValue('.views-converter input[aria-label="Collection name"]'), 'university_research_vectors');
  assert.equal(await text(page, '[data-testid="converter-cap"]'), 'The vector converter takes at most 1,000 rows: the first 1,000 of 1,200 rows are converted.');
  await page.click('.views-converter button:text-is("Convert")');
  await page.waitForSelector('[data-testid="table-list"] [data-table="university_research_vectors"]', { timeout: 60000 });
  await tab(page, 'vector');
  assert.match(await text(page, '[data-testid="vector-index"]'), /^Index: Custom Collection · 1,000 records · TF-IDF fallback$/);
  await page.fill('input[aria-label="Vector query"]', 'Stanford University');
  await page.click('button:text-is("Search")');
  await page.waitForSelector('[data-testid="vector-results"] li[data-id]');
  assert.equal(await page.locator('[data-testid="vector-results"] li[data-id]').count(), 5);
});

flow('vector explorer', async (page) => {
  await tab(page, 'vector');
  assert.equal(await text(page, '[data-testid="vector-mode"]'), 'Hash projection 384-D');
  assert.match(await text(page, '[data-testid="vector-index"]'), /^Index: scientific_vectors · 8 records/);
  const search = async (query, metric, k) => {
    await page.fill('input[aria-label="Vector query"]', query);
    await page.selectOption('select[aria-label="Metric"]', metric);
    await page.selectOption('select[aria-label="Top-K"]', String(k));
    await page.click('button:text-is("Search")');
    await page.waitForSelector('[data-testid="vector-results"]');
    return page.$$eval('[data-testid="vector-results"] li[data-id]', (l) => l.map((x) => ({ id: x.dataset.id, similarity: +x.dataset.similarity, distance: +x.dataset.distance, label: x.querySelector('.views-match').textContent })));
  };
  let hits = await search('write-ahead log durability', 'cosine', 5);
  assert.equal(hits.length, 5);
  assert.equal(hits[0].id, 'vec_02');
  assert.ok(hits.every((h, i) => i === 0 || h.similarity <= hits[i - 1].similarity));
  assert.match(hits[0].label, /^\d+\.\d% Match$/);
  hits = await search('write-ahead log durability', 'euclidean', 3);
  assert.equal(hits.length, 3);
  assert.equal(hits[0].id, 'vec_02');
  hits = await search('[1, 0]', 'cosine', 8);
  assert.equal(hits.length, 8);
  const vectors = await page.evaluate(() => Object.fromEntries(JSON.parse(localStorage.getItem('quorvel_custom_vectors_v2') ?? 'null')?.map((r) => [r.id, r.vector]) ?? []));
  if (Object.keys(vectors).length) for (const h of hits) assert.ok(Math.abs(h.similarity - Math.max(0, vectors[h.id][0])) < 1e-9);
  hits = await search('[1, 0]', 'euclidean', 15);
  assert.equal(hits.length, 8);
  await page.screenshot({ path: join(out, 'vector-results.png') });

  await page.fill('input[aria-label="Title"]', 'Zebra crossing sensors');
  await page.fill('input[aria-label="Category"]', 'Robotics');
  await page.fill('textarea[aria-label="Text"]', 'Lidar and camera fusion for zebra crossings.');
  await page.click('.views-add button:text-is("Add")');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('quorvel_custom_vectors_v2') ?? '[]')[0]?.title === 'Zebra crossing sensors');
  assert.match(await text(page, '[data-testid="vector-index"]'), /9 records/);
  await page.reload();
  await page.waitForSelector('.db-studio[data-ready="true"]');
  await tab(page, 'vector');
  assert.match(await text(page, '[data-testid="vector-index"]'), /9 records/);
  hits = await search('zebra crossing sensors', 'cosine', 3);
  assert.match(hits[0].id, /^custom_vec_\d+$/);
  await page.click('button:text-is("Reset Default")');
  assert.match(await text(page, '[data-testid="vector-index"]'), /8 records/);

  await page.click('button:text-is("Use neural embeddings")');
  await page.waitForSelector('[data-testid="vector-notice"]', { timeout: 60000 });
  assert.equal(await text(page, '[data-testid="vector-mode"]'), 'Hash projection 384-D');
});

flow('data inventory', async (page, context) => {
  await tab(page, 'inventory');
  assert.equal(await text(page, '[data-testid="inventory-tables"]'), '5');
  assert.equal(await text(page, '[data-testid="inventory-rows"]'), '5,250');
  assert.equal(await text(page, '[data-testid="inventory-kinds"]'), '2 / 1 / 2');
  const cards = () => page.$$eval('[data-testid="inventory-card"]', (c) => c.map((x) => x.dataset.table));
  await page.fill('input[aria-label="Search tables"]', 'univ');
  assert.deepEqual(await cards(), ['university_research']);
  await page.fill('input[aria-label="Search tables"]', '');
  await page.click('.data-inventory button:text-is("Vector")');
  assert.deepEqual(await cards(), ['scientific_vectors']);
  await page.click('.data-inventory button:text-is("Graph")');
  assert.deepEqual(await cards(), ['supply_chain_nodes', 'supply_chain_edges']);
  await page.click('.data-inventory button:text-is("SQL")');
  assert.deepEqual(await cards(), ['world_economic_indicators', 'university_research']);
  await page.click('.data-inventory button:text-is("All")');
  const card = page.locator('[data-testid="inventory-card"][data-table="university_research"]');
  const [download] = await Promise.all([page.waitForEvent('download'), card.locator('button:text-is("Export schema as CSV")').click()]);
  assert.equal(download.suggestedFilename(), 'university_research_schema.csv');
  const csv = readFileSync(await download.path(), 'utf8');
  assert.ok(csv.startsWith('column,type,primary_key,nullable,indexed\r\nrank_id,INTEGER,true,false,true\r\n'));
  await card.locator('button:text-is("Vectorize")').click();
  await page.waitForSelector('.views-converter');
  assert.equal(await page.inputValue('.views-converter select[aria-label="Source"]'), 'university_research');
  await page.click('.views-converter button:text-is("Cancel")');
  await page.screenshot({ path: join(out, 'inventory.png') });
  const [popup] = await Promise.all([context.waitForEvent('page'), page.click('a:has-text("Open native workspace")')]);
  await popup.waitForLoadState();
  assert.equal(new URL(popup.url()).pathname, '/native/');
  await popup.close();
  await card.locator('button:text-is("Open SQL")').click();
  await page.waitForSelector('[data-tab="sql"][aria-selected="true"]');
  await page.waitForSelector('[data-testid="result-status"]');
  assert.equal(await page.inputValue('textarea[aria-label="SQL editor"]'), 'SELECT * FROM university_research LIMIT 50;');
});

flow('storage diagnostics', async (page) => {
  await tab(page, 'storage');
  assert.equal(await text(page, '[data-testid="storage-tables"]'), '5');
  assert.equal(await text(page, '[data-testid="storage-rows"]'), '5,250');
  assert.equal(await text(page, '[data-testid="storage-size"]'), '1.43 MB');
  assert.equal(await text(page, '[data-testid="storage-pages"]'), '367');
  const loaded = page.locator('[data-testid="storage-loaded-estimate"]');
  assert.ok(Number(await loaded.getAttribute('data-estimated')) < Number(await loaded.getAttribute('data-original')));
  await page.fill('textarea[aria-label="Text to estimate"]', 'abcdefghijklmnop');
  assert.equal(await page.getAttribute('[data-testid="storage-tester-estimate"]', 'data-estimated'), '18');
  await page.click('button:text-is("Copy both commands")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'quorvel production.quorv --checkpoint\nquorvel production.quorv --vacuum');
  await page.screenshot({ path: join(out, 'storage.png') });

  // A database name that needs quoting, brought in by a studio export file.
  const file = join(tmpdir(), `views-e2e-${process.pid}.quorvstudio.json`);
  const exportFile = { format: 'quorvel-studio-export', version: 1, vaultName: "team data's.quorv", createdAt: '', encrypted: false, schemas: [{ id: 'notes', name: 'notes', kind: 'table', columns: [{ name: 'id', type: 'INTEGER', primaryKey: true, nullable: false, indexed: true }], rowCount: 1, sizeBytes: 4096, description: 'x' }], rowsByTable: { notes: [{ id: 1 }] } };
  writeFileSync(file, JSON.stringify(exportFile));
  await page.setInputFiles('[data-testid="import-file"]', file);
  await page.waitForFunction(() => document.querySelector('select[aria-label="Active database"]')?.value === "team data's.quorv");
  await tab(page, 'storage');
  await page.click('button:text-is("Copy both commands")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "quorvel 'team data'\\''s.quorv' --checkpoint\nquorvel 'team data'\\''s.quorv' --vacuum");
  rmSync(file, { force: true });
});

// Timing of one sort and one filter on a big imported table, for the report; never asserted on time.
  const perfRows = Math.floor(Number(process.env.VIEWS_PERF_ROWS ?? 0) / 1000) * 1000;
if (perfRows > 0) {
  flow(`workbench on ${perfRows} rows`, async (page) => {
    const file = join(tmpdir(), `views_perf_${process.pid}.csv`);
    const lines = ['id,name,score'];
    // "name999" is the name of every thousandth row, so the filter keeps 1000 rows per million.
    for (let i = 1; i <= perfRows; i += 1) lines.push(`${i},name${i % 1000},${((i * 7919) % 100003) / 100}`);
    writeFileSync(file, `${lines.join('\n')}\n`);
    await page.setInputFiles('[data-testid="import-file"]', file);
    const table = `views_perf_${process.pid}`;
    await page.waitForSelector(`[data-testid="table-list"] [data-table="${table}"]`, { timeout: 120000 });
    await runSql(page, `SELECT * FROM ${table}`);
    await page.waitForFunction((n) => document.querySelector('[data-testid="result-status"]')?.textContent?.includes(`${n} rows`), perfRows, { timeout: 120000 });
    const timed = async (action, done, arg) => {
      const t0 = Date.now();
      await action();
      await page.waitForFunction(done, arg, { timeout: 120000 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      return Date.now() - t0;
    };
    const sortMs = await timed(
      () => page.click('[data-sort-column="score"]'),
      () => document.querySelector('[data-sort-column="score"]')?.textContent?.includes('▲'),
    );
    const filterMs = await timed(
      () => page.fill('input[aria-label="Filter rows"]', 'name999'),
      (kept) => document.querySelector('[data-testid="result-page"]')?.textContent?.endsWith(` of ${kept}`),
      (perfRows / 1000).toLocaleString('en-US'),
    );
    const shown = await text(page, '[data-testid="result-page"]');
    const rowElements = await page.locator('.tv-row').count();
    console.log(`perf: ${perfRows} rows; sort by score ${sortMs} ms; filter "name999" ${filterMs} ms (${shown}); row elements ${rowElements}`);
    assert.ok(rowElements <= 100, 'the table view draws about one screenful');
    rmSync(file, { force: true });
  });
}

for (const theme of ['dark', 'light']) {
  flow(`screenshots (${theme})`, async (page) => {
    for (const id of ['sql', 'graph', 'vector', 'inventory', 'storage']) {
      await tab(page, id);
      if (id === 'sql') {
        await page.selectOption('select[aria-label="Query Templates"]', '1. Global Economy Sample');
        await page.waitForSelector('[data-testid="result-status"]');
      }
      if (id === 'graph') await page.click('button:text-is("Traversal")');
      if (id === 'vector') {
        await page.fill('input[aria-label="Vector query"]', 'chip lithography supply');
        await page.click('button:text-is("Search")');
      }
      await page.waitForTimeout(200);
      await page.screenshot({ path: join(out, `tab-${id}-${theme}.png`) });
    }
  }, { theme });
}

});
