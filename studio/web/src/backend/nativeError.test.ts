import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendModeForTests } from './mode';
import { runSql } from './runSql';
import { setWasmEngineForTests, type WasmEngineApi } from './engineSeam';

const fetchMock = vi.fn();
let wasmRuns = 0;
const loadedEngine: WasmEngineApi = {
  loadWasmEngine: async () => true,
  isWasmEngineLoaded: () => true,
  runSqlOnWasm: () => {
    wasmRuns++;
    return { columns: [], rows: [], rowCount: 0, executionTimeMs: 0, plan: 'WASM', source: 'client' };
  },
};

beforeEach(() => {
  resetBackendModeForTests();
  fetchMock.mockReset();
  wasmRuns = 0;
  vi.stubGlobal('fetch', fetchMock);
  setWasmEngineForTests(loadedEngine);
});
afterEach(() => {
  setWasmEngineForTests(null);
  vi.unstubAllGlobals();
});

describe('a native statement failure', () => {
  it.each([422, 400, 200])('with status %d is that statement\'s error row and is not run again', async (status) => {
    const sql = `SELECT * FROM missing WHERE note = '${'é'.repeat(250)}'`;
    fetchMock.mockImplementation((url: string) =>
      Promise.resolve(
        url.includes('/api/system-specs')
          ? new Response('{}', { status: 200 })
          : new Response(JSON.stringify({ error: 'Table not found: missing' }), { status }),
      ),
    );
    const r = await runSql(sql, 'prod.quorv');
    expect(r.plan).toBe('NATIVE_ERROR');
    expect(r.source).toBe('native');
    expect(r.rowCount).toBe(0);
    expect(r.columns).toEqual(['error', 'engine', 'sql']);
    expect({ ...r.rows[0] }).toEqual({
      error: 'Table not found: missing',
      engine: 'QuorvelDB v1.0.2 Native',
      sql: Array.from(sql).slice(0, 200).join(''),
    });
    expect(r.error).toBe('Table not found: missing');
    expect(wasmRuns).toBe(0);
  });
});
