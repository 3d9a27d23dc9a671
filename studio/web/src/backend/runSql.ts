// One SQL text, run wherever the backend mode says.
import type { QueryResult, Row } from '../types';
import { runDemoSql } from '../demo/interpreter';
import { wasmEngine } from './engineSeam';
import { fetchWithTimeout } from './fetchTimeout';
import { detectBackendMode } from './mode';
import { bareRow } from '../data/storage';

export const NATIVE_QUERY_TIMEOUT_MS = 5000;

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
  };
}

export async function runSql(sql: string, db = 'production.quorv', tablesCount = 0): Promise<QueryResult> {
  const engine = wasmEngine();
  if (!engine.isWasmEngineLoaded()) await engine.loadWasmEngine().catch(() => false);
  const mode = await detectBackendMode();

  if (mode.mode === 'native' && mode.endpoint) {
    const t0 = performance.now();
    try {
      const res = await fetchWithTimeout(
        `${mode.endpoint}/api/quorvel/query`,
        { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ db, sql }) },
        NATIVE_QUERY_TIMEOUT_MS,
      );
      const body: unknown = await res.json().catch(() => undefined);
      // The service's refusal is this statement's answer: running it again elsewhere would
      // answer from another database.
      const error = nativeErrorText(body);
      if (error !== null) return nativeErrorResult(error, sql, elapsedSince(t0));
      if (res.ok) return nativeAnswerToResult(body, db, elapsedSince(t0));
    } catch (err) {
      console.warn('[QuorvelDriver] Native backend request failed, falling back:', err);
    }
  }
  if (engine.isWasmEngineLoaded()) {
    const result = await engine.runSqlOnWasm(sql);
    return { ...result, source: 'wasm' };
  }
  return runDemoSql(sql, tablesCount);
}
