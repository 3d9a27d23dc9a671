// One SQL text, run wherever the backend mode says.
import type { QueryResult, Row } from '../types';
import { runDemoSql } from '../demo/interpreter';
import { wasmEngine } from './engineSeam';
import { retryWhileBusy, serviceClientName, serviceFetch, showWhileAnswersHold } from './fetchTimeout';
import { bareRow } from '../data/storage';
import { hasDesktopShell, invokeDesktop } from './desktop';
import { desktopDatabaseName, ensureDesktopDatabase } from './desktopDb';
import { recordsToRows } from './engineRows';
import { callHost, heldQueryResult } from './resultClient';
import { importRefusal, type ImportLease } from './importLease';
import { currentSqlSource, detectBackendMode } from './mode';
import { noteServiceTransaction } from './keepAlive';
import { transactionOfAnswer } from './transactionState';
import { serviceErrorCode, serviceErrorText } from './serviceRefusal';
import { askWindowTransaction, noteWindowTransaction, withLeftTransaction } from './openTransaction';
import { notePageMemory } from './pageMemory';

export const NATIVE_QUERY_TIMEOUT_MS = 5000;
/** A statement sent to the service that got no answer: it is never run again elsewhere. */
export const SERVICE_TIMEOUT_TEXT = 'The local service did not answer within 5 seconds; the statement may still be running there';
export const SERVICE_LOST_TEXT = 'The connection to the local service was lost; the statement may still be running there';
/** A statement whose answer stayed held back behind answers other clients of the service had not taken. */
export const SERVICE_ANSWERS_TEXT =
  "The local service stayed busy with other clients' answers for 2 minutes; this statement's answer did not come, and it may still run there";

function elapsedSince(t0: number): number {
  return Math.round((performance.now() - t0) * 100) / 100;
}

/** Whether the first word of `sql`, past blanks and comments, is ROLLBACK. */
export function isRollbackText(sql: string): boolean {
  let i = 0;
  for (;;) {
    while (i < sql.length && /\s/.test(sql[i])) i++;
    if (sql.startsWith('--', i)) {
      const end = sql.indexOf('\n', i);
      if (end < 0) return false;
      i = end + 1;
    } else if (sql.startsWith('/*', i)) {
      const end = sql.indexOf('*/', i + 2);
      if (end < 0) return false;
      i = end + 2;
    } else {
      return /^ROLLBACK(?![A-Za-z0-9_])/i.test(sql.slice(i, i + 9));
    }
  }
}

/**
 * The plan of a statement that is not a query: written to the log at once, or (inside a
 * transaction left open) only when COMMIT ends it; a ROLLBACK that ended the transaction wrote
 * nothing and kept none of it.
 */
export const nativeWritePlan = (db: string, inTransaction: boolean, sql = '') =>
  inTransaction
    ? `NATIVE_IN_TRANSACTION on '${db}' (kept only at COMMIT)`
    : isRollbackText(sql)
      ? `NATIVE_ROLLBACK on '${db}' (none of the transaction's changes kept)`
      : `NATIVE_WAL_COMMIT on '${db}'`;

/**
 * The training service's answer as a QueryResult: a "query" answer's rows, else an EXECUTE row
 * (`inTransaction`: the statement left a transaction open; `sql`: the statement, for its plan).
 */
export function nativeAnswerToResult(body: unknown, db: string, elapsedMs: number, inTransaction = false, sql = ''): QueryResult {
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
    plan: nativeWritePlan(db, inTransaction, sql),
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

/** A failed native statement as one row {error, engine, sql (its first 200 characters)}; `code`: the service's. */
export function nativeErrorResult(error: string, sql: string, elapsedMs: number, code?: string): QueryResult {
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
    ...(code === undefined ? {} : { code }),
  };
}

/** The window's execute_sql reply (query_json records, or the affected-rows text) as a QueryResult. */
export function desktopAnswerToResult(reply: string, db: string, elapsedMs: number, sql = ''): QueryResult {
  const parsed: unknown = JSON.parse(reply);
  if (Array.isArray(parsed)) return nativeAnswerToResult({ type: 'query', rows: recordsToRows(reply) }, db, elapsedMs);
  const affected = (parsed as { affected_rows?: unknown } | null)?.affected_rows;
  return nativeAnswerToResult({ type: 'execute', affectedRows: typeof affected === 'number' ? affected : 0 }, db, elapsedMs, false, sql);
}

// The desktop window: the text goes to the native engine through the shell's execute_sql; with a
// generation, only to the database the window had open when that number was taken.
async function runOnDesktop(sql: string, generation?: string): Promise<QueryResult> {
  const t0 = performance.now();
  try {
    await ensureDesktopDatabase();
    const reply = await invokeDesktop<string>('execute_sql', generation === undefined ? { sql } : { sql, generation });
    return desktopAnswerToResult(reply, desktopDatabaseName(), elapsedSince(t0), sql);
  } catch (err) {
    return nativeErrorResult(err instanceof Error ? err.message : String(err), sql, elapsedSince(t0));
  }
}

/** Rows asked of the window per piece (the window also cuts a piece at a few MiB). */
export const DESKTOP_PIECE_ROWS = 5000;

// The window, for the workbench: the answer stays on the native side and comes over in bounded
// pieces into the holder, never as one reply of every row. The window says how many rows there
// are, so the result shows with its first piece while the rest comes over.
async function runOnDesktopHeld(sql: string, generation?: string): Promise<QueryResult> {
  const t0 = performance.now();
  let id = 0;
  let held = '';
  const letGo = () => {
    if (held !== '') void invokeDesktop('held_release', { held }).catch(() => {});
    held = '';
  };
  try {
    await ensureDesktopDatabase();
    const db = desktopDatabaseName();
    let reply: { held?: unknown; rows?: unknown; answer?: unknown; affected_rows?: unknown; transaction?: unknown };
    try {
      reply = await invokeDesktop('run_sql_held', generation === undefined ? { sql } : { sql, generation });
    } catch (err) {
      // A refused statement may still have ended a transaction (a failed COMMIT): the window says.
      void askWindowTransaction();
      throw err;
    }
    // A small answer comes whole in the reply, as execute_sql's would.
    if (typeof reply?.answer === 'string') return desktopAnswerToResult(reply.answer, db, elapsedSince(t0));
    if (typeof reply?.held !== 'number' || typeof reply.rows !== 'number') {
      // A statement that is not a query may begin or end a transaction: its reply says whether one is open.
      const open = reply?.transaction === true;
      noteWindowTransaction(db, open);
      return nativeAnswerToResult({ type: 'execute', affectedRows: typeof reply?.affected_rows === 'number' ? reply.affected_rows : 0 }, db, elapsedSince(t0), open, sql);
    }
    const total = reply.rows;
    held = String(reply.held);
    const resultId = await callHost('beginRecords');
    id = resultId;
    const fetchPiece = async (received: number): Promise<number> => {
      const piece = await invokeDesktop<string>('held_rows', { held, start: String(received), count: String(DESKTOP_PIECE_ROWS) });
      const now = await callHost('addRecords', resultId, piece);
      if (now <= received) throw new Error('The window sent no rows for the result');
      return now;
    };
    const base = { plan: `NATIVE_BTREE_SCAN on '${db}'`, source: 'native' as const };
    const first = await fetchPiece(0);
    if (first >= total) {
      letGo();
      const summary = await callHost('endRecords', id);
      id = 0;
      return heldQueryResult(summary, { ...base, executionTimeMs: elapsedSince(t0) });
    }
    const soFar = await callHost('recordsSoFar', resultId);
    id = 0;
    // The rest comes over behind the shown result; paging past the first rows, sorting, the
    // filter and the download wait for it. A result let go meanwhile stops it (its pieces are
    // refused), and the window's copy is let go either way.
    const arriving = (async () => {
      try {
        for (let received = first; received < total; ) received = await fetchPiece(received);
        await callHost('endRecords', resultId);
      } finally {
        letGo();
      }
    })();
    // A failure shows where the rest is asked for (a page, a sort, the download).
    arriving.catch(() => {});
    return heldQueryResult({ ...soFar, rowCount: total }, { ...base, executionTimeMs: elapsedSince(t0) }, arriving);
  } catch (err) {
    letGo();
    if (id !== 0) void callHost('release', id).catch(() => {});
    return nativeErrorResult(err instanceof Error ? err.message : String(err), sql, elapsedSince(t0));
  }
}

// The local service, for the workbench: the worker posts the statement and reads the answer as it
// streams in; a query's rows stay with it.
async function runOnServiceHeld(endpoint: string, sql: string, db: string): Promise<QueryResult> {
  const t0 = performance.now();
  const body = JSON.stringify({ db, sql, client: serviceClientName() });
  const out = await retryWhileBusy(
    () =>
      showWhileAnswersHold(
        `${endpoint}/api/quorvel/query`,
        callHost('serviceQuery', `${endpoint}/api/quorvel/query`, body, NATIVE_QUERY_TIMEOUT_MS),
        NATIVE_QUERY_TIMEOUT_MS,
      ),
    (o) => (o.kind === 'body' && o.status === 503 ? (o.retryAfter ?? null) : undefined),
  );
  if (out.kind !== 'failed') noteServiceTransaction(endpoint, db, out.transaction);
  if (out.kind === 'failed') {
    console.warn('[QuorvelDriver] Native backend request failed:', out.message);
    const text = out.timedOut ? (out.waitedOnAnswers ? SERVICE_ANSWERS_TEXT : SERVICE_TIMEOUT_TEXT) : SERVICE_LOST_TEXT;
    return nativeErrorResult(text, sql, elapsedSince(t0));
  }
  if (out.kind === 'held') {
    const base = { executionTimeMs: elapsedSince(t0), plan: `NATIVE_BTREE_SCAN on '${db}'`, source: 'native' as const };
    if (out.status >= 200 && out.status < 300) return heldQueryResult(out.summary, base);
    void callHost('release', out.summary.id).catch(() => {});
    return nativeErrorResult(`The local service answered HTTP ${out.status}`, sql, elapsedSince(t0));
  }
  return serviceBodyResult(out.body, out.status >= 200 && out.status < 300, out.status, sql, db, elapsedSince(t0), out.transaction?.open === true);
}

// The service's parsed answer: its error (a refusal in the page's words), its rows or affected
// count, or its failure status. `inTransaction`: the answer says this client's transaction is open.
function serviceBodyResult(body: unknown, ok: boolean, status: number, sql: string, db: string, elapsedMs: number, inTransaction: boolean): QueryResult {
  const error = serviceErrorText(body, db);
  if (error !== null) return nativeErrorResult(withLeftTransaction(error, db), sql, elapsedMs, serviceErrorCode(body));
  if (ok) return nativeAnswerToResult(body, db, elapsedMs, inTransaction, sql);
  return nativeErrorResult(`The local service answered HTTP ${status}`, sql, elapsedMs);
}

export interface RunSqlOptions {
  /**
   * Keep a query's rows with the result holder (the workbench): the result then carries the
   * first rows and a `held` handle for the rest. Other callers get every row in `rows`.
   */
  hold?: boolean;
  /** The running import's own statements: while an import runs, any other is refused. */
  lease?: ImportLease;
}

/** A statement refused before it was sent: `error` says why. */
export function refusedResult(error: string): QueryResult {
  const row: Row = Object.create(null);
  row.error = error;
  return {
    columns: ['error'],
    rows: [row],
    executionTimeMs: 0,
    rowCount: 0,
    plan: 'NOT_RUN',
    source: hasDesktopShell() ? 'native' : (currentSqlSource() ?? 'client'),
    error,
  };
}

function isAbort(err: unknown): boolean {
  return typeof err === 'object' && err !== null && (err as { name?: unknown }).name === 'AbortError';
}

let releaseWatched = false;

/**
 * A page that goes (reload, close, navigation) tells the service, so a transaction it left open
 * is rolled back at once rather than after the service's idle limit.
 */
function releaseOnUnload(endpoint: string): void {
  if (releaseWatched || typeof addEventListener !== 'function') return;
  releaseWatched = true;
  addEventListener('pagehide', () => {
    void fetch(`${endpoint}/api/quorvel/release`, {
      method: 'POST',
      keepalive: true,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ client: serviceClientName() }),
    }).catch(() => {});
  });
}

export async function runSql(sql: string, db = 'production.quorv', tablesCount = 0, options: RunSqlOptions = {}): Promise<QueryResult> {
  const refused = importRefusal(options.lease);
  if (refused !== null) return refusedResult(refused);
  const generation = options.lease?.generation;
  if (hasDesktopShell()) return options.hold ? runOnDesktopHeld(sql, generation) : runOnDesktop(sql, generation);
  const mode = await detectBackendMode();

  if (mode.mode === 'native' && mode.endpoint) releaseOnUnload(mode.endpoint);
  if (mode.mode === 'native' && mode.endpoint && options.hold) return runOnServiceHeld(mode.endpoint, sql, db);
  if (mode.mode === 'native' && mode.endpoint) {
    // Once the text is sent, whatever happens is this statement's outcome: running it again on
    // another engine would answer from another database, and twice.
    const t0 = performance.now();
    let res: Response;
    try {
      res = await serviceFetch(
        `${mode.endpoint}/api/quorvel/query`,
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          // An import's transaction says so: another tab refused meanwhile is told what it waits for.
          body: JSON.stringify(options.lease ? { db, sql, work: 'import' } : { db, sql }),
        },
        NATIVE_QUERY_TIMEOUT_MS,
      );
    } catch (err) {
      console.warn('[QuorvelDriver] Native backend request failed:', err);
      return nativeErrorResult(isAbort(err) ? SERVICE_TIMEOUT_TEXT : SERVICE_LOST_TEXT, sql, elapsedSince(t0));
    }
    const transaction = transactionOfAnswer(res.status, res.headers);
    noteServiceTransaction(mode.endpoint, db, transaction);
    const body: unknown = await res.json().catch(() => undefined);
    return serviceBodyResult(body, res.ok, res.status, sql, db, elapsedSince(t0), transaction?.open === true);
  }
  if (mode.mode === 'wasm') {
    // Each database name is its own database in the module for the page's life.
    const engine = wasmEngine();
    const result = options.hold && engine.runSqlHeld ? await engine.runSqlHeld(sql, db) : await engine.runSqlOnWasm(sql, db);
    notePageMemory(result.pageMemory);
    return { ...result, source: 'wasm' };
  }
  return runDemoSql(sql, tablesCount);
}
