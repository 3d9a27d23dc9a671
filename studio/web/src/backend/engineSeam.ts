// The page reaches the engine module only through the loader in src/engine/wasmEngine.ts.
// Until that file exists the module simply counts as unavailable.
import type { QueryResult } from '../types';

export interface WasmEngineApi {
  loadWasmEngine(): Promise<boolean>;
  isWasmEngineLoaded(): boolean;
  /** Runs one SQL text on the module's database of that name (the page's first one without). */
  runSqlOnWasm(sql: string, db?: string): QueryResult | Promise<QueryResult>;
  /** The QuorvelWasm object of the database of that name (the page's first one without), or null. */
  getWasmEngine?(db?: string): unknown;
}

const found = import.meta.glob<Partial<WasmEngineApi>>('../engine/wasmEngine.ts', { eager: true });
const loader: Partial<WasmEngineApi> = Object.values(found)[0] ?? {};

const unavailable: WasmEngineApi = {
  loadWasmEngine: async () => false,
  isWasmEngineLoaded: () => false,
  runSqlOnWasm: () => {
    throw new Error('engine module unavailable');
  },
  getWasmEngine: () => null,
};

let api: WasmEngineApi =
  typeof loader.loadWasmEngine === 'function' && typeof loader.isWasmEngineLoaded === 'function' && typeof loader.runSqlOnWasm === 'function'
    ? (loader as WasmEngineApi)
    : unavailable;

export function wasmEngine(): WasmEngineApi {
  return api;
}

/** Tests put a stub module in place of the loader. */
export function setWasmEngineForTests(stub: WasmEngineApi | null): void {
  api = stub ?? unavailable;
}
