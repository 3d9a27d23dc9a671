// Graph algorithms next to networkx and python-igraph on the same fixed-seed graphs, in one run.
//
// A directed graph of GRAPH_BENCH_NODES nodes (default 100,000) and about ten times as many
// weighted edges is generated, written as an edge list and loaded by every system; loading is
// timed apart. Timed: shortest paths over 100 fixed pairs, PageRank with each system's default
// options, weak components, Louvain (the references on the undirected view with their full
// multi-level method) and betweenness on a graph a tenth that size from the same generator.
// Prints each time and our time divided by the reference's (below 1: we are faster).
// GRAPH_BENCH_SKIP_NETWORKX=1 times igraph alone, for quick runs while tuning.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/graph_store.h"

namespace {

using quorvel::Edge;
using quorvel::GraphStore;
using quorvel::Node;

struct EdgeList {
    uint64_t nodes = 0;
    std::vector<uint64_t> from, to;
    std::vector<float> weight;
};

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Distinct ordered pairs without self-loops, weights k/64 in (0, 16].
EdgeList generate(uint64_t nodes, uint64_t edges, uint64_t seed) {
    EdgeList g;
    g.nodes = nodes;
    std::unordered_set<uint64_t> seen;
    while (g.from.size() < edges) {
        uint64_t a = splitmix(seed) % nodes, b = splitmix(seed) % nodes;
        if (a == b || !seen.insert(a * nodes + b).second) continue;
        g.from.push_back(a);
        g.to.push_back(b);
        g.weight.push_back(static_cast<float>(1 + splitmix(seed) % 1024) / 64.0f);
    }
    return g;
}

void write(const EdgeList& g, const std::string& path) {
    std::ofstream f(path);
    for (size_t i = 0; i < g.from.size(); ++i) f << g.from[i] << ' ' << g.to[i] << ' ' << g.weight[i] << '\n';
}

GraphStore load(const EdgeList& g) {
    GraphStore s;
    for (uint64_t id = 0; id < g.nodes; ++id) s.insert_node(Node{id, "N", "{}", std::nullopt});
    for (size_t i = 0; i < g.from.size(); ++i) (void)s.add_edge(g.from[i], g.to[i], "E", g.weight[i], "{}");
    // The lists are built on the first read after a load: that belongs to the timed load.
    (void)s.outgoing(0);
    return s;
}

double seconds(const std::function<void()>& fn) {
    auto t = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // partial results survive a long reference run
    const char* env = std::getenv("GRAPH_BENCH_NODES");
    const uint64_t n = env ? std::strtoull(env, nullptr, 10) : 100000;
    const uint64_t n_small = n / 10;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string large_path = dir + "/quorvel_graph_bench_large.txt";
    const std::string small_path = dir + "/quorvel_graph_bench_small.txt";
    const std::string pairs_path = dir + "/quorvel_graph_bench_pairs.txt";

    EdgeList large = generate(n, n * 10, 42), small = generate(n_small, n_small * 10, 43);
    write(large, large_path);
    write(small, small_path);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    uint64_t seed = 7;
    {
        std::ofstream f(pairs_path);
        for (int i = 0; i < 100; ++i) {
            pairs.emplace_back(splitmix(seed) % n, splitmix(seed) % n);
            f << pairs.back().first << ' ' << pairs.back().second << '\n';
        }
    }
    std::printf("graph: %llu nodes, %zu edges; betweenness graph: %llu nodes, %zu edges\n",
                static_cast<unsigned long long>(n), large.from.size(), static_cast<unsigned long long>(n_small),
                small.from.size());

    std::map<std::string, double> ours;
    GraphStore g, s;
    ours["load"] = seconds([&] {
        g = load(large);
        s = load(small);
    });
    ours["shortest_path"] = seconds([&] {
        for (auto [a, b] : pairs) (void)g.shortest_path(a, b);
    });
    ours["pagerank"] = seconds([&] { (void)g.pagerank(0.85f, 20, 0.0001f); });
    ours["components"] = seconds([&] { (void)g.connected_components(); });
    ours["louvain"] = seconds([&] { (void)g.louvain(); });
    ours["betweenness"] = seconds([&] { (void)s.betweenness_centrality(true); });
    for (const auto& [algo, t] : ours) std::printf("ours %s %.6f\n", algo.c_str(), t);

    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/bench/graph_bench_ref.py";
    const std::string cmd = "/usr/bin/python3 " + script + " " + large_path + " " + small_path + " " + pairs_path + " " +
                            std::to_string(n) + " " + std::to_string(n_small);
    std::map<std::string, std::map<std::string, double>> ref;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        std::perror("popen");
        return 1;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string system, algo;
        double t = 0;
        if (in >> system >> algo >> t) ref[system][algo] = t;
        std::fputs(line, stdout);
    }
    if (pclose(p) != 0) std::fprintf(stderr, "reference script failed (needs python3-networkx and python3-igraph)\n");

    std::printf("\n%-14s %12s %12s %12s %10s %10s\n", "algorithm", "ours s", "networkx s", "igraph s", "/networkx",
                "/igraph");
    for (const char* algo : {"load", "shortest_path", "pagerank", "components", "louvain", "betweenness"}) {
        double nx = ref["networkx"][algo], igr = ref["igraph"][algo], o = ours[algo];
        std::printf("%-14s %12.4f %12.4f %12.4f %10.3f %10.3f\n", algo, o, nx, igr, nx > 0 ? o / nx : 0.0,
                    igr > 0 ? o / igr : 0.0);
    }
    std::remove(large_path.c_str());
    std::remove(small_path.c_str());
    std::remove(pairs_path.c_str());
    return 0;
}
