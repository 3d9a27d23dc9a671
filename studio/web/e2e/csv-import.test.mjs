// CSV and SQL-script import in Debian's chromium, on the engine module and on the local service:
// the shared CSV cases (studio/testdata/csv_cases.json, which `quorvel import csv` follows too)
// make the tables, rows and toasts they name, refusals keep the old table, and a ";" inside a
// string stays in its statement.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DEMO_HOST, REPO, engineModuleRuns, freshBrowser, pasteImport, recordToasts, runAndRead, startAssetServer, startTrainer } from './harness.mjs';

const CASES = JSON.parse(readFileSync(join(REPO, 'studio/testdata/csv_cases.json'), 'utf8'));
// The table each case makes, by the rule of the cases' own expectations.
const tableOf = (c) => (c.toast ? /^Imported [\d,]+ rows? into '([^']+)'/.exec(c.toast)[1] : null);

let assets;
let dir;
before(async () => {
  assets = await startAssetServer({ policy: false });
  dir = mkdtempSync(join(tmpdir(), 'quorvel-csv-'));
});
after(() => {
  assets?.stop();
  rmSync(dir, { recursive: true, force: true });
});

// Runs one statement in the workbench once no other runs; what the user sees once it finished.
async function run(page, sql) {
  await page.getByRole('tab', { name: 'SQL Workbench' }).click();
  await page.getByTestId('result-running').waitFor({ state: 'detached' });
  return runAndRead(page, sql, 60000);
}

// A case's rows as the grid shows them: the empty value of a number column is NULL in the engine.
function cellsOf(c) {
  const types = c.columns.map((col) => col.split(' ')[1]);
  return c.rows.flatMap((row) => row.map((v, i) => (v === '' && types[i] !== 'TEXT' ? 'NULL' : String(v))));
}

const lastToast = (page) => page.evaluate(() => window.__toasts.at(-1));
async function toastCount(page) {
  return page.evaluate(() => window.__toasts.length);
}
async function nextToast(page, before) {
  await page.waitForFunction((n) => window.__toasts.length > n, before, { timeout: 60000 });
  return lastToast(page);
}

// Imports `text` as the file `name` through the file chooser; the toast it ends with.
let files = 0;
async function importFile(page, name, text) {
  const folder = join(dir, String(++files));
  mkdirSync(folder);
  writeFileSync(join(folder, name), text);
  const seen = await toastCount(page);
  await page.getByTestId('import-file').setInputFiles(join(folder, name));
  return nextToast(page, seen);
}

// A CSV whose read pieces (128 KiB each) are cut inside a quoted field with a line break (between
// its CR and LF), between the CR and LF that end a row, inside a two-byte and inside a four-byte
// UTF-8 character. Answers the text and what the cut rows must hold.
const PIECE = 128 * 1024;
function piecesCsv() {
  const parts = ['\uFEFFid,note,city\r\n'];
  let bytes = Buffer.byteLength(parts[0]);
  let id = 0;
  const add = (s) => {
    parts.push(s);
    bytes += Buffer.byteLength(s);
  };
  // Plain rows, then one padded row, so that exactly `target` bytes are written.
  const fillTo = (target) => {
    while (target - bytes > 300) add(`${++id},"plain ${id}, quoted",Ipoh\r\n`);
    const head = `${++id},`;
    const tail = ',Ipoh\r\n';
    add(head + 'x'.repeat(target - bytes - head.length - tail.length) + tail);
  };
  const special = {};
  // A row (made from its id) placed so that the piece at `boundary` ends `back` bytes after the
  // start of `cut` in it (its id is known to within a few rows, of the same number of digits).
  const at = (boundary, row, cut, back, expect) => {
    const before = (n) => Buffer.byteLength(row(n).slice(0, row(n).indexOf(cut))) + back;
    fillTo(boundary - 1000);
    fillTo(boundary - before(id + 2));
    add(row(++id));
    assert.equal(bytes - Buffer.byteLength(row(id)) + before(id), boundary);
    special[id] = expect;
  };
  at(PIECE, (n) => `${n},"line one\r\nline ""two"", end",Kota\r\n`, 'line one\r', 'line one\r'.length, ['line one\r\nline "two", end', 'Kota']);
  at(2 * PIECE, (n) => `${n},ends,Melaka\r\n`, 'Melaka\r', 'Melaka\r'.length, ['ends', 'Melaka']);
  // A cut inside a character falls after its first byte (ó is C3 B3) or its second (🙂 is F0 9F 99 82).
  at(3 * PIECE, (n) => `${n},"Kraków",Kraków\r\n`, 'ó', 1, ['Kraków', 'Kraków']);
  at(4 * PIECE, (n) => `${n},smile 🙂,🙂\r\n`, '🙂', 2, ['smile 🙂', '🙂']);
  for (let k = 0; k < 10; k++) add(`${++id},last,Ipoh\r\n`);
  return { text: parts.join(''), rows: id, special };
}

async function everyCase(page, engine) {
  for (const c of CASES) {
    const table = tableOf(c);
    const old = table ?? c.table;
    if (c.replaces !== undefined) {
      await run(page, `DROP TABLE IF EXISTS ${old}`);
      await run(page, `CREATE TABLE ${old} (id INTEGER PRIMARY KEY, old TEXT)`);
      const values = Array.from({ length: c.replaces }, (_, i) => `(${i + 1}, 'x')`).join(', ');
      assert.match((await run(page, `INSERT INTO ${old} VALUES ${values}`)).status, /^Query finished/, c.name);
    }
    // The file is named after the case's table: "2024 sales.csv" and the like.
    const toast = await importFile(page, `${c.table}.csv`, c.csv);
    if (c.error !== undefined) {
      assert.equal(toast, `Import failed: ${c.error}`, `${engine}: ${c.name}`);
      if (c.replaces !== undefined) {
        // Nothing was imported: the old table stays with its rows.
        assert.deepEqual((await run(page, `SELECT COUNT(*) AS n, MIN(old) AS o FROM ${old}`)).cells, [String(c.replaces), 'x'], c.name);
      }
      continue;
    }
    assert.equal(toast, c.toast, `${engine}: ${c.name}`);
    const shown = await run(page, `SELECT * FROM ${table}`);
    assert.match(shown.status, /^Query finished/, c.name);
    assert.deepEqual(shown.cells, cellsOf(c), `${engine}: ${c.name}`);
  }

  // A file of several read pieces, cut inside quotes, line breaks and characters: every row whole.
  const big = piecesCsv();
  assert.equal(await importFile(page, 'pieces.csv', big.text), `Imported ${big.rows.toLocaleString('en-US')} rows into 'pieces'.`, engine);
  assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM pieces')).cells, [String(big.rows)], engine);
  for (const [id, cells] of Object.entries(big.special)) {
    assert.deepEqual((await run(page, `SELECT note, city FROM pieces WHERE id = ${id}`)).cells, cells, `${engine}: row ${id}`);
  }

  // SQL scripts, pasted and as a file: a ";" inside a string, a comment and a doubled quote.
  const script = "-- greetings; two rows\nCREATE TABLE greet (id INTEGER PRIMARY KEY, msg TEXT);\nINSERT INTO greet VALUES (1, 'Hello; world');\n/* one more; */ INSERT INTO greet VALUES (2, 'it''s; fine');\n";
  let seen = await toastCount(page);
  await pasteImport(page, 'script', 'sql', script);
  assert.equal(await nextToast(page, seen), 'Ran 3 SQL statements.', engine);
  assert.deepEqual((await run(page, 'SELECT msg FROM greet ORDER BY id')).cells, ['Hello; world', "it's; fine"]);
  const more = "INSERT INTO greet VALUES (3, 'a;b'); DELETE FROM greet WHERE msg = 'it''s; fine';";
  assert.equal(await importFile(page, 'more.sql', more), 'Ran 2 SQL statements.', engine);
  assert.deepEqual((await run(page, 'SELECT msg FROM greet ORDER BY id')).cells, ['Hello; world', 'a;b']);
}

describe('CSV and script import', () => {
  it('engine module: the shared CSV cases, refusals and scripts', async (t) => {
    if (!(await engineModuleRuns(t, { servicePortFree: false }))) return;
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      // Not the loopback host: the page runs its SQL on the module, whatever listens on 3020.
      const page = await b.context.newPage();
      await page.goto(`http://${DEMO_HOST}:${assets.port}/`);
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await everyCase(page, 'module');
      assert.equal(await page.getByTestId('source-badge').textContent(), 'wasm');
    } finally {
      await b.close();
    }
  });

  it('local service: the shared CSV cases, refusals and scripts', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const page = await b.context.newPage();
      await page.goto('http://127.0.0.1:3020/');
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await everyCase(page, 'service');
      assert.equal(await page.getByTestId('source-badge').textContent(), 'native');
    } finally {
      await b.close();
      await service.stop();
    }
  });
});
