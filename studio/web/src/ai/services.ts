// Binds the AI screens to the page's memory engine, embedder, vector store and the shared
// in-page model runtime.
import { embeddingStatus, embedTexts, hashEmbed, isModelReady, loadEmbedder } from '../memory/embedder';
import { recallMemory, rememberMemory } from '../memory/memoryEngine';
import { loadMlRuntime } from '../memory/mlRuntime';
import { deleteDocChunks, dotCommon, loadAllChunks, putChunks, searchChunks } from '../memory/vectorStore';
import { setTextGeneratorFactory, TextGenerator } from './generate';
import { IN_PAGE_CHAT_MODELS } from './settings';
import type { RecallFn } from './chat/teaching';
import type { MemoryStore } from './chat/learned';
import type { VaultServices } from './vault/vault';
import type { ChunkSearch } from './chat/chatReply';

// Chat models run through the same runtime set-up as the embedder, and only from the
// repositories of the in-page table.
setTextGeneratorFactory(async (repository, options) => {
  if (!IN_PAGE_CHAT_MODELS.some((m) => m.repository === repository)) throw new Error('model is not one of the in-page chat models');
  const ml = await loadMlRuntime();
  const pipe = (await ml.pipeline('text-generation', repository, options as never)) as unknown as TextGenerator;
  return (messages, opts) => pipe(messages, opts);
});

// TF-IDF fallback vectors depend on the vocabulary of the page life that made them, so
// once the fallback is in force the stored chunks are embedded again with this life's
// vocabulary; otherwise chunks stored before a reload would no longer match queries.
let reembedded: Promise<void> | null = null;
async function reembedStoredChunks(): Promise<void> {
  const all = await loadAllChunks();
  if (all.length === 0) return;
  const vectors = await embedTexts(all.map((c) => c.text));
  await putChunks(all.map((c, i) => ({ ...c, vector: vectors[i] })));
}

async function ensureEmbedder(onProgress?: (pct: number) => void): Promise<void> {
  const status = embeddingStatus();
  if (status !== 'ready' && status !== 'fallback-tfidf') await loadEmbedder(onProgress);
  if (embeddingStatus() === 'fallback-tfidf') {
    reembedded ??= reembedStoredChunks().catch((e) => {
      reembedded = null;
      console.warn('[RAG] Stored chunks not re-embedded:', (e as Error).message);
    });
    await reembedded;
  }
}

export const vaultServices: VaultServices = {
  ensureEmbedder,
  embeddingMethod: () => (isModelReady() ? 'MiniLM 384-dim' : 'TF-IDF fallback'),
  embedTexts,
  putChunks: (chunks) => putChunks(chunks),
  deleteDocChunks,
  loadAllChunks: async () => loadAllChunks(),
  searchChunks: async (query, k, docIds) => searchChunks(query, k, docIds),
};

export const recallForChat: RecallFn = async (query, limit, k) => {
  const answer = await recallMemory(query, limit, k);
  const results = (answer.results as Array<{ content?: unknown; score?: unknown }>).map((r) => ({
    content: typeof r.content === 'string' ? r.content : '',
    score: typeof r.score === 'number' ? r.score : 0,
  }));
  return { results, elapsedMs: answer.elapsedMs, engine: answer.engine };
};

export const rememberForChat: MemoryStore = (content, importance, tags) => rememberMemory(content, importance, tags);

export const searchForChat: ChunkSearch = async (query, k) => {
  await ensureEmbedder();
  return searchChunks(query, k);
};

/**
 * The vault searched without any request: with the model loaded (or its fallback in force) as
 * usual; before that, query and chunks are compared by the hash projection of their texts, since
 * the stored vectors may be the model's from an earlier page life and loading it means the hub.
 */
export const searchInPageForChat: ChunkSearch = async (query, k) => {
  const status = embeddingStatus();
  if (status === 'ready' || status === 'fallback-tfidf') {
    await ensureEmbedder();
    return searchChunks(query, k);
  }
  const chunks = await loadAllChunks();
  const q = hashEmbed(query);
  return chunks
    .map((record) => ({ record, score: dotCommon(q, hashEmbed(record.text)) }))
    .sort((a, b) => b.score - a.score)
    .slice(0, k);
};

export { recallMemory };
