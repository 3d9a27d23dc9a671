// What an open reads: the header and the catalog. The graph, the vector indexes and the memories
// are read by the first statement or memory operation that needs them, which gives the answers
// and the errors an eager open gave.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/page.h"
#include "database/database.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"
#include "traits/json.h"

namespace quorvel::open_load_test {
namespace {

constexpr uint64_t kNow = 1700000000000;

void run(const Database& db, const std::string& sql) {
    Result<uint64_t> r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

std::string rows_of(const Database& db, const std::string& sql) {
    Result<std::vector<Row>> rows = db.query(sql);
    if (!rows.ok()) return "error: " + rows.error().message();
    return rows_to_json(*rows);
}

std::string recall_of(const Database& db) {
    Result<std::string> r = db.recall_json("river stone", 5);
    return r.ok() ? *r : "error: " + r.error().message();
}

// A plain table, and enough graph, vector and memory data to fill many pages each.
void fill(const Database& db) {
    db.set_clock_for_testing([] { return kNow; });
    run(db, "CREATE TABLE plain (id INTEGER PRIMARY KEY, v TEXT)");
    run(db, "INSERT INTO plain VALUES (1, 'one'), (2, 'two')");
    run(db, "CREATE TABLE docs (id INTEGER PRIMARY KEY, e VECTOR(16))");
    run(db, "BEGIN");
    const std::string pad(200, 'x');
    for (int i = 0; i < 300; ++i) {
        std::string v = "[";
        for (int d = 0; d < 16; ++d) v += (d ? "," : "") + std::to_string((i * 7 + d * 3) % 11);
        run(db, "INSERT INTO docs (e) VALUES ('" + v + "]')");
        // JSON form, which MATCH reads properties from.
        run(db, "CREATE (n:Person {\"name\": \"p" + std::to_string(i) + "\", \"pad\": \"" + pad + "\"})");
        ASSERT_TRUE(db.remember("river stone note " + std::to_string(i) + " " + pad).ok());
    }
    run(db, "COMMIT");
    db.with_locked_state([](Pager& p, Executor&) { ASSERT_TRUE(p.checkpoint().ok()); });
}

// Every node with its id and name, so a graph loaded with a node missing, moved or misread
// answers differently.
const char* kGraphQuery = "MATCH (n:Person) RETURN n.id, n.name";
const char* kVectorQuery = "SELECT id FROM docs ORDER BY e <-> [1,2,3,4,5,6,7,8,9,10,0,1,2,3,4,5] LIMIT 3";

TEST(OpenLoadTest, AnOpenReadsNoGraphVectorOrMemoryPagesAndFirstUsesAnswerAsBefore) {
    platform::TempDir dir;
    const std::string path = dir.file("lazy.quorv");
    std::string graph, vector, recall, schema;
    {
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        fill(*db);
        graph = rows_of(*db, kGraphQuery);
        vector = rows_of(*db, kVectorQuery);
        recall = recall_of(*db);
        schema = db->schema_json().value();
    }
    ASSERT_EQ(graph.find("error"), std::string::npos) << graph;
    // The answer holds the values, not a column of Nulls: node i + 1 is named p{i}.
    for (const char* row : {R"({"Integer":1},{"Text":"p0"})", R"({"Integer":300},{"Text":"p299"})"})
        ASSERT_NE(graph.find(row), std::string::npos) << row << " in " << graph.substr(0, 200);
    ASSERT_EQ(graph.find("Null"), std::string::npos) << graph.substr(0, 200);
    ASSERT_EQ(vector.find("error"), std::string::npos) << vector;
    ASSERT_EQ(recall.find("error"), std::string::npos) << recall;

    platform::FaultPlatform counting;
    Result<Database> db = Database::open(path, counting);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db->set_clock_for_testing([] { return kNow; });
    auto reads = [&] { return counting.count(platform::FaultOp::Read, ".quorv"); };
    // The header and the catalog, and the right edge of each user table for its row-id high
    // water (plain: one leaf, docs: its root and last leaf): a handful, against the hundreds of
    // pages the graph, the memories and the vector rows take.
    const uint64_t at_open = reads();
    EXPECT_LE(at_open, 6u);
    EXPECT_EQ(rows_of(*db, "SELECT v FROM plain WHERE id = 2"), R"([{"columns":["v"],"values":[{"Text":"two"}]}])");
    EXPECT_LE(reads(), at_open + 1);

    // Each structure is read when first used, and its answer is the one the filling handle gave.
    uint64_t before = reads();
    EXPECT_EQ(rows_of(*db, kGraphQuery), graph);
    EXPECT_GT(reads(), before + 10);
    before = reads();
    EXPECT_EQ(rows_of(*db, kVectorQuery), vector);
    EXPECT_GT(reads(), before + 10);
    before = reads();
    EXPECT_EQ(recall_of(*db), recall);
    EXPECT_GT(reads(), before + 10);
    // The engine's tables, whose trees the open left unread, still show their high water: 300
    // nodes, 300 memories and 300 vector rows.
    const std::string reopened = db->schema_json().value();
    EXPECT_EQ(reopened, schema);
    size_t high_waters = 0;
    for (size_t at = reopened.find("\"next_row_id\":301"); at != std::string::npos;
         at = reopened.find("\"next_row_id\":301", at + 1)) {
        ++high_waters;
    }
    EXPECT_EQ(high_waters, 3u) << reopened;
}

TEST(OpenLoadTest, ADamagedStructureOpensAndFailsEachStatementThatUsesIt) {
    platform::TempDir dir;
    const std::string path = dir.file("damaged.quorv");
    {
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        fill(*db);
        // The engine's tables get roots of a page type no tree has, and the vector rows a first
        // leaf of that type (the open reads only the last, for the row-id high water).
        db->with_locked_state([](Pager& p, Executor& e) {
            auto damage = [&](uint32_t page) {
                Result<PageImage> image = p.read_page(page);
                ASSERT_TRUE(image.ok());
                PageImage bytes = *image;
                bytes[0] = 0x7F;
                ASSERT_TRUE(p.write_page(page, bytes).ok());
            };
            for (const TableDef& t : e.catalog.all_tables()) {
                if (t.name.rfind("__sys_", 0) == 0) damage(t.root_page);
            }
            Result<PageImage> docs = p.read_page(e.catalog.get_table("docs")->root_page);
            ASSERT_TRUE(docs.ok());
            ASSERT_EQ((*docs)[0], static_cast<uint8_t>(PageType::TableInterior));
            const uint16_t first_cell = static_cast<uint16_t>((*docs)[kInteriorHeaderBytes] | (*docs)[kInteriorHeaderBytes + 1] << 8);
            uint32_t first_leaf = 0;
            for (int i = 3; i >= 0; --i) first_leaf = first_leaf << 8 | (*docs)[first_cell + i];
            damage(first_leaf);
            ASSERT_TRUE(p.checkpoint().ok());
        });
    }
    Result<Database> db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    // A statement that needs none of them is untouched, before and after the failures.
    const std::string plain = R"([{"columns":["v"],"values":[{"Text":"one"}]}])";
    EXPECT_EQ(rows_of(*db, "SELECT v FROM plain WHERE id = 1"), plain);

    struct Use {
        const char* what;
        std::function<std::string()> run;
    };
    const std::vector<Use> uses = {
        {"cypher read", [&] { return rows_of(*db, kGraphQuery); }},
        {"cypher write", [&] { Result<uint64_t> r = db->execute("CREATE (n:Person {name: 'late'})");
                               return r.ok() ? std::string("ok") : "error: " + r.error().message(); }},
        {"vector search", [&] { return rows_of(*db, kVectorQuery); }},
        {"row change", [&] { Result<uint64_t> r = db->execute("INSERT INTO plain VALUES (3, 'three')");
                             return r.ok() ? std::string("ok") : "error: " + r.error().message(); }},
        {"memory recall", [&] { return recall_of(*db); }},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.what);
        const std::string first = use.run();
        EXPECT_EQ(first.rfind("error: Database corrupted", 0), 0u) << first;
        EXPECT_EQ(use.run(), first) << "a failed load is tried again, with the same error";
    }
    EXPECT_EQ(rows_of(*db, "SELECT v FROM plain WHERE id = 1"), plain);
}

}  // namespace
}  // namespace quorvel::open_load_test
