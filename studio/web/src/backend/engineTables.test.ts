import { afterEach, describe, expect, it, vi } from 'vitest';
import { catalogTables, engineRunsSql, listEngineTables, tableStatements } from './engineTables';
import { detectBackendMode, resetBackendModeForTests } from './mode';
import { setWasmEngineForTests } from './engineSeam';

afterEach(() => {
  resetBackendModeForTests();
  setWasmEngineForTests(null);
  vi.unstubAllGlobals();
});

describe('engine tables', () => {
  it('lists the catalog without system tables, with columns and kinds', () => {
    const json = JSON.stringify([
      { name: '__sys_memory', columns: [] },
      { name: 'docs', columns: [{ name: 'id', data_type: 'Integer', primary_key: true, not_null: false }, { name: 'e', data_type: { Vector: 3 }, primary_key: false, not_null: true }] },
      { name: 'notes', columns: [{ name: 'body', data_type: 'Text', primary_key: false, not_null: false }] },
    ]);
    const tables = catalogTables(json);
    expect(tables.map((t) => [t.name, t.kind, t.inEngine])).toEqual([['docs', 'vector', true], ['notes', 'table', true]]);
    expect(tables[0].columns).toEqual([
      { name: 'id', type: 'INTEGER', primaryKey: true, nullable: true, indexed: true },
      { name: 'e', type: 'VECTOR(3)', primaryKey: false, nullable: false, indexed: false },
    ]);
  });

  it('writes one transaction of CREATE TABLE and batched INSERTs with quoted values', () => {
    const table = {
      name: 'my data',
      columns: [
        { name: 'id', type: 'INTEGER', primaryKey: true, nullable: false, indexed: true },
        { name: 'title', type: 'VARCHAR(20)', primaryKey: false, nullable: false, indexed: false },
        { name: 'score', type: 'float', primaryKey: false, nullable: true, indexed: false },
      ],
    };
    const rows = [{ id: 1, title: "O'Hara", score: 1.5 }, { id: 2, title: 'x', score: null }, { id: 3, title: 'y', score: Number.NaN }];
    expect(tableStatements(table, rows, 2)).toEqual([
      'BEGIN',
      'CREATE TABLE "my data" (id INTEGER PRIMARY KEY, title TEXT NOT NULL, score REAL)',
      `INSERT INTO "my data" (id, title, score) VALUES (1, 'O''Hara', 1.5), (2, 'x', NULL)`,
      `INSERT INTO "my data" (id, title, score) VALUES (3, 'y', NULL)`,
      'COMMIT',
    ]);
  });

  it('asks the local service for the catalog of the database the SQL runs on', async () => {
    const catalog = [{ name: 'orders', columns: [{ name: 'id', data_type: 'Integer', primary_key: true, not_null: false }] }];
    const fetchMock = vi.fn(async (url: string) => {
      if (url.endsWith('/api/system-specs')) return new Response('{}');
      if (url.includes('db=bad%20name')) return new Response('{"error":"Invalid database name"}', { status: 400 });
      return new Response(JSON.stringify(catalog));
    });
    vi.stubGlobal('fetch', fetchMock);
    setWasmEngineForTests({ loadWasmEngine: async () => false, isWasmEngineLoaded: () => false, runSqlOnWasm: () => ({}) as never });
    expect(engineRunsSql()).toBe(false);
    expect((await detectBackendMode('127.0.0.1')).mode).toBe('native');
    expect(engineRunsSql()).toBe(true);

    const tables = await listEngineTables('shop-1.quorv');
    expect(fetchMock.mock.calls.at(-1)?.[0]).toBe('http://127.0.0.1:3020/api/quorvel/tables?db=shop-1.quorv');
    expect(tables?.map((t) => [t.name, t.inEngine, t.columns[0].primaryKey])).toEqual([['orders', true, true]]);
    await expect(listEngineTables('bad name')).rejects.toThrow('Invalid database name');
  });
});
