// Shared set-up of the module's Node tests: the globals Emscripten's loader reads under Node and
// the built assets (QUORVEL_WASM_DIR, default build/wasm).
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { dirname, join, resolve } from 'node:path';

globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = dirname(fileURLToPath(import.meta.url));

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = resolve(root, process.env.QUORVEL_WASM_DIR || 'build/wasm');
export const wasmBytes = () => readFileSync(join(buildDir, 'quorvel_wasm_bg.wasm'));
export const loadGlue = () => import(pathToFileURL(join(buildDir, 'quorvel_wasm.js')).href);

// The module, initialised synchronously from the file's bytes.
export async function loadModule() {
  const mod = await loadGlue();
  mod.initSync(wasmBytes());
  return mod;
}

// Runs body and returns the Error it threw; fails when it throws nothing or a non-Error.
export function thrown(body) {
  try {
    body();
  } catch (e) {
    if (!(e instanceof Error)) throw new Error(`threw a non-Error: ${String(e)}`);
    return e;
  }
  throw new Error('expected a throw');
}
