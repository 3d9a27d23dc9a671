// Statement atomicity through the handle, with the test tables standing in for real statements.
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/test_tables_testutil.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using testing::install_test_tables;
using testing::table_rows;
using Rows = std::vector<std::string>;

class StatementTest : public ::testing::Test {
protected:
    // Each test starts from a fresh in-memory database that already has the test handlers
    // installed and the table t created; the optional lets the handle be built here instead of in
    // the fixture's constructor.
    void SetUp() override { db.emplace(testing::open_with_table_t()); }
    // Reduces a statement's outcome to "ok" or the error's message, so tests can compare exact
    // error texts; the affected-row count is dropped.
    std::string error_of(const std::string& sql) {
        Result<uint64_t> r = db->execute(sql);
        return r.ok() ? "ok" : r.error().message();
    }
    // Names of the open savepoints, read under the handle's lock, oldest first: the tests treat
    // the last entry as the savepoint opened most recently.
    std::vector<std::string> savepoints() {
        return db->with_locked_state([](Pager& p, Executor&) {
            std::vector<std::string> names;
            for (const SavepointState& s : p.savepoints()) names.push_back(s.name);
            return names;
        });
    }
    bool in_transaction() {
        return db->with_locked_state([](Pager& p, Executor&) { return p.in_transaction(); });
    }
    // Runs `step` as the handler of `kind` for the next statements.
    void set_handler(Statement::Kind kind, StatementHandler step) {
        // The handler table is indexed by the kind's enum value. The new handler stays in place
        // for every later statement of that kind until it is replaced.
        db->with_locked_state([&](Pager&, Executor& e) { e.handlers[static_cast<size_t>(kind)] = std::move(step); });
    }

    std::optional<Database> db;
};

TEST_F(StatementTest, FailingStatementOutsideATransactionUndoesItselfAndLeavesNoTransaction) {
    // Row 1 is stored by a successful statement outside any transaction, so it survives every
    // failure that follows.
    ASSERT_EQ(db->execute("INSERT INTO t VALUES (1, 'a')").value(), 1u);
    // The insert handler stores row 2 before it refuses it, so the row can only be gone afterwards
    // if the wrapper undid the statement.
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2, 'fail')"), "Constraint violation: row refused on purpose");
    // Row 3 is stored before row 4 fails and row 5 is never reached; the whole multi-row statement
    // must be undone, not just the failing row.
    EXPECT_EQ(error_of("INSERT INTO t VALUES (3, 'b'), (4, 'fail'), (5, 'c')"),
              "Constraint violation: row refused on purpose");
    EXPECT_EQ(table_rows(*db, "t"), (Rows{"1:a"}));
    // A failing statement outside a transaction must not leave its own implicit transaction open.
    EXPECT_FALSE(in_transaction());
    // InsertMany counts every row, through both paths.
    EXPECT_EQ(db->execute("INSERT INTO t VALUES (6, 'd'), (7, 'e')").value(), 2u);
    // The RETURNING form goes through query and yields one id row per inserted row.
    Result<std::vector<Row>> returned = db->query("INSERT INTO t VALUES (8, 'f'), (9, 'g') RETURNING id");
    ASSERT_TRUE(returned.ok()) << returned.error().message();
    EXPECT_EQ(returned->size(), 2u);
}

TEST_F(StatementTest, FailingStatementInsideATransactionUndoesExactlyItself) {
    std::vector<std::string> seen;
    ASSERT_TRUE(db->execute("BEGIN").ok());
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'a')").ok());
    ASSERT_TRUE(db->execute("SAVEPOINT user_sp").ok());
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2, 'b')").ok());
    // The statement savepoint is named after the savepoints open before it.
    set_handler(Statement::Kind::Delete, [&seen](Executor&, Pager& p, Statement) -> Result<StatementResult> {
        for (const SavepointState& s : p.savepoints()) seen.push_back(s.name);
        return EngineError::constraint("no");
    });
    EXPECT_EQ(error_of("DELETE FROM t"), "Constraint violation: no");
    // One user savepoint is open, so the statement's savepoint gets the suffix 1; with none open
    // it gets 0, as the later test shows.
    EXPECT_EQ(seen, (Rows{"user_sp", "__quorvel_statement_1"}));
    EXPECT_EQ(error_of("INSERT INTO t VALUES (3, 'fail')"), "Constraint violation: row refused on purpose");
    EXPECT_TRUE(in_transaction());
    // The statement savepoints were removed after the failures, leaving only the user's savepoint.
    EXPECT_EQ(savepoints(), (Rows{"user_sp"}));
    // Only row 3 was undone; rows written by earlier statements in the same transaction stay.
    EXPECT_EQ(table_rows(*db, "t"), (Rows{"1:a", "2:b"}));
    ASSERT_TRUE(db->execute("ROLLBACK TO user_sp").ok());
    ASSERT_TRUE(db->execute("COMMIT").ok());
    // Rolling back to user_sp drops row 2, and the commit keeps row 1.
    EXPECT_EQ(table_rows(*db, "t"), (Rows{"1:a"}));
}

TEST_F(StatementTest, TextsAreCachedTrimmedAndOtherwiseExact) {
    // Padded, lowercase, comment-only and blank texts must all execute without error.
    for (const char* text : {"SAVEPOINT a", "  SAVEPOINT a\n", "\tsavepoint a", "-- nothing", "   "}) {
        EXPECT_EQ(error_of(text), "ok") << text;
    }
    const std::deque<std::string> cached = db->with_locked_state([](Pager&, Executor& e) {
        return e.statement_cache.insertion_order();
    });
    // The two padded variants trim to "SAVEPOINT a" and share one cache entry, the lowercase text
    // is a separate entry because matching is exact, and the comment and blank texts are not
    // cached. The first entry comes from the CREATE TABLE in SetUp.
    EXPECT_EQ(cached, (std::deque<std::string>{"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "SAVEPOINT a",
                                               "savepoint a"}));
    // Each of the three SAVEPOINT texts opened its own savepoint, even though the names repeat;
    // the comment and the blank text opened none.
    EXPECT_EQ(savepoints(), (Rows{"a", "a", "a"}));
}

TEST_F(StatementTest, AfterAFailureTheCatalogMirrorsStorageAndStatisticsAreGone) {
    auto has = [&](const char* name) {
        return db->with_locked_state([&](Pager&, Executor& e) { return e.catalog.has_table(name); });
    };
    auto has_stats = [&] {
        return db->with_locked_state([](Pager&, Executor& e) { return e.catalog.table_stats("t") != nullptr; });
    };
    // The test ANALYZE handler records statistics for t in the catalog only.
    ASSERT_TRUE(db->execute("ANALYZE t").ok());
    ASSERT_TRUE(has_stats());
    // The handler registers t_fail in the catalog before failing, so the catalog entry has to be
    // undone along with the storage.
    EXPECT_EQ(error_of("CREATE TABLE t_fail (id INTEGER)"), "Constraint violation: table creation failed on purpose");
    EXPECT_FALSE(has("t_fail"));
    EXPECT_TRUE(has("t"));
    // Even though t survives, its statistics are dropped after the failed statement.
    EXPECT_FALSE(has_stats());

    // Inside a transaction, the failure of b_fail undoes only that statement: a stays until the
    // explicit ROLLBACK.
    ASSERT_TRUE(db->execute("BEGIN").ok());
    ASSERT_TRUE(db->execute("CREATE TABLE a (id INTEGER)").ok());
    EXPECT_EQ(error_of("CREATE TABLE b_fail (id INTEGER)"), "Constraint violation: table creation failed on purpose");
    EXPECT_TRUE(has("a"));
    EXPECT_FALSE(has("b_fail"));
    ASSERT_TRUE(db->execute("ROLLBACK").ok());
    EXPECT_FALSE(has("a"));
    // The name can be used again.
    EXPECT_TRUE(db->execute("CREATE TABLE a (id INTEGER)").ok());
}

// Handlers that act on the pager behind the wrapper's back make its undo and finish steps fail.
TEST_F(StatementTest, ErrorsOfTheUndoAndFinishStepsTakePrecedence) {
    // The statement's savepoint is gone when the wrapper rolls back to it.
    set_handler(Statement::Kind::Delete, [](Executor&, Pager& p, Statement) -> Result<StatementResult> {
        // Releases the newest savepoint, which is the statement's own, and then fails, so the
        // wrapper's rollback to that savepoint cannot succeed.
        QV_TRY(p.release_savepoint(p.savepoints().back().name));
        return EngineError::constraint("statement error");
    });
    ASSERT_TRUE(db->execute("BEGIN").ok());
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'a')").ok());
    // The undo step's error replaces the handler's "statement error". The suffix is 0 because no
    // user savepoint is open.
    EXPECT_EQ(error_of("DELETE FROM t"), "Transaction error: Savepoint '__quorvel_statement_0' does not exist");
    ASSERT_TRUE(db->execute("ROLLBACK").ok());

    // A successful statement whose release fails: the whole transaction goes, the release's
    // error is returned and the state is reloaded.
    set_handler(Statement::Kind::Delete, [](Executor&, Pager& p, Statement) -> Result<StatementResult> {
        // Same release, but the handler reports success with a count of 5, so now the wrapper's
        // release step is the one that fails.
        QV_TRY(p.release_savepoint(p.savepoints().back().name));
        return StatementResult{5, {}};
    });
    ASSERT_TRUE(db->execute("BEGIN").ok());
    ASSERT_TRUE(db->execute("CREATE TABLE gone (id INTEGER)").ok());
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2, 'b')").ok());
    EXPECT_EQ(error_of("DELETE FROM t"), "Transaction error: Savepoint '__quorvel_statement_0' does not exist");
    EXPECT_FALSE(in_transaction());
    // Row 2 was undone with the transaction; t itself was created in SetUp outside this
    // transaction, so it remains.
    EXPECT_EQ(table_rows(*db, "t"), Rows{});
    EXPECT_FALSE(db->with_locked_state([](Pager&, Executor& e) { return e.catalog.has_table("gone"); }));
}

TEST_F(StatementTest, AFailedReloadKeepsTheStateAndTheNextStatementReloadsFirst) {
    // Row 1 is committed before the handler damages storage, so it is still there after the
    // repair.
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'a')").ok());
    uint8_t old = 0;
    // The handler commits the statement's transaction, damages page 1 for good and fails in a new
    // transaction, so the rollback restores nothing and the reload fails.
    set_handler(Statement::Kind::Delete, [&old](Executor&, Pager& p, Statement) -> Result<StatementResult> {
        QV_TRY(p.commit());
        old = testing::damage_page_one(p);
        QV_TRY(p.begin());
        return EngineError::constraint("statement error");
    });
    // Only the fact that the reload failed is checked, not its exact text: it must differ both
    // from the handler's error and from success.
    const std::string reload_error = error_of("DELETE FROM t");
    EXPECT_NE(reload_error, "Constraint violation: statement error");
    EXPECT_NE(reload_error, "ok");
    // After the failed reload the executor is marked stale but keeps its previous catalog, which
    // still knows t.
    EXPECT_TRUE(db->with_locked_state([](Pager&, Executor& e) { return e.stale && e.catalog.has_table("t"); }));
    // Every statement reloads first and fails while the reload fails, SELECT included.
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2, 'b')"), reload_error);
    EXPECT_EQ(db->query("SELECT * FROM t").error().message(), reload_error);
    // Restores the byte that damage_page_one replaced, so the next statement's reload succeeds.
    db->with_locked_state([&](Pager& p, Executor&) { testing::repair_page_one(p, old); });
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2, 'b')"), "ok");
    // The DELETE handler stored nothing, so the table holds row 1 from before and row 2 from the
    // statement that followed the repair.
    EXPECT_EQ(table_rows(*db, "t"), (Rows{"1:a", "2:b"}));
}

TEST(FaultStatementTest, AFailedCommitReturnsItsErrorAfterAFullRollbackAndReload) {
    // An on-disk database in a temporary directory, opened over a platform that can inject faults
    // into file operations.
    platform::TempDir dir;
    platform::FaultPlatform faults;
    Result<Database> opened = Database::open(dir.file("faults.quorv"), faults);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Database db = *opened;
    // Open does not create t, so the handlers have to be installed before the CREATE TABLE below.
    install_test_tables(db);
    ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1, 'a')").ok());

    // Writes whose target matches ".quorv-wal" fail from here until clear_faults.
    faults.fail(platform::FaultOp::Write, ".quorv-wal");
    // The CREATE runs in its own transaction, so its commit's write hits the injected fault.
    Result<uint64_t> failed = db.execute("CREATE TABLE u (id INTEGER)");
    ASSERT_FALSE(failed.ok());
    // The caller gets the commit's Io error, not an error from the rollback or reload that follow
    // it.
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io);
    faults.clear_faults();
    db.with_locked_state([](Pager& p, Executor& e) {
        // After the rollback and reload, no transaction is open, u has gone from the catalog and t
        // is kept.
        EXPECT_FALSE(p.in_transaction());
        EXPECT_FALSE(e.catalog.has_table("u"));
        EXPECT_TRUE(e.catalog.has_table("t"));
    });
    // The name u can be used again, and t's committed row is intact.
    EXPECT_TRUE(db.execute("CREATE TABLE u (id INTEGER)").ok());
    EXPECT_EQ(table_rows(db, "t"), (Rows{"1:a"}));
}

}  // namespace
}  // namespace quorvel
