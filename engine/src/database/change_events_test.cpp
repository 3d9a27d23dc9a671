// Change events through the handle, seen through a test listener and the queue.
#include <chrono>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/test_tables_testutil.h"

namespace quorvel {
namespace {


// "table kind row_id affected" for each event.
std::string describe(const ChangeEvent& e) {
    const char* kinds[] = {"Insert", "Update", "Delete"};
    return e.table + " " + kinds[static_cast<int>(e.kind)] + " " + std::to_string(e.row_id) + " " +
           std::to_string(e.affected_rows);
}

class ChangeEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.emplace(testing::open_with_table_t());
        db->notifier().add_listener_for_testing("", [this](const ChangeEvent& e) { seen.push_back(describe(e)); });
    }
    void run(const std::string& sql) {
        Result<uint64_t> r = db->execute(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
    }
    // "depth: table kind row_id affected" for each queued event.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const PendingChange& p : db->pending_changes_for_testing()) {
            out.push_back(std::to_string(p.savepoint_depth) + ": " + describe(p.event));
        }
        return out;
    }
    std::vector<std::string> take_seen() { return std::exchange(seen, {}); }

    std::optional<Database> db;
    std::vector<std::string> seen;
};

using Texts = std::vector<std::string>;

TEST_F(ChangeEventTest, OutsideATransactionEventsGoOutAtOnceWithTheirFields) {
    const uint64_t before = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::vector<ChangeEvent> events;
    db->notifier().add_listener_for_testing("T", [&](const ChangeEvent& e) { events.push_back(e); });
    run("INSERT INTO T VALUES (42, 'a')");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].table, "T");
    EXPECT_EQ(events[0].kind, ChangeKind::Insert);
    EXPECT_EQ(events[0].row_id, 42);
    EXPECT_EQ(events[0].data_json(), "{\"affected_rows\":1}");
    EXPECT_GE(events[0].timestamp, before);
    EXPECT_LE(events[0].timestamp, before + 60);
    // One event per statement: a multi-row INSERT has row id 0 and counts its rows; a statement
    // of one row without the key takes the table's next row id; the table's listener and the
    // global one both hear it.
    run("INSERT INTO t VALUES (1, 'b'), (2, 'c'), (3, 'd')");
    run("INSERT INTO t (v) VALUES ('e')");
    run("INSERT INTO t VALUES ('x', 'e')");
    EXPECT_EQ(take_seen(), (Texts{"T Insert 42 1", "t Insert 0 3", "t Insert 1 1", "t Insert 1 1"}));
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(queued().empty());
}

// The row id is worked out before the INSERT runs, from the key column's value or else the
// table's next row id (past every stored row after a reload).
TEST_F(ChangeEventTest, AOneRowInsertNamesTheKeyOrTheTablesNextRowId) {
    run("CREATE TABLE np (a INTEGER, v TEXT)");
    run("INSERT INTO np VALUES (5, 'x')");
    run("INSERT INTO t VALUES (41, 'a')");
    run("BEGIN");
    run("ROLLBACK");  // reloads the catalog: next row ids move past the stored rows
    take_seen();
    run("INSERT INTO np VALUES (9, 'y')");        // no key column
    run("INSERT INTO t (v) VALUES ('b')");        // key not listed
    run("INSERT INTO t VALUES (NULL, 'c')");      // key not an Integer
    run("INSERT INTO t (v, ID) VALUES ('d', 77)");  // listed key, any case
    run("INSERT INTO t (v, id) VALUES ('e')");    // listed key beyond the values
    EXPECT_FALSE(db->execute("INSERT INTO missing VALUES (1, 'a')").ok());  // no event
    EXPECT_EQ(take_seen(), (Texts{"np Insert 6 1", "t Insert 42 1", "t Insert 42 1", "t Insert 77 1", "t Insert 42 1"}));
}

TEST_F(ChangeEventTest, QueryPublishesTheNumberOfReturnedRows) {
    Result<std::vector<Row>> rows = db->query("INSERT INTO t VALUES (1, 'a'), (2, 'b') RETURNING id");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(take_seen(), (Texts{"t Insert 0 2"}));
    ASSERT_TRUE(db->query("INSERT INTO t VALUES (3, 'c')").ok());
    EXPECT_EQ(take_seen(), (Texts{"t Insert 3 0"}));
}

TEST_F(ChangeEventTest, InATransactionEventsWaitForCommitAndUndoneOnesNeverGoOut) {
    run("BEGIN");
    run("INSERT INTO t VALUES (1, 'a')");
    run("SAVEPOINT a");
    run("INSERT INTO t VALUES (2, 'b')");
    run("SAVEPOINT b");
    run("INSERT INTO t VALUES (3, 'c')");
    EXPECT_TRUE(take_seen().empty());
    EXPECT_EQ(queued(), (Texts{"0: t Insert 1 1", "1: t Insert 2 1", "2: t Insert 3 1"}));
    // A failed statement adds nothing.
    EXPECT_FALSE(db->execute("INSERT INTO t VALUES (4, 'fail')").ok());
    EXPECT_EQ(queued().size(), 3u);
    // ROLLBACK TO b drops what was queued while b was open; a name in another case finds it.
    run("ROLLBACK TO B");
    EXPECT_EQ(queued(), (Texts{"0: t Insert 1 1", "1: t Insert 2 1"}));
    // RELEASE keeps the queue; ROLLBACK TO a then keeps only what came before a.
    run("RELEASE b");
    EXPECT_EQ(queued().size(), 2u);
    run("ROLLBACK TO a");
    EXPECT_EQ(queued(), (Texts{"0: t Insert 1 1"}));
    run("INSERT INTO t VALUES (5, 'e')");
    // COMMIT through query() dispatches in statement order.
    ASSERT_TRUE(db->query("COMMIT").ok());
    EXPECT_EQ(take_seen(), (Texts{"t Insert 1 1", "t Insert 5 1"}));
    EXPECT_TRUE(queued().empty());

    run("BEGIN");
    run("INSERT INTO t VALUES (6, 'f')");
    run("ROLLBACK");
    EXPECT_TRUE(queued().empty());
    run("INSERT INTO t VALUES (7, 'g')");
    EXPECT_EQ(take_seen(), (Texts{"t Insert 7 1"}));
}

TEST_F(ChangeEventTest, NoEventForAFailedStatementOrAnOpenCypherCreate) {
    EXPECT_FALSE(db->execute("INSERT INTO t VALUES (1, 'fail')").ok());
    EXPECT_FALSE(db->execute("INSERT INTO missing VALUES (1, 'a')").ok());
    EXPECT_TRUE(db->execute("CREATE (n:Person)").ok());  // succeeds, and sends nothing
    EXPECT_TRUE(take_seen().empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(ChangeEventTest, AListenerMayRunStatementsOnTheSameHandle) {
    std::vector<size_t> counts;
    db->notifier().add_listener_for_testing("t", [&](const ChangeEvent&) {
        Result<std::vector<Row>> rows = db->query("SELECT * FROM t");
        counts.push_back(rows.ok() ? rows->size() : 999);
        if (counts.size() == 1) {
            EXPECT_TRUE(db->execute("INSERT INTO t VALUES (10, 'from listener')").ok());
        }
    });
    run("INSERT INTO t VALUES (1, 'a')");
    EXPECT_EQ(counts, (std::vector<size_t>{1, 2}));
}

// The events of undone work are dropped even when the reload after the rollback fails.
TEST_F(ChangeEventTest, RollbackWhoseReloadFailsStillDropsTheQueue) {
    uint8_t old = 0;
    auto damage = [&](Pager& p) { old = testing::damage_page_one(p); };
    auto repair = [&](Pager& p) { testing::repair_page_one(p, old); };
    // Damaged before BEGIN: the rollback leaves page 1 damaged.
    db->with_locked_state([&](Pager& p, Executor&) { damage(p); });
    run("BEGIN");
    run("INSERT INTO t VALUES (1, 'a')");
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_FALSE(db->execute("ROLLBACK").ok());
    EXPECT_TRUE(queued().empty());
    db->with_locked_state([&](Pager& p, Executor&) { repair(p); });

    // Damaged inside the transaction but before the savepoint: ROLLBACK TO keeps the damage.
    run("BEGIN");
    run("INSERT INTO t VALUES (2, 'b')");
    db->with_locked_state([&](Pager& p, Executor&) { damage(p); });
    run("SAVEPOINT s");
    run("INSERT INTO t VALUES (3, 'c')");
    EXPECT_EQ(queued().size(), 2u);
    EXPECT_FALSE(db->execute("ROLLBACK TO s").ok());
    EXPECT_EQ(queued(), (Texts{"0: t Insert 2 1"}));
    // ROLLBACK restores page 1, so its reload succeeds.
    run("ROLLBACK");
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(take_seen().empty());
}

TEST(PendingChangesTest, LeftoversGoOutAheadOfTheNewEventAndTruncationKeepsShallowerEntries) {
    PendingChanges pending;
    pending.queue(0, make_change_event("a", ChangeKind::Insert, 1, 1));
    pending.queue(1, make_change_event("b", ChangeKind::Update, 0, 2));
    pending.queue(2, make_change_event("c", ChangeKind::Delete, 0, 3));
    pending.truncate(1);
    std::vector<std::string> order;
    for (const PendingChange& p : pending.take_all_then(make_change_event("d", ChangeKind::Insert, 0, 1))) {
        order.push_back(p.event.table);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_TRUE(pending.snapshot_for_testing().empty());
}

TEST(ChangeNotifierTest, TableListenersHearTheirTableUnderAnyCaseBeforeGlobalOnes) {
    ChangeNotifier notifier;
    std::vector<std::string> calls;
    notifier.dispatch(make_change_event("t", ChangeKind::Delete, 0, 1));  // no listener: nothing
    notifier.add_listener_for_testing("", [&](const ChangeEvent& e) { calls.push_back("global " + e.table); });
    notifier.add_listener_for_testing("ΣΊΣΥΦΟΣ", [&](const ChangeEvent& e) { calls.push_back("table " + e.table); });
    notifier.add_listener_for_testing("other", [&](const ChangeEvent& e) { calls.push_back("other " + e.table); });
    notifier.dispatch(make_change_event("Σίσυφος", ChangeKind::Update, 0, 2));
    EXPECT_EQ(calls, (std::vector<std::string>{"table Σίσυφος", "global Σίσυφος"}));
    EXPECT_EQ(notifier.listener_count(), 3u);
}

}  // namespace
}  // namespace quorvel
