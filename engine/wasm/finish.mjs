// Finishes the module's assets in the build folder: the published file names, the licence
// (the project's, then libsodium's) and engine-manifest.json.
// Usage: node finish.mjs <build dir> <repository root> <libsodium LICENSE>
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';

const [buildDir, root, sodiumLicense] = process.argv.slice(2);
const VERSION = '1.0.1';
const TARGET = 'wasm32-unknown-emscripten';

// Emscripten writes its own default export before the appended wrapper; the wrapper's export
// is the module's one.
const raw = readFileSync(join(buildDir, 'quorvel_wasm.raw.js'), 'utf8');
const loaderExport = 'export default createQuorvelModule;';
if (raw.split(loaderExport).length !== 2) throw new Error('finish: the loader export was not found exactly once');
writeFileSync(join(buildDir, 'quorvel_wasm.js'), raw.replace(loaderExport, ''));
copyFileSync(join(buildDir, 'quorvel_wasm.raw.wasm'), join(buildDir, 'quorvel_wasm_bg.wasm'));

const license = readFileSync(join(root, 'LICENSE'), 'utf8').trimEnd() + '\n\n' +
  '-------------------------------------------------------------------------------\n' +
  'libsodium (compiled into quorvel_wasm_bg.wasm)\n\n' +
  readFileSync(sodiumLicense, 'utf8').trimEnd() + '\n';
writeFileSync(join(buildDir, 'LICENSE'), license);

function git(args) {
  try {
    return execFileSync('git', ['-C', root, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}
const head = git(['rev-parse', 'HEAD']);
const status = head === null ? null : git(['status', '--porcelain']);
const sha256 = (file) => createHash('sha256').update(readFileSync(join(buildDir, file))).digest('hex');
const manifest = {
  version: VERSION,
  target: TARGET,
  wasmSha256: sha256('quorvel_wasm_bg.wasm'),
  glueSha256: sha256('quorvel_wasm.js'),
  sourceHead: head === null ? 'unknown' : head.trim(),
  workingTreeDirty: status !== null && status.trim() !== '',
};
writeFileSync(join(buildDir, 'engine-manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
