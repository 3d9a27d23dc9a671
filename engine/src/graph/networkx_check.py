#!/usr/bin/python3
"""Checks the graph algorithms' results against networkx.

Usage: networkx_check.py FILE...   Each FILE holds one graph and our results, one record a line:
  n ID                      a node
  e FROM TO WEIGHT          an edge
  sp S T none | sp S T COST FROM,TO,WEIGHT ...   a shortest path and its edges
  pr DAMPING ID SCORE       PageRank run to convergence
  cc ID COMPONENT           weakly connected components
  bc NORMALIZED ID SCORE    betweenness (NORMALIZED is 0 or 1)
  lv ID COMMUNITY           Louvain communities (planted-partition graphs)
  lvexact ID COMMUNITY      Louvain communities that must equal the cliques given by `clique ID GROUP`
  tr DIR START CUTOFF ID:DEPTH ...   a traversal without WHERE (DIR out, in or both)
Prints one line per failed comparison and exits 1 when there is any; exits 77 without networkx.

Tolerances: float32 results against networkx's doubles.
  shortest paths: same reachability; |ours - ref| <= 1e-4 * max(1, ref) for the cost, and for the
                  double sum of the weights of the edges we returned;
  PageRank:       |ours - ref| <= 1e-3 * ref + 1e-7 per node;
  betweenness:    |ours - ref| <= 1e-3 * max(1, |ref|) per node;
  Louvain:        modularity of our partition >= 0.9 x that of louvain_communities (seed 7);
  traversal:      exactly single_source_shortest_path_length with the cutoff on the graph, its
                  reverse or its undirected view.
"""
import sys
from collections import defaultdict

try:
    import networkx as nx
except ImportError:
    sys.exit(77)


def close(ours, ref, rel, absolute):
    return abs(ours - ref) <= rel * ref + absolute


def check_file(path, fail):
    g = nx.DiGraph()
    sp, pr, cc, bc, lv, lvexact, clique, tr = [], defaultdict(dict), {}, defaultdict(dict), {}, {}, {}, []
    with open(path) as f:
        for line in f:
            t = line.split()
            if not t:
                continue
            k = t[0]
            if k == "n":
                g.add_node(int(t[1]))
            elif k == "e":
                g.add_edge(int(t[1]), int(t[2]), weight=float(t[3]))
            elif k == "sp":
                sp.append(t[1:])
            elif k == "pr":
                pr[float(t[1])][int(t[2])] = float(t[3])
            elif k == "cc":
                cc[int(t[1])] = int(t[2])
            elif k == "bc":
                bc[t[1] == "1"][int(t[2])] = float(t[3])
            elif k == "lv":
                lv[int(t[1])] = int(t[2])
            elif k == "lvexact":
                lvexact[int(t[1])] = int(t[2])
            elif k == "clique":
                clique[int(t[1])] = int(t[2])
            elif k == "tr":
                tr.append(t[1:])

    def bad(msg):
        fail.append(f"{path}: {msg}")

    for rec in sp:
        s, t = int(rec[0]), int(rec[1])
        try:
            ref = nx.dijkstra_path_length(g, s, t, weight="weight")
        except nx.NetworkXNoPath:
            ref = None
        if rec[2] == "none":
            if ref is not None:
                bad(f"path {s}->{t}: we found none, networkx {ref}")
            continue
        if ref is None:
            bad(f"path {s}->{t}: networkx finds none, we cost {rec[2]}")
            continue
        cost = float(rec[2])
        if not abs(cost - ref) <= 1e-4 * max(1.0, ref):
            bad(f"path {s}->{t}: cost {cost}, networkx {ref}")
        at, total = s, 0.0
        for hop in rec[3:]:
            a, b, w = hop.split(",")
            a, b, w = int(a), int(b), float(w)
            if a != at or not g.has_edge(a, b) or g[a][b]["weight"] != w:
                bad(f"path {s}->{t}: hop {hop} does not continue the path from {at}")
                break
            at, total = b, total + w
        if at != t:
            bad(f"path {s}->{t}: edges end at {at}")
        if not abs(total - ref) <= 1e-4 * max(1.0, ref):
            bad(f"path {s}->{t}: edges sum to {total}, networkx {ref}")

    for damping, ours in pr.items():
        ref = nx.pagerank(g, alpha=damping, weight=None, tol=1e-12, max_iter=100000)
        for node, r in ref.items():
            if not close(ours.get(node, float("nan")), r, 1e-3, 1e-7):
                bad(f"pagerank d={damping} node {node}: {ours.get(node)} vs {r}")

    if cc:
        ours = defaultdict(set)
        for node, c in cc.items():
            ours[c].add(node)
        ref = {frozenset(c) for c in nx.weakly_connected_components(g)}
        if {frozenset(c) for c in ours.values()} != ref:
            bad("components differ from weakly_connected_components")
        if sorted(ours) != list(range(len(ours))):
            bad("component numbers have gaps")

    for normalized, ours in bc.items():
        ref = nx.betweenness_centrality(g, normalized=normalized)
        for node, r in ref.items():
            o = ours.get(node, float("nan"))
            if not abs(o - r) <= 1e-3 * max(1.0, abs(r)):
                bad(f"betweenness normalized={normalized} node {node}: {o} vs {r}")

    if lv:
        u = g.to_undirected()
        groups = defaultdict(set)
        for node, c in lv.items():
            groups[c].add(node)
        q_ours = nx.community.modularity(u, groups.values(), weight="weight")
        q_ref = nx.community.modularity(u, nx.community.louvain_communities(u, weight="weight", seed=7),
                                        weight="weight")
        if q_ours < 0.9 * q_ref:
            bad(f"louvain modularity {q_ours:.4f} below 0.9 x {q_ref:.4f}")
        print(f"{path}: louvain modularity {q_ours:.4f}, networkx {q_ref:.4f}")

    if lvexact:
        ours, ref = defaultdict(set), defaultdict(set)
        for node, c in lvexact.items():
            ours[c].add(node)
        for node, c in clique.items():
            ref[c].add(node)
        if {frozenset(c) for c in ours.values()} != {frozenset(c) for c in ref.values()}:
            bad("louvain communities are not the cliques")

    views = {"out": g, "in": g.reverse(copy=False), "both": g.to_undirected(as_view=True)}
    for rec in tr:
        view, start, cutoff = views[rec[0]], int(rec[1]), int(rec[2])
        ours = {int(a): int(b) for a, b in (x.split(":") for x in rec[3:])}
        ref = nx.single_source_shortest_path_length(view, start, cutoff=cutoff) if start in g else {}
        if ours != ref:
            bad(f"traverse {rec[0]} from {start} depth {cutoff}: {len(ours)} nodes, networkx {len(ref)}")


def main():
    fail = []
    for path in sys.argv[1:]:
        check_file(path, fail)
    for line in fail[:200]:
        print("FAIL", line)
    print(f"{len(sys.argv) - 1} graphs checked, {len(fail)} mismatches")
    sys.exit(1 if fail else 0)


if __name__ == "__main__":
    main()
