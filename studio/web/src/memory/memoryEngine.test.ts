import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { recallMemory, rememberMemory, resetMemoryForTests, setMemoryClockForTests, PAGE_MEMORY_ENGINE, type RecallHit } from './memoryEngine';
import { setWasmEngineForTests } from '../backend/engineSeam';
import { tokenize } from './tokens';

beforeEach(() => {
  resetMemoryForTests();
  setMemoryClockForTests(() => 1_700_000_000_000);
});
afterEach(() => {
  setWasmEngineForTests(null);
  setMemoryClockForTests(null);
  vi.restoreAllMocks();
});

const ids = (results: unknown[]) => (results as RecallHit[]).map((r) => r.id);

describe('in-page memory', () => {
  it('tokenizes letters and numbers of any script, dropping one-character tokens', () => {
    expect(tokenize("Héllo, wörld! a 42 x-y Ωμέγα 7")).toEqual(['héllo', 'wörld', '42', 'ωμέγα']);
  });

  it('fuses BM25 and recency ranks into the worked-out scores', async () => {
    await rememberMemory('apple banana', 0.8);
    await rememberMemory('apple apple cherry', 0.5);
    await rememberMemory('durian', 0.9, ['Billing']);
    // BM25: idf(apple) = ln(1.6); entry 2 (tf 2, length 3) outranks entry 1 (tf 1, length 2).
    // Recency ranks follow importance: entry 3, 1, 2.
    const r = await recallMemory('apple billing', 5, 60);
    expect(r.engine).toBe(PAGE_MEMORY_ENGINE);
    expect(ids(r.results)).toEqual([1, 2, 3]);
    const scores = (r.results as RecallHit[]).map((x) => x.score);
    expect(scores[0]).toBeCloseTo((1 / 62 + 1 / 62) * 0.9, 12);
    expect(scores[1]).toBeCloseTo((1 / 61 + 1 / 63) * 0.75, 12);
    // Tag-only hit: half the recency term, scaled by importance.
    expect(scores[2]).toBeCloseTo((0.5 / 61) * 0.95, 12);
    expect((r.results as RecallHit[])[2]).toMatchObject({ content: 'durian', tags: ['Billing'], created_at: '2023-11-14T22:13:20.000Z' });
  });

  it('limits the answer and keeps store order among equal scores', async () => {
    for (let i = 0; i < 4; i++) await rememberMemory('same words here', 0.7);
    const r = await recallMemory('words', 3);
    expect(ids(r.results)).toEqual([1, 2, 3]);
  });

  it.each([['a b c'], [''], ['!!!']])('answers nothing for the query %j', async (q) => {
    await rememberMemory('a b c words');
    expect((await recallMemory(q)).results).toEqual([]);
  });

  it('answers nothing from an empty store', async () => {
    expect((await recallMemory('anything')).results).toEqual([]);
  });
});

describe('engine module memory', () => {
  function stub(obj: Record<string, unknown>) {
    setWasmEngineForTests({
      loadWasmEngine: async () => true,
      isWasmEngineLoaded: () => true,
      runSqlOnWasm: () => {
        throw new Error('unused');
      },
      getWasmEngine: () => obj,
    });
  }

  it('uses the module when it answers', async () => {
    const remember = vi.fn(() => 41n);
    const recall = vi.fn(() => '[{"content":"from wasm","score":0.5}]');
    stub({ memory_remember: remember, memory_recall_rrf_json: recall });
    expect(await rememberMemory('x', 0.3, ['a', 'b'])).toMatchObject({ id: 41, engine: 'wasm' });
    expect(remember).toHaveBeenCalledWith('x', 0.3, 'a,b');
    const r = await recallMemory('q', 7, 30);
    expect(r.engine).toBe('wasm');
    expect(r.results).toEqual([{ content: 'from wasm', score: 0.5 }]);
    expect(recall).toHaveBeenCalledWith('q', 7, 30);
  });

  it('falls back to the page with a warning when the module throws', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    stub({
      memory_remember: () => {
        throw new Error('boom');
      },
      memory_recall_rrf_json: () => {
        throw new Error('boom');
      },
    });
    expect(await rememberMemory('kept in the page')).toMatchObject({ id: 1, engine: PAGE_MEMORY_ENGINE });
    const r = await recallMemory('page');
    expect(r.engine).toBe(PAGE_MEMORY_ENGINE);
    expect(ids(r.results)).toEqual([1]);
    expect(warn).toHaveBeenCalledTimes(2);
    for (const call of warn.mock.calls) expect(String(call[0]).startsWith('[QuorvelEngine]')).toBe(true);
  });
});
