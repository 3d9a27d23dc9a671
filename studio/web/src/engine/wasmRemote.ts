// The engine module in the result worker: the page's loader, SQL routing and database objects
// answer through messages, so a long statement runs while the page keeps taking input. A database
// object's operations answer promises here (the worker runs them).
import type { QueryResult, Row } from '../types';
import type { WasmEngineApi } from '../backend/engineSeam';
import { callHost, heldQueryResult } from '../backend/resultClient';
import { bareRow } from '../data/storage';
import { ENGINE_SCRIPT_PATH, FIRST_DATABASE } from './wasmEngine';

// Rows come back from the worker with the ordinary prototype: any column name must stay plain.
const bareRows = (rows: readonly Row[]): Row[] => rows.map((r) => bareRow(r));

/** A stand-in for one database object: every operation is a call into the worker. */
function remoteObject(db: string | undefined): unknown {
  return new Proxy(
    {},
    {
      get: (_target, name) => {
        // Not a thenable: `await object` must give the object itself.
        if (typeof name !== 'string' || name === 'then') return undefined;
        return (...args: unknown[]) => callHost('wasmCall', db, name, args);
      },
    },
  );
}

// The page's own policy decides whether the module may run: a worker's script carries no policy of
// its own, so without this a page that refuses WebAssembly (the window) would run it there.
function pageCompilesWasm(): boolean {
  try {
    new WebAssembly.Module(new Uint8Array([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]));
    return true;
  } catch {
    return false;
  }
}

export function remoteWasmEngine(): WasmEngineApi {
  let loaded = false;
  let loading: Promise<boolean> | null = null;
  const objects = new Map<string, unknown>();
  return {
    loadWasmEngine: () => {
      if (loaded) return Promise.resolve(true);
      if (typeof document === 'undefined' || typeof WebAssembly === 'undefined' || !pageCompilesWasm()) return Promise.resolve(false);
      if (!loading) {
        const url = new URL(ENGINE_SCRIPT_PATH, document.baseURI).href;
        loading = callHost('wasmLoad', url)
          .then((ok) => (loaded = ok))
          .catch(() => false)
          .finally(() => {
            loading = null;
          });
      }
      return loading;
    },
    isWasmEngineLoaded: () => loaded,
    runSqlOnWasm: async (sql: string, db?: string): Promise<QueryResult> => {
      const r = await callHost('wasmSql', sql, db, false);
      return { ...r, rows: bareRows(r.rows) };
    },
    runSqlHeld: async (sql: string, db?: string): Promise<QueryResult> => {
      const { heldSummary, ...r } = await callHost('wasmSql', sql, db, true);
      if (!heldSummary) return { ...r, rows: bareRows(r.rows) };
      return heldQueryResult(heldSummary, r);
    },
    keepTable: (db, schema) => callHost('wasmKeep', db, schema),
    restored: () => callHost('wasmRestored'),
    getWasmEngine: (db?: string) => {
      if (!loaded) return null;
      const key = db ?? FIRST_DATABASE;
      let object = objects.get(key);
      if (!object) objects.set(key, (object = remoteObject(db)));
      return object;
    },
  };
}
