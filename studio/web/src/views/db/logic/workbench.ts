// Result handling of the SQL workbench. Filter, sort and paging work on arrays of row indexes so a
// result of a million rows is never copied; rows are read by index from the result.
import type { QueryResult, Row } from '../../../types';
import { countOf, groupDigits } from '../../../data/numbers';
import type { ImportLease } from '../../../backend/importLease';

export const PAGE_SIZES = [25, 50, 100, 500] as const;
export const DEFAULT_PAGE_SIZE = 50;

/** A row's own value for a column: "__proto__" or "constructor" are ordinary names. */
export function cellValue(row: Row, column: string): unknown {
  return Object.prototype.hasOwnProperty.call(row, column) ? row[column] : undefined;
}

/** The text a cell shows and the filter searches. */
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/** A cell read by row index and column name: the plain rows of a result, or a held result's columns. */
export type CellAt = (index: number, column: string) => unknown;

/** Indexes (of 0..count-1) of the rows where some column's text contains `filter`, ignoring case. */
export function filterIndexes(count: number, columns: readonly string[], filter: string, cellAt: CellAt): number[] {
  const needle = filter.toLowerCase();
  const out: number[] = [];
  for (let i = 0; i < count; i += 1) {
    if (needle === '') {
      out.push(i);
      continue;
    }
    for (const column of columns) {
      if (cellText(cellAt(i, column)).toLowerCase().includes(needle)) {
        out.push(i);
        break;
      }
    }
  }
  return out;
}

/** Indexes of the rows where some column's text contains `filter`, ignoring case. */
export function filterRowIndexes(rows: readonly Row[], columns: readonly string[], filter: string): number[] {
  return filterIndexes(rows.length, columns, filter, (i, column) => cellValue(rows[i], column));
}

export type SortDirection = 'asc' | 'desc';

const collator = new Intl.Collator(undefined, { numeric: false, sensitivity: 'variant' });

// Sort classes: numbers, then every other value by its text, then nulls (and NaN, which has no order).
function sortClass(value: unknown): 0 | 1 | 2 {
  if (value === null || value === undefined) return 2;
  if (typeof value === 'number') return Number.isNaN(value) ? 2 : 0;
  return 1;
}

/**
 * Orders the given row indexes by one column: a strict weak order with nulls last in both
 * directions, numbers numerically before other values, those by locale order; descending is
 * the reverse for non-null keys. Equal keys keep their order.
 */
export function sortIndexes(indexes: readonly number[], column: string, direction: SortDirection, cellAt: CellAt): number[] {
  const sign = direction === 'asc' ? 1 : -1;
  const keys = indexes.map((i) => cellAt(i, column));
  const classes = keys.map(sortClass);
  const texts = keys.map((k, j) => (classes[j] === 1 ? cellText(k) : ''));
  const order = indexes.map((_, j) => j);
  order.sort((a, b) => {
    const ca = classes[a];
    const cb = classes[b];
    if (ca === 2 || cb === 2) return ca === cb ? 0 : ca === 2 ? 1 : -1;
    if (ca !== cb) return sign * (ca - cb);
    if (ca === 0) {
      const x = keys[a] as number;
      const y = keys[b] as number;
      return sign * (x < y ? -1 : x > y ? 1 : 0);
    }
    return sign * collator.compare(texts[a], texts[b]);
  });
  return order.map((j) => indexes[j]);
}

export function sortRowIndexes(rows: readonly Row[], indexes: readonly number[], column: string, direction: SortDirection): number[] {
  return sortIndexes(indexes, column, direction, (i, c) => cellValue(rows[i], c));
}

export interface PageWindow {
  page: number;
  pageCount: number;
  start: number;
  end: number;
}

/** The page clamped into range (1 when there are no rows) and the slice of the index array it shows. */
export function pageWindow(total: number, pageSize: number, page: number): PageWindow {
  const pageCount = Math.max(1, Math.ceil(total / pageSize));
  const clamped = Math.min(Math.max(1, Math.floor(page) || 1), pageCount);
  const start = (clamped - 1) * pageSize;
  return { page: clamped, pageCount, start, end: Math.min(total, start + pageSize) };
}

/** The status of a finished statement: its row count, or for a failure the engine's whole message. */
export function statusLine(result: Pick<QueryResult, 'rowCount' | 'executionTimeMs' | 'error'>): string {
  if (result.error !== undefined) return `Statement failed: ${result.error}`;
  return `Query finished. ${countOf(result.rowCount, 'row')} returned in ${groupDigits(result.executionTimeMs)} milliseconds.`;
}

export const RUNNING_STATUS = 'Running the statement…';

/**
 * Numbers the workbench's runs. Statements may finish out of order (a table's statement started by
 * a click, then one typed by the user), and only the result of the run started last is shown.
 */
export function runSequence(): { start: () => number; isLatest: (run: number) => boolean } {
  let latest = 0;
  return { start: () => ++latest, isLatest: (run) => run === latest };
}

export type RunSql = (sql: string, db?: string, tablesCount?: number, options?: { hold?: boolean; lease?: ImportLease }) => Promise<QueryResult>;

/**
 * Runs the editor's text: nothing for blank text; a thrown failure becomes the one
 * "EXECUTION_ERROR" row so the workbench always has a result to show.
 */
export async function runWorkbenchSql(runSql: RunSql, text: string, db: string, tablesCount: number, lease?: ImportLease): Promise<QueryResult | null> {
  const sql = text.trim();
  if (sql === '') return null;
  const started = performance.now();
  try {
    // The workbench shows a page at a time: a query's rows may stay with the result holder.
    return await runSql(sql, db, tablesCount, { hold: true, lease });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    const row: Row = Object.create(null);
    row.error = 'EXECUTION_ERROR';
    row.message = message;
    return {
      columns: ['error', 'message'],
      rows: [row],
      executionTimeMs: Math.round((performance.now() - started) * 100) / 100,
      rowCount: 1,
      plan: 'EXECUTION_ERROR',
      source: 'client',
      error: message,
    };
  }
}

/**
 * The statement run when a table is chosen. Names from imported files can hold anything, so one
 * that is not a plain identifier is written double-quoted rather than spliced into the text.
 */
export function selectTableSql(name: string): string {
  const ident = /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) ? name : `"${name.replace(/"/g, '""')}"`;
  return `SELECT * FROM ${ident} LIMIT 50;`;
}

/** The rows the view shows, in its order, as the JSON text of the download. */
export function rowsJson(rows: readonly Row[], indexes: readonly number[]): string {
  return JSON.stringify(indexes.map((i) => rows[i]), null, 2);
}

export function resultFileName(now: number): string {
  return `quorvel_query_result_${now}.json`;
}
