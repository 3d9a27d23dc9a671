#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "graph/graph_store.h"

namespace quorvel {
namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct E {
    uint64_t from, to;
    float weight = 1.0f;
};

// Nodes first, then edges loaded as records (so weights the store would refuse can be tried).
GraphStore build(std::initializer_list<uint64_t> nodes, std::initializer_list<E> edges) {
    GraphStore g;
    for (uint64_t id : nodes) g.insert_node(Node{id, "N", "{}", std::nullopt});
    uint64_t next = 1;
    for (const E& e : edges) g.insert_edge_record(Edge{next++, e.from, e.to, "REL", e.weight, "{}"});
    return g;
}

std::map<uint64_t, float> scores(const std::vector<NodeScore>& v) {
    std::map<uint64_t, float> m;
    for (const NodeScore& s : v) m[s.node_id] = s.score;
    return m;
}

std::map<uint64_t, uint64_t> groups(const std::vector<NodeGroup>& v) {
    std::map<uint64_t, uint64_t> m;
    for (const NodeGroup& s : v) m[s.node_id] = s.group;
    return m;
}

bool same_bits(const std::vector<NodeScore>& a, const std::vector<NodeScore>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].node_id != b[i].node_id || std::memcmp(&a[i].score, &b[i].score, sizeof(float)) != 0) return false;
    return true;
}

// "from>to" for each edge of a path.
std::string hops(const ShortestPath& p) {
    std::string s;
    for (const Edge& e : p.edges) s += (s.empty() ? "" : " ") + std::to_string(e.from_id) + ">" + std::to_string(e.to_id);
    return s;
}

TEST(ShortestPath, PathsCostsAndUnreachableEnds) {
    struct Case {
        const char* name;
        GraphStore g;
        uint64_t start, end;
        std::optional<std::string> path;  // none: no path
        float cost;
    };
    const Case cases[] = {
        {"cheaper detour", build({1, 2, 3}, {{1, 2, 5}, {1, 3, 1}, {3, 2, 1}}), 1, 2, "1>3 3>2", 2.0f},
        {"start is end", build({1}, {}), 1, 1, "", 0.0f},
        {"start is end, no such node", build({}, {}), 42, 42, "", 0.0f},
        {"zero weight floored", build({1, 2}, {{1, 2, 0}}), 1, 2, "1>2", 0.0001f},
        {"negative weight floored", build({1, 2}, {{1, 2, -3}}), 1, 2, "1>2", 0.0001f},
        {"NaN weight floored", build({1, 2}, {{1, 2, kNaN}}), 1, 2, "1>2", 0.0001f},
        {"negative infinity floored", build({1, 2}, {{1, 2, -kInf}}), 1, 2, "1>2", 0.0001f},
        {"floor makes hops count", build({1, 2, 3}, {{1, 2, 0}, {2, 3, 0}, {1, 3, 0.00015f}}), 1, 3, "1>3", 0.00015f},
        {"direction counts", build({1, 2}, {{2, 1}}), 1, 2, std::nullopt, 0},
        {"reverse of it", build({1, 2}, {{2, 1}}), 2, 1, "2>1", 1.0f},
        {"end is no node", build({1}, {{1, 2}}), 1, 2, std::nullopt, 0},
        {"start is no node", build({2}, {{1, 2}}), 1, 2, std::nullopt, 0},
        {"infinite weight never relaxed", build({1, 2}, {{1, 2, kInf}}), 1, 2, std::nullopt, 0},
        {"through a missing node", build({1, 3}, {{1, 2}, {2, 3}}), 1, 3, "1>2 2>3", 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.g.shortest_path(c.start, c.end);
        ASSERT_EQ(p.has_value(), c.path.has_value());
        if (!p) continue;
        EXPECT_EQ(hops(*p), *c.path);
        EXPECT_EQ(p->total_cost, c.cost);
    }
}

TEST(ShortestPath, TiesGoToTheFirstToReachAndTheHeapsOwnOrder) {
    // Parallel edges of equal weight: the first in the source's list wins.
    GraphStore parallel = build({1, 2}, {{1, 2, 2}, {1, 2, 2}});
    auto p = parallel.shortest_path(1, 2);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->edges.size(), 1u);
    EXPECT_EQ(p->edges[0].id, 1u);
    EXPECT_EQ(p->edges[0].weight, 2.0f);

    // Four entries of cost 1 pushed as 2, 3, 4, 5. Popping 2 moves the hole to the right child,
    // so 4 comes out before 3 and is the first to reach 9 at cost 2.
    GraphStore fan = build({1, 2, 3, 4, 5, 9}, {{1, 2}, {1, 3}, {1, 4}, {1, 5}, {3, 9}, {4, 9}});
    p = fan.shortest_path(1, 9);
    ASSERT_TRUE(p);
    EXPECT_EQ(hops(*p), "1>4 4>9");
    EXPECT_EQ(p->total_cost, 2.0f);
    // Rows carry the stored weight, not the floored one.
    GraphStore zero = build({1, 2}, {{1, 2, -3}});
    EXPECT_EQ(zero.shortest_path(1, 2)->edges[0].weight, -3.0f);
}

TEST(PageRank, FormulaCases) {
    // One node keeps 1.0 whatever the number of iterations.
    for (uint64_t it : {0, 1, 7, 20}) EXPECT_FLOAT_EQ(scores(build({1}, {}).pagerank(0.85f, it, 0.0f))[1], 1.0f);

    auto two = scores(build({1, 2}, {{1, 2}}).pagerank(0.85f, 1, 0.0001f));
    EXPECT_FLOAT_EQ(two[1], 0.2875f);
    EXPECT_FLOAT_EQ(two[2], 0.7125f);

    // Parallel edges count twice in S and in the out-degree; an edge to a missing node counts in
    // the out-degree and its share is lost; a self-loop feeds its own node.
    GraphStore g = build({1, 2, 3}, {{1, 2}, {1, 2}, {1, 9}, {3, 3}});
    auto r = scores(g.pagerank(0.85f, 1, 0.0f));
    const float third = 1.0f / 3.0f, base = 0.15f / 3.0f;
    const float share = (third * 0.85f) / 3.0f;  // only node 2 dangles
    EXPECT_FLOAT_EQ(r[1], base + share);
    EXPECT_FLOAT_EQ(r[2], 0.85f * (third / 3.0f + third / 3.0f) + base + share);
    EXPECT_FLOAT_EQ(r[3], 0.85f * third + base + share);
    EXPECT_LT(r[1] + r[2] + r[3], 1.0f - 0.05f);

    EXPECT_TRUE(build({}, {}).pagerank(0.85f, 20, 0.0001f).empty());
}

TEST(PageRank, IterationsDampingClampsAndTolerance) {
    GraphStore g = build({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 1}, {1, 4}, {4, 4}});
    for (const NodeScore& s : g.pagerank(0.85f, 0, 0.0f)) EXPECT_EQ(s.score, 0.25f);

    EXPECT_TRUE(same_bits(g.pagerank(1.5f, 10, 0.0f), g.pagerank(0.99f, 10, 0.0f)));
    EXPECT_TRUE(same_bits(g.pagerank(0.0f, 10, 0.0f), g.pagerank(0.01f, 10, 0.0f)));
    EXPECT_TRUE(same_bits(g.pagerank(-4.0f, 10, 0.0f), g.pagerank(0.01f, 10, 0.0f)));
    EXPECT_FALSE(same_bits(g.pagerank(0.5f, 10, 0.0f), g.pagerank(0.01f, 10, 0.0f)));
    for (const NodeScore& s : g.pagerank(kNaN, 3, 0.0f)) EXPECT_TRUE(std::isnan(s.score));

    // Tolerance 0 never stops early; a tolerance above the first change stops after one.
    EXPECT_FALSE(same_bits(g.pagerank(0.85f, 40, 0.0f), g.pagerank(0.85f, 39, 0.0f)));
    EXPECT_TRUE(same_bits(g.pagerank(0.85f, 40, 10.0f), g.pagerank(0.85f, 1, 0.0f)));
    // Once the change falls below the tolerance more iterations change nothing.
    EXPECT_TRUE(same_bits(g.pagerank(0.85f, 1000, 0.001f), g.pagerank(0.85f, 5000, 0.001f)));
    // Results come in ascending node id.
    auto r = g.pagerank(0.85f, 20, 0.0001f);
    ASSERT_EQ(r.size(), 4u);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].node_id, i + 1);
}

TEST(ConnectedComponents, PartitionAndNumbering) {
    auto c = groups(build({1, 2, 3, 4}, {{1, 2}, {3, 2}}).connected_components());
    EXPECT_EQ(c, (std::map<uint64_t, uint64_t>{{1, 0}, {2, 0}, {3, 0}, {4, 1}}));

    // An edge to a missing node joins nothing and the missing node is in no result.
    c = groups(build({5, 6}, {{5, 9}, {9, 6}}).connected_components());
    EXPECT_EQ(c, (std::map<uint64_t, uint64_t>{{5, 0}, {6, 1}}));

    // Numbers follow ascending ids: the component met first is 0.
    c = groups(build({40, 10, 30, 20}, {{40, 20}, {30, 30}}).connected_components());
    EXPECT_EQ(c, (std::map<uint64_t, uint64_t>{{10, 0}, {20, 1}, {40, 1}, {30, 2}}));

    EXPECT_TRUE(build({}, {}).connected_components().empty());
}

TEST(Betweenness, DirectedBrandesCases) {
    using M = std::map<uint64_t, float>;
    struct Case {
        const char* name;
        GraphStore g;
        bool normalized;
        M expected;
    };
    const Case cases[] = {
        {"chain", build({1, 2, 3}, {{1, 2}, {2, 3}}), false, M{{1, 0}, {2, 1}, {3, 0}}},
        {"chain normalised", build({1, 2, 3}, {{1, 2}, {2, 3}}), true, M{{1, 0}, {2, 0.5f}, {3, 0}}},
        {"cycle", build({1, 2, 3}, {{1, 2}, {2, 3}, {3, 1}}), false, M{{1, 1}, {2, 1}, {3, 1}}},
        {"star", build({1, 2, 3, 4}, {{1, 2}, {1, 3}, {1, 4}}), false, M{{1, 0}, {2, 0}, {3, 0}, {4, 0}}},
        {"parallel edges", build({1, 2, 3}, {{1, 2}, {1, 2}, {2, 3}}), false, M{{1, 0}, {2, 1}, {3, 0}}},
        {"self-loops", build({1, 2, 3}, {{1, 1}, {1, 2}, {2, 2}, {2, 3}}), false, M{{1, 0}, {2, 1}, {3, 0}}},
        // Two shortest paths 1>2>4 and 1>3>4 share the dependency of 4.
        {"diamond", build({1, 2, 3, 4}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}), false, M{{1, 0}, {2, 0.5f}, {3, 0.5f}, {4, 0}}},
        {"two nodes", build({1, 2}, {{1, 2}, {2, 1}}), true, M{{1, 0}, {2, 0}}},
        {"one node", build({1}, {{1, 1}}), false, M{{1, 0}}},
        {"empty", build({}, {}), true, M{}},
        {"missing node skipped", build({1, 2, 3}, {{1, 9}, {9, 3}, {1, 2}}), false, M{{1, 0}, {2, 0}, {3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scores(c.g.betweenness_centrality(c.normalized)), c.expected);
    }
}

TEST(Louvain, LocalMovingRules) {
    using M = std::map<uint64_t, uint64_t>;
    EXPECT_TRUE(build({}, {}).louvain().empty());
    EXPECT_EQ(groups(build({7}, {}).louvain()), (M{{7, 0}}));
    EXPECT_EQ(groups(build({1, 2}, {{1, 2}}).louvain()), (M{{1, 0}, {2, 0}}));
    EXPECT_EQ(groups(build({1, 2, 3, 4}, {{1, 2}, {3, 4}}).louvain()), (M{{1, 0}, {2, 0}, {3, 1}, {4, 1}}));
    // An isolated node keeps a community of its own; an edge to a missing node links nothing.
    EXPECT_EQ(groups(build({1, 2, 3, 4}, {{1, 2}, {4, 9}}).louvain()), (M{{1, 0}, {2, 0}, {3, 1}, {4, 2}}));

    // Two triangles joined by one edge come out as the triangles, whatever the edge directions.
    std::initializer_list<E> two_triangles = {{1, 2}, {2, 3}, {3, 1}, {4, 5}, {5, 6}, {6, 4}, {3, 4}};
    const M triangles = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}};
    EXPECT_EQ(groups(build({1, 2, 3, 4, 5, 6}, two_triangles).louvain()), triangles);
    EXPECT_EQ(groups(build({1, 2, 3, 4, 5, 6}, {{2, 1}, {3, 2}, {1, 3}, {5, 4}, {6, 5}, {4, 6}, {4, 3}}).louvain()),
              triangles);
    // Weights below the floor, NaN included, act as 0.001: a near-zero bridge changes nothing.
    EXPECT_EQ(groups(build({1, 2, 3, 4}, {{1, 2}, {3, 4}, {2, 3, -5}}).louvain()), (M{{1, 0}, {2, 0}, {3, 1}, {4, 1}}));
    EXPECT_EQ(groups(build({1, 2, 3, 4}, {{1, 2}, {3, 4}, {2, 3, kNaN}}).louvain()), (M{{1, 0}, {2, 0}, {3, 1}, {4, 1}}));
}

TEST(Louvain, EqualGainKeepsTheOwnCommunity) {
    using M = std::map<uint64_t, uint64_t>;
    // In both graphs a node meets a candidate whose gain equals its own community's exactly;
    // letting the candidate win would give {1,3},{2} and {1,4},{2,3}.
    EXPECT_EQ(groups(build({1, 2, 3}, {{2, 1}, {1, 3}, {3, 2}}).louvain()), (M{{1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(groups(build({1, 2, 3, 4}, {{1, 2}, {4, 1}, {2, 3}, {3, 4}}).louvain()),
              (M{{1, 0}, {2, 0}, {3, 1}, {4, 1}}));
}

TEST(Louvain, StopsAfterFifteenPasses) {
    // A chain whose weights double along it: each pass moves the merge one node further down,
    // so settling would take 23 passes. The result is the state after the fifteenth.
    GraphStore g;
    for (uint64_t id = 1; id <= 25; ++id) g.insert_node(Node{id, "N", "{}", std::nullopt});
    for (uint64_t id = 1; id < 25; ++id)
        g.insert_edge_record(Edge{id, id, id + 1, "R", std::ldexp(1.0f, static_cast<int>(id - 1)), "{}"});
    std::vector<uint64_t> got;
    for (const NodeGroup& n : g.louvain()) got.push_back(n.group);
    const std::vector<uint64_t> after_fifteen = {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7,
                                                 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 9, 9};
    EXPECT_EQ(got, after_fifteen);
}

TEST(Louvain, ReversingEveryEdgeChangesNothing) {
    // A fixed pseudo-random weighted graph and its reverse.
    GraphStore fwd, rev;
    uint64_t x = 12345;
    auto next = [&x] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return x >> 33;
    };
    for (uint64_t id = 1; id <= 60; ++id) {
        fwd.insert_node(Node{id, "N", "{}", std::nullopt});
        rev.insert_node(Node{id, "N", "{}", std::nullopt});
    }
    for (uint64_t e = 1; e <= 150; ++e) {
        uint64_t a = 1 + next() % 60, b = 1 + next() % 60;
        float w = static_cast<float>(next() % 100) / 10.0f;
        fwd.insert_edge_record(Edge{e, a, b, "R", w, "{}"});
        rev.insert_edge_record(Edge{e, b, a, "R", w, "{}"});
    }
    auto f = fwd.louvain(), r = rev.louvain();
    ASSERT_EQ(f.size(), r.size());
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].group, r[i].group) << f[i].node_id;
    std::set<uint64_t> used;
    for (const NodeGroup& n : f) used.insert(n.group);
    EXPECT_EQ(*used.rbegin() + 1, used.size());  // numbered without gaps
}

// The algorithms keep one array copy of the graph between calls: every kind of change must drop
// it, and a copied or moved store must not answer from the other store's graph.
TEST(GraphWalks, KeptArrayCopyFollowsEveryChange) {
    GraphStore g = build({1, 2, 3}, {{1, 2, 4}});
    EXPECT_FALSE(g.shortest_path(1, 3));
    EXPECT_EQ(groups(g.connected_components()), (std::map<uint64_t, uint64_t>{{1, 0}, {2, 0}, {3, 1}}));

    ASSERT_TRUE(g.add_edge(2, 3, "R", 1.0f, "{}").ok());
    auto p = g.shortest_path(1, 3);
    ASSERT_TRUE(p);
    EXPECT_EQ(hops(*p), "1>2 2>3");
    EXPECT_EQ(groups(g.connected_components()), (std::map<uint64_t, uint64_t>{{1, 0}, {2, 0}, {3, 0}}));

    GraphStore copy = g;
    g.insert_node(Node{4, "N", "{}", std::nullopt});
    EXPECT_EQ(g.pagerank(0.85f, 20, 0.0001f).size(), 4u);
    EXPECT_EQ(copy.pagerank(0.85f, 20, 0.0001f).size(), 3u);
    // A reloaded record with a taken id replaces that edge: 1>2 now costs 1 and leads to 4.
    g.insert_edge_record(Edge{1, 1, 4, "R", 1.0f, "{}"});
    EXPECT_EQ(hops(*g.shortest_path(1, 4)), "1>4");
    EXPECT_EQ(hops(*copy.shortest_path(1, 3)), "1>2 2>3");

    GraphStore moved = std::move(copy);
    EXPECT_EQ(moved.betweenness_centrality(false).size(), 3u);
}

TEST(GraphWalks, ConcurrentReadersGetTheSerialResults) {
    GraphStore g;
    uint64_t x = 99;
    auto next = [&x] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return x >> 33;
    };
    for (uint64_t id = 1; id <= 300; ++id) g.insert_node(Node{id, "N", "{}", std::nullopt});
    for (int e = 0; e < 1500; ++e) ASSERT_TRUE(g.add_edge(1 + next() % 300, 1 + next() % 300, "R", 0.5f, "{}").ok());
    GraphStore serial = g;
    const auto pagerank = serial.pagerank(0.85f, 20, 0.0001f);
    const auto components = serial.connected_components();
    const auto path = serial.shortest_path(1, 300);
    ASSERT_TRUE(path);

    // Readers share the store the way the executor's shared lock lets them; the first of them
    // builds the array copy while the others wait for it.
    const GraphStore& shared = g;
    std::vector<std::thread> readers;
    std::vector<int> agreed(8, 0);
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            bool same = same_bits(shared.pagerank(0.85f, 20, 0.0001f), pagerank);
            auto c = shared.connected_components();
            same = same && c.size() == components.size();
            for (size_t i = 0; same && i < c.size(); ++i) same = c[i].group == components[i].group;
            const auto p = shared.shortest_path(1, 300);
            agreed[t] = same && p && p->total_cost == path->total_cost && p->edges.size() == path->edges.size();
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(agreed, std::vector<int>(8, 1));
}

TEST(GraphWalks, MillionNodeChainDoesNotRecurse) {
    const uint64_t n = 1000000;
    GraphStore g;
    for (uint64_t id = 1; id <= n; ++id) g.insert_node(Node{id, "", "", std::nullopt});
    for (uint64_t id = 1; id < n; ++id) ASSERT_TRUE(g.add_edge(id, id + 1, "", 1.0f, "").ok());
    auto p = g.shortest_path(1, n);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->edges.size(), n - 1);
    EXPECT_EQ(p->edges.back().to_id, n);
    auto c = g.connected_components();
    ASSERT_EQ(c.size(), n);
    for (const NodeGroup& x : c) ASSERT_EQ(x.group, 0u);
}

}  // namespace
}  // namespace quorvel
