// The operations the result holder answers, by name: the worker answers them from messages, and
// the page calls the same table directly where no worker can start.
import { ResultHost, type HeldSummary } from './resultHost';
import type { ViewQuery } from './heldRows';
import type { QueryResult } from '../types';
import { getWasmEngine, loadWasmEngine, runSqlOnWasm } from '../engine/wasmEngine';

export function hostMethods(host: ResultHost) {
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
    wasmLoad: (scriptUrl: string) => loadWasmEngine(scriptUrl),
    /** One statement on the module; with `hold`, a query's rows stay here and a summary goes back. */
    wasmSql: (sql: string, db: string | undefined, hold: boolean): QueryResult & { heldSummary?: HeldSummary } =>
      runSqlOnWasm(sql, db, hold ? (json) => host.holdRecordsText(json) : undefined),
    /** Any other operation of a module database object (agent memory, the catalog). */
    wasmCall: (db: string | undefined, method: string, args: unknown[]): unknown => {
      const object = getWasmEngine(db) as unknown as Record<string, unknown> | null;
      const fn = object?.[method];
      if (typeof fn !== 'function') throw new Error(`The engine module has no operation ${method}`);
      return (fn as (...a: unknown[]) => unknown).apply(object, args);
    },
  };
}

export type HostMethods = ReturnType<typeof hostMethods>;
export type HostMethodName = keyof HostMethods;
