// The page reaches the engine module only through the loader in src/engine/wasmEngine.ts, run in
// the result worker where one starts (src/engine/wasmRemote.ts). Until that file exists the module
// simply counts as unavailable.
import type { QueryResult, StudioTable } from '../types';
import type { KeepOutcome, RestoreReport } from '../engine/keptTables';

export interface WasmEngineApi {
  loadWasmEngine(): Promise<boolean>;
  isWasmEngineLoaded(): boolean;
  /** Runs one SQL text on the module's database of that name (the page's first one without). */
  runSqlOnWasm(sql: string, db?: string): QueryResult | Promise<QueryResult>;
  /** As runSqlOnWasm, with a query's rows kept by the result holder (QueryResult.held). */
  runSqlHeld?(sql: string, db?: string): Promise<QueryResult>;
  /**
   * The QuorvelWasm object of the database of that name (the page's first one without), or null.
   * In the worker its operations answer promises: callers await them.
   */
  getWasmEngine?(db?: string): unknown;
  /** Keeps a table of the module's database `db` in this browser's storage, as the module holds it now. */
  keepTable?(db: string, schema: StudioTable): Promise<KeepOutcome>;
  /** What loading the kept tables into the module at start came to, once it is over. */
  restored?(): Promise<RestoreReport>;
}

const found = import.meta.glob<Partial<WasmEngineApi>>('../engine/wasmEngine.ts', { eager: true });
const loader: Partial<WasmEngineApi> = Object.values(found)[0] ?? {};
const remote = import.meta.glob<{ remoteWasmEngine?: () => WasmEngineApi }>('../engine/wasmRemote.ts', { eager: true });
const makeRemote = Object.values(remote)[0]?.remoteWasmEngine;

const unavailable: WasmEngineApi = {
  loadWasmEngine: async () => false,
  isWasmEngineLoaded: () => false,
  runSqlOnWasm: () => {
    throw new Error('engine module unavailable');
  },
  getWasmEngine: () => null,
};

const hasLoader =
  typeof loader.loadWasmEngine === 'function' && typeof loader.isWasmEngineLoaded === 'function' && typeof loader.runSqlOnWasm === 'function';
// A browser page runs the module in the worker; elsewhere (unit tests) it runs here.
const inBrowser = typeof Worker !== 'undefined' && typeof document !== 'undefined';
let api: WasmEngineApi | null = hasLoader ? (inBrowser && makeRemote ? null : (loader as WasmEngineApi)) : unavailable;

export function wasmEngine(): WasmEngineApi {
  if (!api) api = makeRemote!();
  return api;
}

/** Tests put a stub module in place of the loader. */
export function setWasmEngineForTests(stub: WasmEngineApi | null): void {
  api = stub ?? unavailable;
}
