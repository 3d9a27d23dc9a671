// The native workspace page in headless Chromium (Debian's), served by the shell's own test server
// (serve_assets, the embedded set with the window's routing and headers) against databases
// written and read by the native engine (quorvel_image_tool).
//
//   node --test e2e/native-workspace.test.mjs     (from studio/web; QUORVEL_SERVE_ASSETS names the
//                                                  server, QUORVEL_IMAGE_TOOL the native tool)
// The embedded set holds /native/ when the studio was built after `scripts/web.sh build`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { REPO, startAssetServer } from './harness.mjs';

const imageTool = resolve(REPO, process.env.QUORVEL_IMAGE_TOOL ?? 'build/test/engine/quorvel_image_tool');

// `open` serves without the content policy, as a browser tab would get the page; `locked` with
// the window's policy, whose scripts refuse WebAssembly compilation.
let open;
let locked;
let base;
let context;
let page;
let work;

const tool = (...args) => execFileSync(imageTool, args, { encoding: 'utf8' }).trim();

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'quorvel-workspace-'));
  [open, locked] = await Promise.all([startAssetServer({ policy: false }), startAssetServer({ policy: true })]);
  base = `http://127.0.0.1:${open.port}`;
  // Unknown paths fall back to the app's index, so a set without the page shows up here.
  const script = await fetch(`${base}/native/workspace.js`);
  assert.match(script.headers.get('content-type') ?? '', /^text\/javascript/,
               'the embedded set lacks /native/: run scripts/web.sh build, then build the studio');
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
  open?.stop();
  locked?.stop();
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
  // The module comes as application/wasm (streaming compilation needs it) and the manifest as JSON.
  for (const [path, type] of [['/native/wasm/quorvel_wasm_bg.wasm', 'application/wasm'],
                              ['/native/engine-manifest.json', 'application/json']]) {
    const r = await fetch(`${base}${path}`, { method: 'HEAD' });
    assert.equal(r.status, 200, path);
    assert.equal(r.headers.get('content-type'), type, path);
  }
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
  assert.match(r.status.text, /^Query returned 1 row in \d+\.\d\d ms\.$/);
  assert.deepEqual(JSON.parse(r.result), [{ id: 2, content: "x'); DROP TABLE documents; --" }]);
  // A ";" inside a string is part of the statement.
  r = await runSql("INSERT INTO documents VALUES (3, 'Hello; world', NULL)");
  assert.deepEqual(JSON.parse(r.result), { affectedRows: 1 });
  r = await runSql('SELECT content FROM documents WHERE id = 3');
  assert.deepEqual(JSON.parse(r.result), [{ content: 'Hello; world' }]);
  await runSql('DELETE FROM documents WHERE id = 3');
  r = await runSql('SELECT id FROM documents', '{"a":1}');
  assert.deepEqual(r.status, { text: 'Parameters must be a JSON array', error: true });

  // GRAPH reads are queries here as on every road; a failure says so and clears the last answer.
  await runSql('GRAPH INSERT NODE 1 LABEL Doc');
  r = await runSql('GRAPH TRAVERSE FROM 1');
  assert.match(r.status.text, /^Query returned 1 row in \d+\.\d\d ms\.$/);
  r = await runSql('SELECT * FROM no_such_table');
  assert.deepEqual(r, { status: { text: "Statement failed: Table 'no_such_table' does not exist", error: true }, result: '' });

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
  assert.match(status.text, /^(?:1 source|[\d,]+ sources) retrieved · scores are retrieval components, not probabilities\.$/);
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
  const lockedPage = await context.newPage();
  try {
    await lockedPage.goto(`http://127.0.0.1:${locked.port}/native/index.html`);
    await lockedPage.waitForFunction(() => /^Engine unavailable: /.test(document.getElementById('engine-status').textContent));
    assert.equal(await lockedPage.textContent('#engine-status'),
                 'Engine unavailable: WebAssembly compilation refused by the content-security policy');
    assert.equal(await lockedPage.$eval('#engine-status', (el) => el.dataset.engineReady), 'false');
    assert.equal(await lockedPage.$eval('#sql-status', (el) => el.classList.contains('error')), true);
    const enabled = await lockedPage.$$eval('button', (buttons) => buttons.filter((b) => !b.disabled).length);
    assert.equal(enabled, 0);
  } finally {
    await lockedPage.close();
  }
});
