// Exact search over the browser-kept vector collection.
import type { VectorRecord as SampleVectorRecord } from '../../../data/samples';

/** How a record's vector was made; a text query must be embedded the same way. */
export type EmbeddingMethod = 'minilm-6-v2' | 'tfidf-fallback' | 'demo-hash';

/** A stored record; the method is absent on records kept before it was: those are hash-embedded samples. */
export interface VectorRecord extends SampleVectorRecord {
  embeddingMethod?: EmbeddingMethod;
}

export type Metric = 'cosine' | 'euclidean';

export interface VectorHit {
  record: VectorRecord;
  similarity: number;
  distance: number;
}

const DECIMAL = /^[-]?(\d+(\.\d*)?|\.\d+)$/;

/**
 * The coordinates inside the first square brackets, or null when the query has none that read as
 * finite decimal numbers. Pieces that are not numbers are skipped.
 */
export function parseBracketVector(query: string): number[] | null {
  const match = /\[([0-9.,\-\s]*)\]/.exec(query);
  if (!match) return null;
  const values: number[] = [];
  for (const piece of match[1].split(/[\s,]+/)) {
    if (!DECIMAL.test(piece)) continue;
    const value = Number(piece);
    if (Number.isFinite(value)) values.push(value);
  }
  return values.length > 0 ? values : null;
}

/** Divides by the Euclidean length; a zero vector is left as it is. */
export function l2Normalize(vector: readonly number[]): number[] {
  let sum = 0;
  for (const v of vector) sum += v * v;
  const length = Math.sqrt(sum);
  return length > 0 ? vector.map((v) => v / length) : [...vector];
}

const round4 = (value: number) => Math.round(value * 10000) / 10000;

export function scoreVector(query: readonly number[], vector: readonly number[], metric: Metric): { similarity: number; distance: number } {
  const common = Math.min(query.length, vector.length);
  if (metric === 'cosine') {
    let dot = 0;
    for (let i = 0; i < common; i += 1) dot += query[i] * vector[i];
    // Huge stored components can overflow into Infinity - Infinity; such a pair scores 0.
    const c = Number.isNaN(dot) ? 0 : Math.min(1, Math.max(-1, dot));
    return { similarity: Math.max(0, c), distance: round4(1 - c) };
  }
  let sum = 0;
  for (let i = 0; i < common; i += 1) sum += (query[i] - vector[i]) ** 2;
  const d = Math.sqrt(sum);
  return { similarity: Math.max(0, 1 - d / 2), distance: round4(d) };
}

/** Every record scored, highest similarity first (ties keep collection order), the first `topK`. */
export function searchVectors(records: readonly VectorRecord[], query: readonly number[], metric: Metric, topK: number): VectorHit[] {
  return records
    .map((record) => ({ record, ...scoreVector(query, record.vector, metric) }))
    .sort((a, b) => b.similarity - a.similarity)
    .slice(0, Math.max(0, topK));
}

export type SimilarityBand = 'high' | 'medium' | 'low';

export function similarityPercent(similarity: number): number {
  return Math.round(similarity * 1000) / 10;
}

export function matchLabel(similarity: number): string {
  return `${similarityPercent(similarity).toFixed(1)}% Match`;
}

export function similarityBand(similarity: number): SimilarityBand {
  const percent = similarity * 100;
  if (percent >= 65) return 'high';
  if (percent >= 30) return 'medium';
  return 'low';
}

export function indexLine(recordCount: number): string {
  return recordCount <= 50 ? 'scientific_vectors' : 'Custom Collection';
}

/** The method a collection was made with; mixed collections answer null. */
export function collectionMethod(records: readonly VectorRecord[]): EmbeddingMethod | null {
  let method: EmbeddingMethod | null = null;
  for (const record of records) {
    const own = record.embeddingMethod ?? 'demo-hash';
    if (method === null) method = own;
    else if (method !== own) return null;
  }
  return method ?? 'demo-hash';
}

export const METHOD_NAMES: Record<EmbeddingMethod, string> = {
  'minilm-6-v2': 'MiniLM-L6-v2',
  'tfidf-fallback': 'TF-IDF fallback',
  'demo-hash': 'hash projection',
};

export interface QueryEmbedders {
  /** The in-page model, present only while it is loaded. */
  model?: (text: string) => Promise<number[]>;
  tfidf: (text: string) => number[];
  hash: (text: string) => number[];
}

export type QueryVector = { vector: number[]; method: EmbeddingMethod | 'coordinates' } | { notice: string };

/**
 * The vector a query is searched with. Neural mode embeds the text with the model; otherwise
 * bracketed coordinates are taken as they are; a text query is embedded the way the collection
 * was, and a collection whose method cannot run now answers a notice instead of scores.
 */
export async function queryVector(
  query: string,
  neuralActive: boolean,
  method: EmbeddingMethod | null,
  embedders: QueryEmbedders,
): Promise<QueryVector> {
  if (neuralActive && embedders.model && method === 'minilm-6-v2') {
    return { vector: await embedders.model(query), method: 'minilm-6-v2' };
  }
  const coordinates = parseBracketVector(query);
  if (coordinates) return { vector: l2Normalize(coordinates), method: 'coordinates' };
  if (method === null) {
    return { notice: 'This collection mixes embeddings; reset it or re-embed it before a text search.' };
  }
  if (method === 'minilm-6-v2') {
    if (!embedders.model) {
      return { notice: 'This collection was embedded with MiniLM-L6-v2. Turn on "Use neural embeddings" to search it by text, or query with [coordinates].' };
    }
    return { vector: await embedders.model(query), method };
  }
  if (method === 'tfidf-fallback') return { vector: embedders.tfidf(query), method };
  return { vector: embedders.hash(query), method };
}
