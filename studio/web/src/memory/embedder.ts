// Text embeddings: the in-page MiniLM model when it loads, the TF-IDF hash projection otherwise.
import { loadMlRuntime } from './mlRuntime';
import { DIM } from './demoHashEmbed';
import { termCounts, tokenize } from './tokens';

export const EMBED_MODEL = 'Xenova/all-MiniLM-L6-v2';

export type EmbeddingStatus = 'idle' | 'loading' | 'ready' | 'fallback-tfidf';

type Extractor = (texts: string | string[], opts: { pooling: 'mean'; normalize: boolean }) => Promise<{ data: ArrayLike<number>; dims?: number[] }>;

let status: EmbeddingStatus = 'idle';
let extractor: Extractor | null = null;
const listeners = new Set<(s: EmbeddingStatus) => void>();

function setStatus(s: EmbeddingStatus): void {
  status = s;
  for (const l of listeners) l(s);
}

export function embeddingStatus(): EmbeddingStatus {
  return status;
}

export function onEmbeddingStatus(fn: (s: EmbeddingStatus) => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function isModelReady(): boolean {
  return extractor !== null;
}

interface ProgressInfo {
  status?: string;
  loaded?: number;
  total?: number;
  progress?: number;
}

export async function loadEmbedder(onProgress?: (percent: number) => void): Promise<boolean> {
  if (extractor) return true;
  if (status === 'loading') return false;
  setStatus('loading');
  try {
    const ml = await loadMlRuntime();
    // Whole percents of the bytes fetched so far, over all model files.
    const files = new Map<string, { loaded: number; total: number }>();
    let last = -1;
    const progress_callback = (p: ProgressInfo & { file?: string }) => {
      if (!onProgress || typeof p.loaded !== 'number' || typeof p.total !== 'number' || p.total <= 0) return;
      files.set(p.file ?? '', { loaded: p.loaded, total: p.total });
      let loaded = 0;
      let total = 0;
      for (const f of files.values()) {
        loaded += f.loaded;
        total += f.total;
      }
      const pct = Math.min(100, Math.floor((loaded / total) * 100));
      if (pct !== last) {
        last = pct;
        onProgress(pct);
      }
    };
    const pipe = await ml.pipeline('feature-extraction', EMBED_MODEL, { dtype: 'q8', progress_callback } as never);
    extractor = pipe as unknown as Extractor;
    setStatus('ready');
    return true;
  } catch (err) {
    console.warn('[QuorvelEmbed] Model load failed, enabling TF-IDF fallback:', err);
    setStatus('fallback-tfidf');
    return false;
  }
}

/** Tests reset the embedder between cases. */
export function resetEmbedderForTests(): void {
  extractor = null;
  status = 'idle';
  vocabulary = null;
  storedChunkCount = 0;
  listeners.clear();
}

// ---- TF-IDF hash projection -------------------------------------------------------------

let vocabulary: { index: Map<string, number>; idf: number[] } | null = null;
let storedChunkCount = 0;

/** Called with the stored chunks whenever they are loaded: N for the idf, and the vocabulary once. */
export function noteStoredChunks(texts: string[]): void {
  storedChunkCount = texts.length;
  if (status !== 'fallback-tfidf' || vocabulary) return;
  const index = new Map<string, number>();
  const df: number[] = [];
  for (const text of texts) {
    for (const token of new Set(tokenize(text))) {
      let i = index.get(token);
      if (i === undefined) {
        i = index.size;
        index.set(token, i);
        df.push(0);
      }
      df[i] += 1;
    }
  }
  const n = texts.length;
  vocabulary = { index, idf: df.map((d) => Math.log((n + 1) / (d + 1)) + 1) };
}

/**
 * A token first seen here joins the vocabulary with the next index, so distinct words keep
 * distinct slots (wrapping at 384) instead of all landing on one.
 */
export function hashEmbed(text: string): number[] {
  const v = new Array<number>(DIM).fill(0);
  const tokens = tokenize(text);
  const counts = termCounts(tokens);
  if (!vocabulary) vocabulary = { index: new Map(), idf: [] };
  const { index, idf } = vocabulary;
  for (const [token, tf] of counts) {
    let i = index.get(token);
    if (i === undefined) {
      i = index.size;
      index.set(token, i);
      idf.push(Math.log(storedChunkCount + 1) + 1);
    }
    v[i % DIM] += (tf / tokens.length) * idf[i];
  }
  let len = 0;
  for (const x of v) len += x * x;
  len = Math.sqrt(len) || 1;
  return v.map((x) => x / len);
}

export async function embedText(text: string): Promise<number[]> {
  if (!extractor) return hashEmbed(text);
  const out = await extractor(text, { pooling: 'mean', normalize: true });
  return Array.from(out.data).slice(0, DIM);
}

export async function embedTexts(texts: string[]): Promise<number[][]> {
  const out: number[][] = [];
  for (const t of texts) out.push(await embedText(t));
  return out;
}
