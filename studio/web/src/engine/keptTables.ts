// The engine module's databases live in the page's memory. A table imported into one, or made
// with the New table form, is kept in this browser (the studio's "custom_tables" store) and
// loaded back into the module when the page starts. What SQL statements make there is not kept:
// this module also tells, after each statement, which tables hold such work, so the page can say
// so before it is dropped and after.
import type { PageMemoryWork, Row, StudioTable } from '../types';
import { CUSTOM_TABLES_STORE, changeStoredTables, openStudioDb } from '../data/storage';
import { isRowObject, isStudioTable } from '../data/schema';
import { quoteIdent, tableStatements } from '../backend/tableSql';
import { recordsToRows } from '../backend/engineRows';

/** The operations of a module database object used here. */
export interface KeptTablesObject {
  execute(sql: string): number;
  query_json(sql: string): string;
  schema_json?(): string;
  is_in_transaction?(): boolean;
}

/**
 * One kept table. Its key is the pair of the module database and the table (a table of one name
 * may be kept for two databases): an array key, which sorts after the names that key the demo
 * interpreter's records, so each side reads only its own.
 */
export interface EngineRecord {
  name: [string, string];
  database: string;
  table: string;
  schema: StudioTable;
  rows: Row[];
}

export const engineRecordKey = (db: string, table: string): [string, string] => [db, table];

interface DbState {
  /** Tables whose rows this page kept or loaded from its storage, while they still exist. */
  kept: Set<string>;
  /** Kept tables that statements changed since they were kept. */
  changed: Set<string>;
  /** Kept tables changed inside the open transaction: changed at COMMIT, not at ROLLBACK. */
  pending: Set<string>;
  /** Tables whose rows are being written to the storage (not kept until that ends). */
  keeping: Set<string>;
  /** The database's tables as last read from its catalog. */
  catalog: string[];
}

const states = new Map<string, DbState>();

function stateOf(db: string): DbState {
  let st = states.get(db);
  if (!st) states.set(db, (st = { kept: new Set(), changed: new Set(), pending: new Set(), keeping: new Set(), catalog: [] }));
  return st;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The database's tables, or null when its catalog cannot be read (then nothing counts as dropped).
function catalogNames(object: KeptTablesObject): string[] | null {
  if (typeof object.schema_json !== 'function') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(object.schema_json());
  } catch {
    return null;
  }
  if (!Array.isArray(parsed)) return null;
  const names: string[] = [];
  for (const record of parsed) {
    const name = (record as { name?: unknown } | null)?.name;
    if (typeof name === 'string' && !name.startsWith('__sys_')) names.push(name);
  }
  return names;
}

function inTransaction(object: KeptTablesObject): boolean {
  try {
    return typeof object.is_in_transaction === 'function' && object.is_in_transaction() === true;
  } catch {
    return false;
  }
}

/** What of this database a reload would drop, as last seen. */
function workOf(db: string): PageMemoryWork {
  const st = stateOf(db);
  return {
    db,
    made: st.catalog.filter((t) => !st.kept.has(t)),
    // A table being kept counts as made until it is kept; then its later changes count.
    changed: [...st.changed].filter((t) => st.kept.has(t) && st.catalog.includes(t)),
  };
}

export interface RestoreReport {
  /** The tables loaded back into the module. */
  loaded: Array<{ db: string; table: string; rows: number }>;
  /** The kept tables that could not be loaded, and why; their rows stay in the storage. */
  failed: Array<{ db: string; table: string; error: string }>;
  /** Why the storage could not be read at all, else null. */
  unreadable: string | null;
}

/** Reads the records of the tables kept for the module. */
export async function readKeptRecords(): Promise<unknown[]> {
  const db = await openStudioDb();
  try {
    return await new Promise<unknown[]>((resolve, reject) => {
      const req = db.transaction(CUSTOM_TABLES_STORE, 'readonly').objectStore(CUSTOM_TABLES_STORE).getAll(IDBKeyRange.lowerBound([]));
      req.onsuccess = () => resolve(req.result as unknown[]);
      req.onerror = () => reject(req.error);
    });
  } finally {
    db.close();
  }
}

function isEngineRecord(rec: unknown): rec is EngineRecord {
  const r = rec as Partial<EngineRecord> | null;
  return (
    !!r &&
    typeof r.database === 'string' &&
    typeof r.table === 'string' &&
    isStudioTable(r.schema) &&
    Array.isArray(r.rows) &&
    r.rows.every(isRowObject)
  );
}

/**
 * Loads every kept table into the module's database it was kept for (`objectOf` gives that
 * database's object; `reading`: the records, when their read began earlier). A table that cannot
 * be loaded leaves nothing behind in the module and keeps its record.
 */
export async function restoreKeptTables(objectOf: (db: string) => KeptTablesObject | null, reading?: Promise<unknown[]>): Promise<RestoreReport> {
  const report: RestoreReport = { loaded: [], failed: [], unreadable: null };
  let records: unknown[];
  try {
    records = await (reading ?? readKeptRecords());
  } catch (e) {
    report.unreadable = messageOf(e);
    return report;
  }
  for (let i = 0; i < records.length; i++) {
    const rec = records[i];
    // Each table's rows are let go once they are in the module.
    records[i] = null;
    const database = (rec as { database?: unknown } | null)?.database;
    if (typeof database !== 'string') continue;
    if (!isEngineRecord(rec)) {
      report.failed.push({ db: database, table: String((rec as { table?: unknown }).table ?? ''), error: 'its stored record has the wrong shape' });
      continue;
    }
    const object = objectOf(rec.database);
    if (!object) {
      report.failed.push({ db: rec.database, table: rec.table, error: 'the engine module is not loaded' });
      continue;
    }
    // Stored rows come back as plain objects whose names are all their own: read as they are.
    const rows = rec.rows;
    try {
      for (const sql of tableStatements({ name: rec.table, columns: rec.schema.columns }, rows)) object.execute(sql);
    } catch (e) {
      try {
        object.execute('ROLLBACK');
      } catch {
        // Nothing was open: the refusal came before BEGIN took effect.
      }
      report.failed.push({ db: rec.database, table: rec.table, error: messageOf(e) });
      continue;
    }
    const st = stateOf(rec.database);
    st.kept.add(rec.table);
    report.loaded.push({ db: rec.database, table: rec.table, rows: rows.length });
  }
  for (const [db, st] of states) {
    const object = objectOf(db);
    if (object) st.catalog = catalogNames(object) ?? st.catalog;
  }
  return report;
}

export type KeepOutcome = { kept: true; work: PageMemoryWork } | { kept: false; error: string; work: PageMemoryWork };

/**
 * Keeps a table the module's database `db` holds (its rows as the engine holds them now) in this
 * browser, in place of what was kept under its name before.
 */
export async function keepTable(object: KeptTablesObject, db: string, schema: StudioTable): Promise<KeepOutcome> {
  const st = stateOf(db);
  const name = schema.name;
  let record: EngineRecord;
  try {
    const rows = recordsToRows(object.query_json(`SELECT * FROM ${quoteIdent(name)}`));
    const kept: StudioTable = {
      id: schema.id,
      name,
      kind: schema.kind,
      columns: schema.columns,
      rowCount: rows.length,
      sizeBytes: schema.sizeBytes,
      description: schema.description,
    };
    record = { name: engineRecordKey(db, name), database: db, table: name, schema: kept, rows };
  } catch (e) {
    return { kept: false, error: messageOf(e), work: workOf(db) };
  }
  // The rows are read: what statements do to the table from here on is not in them.
  st.changed.delete(name);
  st.pending.delete(name);
  st.keeping.add(name);
  try {
    await changeStoredTables((store) => store.put(record));
  } catch (e) {
    st.changed.delete(name);
    return { kept: false, error: messageOf(e), work: workOf(db) };
  } finally {
    st.keeping.delete(name);
  }
  st.kept.add(name);
  st.catalog = catalogNames(object) ?? st.catalog;
  // Dropped while its rows were being written: not kept after all.
  if (!inTransaction(object) && !st.catalog.includes(name)) {
    st.kept.delete(name);
    st.changed.delete(name);
    forget(db, [name]);
  }
  return { kept: true, work: workOf(db) };
}

function forget(db: string, tables: readonly string[]): void {
  if (tables.length === 0) return;
  void changeStoredTables((store) => {
    for (const t of tables) store.delete(engineRecordKey(db, t));
  }).catch((e) => console.warn('[QuorvelStudio] could not remove a dropped table from the browser storage', e));
}

const IDENT = String.raw`("(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_]*)`;
// The table a statement writes to, where its first words name it.
const WRITE_TARGET = new RegExp(
  String.raw`^\s*(?:INSERT(?:\s+OR\s+\w+)?\s+INTO|REPLACE\s+INTO|UPDATE(?:\s+OR\s+\w+)?|DELETE\s+FROM|ALTER\s+TABLE|TRUNCATE(?:\s+TABLE)?|CREATE\s+(?:UNIQUE\s+)?INDEX\s+(?:IF\s+NOT\s+EXISTS\s+)?` +
    IDENT +
    String.raw`\s+ON)\s+` +
    IDENT,
  'i',
);
const READS = /^\s*(SELECT|EXPLAIN|SHOW|PRAGMA|MATCH|VALUES)\b/i;
const NO_WRITE = /^\s*(BEGIN|COMMIT|END|ROLLBACK|START\s+TRANSACTION)\b/i;

function unquote(ident: string): { name: string; exact: boolean } {
  return ident.startsWith('"') ? { name: ident.slice(1, -1).replace(/""/g, '"'), exact: true } : { name: ident, exact: false };
}

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** The kept tables a statement may have changed: the one it names first, else those it names anywhere. */
function keptTargets(sql: string, kept: ReadonlySet<string>): string[] {
  if (READS.test(sql) || NO_WRITE.test(sql)) return [];
  // The table's name is the last one matched (the index form names the index first).
  const ident = WRITE_TARGET.exec(sql)?.[2];
  if (ident !== undefined) {
    const { name, exact } = unquote(ident);
    return [...kept].filter((t) => (exact ? t === name : t.toLowerCase() === name.toLowerCase()));
  }
  // A table made or dropped is seen in the catalog; one it reads from is not changed.
  if (/^\s*(CREATE|DROP)\b/i.test(sql)) return [];
  return [...kept].filter((t) => new RegExp(`(^|[^A-Za-z0-9_])${escapeRegExp(t)}($|[^A-Za-z0-9_])`, 'i').test(sql));
}

/**
 * Takes in one statement's outcome on the database `db` (`changedRows`: the rows it reports
 * changed; `ok`: it did not fail) and answers what of that database a reload would now drop. A
 * kept table that is gone outside a transaction is no longer kept.
 */
export function afterStatement(object: KeptTablesObject, db: string, sql: string, ok: boolean, changedRows: number): PageMemoryWork {
  const st = stateOf(db);
  const open = inTransaction(object);
  if (ok) {
    const schemaChange = /^\s*(ALTER|CREATE)\b/i.test(sql);
    if (changedRows > 0 || schemaChange) for (const t of keptTargets(sql, new Set([...st.kept, ...st.keeping]))) (open ? st.pending : st.changed).add(t);
  }
  if (!open && st.pending.size > 0) {
    if (ok && /^\s*(COMMIT|END)\b/i.test(sql)) for (const t of st.pending) st.changed.add(t);
    st.pending.clear();
  }
  // Rows written leave the catalog as it was; one that cannot be read leaves the last reading.
  const read = /^\s*(INSERT|UPDATE|DELETE|BEGIN|SELECT)\b/i.test(sql) ? null : catalogNames(object);
  if (read !== null) st.catalog = read;
  // A kept table is let go only when the catalog just read lacks it and no transaction could bring it back.
  if (!open && read !== null) {
    const gone = [...st.kept].filter((t) => !st.catalog.includes(t));
    for (const t of gone) {
      st.kept.delete(t);
      st.changed.delete(t);
    }
    forget(db, gone);
  }
  return workOf(db);
}

/** For tests: nothing kept, nothing seen. */
export function resetKeptTablesForTests(): void {
  states.clear();
}
