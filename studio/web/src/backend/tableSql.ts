// The SQL text that makes a page table in an engine: CREATE TABLE and its rows as INSERT
// statements. Free of the page's routing, so the result worker can use it too.
import type { Row, StudioTable } from '../types';

/** A table or column name as SQL text: bare when it is a plain identifier, else double-quoted. */
export function quoteIdent(name: string): string {
  return /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) ? name : `"${name.replace(/"/g, '""')}"`;
}

function literal(value: unknown, type: string): string {
  if (value === null || value === undefined) return 'NULL';
  // An empty cell stays the empty text where the column takes text; a number column stores NULL.
  if (value === '' && type !== 'TEXT' && type !== 'BLOB') return 'NULL';
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : 'NULL';
  if (typeof value === 'boolean') return value ? '1' : '0';
  const text = typeof value === 'object' ? JSON.stringify(value) : String(value);
  return `'${text.replace(/'/g, "''")}'`;
}

const ENGINE_TYPES = /^(INTEGER|REAL|TEXT|BLOB|VECTOR\(\d+\))$/;

function engineType(type: string): string {
  const upper = type.toUpperCase();
  return ENGINE_TYPES.test(upper) ? upper : /INT/.test(upper) ? 'INTEGER' : /REAL|FLOA|DOUB|NUM/.test(upper) ? 'REAL' : 'TEXT';
}

export type EngineTableShape = Pick<StudioTable, 'name' | 'columns'>;

/** Rows per INSERT statement of a table written into the engine. */
export const INSERT_BATCH_ROWS = 200;

// BEGIN, the drop of the table it replaces (with `replace`) and CREATE TABLE.
export function openingStatements(table: EngineTableShape, replace: boolean): string[] {
  const types = table.columns.map((c) => engineType(c.type));
  const columns = table.columns.map(
    (c, i) => `${quoteIdent(c.name)} ${types[i]}${c.primaryKey ? ' PRIMARY KEY' : ''}${!c.nullable && !c.primaryKey ? ' NOT NULL' : ''}`,
  );
  const out = ['BEGIN'];
  if (replace) out.push(`DROP TABLE IF EXISTS ${quoteIdent(table.name)}`);
  out.push(`CREATE TABLE ${quoteIdent(table.name)} (${columns.join(', ')})`);
  return out;
}

// The rows as INSERT statements of `batch` rows each, each made when it is asked for (so that a
// sender gives the page its turn between two).
export function* insertStatements(table: EngineTableShape, rows: readonly Row[], batch: number): Generator<string> {
  const types = table.columns.map((c) => engineType(c.type));
  const names = table.columns.map((c) => quoteIdent(c.name)).join(', ');
  for (let i = 0; i < rows.length; i += batch) {
    const values = rows.slice(i, i + batch).map((r) => `(${table.columns.map((c, j) => literal(r[c.name], types[j])).join(', ')})`);
    yield `INSERT INTO ${quoteIdent(table.name)} (${names}) VALUES ${values.join(', ')}`;
  }
}

/**
 * The statements that make a page table in the engine: CREATE TABLE and its rows in one
 * transaction (BEGIN first, COMMIT last), so a failing row leaves nothing behind. With `replace`,
 * a table of the same name is dropped inside the same transaction, so a refusal keeps it as it was.
 */
export function tableStatements(table: EngineTableShape, rows: readonly Row[], batch = INSERT_BATCH_ROWS, replace = false): string[] {
  return [...openingStatements(table, replace), ...insertStatements(table, rows, batch), 'COMMIT'];
}
