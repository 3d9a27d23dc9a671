// The engine module on the main page: one load per page life, one QuorvelWasm object per database
// name kept for the whole page, and the routing of one SQL text onto one of them.
import type { QueryResult, Row } from '../types';
import { recordsToRows } from '../backend/engineRows';
import type { HeldSummary } from '../backend/resultHost';

export type { QueryResult } from '../types';

/** The operations of the module's class that this page calls. */
export interface QuorvelWasmObject {
  execute(sql: string): number;
  query_json(sql: string): string;
  memory_recall_rrf_json(query: string, limit: number, rrfK: number): string;
  free(): void;
}

/** What the module's script exports. */
export interface EngineModule {
  default: (input?: unknown) => Promise<unknown>;
  QuorvelWasm: (new () => QuorvelWasmObject) & { is_query?: (sql: string) => boolean };
}

export const ENGINE_SCRIPT_PATH = 'native/wasm/quorvel_wasm.js';
const ENGINE_LABEL = 'QuorvelDB WASM';
const REQUIRED_METHODS = ['query_json', 'memory_recall_rrf_json'] as const;

type Importer = (url: string) => Promise<EngineModule>;
const defaultImporter: Importer = (url) => import(/* @vite-ignore */ url) as Promise<EngineModule>;
let importModule: Importer = defaultImporter;

let engine: QuorvelWasmObject | null = null;
let engineClass: (new () => QuorvelWasmObject) | null = null;
// The database that the object made at load holds; every other name gets its own object, made
// the first time that name is used and kept for the page's life.
export const FIRST_DATABASE = 'production.quorv';
const databases = new Map<string, QuorvelWasmObject>();
// The engine's own decision between query_json and execute (a module without it: the prefixes).
let engineIsQuery: ((sql: string) => boolean) | null = null;
let loading: Promise<boolean> | null = null;
// Set when the browser refused to compile the module (a content policy without WebAssembly, or
// bytes it cannot compile): the same file would be refused again, so it is not fetched again.
let refused = false;

async function load(scriptUrl?: string): Promise<boolean> {
  // A worker has no document: the page gives it the script's address.
  if (scriptUrl === undefined && typeof document === 'undefined') return false;
  let created: QuorvelWasmObject | null = null;
  try {
    const url = scriptUrl ?? new URL(ENGINE_SCRIPT_PATH, document.baseURI).href;
    const mod = await importModule(url);
    await mod.default();
    created = new mod.QuorvelWasm();
    const missing = REQUIRED_METHODS.filter((m) => typeof (created as unknown as Record<string, unknown>)[m] !== 'function');
    if (missing.length > 0) {
      throw new Error(`The generated engine module lacks required database methods: ${missing.join(', ')}`);
    }
    engine = created;
    engineClass = mod.QuorvelWasm;
    databases.set(FIRST_DATABASE, created);
    const isQuery = mod.QuorvelWasm.is_query;
    engineIsQuery = typeof isQuery === 'function' ? (sql) => isQuery.call(mod.QuorvelWasm, sql) : null;
    return true;
  } catch (err) {
    if (created && typeof created.free === 'function') created.free();
    if (typeof WebAssembly !== 'undefined' && err instanceof WebAssembly.CompileError) refused = true;
    console.warn('[QuorvelWasm] Engine module unavailable:', err);
    return false;
  }
}

/**
 * Loads the module once; concurrent calls share the load, a call after a failure tries again
 * unless the browser refused to compile the module.
 */
export async function loadWasmEngine(scriptUrl?: string): Promise<boolean> {
  if (engine) return true;
  if (refused) return false;
  if (!loading) {
    loading = load(scriptUrl).finally(() => {
      loading = null;
    });
  }
  return loading;
}

export function isWasmEngineLoaded(): boolean {
  return engine !== null;
}

/** The object of the database named `db` (made now if the name is new), or the first one; null before the load. */
export function getWasmEngine(db?: string): QuorvelWasmObject | null {
  if (!engine || !engineClass || db === undefined) return engine;
  let object = databases.get(db);
  if (!object) {
    object = new engineClass();
    databases.set(db, object);
  }
  return object;
}

const QUERY_PREFIXES = ['SELECT', 'MATCH', 'SHOW', 'EXPLAIN', 'WITH', 'PRAGMA'];
const OPERATIONS: Array<[string, string]> = [
  ['CREATE TABLE', 'CREATE TABLE'],
  ['INSERT', 'INSERT'],
  ['UPDATE', 'UPDATE'],
  ['DELETE', 'DELETE'],
  ['DROP', 'DROP TABLE'],
  ['BEGIN', 'BEGIN'],
  ['COMMIT', 'COMMIT'],
];

function elapsedSince(t0: number): number {
  return Math.round((performance.now() - t0) * 100) / 100;
}

function operationOf(upper: string): string {
  for (const [prefix, name] of OPERATIONS) if (upper.startsWith(prefix)) return name;
  return 'EXECUTE';
}

/**
 * The plan of a statement that is not a query: the module's databases live in the page's memory
 * (no log, no file), so a write lasts until the page reloads. Imported tables and tables made with
 * New table are kept apart from this, in the browser's storage.
 */
export const moduleWritePlan = (operation: string) => `${ENGINE_LABEL} · ${operation} · kept in this page's memory until it reloads`;

/** A query's rows kept where they were read; the summary says what the page gets of them. */
export type HoldRows = (json: string) => HeldSummary;

/**
 * Runs one SQL text on the database named `db` (the first one without); a failure becomes an error
 * row. With `hold`, a query's rows are handed to it as the engine's JSON text and the result
 * carries its summary, with only the first rows.
 */
export function runSqlOnWasm(sql: string, db?: string, hold?: HoldRows): QueryResult & { heldSummary?: HeldSummary } {
  const text = sql.trim().replace(/;+$/, '').trimEnd();
  const upper = text.toUpperCase();
  const t0 = performance.now();
  try {
    const target = getWasmEngine(db);
    if (!target) throw new Error('The engine module is not loaded');
    if (engineIsQuery ? engineIsQuery(text) : QUERY_PREFIXES.some((p) => upper.startsWith(p))) {
      const json = target.query_json(text);
      if (hold) {
        const summary = hold(json);
        return {
          columns: summary.columns,
          rows: [],
          executionTimeMs: elapsedSince(t0),
          rowCount: summary.rowCount,
          plan: `${ENGINE_LABEL} · BTREE_SCAN`,
          source: 'wasm',
          heldSummary: summary,
        };
      }
      const rows = recordsToRows(json);
      return {
        columns: rows.length > 0 ? Object.keys(rows[0]) : ['result'],
        rows,
        executionTimeMs: elapsedSince(t0),
        rowCount: rows.length,
        plan: `${ENGINE_LABEL} · BTREE_SCAN`,
        source: 'wasm',
      };
    }
    const affected = target.execute(text);
    const operation = operationOf(upper);
    const row: Row = Object.create(null);
    row.operation = operation;
    row.affected_rows = affected;
    row.status = 'SUCCESS';
    row.engine = ENGINE_LABEL;
    return {
      columns: ['operation', 'affected_rows', 'status', 'engine'],
      rows: [row],
      executionTimeMs: elapsedSince(t0),
      rowCount: 1,
      plan: moduleWritePlan(operation),
      source: 'wasm',
    };
  } catch (err) {
    const row: Row = Object.create(null);
    const message = err instanceof Error ? err.message : String(err);
    row.error = message;
    row.engine = ENGINE_LABEL;
    row.sql = text.slice(0, 200);
    return {
      columns: ['error', 'engine', 'sql'],
      rows: [row],
      executionTimeMs: elapsedSince(t0),
      rowCount: 0,
      plan: 'WASM_ERROR',
      source: 'wasm',
      error: message,
    };
  }
}

/** Tests load the module through their own importer and start from no object. */
export function resetWasmEngineForTests(importer: Importer | null): void {
  for (const object of databases.values()) object.free();
  databases.clear();
  engine = null;
  engineClass = null;
  engineIsQuery = null;
  loading = null;
  refused = false;
  importModule = importer ?? defaultImporter;
}
