import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { realModule } from './realModuleForTests';
import { FIRST_DATABASE, getWasmEngine, resetWasmEngineForTests, type EngineModule, type QuorvelWasmObject } from './wasmEngine';
import { afterStatement, engineRecordKey, keepTable, resetKeptTablesForTests, restoreKeptTables, type KeptTablesObject } from './keptTables';
import { CUSTOM_TABLES_STORE, STUDIO_DB, loadCustomTables, persistTable, tableMap } from '../data/storage';
import { hostMethods } from '../backend/resultMethods';
import { ResultHost } from '../backend/resultHost';
import { recordsToRows } from '../backend/engineRows';
import type { StudioTable } from '../types';


let mod: EngineModule;
// A fresh database of the real module, as a new page would have.
const fresh = () => new mod.QuorvelWasm() as QuorvelWasmObject & KeptTablesObject;

const staff: StudioTable = {
  id: 'staff',
  name: 'staff',
  kind: 'table',
  columns: [
    { name: 'id', type: 'INTEGER', primaryKey: true, nullable: true, indexed: true },
    { name: 'name', type: 'TEXT', primaryKey: false, nullable: true, indexed: false },
    { name: 'score', type: 'REAL', primaryKey: false, nullable: true, indexed: false },
  ],
  rowCount: 3,
  sizeBytes: 4096,
  description: "Imported CSV 'staff' (3 rows)",
};
const STAFF_ROWS = "INSERT INTO staff (id, name, score) VALUES (1, 'Ann', 3.5), (2, 'O''Brien', NULL), (3, 'Cy', 4)";

function make(object: KeptTablesObject, table: StudioTable, rows: string): void {
  object.execute(`CREATE TABLE ${table.name} (id INTEGER PRIMARY KEY, name TEXT, score REAL)`);
  object.execute(rows);
}

const rowsOf = (object: KeptTablesObject, sql: string) => recordsToRows(object.query_json(sql)).map((r) => Object.values(r));

function storedKeys(): Promise<string[]> {
  return new Promise((res, rej) => {
    const open = indexedDB.open(STUDIO_DB, 1);
    open.onupgradeneeded = () => open.result.createObjectStore(CUSTOM_TABLES_STORE, { keyPath: 'name' });
    open.onsuccess = () => {
      const req = open.result.transaction(CUSTOM_TABLES_STORE, 'readonly').objectStore(CUSTOM_TABLES_STORE).getAllKeys();
      req.onsuccess = () => {
        open.result.close();
        res((req.result as string[]).slice().sort());
      };
      req.onerror = () => rej(req.error);
    };
  });
}

function putRaw(record: unknown): Promise<void> {
  return new Promise((res) => {
    const open = indexedDB.open(STUDIO_DB, 1);
    open.onupgradeneeded = () => open.result.createObjectStore(CUSTOM_TABLES_STORE, { keyPath: 'name' });
    open.onsuccess = () => {
      const tx = open.result.transaction(CUSTOM_TABLES_STORE, 'readwrite');
      tx.objectStore(CUSTOM_TABLES_STORE).put(record);
      tx.oncomplete = () => {
        open.result.close();
        res();
      };
    };
  });
}

beforeEach(async () => {
  mod = await realModule();
  await mod.default();
  resetKeptTablesForTests();
  tableMap.clear();
  await new Promise<void>((res) => {
    const req = indexedDB.deleteDatabase(STUDIO_DB);
    req.onsuccess = req.onerror = req.onblocked = () => res();
  });
});
afterEach(() => {
  resetWasmEngineForTests(null);
  vi.restoreAllMocks();
});

describe('tables kept for the engine module', () => {
  it('load back into a new page with their rows, each into its database; the map of the demo tables leaves them out', async () => {
    const first = fresh();
    make(first, staff, STAFF_ROWS);
    expect((await keepTable(first, FIRST_DATABASE, staff)).kept).toBe(true);
    const other = fresh();
    make(other, staff, "INSERT INTO staff (id, name, score) VALUES (7, 'Other', 1)");
    expect((await keepTable(other, 'research_data.quorv', staff)).kept).toBe(true);
    // A demo-interpreter table beside them, under its plain name.
    await persistTable({ ...staff, name: 'demo_only', id: 'demo_only' }, []);

    resetKeptTablesForTests();
    const objects = new Map<string, KeptTablesObject>();
    const report = await restoreKeptTables((db) => {
      if (!objects.has(db)) objects.set(db, fresh());
      return objects.get(db)!;
    });
    expect(report.failed).toEqual([]);
    expect(report.loaded.map((l) => [l.db, l.table, l.rows]).sort()).toEqual([
      [FIRST_DATABASE, 'staff', 3],
      ['research_data.quorv', 'staff', 1],
    ]);
    expect(rowsOf(objects.get(FIRST_DATABASE)!, 'SELECT id, name, score FROM staff ORDER BY id')).toEqual([
      [1, 'Ann', 3.5],
      [2, "O'Brien", null],
      [3, 'Cy', 4],
    ]);
    expect(rowsOf(objects.get('research_data.quorv')!, 'SELECT name FROM staff')).toEqual([['Other']]);
    // Nothing a reload would drop right after the load.
    expect(afterStatement(objects.get(FIRST_DATABASE)!, FIRST_DATABASE, 'SELECT 1', true, 1)).toEqual({ db: FIRST_DATABASE, made: [], changed: [] });

    // The page's own map reads only the demo table, and counts the two kept for the module.
    expect(await loadCustomTables()).toBe(2);
    expect([...tableMap.keys()]).toEqual(['demo_only']);
  });

  it('reports a record it cannot load and leaves nothing of it in the module', async () => {
    await putRaw({ name: engineRecordKey(FIRST_DATABASE, 'bad'), database: FIRST_DATABASE, table: 'bad', schema: { name: 'bad' }, rows: [] });
    // Two rows under one primary key: the engine refuses the second, and the whole table goes.
    await putRaw({
      name: engineRecordKey(FIRST_DATABASE, 'dup'),
      database: FIRST_DATABASE,
      table: 'dup',
      schema: { ...staff, name: 'dup', id: 'dup' },
      rows: [{ id: 1, name: 'a', score: 1 }, { id: 1, name: 'b', score: 2 }],
    });
    const object = fresh();
    const report = await restoreKeptTables(() => object);
    expect(report.loaded).toEqual([]);
    expect(report.failed.map((f) => f.table).sort()).toEqual(['bad', 'dup']);
    expect(() => object.query_json('SELECT * FROM dup')).toThrow();
    expect(object.is_in_transaction?.()).toBe(false);
    // The records stay for a later page.
    expect(await storedKeys()).toHaveLength(2);
  });
});

describe('what a reload would drop, statement by statement', () => {
  it('names tables statements made and kept tables they changed, follows transactions, and forgets a dropped kept table', async () => {
    const object = fresh();
    make(object, staff, STAFF_ROWS);
    await keepTable(object, FIRST_DATABASE, staff);
    const db = FIRST_DATABASE;
    // Each statement runs, then its outcome is taken in; what the database holds after it.
    const steps: Array<[string, string[], string[]]> = [
      ['SELECT * FROM staff', [], []],
      ['UPDATE staff SET score = 1 WHERE id = 99', [], []],
      ['BEGIN', [], []],
      ["INSERT INTO staff (id, name, score) VALUES (4, 'Di', 1)", [], []],
      ['ROLLBACK', [], []],
      ['CREATE TABLE scratch (id INTEGER PRIMARY KEY)', ['scratch'], []],
      ['BEGIN', ['scratch'], []],
      ['DELETE FROM Staff WHERE id = 3', ['scratch'], []],
      ['COMMIT', ['scratch'], ['staff']],
      ['DROP TABLE scratch', [], ['staff']],
      ['DROP TABLE staff', [], []],
    ];
    for (const [sql, made, changed] of steps) {
      let affected = 0;
      if (/^\s*(SELECT)/i.test(sql)) object.query_json(sql);
      else affected = object.execute(sql);
      expect(afterStatement(object, db, sql, true, affected), sql).toEqual({ db, made, changed });
    }
    // The dropped kept table no longer comes back.
    await vi.waitFor(async () => expect(await storedKeys()).toEqual([]));
  });

  it('marks a kept table named in a write without a leading target, and not one a new table reads from', async () => {
    const cases: Array<[string, string[]]> = [
      ["WITH n AS (SELECT 1 AS x) INSERT INTO staff (id, name, score) VALUES (5, 'E', 1)", ['staff']],
      ['CREATE INDEX staff_name ON Staff (name)', ['staff']],
      ['CREATE TABLE copy_of (id INTEGER PRIMARY KEY)', []],
    ];
    for (const [sql, changed] of cases) {
      resetKeptTablesForTests();
      const object = fresh();
      make(object, staff, STAFF_ROWS);
      await keepTable(object, FIRST_DATABASE, staff);
      expect(afterStatement(object, FIRST_DATABASE, sql, true, 1).changed, sql).toEqual(changed);
    }
  });

  it('follows statements that come while a table is being kept', async () => {
    // Dropped while its rows are written: not kept, and no record stays.
    const object = fresh();
    make(object, staff, STAFF_ROWS);
    const dropping = keepTable(object, FIRST_DATABASE, staff);
    object.execute('DROP TABLE staff');
    afterStatement(object, FIRST_DATABASE, 'DROP TABLE staff', true, 0);
    expect((await dropping).work).toEqual({ db: FIRST_DATABASE, made: [], changed: [] });
    await vi.waitFor(async () => expect(await storedKeys()).toEqual([]));

    // Written to meanwhile: kept as it was read, and the write is named once it is kept.
    make(object, staff, STAFF_ROWS);
    afterStatement(object, FIRST_DATABASE, 'CREATE TABLE staff', true, 0);
    const keeping = keepTable(object, FIRST_DATABASE, staff);
    const sql = "INSERT INTO staff (id, name, score) VALUES (8, 'H', 1)";
    expect(afterStatement(object, FIRST_DATABASE, sql, true, object.execute(sql))).toEqual({ db: FIRST_DATABASE, made: ['staff'], changed: [] });
    expect((await keeping).work).toEqual({ db: FIRST_DATABASE, made: [], changed: ['staff'] });
  });

  it('lets no kept table go while the catalog cannot be read', async () => {
    const object = fresh();
    make(object, staff, STAFF_ROWS);
    await keepTable(object, FIRST_DATABASE, staff);
    // A module without the catalog operation, and one whose catalog fails.
    const base = { execute: (sql: string) => object.execute(sql), query_json: (sql: string) => object.query_json(sql), is_in_transaction: () => false };
    const failing: KeptTablesObject = {
      ...base,
      schema_json: () => {
        throw new Error('catalog unavailable');
      },
    };
    for (const blind of [base, failing]) afterStatement(blind, FIRST_DATABASE, 'CREATE TABLE other (id INTEGER PRIMARY KEY)', true, 0);
    expect(await storedKeys()).toEqual([[FIRST_DATABASE, 'staff']]);
  });
});

describe('the result worker loads kept tables before statements', () => {
  it('runs a statement sent during the load after it, and says what a statement left in memory', async () => {
    const object = fresh();
    make(object, staff, STAFF_ROWS);
    await keepTable(object, FIRST_DATABASE, staff);
    resetKeptTablesForTests();

    resetWasmEngineForTests(realModule);
    const methods = hostMethods(new ResultHost());
    expect(await methods.wasmLoad('quorvel_wasm.js')).toBe(true);
    // Sent at once: it must see the kept table, not an empty database.
    const counted = await methods.wasmSql('SELECT COUNT(*) AS n FROM staff', FIRST_DATABASE, false);
    expect(counted.error).toBeUndefined();
    expect(counted.rows[0].n).toBe(3);
    expect((await methods.wasmRestored()).loaded).toHaveLength(1);

    const made = await methods.wasmSql('CREATE TABLE scratch (id INTEGER PRIMARY KEY)', FIRST_DATABASE, false);
    expect(made.pageMemory).toEqual({ db: FIRST_DATABASE, made: ['scratch'], changed: [] });
    expect(made.plan).toBe("QuorvelDB WASM · CREATE TABLE · kept in this page's memory until it reloads");
    // Kept now: nothing of it is left to drop.
    const kept = await methods.wasmKeep(FIRST_DATABASE, { ...staff, name: 'scratch', id: 'scratch', columns: [staff.columns[0]] });
    expect(kept).toEqual({ kept: true, work: { db: FIRST_DATABASE, made: [], changed: [] } });
    expect(getWasmEngine(FIRST_DATABASE)).not.toBeNull();
  });
});
