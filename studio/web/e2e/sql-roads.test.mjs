// Where the workbench's SQL runs, one page per back end: the engine module, the local service,
// the demo interpreter under the window policy, and the desktop window's bridge. On each, a
// statement runs once, on one engine, and a failure shows as a failure.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DEMO_HOST, REPO, STAFF_CSV, engineModuleRuns, freshBrowser, pasteImport, recordToasts, runAndRead as run, startAssetServer, toastShown } from './harness.mjs';

let policed;
let open;
before(async () => {
  [policed, open] = await Promise.all([startAssetServer({ policy: true }), startAssetServer({ policy: false })]);
});
after(() => {
  policed?.stop();
  open?.stop();
});

async function openStudio(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  return page;
}

// Waits until no statement runs (choosing a table runs one of its own).
const settled = (page) => page.getByTestId('result-running').waitFor({ state: 'detached' });

const FINISHED = /^Query finished\. [\d,]+ rows? returned/;

describe('the SQL roads of the workbench', () => {
  it('engine module: every text of the route table runs on its entry; a failure is a failure', async (t) => {
    if (!(await engineModuleRuns(t))) return;
    const b = await freshBrowser();
    try {
      const page = await openStudio(b.context, `http://127.0.0.1:${open.port}/`);
      const table = readFileSync(join(REPO, 'engine/testdata/statement_routes.txt'), 'utf8')
        .split('\n')
        .filter((l) => l !== '' && !l.startsWith('#'))
        .map((l) => l.slice(l.indexOf(' ') + 1));
      for (const sql of table) {
        const r = await run(page, sql);
        assert.match(r.status, FINISHED, sql);
        assert.equal(r.source, 'wasm', sql);
      }
      const grouped = await run(page, 'SELECT grp, COUNT(*) AS n FROM t GROUP BY grp');
      assert.equal(grouped.rows, 2);
      const failed = await run(page, 'SELECT * FROM no_such_table');
      assert.equal(failed.status, "Statement failed: Table 'no_such_table' does not exist");
      assert.equal(failed.rows, 0, 'the previous grid is gone');
    } finally {
      await b.close();
    }
  });

  it('engine module: an Import before any statement, a refused one, the picker and a failing script', async (t) => {
    if (!(await engineModuleRuns(t, { servicePortFree: false }))) return;
    const dir = mkdtempSync(join(tmpdir(), 'quorvel-import-'));
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      // A host that is not the loopback one: the page runs its SQL on the module, no service asked.
      const page = await openStudio(b.context, `http://${DEMO_HOST}:${open.port}/`);
      const csv = join(dir, 'staff.csv');
      writeFileSync(csv, STAFF_CSV);
      await page.getByTestId('import-file').setInputFiles(csv);
      assert.deepEqual(await toastShown(page, /staff/), ["Imported 5 rows into 'staff'."]);
      await page.getByTestId('engine-table-list').locator('[data-table="staff"]').waitFor();
      await settled(page);
      const empty = await run(page, 'SELECT id, score FROM staff WHERE score IS NULL');
      assert.deepEqual([empty.source, empty.cells], ['wasm', ['2', 'NULL']]);

      // Named like the table and refused by the engine: the failure alone, and the old rows stay.
      writeFileSync(csv, 'id,name,score\n1,X,1.5\n2,Y,abc\n');
      await page.getByTestId('import-file').setInputFiles(csv);
      await toastShown(page, /^Could not create 'staff'/);
      assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM staff')).cells, ['5']);
      const toasts = await page.evaluate(() => window.__toasts);
      assert.deepEqual(toasts.slice(1), ["Could not create 'staff' in the engine: Constraint violation: staff.score: Cannot convert text 'abc' to REAL"]);

      // Each name of the picker is its own database, and the top bar names the one SQL uses.
      await page.getByLabel('Active database').selectOption('research_data.quorv');
      await page.getByTestId('active-db').getByText('research_data.quorv').waitFor();
      await page.getByTestId('engine-table-list').getByText('No tables yet').waitFor();
      assert.equal((await run(page, 'SELECT * FROM staff')).status, "Statement failed: Table 'staff' does not exist");
      await run(page, 'CREATE TABLE notes (id INTEGER PRIMARY KEY)');
      await page.getByLabel('Active database').selectOption('production.quorv');
      await page.getByTestId('active-db').getByText('production.quorv').waitFor();
      await page.getByTestId('engine-table-list').locator('[data-table="staff"]').waitFor();
      assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM staff')).cells, ['5']);
      assert.equal((await run(page, 'SELECT * FROM notes')).status, "Statement failed: Table 'notes' does not exist");

      // A script of five statements, two of which fail: every statement runs and both failures show.
      await pasteImport(page, 'script', 'sql', 'CREATE TABLE s5 (id INTEGER PRIMARY KEY);\nINSERT INTO s5 VALUES (1);\nINSERT INTO s5 VALUES (1);\nSELECT * FROM nowhere;\nINSERT INTO s5 VALUES (2)');
      assert.equal((await toastShown(page, /^Ran /)).at(-1), 'Ran 5 SQL statements; 2 failed.');
      const failures = await page.getByTestId('script-failures').locator('li').evaluateAll((els) => els.map((e) => [e.dataset.statement, e.querySelector('code').textContent, e.querySelector('.status-failed').textContent]));
      assert.deepEqual(failures.map((f) => f.slice(0, 2)), [['3', 'INSERT INTO s5 VALUES (1)'], ['4', 'SELECT * FROM nowhere']]);
      assert.match(failures[0][2], /^Statement failed: Constraint violation: .*s5\.id/);
      assert.equal(failures[1][2], "Statement failed: Table 'nowhere' does not exist");
      assert.deepEqual((await run(page, 'SELECT id FROM s5 ORDER BY id')).cells, ['1', '2']);
      assert.equal(await page.getByTestId('script-failures').count(), 0, 'the next statement clears the list');
    } finally {
      await b.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('local service: a statement with no answer in 5 s fails there and runs nowhere else', async (t) => {
    const hits = [];
    const service = createServer((req, res) => {
      hits.push(`${req.method} ${req.url}`);
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
      if (req.method === 'OPTIONS') return res.end();
      res.setHeader('Content-Type', 'application/json');
      if (req.url.split('?')[0] === '/api/system-specs') return res.end('{"totalRamGb":8,"cpuCores":2}');
      if (req.url === '/api/quorvel/query') {
        let body = '';
        req.on('data', (d) => (body += d));
        req.on('end', () => {
          const { sql } = JSON.parse(body);
          if (sql.startsWith('SELECT * FROM big')) return; // never answers
          if (sql.includes('no_such_table')) {
            res.statusCode = 422;
            return res.end(JSON.stringify({ error: "Table 'no_such_table' does not exist" }));
          }
          res.end(JSON.stringify({ type: 'query', rows: [{ grp: 'x', n: 2 }] }));
        });
        return;
      }
      res.statusCode = 404;
      res.end('{}');
    });
    const listening = await new Promise((r) => {
      service.once('error', () => r(false));
      service.listen(3020, '127.0.0.1', () => r(true));
    });
    if (!listening) {
      t.skip('port 3020 is in use');
      return;
    }
    const b = await freshBrowser();
    try {
      const page = await openStudio(b.context, `http://127.0.0.1:${open.port}/`);
      assert.equal((await run(page, 'SELECT grp, COUNT(*) AS n FROM t GROUP BY grp')).source, 'native');
      const failed = await run(page, 'SELECT * FROM no_such_table');
      assert.deepEqual([failed.status, failed.rows], ["Statement failed: Table 'no_such_table' does not exist", 0]);

      await page.getByLabel('SQL editor').fill('SELECT * FROM big JOIN big b2');
      await page.getByLabel('SQL editor').press('Control+Enter');
      await page.getByTestId('result-running').getByText('Running the statement…').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Run Query' }).isDisabled(), true);
      // The service never answers: the page's own time-out ends the statement, however long that takes here.
      await page.getByText('Statement failed: The local service did not answer within 5 seconds; the statement may still be running there').waitFor({ timeout: 60000 });
      assert.equal(await page.getByTestId('source-badge').textContent(), 'native');
      assert.equal(await page.locator('.tv-row').count(), 0);
      assert.equal(hits.filter((h) => h === 'POST /api/quorvel/query').length, 3, hits.join(', '));
      // More than 5 s later the page still runs on the service it chose, without asking again.
      assert.equal((await run(page, 'SELECT grp, COUNT(*) AS n FROM t GROUP BY grp')).source, 'native');
      assert.deepEqual(hits.filter((h) => h.startsWith('GET /api/system-specs')), ['GET /api/system-specs?runner=0']);
    } finally {
      await b.close();
      await new Promise((r) => service.close(r));
    }
  });

  it('window policy host: the demo interpreter fails what it cannot run and labels its samples', async () => {
    const b = await freshBrowser();
    try {
      const page = await openStudio(b.context, `http://${DEMO_HOST}:${policed.port}/`);
      for (const sql of ['SELECT * FROM no_such_table', 'UPDATE world_economic_indicators SET year = 1', 'GRAPH SHORTEST_PATH FROM 1 TO 2']) {
        const r = await run(page, sql);
        assert.match(r.status, /^Statement failed: /, sql);
        assert.equal(r.rows, 0, sql);
        assert.equal(r.source, 'client', sql);
      }
      const grouped = await run(page, 'SELECT region, COUNT(*) FROM world_economic_indicators GROUP BY region');
      assert.match(grouped.status, FINISHED);
      assert.match(grouped.plan, /^SAMPLE DATA \(demo interpreter\)/);
      await run(page, 'CREATE TABLE k (id INTEGER PRIMARY KEY, title TEXT NOT NULL)');
      assert.match((await run(page, "INSERT INTO k VALUES (1, 'a'), (2, 'b')")).status, FINISHED);
      assert.equal((await run(page, "INSERT INTO k VALUES (2, 'again')")).status,
                   'Statement failed: Constraint violation: UNIQUE constraint failed: k.id (key 2 already exists)');
      // The window offers no link to the workspace page where it cannot run, and the editor keeps six lines.
      await page.setViewportSize({ width: 960, height: 640 });
      const lines = await page.getByLabel('SQL editor').evaluate((el) => el.clientHeight / parseFloat(getComputedStyle(el).lineHeight));
      assert.ok(lines >= 6, `the editor shows ${lines} lines`);
    } finally {
      await b.close();
    }
  });

  it('desktop window: the page opens ":memory:" and sends every workbench text to the window', async () => {
    const b = await freshBrowser();
    try {
      await b.context.addInitScript(() => {
        window.__calls = [];
        window.__QUORVEL_IPC__ = {
          invoke: async (command, args) => {
            // The page asks whether a transaction is open as it loads and after a refusal; none is.
            if (command === 'transaction_open') return false;
            window.__calls.push({ command, args });
            if (command === 'open_database') return 'Connected to QuorvelDB';
            if (command === 'list_tables') return [{ name: '__sys_memory', columns: [] }, { name: 't', columns: [{ name: 'grp', data_type: 'Text', primary_key: false, not_null: false }] }];
            if (args.sql.includes('no_such_table')) throw new Error("Table 'no_such_table' does not exist");
            const rows = '[{"columns":["grp","n"],"values":[{"Text":"x"},{"Integer":2}]},{"columns":["grp","n"],"values":[{"Text":"y"},{"Integer":1}]}]';
            // The workbench asks for its rows to be held; a small answer comes whole.
            if (command === 'run_sql_held') return args.sql.startsWith('SELECT') ? { answer: rows } : { status: 'success', affected_rows: 3 };
            if (args.sql.startsWith('SELECT')) return rows;
            return '{"status":"success","affected_rows":3}';
          },
        };
      });
      const page = await openStudio(b.context, `http://${DEMO_HOST}:${policed.port}/`);
      const grouped = await run(page, 'SELECT grp, COUNT(*) AS n FROM t GROUP BY grp');
      assert.deepEqual([grouped.source, grouped.rows], ['native', 2]);
      assert.match(grouped.status, /^Query finished\. 2 rows/);
      const failed = await run(page, 'SELECT * FROM no_such_table');
      assert.deepEqual([failed.status, failed.rows], ["Statement failed: Table 'no_such_table' does not exist", 0]);
      assert.equal(await page.getByTestId('active-db').textContent(), ':memory:');
      assert.equal(await page.getByText('Download Native →').count(), 0);
      // The side panel lists the engine's tables apart from the page's samples.
      await page.getByTestId('engine-table-list').locator('[data-table="t"]').waitFor();
      await page.getByRole('tab', { name: 'Data Inventory' }).click();
      assert.equal(await page.getByText('Open native workspace ↗').count(), 0);

      await page.getByRole('button', { name: 'New database' }).click();
      await page.getByLabel('Database Filename:').fill('notes.quorv');
      await page.getByRole('button', { name: 'Open or create' }).click();
      await page.getByTestId('active-db').getByText('notes.quorv').waitFor();
      // The catalog listings and the inventory's row counts aside, these are the user's texts.
      const calls = (await page.evaluate(() => window.__calls)).filter((c) => c.command !== 'list_tables' && !c.args.sql?.startsWith('SELECT COUNT(*) AS n FROM '));
      assert.deepEqual(calls.map((c) => c.command), ['open_database', 'run_sql_held', 'run_sql_held', 'open_database']);
      assert.deepEqual([calls[0].args, calls[3].args], [{ path: ':memory:' }, { path: 'notes.quorv' }]);
    } finally {
      await b.close();
    }
  });
});
