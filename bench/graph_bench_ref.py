#!/usr/bin/python3
"""Reference timings for graph_bench: networkx and python-igraph on the same edge lists, and the
check of graph_bench's own results against igraph's.

Usage: graph_bench_ref.py LARGE.txt SMALL.txt PAIRS.txt NODES_LARGE NODES_SMALL [OURS_PREFIX]
Edge lists hold "from to weight" lines over nodes 0..n-1; PAIRS.txt "start end" lines.
Prints "system algorithm seconds" lines (the thread's CPU time, as graph_bench's own). Loading is
timed apart from the algorithms.
With OURS_PREFIX, reads OURS_PREFIX.{paths,pagerank,components,louvain,betweenness} and prints one
"check ALGORITHM ok|FAIL detail" line for each.
networkx betweenness runs over a fixed sample of sources and is scaled to all of them.
GRAPH_BENCH_SKIP_NETWORKX=1 leaves networkx out (it takes most of a full run's time).
"""
import os
import sys
import time

import igraph as ig
import networkx as nx

NX_BETWEENNESS_SAMPLE = 100


def read_edges(path):
    edges, weights = [], []
    with open(path) as f:
        for line in f:
            a, b, w = line.split()
            edges.append((int(a), int(b)))
            weights.append(float(w))
    return edges, weights


def timed(system, name, fn):
    t = time.thread_time()
    fn()
    print(f"{system} {name} {time.thread_time() - t:.6f}", flush=True)


def main():
    large, small, pairs_path, n_large, n_small = sys.argv[1:6]
    ours = sys.argv[6] if len(sys.argv) > 6 else None
    n_large, n_small = int(n_large), int(n_small)
    edges, weights = read_edges(large)
    s_edges, _ = read_edges(small)
    with open(pairs_path) as f:
        pairs = [tuple(int(x) for x in line.split()) for line in f if line.strip()]

    if os.environ.get("GRAPH_BENCH_SKIP_NETWORKX") != "1":
        run_networkx(edges, weights, s_edges, pairs, n_large, n_small)
    results = run_igraph(edges, weights, s_edges, pairs, n_large, n_small)
    if ours:
        check(ours, results, n_large, n_small)


def run_networkx(edges, weights, s_edges, pairs, n_large, n_small):
    g = nx.DiGraph()
    s = nx.DiGraph()

    def nx_load():
        g.add_nodes_from(range(n_large))
        g.add_weighted_edges_from((a, b, w) for (a, b), w in zip(edges, weights))
        s.add_nodes_from(range(n_small))
        s.add_edges_from(s_edges)

    timed("networkx", "load", nx_load)

    def nx_paths():
        for a, b in pairs:
            try:
                nx.dijkstra_path_length(g, a, b, weight="weight")
            except nx.NetworkXNoPath:
                pass

    timed("networkx", "shortest_path", nx_paths)
    timed("networkx", "pagerank", lambda: nx.pagerank(g))
    timed("networkx", "components", lambda: list(nx.weakly_connected_components(g)))
    u = g.to_undirected()
    timed("networkx", "louvain", lambda: nx.community.louvain_communities(u, weight="weight", seed=1))
    t = time.thread_time()
    nx.betweenness_centrality(s, k=NX_BETWEENNESS_SAMPLE, seed=1)
    scaled = (time.thread_time() - t) * n_small / NX_BETWEENNESS_SAMPLE
    print(f"networkx betweenness {scaled:.6f} (scaled from {NX_BETWEENNESS_SAMPLE} sources)", flush=True)



def run_igraph(edges, weights, s_edges, pairs, n_large, n_small):
    holder = {}
    results = {}

    def ig_load():
        holder["g"] = ig.Graph(n=n_large, edges=edges, directed=True, edge_attrs={"weight": weights})
        holder["s"] = ig.Graph(n=n_small, edges=s_edges, directed=True)

    timed("igraph", "load", ig_load)
    gi, si = holder["g"], holder["s"]

    def ig_paths():
        results["paths"] = [gi.distances(source=a, target=b, weights="weight", mode="out")[0][0] for a, b in pairs]

    timed("igraph", "shortest_path", ig_paths)
    timed("igraph", "pagerank", lambda: results.__setitem__("pagerank", gi.pagerank(directed=True)))
    timed("igraph", "components",
          lambda: results.__setitem__("components", gi.connected_components(mode="weak").membership))
    ui = gi.as_undirected(combine_edges="sum")
    # All levels, as the plain call computes them; the first is the single level graph_bench's is.
    timed("igraph", "louvain",
          lambda: results.__setitem__("louvain", ui.community_multilevel(weights="weight", return_levels=True)))
    results["undirected"] = ui
    timed("igraph", "betweenness", lambda: results.__setitem__("betweenness", si.betweenness(directed=True)))
    return results


def read_column(path, n, cast):
    out = [None] * n
    with open(path) as f:
        for line in f:
            node, value = line.split()
            out[int(node)] = cast(value)
    return out


def canonical(membership):
    """Each node's group named by the smallest node in it, so that two numberings compare."""
    first = {}
    for node, g in enumerate(membership):
        first.setdefault(g, node)
    return [first[g] for g in membership]


def report(name, ok, detail):
    print(f"check {name} {'ok' if ok else 'FAIL'} {detail}", flush=True)


def check(prefix, ref, n_large, n_small):
    with open(prefix + ".paths") as f:
        costs = [float(line) for line in f]
    wrong = [(i, a, b) for i, (a, b) in enumerate(zip(costs, ref["paths"])) if a != b]
    bad = len(wrong)
    if wrong:
        print("  pairs whose costs differ (pair, ours, igraph):", wrong[:5], flush=True)
    reached = sum(1 for c in ref["paths"] if c != float("inf"))
    report("shortest_path", bad == 0 and len(costs) == len(ref["paths"]),
           f"{len(costs) - bad}/{len(costs)} costs equal ({reached} reachable)")

    rank = read_column(prefix + ".pagerank", n_large, float)
    l1 = sum(abs(a - b) for a, b in zip(rank, ref["pagerank"]))
    report("pagerank", l1 <= 1e-6, f"L1 distance to igraph {l1:.3g}")

    comp = read_column(prefix + ".components", n_large, int)
    same = canonical(comp) == canonical(ref["components"])
    report("components", same, f"{len(set(comp))} components, partition {'equal' if same else 'differs'}")

    ui = ref["undirected"]
    first = ref["louvain"][0]
    q_ref = ui.modularity(first.membership, weights="weight")
    q_ours = ui.modularity(read_column(prefix + ".louvain", n_large, int), weights="weight")
    report("louvain", q_ours >= 0.98 * q_ref,
           f"modularity {q_ours:.5f} against igraph's first level {q_ref:.5f} ({q_ours / q_ref:.4f})")

    scale = float((n_small - 1) * (n_small - 2))
    ours = [x * scale for x in read_column(prefix + ".betweenness", n_small, float)]
    top = max(ref["betweenness"]) if ref["betweenness"] else 0.0
    worst = max((abs(a - b) / max(abs(b), 1e-6 * top, 1e-12) for a, b in zip(ours, ref["betweenness"])), default=0.0)
    report("betweenness", worst <= 1e-3, f"largest relative difference {worst:.3g}")


if __name__ == "__main__":
    main()
