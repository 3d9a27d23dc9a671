// Graph algorithms of the visualizer. They work on the browser-kept collection, which is small,
// so each one favours plain, checkable steps over speed.

import type { GraphEdge, GraphNode } from '../../../data/samples';

export type { GraphEdge, GraphNode };

export interface TraversalResult {
  nodeIds: string[];
  edgeIds: string[];
}

/**
 * Breadth-first walk over directed edges from `startId`, at most `maxHops` steps, following edges
 * of weight at least `minWeight`. An unknown start node reaches nothing; edges into unknown nodes
 * are not followed.
 */
export function traverseGraph(
  nodes: readonly GraphNode[],
  edges: readonly GraphEdge[],
  startId: string,
  maxHops: number,
  minWeight: number,
): TraversalResult {
  const known = new Set(nodes.map((n) => n.id));
  if (!known.has(startId)) return { nodeIds: [], edgeIds: [] };
  const reachedNodes = new Set<string>([startId]);
  const reachedEdges = new Set<string>();
  let frontier = new Set<string>([startId]);
  for (let hop = 0; hop < maxHops && frontier.size > 0; hop += 1) {
    const next = new Set<string>();
    for (const edge of edges) {
      if (!frontier.has(edge.source) || !(edge.weight >= minWeight) || !known.has(edge.target)) continue;
      reachedEdges.add(edge.id);
      if (!reachedNodes.has(edge.target)) {
        reachedNodes.add(edge.target);
        next.add(edge.target);
      }
    }
    frontier = next;
  }
  return { nodeIds: [...reachedNodes], edgeIds: [...reachedEdges] };
}

export const PAGERANK_DAMPING = 0.85;
export const PAGERANK_ITERATIONS = 40;

/**
 * PageRank with dangling mass spread evenly. Answers one rank per node, in node order.
 * `onIteration` sees the ranks after each iteration.
 */
export function pageRank(
  nodes: readonly Pick<GraphNode, 'id'>[],
  edges: readonly Pick<GraphEdge, 'source' | 'target'>[],
  onIteration?: (ranks: readonly number[], iteration: number) => void,
): number[] {
  const n = nodes.length;
  if (n === 0) return [];
  const position = new Map<string, number>();
  nodes.forEach((node, i) => {
    if (!position.has(node.id)) position.set(node.id, i);
  });
  const outLists: number[][] = nodes.map(() => []);
  for (const edge of edges) {
    const from = position.get(edge.source);
    const to = position.get(edge.target);
    if (from !== undefined && to !== undefined) outLists[from].push(to);
  }
  let ranks = new Array<number>(n).fill(1 / n);
  for (let iteration = 1; iteration <= PAGERANK_ITERATIONS; iteration += 1) {
    let dangling = 0;
    for (let i = 0; i < n; i += 1) if (outLists[i].length === 0) dangling += ranks[i];
    const next = new Array<number>(n).fill((1 - PAGERANK_DAMPING) / n + (PAGERANK_DAMPING * dangling) / n);
    for (let i = 0; i < n; i += 1) {
      const out = outLists[i];
      if (out.length === 0) continue;
      const share = (PAGERANK_DAMPING * ranks[i]) / out.length;
      for (const target of out) next[target] += share;
    }
    ranks = next;
    onIteration?.(ranks, iteration);
  }
  return ranks;
}

/** Circle radius of each node from its rank: 9 + 12 x rank / highest rank. */
export function rankRadii(ranks: readonly number[]): number[] {
  const highest = ranks.reduce((m, r) => Math.max(m, r), 0);
  return ranks.map((r) => (highest > 0 ? 9 + (12 * r) / highest : 9));
}

export interface CommunityResult {
  /** Community number of each node, in node order; numbered in first-met order. */
  communities: number[];
  modularity: number;
  passes: number;
}

const WEIGHT_FLOOR = 0.001;
const MARGIN = 1e-12;
export const LOUVAIN_MAX_PASSES = 20;

/** Louvain local moving phase over the graph taken as undirected and weighted. */
export function louvainCommunities(
  nodes: readonly Pick<GraphNode, 'id'>[],
  edges: readonly Pick<GraphEdge, 'source' | 'target' | 'weight'>[],
  maxPasses: number = LOUVAIN_MAX_PASSES,
): CommunityResult {
  const n = nodes.length;
  const position = new Map<string, number>();
  nodes.forEach((node, i) => {
    if (!position.has(node.id)) position.set(node.id, i);
  });
  // Per node: neighbour position to summed weight, in first-seen order.
  const adjacency: Map<number, number>[] = nodes.map(() => new Map());
  const addEntry = (a: number, b: number, w: number) => adjacency[a].set(b, (adjacency[a].get(b) ?? 0) + w);
  for (const edge of edges) {
    const a = position.get(edge.source);
    const b = position.get(edge.target);
    if (a === undefined || b === undefined) continue;
    const w = Math.max(Number.isFinite(edge.weight) ? edge.weight : 0, WEIGHT_FLOOR);
    addEntry(a, b, w);
    if (a !== b) addEntry(b, a, w);
  }
  const degree = adjacency.map((entries) => {
    let k = 0;
    for (const w of entries.values()) k += w;
    return k;
  });
  const total = degree.reduce((s, k) => s + k, 0);
  const label = nodes.map((_, i) => i);
  if (total === 0) return { communities: label, modularity: 0, passes: 0 };

  const modularity = (labels: readonly number[]): number => {
    const inside = new Map<number, number>();
    const tot = new Map<number, number>();
    for (let a = 0; a < n; a += 1) {
      tot.set(labels[a], (tot.get(labels[a]) ?? 0) + degree[a]);
      for (const [b, w] of adjacency[a]) {
        if (b >= a && labels[a] === labels[b]) inside.set(labels[a], (inside.get(labels[a]) ?? 0) + 2 * w);
      }
    }
    let q = 0;
    for (const [c, t] of tot) q += (inside.get(c) ?? 0) / total - (t / total) ** 2;
    return q;
  };

  const tot = degree.slice();
  let passes = 0;
  let moved = true;
  while (moved && passes < maxPasses) {
    moved = false;
    passes += 1;
    for (let a = 0; a < n; a += 1) {
      const current = label[a];
      const p = degree[a];
      const into = new Map<number, number>();
      for (const [b, w] of adjacency[a]) into.set(label[b], (into.get(label[b]) ?? 0) + w);
      const stayGain = (into.get(current) ?? 0) - ((tot[current] - p) * p) / total;
      let best = -1;
      let bestGain = -Infinity;
      for (const [c, f] of into) {
        if (c === current) continue;
        const gain = f - (tot[c] * p) / total;
        if (gain > bestGain) {
          best = c;
          bestGain = gain;
        }
      }
      if (best < 0 || !(bestGain > stayGain + MARGIN)) continue;
      const before = modularity(label);
      label[a] = best;
      if (modularity(label) > before + MARGIN) {
        tot[current] -= p;
        tot[best] += p;
        moved = true;
      } else {
        label[a] = current;
      }
    }
  }

  const numbering = new Map<number, number>();
  const communities = label.map((l) => {
    if (!numbering.has(l)) numbering.set(l, numbering.size);
    return numbering.get(l)!;
  });
  return { communities, modularity: modularity(label), passes };
}

export const COMMUNITY_PALETTE = ['#38bdf8', '#f472b6', '#a3e635', '#fbbf24', '#c084fc', '#34d399', '#fb7185', '#60a5fa'];

export function communityTint(community: number): string {
  return COMMUNITY_PALETTE[((community % 8) + 8) % 8];
}
