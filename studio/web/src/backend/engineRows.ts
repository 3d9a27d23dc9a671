// The engine's query_json records ({"columns":[...],"values":[...]}), as the module and the
// desktop window's execute_sql return them, turned into the page's rows.
import type { Row, RowValue } from '../types';

// A value in the engine's value JSON form as a plain value: numbers, text, vectors as arrays,
// null; a blob stays in its tagged form.
function plainValue(v: unknown): RowValue {
  if (v === 'Null' || v === null || v === undefined) return null;
  if (typeof v === 'object' && !Array.isArray(v)) {
    const entries = Object.entries(v as Record<string, unknown>);
    if (entries.length === 1) {
      const [kind, payload] = entries[0];
      if (kind === 'Integer' || kind === 'Real' || kind === 'Text' || kind === 'Vector') return payload as RowValue;
    }
    return v as Record<string, unknown>;
  }
  return v as RowValue;
}

// query_json's records ({"columns":[...],"values":[...]}) as rows of column name to value.
export function recordsToRows(json: string): Row[] {
  const parsed: unknown = JSON.parse(json);
  if (!Array.isArray(parsed)) return [];
  return parsed.map(recordToRow);
}

/** One query_json record ({"columns":[...],"values":[...]}) as a row of column name to value. */
export function recordToRow(record: unknown): Row {
  const row: Row = Object.create(null);
  const r = (record ?? {}) as { columns?: unknown; values?: unknown };
  const columns = Array.isArray(r.columns) ? r.columns : [];
  const values = Array.isArray(r.values) ? r.values : [];
  columns.forEach((name, i) => {
    row[String(name)] = plainValue(values[i]);
  });
  return row;
}

