// For tests: the engine module built by scripts/build-wasm.sh into build/wasm (tests run from
// studio/web), loaded in Node as the page loads it.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import type { EngineModule } from './wasmEngine';

export const buildDir = resolve(process.cwd(), '../../build/wasm');

export async function realModule(): Promise<EngineModule> {
  const g = globalThis as Record<string, unknown>;
  g.require ??= createRequire(import.meta.url);
  g.__dirname ??= buildDir;
  // The built script lies outside the app's root; Vite's runner reaches it by a literal path.
  // @ts-expect-error the generated script has no type declarations
  const mod = (await import('../../../../build/wasm/quorvel_wasm.js')) as unknown as EngineModule;
  const bytes = readFileSync(resolve(buildDir, 'quorvel_wasm_bg.wasm'));
  return { ...mod, default: () => mod.default(bytes) };
}
