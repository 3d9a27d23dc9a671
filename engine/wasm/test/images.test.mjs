// Database files cross between the native engine and the module: files written natively open in
// the module (plain and encrypted), and the module's exports open natively.
// The native side is quorvel_image_tool (QUORVEL_IMAGE_TOOL, default build/test/engine/...).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { loadModule, root, thrown } from './harness.mjs';

const { QuorvelWasm } = await loadModule();
const imageTool = resolve(root, process.env.QUORVEL_IMAGE_TOOL ?? 'build/test/engine/quorvel_image_tool');
const work = mkdtempSync(join(tmpdir(), 'quorvel-images-'));
after(() => rmSync(work, { recursive: true, force: true }));

const tool = (...args) => execFileSync(imageTool, args, { encoding: 'utf8' }).trim();
const NATIVE_ROWS = JSON.stringify([
  { columns: ['id', 'body'], values: [{ Integer: 1 }, { Text: 'written natively' }] },
  { columns: ['id', 'body'], values: [{ Integer: 2 }, { Text: 'second row' }] },
]);

test('a plain native file opens in the module and its export opens natively', () => {
  const file = join(work, 'plain.quorv');
  tool('write', file);
  const db = QuorvelWasm.import_bytes(readFileSync(file));
  try {
    assert.equal(db.query_json('SELECT id, body FROM docs'), NATIVE_ROWS);
    db.execute("INSERT INTO docs VALUES (3, 'added in the module', [1,1])");
    db.remember('a memory made in the module');
    const out = join(work, 'from-module.quorv');
    writeFileSync(out, db.export_bytes());
    // The native open also loads the memory row the module wrote.
    assert.equal(tool('read', out, 'SELECT body FROM docs WHERE id = 3'),
                 JSON.stringify([{ columns: ['body'], values: [{ Text: 'added in the module' }] }]));
    const reopened = QuorvelWasm.import_bytes(readFileSync(out));
    assert.match(reopened.recall_json('module', 5), /a memory made in the module/);
    reopened.free();
  } finally {
    db.free();
  }
});

test('an encrypted native file opens with its passphrase only, and stays encrypted', () => {
  const file = join(work, 'sealed.quorv');
  tool('write', file, 'correct horse');
  const bytes = readFileSync(file);
  assert.match(thrown(() => QuorvelWasm.import_bytes(bytes)).message, /^Database is encrypted: encryption key required to open$/);
  assert.match(thrown(() => QuorvelWasm.import_encrypted_bytes(bytes, 'wrong horse')).message,
               /^Decryption failed for page 1/);
  const db = QuorvelWasm.import_encrypted_bytes(bytes, 'correct horse');
  try {
    assert.equal(db.query_json('SELECT id, body FROM docs'), NATIVE_ROWS);
    db.execute("INSERT INTO docs VALUES (3, 'sealed again', [0,0])");
    const out = join(work, 'sealed-again.quorv');
    const exported = db.export_bytes();
    writeFileSync(out, exported);
    assert.equal(Buffer.from(exported).indexOf('sealed again'), -1);
    assert.equal(tool('read', out, 'SELECT body FROM docs WHERE id = 3', 'correct horse'),
                 JSON.stringify([{ columns: ['body'], values: [{ Text: 'sealed again' }] }]));
    assert.throws(() => tool('read', out, 'SELECT 1', 'wrong horse'));
  } finally {
    db.free();
  }
});
