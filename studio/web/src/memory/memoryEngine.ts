// Agent memory for the page: the engine module's memory when it is loaded, else an in-page
// BM25 + recency store fused by reciprocal ranks. Nothing here is persisted.
import { wasmEngine } from '../backend/engineSeam';
import { termCounts, tokenize } from './tokens';

export const PAGE_MEMORY_ENGINE = 'page-bm25';

interface MemoryEntry {
  id: number;
  content: string;
  importance: number;
  tags: string[];
  createdAt: number;
  terms: Map<string, number>;
  length: number;
}

export interface RecallHit {
  id: number;
  content: string;
  importance: number;
  tags: string[];
  created_at: string;
  score: number;
}

export interface RecallAnswer {
  results: unknown[];
  elapsedMs: number;
  engine: string;
}

export interface StoreAnswer {
  id: number;
  elapsedMs: number;
  engine: string;
}

interface WasmMemory {
  // Promises where the module runs in the result worker.
  memory_remember(content: string, importance: number, tags: string): bigint | number | Promise<bigint | number>;
  memory_recall_rrf_json(query: string, limit: number, k: number): string | Promise<string>;
}

const entries: MemoryEntry[] = [];
const inverted = new Map<string, Set<number>>();
let totalTokens = 0;
let nextId = 1;

/** Injected clock so recency can be tested. */
let now: () => number = () => Date.now();
export function setMemoryClockForTests(fn: (() => number) | null): void {
  now = fn ?? (() => Date.now());
}

export function resetMemoryForTests(): void {
  entries.length = 0;
  inverted.clear();
  totalTokens = 0;
  nextId = 1;
}

function elapsed(start: number): number {
  return Math.round((performance.now() - start) * 1000) / 1000;
}

function wasmMemory(): WasmMemory | null {
  const api = wasmEngine();
  if (!api.isWasmEngineLoaded()) return null;
  const obj = api.getWasmEngine?.() as Partial<WasmMemory> | null | undefined;
  return obj && typeof obj.memory_remember === 'function' && typeof obj.memory_recall_rrf_json === 'function'
    ? (obj as WasmMemory)
    : null;
}

export async function rememberMemory(content: string, importance = 0.8, tags: string[] = []): Promise<StoreAnswer> {
  const start = performance.now();
  const wasm = wasmMemory();
  if (wasm) {
    try {
      const id = await wasm.memory_remember(content, importance, tags.join(','));
      return { id: Number(id), elapsedMs: elapsed(start), engine: 'wasm' };
    } catch (err) {
      console.warn('[QuorvelEngine] memory_remember failed, switching to the in-page memory engine:', err);
    }
  }
  const tokens = tokenize(content);
  const entry: MemoryEntry = {
    id: nextId++,
    content,
    importance,
    tags: tags.slice(),
    createdAt: now(),
    terms: termCounts(tokens),
    length: tokens.length,
  };
  totalTokens += tokens.length;
  entries.push(entry);
  for (const t of entry.terms.keys()) {
    let ids = inverted.get(t);
    if (!ids) inverted.set(t, (ids = new Set()));
    ids.add(entry.id);
  }
  return { id: entry.id, elapsedMs: elapsed(start), engine: PAGE_MEMORY_ENGINE };
}

const DAY_MS = 86_400_000;

export async function recallMemory(query: string, limit = 5, k = 60): Promise<RecallAnswer> {
  const start = performance.now();
  const wasm = wasmMemory();
  if (wasm) {
    try {
      const parsed: unknown = JSON.parse(await wasm.memory_recall_rrf_json(query, limit, k));
      return { results: Array.isArray(parsed) ? parsed : [], elapsedMs: elapsed(start), engine: 'wasm' };
    } catch (err) {
      console.warn('[QuorvelEngine] memory_recall_rrf_json failed, switching to the in-page memory engine:', err);
    }
  }
  const queryTokens = [...new Set(tokenize(query))];
  if (entries.length === 0 || queryTokens.length === 0) {
    return { results: [], elapsedMs: elapsed(start), engine: PAGE_MEMORY_ENGINE };
  }
  const n = entries.length;
  const avg = totalTokens / n || 1;
  const bm25 = entries.map((e) => {
    const len = e.length || 1;
    let score = 0;
    for (const t of queryTokens) {
      const df = inverted.get(t)?.size ?? 0;
      const tf = e.terms.get(t) ?? 0;
      if (df === 0 || tf === 0) continue;
      const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
      score += (idf * tf * 2.2) / (tf + 1.2 * (0.25 + (0.75 * len) / avg));
    }
    return score;
  });
  // Stable sorts: equal scores keep store order.
  const lexicalOrder = entries.map((_, i) => i).filter((i) => bm25[i] > 0).sort((a, b) => bm25[b] - bm25[a]);
  const lexicalRank = new Map<number, number>();
  lexicalOrder.forEach((i, r) => lexicalRank.set(i, r + 1));
  const t = now();
  const recency = entries.map((e) => Math.exp(-(t - e.createdAt) / DAY_MS / 14) * e.importance);
  const recencyRank = new Map<number, number>();
  entries
    .map((_, i) => i)
    .sort((a, b) => recency[b] - recency[a])
    .forEach((i, r) => recencyRank.set(i, r + 1));

  const querySet = new Set(queryTokens);
  const scored: Array<{ i: number; score: number }> = [];
  entries.forEach((e, i) => {
    const lex = lexicalRank.get(i);
    const tagHit = e.tags.some((tag) => querySet.has(tag.toLowerCase()));
    if (lex === undefined && !tagHit) return;
    const rr = 1 / (k + (recencyRank.get(i) ?? n + 1));
    const fused = lex !== undefined ? 1 / (k + lex) + rr : rr * 0.5;
    scored.push({ i, score: fused * (0.5 + 0.5 * e.importance) });
  });
  scored.sort((a, b) => b.score - a.score);
  const results: RecallHit[] = scored.slice(0, limit).map(({ i, score }) => {
    const e = entries[i];
    return { id: e.id, content: e.content, importance: e.importance, tags: e.tags.slice(), created_at: new Date(e.createdAt).toISOString(), score };
  });
  return { results, elapsedMs: elapsed(start), engine: PAGE_MEMORY_ENGINE };
}
