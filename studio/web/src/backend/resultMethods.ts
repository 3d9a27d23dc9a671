// The operations the result holder answers, by name: the worker answers them from messages, and
// the page calls the same table directly where no worker can start.
import { ResultHost, type HeldSummary } from './resultHost';
import type { ViewQuery } from './heldRows';
import type { QueryResult, StudioTable } from '../types';
import { FIRST_DATABASE, getWasmEngine, loadWasmEngine, runSqlOnWasm } from '../engine/wasmEngine';
import { afterStatement, keepTable, readKeptRecords, restoreKeptTables, type KeepOutcome, type KeptTablesObject, type RestoreReport } from '../engine/keptTables';

type WasmResult = QueryResult & { heldSummary?: HeldSummary };

export function hostMethods(host: ResultHost) {
  // The kept tables go into the module before any statement runs there: a statement that comes
  // while they load waits for them (in its turn, so statements keep their order).
  let restoring: Promise<RestoreReport> | null = null;
  let restored: RestoreReport | null = null;
  let reading: Promise<unknown[]> | null = null;
  let loaded = false;
  // Begun by the first call that uses the module (a page at the loopback address may load it and
  // run its SQL on the service).
  const restore = (): Promise<RestoreReport> | null => {
    if (!loaded || restored) return null;
    restoring ??= restoreKeptTables(objectOf, reading ?? undefined)
      .catch((e: unknown): RestoreReport => ({ loaded: [], failed: [], unreadable: e instanceof Error ? e.message : String(e) }))
      .then((report) => {
        restored = report;
        restoring = null;
        reading = null;
        return report;
      });
    return restoring;
  };
  const afterRestore = <T>(run: () => T): T | Promise<T> => {
    const pending = restore();
    return pending ? pending.then(run) : run();
  };
  const objectOf = (db?: string) => getWasmEngine(db ?? FIRST_DATABASE) as unknown as KeptTablesObject | null;
  // One statement, and what of its database a reload would now drop.
  const runStatement = (sql: string, db: string | undefined, hold: boolean): WasmResult => {
    const result: WasmResult = runSqlOnWasm(sql, db, hold ? (json) => host.holdRecordsText(json) : undefined);
    const object = objectOf(db);
    if (!object) return result;
    const ok = result.error === undefined;
    const changed = ok ? (typeof result.rows[0]?.affected_rows === 'number' ? (result.rows[0].affected_rows as number) : result.rowCount) : 0;
    return { ...result, pageMemory: afterStatement(object, db ?? FIRST_DATABASE, sql, ok, changed) };
  };
  return {
    serviceQuery: (url: string, body: string, timeoutMs: number) => host.serviceQuery(url, body, timeoutMs),
    beginRecords: () => host.beginRecords(),
    addRecords: (id: number, piece: string) => host.addRecords(id, piece),
    recordsSoFar: (id: number) => host.recordsSoFar(id),
    endRecords: (id: number) => host.endRecords(id),
    page: (id: number, query: ViewQuery, start: number, end: number) => host.page(id, query, start, end),
    row: (id: number, index: number) => host.row(id, index),
    download: (id: number, query: ViewQuery) => host.download(id, query),
    release: (id: number) => host.release(id),
    heldCount: () => host.heldCount(),
    /** Loads the module, and reads the kept tables meanwhile. */
    wasmLoad: async (scriptUrl: string): Promise<boolean> => {
      // The kept tables are read while the module loads.
      if (!restoring && !restored && !reading) {
        reading = readKeptRecords();
        reading.catch(() => {});
      }
      const ok = await loadWasmEngine(scriptUrl);
      // A later try reads them again.
      if (!ok) reading = null;
      loaded = ok;
      return ok;
    },
    /** What loading the kept tables came to, once it is over. */
    wasmRestored: (): RestoreReport | Promise<RestoreReport> => restore() ?? restored ?? { loaded: [], failed: [], unreadable: null },
    /** One statement on the module; with `hold`, a query's rows stay here and a summary goes back. */
    wasmSql: (sql: string, db: string | undefined, hold: boolean): WasmResult | Promise<WasmResult> => afterRestore(() => runStatement(sql, db, hold)),
    /** Keeps a table of the module's database `db` in this browser, as the module holds it now. */
    wasmKeep: async (db: string | undefined, schema: StudioTable): Promise<KeepOutcome> => {
      await restore();
      const object = objectOf(db);
      if (!object) throw new Error('The engine module is not loaded');
      return keepTable(object, db ?? FIRST_DATABASE, schema);
    },
    /** Any other operation of a module database object (agent memory, the catalog). */
    wasmCall: (db: string | undefined, method: string, args: unknown[]): unknown =>
      afterRestore(() => {
        const object = getWasmEngine(db) as unknown as Record<string, unknown> | null;
        const fn = object?.[method];
        if (typeof fn !== 'function') throw new Error(`The engine module has no operation ${method}`);
        return (fn as (...a: unknown[]) => unknown).apply(object, args);
      }),
  };
}

export type HostMethods = ReturnType<typeof hostMethods>;
export type HostMethodName = keyof HostMethods;
