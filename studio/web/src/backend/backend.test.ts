import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { detectBackendMode, resetBackendModeForTests, NATIVE_SERVER_LABEL, PROBE_WAIT_MS, sqlRoute } from './mode';
import { localityLabel, type SqlRouteState } from '../frame/locality';
import { runSql, nativeAnswerToResult, SERVICE_LOST_TEXT, SERVICE_TIMEOUT_TEXT } from './runSql';
import { resetDesktopDatabaseForTests } from './desktopDb';
import { setWasmEngineForTests, type WasmEngineApi } from './engineSeam';
import { trainingApiUrl } from './training';
import { invokeDesktop, NO_DESKTOP_MESSAGE } from './desktop';
import type { QueryResult } from '../types';

const fetchMock = vi.fn();

function engine(loaded: boolean, loads = loaded): WasmEngineApi & { loadCalls: number } {
  let isLoaded = loaded;
  const api = {
    loadCalls: 0,
    loadWasmEngine: async () => {
      api.loadCalls++;
      if (loads) isLoaded = true;
      return isLoaded;
    },
    isWasmEngineLoaded: () => isLoaded,
    runSqlOnWasm: (sql: string): QueryResult => ({ columns: ['sql'], rows: [{ sql }], rowCount: 1, executionTimeMs: 0.1, plan: 'WASM', source: 'client' }),
  };
  return api;
}

beforeEach(() => {
  resetBackendModeForTests();
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => {
  setWasmEngineForTests(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const ok = (body: unknown) => Promise.resolve(new Response(JSON.stringify(body), { status: 200 }));

describe('the route the top bar names', () => {
  // A loopback page on another port that the service refuses (its answer to a foreign origin is
  // a failure status) runs on the module: its label must not name the service.
  it.each([
    ['the service answers', () => ok({ cpuCores: 8 }), 'native', 'Local QuorvelDB instance · port 3020', false],
    ['the service is busy', () => Promise.resolve(new Response('{}', { status: 503, headers: { 'Retry-After': '1' } })), 'native', 'Local QuorvelDB instance · port 3020', false],
    ['the service refuses the origin', () => Promise.resolve(new Response('{}', { status: 403 })), 'wasm', 'Interactive Web Demo (In-Memory) · engine module', true],
    ['nothing listens', () => Promise.reject(new TypeError('refused')), 'wasm', 'Interactive Web Demo (In-Memory) · engine module', true],
  ])('a loopback page on port 5173 when %s', async (_n, answer, mode, text, link) => {
    setWasmEngineForTests(engine(false, true));
    fetchMock.mockImplementation(answer);
    expect(sqlRoute.get()).toBeNull();
    expect(localityLabel(sqlRoute.get() ?? 'pending', true).text).toBe('Looking for the local QuorvelDB instance on port 3020…');
    await detectBackendMode('127.0.0.1', '5173');
    expect(sqlRoute.get()).toBe(mode);
    expect(localityLabel(sqlRoute.get()!, true)).toMatchObject({ text, downloadLink: link });
  });

  it.each<[SqlRouteState, boolean, string, boolean]>([
    ['desktop', false, 'Native QuorvelDB engine (desktop)', false],
    ['client', true, 'Interactive Web Demo (In-Memory) · demo interpreter', true],
    ['client', false, 'Interactive Web Demo (In-Memory) · demo interpreter', true],
    ['pending', false, 'Interactive Web Demo (In-Memory)', true],
  ])('%s on a loopback page %s', (route, loopback, text, downloadLink) => {
    expect(localityLabel(route, loopback)).toMatchObject({ text, downloadLink });
  });
});

describe('detectBackendMode', () => {
  it.each([
    ['app.quorvel.local', true, 'wasm'],
    ['studio.example.com', false, 'client'],
  ])('on the non-loopback host %s never probes (module loaded: %s)', async (host, loaded, mode) => {
    setWasmEngineForTests(engine(loaded));
    const m = await detectBackendMode(host, '');
    expect(m.mode).toBe(mode);
    if (mode === 'wasm') expect(m.latencyMs).toBeGreaterThanOrEqual(0.01);
    else expect(m.latencyMs).toBe(0);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('uses the service without asking it on a page the service serves', async () => {
    setWasmEngineForTests(engine(true));
    const m = await detectBackendMode('127.0.0.1', '3020');
    expect(m).toMatchObject({ mode: 'native', endpoint: 'http://127.0.0.1:3020', server: NATIVE_SERVER_LABEL });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  // The first answer holds for the page's life, however long later questions would take.
  it.each([
    ['a success', () => ok({ cpuCores: 8 }), true, 'native'],
    ['a refused connection', () => Promise.reject(new TypeError('refused')), true, 'wasm'],
    ['a server error', () => Promise.resolve(new Response('', { status: 500 })), false, 'client'],
  ])('after %s decides once for the page life', async (_n, answer, loads, mode) => {
    setWasmEngineForTests(engine(false, loads));
    fetchMock.mockImplementation(answer);
    const calls = await Promise.all([detectBackendMode('localhost', '5173'), detectBackendMode('localhost', '5173')]);
    expect(calls.map((m) => m.mode)).toEqual([mode, mode]);
    fetchMock.mockImplementation(() => Promise.reject(new TypeError('gone')));
    expect((await detectBackendMode('localhost', '5173')).mode).toBe(mode);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls[0][0]).toBe('http://127.0.0.1:3020/api/system-specs?runner=0');
  });

  it('takes a slow answer as the service, and a listener that stays silent too', async () => {
    vi.useFakeTimers();
    try {
      setWasmEngineForTests(engine(false, true));
      fetchMock.mockImplementation(() => new Promise((r) => setTimeout(() => r(new Response('{}', { status: 200 })), 3000)));
      const slow = detectBackendMode('localhost', '5173');
      await vi.advanceTimersByTimeAsync(3000);
      expect((await slow).mode).toBe('native');

      resetBackendModeForTests();
      fetchMock.mockImplementation(
        (_u: string, init: RequestInit) =>
          new Promise((_r, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
      );
      const silent = detectBackendMode('localhost', '5173');
      await vi.advanceTimersByTimeAsync(PROBE_WAIT_MS);
      expect((await silent).mode).toBe('native');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('runSql', () => {
  beforeEach(() => {
    vi.stubGlobal('location', new URL('http://localhost:5173/'));
  });

  it.each([
    [{ type: 'query', rows: [{ a: 1, b: 'x' }] }, ['a', 'b'], 1, 'NATIVE_BTREE_SCAN'],
    [{ type: 'query', rows: [] }, ['result'], 0, 'NATIVE_BTREE_SCAN'],
    [{ affectedRows: 3 }, ['operation', 'affected_rows', 'status'], 1, 'NATIVE_WAL_COMMIT'],
    [{}, ['operation', 'affected_rows', 'status'], 1, 'NATIVE_WAL_COMMIT'],
  ])('maps the native answer %j', (body, columns, count, plan) => {
    const r = nativeAnswerToResult(body, 'prod.quorv', 1.5);
    expect(r.columns).toEqual(columns);
    expect(r.rowCount).toBe(count);
    expect(r.plan.startsWith(plan)).toBe(true);
    expect(r.source).toBe('native');
    if (plan === 'NATIVE_WAL_COMMIT') {
      expect({ ...r.rows[0] }).toEqual({ operation: 'EXECUTE', affected_rows: (body as { affectedRows?: number }).affectedRows ?? 0, status: 'SUCCESS' });
    }
  });

  it('posts to the native service', async () => {
    setWasmEngineForTests(engine(false, false));
    fetchMock.mockImplementation((url: string) => (url.includes('/api/system-specs') ? ok({}) : ok({ type: 'query', rows: [{ n: 1 }] })));
    const r = await runSql('SELECT 1', 'my.quorv', 2);
    expect(r.source).toBe('native');
    const [url, init] = fetchMock.mock.calls[1];
    expect(url).toBe('http://127.0.0.1:3020/api/quorvel/query');
    expect(JSON.parse(init.body)).toEqual({ db: 'my.quorv', sql: 'SELECT 1' });
  });

  it('takes the module, then the demo interpreter, only when the probe fails', async () => {
    setWasmEngineForTests(engine(true));
    fetchMock.mockImplementation(() => Promise.reject(new Error('down')));
    expect((await runSql('SELECT 2')).source).toBe('wasm');

    resetBackendModeForTests();
    setWasmEngineForTests(engine(false, false));
    const onClient = await runSql('SELECT 1', 'production.quorv', 0);
    expect(onClient.source).toBe('client');
    expect(onClient.rows[0].vault_state).toBe('CLEAN_EMPTY_VAULT');
  });

  it('runs each database name on its own database of the module', async () => {
    const wasm = engine(true);
    const seen: Array<[string, string | undefined]> = [];
    wasm.runSqlOnWasm = (sql: string, db?: string) => {
      seen.push([sql, db]);
      return { columns: [], rows: [], rowCount: 0, executionTimeMs: 0, plan: 'WASM', source: 'client' };
    };
    setWasmEngineForTests(wasm);
    fetchMock.mockImplementation(() => Promise.reject(new TypeError('refused')));
    await runSql('CREATE TABLE t (id INTEGER)', 'shop.quorv');
    await runSql('SELECT * FROM t', 'production.quorv');
    expect(seen).toEqual([
      ['CREATE TABLE t (id INTEGER)', 'shop.quorv'],
      ['SELECT * FROM t', 'production.quorv'],
    ]);
  });

  // Once sent, a statement is never run on another engine: no answer is its failure.
  it.each([
    ['a time-out', () => Promise.reject(new DOMException('aborted', 'AbortError')), SERVICE_TIMEOUT_TEXT],
    ['a lost connection', () => Promise.reject(new TypeError('Failed to fetch')), SERVICE_LOST_TEXT],
    ['a status without a message', () => Promise.resolve(new Response('', { status: 502 })), 'The local service answered HTTP 502'],
  ])('after %s the statement failed there', async (_, answer, message) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const wasm = engine(true);
    let ran = 0;
    wasm.runSqlOnWasm = () => {
      ran++;
      throw new Error('must not run');
    };
    setWasmEngineForTests(wasm);
    fetchMock.mockImplementation((url: string) => (url.includes('/api/system-specs') ? ok({}) : answer()));
    const r = await runSql('SELECT * FROM big JOIN big b2');
    expect(r.error).toBe(message);
    expect(r.source).toBe('native');
    expect(r.rowCount).toBe(0);
    expect(ran).toBe(0);
    expect(fetchMock.mock.calls.filter(([url]) => String(url).endsWith('/api/quorvel/query'))).toHaveLength(1);
  });
});

describe('runSql in the desktop window', () => {
  beforeEach(() => {
    vi.stubGlobal('location', new URL('quorvel://app/index.html'));
    resetDesktopDatabaseForTests();
  });

  it('opens ":memory:" once, then runs every text through execute_sql', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const replies: Record<string, string> = {
      'SELECT grp, COUNT(*) AS n FROM t GROUP BY grp': '[{"columns":["grp","n"],"values":[{"Text":"x"},{"Integer":2}]}]',
      'DELETE FROM t': '{"status":"success","affected_rows":3}',
    };
    const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === 'open_database') return 'Connected to QuorvelDB';
      const reply = replies[args.sql as string];
      if (reply === undefined) throw new Error("Table 'nowhere' does not exist");
      return reply;
    });
    vi.stubGlobal('__QUORVEL_IPC__', { invoke });
    setWasmEngineForTests(engine(true));

    const rows = await runSql('SELECT grp, COUNT(*) AS n FROM t GROUP BY grp');
    expect(rows).toMatchObject({ source: 'native', columns: ['grp', 'n'], rowCount: 1 });
    expect({ ...rows.rows[0] }).toEqual({ grp: 'x', n: 2 });
    const count = await runSql('DELETE FROM t');
    expect({ ...count.rows[0] }).toEqual({ operation: 'EXECUTE', affected_rows: 3, status: 'SUCCESS' });
    const failed = await runSql('SELECT * FROM nowhere');
    expect(failed).toMatchObject({ source: 'native', error: "Table 'nowhere' does not exist", rowCount: 0 });

    expect(calls.map(([c]) => c)).toEqual(['open_database', 'execute_sql', 'execute_sql', 'execute_sql']);
    expect(calls[0][1]).toEqual({ path: ':memory:' });
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe('trainingApiUrl and invokeDesktop', () => {
  it.each([
    ['3020', '/api/x', '/api/x'],
    ['5173', '/api/x', 'http://127.0.0.1:3020/api/x'],
    ['', '/api/x', 'http://127.0.0.1:3020/api/x'],
  ])('on port %j, %s becomes %s', (port, path, url) => {
    expect(trainingApiUrl(path, port)).toBe(url);
  });

  it('fails without a shell and calls the shell when there is one', async () => {
    await expect(invokeDesktop('forge_export_dataset', {})).rejects.toThrow(NO_DESKTOP_MESSAGE);
    const invoke = vi.fn(async (cmd: string, args: unknown) => ({ cmd, args }));
    vi.stubGlobal('__QUORVEL_IPC__', { invoke });
    expect(await invokeDesktop('forge_export_dataset', { tableName: 't' })).toEqual({ cmd: 'forge_export_dataset', args: { tableName: 't' } });
  });
});
