// One SQL text, run wherever the backend mode says.
import type { QueryResult, Row } from '../types';
import { runDemoSql } from '../demo/interpreter';
import { wasmEngine } from './engineSeam';
import { fetchWithTimeout } from './fetchTimeout';
import { detectBackendMode } from './mode';
import { bareRow } from '../data/storage';
import { hasDesktopShell, invokeDesktop } from './desktop';
import { desktopDatabaseName, ensureDesktopDatabase } from './desktopDb';
import { recordsToRows } from './engineRows';

export const NATIVE_QUERY_TIMEOUT_MS = 5000;
/** A statement sent to the service that got no answer: it is never run again elsewhere. */
export const SERVICE_TIMEOUT_TEXT = 'The local service did not answer within 5 seconds; the statement may still be running there';
export const SERVICE_LOST_TEXT = 'The connection to the local service was lost; the statement may still be running there';

function elapsedSince(t0: number): number {
  return Math.round((performance.now() - t0) * 100) / 100;
}

/** The training service's answer as a QueryResult: a "query" answer's rows, else an EXECUTE row. */
export function nativeAnswerToResult(body: unknown, db: string, elapsedMs: number): QueryResult {
  const o = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
  if (o.type === 'query') {
    const rows: Row[] = Array.isArray(o.rows) ? o.rows.filter((r) => r && typeof r === 'object').map((r) => bareRow(r as Record<string, unknown>)) : [];
    return {
      columns: rows.length > 0 ? Object.keys(rows[0]) : ['result'],
      rows,
      executionTimeMs: elapsedMs,
      rowCount: rows.length,
      plan: `NATIVE_BTREE_SCAN on '${db}'`,
      source: 'native',
    };
  }
  const affected = typeof o.affectedRows === 'number' ? o.affectedRows : 0;
  const row: Row = Object.create(null);
  row.operation = 'EXECUTE';
  row.affected_rows = affected;
  row.status = 'SUCCESS';
  return {
    columns: ['operation', 'affected_rows', 'status'],
    rows: [row],
    executionTimeMs: elapsedMs,
    rowCount: 1,
    plan: `NATIVE_WAL_COMMIT on '${db}'`,
    source: 'native',
  };
}

export const NATIVE_ENGINE_LABEL = 'QuorvelDB v1.0.2 Native';

/** The "error" text of a native answer, or null when it carries none. */
export function nativeErrorText(body: unknown): string | null {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
  const e = (body as Record<string, unknown>).error;
  return typeof e === 'string' ? e : null;
}

/** A failed native statement as one row {error, engine, sql (its first 200 characters)}. */
export function nativeErrorResult(error: string, sql: string, elapsedMs: number): QueryResult {
  const row: Row = Object.create(null);
  row.error = error;
  row.engine = NATIVE_ENGINE_LABEL;
  row.sql = Array.from(sql).slice(0, 200).join('');
  return {
    columns: ['error', 'engine', 'sql'],
    rows: [row],
    executionTimeMs: elapsedMs,
    rowCount: 0,
    plan: 'NATIVE_ERROR',
    source: 'native',
    error,
  };
}

/** The window's execute_sql reply (query_json records, or the affected-rows text) as a QueryResult. */
export function desktopAnswerToResult(reply: string, db: string, elapsedMs: number): QueryResult {
  const parsed: unknown = JSON.parse(reply);
  if (Array.isArray(parsed)) return nativeAnswerToResult({ type: 'query', rows: recordsToRows(reply) }, db, elapsedMs);
  const affected = (parsed as { affected_rows?: unknown } | null)?.affected_rows;
  return nativeAnswerToResult({ type: 'execute', affectedRows: typeof affected === 'number' ? affected : 0 }, db, elapsedMs);
}

// The desktop window: the text goes to the native engine through the shell's execute_sql.
async function runOnDesktop(sql: string): Promise<QueryResult> {
  const t0 = performance.now();
  try {
    await ensureDesktopDatabase();
    const reply = await invokeDesktop<string>('execute_sql', { sql });
    return desktopAnswerToResult(reply, desktopDatabaseName(), elapsedSince(t0));
  } catch (err) {
    return nativeErrorResult(err instanceof Error ? err.message : String(err), sql, elapsedSince(t0));
  }
}

function isAbort(err: unknown): boolean {
  return typeof err === 'object' && err !== null && (err as { name?: unknown }).name === 'AbortError';
}

export async function runSql(sql: string, db = 'production.quorv', tablesCount = 0): Promise<QueryResult> {
  if (hasDesktopShell()) return runOnDesktop(sql);
  const mode = await detectBackendMode();

  if (mode.mode === 'native' && mode.endpoint) {
    // Once the text is sent, whatever happens is this statement's outcome: running it again on
    // another engine would answer from another database, and twice.
    const t0 = performance.now();
    let res: Response;
    try {
      res = await fetchWithTimeout(
        `${mode.endpoint}/api/quorvel/query`,
        { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ db, sql }) },
        NATIVE_QUERY_TIMEOUT_MS,
      );
    } catch (err) {
      console.warn('[QuorvelDriver] Native backend request failed:', err);
      return nativeErrorResult(isAbort(err) ? SERVICE_TIMEOUT_TEXT : SERVICE_LOST_TEXT, sql, elapsedSince(t0));
    }
    const body: unknown = await res.json().catch(() => undefined);
    const error = nativeErrorText(body);
    if (error !== null) return nativeErrorResult(error, sql, elapsedSince(t0));
    if (res.ok) return nativeAnswerToResult(body, db, elapsedSince(t0));
    return nativeErrorResult(`The local service answered HTTP ${res.status}`, sql, elapsedSince(t0));
  }
  if (mode.mode === 'wasm') {
    // Each database name is its own database in the module for the page's life.
    const result = await wasmEngine().runSqlOnWasm(sql, db);
    return { ...result, source: 'wasm' };
  }
  return runDemoSql(sql, tablesCount);
}
