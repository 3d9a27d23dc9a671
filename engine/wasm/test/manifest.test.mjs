// The assets beside the module: the manifest names the files it was built with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, root } from './harness.mjs';

const sha256 = (file) => createHash('sha256').update(readFileSync(join(buildDir, file))).digest('hex');

test('the manifest holds its keys in order and the hashes of the two files', () => {
  const manifest = JSON.parse(readFileSync(join(buildDir, 'engine-manifest.json'), 'utf8'));
  assert.deepEqual(Object.keys(manifest),
                   ['version', 'target', 'wasmSha256', 'glueSha256', 'sourceHead', 'workingTreeDirty']);
  assert.equal(manifest.version, '1.0.1');
  assert.equal(manifest.target, 'wasm32-unknown-emscripten');
  assert.equal(manifest.wasmSha256, sha256('quorvel_wasm_bg.wasm'));
  assert.equal(manifest.glueSha256, sha256('quorvel_wasm.js'));
  assert.match(manifest.sourceHead, /^([0-9a-f]{40}|unknown)$/);
  assert.equal(typeof manifest.workingTreeDirty, 'boolean');
});

test('the licence is the project licence followed by libsodium\'s', () => {
  const license = readFileSync(join(buildDir, 'LICENSE'), 'utf8');
  const project = readFileSync(join(root, 'LICENSE'), 'utf8').trimEnd();
  assert.ok(license.startsWith(project));
  assert.ok(license.indexOf('MIT License') < license.indexOf('ISC License'));
});
