// What the database module says about the engine that runs its SQL, on the engine module and on
// the real local service: Storage Diagnostics counts the engine's rows as the inventory does,
// "Delete all tables" removes the page's tables, keeps the engine's and says both, and the top
// bar names the engine whose answers the workbench shows, also on a loopback page that the
// running service refuses.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, engineModuleRuns, freshBrowser, recordToasts, runStatement, startAssetServer, startTrainer, toastSeen } from './harness.mjs';

const SERVICE = 'http://127.0.0.1:3020';
const MODULE_LABEL = 'Interactive Web Demo (In-Memory) · engine module';
const DEMO_LABEL = 'Interactive Web Demo (In-Memory) · demo interpreter';
const SAMPLE_ROWS = '5,250';

const readingRows = (n) => Array.from({ length: n }, (_, i) => `(${i + 1}, 'reading ${i + 1}')`).join(', ');

const textOf = (page, id) => page.getByTestId(id).textContent();
const waitText = (page, id, want) =>
  page.waitForFunction(([i, w]) => document.querySelector(`[data-testid="${i}"]`)?.textContent === w, [id, want], { timeout: 60_000 });

async function ok(page, sql, source) {
  const r = await runStatement(page, sql);
  assert.match(r.status, /^Query finished\./, sql);
  assert.equal(r.source, source, sql);
}

let server;
before(async () => {
  server = await startAssetServer({ policy: false });
});
after(() => server?.stop());

async function openStudio(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  return page;
}

/**
 * Two engine tables of 52 and 2 rows next to the five sample tables of the page: the figures,
 * then "Delete all tables", which must leave the engine's tables answering SQL.
 */
async function engineTablesAndDeleteAll(page, source) {
  await ok(page, 'CREATE TABLE readings (id INTEGER PRIMARY KEY, label TEXT)', source);
  await ok(page, `INSERT INTO readings (id, label) VALUES ${readingRows(52)}`, source);
  await ok(page, 'CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT)', source);
  await ok(page, "INSERT INTO tags (id, name) VALUES (1, 'a'), (2, 'b')", source);
  const engineList = page.getByTestId('engine-table-list');
  await engineList.locator('[data-table="tags"]').waitFor();

  // Storage Diagnostics: the engine's rows as the engine counts them, the page's tables apart.
  await page.getByRole('tab', { name: 'Storage Diagnostics' }).click();
  await waitText(page, 'storage-engine-rows', '54');
  assert.equal(await textOf(page, 'storage-engine-tables'), '2');
  assert.equal(await textOf(page, 'storage-engine-size'), 'not reported');
  assert.equal(await textOf(page, 'storage-tables'), '5');
  assert.equal(await textOf(page, 'storage-rows'), SAMPLE_ROWS);
  await page.getByText('Page tables (not in the engine)').waitFor();
  // The inventory counts the same.
  await page.getByRole('tab', { name: 'Data Inventory' }).click();
  await waitText(page, 'inventory-engine-rows', '54');
  assert.equal(await textOf(page, 'inventory-engine-tables'), '2');

  // Delete all: the question and the toast say that the engine's tables stay.
  await page.getByRole('button', { name: 'Delete all tables' }).click();
  const question = page.getByRole('alertdialog', { name: 'Quorvel Studio' });
  const asked = await question.locator('.confirm-text').textContent();
  await question.getByRole('button', { name: 'Delete all' }).click();
  await toastSeen(page, "Vault cleared. Removed 5 tables from the page's list; kept the engine's 2 tables in production.quorv, rows and all.");
  assert.equal(
    asked,
    "Delete all tables in this vault? This removes the 5 page tables (not in the engine) and the rows this page stored for them. Kept: the engine's 2 tables in production.quorv, rows and all (drop one with DROP TABLE in the SQL Workbench), and the graph and vector collections (Graph Visualizer, Vector Explorer). The five sample tables come back with \"Load sample data\" or a reload. This cannot be undone.",
  );
  assert.equal(await page.getByTestId('table-list').locator('[data-table]').count(), 0);
  assert.deepEqual(await engineList.locator('[data-table]').evaluateAll((els) => els.map((e) => e.dataset.table)), ['readings', 'tags']);
  await ok(page, 'SELECT COUNT(*) AS n FROM readings', source);
  await page.getByTestId('table-view').getByText('52', { exact: true }).waitFor();
  await page.getByRole('tab', { name: 'Storage Diagnostics' }).click();
  await waitText(page, 'storage-engine-rows', '54');
  assert.equal(await textOf(page, 'storage-tables'), '0');
  assert.equal(await textOf(page, 'storage-rows'), '0');

  // An engine table over the graph converter's cap: the dialog says what the cap leaves out.
  const links = Array.from({ length: 450 }, (_, i) => `('n${i}', 'n${i + 1}')`).join(', ');
  await ok(page, 'CREATE TABLE links (src TEXT, dst TEXT)', source);
  await ok(page, `INSERT INTO links (src, dst) VALUES ${links}`, source);
  await page.getByRole('tab', { name: 'Data Inventory' }).click();
  await page.locator('[data-testid="inventory-card"][data-table="links"]').getByRole('button', { name: 'Build Graph' }).click();
  const dialog = page.getByRole('dialog', { name: 'Converter' });
  await dialog.getByTestId('converter-cap').getByText('The graph converter takes at most 400 rows: the first 400 of 450 rows are converted.').waitFor();
  await dialog.getByTestId('converter-graph-preview').getByText('About 401 nodes and 400 edges will result.').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
}

describe('the engine module', () => {
  it('counts engine rows in Storage Diagnostics, keeps the engine tables on Delete all, and names the module', async (t) => {
    if (!(await engineModuleRuns(t))) return;
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const page = await openStudio(b.context, `http://127.0.0.1:${server.port}/`);
      await page.locator('[data-testid="locality"][data-sql-route="wasm"]').waitFor();
      assert.equal(await page.getByTestId('locality').locator('span').textContent(), MODULE_LABEL);
      await engineTablesAndDeleteAll(page, 'wasm');
    } finally {
      await b.close();
    }
  });
});

describe('the local service', () => {
  let trainer;
  before(async () => {
    trainer = await startTrainer();
  });
  after(() => trainer?.stop());

  it('counts engine rows in Storage Diagnostics and keeps the engine tables on Delete all', async () => {
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const page = await openStudio(b.context, `${SERVICE}/`);
      await page.locator('[data-testid="locality"][data-sql-route="native"]').waitFor();
      assert.equal(await page.getByTestId('locality').textContent(), 'Local QuorvelDB instance · port 3020');
      await engineTablesAndDeleteAll(page, 'native');
    } finally {
      await b.close();
    }
  });

  it('a page on another loopback port names the engine its SQL runs on, not the service', async () => {
    const b = await freshBrowser();
    try {
      const page = await openStudio(b.context, `http://127.0.0.1:${server.port}/`);
      const locality = page.getByTestId('locality');
      await page.locator('[data-testid="locality"]:not([data-sql-route="pending"])').waitFor();
      const route = await locality.getAttribute('data-sql-route');
      const moduleBuilt = existsSync(join(REPO, 'studio/web/dist/native/wasm/quorvel_wasm.js'));
      assert.equal(route, moduleBuilt ? 'wasm' : 'client');
      assert.equal(await locality.locator('span').textContent(), moduleBuilt ? MODULE_LABEL : DEMO_LABEL);
      assert.doesNotMatch(await locality.textContent(), /port 3020/);
      // The workbench's answers come from the engine the label names.
      const r = await runStatement(page, 'SELECT 1 AS one');
      assert.equal(r.source, route);
    } finally {
      await b.close();
    }
  });
});
