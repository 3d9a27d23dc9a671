// The graph's system tables through the handle: byte-exact records, what a load skips, and what
// a refused or failed statement leaves behind.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "btree/btree.h"
#include "database/database.h"
#include "graph/graph_store.h"
#include "pager/pager.h"
#include "platform/temp_dir.h"
#include "sql/executor/executor.h"
#include "sql/executor/system_tables.h"

namespace quorvel {
namespace {

// EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions returning
// void, and this one returns the database.
Database open_db() {
    Result<Database> db = Database::open_in_memory();
    EXPECT_TRUE(db.ok());
    return std::move(*db);
}

// The failure message names the statement and the engine's error, so the refused statement in a
// long sequence is identified. This ASSERT ends only this helper, not the calling test.
void run(const Database& db, std::string_view sql) {
    Result<uint64_t> r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

// key -> payload of every record of a system table; empty when the table does not exist.
std::vector<std::pair<uint64_t, std::string>> records(const Database& db, std::string_view table) {
    // Scans the table's B-tree under the handle's lock rather than asking the graph store. The
    // tests therefore see the exact stored payload bytes, keyed by row id in scan order.
    return db.with_locked_state([&](Pager& pager, Executor& executor) {
        std::vector<std::pair<uint64_t, std::string>> out;
        const TableDef* def = executor.catalog.get_table(table);
        if (!def) return out;
        Result<std::vector<LeafCell>> cells = btree_scan(pager, def->root_page);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) out.emplace_back(c.row_id, std::string(c.payload.begin(), c.payload.end()));
        return out;
    });
}

// Plants a raw payload in its own pager transaction, then reloads the executor's persistent state
// so the graph is rebuilt from the tables as on opening. The reload comes after the commit so that
// it sees the record.
void put_record(const Database& db, std::string_view table, uint64_t key, std::string_view payload) {
    db.with_locked_state([&](Pager& pager, Executor& executor) {
        const TableDef* def = executor.catalog.get_table(table);
        ASSERT_NE(def, nullptr);
        ASSERT_TRUE(pager.begin().ok());
        ASSERT_TRUE(btree_insert(pager, def->root_page,
                                 key, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()})
                        .ok());
        ASSERT_TRUE(pager.commit().ok());
        ASSERT_TRUE(reload_persistent_state(executor, pager).ok());
    });
}

using Records = std::vector<std::pair<uint64_t, std::string>>;

// Node 9 is written twice: the second record replaces the first, with an empty properties text
// because none was given. Edges take ids 1, 2, 3 in insert order, the parallel 7 -> 9 pair stays
// two edges, and an edge without WEIGHT is stored with 1.0.
TEST(GraphRecords, WritesEachRecordOnceInItsJsonForm) {
    Database db = open_db();
    run(db, R"(GRAPH INSERT NODE 7 LABEL Person PROPERTIES '{"name":"Ada"}')");
    run(db, "GRAPH INSERT NODE 9");
    run(db, "GRAPH INSERT EDGE 7 -> 9 LABEL CONNECTS");
    run(db, "GRAPH INSERT EDGE 7 -> 9 LABEL CONNECTS WEIGHT 0.1");
    run(db, "GRAPH INSERT EDGE 9 -> 9 LABEL SELF");
    // Replacing a node rewrites its record and leaves its adjacency alone.
    run(db, "GRAPH INSERT NODE 9 LABEL Again");

    // Properties are a JSON string nested inside the record, so their quotes are escaped; a node
    // without a vector writes null.
    EXPECT_EQ(records(db, kGraphNodesTable),
              (Records{{7, R"({"id":7,"label":"Person","properties":"{\"name\":\"Ada\"}","vector":null})"},
                       {9, R"({"id":9,"label":"Again","properties":"","vector":null})"}}));
    EXPECT_EQ(records(db, kGraphEdgesTable),
              (Records{{1, R"({"id":1,"from_id":7,"to_id":9,"label":"CONNECTS","weight":1.0,"properties":""})"},
                       {2, R"({"id":2,"from_id":7,"to_id":9,"label":"CONNECTS","weight":0.1,"properties":""})"},
                       {3, R"({"id":3,"from_id":9,"to_id":9,"label":"SELF","weight":1.0,"properties":""})"}}));
    // The self-loop, edge 3, is listed once as outgoing and once as incoming of node 9.
    EXPECT_EQ(records(db, kGraphAdjacencyTable),
              (Records{{7, R"({"outgoing_edges":[1,2],"incoming_edges":[]})"},
                       {9, R"({"outgoing_edges":[3],"incoming_edges":[1,2,3]})"}}));
}

// Read-only GRAPH queries on an empty handle succeed. Then one node exists, and three edge
// statements fail: a weight beyond float range, a NaN weight in Cypher, and an end node 2 that was
// never inserted.
TEST(GraphRecords, NothingIsCreatedWithoutAGraphOrByARefusedStatement) {
    Database db = open_db();
    ASSERT_TRUE(db.query("GRAPH TRAVERSE FROM 1").ok());
    ASSERT_TRUE(db.query("GRAPH ALGORITHM PAGERANK").ok());
    run(db, "GRAPH INSERT NODE 1");
    EXPECT_FALSE(db.execute("GRAPH INSERT EDGE 1 -> 1 WEIGHT 1e39").ok());
    EXPECT_FALSE(db.execute("CREATE (1)-[:R {weight: nan}]->(1)").ok());
    EXPECT_FALSE(db.execute("CREATE (1)-[:R]->(2)").ok());
    db.with_locked_state([](Pager&, Executor& executor) {
        // The edge and adjacency tables are not merely empty but absent, so only a successful edge
        // write creates them.
        EXPECT_EQ(executor.catalog.get_table(kGraphEdgesTable), nullptr);
        EXPECT_EQ(executor.catalog.get_table(kGraphAdjacencyTable), nullptr);
        EXPECT_EQ(executor.graph->edge_count(), 0u);
    });
    // The refused edges took no id.
    run(db, "GRAPH INSERT EDGE 1 -> 1");
    EXPECT_EQ(records(db, kGraphEdgesTable).front().first, 1u);
}

// Planted records: 3 does not parse as a node, 4 is in array form, and 5 has reordered keys, an
// unknown field and no vector. Edge 7 gives its weight as the integer 3 and leads to node 4.
TEST(GraphRecords, LoadSkipsUnreadableRecordsAndKeepsOtherForms) {
    Database db = open_db();
    run(db, "GRAPH INSERT NODE 1 LABEL A");
    run(db, "GRAPH INSERT NODE 2 LABEL B");
    run(db, "GRAPH INSERT EDGE 1 -> 2");
    put_record(db, kGraphNodesTable, 3, "not a node");
    put_record(db, kGraphNodesTable, 4, R"([4,"Arr","{}"])");
    put_record(db, kGraphNodesTable, 5, R"({"label":"NoVector","id":5,"properties":"{}","extra":[1]})");
    put_record(db, kGraphEdgesTable, 6, R"({"id":6,"from_id":1,"to_id":2,"label":"X","weight":null,"properties":""})");
    put_record(db, kGraphEdgesTable, 7, R"({"id":7,"from_id":2,"to_id":4,"label":"Y","weight":3,"properties":""})");

    Result<std::vector<Row>> rows = db.query("GRAPH TRAVERSE FROM 1 DEPTH 5");
    ASSERT_TRUE(rows.ok());
    std::vector<int64_t> ids;
    for (const Row& r : *rows) ids.push_back(r.values[0].integer_value());
    // Node 4 is reachable only over planted edge 7, so both the array-form node and the integer
    // weight were loaded.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 4}));
    db.with_locked_state([](Pager&, Executor& executor) {
        // The four nodes are 1, 2, 4 and 5: the unreadable record 3 was skipped without failing
        // the load.
        EXPECT_EQ(executor.graph->node_count(), 4u);
        EXPECT_EQ(executor.graph->node(5)->label, "NoVector");
    });
    // The next edge id follows the largest loaded one.
    run(db, "GRAPH INSERT EDGE 5 -> 1");
    EXPECT_EQ(records(db, kGraphEdgesTable).back().first, 8u);
}

TEST(GraphRecords, UnreadableAdjacencyFailsLaterEdgesOfThatNodeOnly) {
    Database db = open_db();
    run(db, "GRAPH INSERT NODE 1");
    run(db, "GRAPH INSERT NODE 2");
    run(db, "GRAPH INSERT NODE 3");
    run(db, "GRAPH INSERT EDGE 1 -> 2");
    put_record(db, kGraphAdjacencyTable, 1, "{broken");
    // Adding edge 3 -> 1 has to read node 1's adjacency record to list the new edge, so it fails
    // with a corruption error.
    Result<uint64_t> r = db.execute("GRAPH INSERT EDGE 3 -> 1");
    ASSERT_FALSE(r.ok());
    // rfind at position 0 checks that the message starts with this prefix; the parse error's own
    // text follows it.
    EXPECT_EQ(r.error().message().rfind("Database corrupted: Failed to deserialize adjacency for node #1: ", 0), 0u)
        << r.error().message();
    // The failed edge is in neither the graph nor the edge table. Edge 2 -> 3, which touches no
    // unreadable record, still succeeds.
    db.with_locked_state([](Pager&, Executor& executor) { EXPECT_EQ(executor.graph->edge_count(), 1u); });
    EXPECT_EQ(records(db, kGraphEdgesTable).size(), 1u);
    run(db, "GRAPH INSERT EDGE 2 -> 3");
}

TEST(Cypher, ReadOnlyRouteRefusesCreate) {
    GraphStore graph;
    // GraphStore is used here without a database. query_cypher is the read route: it refuses
    // CREATE with this exact message and adds no node.
    Result<std::vector<Row>> r = graph.query_cypher("CREATE (n:Person)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Database corrupted: Read-only query execution cannot execute Cypher CREATE statement. Use "
              "execute_mutation.");
    EXPECT_EQ(graph.node_count(), 0u);
    // The write route answers a MATCH as the read route does and changes nothing.
    ASSERT_TRUE(graph.execute_cypher("CREATE (n:P)").ok());
    Result<std::vector<Row>> a = graph.query_cypher("MATCH (n) RETURN n.id");
    Result<std::vector<Row>> b = graph.execute_cypher("MATCH (n) RETURN n.id");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(a->front().values, b->front().values);
    EXPECT_EQ(graph.node_count(), 1u);
}

TEST(Cypher, LongChainWalkKeepsToTheHeap) {
    GraphStore graph;
    constexpr uint64_t n = 100000;
    for (uint64_t i = 1; i <= n; ++i) graph.insert_node(Node{i, i == 1 ? "Head" : "N", "{}", std::nullopt});
    for (uint64_t i = 1; i < n; ++i) ASSERT_TRUE(graph.add_edge(i, i + 1, "NEXT", 1.0f, "").ok());
    // The walk starts at node 1 with an upper bound far beyond the chain. Each path ends at a
    // distinct later node, so count(*) is 99,999. A walk that recursed once per hop would need
    // that many stack frames.
    Result<std::vector<Row>> r = graph.query_cypher("MATCH (a:Head)-[:NEXT*1..10000000]->(b) RETURN count(*)");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().values[0].integer_value(), static_cast<int64_t>(n - 1));
}

TEST(Cypher, MatchRunsFromSeveralThreadsOnOneHandle) {
    Database db = open_db();
    // CREATE gives the 50 nodes ids 1 to 50, which the edge statements then name.
    for (int i = 0; i < 50; ++i) run(db, "CREATE (n:Person)");
    for (int i = 1; i < 50; ++i) run(db, fmt::format("CREATE ({})-[:NEXT]->({})", i, i + 1));
    std::vector<std::thread> threads;
    // Each count starts at -1, so a thread whose query failed returns early and leaves a value
    // that the final check rejects.
    std::vector<int64_t> counts(4, -1);
    for (size_t t = 0; t < counts.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                Result<std::vector<Row>> r = db.query("MATCH (a)-[:NEXT*1..100]->(b) RETURN count(*)");
                if (!r.ok()) return;
                counts[t] = r->front().values[0].integer_value();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // A 50-node chain has 49 paths of one hop, 48 of two, and so on down to 1 path of 49 hops: 49
    // * 50 / 2 = 1225.
    for (int64_t c : counts) EXPECT_EQ(c, 49 * 50 / 2);
}

TEST(Cypher, CreateInsideATransactionSendsNoChangeEvent) {
    Database db = open_db();
    run(db, "BEGIN");
    run(db, "CREATE (n:Person)");
    run(db, "CREATE (m:Person)");
    // Inside the transaction the relationship CREATE reports 0 and queues no change event.
    // ROLLBACK then removes the nodes from both the graph and the node table.
    Result<uint64_t> rel = db.execute("CREATE (1)-[:KNOWS]->(2)");
    ASSERT_TRUE(rel.ok());
    EXPECT_EQ(*rel, 0u);
    EXPECT_TRUE(db.pending_changes_for_testing().empty());
    run(db, "ROLLBACK");
    db.with_locked_state([](Pager&, Executor& executor) { EXPECT_EQ(executor.graph->node_count(), 0u); });
    EXPECT_TRUE(records(db, kGraphNodesTable).empty());
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// GRAPH TRAVERSE without WHERE reaches exactly the nodes, at exactly the depths, that networkx's
// breadth-first distances give on the graph, its reverse and its undirected view.
TEST(GraphTraverse, AgreesWithNetworkxDistances) {
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/engine/src/graph/networkx_check.py";
    ASSERT_EQ(std::system((python + " -c 'import networkx' 2>/dev/null").c_str()), 0)
        << python << " lacks networkx (Debian python3-networkx)";

    Database db = open_db();
    std::string out;
    std::set<std::pair<int, int>> pairs;
    auto edge = [&](int a, int b) {
        if (!pairs.insert({a, b}).second) return;  // the reference keeps one edge per pair
        run(db, fmt::format("GRAPH INSERT EDGE {} -> {}", a, b));
        out += fmt::format("e {} {} 1\n", a, b);
    };
    // Node ids: 1-300 are random, 301-360 form a chain, 361-390 a star centred on 361, and 391-395
    // are isolated, so total is 395.
    constexpr int kRandom = 300, kChain = 60, kStar = 30;
    const int total = kRandom + kChain + kStar + 5;  // the last five are isolated
    for (int i = 1; i <= total; ++i) {
        run(db, fmt::format("GRAPH INSERT NODE {}", i));
        out += fmt::format("n {}\n", i);
    }
    // A fixed seed and a 64-bit linear congruential step produce the same random edges on every
    // run; the high bits are taken before the modulus.
    uint64_t state = 12345;
    auto next = [&](int bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % static_cast<uint64_t>(bound));
    };
    for (int i = 0; i < 900; ++i) edge(1 + next(kRandom), 1 + next(kRandom));
    for (int i = 1; i < kChain; ++i) edge(kRandom + i, kRandom + i + 1);
    for (int i = 2; i <= kStar; ++i) edge(kRandom + kChain + 1, kRandom + kChain + i);
    edge(kRandom + kChain, kRandom + 1);  // the chain closes into a cycle

    const char* dirs[][2] = {{"OUTGOING", "out"}, {"INCOMING", "in"}, {"BOTH", "both"}};
    // The starts cover the random part, the chain's head, the star's centre, one of its leaves and
    // the last isolated node. Each start is run in three directions at four depths.
    const int starts[] = {1, 7, 150, kRandom + 1, kRandom + kChain + 1, kRandom + kChain + 2, total};
    for (const auto& dir : dirs) {
        for (int start : starts) {
            for (int depth : {1, 2, 4, 100}) {
                Result<std::vector<Row>> rows = db.query(fmt::format("GRAPH TRAVERSE FROM {} {} DEPTH {}", start, dir[0], depth));
                ASSERT_TRUE(rows.ok());
                out += fmt::format("tr {} {} {}", dir[1], start, depth);
                // Column 0 is the reached node id and column 3 its depth, written as id:depth
                // after the line's header.
                for (const Row& r : *rows) out += fmt::format(" {}:{}", r.values[0].integer_value(), r.values[3].integer_value());
                out += "\n";
            }
        }
    }
    platform::TempDir dir;
    const std::string path = dir.file("traverse.txt");
    {
        std::ofstream f(path);
        f << out;
        ASSERT_TRUE(f.good());
    }
    // The script reads the file, and its exit status decides the test; its combined output is
    // shown on failure.
    FILE* p = popen((python + " " + script + " " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << output;
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// The traversal keeps its queue on the heap: a million-node chain is walked to its end.
TEST(GraphTraverse, WalksAMillionNodeChain) {
    Database db = open_db();
    constexpr uint64_t n = 1000000;
    db.with_locked_state([&](Pager&, Executor& executor) {
        // Builds the chain directly in a new GraphStore and swaps it into the executor, so no
        // statements run and no records are written for the million nodes.
        auto graph = std::make_shared<GraphStore>();
        for (uint64_t i = 1; i <= n; ++i) graph->insert_node(Node{i, "", "", std::nullopt});
        for (uint64_t i = 1; i < n; ++i) ASSERT_TRUE(graph->add_edge(i, i + 1, "", 1.0f, "").ok());
        executor.graph = graph;
    });
    // DEPTH 2,000,000 exceeds the chain, so the walk ends at node 1,000,000 with depth 999,999 and
    // returns one row per node.
    Result<std::vector<Row>> rows = db.query("GRAPH TRAVERSE FROM 1 OUTGOING DEPTH 2000000");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), n);
    EXPECT_EQ(rows->back().values[3].integer_value(), static_cast<int64_t>(n - 1));
}

}  // namespace
}  // namespace quorvel
