// Cross-check of the graph algorithms against networkx on a fixed-seed family of generated graphs.
// This side runs our algorithms and writes graph and results to files; networkx_check.py beside
// this file recomputes them with networkx and compares (its header states the tolerances).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/graph_store.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

// The interpreter comes from this fixed path, not from PATH.
const char* kPython = "/usr/bin/python3";

// A deterministic 64-bit generator: the same seed gives the same graphs, queries and files on
// every run.
class SplitMix {
public:
    explicit SplitMix(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Reduces a draw to 0..n-1 by remainder; n must not be 0.
    uint64_t below(uint64_t n) { return next() % n; }

private:
    uint64_t s_;
};

// weights[i] belongs to edges[i]; the two flags choose whether betweenness and Louvain results are
// written for this graph.
struct TestGraph {
    std::string name;
    std::vector<uint64_t> nodes;
    std::vector<std::pair<uint64_t, uint64_t>> edges;  // no parallel edges: a DiGraph keeps one
    std::vector<float> weights;
    std::vector<std::pair<uint64_t, uint64_t>> cliques;  // (node, clique) when the cliques are known
    bool betweenness = true;
    bool louvain = false;
};

// Builds one TestGraph: node ids come in batches and edges go through one filter that drops
// repeats.
class Builder {
public:
    Builder(std::string name, uint64_t seed) : rng_(seed) { g_.name = std::move(name); }

    // Node ids with gaps and out of order, so nothing relies on ids being 0..n-1.
    std::vector<uint64_t> add_nodes(size_t n) {
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < n; ++i) {
            // Ids rise by 1 to 3 each time, so the batch has gaps and the ids stay unique across
            // batches.
            next_id_ += 1 + rng_.below(3);
            ids.push_back(next_id_);
        }
        // Shuffles the batch in place by swapping each position with a random earlier-or-equal
        // one, so callers get ids out of order.
        for (size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[rng_.below(i)]);
        g_.nodes.insert(g_.nodes.end(), ids.begin(), ids.end());
        return ids;
    }
    // Weights are multiples of 1/64 between 1/64 and 16, exact in float32 and in float sums.
    void edge(uint64_t a, uint64_t b, float weight = 0.0f) {
        // Self-loops and repeated (a, b) pairs are dropped without a trace; b to a remains a
        // distinct edge.
        if (a == b || !seen_.insert({a, b}).second) return;
        g_.edges.emplace_back(a, b);
        // A weight of 0, the default, asks for a random one: a draw of 0 gives 1/64, a draw of
        // 1023 gives 1024/64 = 16. A positive weight is kept as given.
        g_.weights.push_back(weight > 0.0f ? weight : static_cast<float>(1 + rng_.below(1024)) / 64.0f);
    }
    void random_edges(const std::vector<uint64_t>& ids, size_t count) {
        for (size_t i = 0; i < count; ++i) edge(ids[rng_.below(ids.size())], ids[rng_.below(ids.size())]);
    }
    SplitMix& rng() { return rng_; }
    TestGraph& graph() { return g_; }

private:
    SplitMix rng_;
    TestGraph g_;
    uint64_t next_id_ = 0;
    std::set<std::pair<uint64_t, uint64_t>> seen_;
};

// Each graph has its own seed, so adding or changing one graph leaves the others' contents
// unchanged.
std::vector<TestGraph> graph_family() {
    std::vector<TestGraph> out;
    {
        Builder b("sparse", 1);
        auto ids = b.add_nodes(3000);
        b.random_edges(ids, 9000);
        b.graph().betweenness = false;  // networkx takes minutes here; see the smaller ones
        out.push_back(b.graph());
    }
    {
        Builder b("sparse-small", 2);
        auto ids = b.add_nodes(500);
        b.random_edges(ids, 1200);
        out.push_back(b.graph());
    }
    {
        Builder b("dense", 3);
        auto ids = b.add_nodes(150);
        for (uint64_t a : ids)
            for (uint64_t c : ids)
                if (b.rng().below(100) < 30) b.edge(a, c);
        out.push_back(b.graph());
    }
    {
        Builder b("chain", 4);
        auto ids = b.add_nodes(400);
        for (size_t i = 0; i + 1 < ids.size(); ++i) b.edge(ids[i], ids[i + 1]);
        out.push_back(b.graph());
    }
    {
        Builder b("stars", 5);
        auto ids = b.add_nodes(300);
        for (size_t i = 1; i < 150; ++i) b.edge(ids[0], ids[i]);
        // Edges from the second half all point into ids[1], which the first loop made a leaf of
        // the star at ids[0].
        for (size_t i = 150; i < ids.size(); ++i) b.edge(ids[i], ids[1]);  // into a leaf of the first
        out.push_back(b.graph());
    }
    {
        Builder b("cycle", 6);
        auto ids = b.add_nodes(300);
        // The modulo closes the ring from the last node back to the first.
        for (size_t i = 0; i < ids.size(); ++i) b.edge(ids[i], ids[(i + 1) % ids.size()]);
        out.push_back(b.graph());
    }
    {
        Builder b("components", 7);
        // Six groups of 40, 60, ..., 140 nodes with twice as many random edge draws as nodes, each
        // group drawn only within itself.
        for (int c = 0; c < 6; ++c) {
            auto ids = b.add_nodes(40 + 20 * c);
            b.random_edges(ids, ids.size() * 2);
        }
        // These 25 nodes get no edges, so each forms its own component.
        b.add_nodes(25);  // isolated nodes
        out.push_back(b.graph());
    }
    for (uint64_t seed : {8, 9, 10}) {
        // Planted partition: dense groups, few links between them, undirected pairs.
        Builder b(fmt::format("planted-{}", seed), seed);
        std::vector<std::vector<uint64_t>> groups;
        // Group sizes fall in 20..39.
        for (int c = 0; c < 8; ++c) groups.push_back(b.add_nodes(20 + b.rng().below(20)));
        for (auto& grp : groups)
            for (size_t i = 0; i < grp.size(); ++i)
                for (size_t j = i + 1; j < grp.size(); ++j)
                    if (b.rng().below(100) < 40) b.edge(grp[i], grp[j]);
        // Thirty draws between random groups; a draw may land inside one group, or repeat a pair,
        // in which case edge drops it.
        for (int k = 0; k < 30; ++k) {
            auto& x = groups[b.rng().below(groups.size())];
            auto& y = groups[b.rng().below(groups.size())];
            uint64_t p = x[b.rng().below(x.size())], q = y[b.rng().below(y.size())];
            b.edge(p, q);
        }
        b.graph().louvain = true;
        out.push_back(b.graph());
    }
    {
        // Cliques joined in a ring by single edges, every weight 1.
        Builder b("cliques", 11);
        std::vector<std::vector<uint64_t>> cliques;
        // Clique sizes are 4 to 9, and the clique index c is recorded for each of its nodes.
        for (int c = 0; c < 6; ++c) cliques.push_back(b.add_nodes(4 + c));
        for (size_t c = 0; c < cliques.size(); ++c) {
            for (uint64_t a : cliques[c]) {
                b.graph().cliques.emplace_back(a, c);
                for (uint64_t d : cliques[c])
                    if (a < d) b.edge(a, d, 1.0f);
            }
            // Links the first node of clique c to the second of the next; for the last clique the
            // modulo wraps back to clique 0.
            b.edge(cliques[c][0], cliques[(c + 1) % cliques.size()][1], 1.0f);
        }
        out.push_back(b.graph());
    }
    return out;
}

// Loads the graph into a GraphStore, runs the algorithms, and writes one line per fact (tags n, e,
// sp, pr, cc, bc, lv, lvexact, clique). Returns an empty string on success, or the failing
// add_edge message or a write error.
std::string write_case(const TestGraph& t, const std::string& path) {
    GraphStore g;
    for (uint64_t id : t.nodes) g.insert_node(Node{id, "N", "{}", std::nullopt});
    for (size_t i = 0; i < t.edges.size(); ++i) {
        auto r = g.add_edge(t.edges[i].first, t.edges[i].second, "E", t.weights[i], "{}");
        if (!r.ok()) return r.error().message();
    }
    std::string out;
    for (uint64_t id : t.nodes) out += fmt::format("n {}\n", id);
    for (size_t i = 0; i < t.edges.size(); ++i)
        out += fmt::format("e {} {} {:.9g}\n", t.edges[i].first, t.edges[i].second, t.weights[i]);

    // Seeded with the node count, so each graph gets its own fixed 25 start and end pairs; a start
    // may equal its end.
    SplitMix rng(t.nodes.size());
    for (int i = 0; i < 25; ++i) {
        uint64_t s = t.nodes[rng.below(t.nodes.size())], e = t.nodes[rng.below(t.nodes.size())];
        auto p = g.shortest_path(s, e);
        if (!p) {
            out += fmt::format("sp {} {} none\n", s, e);
            continue;
        }
        out += fmt::format("sp {} {} {:.9g}", s, e, p->total_cost);
        for (const Edge& x : p->edges) out += fmt::format(" {},{},{:.9g}", x.from_id, x.to_id, x.weight);
        out += "\n";
    }
    // Three damping values with a small tolerance.
    for (float d : {0.5f, 0.85f, 0.95f})
        for (const NodeScore& s : g.pagerank(d, 2000, 1e-6f)) out += fmt::format("pr {} {} {:.9g}\n", d, s.node_id, s.score);
    for (const NodeGroup& c : g.connected_components()) out += fmt::format("cc {} {}\n", c.node_id, c.group);
    if (t.betweenness)
        for (bool norm : {false, true})
            for (const NodeScore& s : g.betweenness_centrality(norm))
                out += fmt::format("bc {} {} {:.9g}\n", norm ? 1 : 0, s.node_id, s.score);
    if (t.louvain)
        for (const NodeGroup& c : g.louvain()) out += fmt::format("lv {} {}\n", c.node_id, c.group);
    if (!t.cliques.empty()) {
        // Louvain runs again for the cliques graph and is written under its own tag, next to each
        // node's known clique.
        for (const NodeGroup& c : g.louvain()) out += fmt::format("lvexact {} {}\n", c.node_id, c.group);
        for (auto [node, clique] : t.cliques) out += fmt::format("clique {} {}\n", node, clique);
    }
    std::ofstream f(path);
    f << out;
    // Checks the stream after the write, so a file that could not be opened or filled is reported.
    return f.good() ? "" : "cannot write " + path;
}

TEST(NetworkxCrossCheck, AlgorithmsAgreeOnGeneratedGraphs) {
    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/engine/src/graph/networkx_check.py";
    const std::string probe = std::string(kPython) + " -c 'import networkx, scipy, numpy' 2>/dev/null";
    // scripts/install-deps.sh brings these; a machine without them must not pass silently.
    ASSERT_EQ(std::system(probe.c_str()), 0) << kPython << " lacks networkx, scipy or numpy (run scripts/install-deps.sh)";

    platform::TempDir dir;
    // All case files go to one run of the script, each appended as an argument.
    std::string cmd = std::string(kPython) + " " + script;
    for (const TestGraph& t : graph_family()) {
        std::string path = dir.file(t.name + ".txt");
        ASSERT_EQ(write_case(t, path), "") << t.name;
        cmd += " " + path;
    }
    // Stderr is merged into the pipe so the script's messages show up in the failure output.
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    int status = pclose(p);
    EXPECT_EQ(status, 0) << output;
    // Prints the script's report even when it succeeds.
    std::printf("%s", output.c_str());
}

}  // namespace
}  // namespace quorvel
