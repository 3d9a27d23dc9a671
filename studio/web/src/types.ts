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
  createdTable?: StudioTable;
  droppedTable?: string;
}

export interface BackendMode {
  mode: SqlSource;
  endpoint?: string;
  latencyMs: number;
  server?: string;
}
