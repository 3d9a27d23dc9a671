import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fixtures from '../testdata/fixtures.json';
import { demoHashEmbed } from './demoHashEmbed';
import { embeddingStatus, embedText, hashEmbed, isModelReady, loadEmbedder, noteStoredChunks, onEmbeddingStatus, resetEmbedderForTests } from './embedder';
import { setMlImporterForTests, type TransformersModule } from './mlRuntime';
import { deleteDocChunks, loadAllChunks, putChunks, searchChunks, RAG_DB, RAG_STORE, type RagChunk } from './vectorStore';

beforeEach(() => resetEmbedderForTests());
afterEach(() => {
  setMlImporterForTests(null);
  vi.restoreAllMocks();
});

function failingRuntime() {
  setMlImporterForTests(() => Promise.reject(new Error('offline')));
}

describe('demoHashEmbed', () => {
  // Vectors from testdata/make_fixtures.py, an implementation apart from the one under test.
  it.each(Object.entries(fixtures.demoHashEmbed))('%j matches the reference vector', (text, vector) => {
    expect(demoHashEmbed(text)).toEqual(vector);
  });
});

describe('hashEmbed', () => {
  it('ignores word order', () => {
    expect(hashEmbed('gamma alpha beta')).toEqual(hashEmbed('beta gamma alpha'));
  });

  it('builds the vocabulary from stored chunks once in fallback and wraps at 384', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    failingRuntime();
    await loadEmbedder();
    const words = Array.from({ length: 385 }, (_, i) => `w${i}`);
    noteStoredChunks([words.join(' ')]);
    noteStoredChunks(['other words later']);
    const first = hashEmbed('w0');
    const wrapped = hashEmbed('w384');
    expect(first[0]).toBeCloseTo(1, 12);
    expect(wrapped).toEqual(first);
    // Two known words with equal idf share the weight evenly.
    const two = hashEmbed('w1 w2');
    expect(two[1]).toBeCloseTo(Math.SQRT1_2, 12);
    expect(two[2]).toBeCloseTo(Math.SQRT1_2, 12);
    // Unknown words take the next indexes (385 and 386, slots 1 and 2).
    const unknown = hashEmbed('zzz qqq');
    expect(unknown[1]).toBeCloseTo(Math.SQRT1_2, 12);
    expect(unknown[2]).toBeCloseTo(Math.SQRT1_2, 12);
  });

  it('gives the zero text a zero vector', () => {
    expect(hashEmbed('').every((x) => x === 0)).toBe(true);
  });
});

describe('loadEmbedder', () => {
  it('falls back with a warning when the runtime does not load', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const seen: string[] = [];
    onEmbeddingStatus((s) => seen.push(s));
    failingRuntime();
    expect(await loadEmbedder()).toBe(false);
    expect(embeddingStatus()).toBe('fallback-tfidf');
    expect(seen).toEqual(['loading', 'fallback-tfidf']);
    expect(String(warn.mock.calls[0][0])).toBe('[QuorvelEmbed] Model load failed, enabling TF-IDF fallback:');
    expect(await embedText('still works')).toHaveLength(384);
  });

  it('becomes ready with a pipeline, reporting whole percents, and shares one load', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const pipeline = vi.fn(async (_task: string, model: string, opts: { dtype: string; progress_callback: (p: object) => void }) => {
      expect(model).toBe('Xenova/all-MiniLM-L6-v2');
      expect(opts.dtype).toBe('q8');
      opts.progress_callback({ status: 'progress', file: 'a.onnx', loaded: 10, total: 30 });
      opts.progress_callback({ status: 'progress', file: 'b.json', loaded: 1, total: 10 });
      opts.progress_callback({ status: 'progress', file: 'a.onnx', loaded: 30, total: 30 });
      opts.progress_callback({ status: 'progress', file: 'b.json', loaded: 10, total: 10 });
      await gate;
      return async () => ({ data: Float32Array.from({ length: 384 }, (_, i) => (i === 3 ? 1 : 0)) });
    });
    const env = { allowLocalModels: true, allowRemoteModels: false, useBrowserCache: false, backends: { onnx: { wasm: {} as Record<string, unknown> } } };
    setMlImporterForTests(async () => ({ env, pipeline }) as unknown as TransformersModule);
    const progress: number[] = [];
    const first = loadEmbedder((p) => progress.push(p));
    expect(await loadEmbedder()).toBe(false);
    release();
    expect(await first).toBe(true);
    expect(embeddingStatus()).toBe('ready');
    expect(isModelReady()).toBe(true);
    expect(progress).toEqual([33, 27, 77, 100]);
    expect(pipeline).toHaveBeenCalledTimes(1);
    expect(env.allowLocalModels).toBe(false);
    const paths = env.backends.onnx.wasm.wasmPaths as { wasm: string };
    expect(paths.wasm).toMatch(/ort-wasm-simd-threaded\.asyncify/);
    expect(paths.wasm.startsWith(document.baseURI.replace(/\/[^/]*$/, ''))).toBe(true);
    expect((await embedText('x'))[3]).toBe(1);
    expect(await loadEmbedder()).toBe(true);
  });
});

describe('vector store', () => {
  const chunk = (id: string, docId: string, vector: number[]): RagChunk => ({ id, docId, chunkIndex: 0, text: id, vector, folderId: 'f', docName: docId });

  beforeEach(async () => {
    await new Promise<void>((resolve) => {
      const req = indexedDB.deleteDatabase(RAG_DB);
      req.onsuccess = req.onerror = req.onblocked = () => resolve();
    });
  });

  it('puts, searches by dot product over the common length, filters by document and deletes', async () => {
    await putChunks([chunk('a', 'd1', [1, 0, 0]), chunk('b', 'd2', [0.5, 0.5]), chunk('c', 'd2', [0, 1, 5])]);
    const all = await loadAllChunks();
    expect(all.map((c) => c.id).sort()).toEqual(['a', 'b', 'c']);
    expect(all[0].vector).toBeInstanceOf(Float32Array);

    // Without a model the query's one word takes the first vocabulary slot: scores a=1, b=0.5, c=0.
    const hits = await searchChunks('alpha', 2);
    expect(hits.map((h) => [h.record.id, h.score])).toEqual([
      ['a', 1],
      ['b', 0.5],
    ]);
    const onlyD2 = await searchChunks('alpha', 5, ['d2']);
    expect(onlyD2.map((h) => h.record.id)).toEqual(['b', 'c']);

    await deleteDocChunks('d2');
    expect((await loadAllChunks()).map((c) => c.id)).toEqual(['a']);
  });

  it('skips a stored record of the wrong shape with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await putChunks([chunk('ok', 'd', [1])]);
    await new Promise<void>((resolve, reject) => {
      const open = indexedDB.open(RAG_DB, 1);
      open.onsuccess = () => {
        const tx = open.result.transaction(RAG_STORE, 'readwrite');
        tx.objectStore(RAG_STORE).put({ id: 'bad', docId: 'd', text: 'x', vector: 'nope' });
        tx.oncomplete = () => {
          open.result.close();
          resolve();
        };
        tx.onerror = () => reject(tx.error);
      };
    });
    expect((await loadAllChunks()).map((c) => c.id)).toEqual(['ok']);
    expect(warn).toHaveBeenCalled();
  });
});
