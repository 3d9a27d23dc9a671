// Name clean-up rules of the database module.
import { isSqlKeyword } from './sqlKeywords';

/** Table names: trimmed, lower case, anything but a-z, 0-9 and "_" as "_". */
export function normalizeTableName(raw: string): string {
  return raw.trim().toLowerCase().replace(/[^a-z0-9_]/g, '_');
}

/** Database names: as table names but "." and "-" kept; ".quorv" appended unless present. */
export function normalizeDatabaseName(raw: string): string {
  const lowered = raw.trim().toLowerCase();
  if (lowered === ':memory:') return lowered;
  const name = lowered.replace(/[^a-z0-9_.-]/g, '_');
  if (!name) return '';
  return name.endsWith('.quorv') ? name : `${name}.quorv`;
}

/**
 * A name of a-z, 0-9 and "_" as a plain identifier of the engine's dialect, which reads double
 * quotes as text and so cannot quote a name: `digitPrefix` before a leading digit, "_" after a
 * keyword.
 */
function plainIdentifier(name: string, digitPrefix: string): string {
  if (name === '') return name;
  const prefixed = /^[0-9]/.test(name) ? digitPrefix + name : name;
  return isSqlKeyword(prefixed) ? `${prefixed}_` : prefixed;
}

/** The table an imported file makes: its name normalised, then a plain identifier ("2024 sales" → "t_2024_sales"). */
export function importTableName(raw: string): string {
  return plainIdentifier(normalizeTableName(raw), 't_');
}

/**
 * Column names from a file's header values: lower case, runs of characters other than a-z, 0-9
 * and "_" as one "_", a plain identifier ("2023" → "c_2023", "from" → "from_"), "column_{n}" for
 * an empty one; a name met again gets "_2", "_3", ... past any name another column has.
 */
export function importColumnNames(headers: readonly string[]): string[] {
  const base = headers.map((h, i) => {
    const name = plainIdentifier(h.trim().toLowerCase().replace(/[^a-z0-9_]/g, '_').replace(/_+/g, '_'), 'c_');
    return name === '' ? `column_${i + 1}` : name;
  });
  const own = new Set(base);
  const used = new Set<string>();
  return base.map((name) => {
    let chosen = name;
    for (let n = 2; used.has(chosen); n++) {
      chosen = `${name}_${n}`;
      if (own.has(chosen)) chosen = name;
    }
    used.add(chosen);
    return chosen;
  });
}

/**
 * "Names used: table 'a b' → 'a_b'; columns 'from' → 'from_', '' → 'column_3'." for the names
 * that differ from the file's other than in case; empty when none does.
 */
export function importNamesNote(rawTable: string, table: string, headers: readonly string[], columns: readonly string[]): string {
  const differs = (file: string, used: string) => file.trim().toLowerCase() !== used;
  const pair = (file: string, used: string) => `'${file.trim()}' → '${used}'`;
  const parts: string[] = [];
  if (differs(rawTable, table)) parts.push(`table ${pair(rawTable, table)}`);
  const changed = columns.flatMap((c, i) => (i < headers.length && differs(headers[i], c) ? [pair(headers[i], c)] : []));
  if (changed.length > 0) parts.push(`${changed.length === 1 ? 'column' : 'columns'} ${changed.join(', ')}`);
  return parts.length === 0 ? '' : `Names used: ${parts.join('; ')}.`;
}

/** The export file's name for a database name. */
export function exportFileName(dbName: string): string {
  const base = dbName
    .replace(/\.quorv$/i, '')
    .replace(/^:/, '')
    .replace(/[^\p{L}\p{Nd}_-]/gu, '_');
  return `${base || 'database'}.quorvstudio.json`;
}

/** A record with no prototype, so "__proto__" and "constructor" are ordinary keys. */
export function bareRecord<T = unknown>(): Record<string, T> {
  return Object.create(null) as Record<string, T>;
}
