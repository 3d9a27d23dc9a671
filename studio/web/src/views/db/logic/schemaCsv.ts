import type { StudioTable } from '../../../types';
import { csvRecord } from './quoting';

/** A table's columns as CSV (RFC 4180: CRLF line ends, fields quoted where they must be). */
export function schemaCsv(table: StudioTable): string {
  const lines = [csvRecord(['column', 'type', 'primary_key', 'nullable', 'indexed'])];
  for (const c of table.columns) lines.push(csvRecord([c.name, c.type, String(c.primaryKey), String(c.nullable), String(c.indexed)]));
  return `${lines.join('\r\n')}\r\n`;
}

/** Download name for a table's schema; the name may come from an imported file. */
export function schemaFileName(table: Pick<StudioTable, 'name'>): string {
  return `${table.name.replace(/[^A-Za-z0-9_.-]/g, '_') || 'table'}_schema.csv`;
}
