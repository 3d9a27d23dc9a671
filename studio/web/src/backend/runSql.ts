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
      if (res.ok) return nativeAnswerToResult(await res.json(), db, elapsedSince(t0));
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
