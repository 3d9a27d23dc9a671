// The agent-memory store as the handle builds it: loaded from "__sys_memory" on first use, rebuilt
// after ROLLBACK and ROLLBACK TO, kept when a rebuild fails. The table and its records are written
// underneath the handle, through the catalog and B-tree layers, as no statement writes them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/page.h"
#include "database/database.h"
#include "memory/memory_store.h"
#include "platform/temp_dir.h"
#include "sql/catalog/catalog_testutil.h"

namespace quorvel {
namespace {

// A record with every required member, id and content given.
std::string memory_json(uint64_t id, const std::string& content = "note") {
    return R"({"id":)" + std::to_string(id) + R"(,"content":")" + content +
           R"(","timestamp":5,"last_accessed":6,"importance":0.5,"access_count":2,"tags":["t"],"associations":[]})";
}

// Registers "__sys_memory" (past the reserved-name refusal) with an empty table tree; returns its root.
uint32_t create_memory_table(Pager& pager, const Catalog& catalog) {
    Result<uint32_t> root = pager.allocate_page();
    EXPECT_TRUE(root.ok());
    std::vector<uint8_t> page(pager.page_size(), 0);
    EXPECT_TRUE(init_table_leaf_page(page, *root).ok());
    EXPECT_TRUE(pager.write_page(*root, page).ok());
    TableDef def;
    def.name = "__sys_memory";
    def.root_page = *root;
    catalog_test::store_table_record(pager, catalog, def);
    return *root;
}

void store_record(Pager& pager, uint32_t root, uint64_t key, const std::string& payload) {
    Status s = btree_insert(pager, root, key,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    EXPECT_TRUE(s.ok()) << s.error().message();
}

// Writes the table and the records straight to storage (outside any transaction of the handle's);
// the handle sees them at its next open or rebuild.
uint32_t write_memory_table(const Database& db, const std::vector<std::pair<uint64_t, std::string>>& records) {
    return db.with_locked_state([&](Pager& pager, Executor& executor) {
        const uint32_t root = create_memory_table(pager, executor.catalog);
        for (const auto& [key, payload] : records) store_record(pager, root, key, payload);
        return root;
    });
}

std::vector<uint64_t> loaded_ids(const Database& db) {
    std::vector<uint64_t> ids;
    for (const auto& [id, entry] : db.memory_store_for_testing()->entries()) ids.push_back(id);
    return ids;
}

TEST(MemoryLoadTest, WithoutTheTableBothOpenersBuildAnEmptyStoreWithTheirLimits) {
    DatabaseConfig config;
    config.memory.max_documents = 7;
    Result<Database> in_memory = Database::open_in_memory_with_config(config);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error().message();
    std::shared_ptr<const MemoryStore> store = in_memory->memory_store_for_testing();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->entries().empty());
    EXPECT_EQ(store->next_id(), 1u);
    EXPECT_EQ(store->config(), config.memory);

    platform::TempDir dir;
    Result<Database> file = Database::open(dir.file("plain.quorv"));
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_NE(file->memory_store_for_testing(), nullptr);
    EXPECT_TRUE(file->memory_store_for_testing()->entries().empty());
    EXPECT_EQ(file->memory_store_for_testing()->config(), MemoryConfig{});
}

TEST(MemoryLoadTest, ReopenLoadsEveryRecordInBothFormsAndCompletesThem) {
    platform::TempDir dir;
    const std::string path = dir.file("memories.quorv");
    // Long enough to continue in an overflow chain on a 4096-byte page.
    const std::string long_content(10000, 'w');
    {
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        write_memory_table(*db, {
            {3, memory_json(3, "abc")},
            {9, R"([9,"array form",null,7,8,1.0,0,["x"],[3]])"},
            {20, memory_json(20, long_content)},
        });
    }
    Result<Database> db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    std::shared_ptr<const MemoryStore> store = db->memory_store_for_testing();
    EXPECT_EQ(loaded_ids(*db), (std::vector<uint64_t>{3, 9, 20}));
    EXPECT_EQ(store->next_id(), 21u);
    const MemoryEntry& first = store->entries().at(3);
    EXPECT_EQ(first.content_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(first.updated_at, 5u);
    const MemoryEntry& array = store->entries().at(9);
    EXPECT_EQ(array.content, "array form");
    EXPECT_EQ(array.tags, (std::vector<std::string>{"x"}));
    EXPECT_FALSE(array.namespace_.has_value());
    EXPECT_EQ(array.updated_at, 7u);
    EXPECT_EQ(store->entries().at(20).content, long_content);
    EXPECT_EQ(store->text_index().doc_terms().count(3), 1u);
}

// The memories load on their first use, not at open: the first bad record fails that operation
// with its own error, every time, while SQL statements and the next open go on working.
TEST(MemoryLoadTest, ABadRecordFailsTheFirstMemoryUseWithItsMessageEveryTime) {
    struct Case {
        const char* what;
        uint64_t key;
        std::string payload;
        EngineError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing tags", 5,
         R"({"id":5,"content":"c","timestamp":1,"last_accessed":1,"importance":0.5,"access_count":0,"associations":[]})",
         EngineError::Kind::Corrupted,
         "Database corrupted: Invalid memory record 5: missing field `tags` at line 1 column 106"},
        {"key differs from the payload's id", 6, memory_json(5), EngineError::Kind::Corrupted,
         "Database corrupted: Memory record key 6 does not match payload ID 5"},
        {"reserved id", 18446744073709551615u, memory_json(18446744073709551615u), EngineError::Kind::Corrupted,
         "Database corrupted: Invalid persisted memory ID"},
        {"store refusal", 4, memory_json(4, ""), EngineError::Kind::Constraint,
         "Constraint violation: Memory content is empty or exceeds max_document_bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::TempDir dir;
        const std::string path = dir.file("bad.quorv");
        {
            Result<Database> db = Database::open(path);
            ASSERT_TRUE(db.ok()) << db.error().message();
            write_memory_table(*db, {{1, memory_json(1)}, {c.key, c.payload}});
        }
        for (int reopen = 0; reopen < 2; ++reopen) {
            Result<Database> db = Database::open(path);
            ASSERT_TRUE(db.ok()) << db.error().message();
            for (int attempt = 0; attempt < 2; ++attempt) {
                Result<std::string> recalled = db->recall_json("note", 5);
                ASSERT_FALSE(recalled.ok());
                EXPECT_EQ(recalled.error().kind(), c.kind);
                EXPECT_EQ(recalled.error().message(), c.message);
                Result<uint64_t> stored = db->remember("more");
                ASSERT_FALSE(stored.ok());
                EXPECT_EQ(stored.error().message(), c.message);
            }
            EXPECT_TRUE(db->query("SELECT 1").ok());
        }
    }
}

TEST(MemoryLoadTest, RollbackAndRollbackToRebuildTheStoreFromStorage) {
    Result<Database> opened = Database::open_in_memory();
    ASSERT_TRUE(opened.ok());
    const Database& db = *opened;
    const uint32_t root = write_memory_table(db, {{1, memory_json(1)}});
    EXPECT_TRUE(loaded_ids(db).empty()) << "written behind the handle: not seen before a rebuild";

    ASSERT_TRUE(db.execute("BEGIN").ok());
    ASSERT_TRUE(db.execute("ROLLBACK").ok());
    EXPECT_EQ(loaded_ids(db), (std::vector<uint64_t>{1}));
    EXPECT_EQ(db.memory_store_for_testing()->next_id(), 2u);

    db.with_locked_state([&](Pager& pager, Executor&) { store_record(pager, root, 2, memory_json(2)); });
    ASSERT_TRUE(db.execute("BEGIN").ok());
    ASSERT_TRUE(db.execute("SAVEPOINT s").ok());
    // Written inside the transaction after the savepoint: ROLLBACK TO undoes it, and the rebuilt
    // store holds what storage holds then.
    db.with_locked_state([&](Pager& pager, Executor&) { store_record(pager, root, 3, memory_json(3)); });
    const std::shared_ptr<const MemoryStore> before = db.memory_store_for_testing();
    ASSERT_TRUE(db.execute("ROLLBACK TO s").ok());
    EXPECT_NE(db.memory_store_for_testing(), before);
    EXPECT_EQ(loaded_ids(db), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(before->entries().size(), 1u) << "a store handed out is never changed";
    ASSERT_TRUE(db.execute("ROLLBACK").ok());
    EXPECT_EQ(loaded_ids(db), (std::vector<uint64_t>{1, 2}));
}

// A rebuild that fails is the statement's error; the store from before stays in place, and a later
// rebuild that succeeds replaces it.
TEST(MemoryLoadTest, AFailedRebuildReturnsItsErrorAndKeepsThePreviousStore) {
    DatabaseConfig config;
    config.memory.max_documents = 2;
    Result<Database> opened = Database::open_in_memory_with_config(config);
    ASSERT_TRUE(opened.ok());
    const Database& db = *opened;
    const uint32_t root = write_memory_table(db, {{1, memory_json(1)}, {2, memory_json(2)}});
    ASSERT_TRUE(db.execute("BEGIN").ok());
    ASSERT_TRUE(db.execute("ROLLBACK").ok());
    const std::shared_ptr<const MemoryStore> kept = db.memory_store_for_testing();
    ASSERT_EQ(kept->entries().size(), 2u);

    struct Case {
        uint64_t key;
        std::string payload;
        std::vector<std::string> statements;  // the last one rebuilds and fails
        std::string message;
    };
    const std::vector<Case> cases = {
        {3, memory_json(3), {"BEGIN", "ROLLBACK"},
         "Constraint violation: Memory document budget exceeded"},
        {3, "{}", {"BEGIN", "SAVEPOINT a", "ROLLBACK TO a"},
         "Database corrupted: Invalid memory record 3: missing field `id` at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        db.with_locked_state([&](Pager& pager, Executor&) { store_record(pager, root, c.key, c.payload); });
        for (size_t i = 0; i + 1 < c.statements.size(); ++i) ASSERT_TRUE(db.execute(c.statements[i]).ok());
        Result<uint64_t> failed = db.execute(c.statements.back());
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(), c.message);
        EXPECT_EQ(db.memory_store_for_testing(), kept);
        (void)db.execute("ROLLBACK");  // leaves the transaction the ROLLBACK TO kept open
        db.with_locked_state([&](Pager& pager, Executor&) { ASSERT_TRUE(*btree_delete(pager, root, c.key)); });
    }
    ASSERT_TRUE(db.execute("BEGIN").ok());
    ASSERT_TRUE(db.execute("ROLLBACK").ok());
    EXPECT_NE(db.memory_store_for_testing(), kept);
    EXPECT_EQ(loaded_ids(db), (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace quorvel
