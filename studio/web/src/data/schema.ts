// Shape checks for StudioTable records read from files and storage.
import type { StudioColumn, StudioTable, TableKind } from '../types';

const KINDS: ReadonlySet<string> = new Set(['table', 'vector', 'graph']);

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The export reader's schema check: an object with a text name and a columns array. */
export function isSchemaLike(v: unknown): v is Record<string, unknown> & { name: string; columns: unknown[] } {
  return isObject(v) && typeof v.name === 'string' && Array.isArray(v.columns);
}

function toColumn(v: unknown): StudioColumn | null {
  if (!isObject(v) || typeof v.name !== 'string') return null;
  return {
    name: v.name,
    type: typeof v.type === 'string' ? v.type : 'TEXT',
    primaryKey: v.primaryKey === true,
    nullable: v.nullable !== false,
    indexed: v.indexed === true,
  };
}

/** Fills a checked schema into a complete StudioTable (missing fields get neutral defaults). */
export function toStudioTable(v: Record<string, unknown> & { name: string; columns: unknown[] }): StudioTable {
  const columns: StudioColumn[] = [];
  for (const c of v.columns) {
    const col = toColumn(c);
    if (col) columns.push(col);
  }
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : 0);
  return {
    id: typeof v.id === 'string' ? v.id : v.name,
    name: v.name,
    kind: typeof v.kind === 'string' && KINDS.has(v.kind) ? (v.kind as TableKind) : 'table',
    columns,
    rowCount: num(v.rowCount),
    sizeBytes: num(v.sizeBytes),
    description: typeof v.description === 'string' ? v.description : '',
  };
}

/** A full StudioTable as stored by this page (used to accept stored lists). */
export function isStudioTable(v: unknown): v is StudioTable {
  return (
    isSchemaLike(v) &&
    typeof v.kind === 'string' &&
    KINDS.has(v.kind) &&
    v.columns.every((c) => isObject(c) && typeof c.name === 'string' && typeof c.type === 'string') &&
    typeof v.rowCount === 'number' &&
    typeof v.sizeBytes === 'number'
  );
}

export function isRowObject(v: unknown): v is Record<string, unknown> {
  return isObject(v);
}
