import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  catalogTables,
  engineRunsSql,
  listEngineTables,
  ListingRefused,
  LISTING_LOST_TEXT,
  LISTING_RETRY_MAX_MS,
  OPEN_TRANSACTION_TEXT,
  retryRefusedListing,
  tableStatements,
  writeTableToEngine,
} from './engineTables';
import type { QueryResult } from '../types';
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

  it('replaces a table of the same name in the same transaction; an empty cell of a number column is NULL', () => {
    const table = {
      name: 'staff',
      columns: [
        { name: 'id', type: 'INTEGER', primaryKey: true, nullable: true, indexed: true },
        { name: 'name', type: 'TEXT', primaryKey: false, nullable: true, indexed: false },
        { name: 'score', type: 'REAL', primaryKey: false, nullable: true, indexed: false },
      ],
    };
    expect(tableStatements(table, [{ id: 1, name: '', score: '' }, { id: '', name: 'b', score: 2.5 }], 200, true)).toEqual([
      'BEGIN',
      'DROP TABLE IF EXISTS staff',
      'CREATE TABLE staff (id INTEGER PRIMARY KEY, name TEXT, score REAL)',
      "INSERT INTO staff (id, name, score) VALUES (1, '', NULL), (NULL, 'b', 2.5)",
      'COMMIT',
    ]);
  });

  it('rolls back at the first refusal and otherwise counts the rows the engine holds', async () => {
    const table = { name: 't', columns: [{ name: 'id', type: 'INTEGER', primaryKey: true, nullable: true, indexed: true }] };
    const answer = (error?: string, rows: QueryResult['rows'] = []): QueryResult => ({ columns: [], rows, rowCount: rows.length, executionTimeMs: 0, plan: '', source: 'wasm', error });
    const sent: string[] = [];
    const refusing = async (sql: string) => {
      sent.push(sql);
      if (sql.startsWith('SELECT COUNT')) return answer("Table 't' does not exist");
      return sql.startsWith('INSERT') ? answer("Cannot convert text 'x' to INTEGER") : answer();
    };
    const count = 'SELECT COUNT(*) AS n FROM t';
    expect(await writeTableToEngine(refusing, table, [{ id: 'x' }], true)).toEqual({ ok: false, error: "Cannot convert text 'x' to INTEGER" });
    expect(sent).toEqual(['BEGIN', count, 'DROP TABLE IF EXISTS t', count, 'CREATE TABLE t (id INTEGER PRIMARY KEY)', "INSERT INTO t (id) VALUES ('x')", 'ROLLBACK']);

    // A table of the name is counted before it is dropped; a name that still answers after the
    // drop is a view's, and the import is refused.
    const engine = (kind: 'table' | 'view') => {
      let table = kind === 'table';
      return async (sql: string) => {
        sent.push(sql);
        if (sql.startsWith('DROP TABLE')) table = false;
        if (sql.startsWith('CREATE TABLE')) table = true;
        if (sql.startsWith('SELECT COUNT')) return table || kind === 'view' ? answer(undefined, [{ n: 7 }]) : answer("Table 't' does not exist");
        return answer();
      };
    };
    expect(await writeTableToEngine(engine('table'), table, [{ id: 1 }], true)).toEqual({ ok: true, rows: 7, replaced: 7 });
    sent.length = 0;
    expect(await writeTableToEngine(engine('view'), table, [{ id: 1 }], true)).toEqual({ ok: false, error: "'t' is a view; a table of that name would stay hidden behind it." });
    expect(sent).toEqual(['BEGIN', count, 'DROP TABLE IF EXISTS t', count, 'ROLLBACK']);

    sent.length = 0;
    const busy = async (sql: string) => (sent.push(sql), sql === 'BEGIN' ? answer('Transaction error: Transaction already in progress') : answer());
    // A transaction the user left open is theirs to end: nothing is rolled back for them, and the
    // refusal says what to do.
    expect(await writeTableToEngine(busy, table, [], false)).toEqual({ ok: false, error: OPEN_TRANSACTION_TEXT });
    expect(OPEN_TRANSACTION_TEXT).toContain('COMMIT or ROLLBACK it');
    expect(sent).toEqual(['BEGIN']);

    const counting = async (sql: string) => (sql.startsWith('SELECT COUNT') ? answer(undefined, [{ n: 2 }]) : answer());
    expect(await writeTableToEngine(counting, table, [{ id: 1 }, { id: 2 }, { id: 2 }], false)).toEqual({ ok: true, rows: 2, replaced: null });
  });

  it('asks the local service for the catalog of the database the SQL runs on', async () => {
    const catalog = [{ name: 'orders', columns: [{ name: 'id', data_type: 'Integer', primary_key: true, not_null: false }] }];
    const fetchMock = vi.fn(async (url: string) => {
      if (url.includes('/api/system-specs')) return new Response('{}');
      if (url.includes('db=bad%20name')) return new Response('{"error":"Invalid database name"}', { status: 400 });
      if (url.includes('db=held.quorv')) return new Response(`{"error":"Another client's transaction is open on held.quorv"}`, { status: 409 });
      if (url.includes('db=gone.quorv')) throw new TypeError('Failed to fetch');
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
    // A refusal that ends with another client's transaction is told apart from other failures.
    const failure = (db: string) => listEngineTables(db).then(() => null, (e: unknown) => e);
    const refused = await failure('held.quorv');
    expect([refused instanceof ListingRefused, (refused as Error).message]).toEqual([true, "Another client's transaction is open on held.quorv"]);
    const bad = await failure('bad name');
    expect([bad instanceof ListingRefused, (bad as Error).message]).toEqual([false, 'Invalid database name']);
    const gone = await failure('gone.quorv');
    expect([gone instanceof ListingRefused, (gone as Error).message]).toEqual([false, LISTING_LOST_TEXT]);
  });
});

describe('a refused listing read again', () => {
  let visibility: DocumentVisibilityState = 'visible';
  beforeEach(() => {
    vi.useFakeTimers();
    visibility = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  // `refusals` readings are refused, then one succeeds; each reading waits for `answer` when set.
  function listing(refusals: number) {
    const at: number[] = [];
    let answer: (() => void) | null = null;
    let held = false;
    const read = vi.fn(async () => {
      at.push(Date.now());
      if (held) await new Promise<void>((r) => (answer = r));
      return at.length <= refusals;
    });
    return { read, at, hold: () => (held = true), answer: () => answer?.() };
  }

  it('reads at growing waits, at most every 15 s, and stops once the listing is given', async () => {
    const l = listing(7);
    const t0 = Date.now();
    const stop = retryRefusedListing(l.read);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(l.at.map((t) => t - t0)).toEqual([2000, 5000, 9500, 16250, 26375, 41375, 56375, 71375]);
    expect(LISTING_RETRY_MAX_MS).toBe(15_000);
    stop();
  });

  it('reads nothing while the page is hidden, at once when it is shown or focused, one reading at a time', async () => {
    const l = listing(100);
    const stop = retryRefusedListing(l.read);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(l.read).not.toHaveBeenCalled();

    visibility = 'visible';
    l.hold();
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(l.read).toHaveBeenCalledTimes(1);
    l.answer();
    await vi.advanceTimersByTimeAsync(0);

    stop();
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(l.read).toHaveBeenCalledTimes(1);
  });

  it('reads at once when the user comes back and goes on after a failed reading', async () => {
    const l = listing(1);
    const read = vi.fn(async () => {
      if (read.mock.calls.length === 1) throw new Error('The connection to the local service was lost');
      return l.read();
    });
    const stop = retryRefusedListing(read);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(60_000);
    // A failed reading counts as still refused; the next refused, the one after gave the list.
    expect(read).toHaveBeenCalledTimes(3);
    stop();
  });
});
