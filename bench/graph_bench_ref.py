#!/usr/bin/python3
"""Reference timings for graph_bench: networkx and python-igraph on the same edge lists.

Usage: graph_bench_ref.py LARGE.txt SMALL.txt PAIRS.txt NODES_LARGE NODES_SMALL
Edge lists hold "from to weight" lines over nodes 0..n-1; PAIRS.txt "start end" lines.
Prints "system algorithm seconds" lines. Loading is timed apart from the algorithms.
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
    t = time.perf_counter()
    fn()
    print(f"{system} {name} {time.perf_counter() - t:.6f}", flush=True)


def main():
    large, small, pairs_path, n_large, n_small = sys.argv[1:6]
    n_large, n_small = int(n_large), int(n_small)
    edges, weights = read_edges(large)
    s_edges, _ = read_edges(small)
    with open(pairs_path) as f:
        pairs = [tuple(int(x) for x in line.split()) for line in f if line.strip()]

    if os.environ.get("GRAPH_BENCH_SKIP_NETWORKX") != "1":
        run_networkx(edges, weights, s_edges, pairs, n_large, n_small)
    run_igraph(edges, weights, s_edges, pairs, n_large, n_small)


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
    t = time.perf_counter()
    nx.betweenness_centrality(s, k=NX_BETWEENNESS_SAMPLE, seed=1)
    scaled = (time.perf_counter() - t) * n_small / NX_BETWEENNESS_SAMPLE
    print(f"networkx betweenness {scaled:.6f} (scaled from {NX_BETWEENNESS_SAMPLE} sources)", flush=True)



def run_igraph(edges, weights, s_edges, pairs, n_large, n_small):
    holder = {}

    def ig_load():
        holder["g"] = ig.Graph(n=n_large, edges=edges, directed=True, edge_attrs={"weight": weights})
        holder["s"] = ig.Graph(n=n_small, edges=s_edges, directed=True)

    timed("igraph", "load", ig_load)
    gi, si = holder["g"], holder["s"]

    def ig_paths():
        for a, b in pairs:
            gi.distances(source=a, target=b, weights="weight", mode="out")

    timed("igraph", "shortest_path", ig_paths)
    timed("igraph", "pagerank", lambda: gi.pagerank(directed=True))
    timed("igraph", "components", lambda: gi.connected_components(mode="weak"))
    ui = gi.as_undirected(combine_edges="sum")
    timed("igraph", "louvain", lambda: ui.community_multilevel(weights="weight"))
    timed("igraph", "betweenness", lambda: si.betweenness(directed=True))


if __name__ == "__main__":
    main()
