// Reading the rows of an engine's tables (the window's, the local service's or the engine
// module's): counts for the inventory, rows for the converter and the Studio JSON export. Each
// read is one SELECT on the road the page's SQL takes, so it sees what the workbench sees.
import type { Row, StudioTable } from '../types';
import { ListingRefused, quoteIdent } from './engineTables';
import { OTHERS_TRANSACTION_CODE } from './serviceRefusal';
import { runSql } from './runSql';

/**
 * The rows of one SELECT on the engine; throws the engine's text when it fails or no engine ran it
 * (ListingRefused while another client's transaction holds the database).
 */
export async function engineQuery(sql: string, db: string): Promise<Row[]> {
  const result = await runSql(sql, db);
  if (result.error !== undefined) throw result.code === OTHERS_TRANSACTION_CODE ? new ListingRefused(result.error) : new Error(result.error);
  // The demo interpreter answers from the page's samples, never from an engine's table.
  if (result.source === 'client') throw new Error('No engine runs this page\'s SQL');
  return result.rows;
}

/** COUNT(*) of an engine table. */
export async function engineRowCount(table: string, db: string): Promise<number> {
  const [row] = await engineQuery(`SELECT COUNT(*) AS n FROM ${quoteIdent(table)}`, db);
  const n = row ? Number(row.n) : NaN;
  if (!Number.isFinite(n)) throw new Error(`The engine gave no count for '${table}'`);
  return n;
}

/** The rows of an engine table, the first `limit` of them when a limit is given. */
export function engineTableRows(table: string, db: string, limit?: number): Promise<Row[]> {
  return engineQuery(`SELECT * FROM ${quoteIdent(table)}${limit === undefined ? '' : ` LIMIT ${limit}`}`, db);
}

/** The last component of a path: the database's name as an export names it. */
export function databaseFileName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? path;
}

/**
 * Every listed engine table with all its rows, keyed by lower-case name, in the form the Studio
 * JSON export writes. The engine reports no sizes: a schema's size is that of its rows as JSON.
 */
export async function engineTablesWithRows(tables: readonly StudioTable[], db: string): Promise<Map<string, { schema: StudioTable; rows: Row[] }>> {
  const out = new Map<string, { schema: StudioTable; rows: Row[] }>();
  const encoder = new TextEncoder();
  for (const t of tables) {
    const rows = await engineTableRows(t.name, db);
    const { inEngine: _listed, ...rest } = t;
    const schema: StudioTable = {
      ...rest,
      id: t.name.toLowerCase(),
      rowCount: rows.length,
      sizeBytes: encoder.encode(JSON.stringify(rows)).length,
      description: `Table '${t.name}' exported from ${databaseFileName(db)}`,
    };
    out.set(t.name.toLowerCase(), { schema, rows });
  }
  return out;
}
