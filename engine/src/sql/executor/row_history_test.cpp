/*
 * Tests the row-history functions against an in-memory pager and a freshly loaded catalog. The
 * history table is read back as raw JSON strings, so ids, names, bounds and payloads are compared
 * exactly. The clock test needs no storage at all.
 */
#include "sql/executor/row_history.h"

#include <string>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/system_tables.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;
using Bytes = std::vector<uint8_t>;

class RowHistory : public ::testing::Test {
protected:
    // Each test loads its catalog from an empty memory pager, so no history table exists until the
    // first append.
    void SetUp() override {
        Result<Catalog> c = Catalog::load(p);
        ASSERT_TRUE(c.ok());
        catalog = std::move(*c);
    }
    // Returns the stored payloads in scan order, which is by record id. The result is empty while
    // no history table exists.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        const TableDef* t = catalog.get_table(kTimeTravelTable);
        if (t == nullptr) return out;
        Result<std::vector<LeafCell>> cells = btree_scan(p, t->root_page);
        EXPECT_TRUE(cells.ok());
        for (const LeafCell& c : *cells) out.emplace_back(c.payload.begin(), c.payload.end());
        return out;
    }
    Pager p = memory_pager();
    Catalog catalog;
};

// Row 1 opens at 5 and row 2 opens at 6 under "Docs". Closing "DOCS" row 1 at 7 matches by catalog
// key, and the reopen at 7 becomes record 3, so the old valid_to equals the new valid_from.
TEST_F(RowHistory, VersionsOpenAndCloseAtAdjoiningSeconds) {
    EXPECT_TRUE(records().empty());
    ASSERT_TRUE(close_temporal_version(catalog, p, "docs", 1, 4).ok());  // no history table yet
    EXPECT_EQ(catalog.get_table(kTimeTravelTable), nullptr);

    ASSERT_TRUE(append_temporal_record(catalog, p, "docs", 1, Bytes{2, 2, 8, 1, 97}, 5).ok());
    ASSERT_TRUE(append_temporal_record(catalog, p, "Docs", 2, Bytes{1}, 6).ok());
    // An update of row 1 at second 7: close and reopen at one reading.
    ASSERT_TRUE(close_temporal_version(catalog, p, "DOCS", 1, 7).ok());
    ASSERT_TRUE(append_temporal_record(catalog, p, "docs", 1, Bytes{3}, 7).ok());
    // Closing a row that has no open version succeeds and changes nothing.
    ASSERT_TRUE(close_temporal_version(catalog, p, "docs", 9, 8).ok());  // no such row: nothing
    EXPECT_EQ(records(), (std::vector<std::string>{
                             R"({"id":1,"table_name":"docs","row_id":1,"valid_from":5,"valid_to":7,"payload":[2,2,8,1,97]})",
                             R"({"id":2,"table_name":"Docs","row_id":2,"valid_from":6,"valid_to":18446744073709551615,"payload":[1]})",
                             R"({"id":3,"table_name":"docs","row_id":1,"valid_from":7,"valid_to":18446744073709551615,"payload":[3]})",
                         }));
    // The three records took ids 1, 2 and 3, so the counter stands at 4.
    EXPECT_EQ(catalog.get_table(kTimeTravelTable)->next_row_id, 4u);
    Result<uint64_t> latest = latest_history_second(catalog, p);
    ASSERT_TRUE(latest.ok());
    // The open bounds are ignored, so the result is max(5, 7, 6, 7) = 7.
    EXPECT_EQ(*latest, 7u);
}

// Names are folded beyond ASCII: "Ärger", "ärger" and "ÄRGER" all match, while the "other" table
// stays open.
TEST_F(RowHistory, DropClosesEveryOpenVersionOfTheTableMatchedByFullLowerCase) {
    ASSERT_TRUE(append_temporal_record(catalog, p, "Ärger", 1, Bytes{1}, 5).ok());
    ASSERT_TRUE(append_temporal_record(catalog, p, "ärger", 2, Bytes{2}, 6).ok());
    ASSERT_TRUE(append_temporal_record(catalog, p, "other", 1, Bytes{3}, 6).ok());
    ASSERT_TRUE(close_table_history(catalog, p, "ÄRGER", 9).ok());
    std::vector<std::string> r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NE(r[0].find(R"("valid_to":9,)"), std::string::npos);
    EXPECT_NE(r[1].find(R"("valid_to":9,)"), std::string::npos);
    EXPECT_NE(r[2].find(R"("valid_to":18446744073709551615,)"), std::string::npos);
}

TEST_F(RowHistory, SystemTablesGetNoHistoryAndDamagedRecordsArePassedOver) {
    ASSERT_TRUE(append_temporal_record(catalog, p, "__sys_graph_nodes", 1, Bytes{1}, 5).ok());
    EXPECT_EQ(catalog.get_table(kTimeTravelTable), nullptr);
    // The prefix check is exact-case, so "__SYS_x" gets history like any ordinary table.
    ASSERT_TRUE(append_temporal_record(catalog, p, "__SYS_x", 1, Bytes{1}, 5).ok());  // other case: ordinary
    ASSERT_EQ(records().size(), 1u);

    const uint32_t root = catalog.get_table(kTimeTravelTable)->root_page;
    std::string junk = "{\"table_name\":\"t\"";
    // Junk stored under key 0 sorts before record 1, so it comes first in records(); the close
    // passes over it unchanged and closes record 1.
    ASSERT_TRUE(btree_insert(p, root, 0, Bytes(junk.begin(), junk.end())).ok());
    ASSERT_TRUE(close_temporal_version(catalog, p, "__SYS_x", 1, 6).ok());
    std::vector<std::string> r = records();
    EXPECT_EQ(r[0], junk);
    EXPECT_NE(r[1].find(R"("valid_to":6,)"), std::string::npos);
}

// The sequence 100, 100 gives 101; 40 gives 102; 500 jumps straight to 500.
TEST(HistoryClock, StrictlyIncreasesThroughStillAndBackwardClocks) {
    uint64_t last = 0;
    EXPECT_EQ(next_history_timestamp(last, 100), 100u);
    EXPECT_EQ(next_history_timestamp(last, 100), 101u);
    EXPECT_EQ(next_history_timestamp(last, 40), 102u);  // clock set back
    EXPECT_EQ(next_history_timestamp(last, 500), 500u);
    EXPECT_EQ(last, 500u);
}

}  // namespace
}  // namespace quorvel
