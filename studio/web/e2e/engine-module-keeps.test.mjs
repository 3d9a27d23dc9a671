// The page served as plain files runs its SQL on the engine module, whose databases live in the
// page's memory. An import and a New table are kept in the browser and come back after a reload;
// what SQL statements made there is labelled as living in the page's memory, asked about before
// the page goes, and named after a reload dropped it. What the tests wait for is the page's own
// state (its lists, notices, dialogs and toasts), never a delay.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO_HOST, STAFF_CSV, engineModuleRuns, freshBrowser, pasteImport, recordToasts, runAndRead, startAssetServer, toastShown, closeAsking } from './harness.mjs';

let assets;
before(async () => {
  assets = await startAssetServer({ policy: false });
});
after(() => assets?.stop());

async function openPage(context) {
  const page = await context.newPage();
  await page.goto(`http://${DEMO_HOST}:${assets.port}/`);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  return page;
}

const engineTable = (page, name) => page.locator(`[data-testid="engine-table-list"] [data-table="${name}"]`);

async function runRead(page, sql) {
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  await page.getByTestId('result-running').waitFor({ state: 'detached' });
  return runAndRead(page, sql, 60000);
}

async function run(page, sql) {
  const read = await runRead(page, sql);
  assert.doesNotMatch(read.status, /failed/i, `${sql}: ${read.status}`);
  return read;
}

// Reloads as the user's "Reload" would (a question the browser asks is answered "leave").
async function reload(page) {
  const leave = (d) => void d.accept();
  page.on('dialog', leave);
  try {
    await page.reload();
    await page.locator('.db-studio[data-ready="true"]').waitFor();
  } finally {
    page.off('dialog', leave);
  }
}

// Until an import is kept in the browser, the page names it as held in its memory only.
const keptAll = (page) => page.getByTestId('page-memory-work').waitFor({ state: 'detached', timeout: 60000 });

const MEMORY_PLAN = /^QuorvelDB WASM · (CREATE TABLE|INSERT) · kept in this page's memory until it reloads$/;

describe('the engine module page keeps what it imports and made with New table', () => {
  it('brings an imported and a New table back after a reload; a dropped one stays dropped; nothing to ask', async (t) => {
    if (!(await engineModuleRuns(t, { servicePortFree: false }))) return;
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const page = await openPage(b.context);
      await pasteImport(page, 'staff', 'csv', STAFF_CSV);
      await toastShown(page, /^Imported 5 rows into 'staff'\.$/);
      await page.getByRole('button', { name: 'New table' }).click();
      await page.getByLabel('Table Name:').fill('notes');
      await page.locator('form').getByRole('button', { name: 'Create', exact: true }).click();
      await toastShown(page, /^Table 'notes' created with 3 starter columns/);
      await pasteImport(page, 'gone', 'csv', 'id,v\n1,a\n');
      await toastShown(page, /^Imported 1 row into 'gone'\.$/);
      await run(page, 'DROP TABLE gone');
      // A transaction rolled back leaves nothing behind in memory.
      await run(page, 'BEGIN');
      await run(page, "INSERT INTO staff (id, name, score) VALUES (9, 'Zed', 1)");
      await run(page, 'ROLLBACK');
      await keptAll(page);

      await reload(page);
      await engineTable(page, 'staff').waitFor();
      await engineTable(page, 'notes').waitFor();
      assert.equal(await engineTable(page, 'gone').count(), 0);
      const staff = await run(page, 'SELECT id, name, score FROM staff ORDER BY id');
      assert.deepEqual(staff.cells, ['1', 'Ann', '3.5', '2', 'Bob', 'NULL', '3', 'Cy', '4', '4', 'Di', '2.5', '5', 'Ed', '1']);
      assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM notes')).cells, ['0']);
      assert.match((await runRead(page, 'SELECT * FROM gone')).status, /failed/i);
      assert.equal(await page.getByTestId('page-memory-dropped').count(), 0);
      // Reads leave nothing that a reload would drop: the page goes without a question.
      assert.equal(await closeAsking(page), null);
    } finally {
      await b.close();
    }
  });

  it("labels statements' writes as the page's memory, asks before leaving, and names what a reload dropped", async (t) => {
    if (!(await engineModuleRuns(t, { servicePortFree: false }))) return;
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const page = await openPage(b.context);
      await pasteImport(page, 'staff', 'csv', STAFF_CSV);
      await toastShown(page, /^Imported 5 rows into 'staff'\.$/);
      await keptAll(page);
      for (const sql of ['CREATE TABLE scratch (id INTEGER PRIMARY KEY, v TEXT)', "INSERT INTO scratch (id, v) VALUES (1, 'x')", "INSERT INTO staff (id, name, score) VALUES (6, 'Flo', 2)"]) {
        const read = await run(page, sql);
        assert.match(read.plan, MEMORY_PLAN, sql);
      }
      const held = page.getByTestId('page-memory-work');
      await held.waitFor();
      assert.equal(
        await held.textContent(),
        "Only in this page's memory, dropped when the page reloads or closes: the table 'scratch' on production.quorv, made by SQL statements, and what SQL statements changed in 'staff' on production.quorv. Imported tables and tables made with New table are kept in this browser.",
      );

      assert.equal(await closeAsking(page), 'beforeunload');
      // Staying kept the page and what its memory holds.
      assert.equal(page.isClosed(), false);
      assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM scratch')).cells, ['1']);

      await reload(page);
      await engineTable(page, 'staff').waitFor();
      const dropped = page.getByTestId('page-memory-dropped');
      await dropped.waitFor();
      assert.equal(
        await dropped.evaluate((el) => el.firstChild.textContent),
        "When this page was last left (a reload or a close), it dropped what it held only in its memory: the table 'scratch' on production.quorv, made by SQL statements, and what SQL statements changed in 'staff' on production.quorv. 'staff' is back as kept. Imported tables and tables made with New table are kept in this browser.",
      );
      assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM staff')).cells, ['5']);
      assert.match((await runRead(page, 'SELECT * FROM scratch')).status, /failed/i);
      assert.equal(await closeAsking(page), null);
    } finally {
      await b.close();
    }
  });
});
