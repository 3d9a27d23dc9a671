/*
 * Tests GraphStore through its public calls: edge id allocation and the order of its error checks,
 * per-node edge lists that keep insertion order even though edges are linked lazily on the first
 * read, node replacement, id exhaustion, label-filtered neighbour walks and ascending id walks. It
 * also tests the JSON record writers and readers byte for byte, and the stable descending score
 * sort. The helpers feed the tests: with_nodes builds a store of plain nodes, must_add adds an
 * edge and fails the test on error, and steps flattens a neighbour lookup into (node id, edge id)
 * pairs that compare directly.
 */
#include "graph/graph_store.h"

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Every test node gets "{}" properties and no vector, so only the id and label vary.
Node plain_node(uint64_t id, std::string label = "N") { return Node{id, std::move(label), "{}", std::nullopt}; }

// Returned by value, which copies the store; its cache and link counter have hand-written copy
// operations because their mutexes cannot be copied.
GraphStore with_nodes(std::initializer_list<uint64_t> ids) {
    GraphStore g;
    for (uint64_t id : ids) g.insert_node(plain_node(id));
    return g;
}

// EXPECT rather than ASSERT lets a non-void helper report the failure; 0 stands for failure
// because the id counter starts at 1 and never hands it out.
uint64_t must_add(GraphStore& g, uint64_t from, uint64_t to, float weight = 1.0f, std::string label = "REL") {
    auto r = g.add_edge(from, to, std::move(label), weight, "{}");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : 0;
}

// (neighbour id, edge id) pairs, in the order neighbors gives them.
std::vector<std::pair<uint64_t, uint64_t>> steps(const GraphStore& g, uint64_t id, Direction d,
                                                 std::optional<std::string> label = std::nullopt) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Neighbor& n : g.neighbors(id, d, label)) out.emplace_back(n.node->id, n.edge->id);
    return out;
}

using Steps = std::vector<std::pair<uint64_t, uint64_t>>;

// Failed inserts must not consume ids: after the five refusals below, the first accepted edge
// still gets id 1.
TEST(GraphStore, EdgeIdsCountFromOneAndFailedInsertsUseNone) {
    GraphStore g;
    // Empty graph: the source is reported even though the target is missing too.
    auto empty = g.add_edge(1, 2, "REL", 1.0f, "{}");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(empty.error().text(), "Source node #1 does not exist in graph");

    // Assigning a fresh store replaces the empty one through GraphStore's copy assignment.
    g = with_nodes({10, 20});
    auto no_target = g.add_edge(10, 99, "REL", 1.0f, "{}");
    ASSERT_FALSE(no_target.ok());
    EXPECT_EQ(no_target.error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(no_target.error().text(), "Target node #99 does not exist in graph");
    auto no_source = g.add_edge(98, 99, "REL", 1.0f, "{}");
    EXPECT_EQ(no_source.error().text(), "Source node #98 does not exist in graph");

    // Node checks come before the weight check; a refused weight changes nothing either.
    EXPECT_EQ(g.add_edge(98, 10, "REL", NAN, "{}").error().text(), "Source node #98 does not exist in graph");
    // create_edge takes string_views but must refuse bad weights with the same kind and text as
    // add_edge.
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        auto r = g.create_edge(10, 20, "REL", bad, "{}");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Constraint);
        EXPECT_EQ(r.error().text(), "Edge weight must be finite");
    }
    // A node inserted without edges already has an empty list, while an id never seen has none at
    // all.
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_TRUE(g.outgoing(10)->empty());
    EXPECT_EQ(g.outgoing(99), nullptr);

    // Ids 1, 2 and 3 in order, right after six refused calls.
    EXPECT_EQ(must_add(g, 20, 10), 1u);
    EXPECT_EQ(must_add(g, 10, 20), 2u);
    EXPECT_EQ(must_add(g, 10, 10), 3u);
    const Edge* e = g.edge(2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->from_id, 10u);
    EXPECT_EQ(e->to_id, 20u);
    EXPECT_EQ(g.edge(4), nullptr);
    // The self-loop 3 appears in both lists of node 10, after the edges added before it.
    EXPECT_EQ(*g.outgoing(10), (GraphStore::EdgeList{2, 3}));
    EXPECT_EQ(*g.incoming(10), (GraphStore::EdgeList{1, 3}));
}

// Replacing node 1 and re-adding node 2 must leave edge 1 in both lists, and neighbours must see
// the new node data.
TEST(GraphStore, ReplacedNodeKeepsItsEdges) {
    GraphStore g = with_nodes({1, 2});
    must_add(g, 1, 2);
    g.insert_node(Node{1, "Person", "{\"a\":1}", std::vector<float>{0.5f}});
    ASSERT_TRUE(g.add_node(2, "City", "{}", std::nullopt).ok());
    EXPECT_EQ(g.node(1)->label, "Person");
    EXPECT_EQ(g.node(1)->vector, (std::vector<float>{0.5f}));
    EXPECT_EQ(g.node_count(), 2u);
    EXPECT_EQ(steps(g, 1, Direction::Outgoing), (Steps{{2, 1}}));
    EXPECT_EQ(steps(g, 2, Direction::Incoming), (Steps{{1, 1}}));
    // The Neighbor pointer reaches the replaced record, so it reads "City" rather than the
    // original "N".
    EXPECT_EQ(g.neighbors(1, Direction::Outgoing, std::nullopt)[0].node->label, "City");
}

// Edge 3 is loaded after edge 7, yet the next id is 8: the counter follows the largest id seen,
// not the last one loaded.
TEST(GraphStore, ReloadedEdgesSetNextIdPastTheLargest) {
    GraphStore g = with_nodes({1, 2});
    g.insert_edge_record(Edge{7, 1, 2, "A", 1.0f, "{}"});
    g.insert_edge_record(Edge{3, 2, 1, "B", 1.0f, "{}"});
    // An edge whose ends are missing is kept, and walks skip the missing end.
    g.insert_edge_record(Edge{5, 1, 42, "C", 1.0f, "{}"});
    // The new edge takes 8 even though ids 1, 2, 4 and 6 are unused.
    EXPECT_EQ(must_add(g, 1, 2), 8u);
    // The list keeps load order (7, 5, 8), not id order.
    EXPECT_EQ(*g.outgoing(1), (GraphStore::EdgeList{7, 5, 8}));
    // Node 42 was never inserted, yet it has an incoming list holding edge 5.
    EXPECT_EQ(*g.incoming(42), (GraphStore::EdgeList{5}));
    EXPECT_EQ(g.node(42), nullptr);
    // Edge 5 is left out because its far end 42 has no node.
    EXPECT_EQ(steps(g, 1, Direction::Outgoing), (Steps{{2, 7}, {2, 8}}));
}

// Lists against a model that appends every edge to its ends' lists at once: bulk loads, single
// edges between reads, reloaded ids that replace an edge (its old list entries stay) and copies
// taken before any read must all give the same lists.
TEST(GraphStore, ListsKeepInsertOrderAcrossBulkLoadsReadsAndReplacedIds) {
    // 40 nodes against 500 edges makes most lists long and fills many edges before any read.
    constexpr uint64_t kNodes = 40;
    GraphStore g;
    for (uint64_t id = 1; id <= kNodes; ++id) g.insert_node(plain_node(id));
    std::map<uint64_t, GraphStore::EdgeList> out, in;
    // Compares every list with the model; id 41 was never inserted, so it must have no list at
    // all.
    auto expect_lists = [&](const GraphStore& store, const char* phase) {
        for (uint64_t id = 1; id <= kNodes + 1; ++id) {
            const GraphStore::EdgeList* o = store.outgoing(id);
            const GraphStore::EdgeList* i = store.incoming(id);
            if (id > kNodes) {
                EXPECT_EQ(o, nullptr) << phase;
                continue;
            }
            ASSERT_NE(o, nullptr) << phase << " node " << id;
            EXPECT_EQ(*o, out[id]) << phase << " outgoing of " << id;
            EXPECT_EQ(*i, in[id]) << phase << " incoming of " << id;
        }
    };
    uint64_t seed = 1;
    // A fixed-seed generator, so every run builds the same edges; the upper bits are mapped into
    // 1..kNodes.
    auto next_node = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return 1 + (seed >> 33) % kNodes;
    };
    // Each edge is appended to the model at once, which is the order the store must reproduce once
    // it links its pending edges.
    auto add = [&](size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const uint64_t a = next_node(), b = next_node();
            const uint64_t id = must_add(g, a, b);
            out[a].push_back(id);
            in[b].push_back(id);
        }
    };

    add(500);  // many more edges than nodes
    // Copied while all 500 edges are still unlinked: the copy keeps the link counter's value and
    // must link its own lists on its first read.
    GraphStore copied = g;
    expect_lists(g, "bulk");
    expect_lists(copied, "copy before the first read");
    // A single edge after a read must be linked on the next read, not lost behind the already
    // linked ones.
    add(1);
    expect_lists(g, "one edge after a read");
    add(3);
    // Ids 1..504 exist at this point; 503 came from add(3) and has not been linked yet.
    g.insert_edge_record(Edge{503, 7, 9, "R", 2.0f, "{}"});  // replaces an edge not in its lists yet
    // The model keeps 503 in its first ends' lists as well, since replacing an edge leaves its old
    // entries in place.
    out[7].push_back(503);
    in[9].push_back(503);
    add(2);
    EXPECT_EQ(g.edge(503)->from_id, 7u);
    expect_lists(g, "replaced id");
    // 504 + 2 = 506, so replacing 503 adds no edge.
    EXPECT_EQ(g.edge_count(), 506u);
}

// Readers share a const store; the first read after a load links the lists for all of them.
TEST(GraphStore, ConcurrentFirstReadsSeeTheSameLists) {
    // 2000 edges over 100 nodes; k = 0 gives the self-loop 1 to 1, and every k that is a multiple
    // of 50 gives one too.
    GraphStore g;
    for (uint64_t id = 1; id <= 100; ++id) g.insert_node(plain_node(id));
    for (uint64_t k = 0; k < 2000; ++k) must_add(g, 1 + k % 100, 1 + (k * 7) % 100);
    const GraphStore& shared = g;
    // Each thread writes only its own element, so the totals need no lock.
    std::vector<size_t> totals(4);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < totals.size(); ++t)
        readers.emplace_back([&shared, &totals, t] {
            // Under Both each edge is counted once from its source and once from its target, a
            // self-loop twice from its one node.
            for (uint64_t id = 1; id <= 100; ++id) totals[t] += shared.neighbors(id, Direction::Both, std::nullopt).size();
        });
    for (std::thread& r : readers) r.join();
    // 2 × 2000 = 4000 for every thread, so every reader saw every edge linked exactly once.
    for (size_t total : totals) EXPECT_EQ(total, 4000u);
}

// Loading id 2^64-2 leaves exactly one id for add_edge to give out.
TEST(GraphStore, EdgeIdsNeverWrap) {
    GraphStore g = with_nodes({1, 2});
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    g.insert_edge_record(Edge{max - 1, 1, 2, "A", 1.0f, "{}"});
    EXPECT_EQ(must_add(g, 1, 2), max);  // the last id is still given out
    auto r = g.add_edge(1, 2, "A", 1.0f, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(r.error().text(), "Graph edge ids exhausted");
    // Node and weight checks still come first.
    EXPECT_EQ(g.add_edge(1, 3, "A", 1.0f, "{}").error().text(), "Target node #3 does not exist in graph");
    EXPECT_EQ(g.add_edge(1, 2, "A", INFINITY, "{}").error().text(), "Edge weight must be finite");
    // Only the loaded edge and max itself exist; the refused calls added none.
    EXPECT_EQ(g.edge_count(), 2u);

    GraphStore loaded = with_nodes({1, 2});
    // Loading the largest id marks ids as used up, and the later smaller id 4 does not reset it.
    loaded.insert_edge_record(Edge{max, 1, 2, "A", 1.0f, "{}"});
    loaded.insert_edge_record(Edge{4, 1, 2, "A", 1.0f, "{}"});  // a smaller id loaded later
    EXPECT_EQ(loaded.add_edge(1, 2, "A", 1.0f, "{}").error().text(), "Graph edge ids exhausted");
    // No edge is ever stored under 0, which confirms the counter did not wrap.
    EXPECT_EQ(loaded.edge(0), nullptr);
}

// Edge ids 1 to 5 follow the order of the calls below, as the trailing comments state.
TEST(GraphStore, NeighborsFollowListOrderAndDirection) {
    GraphStore g = with_nodes({1, 2, 3});
    must_add(g, 1, 2, 1.0f, "KNOWS");     // 1
    must_add(g, 3, 1, 1.0f, "likes");     // 2
    must_add(g, 1, 1, 1.0f, "SELF");      // 3
    must_add(g, 1, 2, 1.0f, "KNOWS");     // 4, parallel to 1
    must_add(g, 1, 3, 1.0f, "KN\xC3\x96WS");  // 5, KNÖWS
    EXPECT_EQ(steps(g, 1, Direction::Outgoing), (Steps{{2, 1}, {1, 3}, {2, 4}, {3, 5}}));
    EXPECT_EQ(steps(g, 1, Direction::Incoming), (Steps{{3, 2}, {1, 3}}));
    // Both: outgoing then incoming, so the self-loop comes twice.
    EXPECT_EQ(steps(g, 1, Direction::Both), (Steps{{2, 1}, {1, 3}, {2, 4}, {3, 5}, {3, 2}, {1, 3}}));

    struct LabelCase {
        std::string filter;
        Steps expected;
    };
    // Matching folds ASCII case only and compares the whole label: a trailing space or a prefix
    // does not match.
    const LabelCase cases[] = {
        {"knows", {{2, 1}, {2, 4}}},
        {"KNOWS", {{2, 1}, {2, 4}}},
        {"knows ", {}},
        {"know", {}},
        {"LIKES", {{3, 2}}},
        {"kn\xC3\xB6ws", {}},  // knöws: only ASCII letters fold
        {"KN\xC3\x96WS", {{3, 5}}},
    };
    for (const LabelCase& c : cases) EXPECT_EQ(steps(g, 1, Direction::Both, c.filter), c.expected) << c.filter;

    // An unknown node yields no steps rather than an error.
    EXPECT_TRUE(steps(g, 77, Direction::Both).empty());
}

TEST(GraphStore, AscendingIdWalks) {
    // 1000 lies far above twice the node count, so IdIndex keeps it in its hash map, yet it must
    // still sort in order.
    GraphStore g = with_nodes({30, 5, 17, 1000, 2});
    EXPECT_EQ(g.node_ids_ascending(), (std::vector<uint64_t>{2, 5, 17, 30, 1000}));
    // The record path accepts empty label and properties and a zero weight.
    g.insert_edge_record(Edge{9, 5, 2, "", 0.0f, ""});
    g.insert_edge_record(Edge{4, 5, 2, "", 0.0f, ""});
    EXPECT_EQ(g.edge_ids_ascending(), (std::vector<uint64_t>{4, 9}));
}

TEST(GraphJson, RecordsAreWrittenByteExact) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string json;
        std::string expected;
    };
    const Case cases[] = {
        {serialize_node(Node{7, "Person", "{\"name\":\"Ada\"}", std::nullopt}),
         R"({"id":7,"label":"Person","properties":"{\"name\":\"Ada\"}","vector":null})"},
        {serialize_node(Node{18446744073709551615ull, "a\nb\x01", "", std::vector<float>{0.5f, inf, 0.1f, -2.0f}}),
         R"({"id":18446744073709551615,"label":"a\nb\u0001","properties":"","vector":[0.5,null,0.1,-2.0]})"},
        {serialize_node(Node{1, "", "{}", std::vector<float>{}}), R"({"id":1,"label":"","properties":"{}","vector":[]})"},
        {serialize_edge(Edge{3, 7, 9, "CONNECTS", 1.0f, "{}"}),
         R"({"id":3,"from_id":7,"to_id":9,"label":"CONNECTS","weight":1.0,"properties":"{}"})"},
        {serialize_edge(Edge{1, 1, 2, "CONNECTS", nan, "{}"}),
         R"({"id":1,"from_id":1,"to_id":2,"label":"CONNECTS","weight":null,"properties":"{}"})"},
        {serialize_edge(Edge{2, 1, 2, "x\"y", 0.3f, "{\"w\":\"\\\\\"}"}),
         R"({"id":2,"from_id":1,"to_id":2,"label":"x\"y","weight":0.3,"properties":"{\"w\":\"\\\\\"}"})"},
        {serialize_edge(Edge{2, 1, 2, "", -inf, ""}),
         R"({"id":2,"from_id":1,"to_id":2,"label":"","weight":null,"properties":""})"},
        {serialize_adjacency(GraphAdjacencyRecord{{3}, {}}), R"({"outgoing_edges":[3],"incoming_edges":[]})"},
        {serialize_adjacency(GraphAdjacencyRecord{{1, 5}, {5, 18446744073709551615ull}}),
         R"({"outgoing_edges":[1,5],"incoming_edges":[5,18446744073709551615]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.json, c.expected);
}

// Records written by the serializers must read back equal; hand-written variants cover key order,
// missing or null vectors and the array form.
TEST(GraphJson, RecordsReadBackInEitherForm) {
    const Node ada{7, "Person", "{\"name\":\"Ada\"}", std::nullopt};
    const Node vec{1, "V", "{}", std::vector<float>{0.5f, 3.0f, 0.1f}};
    const Edge edge{3, 7, 9, "CONNECTS", 1.5f, "{}"};
    const GraphAdjacencyRecord adj{{3, 4}, {}};

    // What the writers produce loads back as the same record.
    EXPECT_EQ(*Node::deserialize(serialize_node(ada)), ada);
    EXPECT_EQ(*Node::deserialize(serialize_node(vec)), vec);
    EXPECT_EQ(*Edge::deserialize(serialize_edge(edge)), edge);
    EXPECT_EQ(*GraphAdjacencyRecord::deserialize(serialize_adjacency(adj)), adj);

    struct NodeCase {
        const char* json;
        Node expected;
    };
    const NodeCase nodes[] = {
        {R"( { "vector" : null , "properties":"{\"name\":\"Ada\"}", "label":"Person", "id":7 } )", ada},
        {R"({"id":7,"label":"Person","properties":"{\"name\":\"Ada\"}"})", ada},
        {R"({"extra":{"a":[1,2]},"id":7,"label":"Person","properties":"{\"name\":\"Ada\"}","more":null})", ada},
        {R"([7,"Person","{\"name\":\"Ada\"}"])", ada},
        {R"([7,"Person","{\"name\":\"Ada\"}",null])", ada},
        {R"([1,"V","{}",[0.5,3,0.1]])", vec},
    };
    for (const NodeCase& c : nodes) {
        auto r = Node::deserialize(c.json);
        ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected) << c.json;
    }
    // Integer JSON numbers are accepted for float fields.
    auto e = Edge::deserialize(R"([3,7,9,"CONNECTS",2,"{}"])");  // an integer weight
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->weight, 2.0f);

    // Unreadable records are refused, so the loader can skip them.
    for (const char* bad : {
             R"({"id":7,"label":"Person"})",                                            // properties missing
             R"({"id":7,"id":8,"label":"P","properties":"{}"})",                        // a key twice
             R"({"id":-7,"label":"P","properties":"{}"})",                              // not unsigned
             R"({"id":7,"label":3,"properties":"{}"})",                                 // wrong type
             R"({"id":7,"label":"P","properties":"{}","vector":[0.5,null]})",          // a non-finite component
             R"({"id":7,"label":"P","properties":{}})",                                 // an object, not its text
             R"({"id":7,"label":"P","properties":"{}"} x)",                             // trailing text
             "",
         }) {
        EXPECT_FALSE(Node::deserialize(bad).ok()) << bad;
    }
    // A NaN weight is written as null (see the writer cases), but a null weight is refused on
    // reading.
    EXPECT_FALSE(Edge::deserialize(R"({"id":1,"from_id":1,"to_id":2,"label":"E","weight":null,"properties":"{}"})").ok());
    // Edge ids in lists must be unsigned integers; 2.5 fails the whole record.
    EXPECT_FALSE(GraphAdjacencyRecord::deserialize(R"({"outgoing_edges":[1,2.5],"incoming_edges":[]})").ok());
    EXPECT_FALSE(GraphAdjacencyRecord::deserialize(R"({"outgoing_edges":[1]})").ok());
}

// Ties keep input order: the 0.9 pair stays 2, 5 and the 0.5 trio stays 1, 3, 6.
TEST(ScoreSort, StableDescendingWithStrictGreaterOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<NodeScore> s = {{1, 0.5f}, {2, 0.9f}, {3, 0.5f}, {4, 0.1f}, {5, 0.9f}, {6, 0.5f}, {7, 1.0f}};
    sort_scores_descending(s);
    std::vector<uint64_t> ids;
    for (auto& x : s) ids.push_back(x.node_id);
    // 1.0 (7), then 0.9 (2, 5), then 0.5 (1, 3, 6), then 0.1 (4).
    EXPECT_EQ(ids, (std::vector<uint64_t>{7, 2, 5, 1, 3, 6, 4}));

    // Nothing compares greater than a NaN and a NaN greater than nothing: merges keep the left
    // run's element whenever a NaN takes part, so [0.1, NaN] stays a block behind 0.7 and 0.3.
    std::vector<NodeScore> with_nan = {{1, 0.1f}, {2, nan}, {3, 0.7f}, {4, 0.3f}};
    sort_scores_descending(with_nan);
    ids.clear();
    for (auto& x : with_nan) ids.push_back(x.node_id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 4, 1, 2}));

    // An empty input must not crash the merge sort.
    std::vector<NodeScore> none;
    sort_scores_descending(none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quorvel
