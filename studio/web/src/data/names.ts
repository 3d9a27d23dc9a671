// Name clean-up rules of the database module.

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

/** Column names from file headers: quotes off, lower case, runs of other characters as one "_". */
export function normalizeHeader(raw: string): string {
  return stripOneQuotePair(raw.trim())
    .toLowerCase()
    .replace(/[^a-z0-9_]/g, '_')
    .replace(/_+/g, '_');
}

/** Removes one leading and one trailing quote character (single or double), each on its own. */
export function stripOneQuotePair(text: string): string {
  let s = text;
  if (s.startsWith('"') || s.startsWith("'")) s = s.slice(1);
  if (s.endsWith('"') || s.endsWith("'")) s = s.slice(0, -1);
  return s;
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
