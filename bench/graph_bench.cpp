// Graph algorithms next to networkx and python-igraph on the same fixed-seed graphs, in one run,
// with every result of ours checked against igraph's.
//
// Two graphs: a random directed graph of GRAPH_BENCH_NODES nodes (default 100,000) with ten times
// as many distinct weighted edges, and a Barabasi-Albert graph of twice as many nodes, each new
// node linking to 5 earlier ones chosen by degree, in a random direction (about 1,000,000 edges, a
// power-law degree spread). Each is written as an edge list and loaded by every system; loading is timed apart.
// Timed: shortest paths over 100 fixed pairs, PageRank, weak components, Louvain (the references on
// the undirected view with their full multi-level method) and betweenness on a graph a tenth that
// size from the same generator.
// The same work on both sides where the algorithms allow it: our PageRank runs to tolerance 1e-7
// (at most 200 iterations), which brings it within 1e-6 (L1) of igraph's exact solve; igraph's
// Louvain also yields its first level, the single level ours computes by definition.
// Checked (a mismatch fails the run): path costs and components exactly, PageRank by L1 distance
// to igraph's at most 1e-6, Louvain's modularity at least 98 % of igraph's first level's,
// betweenness within a relative 1e-3 of igraph's.
// Times are each side's thread CPU time. Prints each time and our time divided by the reference's
// (below 1: we are faster).
// GRAPH_BENCH_SKIP_NETWORKX=1 times igraph alone, for quick runs while tuning.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

// Barabasi-Albert: each node from `links` on links to `links` distinct earlier nodes, each drawn
// with probability proportional to its degree (an end of every edge so far is drawn uniformly);
// each link points either way at random.
EdgeList generate_ba(uint64_t nodes, uint64_t links, uint64_t seed) {
    EdgeList g;
    g.nodes = nodes;
    std::vector<uint64_t> ends;
    std::vector<uint64_t> picked;
    for (uint64_t v = links; v < nodes; ++v) {
        picked.clear();
        while (picked.size() < links) {
            const uint64_t t = ends.empty() ? splitmix(seed) % v : ends[splitmix(seed) % ends.size()];
            if (std::find(picked.begin(), picked.end(), t) == picked.end()) picked.push_back(t);
        }
        for (uint64_t t : picked) {
            // Either direction, so that directed paths reach most of the graph.
            const bool forward = splitmix(seed) & 1;
            g.from.push_back(forward ? v : t);
            g.to.push_back(forward ? t : v);
            g.weight.push_back(static_cast<float>(1 + splitmix(seed) % 1024) / 64.0f);
            ends.push_back(v);
            ends.push_back(t);
        }
    }
    return g;
}

void write(const EdgeList& g, const std::string& path) {
    // Weights are multiples of 1/64, which nine significant digits give back exactly.
    std::ofstream f(path);
    char buf[80];
    for (size_t i = 0; i < g.from.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%llu %llu %.9g\n", static_cast<unsigned long long>(g.from[i]),
                      static_cast<unsigned long long>(g.to[i]), g.weight[i]);
        f << buf;
    }
}

GraphStore load(const EdgeList& g) {
    GraphStore s;
    for (uint64_t id = 0; id < g.nodes; ++id) s.insert_node(Node{id, "N", "{}", std::nullopt});
    for (size_t i = 0; i < g.from.size(); ++i) (void)s.add_edge(g.from[i], g.to[i], "E", g.weight[i], "{}");
    // The lists are built on the first read after a load: that belongs to the timed load.
    (void)s.outgoing(0);
    return s;
}

// The CPU time of this thread: on a shared machine wall time also counts the time other processes
// hold the core. Every algorithm here and on the reference side runs in one thread.
double seconds(const std::function<void()>& fn) {
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double start = now();
    fn();
    return now() - start;
}

// Our results, one file each for the reference script to check.
void write_results(const std::string& prefix, const std::vector<std::optional<float>>& costs,
                   const std::vector<quorvel::NodeScore>& rank, const std::vector<quorvel::NodeGroup>& components,
                   const std::vector<quorvel::NodeGroup>& communities, const std::vector<quorvel::NodeScore>& betweenness) {
    {
        std::ofstream f(prefix + ".paths");
        char buf[64];
        for (const auto& c : costs) {
            if (c)
                std::snprintf(buf, sizeof buf, "%.9g\n", *c);
            else
                std::snprintf(buf, sizeof buf, "inf\n");
            f << buf;
        }
    }
    auto scores = [](const std::string& path, const std::vector<quorvel::NodeScore>& v) {
        std::ofstream f(path);
        char buf[64];
        for (const auto& e : v) {
            std::snprintf(buf, sizeof buf, "%llu %.9g\n", static_cast<unsigned long long>(e.node_id), e.score);
            f << buf;
        }
    };
    auto groups = [](const std::string& path, const std::vector<quorvel::NodeGroup>& v) {
        std::ofstream f(path);
        for (const auto& e : v) f << e.node_id << ' ' << e.group << '\n';
    };
    scores(prefix + ".pagerank", rank);
    groups(prefix + ".components", components);
    groups(prefix + ".louvain", communities);
    scores(prefix + ".betweenness", betweenness);
}

// Times our algorithms on one graph and its small companion, runs the reference script on the
// same files, and prints the table. False when a check failed.
bool run_graph(const std::string& name, const EdgeList& large, const EdgeList& small, const std::string& dir) {
    const std::string prefix = dir + "/quorvel_graph_bench_" + name;
    const std::string large_path = prefix + "_large.txt", small_path = prefix + "_small.txt",
                      pairs_path = prefix + "_pairs.txt", ours_prefix = prefix + "_ours";
    write(large, large_path);
    write(small, small_path);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    uint64_t seed = 7;
    {
        std::ofstream f(pairs_path);
        for (int i = 0; i < 100; ++i) {
            pairs.emplace_back(splitmix(seed) % large.nodes, splitmix(seed) % large.nodes);
            f << pairs.back().first << ' ' << pairs.back().second << '\n';
        }
    }
    std::printf("\n%s graph: %llu nodes, %zu edges; betweenness graph: %llu nodes, %zu edges\n", name.c_str(),
                static_cast<unsigned long long>(large.nodes), large.from.size(),
                static_cast<unsigned long long>(small.nodes), small.from.size());

    std::map<std::string, double> ours;
    GraphStore g, s;
    ours["load"] = seconds([&] {
        g = load(large);
        s = load(small);
    });
    std::vector<std::optional<float>> costs;
    ours["shortest_path"] = seconds([&] {
        for (auto [a, b] : pairs) {
            const auto path = g.shortest_path(a, b);
            costs.push_back(path ? std::optional<float>(path->total_cost) : std::nullopt);
        }
    });
    std::vector<quorvel::NodeScore> rank, betweenness;
    std::vector<quorvel::NodeGroup> components, communities;
    ours["pagerank"] = seconds([&] { rank = g.pagerank(0.85f, 200, 1e-7f); });
    ours["components"] = seconds([&] { components = g.connected_components(); });
    ours["louvain"] = seconds([&] { communities = g.louvain(); });
    ours["betweenness"] = seconds([&] { betweenness = s.betweenness_centrality(true); });
    for (const auto& [algo, t] : ours) std::printf("ours %s %.6f\n", algo.c_str(), t);
    write_results(ours_prefix, costs, rank, components, communities, betweenness);

    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/bench/graph_bench_ref.py";
    const std::string cmd = "/usr/bin/python3 " + script + " " + large_path + " " + small_path + " " + pairs_path + " " +
                            std::to_string(large.nodes) + " " + std::to_string(small.nodes) + " " + ours_prefix;
    std::map<std::string, std::map<std::string, double>> ref;
    bool checks_ok = true;
    int checks = 0;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        std::perror("popen");
        return false;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string system, algo, verdict;
        if (std::string(line).rfind("check ", 0) == 0) {
            in >> system >> algo >> verdict;
            ++checks;
            if (verdict != "ok") checks_ok = false;
        } else {
            double t = 0;
            if (in >> system >> algo >> t) ref[system][algo] = t;
        }
        std::fputs(line, stdout);
    }
    if (pclose(p) != 0) {
        std::fprintf(stderr, "reference script failed (needs python3-networkx and python3-igraph)\n");
        checks_ok = false;
    }
    if (checks != 5) checks_ok = false;

    std::printf("\n%-14s %12s %12s %12s %10s %10s   (%s graph)\n", "algorithm", "ours s", "networkx s", "igraph s",
                "/networkx", "/igraph", name.c_str());
    for (const char* algo : {"load", "shortest_path", "pagerank", "components", "louvain", "betweenness"}) {
        double nx = ref["networkx"][algo], igr = ref["igraph"][algo], o = ours[algo];
        std::printf("%-14s %12.4f %12.4f %12.4f %10.3f %10.3f\n", algo, o, nx, igr, nx > 0 ? o / nx : 0.0,
                    igr > 0 ? o / igr : 0.0);
    }
    std::printf("results checked against igraph: %s\n", checks_ok ? "all equal" : "MISMATCH");
    for (const char* suffix : {"_large.txt", "_small.txt", "_pairs.txt", "_ours.paths", "_ours.pagerank",
                                      "_ours.components", "_ours.louvain", "_ours.betweenness"})
        std::remove((prefix + suffix).c_str());
    return checks_ok;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // partial results survive a long reference run
    const char* env = std::getenv("GRAPH_BENCH_NODES");
    const uint64_t n = env ? std::strtoull(env, nullptr, 10) : 100000;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    bool ok = run_graph("random", generate(n, n * 10, 42), generate(n / 10, n / 10 * 10, 43), dir);
    ok = run_graph("barabasi-albert", generate_ba(2 * n, 5, 44), generate_ba(n / 10, 5, 45), dir) && ok;
    return ok ? 0 : 1;
}
