import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  GRAPH_EDGES_KEY,
  GRAPH_EVENT,
  GRAPH_NODES_KEY,
  IMPORTS_KEY,
  VECTORS_EVENT,
  VECTORS_KEY,
  broadcastGraph,
  graphFromEvent,
  graphOrigin,
  loadImportHistory,
  loadStoredGraph,
  loadStoredVectors,
  storeGraph,
  vectorsFromEvent,
  vectorsOrigin,
} from './collections';

const node = (id: string, label = id) => ({ id, label, category: 'c', country: 'x', properties: { a: 1 }, x: 1, y: 2 });
const edge = (id: string, source: string, target: string) => ({ id, source, target, label: 'R', weight: 0.9 });
const doc = (id: string, vector: unknown) => ({ id, title: 't', category: 'c', text: 'x', vector });

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  localStorage.clear();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

describe('stored graph', () => {
  it('round-trips and is absent until stored', () => {
    expect(loadStoredGraph()).toBeNull();
    storeGraph({ nodes: [node('a'), node('b')], edges: [edge('e1', 'a', 'b')] });
    expect(loadStoredGraph()).toEqual({ nodes: [node('a'), node('b')], edges: [edge('e1', 'a', 'b')] });
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    ['nodes that do not parse', '{oops', '[]'],
    ['nodes that are not a list', '{"id":"a"}', '[]'],
    ['edges missing', JSON.stringify([node('a')]), null],
  ])('counts %s as absent', (_name, nodes, edges) => {
    localStorage.setItem(GRAPH_NODES_KEY, nodes);
    if (edges !== null) localStorage.setItem(GRAPH_EDGES_KEY, edges);
    expect(loadStoredGraph()).toBeNull();
  });

  it('drops damaged nodes and edges and keeps the first of a repeated id', () => {
    localStorage.setItem(GRAPH_NODES_KEY, JSON.stringify([node('a', 'first'), { ...node('b'), x: 'left' }, node('a', 'second'), null, { ...node('c'), properties: [1] }]));
    localStorage.setItem(GRAPH_EDGES_KEY, JSON.stringify([edge('e1', 'a', 'a'), { ...edge('e2', 'a', 'a'), weight: '0.9' }]));
    expect(loadStoredGraph()).toEqual({ nodes: [node('a', 'first')], edges: [edge('e1', 'a', 'a')] });
    expect(warn).toHaveBeenCalled();
  });
});

describe('stored vectors', () => {
  it('drops records whose vector holds anything but finite numbers', () => {
    localStorage.setItem(VECTORS_KEY, JSON.stringify([doc('ok', [0.5, -1]), doc('text', [1, '2']), doc('null', [null]), doc('none', 'x'), { ...doc('m', [1]), embeddingMethod: 'alien' }, doc('empty', [])]));
    expect(loadStoredVectors()?.map((r) => r.id)).toEqual(['ok', 'empty']);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it('counts a stored entry that is not a list as absent', () => {
    localStorage.setItem(VECTORS_KEY, '{"id":"x"}');
    expect(loadStoredVectors()).toBeNull();
    localStorage.removeItem(VECTORS_KEY);
    expect(loadStoredVectors()).toBeNull();
  });
});

describe('events', () => {
  it('carries a broadcast graph', () => {
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push(graphFromEvent(e));
    window.addEventListener(GRAPH_EVENT, listener);
    broadcastGraph({ nodes: [node('a')], edges: [] });
    window.removeEventListener(GRAPH_EVENT, listener);
    expect(seen).toEqual([{ nodes: [node('a')], edges: [] }]);
  });

  it.each([
    ['no detail', undefined],
    ['a list for a graph', []],
    ['edges that are not a list', { nodes: [], edges: 'x' }],
  ])('ignores a graph event with %s', (_name, detail) => {
    expect(graphFromEvent(new CustomEvent(GRAPH_EVENT, { detail }))).toBeNull();
    expect(warn).toHaveBeenCalled();
  });

  it('checks vector event details', () => {
    expect(vectorsFromEvent(new CustomEvent(VECTORS_EVENT, { detail: [doc('a', [1]), doc('b', [Infinity])] }))?.map((r) => r.id)).toEqual(['a']);
    expect(vectorsFromEvent(new CustomEvent(VECTORS_EVENT, { detail: { a: 1 } }))).toBeNull();
  });
});

describe('import history', () => {
  it('reads entries and skips damaged ones', () => {
    localStorage.setItem(IMPORTS_KEY, JSON.stringify([{ file: 'a.csv', format: 'csv', table: 'a', rows: 3, size: 120, status: 'ok', time: '2026-01-01T00:00:00Z' }, 'junk']));
    expect(loadImportHistory()).toEqual([{ file: 'a.csv', format: 'csv', table: 'a', rows: 3, size: 120, status: 'ok', time: '2026-01-01T00:00:00Z' }]);
    localStorage.setItem(IMPORTS_KEY, 'nope');
    expect(loadImportHistory()).toEqual([]);
  });
});

describe('collection origin', () => {
  it.each([
    ['no nodes', [], 'empty'],
    ['only sample nodes', ['asml_lithography', 'tsmc_foundry'], 'sample'],
    ['a converted node among samples', ['asml_lithography', 'malaysia'], 'browser'],
    ['converted nodes', ['malaysia'], 'browser'],
  ])('a graph with %s is %s', (_what, ids, origin) => {
    expect(graphOrigin({ nodes: ids.map((id) => node(id)), edges: [] })).toBe(origin);
  });

  it.each([
    ['no records', [], 'empty'],
    ['the eight samples', ['vec_01', 'vec_02', 'vec_03', 'vec_04', 'vec_05', 'vec_06', 'vec_07', 'vec_08'], 'sample'],
    ['an added record', ['custom_vec_1', 'vec_01'], 'browser'],
  ])('a vector collection with %s is %s', (_what, ids, origin) => {
    expect(vectorsOrigin(ids.map((id) => ({ id })))).toBe(origin);
  });
});
