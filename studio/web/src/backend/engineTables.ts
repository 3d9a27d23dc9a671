// The tables of the engine that runs the page's SQL (the desktop window's, the local service's or
// the engine module), so the side panel shows what SQL sees, and the statements that put a page
// table into it.
import type { QueryResult, Row, StudioColumn, StudioTable } from '../types';
import { hasDesktopShell, invokeDesktop } from './desktop';
import { ensureDesktopDatabase } from './desktopDb';
import { wasmEngine } from './engineSeam';
import { serviceFetch } from './fetchTimeout';
import { currentBackendMode, currentSqlSource, detectBackendMode } from './mode';
import { NATIVE_QUERY_TIMEOUT_MS } from './runSql';
import { serviceErrorText } from './serviceRefusal';
import { openingStatements, insertStatements, INSERT_BATCH_ROWS, quoteIdent, type EngineTableShape } from './tableSql';

export { INSERT_BATCH_ROWS, quoteIdent, tableStatements } from './tableSql';

interface CatalogColumn {
  name?: unknown;
  data_type?: unknown;
  primary_key?: unknown;
  not_null?: unknown;
}

function typeName(dataType: unknown): string {
  if (typeof dataType === 'string') return dataType.toUpperCase();
  if (dataType && typeof dataType === 'object' && 'Vector' in dataType) return `VECTOR(${(dataType as { Vector: unknown }).Vector})`;
  return 'TEXT';
}

/** The engine's catalog JSON (schema_json) as the panel's tables; its "__sys_" tables left out. */
export function catalogTables(json: string): StudioTable[] {
  const parsed: unknown = JSON.parse(json);
  if (!Array.isArray(parsed)) return [];
  const out: StudioTable[] = [];
  for (const record of parsed) {
    const name = (record as { name?: unknown })?.name;
    if (typeof name !== 'string' || name.startsWith('__sys_')) continue;
    const raw = (record as { columns?: unknown }).columns;
    const columns: StudioColumn[] = (Array.isArray(raw) ? (raw as CatalogColumn[]) : []).map((c) => ({
      name: String(c.name ?? ''),
      type: typeName(c.data_type),
      primaryKey: c.primary_key === true,
      nullable: c.not_null !== true,
      indexed: c.primary_key === true,
    }));
    out.push({
      id: `engine:${name}`,
      name,
      kind: columns.some((c) => c.type.startsWith('VECTOR')) ? 'vector' : 'table',
      columns,
      rowCount: 0,
      sizeBytes: 0,
      description: `Table in the engine that runs this page's SQL`,
      inEngine: true,
    });
  }
  return out;
}

/** Whether an engine (not the demo interpreter) runs this page's SQL, as far as is known now. */
export function engineRunsSql(): boolean {
  return hasDesktopShell() || currentSqlSource() === 'native' || wasmEngine().isWasmEngineLoaded();
}

/**
 * Whether an engine runs this page's SQL, once that is decided: what the page makes goes where
 * its SQL runs, even before the first statement (the choice loads the engine module).
 */
export async function sqlRunsOnEngine(): Promise<boolean> {
  if (hasDesktopShell()) return true;
  return (await detectBackendMode()).mode !== 'client';
}

/**
 * The local service's refusal to list a database's tables for now (another client's transaction
 * is open on it): its words, and a refusal that ends when that transaction does.
 */
export class ListingRefused extends Error {
  override name = 'ListingRefused';
}

export const LISTING_TIMEOUT_TEXT = 'The local service did not answer within 5 seconds';
export const LISTING_LOST_TEXT = 'The local service could not be reached (its connection was refused or lost)';

/** First wait, and the longest, between two readings of a listing the service refused. */
export const LISTING_RETRY_FIRST_MS = 2000;
export const LISTING_RETRY_MAX_MS = 15_000;

/**
 * Reads a refused listing again until `read` answers that it is no longer refused: after
 * LISTING_RETRY_FIRST_MS, each wait half as long again up to LISTING_RETRY_MAX_MS, and only while
 * the page is shown; at once when the page is shown again or gets the focus (the user is back,
 * often from the tab whose transaction it was). One reading at a time. Answers the stop function.
 */
export function retryRefusedListing(read: () => Promise<boolean>): () => void {
  let stopped = false;
  let reading = false;
  let wait = LISTING_RETRY_FIRST_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const hidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';
  const schedule = () => {
    clearTimeout(timer);
    timer = undefined;
    if (stopped || hidden()) return;
    timer = setTimeout(() => void readNow(), wait);
    wait = Math.min(LISTING_RETRY_MAX_MS, Math.round(wait * 1.5));
  };
  const readNow = async () => {
    if (stopped || reading || hidden()) return;
    reading = true;
    clearTimeout(timer);
    try {
      if (!(await read().catch(() => true))) stopped = true;
    } finally {
      reading = false;
    }
    schedule();
  };
  const back = () => void (hidden() ? clearTimeout(timer) : readNow());
  addEventListener('focus', back);
  document.addEventListener('visibilitychange', back);
  schedule();
  return () => {
    stopped = true;
    clearTimeout(timer);
    removeEventListener('focus', back);
    document.removeEventListener('visibilitychange', back);
  };
}

/**
 * The engine's tables, or null when no engine whose catalog the page can read runs its SQL. `db`
 * is the database the local service runs the page's SQL on (the query endpoint's "db"). Throws
 * the reason it could not be read; ListingRefused while another client's transaction holds it.
 */
export async function listEngineTables(db: string): Promise<StudioTable[] | null> {
  if (hasDesktopShell()) {
    await ensureDesktopDatabase();
    return catalogTables(JSON.stringify(await invokeDesktop<unknown>('list_tables')));
  }
  const mode = currentBackendMode();
  if (mode?.mode === 'native' && mode.endpoint) {
    // The panel and Export show why a listing failed: a lost connection in words, not the fetch's.
    const res = await serviceFetch(`${mode.endpoint}/api/quorvel/tables?db=${encodeURIComponent(db)}`, {}, NATIVE_QUERY_TIMEOUT_MS).catch(
      (e: unknown) => {
        throw new Error((e as { name?: unknown } | null)?.name === 'AbortError' ? LISTING_TIMEOUT_TEXT : LISTING_LOST_TEXT);
      },
    );
    if (!res.ok) {
      const body: unknown = await res.json().catch(() => undefined);
      const text = serviceErrorText(body, db) ?? `The local service answered HTTP ${res.status}`;
      throw res.status === 409 ? new ListingRefused(text) : new Error(text);
    }
    return catalogTables(await res.text());
  }
  const engine = wasmEngine();
  const object = engine.getWasmEngine?.(db) as { schema_json?: () => string | Promise<string> } | null | undefined;
  if (engineRunsSql() && object && typeof object.schema_json === 'function') return catalogTables(await object.schema_json());
  return null;
}

/** The refusal of a write begun while a transaction of the user's own is open. */
export const OPEN_TRANSACTION_TEXT =
  'a transaction begun in the SQL Workbench is still open; COMMIT or ROLLBACK it there first, then try again';

/**
 * What writing a table into the engine came to: the rows the engine holds for it and those of the
 * table of that name it replaced (null when there was none), or its refusal.
 */
export type EngineWrite = { ok: true; rows: number; replaced: number | null } | { ok: false; error: string };

/**
 * A table being written into the engine, its rows given in as many parts as they come: one
 * transaction from the first statement to `finish`, rolled back at the first refusal or by
 * `abandon`, so the engine never holds part of it.
 */
export interface EngineTableWriter {
  /** Sends rows; null, or the engine's refusal (the write is then rolled back and over). */
  add(rows: readonly Row[]): Promise<string | null>;
  /** Commits and counts the rows the engine holds for the table. */
  finish(): Promise<EngineWrite>;
  /** Rolls back a write that is not over. */
  abandon(): Promise<void>;
}

/**
 * Starts writing a page table into the engine that runs the page's SQL (`run` sends one
 * statement there): the transaction, the drop of the table it replaces and CREATE TABLE.
 */
export async function openEngineTable(
  run: (sql: string) => Promise<QueryResult>,
  table: EngineTableShape,
  replace: boolean,
): Promise<{ ok: true; writer: EngineTableWriter } | { ok: false; error: string }> {
  const count = `SELECT COUNT(*) AS n FROM ${quoteIdent(table.name)}`;
  let replaced: number | null = null;
  let over = false;
  const rollBack = async () => {
    over = true;
    await run('ROLLBACK');
  };
  // Each statement in turn; the first refusal rolls back and is the answer.
  const send = async (statements: Iterable<string>): Promise<string | null> => {
    for (const sql of statements) {
      const r = await run(sql);
      if (r.error !== undefined) {
        if (sql !== 'BEGIN') {
          await rollBack();
          return r.error;
        }
        over = true;
        // The connection's transaction is one the user began (a Workbench BEGIN): it is theirs to end.
        return /Transaction already in progress/i.test(r.error) ? OPEN_TRANSACTION_TEXT : r.error;
      }
      if (replace && sql === 'BEGIN') {
        const held = await run(count);
        if (held.error === undefined) replaced = Number(held.rows[0]?.n ?? 0);
      } else if (replace && sql.startsWith('DROP TABLE')) {
        // Tables and views have names of their own: a name that still answers is a view's, and a
        // new table would stay hidden behind it.
        if ((await run(count)).error === undefined) {
          await rollBack();
          return `'${table.name}' is a view; a table of that name would stay hidden behind it.`;
        }
      }
    }
    return null;
  };
  const opened = await send(openingStatements(table, replace));
  if (opened !== null) return { ok: false, error: opened };
  const writer: EngineTableWriter = {
    add: async (rows) => (over ? 'The table is no longer being written' : send(insertStatements(table, rows, INSERT_BATCH_ROWS))),
    finish: async () => {
      if (over) return { ok: false, error: 'The table is no longer being written' };
      const refused = await send(['COMMIT']);
      over = true;
      if (refused !== null) return { ok: false, error: refused };
      const counted = await run(count);
      if (counted.error !== undefined) return { ok: false, error: counted.error };
      return { ok: true, rows: Number(counted.rows[0]?.n ?? 0), replaced };
    },
    abandon: async () => {
      if (!over) await rollBack();
    },
  };
  return { ok: true, writer };
}

/**
 * Makes a page table in the engine that runs the page's SQL (`run` sends one statement there),
 * rolls back at the first refusal, and on success counts the rows the engine holds for it.
 */
export async function writeTableToEngine(
  run: (sql: string) => Promise<QueryResult>,
  table: EngineTableShape,
  rows: readonly Row[],
  replace: boolean,
): Promise<EngineWrite> {
  const opened = await openEngineTable(run, table, replace);
  if (!opened.ok) return opened;
  const refused = await opened.writer.add(rows);
  return refused === null ? opened.writer.finish() : { ok: false, error: refused };
}
