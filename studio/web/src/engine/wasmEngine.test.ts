import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { realModule } from './realModuleForTests';
import {
  ENGINE_SCRIPT_PATH,
  isWasmEngineLoaded,
  loadWasmEngine,
  resetWasmEngineForTests,
  runSqlOnWasm,
  type EngineModule,
} from './wasmEngine';
import { ResultHost } from '../backend/resultHost';


afterEach(() => {
  resetWasmEngineForTests(null);
  vi.restoreAllMocks();
});

describe('runSqlOnWasm on the real module', () => {
  beforeEach(async () => {
    resetWasmEngineForTests(realModule);
    expect(await loadWasmEngine()).toBe(true);
  });

  it('routes each text as the engine says and names the operation', () => {
    const cases: Array<[string, string]> = [
      ['CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, e VECTOR(2));;', 'CREATE TABLE'],
      ["insert into t VALUES (1, 'a', [1,0]), (2, 'b', [0,1]) ;", 'INSERT'],
      ["UPDATE t SET name = 'c' WHERE id = 2", 'UPDATE'],
      ['BEGIN', 'BEGIN'],
      ['DELETE FROM t WHERE id = 2', 'DELETE'],
      ['COMMIT;', 'COMMIT'],
      ['CREATE TABLE gone (id INTEGER PRIMARY KEY)', 'CREATE TABLE'],
      ['DROP TABLE gone', 'DROP TABLE'],
      ['CREATE INDEX t_name ON t (name)', 'EXECUTE'],
      ['GRAPH INSERT NODE 1 LABEL Doc', 'EXECUTE'],
    ];
    for (const [sql, operation] of cases) {
      const r = runSqlOnWasm(sql);
      expect(r.plan, sql).not.toBe('WASM_ERROR');
      expect(r.columns).toEqual(['operation', 'affected_rows', 'status', 'engine']);
      expect(r.rows[0].operation, sql).toBe(operation);
      expect(r.rows[0].status).toBe('SUCCESS');
      expect(r.rowCount).toBe(1);
      expect(r.source).toBe('wasm');
    }
    expect(runSqlOnWasm('INSERT INTO t VALUES (4, NULL, [0,0])').rows[0].affected_rows).toBe(1);
    // The engine answers a change with RETURNING with its rows, and GRAPH reads with theirs.
    expect(runSqlOnWasm("INSERT INTO t VALUES (3, 'z', [1,1]) RETURNING id").rows.map((r) => ({ ...r }))).toEqual([{ id: 3 }]);
    expect(runSqlOnWasm('GRAPH TRAVERSE FROM 1').rowCount).toBe(1);

    const q = runSqlOnWasm('  select id, name, e from t where id = 1;;; ');
    expect(q.columns).toEqual(['id', 'name', 'e']);
    expect(q.rows.map((r) => ({ ...r }))).toEqual([{ id: 1, name: 'a', e: [1, 0] }]);
    expect(q.rowCount).toBe(1);
    for (const sql of ['WITH x AS (SELECT id FROM t) SELECT * FROM x', 'EXPLAIN SELECT * FROM t']) {
      expect(runSqlOnWasm(sql).plan, sql).not.toBe('WASM_ERROR');
    }
  });

  it('gives an empty result the single column "result"', () => {
    runSqlOnWasm('CREATE TABLE empty_one (id INTEGER PRIMARY KEY)');
    const r = runSqlOnWasm('SELECT * FROM empty_one');
    expect(r.columns).toEqual(['result']);
    expect(r.rows).toEqual([]);
    expect(r.rowCount).toBe(0);
  });

  it('hands a query to the holder whole and keeps the plain road for every other text', async () => {
    const host = new ResultHost();
    const hold = (json: string) => host.holdRecordsText(json);
    runSqlOnWasm('CREATE TABLE held_t (id INTEGER PRIMARY KEY, v TEXT)', undefined, hold);
    const values = Array.from({ length: 1500 }, (_, i) => `(${i}, 'v${i}')`).join(', ');
    expect(runSqlOnWasm(`INSERT INTO held_t VALUES ${values}`, undefined, hold).rows[0].affected_rows).toBe(1500);
    const r = runSqlOnWasm('SELECT * FROM held_t ORDER BY id DESC', undefined, hold);
    expect(r).toMatchObject({ columns: ['id', 'v'], rowCount: 1500, rows: [], source: 'wasm' });
    expect((await host.page(r.heldSummary!.id, { filter: 'v149', sort: null }, 0, 3)).values).toEqual([[1499, 'v1499'], [1498, 'v1498'], [1497, 'v1497']]);
    expect(runSqlOnWasm('SELECT * FROM no_such_table', undefined, hold).plan).toBe('WASM_ERROR');
  });

  it('keeps one database per name, and an import that the engine refuses leaves the old table', async () => {
    const { writeTableToEngine } = await import('../backend/engineTables');
    const run = (db: string) => async (sql: string) => runSqlOnWasm(sql, db);
    const staff = {
      name: 'staff',
      columns: ['id', 'name', 'score'].map((name, i) => ({ name, type: i === 1 ? 'TEXT' : i === 0 ? 'INTEGER' : 'REAL', primaryKey: i === 0, nullable: true, indexed: i === 0 })),
    };
    expect(await writeTableToEngine(run('shop.quorv'), staff, [{ id: 1, name: 'a', score: 1.5 }, { id: 2, name: '', score: '' }], true)).toEqual({ ok: true, rows: 2, replaced: null });
    expect(runSqlOnWasm('SELECT score FROM staff WHERE id = 2', 'shop.quorv').rows.map((r) => ({ ...r }))).toEqual([{ score: null }]);
    expect(runSqlOnWasm('SELECT * FROM staff', 'production.quorv').error).toBe("Table 'staff' does not exist");
    expect(runSqlOnWasm('SELECT * FROM staff').error).toBe("Table 'staff' does not exist");

    const refused = await writeTableToEngine(run('shop.quorv'), staff, [{ id: 7, name: 'b', score: 'n/a' }], true);
    expect(refused.ok).toBe(false);
    expect(runSqlOnWasm('SELECT id FROM staff ORDER BY id', 'shop.quorv').rows.map((r) => r.id)).toEqual([1, 2]);
    expect(runSqlOnWasm('BEGIN', 'shop.quorv').error).toBeUndefined();
  });

  it('turns a thrown error into a row with the first 200 characters of the text', () => {
    const sql = `SELECT * FROM missing WHERE name = '${'x'.repeat(300)}'`;
    const r = runSqlOnWasm(sql);
    expect(r.plan).toBe('WASM_ERROR');
    expect(r.columns).toEqual(['error', 'engine', 'sql']);
    expect(r.rowCount).toBe(0);
    expect(r.rows[0].error).toBe("Table 'missing' does not exist");
    expect(r.rows[0].sql).toBe(sql.slice(0, 200));
  });
});

describe('loadWasmEngine', () => {
  function fakeModule(methods: string[]): EngineModule {
    class FakeWasm {
      constructor() {
        for (const m of methods) (this as Record<string, unknown>)[m] = () => '[]';
      }
      free() {}
    }
    return { default: async () => undefined, QuorvelWasm: FakeWasm as unknown as EngineModule['QuorvelWasm'] };
  }

  it('shares one load between concurrent calls and imports the script under the base address', async () => {
    const importer = vi.fn(async (_url: string) => fakeModule(['query_json', 'memory_recall_rrf_json', 'execute']));
    resetWasmEngineForTests(importer);
    const results = await Promise.all([loadWasmEngine(), loadWasmEngine(), loadWasmEngine()]);
    expect(results).toEqual([true, true, true]);
    expect(importer).toHaveBeenCalledTimes(1);
    expect(importer.mock.calls[0][0]).toBe(new URL(ENGINE_SCRIPT_PATH, document.baseURI).href);
    expect(isWasmEngineLoaded()).toBe(true);
    expect(await loadWasmEngine()).toBe(true);
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it('tries again after a failed load', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let attempts = 0;
    resetWasmEngineForTests(async () => {
      attempts += 1;
      if (attempts === 1) throw new Error('offline');
      return fakeModule(['query_json', 'memory_recall_rrf_json']);
    });
    expect(await loadWasmEngine()).toBe(false);
    expect(isWasmEngineLoaded()).toBe(false);
    expect(await loadWasmEngine()).toBe(true);
    expect(attempts).toBe(2);
  });

  it('does not fetch again a module the browser refused to compile', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const importer = vi.fn(async (): Promise<EngineModule> => {
      throw new WebAssembly.CompileError('WebAssembly compilation refused by the content-security policy');
    });
    resetWasmEngineForTests(importer);
    expect(await loadWasmEngine()).toBe(false);
    expect(await loadWasmEngine()).toBe(false);
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it('refuses a module lacking a required method', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    resetWasmEngineForTests(async () => fakeModule(['query_json']));
    expect(await loadWasmEngine()).toBe(false);
    expect(isWasmEngineLoaded()).toBe(false);
    expect(String(warn.mock.calls[0][1])).toMatch(/lacks required database methods: memory_recall_rrf_json/);
  });

  it('answers false without a document', async () => {
    const importer = vi.fn(async () => fakeModule(['query_json', 'memory_recall_rrf_json']));
    resetWasmEngineForTests(importer);
    vi.stubGlobal('document', undefined);
    try {
      expect(await loadWasmEngine()).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
    expect(importer).not.toHaveBeenCalled();
  });
});
