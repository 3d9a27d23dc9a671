// The native workspace page in headless Chromium (Debian's), served with the engine module from
// build/wasm, against databases written and read by the native engine (quorvel_image_tool).
//
//   node --test e2e/native-workspace.test.mjs     (from studio/web; QUORVEL_IMAGE_TOOL names the
//                                                  native tool, default build/test/engine/...)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const root = resolve(import.meta.dirname, '../../..');
const pageDir = resolve(root, 'studio/web/public/native');
const wasmDir = resolve(root, process.env.QUORVEL_WASM_DIR ?? 'build/wasm');
const imageTool = resolve(root, process.env.QUORVEL_IMAGE_TOOL ?? 'build/test/engine/quorvel_image_tool');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.json': 'application/json',
};

// /native/ from the page's folder, its wasm/ and manifest from the module's build folder.
// Under /locked/ the same files come with a policy that refuses WebAssembly compilation, as the
// desktop window's does.
const LOCKED_POLICY = "default-src 'self'; script-src 'self'; style-src 'self'";

function fileFor(url) {
  let path = decodeURIComponent(new URL(url, 'http://x').pathname);
  if (path.startsWith('/locked/')) path = path.slice('/locked'.length);
  if (path.includes('..')) return null;
  if (path === '/native/engine-manifest.json') return join(wasmDir, 'engine-manifest.json');
  if (path === '/native/wasm/LICENSE') return join(wasmDir, 'LICENSE');
  if (path.startsWith('/native/wasm/')) return join(wasmDir, path.slice('/native/wasm/'.length));
  if (path === '/native/') return join(pageDir, 'index.html');
  if (path.startsWith('/native/')) return join(pageDir, path.slice('/native/'.length));
  return null;
}

let server;
let base;
let context;
let page;
let work;

const tool = (...args) => execFileSync(imageTool, args, { encoding: 'utf8' }).trim();

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'quorvel-workspace-'));
  server = createServer((req, res) => {
    const file = fileFor(req.url);
    let body;
    try {
      body = file && readFileSync(file);
    } catch {
      body = null;
    }
    if (!body) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { 'Content-Type': TYPES[extname(file)] ?? 'text/plain; charset=utf-8' };
    if (req.url.startsWith('/locked/')) headers['Content-Security-Policy'] = LOCKED_POLICY;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  base = `http://127.0.0.1:${server.address().port}`;
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => console.error('[page]', e));
});

after(async () => {
  await context?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const seq = (id) => page.$eval(`#${id}`, (el) => Number(el.dataset.seq));

// Runs the action and waits for the status line's next write; its text and error mark.
async function statusAfter(id, action) {
  const before = await seq(id);
  await action();
  await page.waitForFunction(([i, b]) => Number(document.getElementById(i).dataset.seq) > b, [id, before]);
  return page.$eval(`#${id}`, (el) => ({ text: el.textContent, error: el.classList.contains('error') }));
}

async function ready() {
  await page.waitForSelector('#engine-status[data-engine-ready="true"]', { timeout: 20000 });
}

async function runSql(sql, params = '[]') {
  await page.fill('#sql', sql);
  await page.$eval('#params-area', (d) => { d.open = true; });
  await page.fill('#params', params);
  const status = await statusAfter('sql-status', () => page.click('#run'));
  return { status, result: await page.textContent('#sql-result') };
}

test('the page starts, runs SQL and memory, refuses inside a transaction and moves files', async () => {
  await page.goto(`${base}/native/index.html`);
  await ready();
  assert.match(await page.textContent('#engine-status'), /1\.0\.1/);
  assert.equal(await page.textContent('#storage-status'),
               'New browser workspace. Download backups after important changes.');
  assert.equal(await page.$eval('#run', (b) => b.disabled), false);

  // A new database under a normalised name, the default statement, the example.
  await page.fill('#db-name', '  team notes!  ');
  let status = await statusAfter('sql-status', () => page.click('#new-db'));
  assert.equal(status.text, 'Created team_notes_.quorv.');
  assert.match(await page.textContent('#storage-status'), /^Saved team_notes_\.quorv in this browser \([\d,]+ bytes\)\.$/);
  await page.fill('#db-name', '   ');
  status = await statusAfter('storage-status', () => page.click('#new-db'));
  assert.deepEqual(status, { text: 'Enter a database name', error: true });

  await page.reload();
  await ready();
  await page.fill('#sql', 'CREATE TABLE documents (id INTEGER PRIMARY KEY, content TEXT NOT NULL, embedding VECTOR(2));');
  status = await statusAfter('sql-status', () => page.click('#run'));
  assert.match(status.text, /^Statement ran in \d+\.\d\d ms\.$/);
  assert.deepEqual(JSON.parse(await page.textContent('#sql-result')), { affectedRows: 1 });

  await page.click('#example');
  assert.equal(await page.inputValue('#sql'), 'INSERT INTO documents VALUES (?, ?, ?);');
  assert.equal(await page.inputValue('#params'), '[1,"Engine maintenance guide",[1,0]]');
  assert.equal(await page.$eval('#params-area', (d) => d.open), true);
  status = await statusAfter('sql-status', () => page.keyboard.press('Control+Enter'));
  assert.deepEqual(JSON.parse(await page.textContent('#sql-result')), { affectedRows: 1 });

  // RETURNING makes a lower-case INSERT a query; SQL-looking text stays a value.
  let r = await runSql("insert into documents values (?, ?, ?) returning id, content",
                       '[2, "x\'); DROP TABLE documents; --", [0,1]]');
  assert.match(r.status.text, /^Query returned 1 rows in \d+\.\d\d ms\.$/);
  assert.deepEqual(JSON.parse(r.result), [{ id: 2, content: "x'); DROP TABLE documents; --" }]);
  r = await runSql('SELECT id FROM documents', '{"a":1}');
  assert.deepEqual(r.status, { text: 'Parameters must be a JSON array', error: true });

  // The catalog hides the system tables.
  const catalog = JSON.parse(await page.textContent('#catalog'));
  assert.deepEqual(catalog.map((t) => t.name), ['documents']);

  // Memory: store with and without an embedding, search, refusals before the engine.
  await page.fill('#memory-text', 'The pump needs new seals every spring');
  await page.fill('#memory-embedding', '[1, 0]');
  status = await statusAfter('memory-status', () => page.click('#store-source'));
  assert.match(status.text, /^Source \d+ stored in the QuorvelDB engine\.$/);
  await page.fill('#memory-text', 'Invoices are due within thirty days');
  await page.fill('#memory-embedding', '');
  status = await statusAfter('memory-status', () => page.click('#store-source'));
  assert.equal(status.error, false, status.text);
  for (const bad of ['[]', '[1, null]', 'not json', '{"a":1}']) {
    await page.fill('#memory-embedding', bad);
    status = await statusAfter('memory-status', () => page.click('#search-sources'));
    assert.deepEqual(status, { text: 'Embedding must be a nonempty array of finite numbers', error: true });
  }
  await page.fill('#memory-embedding', '');
  await page.fill('#memory-text', 'pump seals');
  status = await statusAfter('memory-status', () => page.click('#search-sources'));
  assert.match(status.text, /^\d+ sources retrieved · scores are retrieval components, not probabilities\.$/);
  let found = JSON.parse(await page.textContent('#memory-result'));
  assert.equal(found[0].content, 'The pump needs new seals every spring');
  assert.deepEqual(Object.keys(found[0]).slice(0, 4), ['sourceId', 'content', 'namespace', 'session']);
  assert.ok('combined_score' in found[0]);
  await page.fill('#memory-embedding', '[0, 1]');
  await page.fill('#memory-text', '');
  status = await statusAfter('memory-status', () => page.click('#search-sources'));
  assert.equal(status.error, false, status.text);
  await page.fill('#memory-embedding', '');

  // After BEGIN: the notice instead of a save, and the refusals.
  r = await runSql('BEGIN');
  assert.equal(await page.textContent('#storage-status'), 'Transaction open — COMMIT to save, ROLLBACK to discard.');
  assert.equal(await page.textContent('#tx-badge'), 'TRANSACTION OPEN');
  for (const button of ['#new-db', '#open-copy', '#download']) {
    status = await statusAfter('storage-status', () => page.click(button));
    assert.deepEqual(status, { text: 'COMMIT or ROLLBACK before replacing or downloading this database.', error: true });
  }
  await runSql("INSERT INTO documents VALUES (3, 'uncommitted', [1,1])");
  await runSql('ROLLBACK');
  assert.equal(await page.textContent('#tx-badge'), 'AUTOCOMMIT');
  assert.match(await page.textContent('#storage-status'), /^Saved team_notes_\.quorv/);

  // A reload restores the saved copy.
  await page.reload();
  await ready();
  assert.equal(await page.textContent('#storage-status'), 'Restored team_notes_.quorv from browser storage.');
  assert.equal(await page.inputValue('#db-name'), 'team_notes_.quorv');
  r = await runSql('SELECT id FROM documents');
  assert.deepEqual(JSON.parse(r.result), [{ id: 1 }, { id: 2 }]);

  // The download opens natively.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'team_notes_.quorv');
  const downloaded = join(work, 'downloaded.quorv');
  await download.saveAs(downloaded);
  assert.match(await page.textContent('#sql-status'), /^Downloaded team_notes_\.quorv \([\d,]+ bytes\)\.$/);
  assert.deepEqual(JSON.parse(tool('read', downloaded, 'SELECT id, content FROM documents')),
                   [{ columns: ['id', 'content'], values: [{ Integer: 1 }, { Text: 'Engine maintenance guide' }] },
                    { columns: ['id', 'content'], values: [{ Integer: 2 }, { Text: "x'); DROP TABLE documents; --" }] }]);

  // Open .quorv: a native file, the same name again (both kept), an encrypted file, a large file.
  const native = join(work, 'field notes.quorv');
  tool('write', native);
  status = await statusAfter('sql-status', () => page.setInputFiles('#file-input', native));
  assert.equal(status.text, 'Opened native database field_notes.quorv.');
  assert.equal(await page.$eval('#file-input', (i) => i.value), '');
  r = await runSql('SELECT body FROM docs WHERE id = 1');
  assert.deepEqual(JSON.parse(r.result), [{ body: 'written natively' }]);
  status = await statusAfter('sql-status', () => page.setInputFiles('#file-input', native));
  assert.match(status.text, /^Opened native database field_notes-imported-\d+\.quorv\.$/);
  const second = (await page.inputValue('#db-name'));
  await page.fill('#db-name', 'field_notes.quorv');
  status = await statusAfter('sql-status', () => page.click('#open-copy'));
  assert.equal(status.text, 'Opened saved browser copy field_notes.quorv.');
  await page.fill('#db-name', second);
  status = await statusAfter('sql-status', () => page.click('#open-copy'));
  assert.equal(status.text, `Opened saved browser copy ${second}.`);
  await page.fill('#db-name', 'nothing-here');
  status = await statusAfter('storage-status', () => page.click('#open-copy'));
  assert.deepEqual(status, { text: 'No browser copy uses this name. Open a .quorv file or create a new database.', error: true });

  const sealed = join(work, 'sealed.quorv');
  tool('write', sealed, 'correct horse');
  status = await statusAfter('storage-status', () => page.setInputFiles('#file-input', sealed));
  assert.equal(status.error, true);
  assert.match(status.text, /passphrase|encrypt/i);

  const large = join(work, 'large.quorv');
  writeFileSync(large, '');
  truncateSync(large, 50 * 1024 * 1024 + 1);
  status = await statusAfter('storage-status', () => page.setInputFiles('#file-input', large));
  assert.deepEqual(status, { text: 'Use the native SDK for database files larger than 50 MB.', error: true });
  assert.equal(statSync(large).size, 50 * 1024 * 1024 + 1);
});

test('under a policy that refuses WebAssembly the page reports the engine unavailable', async () => {
  const locked = await context.newPage();
  try {
    await locked.goto(`${base}/locked/native/index.html`);
    await locked.waitForFunction(() => /^Engine unavailable: /.test(document.getElementById('engine-status').textContent));
    assert.match(await locked.textContent('#engine-status'), /^Engine unavailable: .*WebAssembly/i);
    assert.equal(await locked.$eval('#engine-status', (el) => el.dataset.engineReady), 'false');
    assert.equal(await locked.$eval('#sql-status', (el) => el.classList.contains('error')), true);
    const enabled = await locked.$$eval('button', (buttons) => buttons.filter((b) => !b.disabled).length);
    assert.equal(enabled, 0);
  } finally {
    await locked.close();
  }
});
