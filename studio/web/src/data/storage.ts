// Browser storage of the database module: the table and database lists in local storage,
// rows of created and imported tables in IndexedDB, and the in-memory table map.
import type { Row, StudioTable } from '../types';
import { sampleTables } from './samples';
import { isRowObject, isStudioTable } from './schema';

export const VAULT_LIST_KEY = 'quorvel_vault_list_v1';
export const TABLES_KEY = 'quorvel_studio_tables_v2';
export const STUDIO_DB = 'quorvel_studio_storage';
export const CUSTOM_TABLES_STORE = 'custom_tables';
export const DEFAULT_VAULTS = ['production.quorv', 'research_data.quorv', ':memory:'];

/** One table of the in-memory map. Rows are held here once and handed out by reference. */
export interface TableData {
  schema: StudioTable;
  rows: Row[];
}

/** Lower-case table name to its data. A Map, so any name (also "__proto__") is ordinary. */
export const tableMap = new Map<string, TableData>();

function readJson(key: string): unknown {
  let raw: string | null;
  try {
    raw = localStorage.getItem(key);
  } catch {
    return undefined;
  }
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    console.warn(`[QuorvelStudio] stored "${key}" is not JSON; using the default`);
    return undefined;
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    console.warn(`[QuorvelStudio] could not store "${key}"`, e);
  }
}

export function loadVaultList(): string[] {
  const v = readJson(VAULT_LIST_KEY);
  if (v === undefined) return DEFAULT_VAULTS.slice();
  if (Array.isArray(v) && v.every((x) => typeof x === 'string')) return v;
  console.warn(`[QuorvelStudio] stored "${VAULT_LIST_KEY}" has the wrong shape; using the default`);
  return DEFAULT_VAULTS.slice();
}

export function saveVaultList(list: string[]): void {
  writeJson(VAULT_LIST_KEY, list);
}

// "Delete all tables" empties the list for the rest of the page's life: the samples come back
// with "Load sample data" or a reload, not when the module is shown again.
let listClearedThisPage = false;

export function loadTableList(): StudioTable[] {
  const v = readJson(TABLES_KEY);
  if (v === undefined) return listClearedThisPage ? [] : sampleTables();
  if (Array.isArray(v) && v.every(isStudioTable)) return v;
  console.warn(`[QuorvelStudio] stored "${TABLES_KEY}" has the wrong shape; using the sample tables`);
  return sampleTables();
}

export function saveTableList(list: StudioTable[]): void {
  listClearedThisPage = false;
  writeJson(TABLES_KEY, list);
}

export function removeTableList(): void {
  listClearedThisPage = true;
  try {
    localStorage.removeItem(TABLES_KEY);
  } catch (e) {
    console.warn(`[QuorvelStudio] could not remove "${TABLES_KEY}"`, e);
  }
}

export function openStudioDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(STUDIO_DB, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(CUSTOM_TABLES_STORE)) {
        req.result.createObjectStore(CUSTOM_TABLES_STORE, { keyPath: 'name' });
      }
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/** Rows re-made with a null prototype so stored keys such as "__proto__" stay data. */
export function bareRow(source: Record<string, unknown>): Row {
  const row: Row = Object.create(null);
  for (const k of Object.keys(source)) row[k] = source[k] as Row[string];
  return row;
}

/**
 * Reads every stored table into the map; records of the wrong shape are skipped with a warning.
 * Answers how many tables are kept for the engine module (they are not put in the map).
 */
export async function loadCustomTables(): Promise<number> {
  let records: unknown[] = [];
  let engineKept = 0;
  try {
    const db = await openStudioDb();
    try {
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction(CUSTOM_TABLES_STORE, 'readonly');
        const store = tx.objectStore(CUSTOM_TABLES_STORE);
        // Tables kept for the engine module have array keys, which sort after every name: they are
        // counted here and read where the module runs.
        const own = store.getAll(IDBKeyRange.upperBound([], true));
        own.onsuccess = () => (records = own.result as unknown[]);
        const kept = store.count(IDBKeyRange.lowerBound([]));
        kept.onsuccess = () => (engineKept = kept.result);
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
    } finally {
      db.close();
    }
  } catch (e) {
    console.warn('[QuorvelStudio] could not read stored tables', e);
    return 0;
  }
  for (const rec of records) {
    const r = rec as { name?: unknown; schema?: unknown; rows?: unknown };
    if (!rec || typeof r.name !== 'string' || !isStudioTable(r.schema) || !Array.isArray(r.rows) || !r.rows.every(isRowObject)) {
      console.warn('[QuorvelStudio] ignoring a stored table record of the wrong shape');
      continue;
    }
    tableMap.set(r.name.toLowerCase(), { schema: r.schema, rows: (r.rows as Record<string, unknown>[]).map(bareRow) });
  }
  return engineKept;
}

/** One read-write transaction on the stored tables, settled when it commits. */
export async function changeStoredTables(change: (store: IDBObjectStore) => void): Promise<void> {
  const db = await openStudioDb();
  try {
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction(CUSTOM_TABLES_STORE, 'readwrite');
      change(tx.objectStore(CUSTOM_TABLES_STORE));
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

/** Puts a table in the map and writes its record; a failed write only warns. */
export async function persistTable(schema: StudioTable, rows: Row[]): Promise<void> {
  const name = schema.name.toLowerCase();
  tableMap.set(name, { schema, rows });
  try {
    await changeStoredTables((store) => store.put({ name, schema, rows }));
  } catch (e) {
    console.warn('Failed to persist table to IndexedDB', e);
  }
}

/** Drops tables from the map and their records; a failed delete only warns (the map is cleared anyway). */
export async function removeStoredTables(names: readonly string[]): Promise<void> {
  const keys = names.map((n) => n.toLowerCase());
  for (const k of keys) tableMap.delete(k);
  if (keys.length === 0) return;
  try {
    await changeStoredTables((store) => {
      for (const k of keys) store.delete(k);
    });
  } catch (e) {
    console.warn('[QuorvelStudio] could not remove stored tables', e);
  }
}
