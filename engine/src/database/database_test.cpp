// Opening, options, locks and release of the database handle.
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/test_tables_testutil.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using testing::install_test_tables;
using testing::table_rows;

// Each case edits a default MemoryConfig and states whether validate() and the in-memory opener
// must accept it. The cases come in pairs on either side of a bound, so that 65536 is accepted for
// ef_search and 65537 is refused.
TEST(MemoryConfigTest, EachBoundRefusedJustOutsideAndAcceptedAtItsEdge) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because every case's lambda captures nothing, and
        // such lambdas convert to function pointers.
        void (*change)(MemoryConfig&);
        bool accepted;
    };
    const Case cases[] = {
        {"defaults", [](MemoryConfig&) {}, true},
        {"max_documents 0", [](MemoryConfig& c) { c.max_documents = 0; }, false},
        {"max_estimated_bytes 0", [](MemoryConfig& c) { c.max_estimated_bytes = 0; }, false},
        {"max_document_bytes 0", [](MemoryConfig& c) { c.max_document_bytes = 0; }, false},
        {"max_vector_dimensions 0", [](MemoryConfig& c) { c.max_vector_dimensions = 0; }, false},
        {"max_vector_spaces 0", [](MemoryConfig& c) { c.max_vector_spaces = 0; }, false},
        {"max_batch_documents 0", [](MemoryConfig& c) { c.max_batch_documents = 0; }, false},
        {"max_candidates 0", [](MemoryConfig& c) { c.max_candidates = 0; }, false},
        {"first seven at 1", [](MemoryConfig& c) {
             // The chained assignment sets all seven counts to 1 at once. 1 is their smallest
             // accepted value, since 0 is refused for each of them.
             c.max_documents = c.max_estimated_bytes = c.max_document_bytes = c.max_vector_dimensions =
                 c.max_vector_spaces = c.max_batch_documents = c.max_candidates = 1;
         }, true},
        {"hnsw_m 1", [](MemoryConfig& c) { c.hnsw_m = 1; }, false},
        {"hnsw_m 2, ef_construction 2", [](MemoryConfig& c) { c.hnsw_m = 2; c.ef_construction = 2; }, true},
        {"hnsw_m 128", [](MemoryConfig& c) { c.hnsw_m = 128; c.ef_construction = 128; }, true},
        {"hnsw_m 129", [](MemoryConfig& c) { c.hnsw_m = 129; c.ef_construction = 200; }, false},
        {"ef_construction below hnsw_m", [](MemoryConfig& c) { c.hnsw_m = 16; c.ef_construction = 15; }, false},
        {"ef_construction 4096", [](MemoryConfig& c) { c.ef_construction = 4096; }, true},
        {"ef_construction 4097", [](MemoryConfig& c) { c.ef_construction = 4097; }, false},
        {"ef_search 0", [](MemoryConfig& c) { c.ef_search = 0; }, false},
        {"ef_search 1", [](MemoryConfig& c) { c.ef_search = 1; }, true},
        {"ef_search 65536", [](MemoryConfig& c) { c.ef_search = 65536; }, true},
        {"ef_search 65537", [](MemoryConfig& c) { c.ef_search = 65537; }, false},
    };
    // Where a case changes hnsw_m, it also sets ef_construction to a value that fits. That way
    // only the bound under test can cause a refusal, because ef_construction below hnsw_m (16 and
    // 15) is refused on its own.
    for (const Case& c : cases) {
        MemoryConfig config;
        c.change(config);
        Status s = config.validate();
        EXPECT_EQ(s.ok(), c.accepted) << c.what;
        if (!s.ok()) {
            // Every refusal carries this same message, so only the case name streamed above tells
            // which bound failed.
            EXPECT_EQ(s.error().message(), "Constraint violation: Invalid memory resource/index configuration");
        }
        // The in-memory open checks the same limits and keeps them.
        DatabaseConfig options;
        options.memory = config;
        Result<Database> db = Database::open_in_memory_with_config(options);
        // ASSERT stops at the first case where the opener and validate() disagree, before db is
        // dereferenced.
        ASSERT_EQ(db.ok(), c.accepted) << c.what;
        if (db.ok()) {
            // An accepted config is kept as given: the handle's stored limits compare equal to it.
            EXPECT_EQ(db->memory_state_for_testing().limits, config) << c.what;
        }
    }
}

TEST(OpenTest, InMemoryCredentialsAreRefusedBeforeAnythingIsBuilt) {
    DatabaseConfig with_passphrase;
    with_passphrase.passphrase = "secret";
    DatabaseConfig with_key;
    // The key is default-constructed. The refusal expected below follows from a key being set at
    // all.
    with_key.encryption_key = PageKey{};
    // An invalid memory limit would fail later: the credential check comes first.
    with_key.memory.hnsw_m = 0;
    // Both credential kinds must fail with the same message.
    for (const DatabaseConfig& config : {with_passphrase, with_key}) {
        Result<Database> db = Database::open_in_memory_with_config(config);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().message(), "Constraint violation: Encryption credentials require file-backed storage");
    }
}

TEST(OpenTest, InMemoryDatabaseStartsEmpty) {
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok()) << db.error().message();
    // with_locked_state hands the lambda the pager and executor while the handle's lock is held.
    db->with_locked_state([](Pager& pager, Executor& e) {
        EXPECT_FALSE(pager.in_transaction());
        EXPECT_FALSE(e.catalog.has_table("t"));
        EXPECT_TRUE(e.vector_indexes.empty());
        EXPECT_EQ(e.statement_cache.size(), 0u);
        EXPECT_FALSE(e.versioning_all_tables);
        EXPECT_EQ(e.last_history_timestamp, 0u);
    });
    // The default DatabaseConfig gives 1024 cache pages with automatic checkpointing on.
    EXPECT_EQ(db->config().cache_pages, 1024u);
    EXPECT_TRUE(db->config().auto_checkpoint);
}

// Row 1 commits as its own statement and row 2 in an explicit BEGIN/COMMIT. Row 3 sits in a
// transaction that is never committed, so only rows 1 and 2 survive the reopen.
TEST(OpenTest, FileKeepsCommittedStatementsAcrossReopenAndNothingOfAnOpenTransaction) {
    platform::TempDir dir;
    const std::string path = dir.file("keep.quorv");
    {
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        install_test_tables(*db);
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'own transaction')").ok());
        ASSERT_TRUE(db->execute("BEGIN").ok());
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2, 'committed')").ok());
        ASSERT_TRUE(db->execute("COMMIT").ok());
        ASSERT_TRUE(db->execute("BEGIN").ok());
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (3, 'left open')").ok());
        // Released with the transaction open.
    }
    Result<Database> db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    install_test_tables(*db);
    // table_rows renders each row as "id:v", as in "1:own transaction".
    EXPECT_EQ(table_rows(*db, "t"), (std::vector<std::string>{"1:own transaction", "2:committed"}));
    // The reopened handle starts with no transaction, so a bare COMMIT is refused.
    EXPECT_EQ(db->execute("COMMIT").error().message(), "Transaction error: No active transaction to commit");
}

// The lock file at "<path>-lock" exists while any copy of the handle exists. It is removed when
// the last copy goes.
TEST(OpenTest, SecondOpenIsBusyAndTheLastCopyRemovesTheLockFile) {
    platform::TempDir dir;
    const std::string path = dir.file("busy.quorv");
    const std::string lock = dir.file("busy.quorv-lock");
    Result<Database> first = Database::open(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    Result<Database> second = Database::open(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), EngineError::Kind::Busy);

    // The copy shares the first handle's state, so destroying the object moved out of *first below
    // does not release the lock.
    std::optional<Database> copy(*first);
    { Database gone = std::move(*first); }
    EXPECT_TRUE(std::ifstream(lock).good()) << "a copy still holds the database";
    // The copy opens a transaction before it is dropped. The lock file must still disappear with
    // the last copy, transaction and all.
    ASSERT_TRUE(copy->execute("BEGIN").ok());
    copy.reset();
    EXPECT_FALSE(std::ifstream(lock).good());
    // With the lock file gone, a fresh open of the same path succeeds.
    Result<Database> again = Database::open(path);
    EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(OpenTest, FailedOpenOfADamagedFileLeavesNoLockFile) {
    platform::TempDir dir;
    const std::string path = dir.file("damaged.quorv");
    { ASSERT_TRUE(Database::open(path).ok()); }
    // Damage the catalog's page header on page 1, in the file and in the log alike.
    std::remove(dir.file("damaged.quorv-wal").c_str());
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        const char junk[8] = {'\xEE', '\xEE', '\xEE', '\xEE', '\xEE', '\xEE', '\xEE', '\xEE'};
        f.write(junk, sizeof junk);
    }
    Result<Database> db = Database::open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_FALSE(std::ifstream(dir.file("damaged.quorv-lock")).good());
}

// 600 single-statement inserts run with checkpointing on and off. With it on, the log stays below
// 1000 frames. With it off, at least 1200 frames remain, which is two or more per insert (1200 /
// 600 = 2).
TEST(OpenTest, AutoCheckpointOffNeverCheckpoints) {
    for (bool auto_checkpoint : {true, false}) {
        DatabaseConfig config;
        config.auto_checkpoint = auto_checkpoint;
        Result<Database> db = Database::open_in_memory_with_config(config);
        ASSERT_TRUE(db.ok());
        install_test_tables(*db);
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
        for (int i = 1; i <= 600; ++i) ASSERT_TRUE(db->execute("INSERT INTO t VALUES (" + std::to_string(i) + ", 'x')").ok());
        // with_locked_state returns whatever the lambda returns, here the log's frame count.
        const uint64_t frames = db->with_locked_state([](Pager& p, Executor&) { return p.wal()->frame_count(); });
        if (auto_checkpoint) {
            EXPECT_LT(frames, 1000u);
        } else {
            EXPECT_GE(frames, 1200u);
        }
        // Both settings keep all 600 rows.
        EXPECT_EQ(table_rows(*db, "t").size(), 600u);
    }
}

// execute and query both refuse a COMMIT with no transaction open, with the same message, and
// neither writes a log frame.
TEST(OpenTest, CommitWithoutTransactionAddsNothingToTheLog) {
    platform::TempDir dir;
    Result<Database> db = Database::open(dir.file("log.quorv"));
    ASSERT_TRUE(db.ok());
    auto frames = [&] { return db->with_locked_state([](Pager& p, Executor&) { return p.wal()->frame_count(); }); };
    const uint64_t before = frames();
    EXPECT_EQ(db->execute("COMMIT").error().message(), "Transaction error: No active transaction to commit");
    EXPECT_EQ(db->query("COMMIT").error().message(), "Transaction error: No active transaction to commit");
    EXPECT_EQ(frames(), before);
}

TEST(ThreadsTest, ThreadsSharingAHandleEndWithExactlyTheirEffects) {
    Result<Database> opened = Database::open_in_memory();
    ASSERT_TRUE(opened.ok());
    // The threads below capture this handle by value, so each works through its own copy sharing
    // one database.
    const Database db = *opened;
    install_test_tables(db);
    constexpr int kThreads = 4;
    constexpr int kRows = 60;
    for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(db.execute("CREATE TABLE t" + std::to_string(t) + " (id INTEGER PRIMARY KEY, v TEXT)").ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // An ASSERT failing inside this lambda returns from the lambda only, ending that thread's
        // loop.
        threads.emplace_back([db, t] {
            const std::string table = "t" + std::to_string(t);
            for (int i = 1; i <= kRows; ++i) {
                const std::string row = "INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", 'r')";
                ASSERT_TRUE(db.execute(row).ok());
                (void)db.query("SELECT * FROM " + table);
            }
        });
    }
    // All threads are joined before counting, so each table's count is final.
    for (std::thread& th : threads) th.join();
    // Each table must hold exactly 60 rows: no insert lost or duplicated across threads.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(table_rows(db, "t" + std::to_string(t)).size(), size_t{kRows});
}

}  // namespace
}  // namespace quorvel
