import { describe, expect, it, vi } from 'vitest';
import {
  collectionMethod,
  indexLine,
  matchLabel,
  parseBracketVector,
  queryVector,
  scoreVector,
  searchVectors,
  similarityBand,
  type VectorRecord,
} from './vectorSearch';

const record = (id: string, vector: number[], embeddingMethod?: VectorRecord['embeddingMethod']): VectorRecord => ({
  id,
  title: id,
  category: 'c',
  text: 't',
  vector,
  ...(embeddingMethod ? { embeddingMethod } : {}),
});

describe('parseBracketVector', () => {
  it.each([
    ['[0.082, 0.145, -0.033, 0.921]', [0.082, 0.145, -0.033, 0.921]],
    ['near [1, 0] please', [1, 0]],
    ['[1 2  3]', [1, 2, 3]],
    ['[.5, 2., -0.25]', [0.5, 2, -0.25]],
    ['[1, 2] then [3, 4]', [1, 2]],
    ['[1, -, 1.2.3, --4, 5]', [1, 5]], // pieces that are not decimals are skipped
    ['[-, ., ,]', null],
    ['[]', null],
    ['no brackets at all', null],
    ['[1e5, 2]', null], // letters end the bracket class, so this is not a coordinate list
    [`[${'9'.repeat(400)}, 1]`, [1]], // overflows to Infinity: skipped
  ])('%s', (query, expected) => {
    expect(parseBracketVector(query)).toEqual(expected);
  });
});

describe('scoreVector', () => {
  it.each([
    // cosine: c = dot over the common length, clamped; similarity max(0, c); distance 1 - c
    ['cosine, same direction', [1, 0], [1, 0, 0.5], 'cosine', 1, 0],
    ['cosine over the first two components only', [1, 0], [0.6, 0.8, 99], 'cosine', 0.6, 0.4],
    ['cosine clamps above 1', [2, 0], [1, 0], 'cosine', 1, 0],
    ['cosine of opposite vectors', [1, 0], [-1, 0], 'cosine', 0, 2],
    ['cosine against a zero query', [0, 0], [1, 0], 'cosine', 0, 1],
    ['cosine rounds the distance to 4 decimals', [1, 0], [0.123456, 1], 'cosine', 0.123456, 0.8765],
    // euclidean: d over the common length; similarity max(0, 1 - d/2)
    ['euclidean, equal', [1, 0], [1, 0, 7], 'euclidean', 1, 0],
    ['euclidean, orthogonal units', [1, 0], [0, 1], 'euclidean', 1 - Math.SQRT2 / 2, 1.4142],
    ['euclidean past 2 floors at 0', [1, 0], [-2, 0], 'euclidean', 0, 3],
    ['an empty record vector', [1, 0], [], 'cosine', 0, 1],
  ] as const)('%s', (_name, query, vector, metric, similarity, distance) => {
    const score = scoreVector(query, vector, metric);
    expect(score.similarity).toBeCloseTo(similarity, 12);
    expect(score.distance).toBe(distance);
  });

  it('never answers NaN when stored components overflow', () => {
    const score = scoreVector([1, 1], [1e308 * 10, -1e308 * 10], 'cosine');
    expect(score.similarity).toBe(0);
  });
});

describe('similarity display', () => {
  it.each([
    [1, '100.0% Match', 'high'],
    [0.65, '65.0% Match', 'high'],
    [0.6499, '65.0% Match', 'medium'], // the band reads the unrounded value
    [0.3, '30.0% Match', 'medium'],
    [0.2999, '30.0% Match', 'low'],
    [0.12345, '12.3% Match', 'low'],
    [0, '0.0% Match', 'low'],
  ])('%d', (similarity, label, band) => {
    expect(matchLabel(similarity)).toBe(label);
    expect(similarityBand(similarity)).toBe(band);
  });

  it.each([
    [0, 'scientific_vectors'],
    [50, 'scientific_vectors'],
    [51, 'Custom Collection'],
  ])('index line for %i records', (count, line) => {
    expect(indexLine(count)).toBe(line);
  });
});

describe('searchVectors', () => {
  const records = [record('far', [0, 1]), record('near', [1, 0]), record('mid', [0.8, 0.6]), record('tie', [1, 0])];

  it('orders by similarity, keeps collection order on ties, and cuts at Top-K', () => {
    expect(searchVectors(records, [1, 0], 'cosine', 3).map((h) => h.record.id)).toEqual(['near', 'tie', 'mid']);
    expect(searchVectors(records, [1, 0], 'euclidean', 15).map((h) => h.record.id)).toEqual(['near', 'tie', 'mid', 'far']);
    expect(searchVectors(records, [1, 0], 'cosine', 0)).toEqual([]);
  });
});

describe('queryVector', () => {
  const embedders = {
    tfidf: vi.fn(() => [0, 1]),
    hash: vi.fn(() => [1, 0]),
  };

  it.each([
    ['coordinates are L2-normalised', '[3, 4]', 'demo-hash', { vector: [0.6, 0.8], method: 'coordinates' }],
    ['a zero coordinate vector stays zero', '[0, 0]', 'demo-hash', { vector: [0, 0], method: 'coordinates' }],
    ['no usable coordinates fall back to the hash embedding', '[x]', 'demo-hash', { vector: [1, 0], method: 'demo-hash' }],
    ['a TF-IDF collection is queried through TF-IDF', 'solar cells', 'tfidf-fallback', { vector: [0, 1], method: 'tfidf-fallback' }],
  ] as const)('%s', async (_name, query, method, expected) => {
    expect(await queryVector(query, false, method, embedders)).toEqual(expected);
  });

  it('answers a notice for a model-made collection while the model is not loaded', async () => {
    const answer = await queryVector('solar cells', false, 'minilm-6-v2', embedders);
    expect(answer).toHaveProperty('notice');
    expect(await queryVector('[1, 0]', false, 'minilm-6-v2', embedders)).toEqual({ vector: [1, 0], method: 'coordinates' });
  });

  it('embeds even a bracketed query with the model in neural mode', async () => {
    const model = vi.fn(async () => [0.5, 0.5]);
    expect(await queryVector('[1, 0]', true, 'minilm-6-v2', { ...embedders, model })).toEqual({ vector: [0.5, 0.5], method: 'minilm-6-v2' });
    expect(model).toHaveBeenCalledWith('[1, 0]');
  });

  it('does not compare a model query with a hash-made collection', async () => {
    const model = vi.fn(async () => [0.5, 0.5]);
    expect(await queryVector('solar', true, 'demo-hash', { ...embedders, model })).toEqual({ vector: [1, 0], method: 'demo-hash' });
    expect(model).not.toHaveBeenCalled();
  });

  it('reads the method of a collection', () => {
    expect(collectionMethod([])).toBe('demo-hash');
    expect(collectionMethod([record('a', [1]), record('b', [1], 'demo-hash')])).toBe('demo-hash');
    expect(collectionMethod([record('a', [1], 'minilm-6-v2')])).toBe('minilm-6-v2');
    expect(collectionMethod([record('a', [1], 'minilm-6-v2'), record('b', [1])])).toBeNull();
  });
});
