// A result held column by column where it was parsed (the result worker, or the page when no
// worker can run). Plain rows of column name to value cost a dictionary object per row; one array
// per column holds numbers unboxed and each text once. The workbench asks for the page it shows:
// filter, sort, the record inspector and the download work here on the whole result.
import type { Row, RowValue } from '../types';
import { filterIndexes, sortIndexes, type SortDirection } from '../views/db/logic/workbench';

export interface ViewQuery {
  filter: string;
  sort: { column: string; direction: SortDirection } | null;
}

/** One page of a view: the rows in view order as value arrays (in column order) and their row numbers. */
export interface ViewPage {
  /** Rows the view holds (after the filter). */
  total: number;
  indexes: number[];
  values: RowValue[][];
}

// A row that lacks a column (rows with differing keys) keeps this in that column's slot.
const ABSENT = undefined;

export class HeldRows {
  readonly columns: string[];
  private readonly data: unknown[][];
  private count = 0;
  private cachedKey = '';
  private cachedOrder: number[] | null = null;

  constructor(columns: readonly string[]) {
    this.columns = [...columns];
    this.data = this.columns.map(() => []);
    this.columns.forEach((name, c) => this.positions.set(name, c));
  }

  get rowCount(): number {
    return this.count;
  }

  /** Appends rows given as objects of column name to value (keys outside the columns are dropped). */
  appendObjects(rows: readonly unknown[]): void {
    for (const r of rows) {
      if (!r || typeof r !== 'object' || Array.isArray(r)) continue;
      const o = r as Record<string, unknown>;
      for (let c = 0; c < this.columns.length; c += 1) {
        const name = this.columns[c];
        this.data[c].push(Object.prototype.hasOwnProperty.call(o, name) ? o[name] : ABSENT);
      }
      this.count += 1;
    }
    this.invalidate();
  }

  /** Appends rows given as value arrays in column order. */
  appendValues(rows: readonly (readonly unknown[])[]): void {
    for (const values of rows) {
      for (let c = 0; c < this.columns.length; c += 1) this.data[c].push(values[c]);
      this.count += 1;
    }
    this.invalidate();
  }

  private readonly positions = new Map<string, number>();

  cell = (index: number, column: string): unknown => {
    const c = this.positions.get(column);
    return c === undefined ? undefined : this.data[c][index];
  };

  /** The row at `index` as an object (a null prototype, so any column name is an ordinary key). */
  row(index: number): Row | undefined {
    if (!Number.isInteger(index) || index < 0 || index >= this.count) return undefined;
    return rowOf(this.columns, this.values(index));
  }

  private values(index: number): RowValue[] {
    return this.data.map((column) => column[index] as RowValue);
  }

  /** Row numbers of the view, in its order (kept until the query or the rows change). */
  order(query: ViewQuery): number[] {
    const key = JSON.stringify([query.filter, query.sort]);
    if (this.cachedOrder && this.cachedKey === key) return this.cachedOrder;
    const cellAt = this.cell;
    let order = filterIndexes(this.count, this.columns, query.filter, cellAt);
    if (query.sort) order = sortIndexes(order, query.sort.column, query.sort.direction, cellAt);
    this.cachedKey = key;
    this.cachedOrder = order;
    return order;
  }

  page(query: ViewQuery, start: number, end: number): ViewPage {
    const order = this.order(query);
    const from = Math.max(0, Math.min(order.length, Math.floor(start) || 0));
    const to = Math.max(from, Math.min(order.length, Math.floor(end) || 0));
    const indexes = order.slice(from, to);
    const values = indexes.map((i) => this.values(i));
    return { total: order.length, indexes, values };
  }

  /**
   * The view's rows as the download's JSON text (an array of row objects, two-space indented),
   * in pieces of about `pieceRows` rows so no single text holds the whole result.
   */
  jsonPieces(query: ViewQuery, pieceRows = 2000): string[] {
    const order = this.order(query);
    if (order.length === 0) return ['[]'];
    const pieces: string[] = ['[\n'];
    let buffer: string[] = [];
    order.forEach((i, k) => {
      // An element of JSON.stringify(array, null, 2): the row's own indented text, one level in.
      // JSON text holds no raw line break inside strings, so indenting every line is safe.
      const text = `  ${JSON.stringify(this.row(i), null, 2).replace(/\n/g, '\n  ')}`;
      buffer.push(k + 1 < order.length ? `${text},\n` : `${text}\n`);
      if (buffer.length >= pieceRows) {
        pieces.push(buffer.join(''));
        buffer = [];
      }
    });
    if (buffer.length > 0) pieces.push(buffer.join(''));
    pieces.push(']');
    return pieces;
  }

  private invalidate(): void {
    this.cachedOrder = null;
    this.cachedKey = '';
  }
}

/** A row of value arrays in column order as a row object (a null prototype: any name is plain). */
export function rowOf(columns: readonly string[], values: readonly RowValue[]): Row {
  const row: Row = Object.create(null);
  columns.forEach((c, i) => {
    if (values[i] !== ABSENT) row[c] = values[i];
  });
  return row;
}

/** The columns a result shows: the keys of its first row, or ["result"] when there is none. */
export function columnsOfFirst(first: unknown): string[] {
  if (first && typeof first === 'object' && !Array.isArray(first)) {
    const keys = Object.keys(first);
    if (keys.length > 0) return keys;
  }
  return ['result'];
}
