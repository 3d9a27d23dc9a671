// The database module's views over an engine's tables, on the engine module in Debian's chromium
// (loopback host, no local service): the inventory counts an engine table's rows on the engine,
// the converter reads them from it, Export writes them, and the graph and vector views say that
// what they show is kept in the browser.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { engineModuleRuns, freshBrowser, runStatement, startAssetServer } from './harness.mjs';

let server;
before(async () => {
  server = await startAssetServer({ policy: false });
});
after(() => server?.stop());

async function run(page, sql) {
  const { status, source } = await runStatement(page, sql);
  assert.match(status, /^Query finished\./, sql);
  assert.equal(source, 'wasm', sql);
}

const waitText = (page, testId, text) =>
  page.waitForFunction(([id, want]) => document.querySelector(`[data-testid="${id}"]`)?.textContent === want, [testId, text]);

describe('views over the engine module', () => {
  it('counts, converts and exports an engine table from the engine; the views name their collections', async (t) => {
    if (!(await engineModuleRuns(t))) return;
    const b = await freshBrowser();
    try {
      const page = await b.context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(`http://127.0.0.1:${server.port}/`);
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await run(page, 'CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, body TEXT)');
      await run(page, "INSERT INTO notes VALUES (1, 'alpha', 'x'), (2, 'beta', 'y'), (3, 'gamma', 'z')");
      await run(page, 'CREATE TABLE emb (id INTEGER PRIMARY KEY, v VECTOR(3))');
      const engineList = page.getByTestId('engine-table-list');
      await engineList.locator('[data-table="emb"]').waitFor();

      // The inventory: the engine's count, no size figure, and totals that keep the page's
      // sample tables apart.
      await page.getByRole('tab', { name: 'Data Inventory' }).click();
      const card = page.locator('[data-testid="inventory-card"][data-table="notes"]');
      await card.getByText('3 rows · size not reported by the engine · 3 columns').waitFor();
      await page.locator('[data-testid="inventory-card"][data-table="emb"]').getByText('0 rows · size not reported by the engine').waitFor();
      await waitText(page, 'inventory-engine-rows', '3');
      assert.equal(await page.getByTestId('inventory-engine-tables').textContent(), '2');
      assert.equal(await page.getByTestId('inventory-engine-size').textContent(), 'not reported');
      assert.equal(await page.getByTestId('inventory-rows').textContent(), '5,250');
      await page.getByText('Page tables (not in the engine)').waitFor();

      // A statement that changes the rows changes the count.
      await run(page, "INSERT INTO notes VALUES (4, 'delta', 'w')");
      await page.getByRole('tab', { name: 'Data Inventory' }).click();
      await card.getByText('4 rows · size not reported by the engine').waitFor();
      await waitText(page, 'inventory-engine-rows', '4');

      // Vectorize and Build Graph read the rows from the engine.
      await card.getByRole('button', { name: 'Vectorize' }).click();
      const dialog = page.getByRole('dialog', { name: 'Converter' });
      await dialog.getByTestId('converter-vector-preview').getByText(/\[-?\d\.\d{4}/).waitFor();
      assert.equal(await dialog.getByLabel('Source').inputValue(), 'engine:notes');
      assert.equal(await dialog.getByTestId('converter-no-rows').count(), 0);
      await dialog.getByRole('button', { name: 'Close' }).click();
      await card.getByRole('button', { name: 'Build Graph' }).click();
      await dialog.getByTestId('converter-graph-preview').getByText('About 8 nodes and 4 edges will result.').waitFor();
      await dialog.getByRole('button', { name: 'Convert', exact: true }).click();
      await page.getByTestId('table-list').locator('[data-table="notes_graph"]').waitFor();

      // The graph tab shows the converted graph and says where it is kept; the samples say so too.
      await page.getByRole('tab', { name: 'Graph Visualizer' }).click();
      const graphOrigin = page.getByTestId('graph-origin');
      assert.equal(await graphOrigin.getAttribute('data-origin'), 'browser');
      assert.equal(await graphOrigin.textContent(), 'Graph kept in this browser (built with the converter) — not read from any database.');
      await page.getByRole('button', { name: 'Reset Demo' }).click();
      assert.equal(await graphOrigin.getAttribute('data-origin'), 'sample');
      assert.match(await graphOrigin.textContent(), /^Sample graph: the page's built-in demo collection, kept in this browser/);
      await page.getByRole('tab', { name: 'Vector Explorer' }).click();
      assert.equal(await page.getByTestId('vector-origin').getAttribute('data-origin'), 'sample');
      assert.match(await page.getByTestId('vector-origin').textContent(), /^Sample documents: the page's built-in demo collection/);

      // An engine table with a vector column opens in the workbench, not over the sample vectors.
      await engineList.locator('[data-table="emb"]').click();
      await page.getByRole('tab', { name: 'SQL Workbench', selected: true }).waitFor();

      // Export writes the engine's tables and rows, not the page's samples.
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export', exact: true }).click()]);
      assert.equal(download.suggestedFilename(), 'production.quorvstudio.json');
      const file = JSON.parse(readFileSync(await download.path(), 'utf8'));
      assert.equal(file.vaultName, 'production.quorv');
      assert.deepEqual(file.schemas.map((s) => [s.name, s.rowCount]), [['emb', 0], ['notes', 4]]);
      assert.deepEqual(file.rowsByTable.notes.map((r) => r.title), ['alpha', 'beta', 'gamma', 'delta']);
      assert.deepEqual(errors, []);
    } finally {
      await b.close();
    }
  });
});
