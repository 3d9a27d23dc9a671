// Records shared by the page's screens.

export type RowValue = string | number | boolean | null | unknown[] | Record<string, unknown>;
/** One result row: column name to value. Built with a null prototype so any name is ordinary. */
export type Row = Record<string, RowValue | undefined>;

export type SqlSource = 'native' | 'wasm' | 'client';

export interface StudioColumn {
  name: string;
  type: string;
  primaryKey: boolean;
  nullable: boolean;
  indexed: boolean;
}

export type TableKind = 'table' | 'vector' | 'graph';

export interface StudioTable {
  id: string;
  name: string;
  kind: TableKind;
  columns: StudioColumn[];
  rowCount: number;
  sizeBytes: number;
  description: string;
  /** Listed from the catalog of the engine that runs the page's SQL (not a page table). */
  inEngine?: boolean;
}

export interface QueryResult {
  columns: string[];
  rows: Row[];
  executionTimeMs: number;
  rowCount: number;
  plan: string;
  source: SqlSource;
  /** Set when the statement failed: the engine's whole message. A failure has no result grid. */
  error?: string;
  /** With `error`: the local service's code for its refusal, when it gave one. */
  code?: string;
  createdTable?: StudioTable;
  droppedTable?: string;
  /**
   * Set when the rows stay with the result holder (a worker): `rows` then holds only the first
   * ones (the first page and the converter's sample), `rowCount` all of them, and the workbench
   * asks the holder for the page, filter, sort, record and download it shows.
   */
  held?: HeldResult;
  /** The engine module's database after this statement: what in it a reload of the page drops. */
  pageMemory?: PageMemoryWork;
}

/**
 * What one database of the engine module holds that only lives in the page's memory: tables that
 * SQL statements made there, and kept tables (imported or made with New table) that statements
 * changed since they were kept.
 */
export interface PageMemoryWork {
  db: string;
  made: string[];
  changed: string[];
}

export interface HeldViewQuery {
  filter: string;
  sort: { column: string; direction: 'asc' | 'desc' } | null;
}

export interface HeldResult {
  id: number;
  columns: string[];
  rowCount: number;
  /** Rows start..end of the view (filter, then sort), their row numbers, and how many the view holds. */
  page(query: HeldViewQuery, start: number, end: number): Promise<{ total: number; indexes: number[]; rows: Row[] }>;
  /** The whole row of that number (as the record inspector shows it). */
  row(index: number): Promise<Row | undefined>;
  /** The view's rows as the download's JSON text. */
  download(query: HeldViewQuery): Promise<Blob>;
  /** Lets the holder drop the rows. */
  release(): void;
}

export interface BackendMode {
  mode: SqlSource;
  endpoint?: string;
  latencyMs: number;
  server?: string;
}
