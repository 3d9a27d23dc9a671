import { describe, expect, it } from 'vitest';
import { communityTint, louvainCommunities, pageRank, rankRadii, traverseGraph, type GraphEdge, type GraphNode } from './graphAlgorithms';

const node = (id: string): GraphNode => ({ id, label: id, category: 'c', country: 'x', properties: {}, x: 0, y: 0 });
const nodes = (...ids: string[]) => ids.map(node);
const edge = (id: string, source: string, target: string, weight = 1): GraphEdge => ({ id, source, target, label: 'R', weight });

describe('traverseGraph', () => {
  // a -> b -> c -> a is a cycle; c -> d is light; a -> e is heavy; d has no out-edges.
  const graphNodes = nodes('a', 'b', 'c', 'd', 'e');
  const graphEdges = [
    edge('e1', 'a', 'b', 0.9),
    edge('e2', 'b', 'c', 0.86),
    edge('e3', 'c', 'a', 0.95),
    edge('e4', 'c', 'd', 0.8),
    edge('e5', 'a', 'e', 0.99),
    edge('e6', 'b', 'ghost', 0.99),
  ];
  it.each([
    ['one hop', 'a', 1, 0.85, ['a', 'b', 'e'], ['e1', 'e5']],
    ['two hops', 'a', 2, 0.85, ['a', 'b', 'e', 'c'], ['e1', 'e5', 'e2']],
    ['three hops: the cycle edge is reached, its target not added twice', 'a', 3, 0.85, ['a', 'b', 'e', 'c'], ['e1', 'e5', 'e2', 'e3']],
    ['Min Weight equal to an edge weight keeps it', 'a', 2, 0.86, ['a', 'b', 'e', 'c'], ['e1', 'e5', 'e2']],
    ['Min Weight just above an edge weight drops it', 'a', 2, 0.8600001, ['a', 'b', 'e'], ['e1', 'e5']],
    ['Min Weight no edge meets reaches only the start', 'b', 3, 0.99, ['b'], []],
    ['a start without out-edges', 'd', 2, 0.75, ['d'], []],
    ['a low Min Weight follows the light edge', 'c', 1, 0.75, ['c', 'a', 'd'], ['e3', 'e4']],
    ['an unknown start reaches nothing', 'zzz', 3, 0.75, [], []],
  ])('%s', (_name, start, hops, minWeight, nodeIds, edgeIds) => {
    expect(traverseGraph(graphNodes, graphEdges, start, hops, minWeight)).toEqual({ nodeIds, edgeIds });
  });

  it('answers nothing on an empty graph', () => {
    expect(traverseGraph([], [], 'a', 2, 0.85)).toEqual({ nodeIds: [], edgeIds: [] });
  });
});

describe('pageRank', () => {
  it('keeps the ranks summing to 1 after every iteration when a node has no out-edges', () => {
    const sums: number[] = [];
    pageRank(nodes('a', 'b', 'c', 'd'), [edge('1', 'a', 'b'), edge('2', 'b', 'c'), edge('3', 'a', 'c'), edge('4', 'd', 'a')], (ranks) =>
      sums.push(ranks.reduce((s, r) => s + r, 0)),
    );
    expect(sums).toHaveLength(40);
    for (const sum of sums) expect(sum).toBeCloseTo(1, 12);
  });

  it('matches ranks worked out by hand for a -> b', () => {
    const first: number[][] = [];
    const ranks = pageRank(nodes('a', 'b'), [edge('1', 'a', 'b')], (r, i) => i === 1 && first.push([...r]));
    // Iteration 1 from (0.5, 0.5): b is dangling, so both start at 0.075 + 0.85 x 0.5 / 2.
    expect(first[0][0]).toBeCloseTo(0.2875, 12);
    expect(first[0][1]).toBeCloseTo(0.7125, 12);
    // Fixed point: ra = 0.075 + 0.425 rb and ra + rb = 1, so ra = 0.5 / 1.425.
    expect(ranks[0]).toBeCloseTo(0.5 / 1.425, 12);
    expect(ranks[1]).toBeCloseTo(1 - 0.5 / 1.425, 12);
  });

  it('counts a parallel edge twice', () => {
    let first: number[] = [];
    pageRank(nodes('a', 'b', 'c'), [edge('1', 'a', 'b'), edge('2', 'a', 'b'), edge('3', 'a', 'c')], (r, i) => {
      if (i === 1) first = [...r];
    });
    // Dangling mass 2/3 gives every node 0.05 + 0.85 x (2/3) / 3; a's third of 0.85 / 3 goes twice to b.
    const base = 0.05 + (0.85 * (2 / 3)) / 3;
    const share = (0.85 / 3) / 3;
    expect(first[0]).toBeCloseTo(base, 12);
    expect(first[1]).toBeCloseTo(base + 2 * share, 12);
    expect(first[2]).toBeCloseTo(base + share, 12);
  });

  it('ignores edges to unknown nodes and answers nothing for an empty graph', () => {
    expect(pageRank(nodes('a', 'b'), [edge('1', 'a', 'ghost'), edge('2', 'ghost', 'b')])).toEqual([0.5, 0.5]);
    expect(pageRank([], [])).toEqual([]);
  });

  it('scales radii from 9 to 21 by rank over the highest rank', () => {
    expect(rankRadii([0.2, 0.4, 0.1])).toEqual([15, 21, 12]);
    expect(rankRadii([])).toEqual([]);
    const radii = rankRadii(pageRank(nodes('a', 'b'), [edge('1', 'a', 'b')]));
    expect(radii[1]).toBe(21);
    expect(radii[0]).toBeCloseTo(9 + (12 * 0.5) / 1.425 / (1 - 0.5 / 1.425), 10);
  });
});

describe('louvainCommunities', () => {
  it('answers every node alone, modularity 0 and 0 passes without edges', () => {
    expect(louvainCommunities(nodes('a', 'b', 'c'), [])).toEqual({ communities: [0, 1, 2], modularity: 0, passes: 0 });
    expect(louvainCommunities([], [])).toEqual({ communities: [], modularity: 0, passes: 0 });
  });

  it.each([0, -5])('lifts a weight of %d to the 0.001 floor, so the pair still joins', (weight) => {
    // S = 0.002; joining takes Q from -0.5 to 0; the second pass moves nothing.
    expect(louvainCommunities(nodes('a', 'b'), [edge('1', 'a', 'b', weight)])).toEqual({ communities: [0, 0], modularity: 0, passes: 2 });
  });

  it('counts a self-loop once in the degree', () => {
    // Degrees a = 2 + 1, b = 1, S = 4; in = 2 x 2 (loop) + 2 x 1 (a-b): Q = 6/4 - 1.
    const result = louvainCommunities(nodes('a', 'b'), [edge('1', 'a', 'a', 2), edge('2', 'a', 'b', 1)]);
    expect(result.communities).toEqual([0, 0]);
    expect(result.modularity).toBeCloseTo(0.5, 12);
    expect(result.passes).toBe(2);
  });

  it('splits two triangles joined by a light edge', () => {
    const edges = [
      edge('1', 'a', 'b'), edge('2', 'b', 'c'), edge('3', 'c', 'a'),
      edge('4', 'd', 'e'), edge('5', 'e', 'f'), edge('6', 'f', 'd'),
      edge('7', 'c', 'd', 0.5),
    ];
    const result = louvainCommunities(nodes('a', 'b', 'c', 'd', 'e', 'f'), edges);
    expect(result.communities).toEqual([0, 0, 0, 1, 1, 1]);
    // S = 13, each side in = 6 and tot = 6.5: Q = 2 x (6/13 - 1/4) = 11/26.
    expect(result.modularity).toBeCloseTo(11 / 26, 12);
  });

  it.each([
    // c's adjacency meets y first: it joins {y, y2}; later its gains tie and it stays.
    ['y first', [edge('1', 'x', 'x2', 3), edge('2', 'y', 'y2', 3), edge('3', 'c', 'y'), edge('4', 'c', 'x')], [0, 0, 1, 1, 1]],
    ['x first', [edge('1', 'x', 'x2', 3), edge('2', 'y', 'y2', 3), edge('3', 'c', 'x'), edge('4', 'c', 'y')], [0, 0, 1, 1, 0]],
  ])('breaks a tie between communities by adjacency order (%s) and numbers in first-met order', (_n, edges, communities) => {
    const result = louvainCommunities(nodes('x', 'x2', 'y', 'y2', 'c'), edges);
    expect(result.communities).toEqual(communities);
    expect(result.passes).toBe(2);
  });

  it.each([
    // b joins a; then for a, moving to c gains eps/2 over staying and raises Q by eps/S (S ~ 4).
    ['equal gains: a stays', 0, [0, 0, 0]],
    ['gain within the 1e-12 margin: a stays', 1e-12, [0, 0, 0]],
    ['gain past the margin but Q within it: a stays', 3e-12, [0, 0, 0]],
    ['both past their margins: a moves to c', 1e-9, [0, 1, 1]],
  ])('%s', (_name, eps, afterOnePass) => {
    const edges = [edge('1', 'b', 'a', 1), edge('2', 'a', 'c', 1 + eps)];
    expect(louvainCommunities(nodes('b', 'a', 'c'), edges, 1).communities).toEqual(afterOnePass);
  });

  it('stops at the pass cap', () => {
    const graph = [nodes('b', 'a', 'c'), [edge('1', 'b', 'a', 1), edge('2', 'a', 'c', 1 + 1e-9)]] as const;
    expect(louvainCommunities(...graph).passes).toBe(3);
    expect(louvainCommunities(...graph, 2)).toMatchObject({ communities: [0, 0, 0], passes: 2 });
  });

  it('tints by community modulo eight', () => {
    expect(communityTint(8)).toBe(communityTint(0));
    expect(communityTint(3)).not.toBe(communityTint(2));
  });
});
