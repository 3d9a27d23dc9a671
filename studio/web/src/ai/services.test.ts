import { afterEach, describe, expect, it, vi } from 'vitest';
import { setMlImporterForTests, TransformersModule } from '../memory/mlRuntime';
import { runInPageModel, unloadInPageModel } from './generate';
import { searchInPageForChat } from './services';
import { embeddingStatus, resetEmbedderForTests } from '../memory/embedder';
import { putChunks } from '../memory/vectorStore';

afterEach(() => {
  unloadInPageModel();
  setMlImporterForTests(null);
  vi.restoreAllMocks();
});

function stubRuntime() {
  const pipelines: Array<{ task: string; repository: string; options: Record<string, unknown> }> = [];
  const env = { allowLocalModels: true, allowRemoteModels: false, useBrowserCache: false, backends: { onnx: { wasm: {} as Record<string, unknown> } } };
  const mod = {
    env,
    pipeline: async (task: string, repository: string, options: Record<string, unknown>) => {
      pipelines.push({ task, repository, options });
      return async () => [{ generated_text: [{ role: 'assistant', content: 'ok<|im_end|>' }] }];
    },
  };
  setMlImporterForTests(async () => mod as unknown as TransformersModule);
  return { env, pipelines };
}

describe('in-page chat runtime set-up', () => {
  it('loads a repository once and a new one when another is chosen', async () => {
    const { pipelines } = stubRuntime();
    for (const id of ['qwen2.5:0.5b', 'phi3.5:mini', 'smollm2:135m']) await runInPageModel(id, [{ role: 'user', content: 'hi' }], 0.7, 64);
    expect(pipelines.map((p) => p.repository)).toEqual(['onnx-community/Qwen2.5-0.5B-Instruct', 'HuggingFaceTB/SmolLM2-135M-Instruct']);
  });

  it.each([
    ['smollm2:360m', 'HuggingFaceTB/SmolLM2-360M-Instruct'],
    ['https://evil.example/model', 'onnx-community/Qwen2.5-0.5B-Instruct'],
    ['../../local/weights', 'onnx-community/Qwen2.5-0.5B-Instruct'],
  ])('%j loads %s through the shared runtime with the shipped wasm and no local files', async (id, repository) => {
    const { env, pipelines } = stubRuntime();
    const r = await runInPageModel(id, [{ role: 'user', content: 'hi' }], 0.7, 64);
    expect(r.text).toBe('ok');
    expect(pipelines).toEqual([{ task: 'text-generation', repository, options: expect.objectContaining({ dtype: 'q4', device: 'wasm' }) }]);
    expect(env.allowLocalModels).toBe(false);
    const wasmPaths = env.backends.onnx.wasm.wasmPaths as { wasm: string };
    expect(new URL(wasmPaths.wasm).origin).toBe(new URL(document.baseURI).origin);
    expect(wasmPaths.wasm).toMatch(/ort-wasm-simd-threaded\.asyncify.*\.wasm/);
  });
});

describe('the vault search of Retrieval Only', () => {
  it('loads no model and ranks chunks by their text, whatever vectors they were stored with', async () => {
    resetEmbedderForTests();
    const { pipelines } = stubRuntime();
    // Stored vectors from another embedding: they must not decide the ranking.
    const misleading = (hot: boolean) => Array.from({ length: 384 }, (_, i) => (hot && i === 0 ? 1 : 0));
    await putChunks([
      { id: 'c1', docId: 'dosage.txt', chunkIndex: 0, text: 'Paracetamol adult dose is 500 mg every six hours.', vector: misleading(false) },
      { id: 'c2', docId: 'hours.txt', chunkIndex: 0, text: 'The clinic opens at eight in the morning.', vector: misleading(true) },
    ]);
    const hits = await searchInPageForChat('adult paracetamol dose', 2);
    expect(hits.map((h) => h.record.docId)).toEqual(['dosage.txt', 'hours.txt']);
    expect(hits[0].score).toBeGreaterThan(0.15);
    expect(pipelines).toEqual([]);
    expect(embeddingStatus()).toBe('idle');
  });
});
