/*
 * Checks the planner's pure estimates against fixed numbers, mostly as table-driven cases labelled
 * with SCOPED_TRACE. Stats built by new_table_stats feed selectivity_estimate, and its fraction
 * feeds plan_seq_scan and plan_index_scan, so the tests follow the planner's own order: stats,
 * then selectivity, then costed paths. Default CostParams are used throughout, so every expected
 * string depends on those five weights.
 */
#include "sql/executor/planner.h"

#include <limits>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Stats with a distinct count for one column only, so a selectivity asked for any other name falls
// back to the defaults.
TableStats analysed(uint64_t rows, uint64_t pages, const std::string& column, uint64_t distinct) {
    TableStats stats = new_table_stats("t", rows, pages);
    stats.distinct_counts[column] = distinct;
    return stats;
}

TEST(PlannerTest, NewTableStatsDerivesAverageRowSizeAndPageFloor) {
    struct Case {
        uint64_t rows, pages, avg, page_count;
    };
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The expected average is pages x 4096 / rows. For example, 10 pages and 100 rows give 40960 /
    // 100 = 409.6, kept as 409.
    const Case cases[] = {
        {100, 10, 409, 10},   // 40960 / 100
        {0, 10, 128, 10},     // no rows
        {5, 0, 16, 1},        // 0 bytes per row floors at 16, pages at 1
        {256, 1, 16, 1},      // exactly 16 bytes is below 17
        {241, 1, 16, 1},      // 16.99 bytes truncates to 16
        {240, 1, 17, 1},      // 17 bytes kept
        {1, max, max, max},   // pages x 4096 saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.pages << " pages");
        const TableStats s = new_table_stats("t", c.rows, c.pages);
        EXPECT_EQ(s.avg_row_bytes, c.avg);
        EXPECT_EQ(s.page_count, c.page_count);
        EXPECT_EQ(s.row_count, c.rows);
        EXPECT_EQ(s.table_name, "t");
        EXPECT_TRUE(s.distinct_counts.empty());
        EXPECT_TRUE(s.null_counts.empty());
        EXPECT_GT(s.analyzed_at, 1600000000u);
    }
}

TEST(PlannerTest, SelectivityFromStatistics) {
    struct Case {
        const char* name;
        TableStats stats;
        const char* column;
        bool equality;
        double expected;
    };
    // An equality test with a gathered distinct count keeps 1 / distinct of the rows, so 1000
    // distinct values give 0.001. A count of 0, or a name that differs only in case, reverts to
    // the 0.1 default. A table of zero rows keeps every row.
    const Case cases[] = {
        {"default stats, equality", new_table_stats("t", 100, 10), "a", true, 0.1},
        {"default stats, range", new_table_stats("t", 100, 10), "a", false, 0.33},
        {"analysed equality", analysed(1000, 50, "a", 1000), "a", true, 0.001},
        {"analysed range", analysed(1000, 50, "a", 1000), "a", false, 0.33},
        {"one distinct value", analysed(1000, 50, "a", 1), "a", true, 1.0},
        {"all Null column", analysed(1000, 50, "a", 0), "a", true, 0.1},
        {"name matched exactly", analysed(1000, 50, "Price", 1000), "price", true, 0.1},
        {"zero rows, equality", analysed(0, 1, "a", 5), "a", true, 1.0},
        {"zero rows, range", analysed(0, 1, "a", 5), "zzz", false, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(selectivity_estimate(c.stats, c.column, c.equality), c.expected);
    }
}

TEST(PlannerTest, SeqAndIndexScanEstimatesForDefaultAndAnalysedStats) {
    const CostParams params;

    const TableStats plain = new_table_stats("t", 100, 10);
    // The default equality selectivity of 0.1 on 100 rows gives rows=10. The scan totals 10 pages
    // x 0.8 + 100 rows x 0.01 = 9.00.
    const double s = selectivity_estimate(plain, "a", true);
    const PlanEstimate seq = plan_seq_scan(params, plain, s);
    const PlanEstimate idx = plan_index_scan(params, plain, "idx_a", "a", s);
    EXPECT_EQ(seq.description, "SeqScan on t (cost=0.00..9.00 rows=10)");
    EXPECT_EQ(idx.description, "IndexScan on t using idx_a on col 'a' (cost=1.66..11.71 rows=10)");
    EXPECT_LT(seq.total_cost, idx.total_cost);  // the sequential scan wins

    const TableStats stats = analysed(1000, 50, "a", 1000);
    const double s2 = selectivity_estimate(stats, "a", true);
    const PlanEstimate seq2 = plan_seq_scan(params, stats, s2);
    const PlanEstimate idx2 = plan_index_scan(params, stats, "idx_a", "a", s2);
    // The total is 50 pages x 0.8 + 1000 rows x 0.01 = 50, and the rows are 1000 x 0.001 = 1.
    EXPECT_DOUBLE_EQ(seq2.total_cost, 50.0);
    EXPECT_EQ(seq2.rows, 1u);
    EXPECT_DOUBLE_EQ(idx2.startup_cost, 2.0);
    EXPECT_NEAR(idx2.total_cost, 3.005, 1e-12);
    EXPECT_EQ(idx2.rows, 1u);
    // fmt shows two decimals, so the 3.005 total prints as 3.00.
    EXPECT_EQ(idx2.fmt(), "(cost=2.00..3.00 rows=1)");
    EXPECT_GE(seq2.total_cost, idx2.total_cost);  // the index wins
}

TEST(PlannerTest, EmptyTableAndSaturatingCounts) {
    const CostParams params;
    // Zero rows and zero pages still cost one page (0.8) and report one row, because
    // new_table_stats floors the page count at 1.
    const TableStats empty = new_table_stats("e", 0, 0);
    const PlanEstimate seq = plan_seq_scan(params, empty, selectivity_estimate(empty, "a", true));
    EXPECT_EQ(seq.description, "SeqScan on e (cost=0.00..0.80 rows=1)");
    // log2 of one page is 0, held at 1; an index scan reads at least one entry.
    EXPECT_EQ(plan_index_scan(params, empty, "i", "a", 1.0).description,
              "IndexScan on e using i on col 'a' (cost=0.50..1.50 rows=1)");

    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Estimated rows are held to the uint64_t range instead of wrapping, whether the selectivity
    // is far above 1 or below 0.
    const TableStats huge = new_table_stats("h", max, 1);
    EXPECT_EQ(plan_seq_scan(params, huge, 1e10).rows, max);
    EXPECT_EQ(plan_index_scan(params, huge, "i", "a", 1e10).rows, max);
    EXPECT_EQ(plan_seq_scan(params, huge, -1.0).rows, 1u);  // below zero reads 0, then 1
}

TEST(PlannerTest, PkLookupHoldsLogPagesBetweenOneAndFour) {
    const CostParams params;
    struct Case {
        uint64_t pages;
        const char* text;
    };
    // The startup grows with log2 of the page count: 1 page is held at 1, 8 pages give 3, and 1000
    // pages are held at 4. Each total adds 0.01 for the one row.
    const Case cases[] = {
        {1, "PkLookup on t (cost=1.00..1.01 rows=1)"},
        {8, "PkLookup on t (cost=3.00..3.01 rows=1)"},
        {1000, "PkLookup on t (cost=4.00..4.01 rows=1)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_pk_lookup(params, new_table_stats("t", 100, c.pages)).description, c.text);
    }
}

TEST(PlannerTest, VectorScanWithAndWithoutIndex) {
    const CostParams params;
    const TableStats stats = new_table_stats("v", 100, 10);
    // With an HNSW index the scan has a startup cost but a lower total than the brute-force path
    // for the same k and dimensions.
    EXPECT_EQ(plan_vector_scan(params, stats, 10, 128, true).description,
              "HnswVectorScan on v [k=10, d=128] (cost=0.50..34.52 rows=10)");
    EXPECT_EQ(plan_vector_scan(params, stats, 10, 128, false).description,
              "BruteForceVectorScan on v [k=10, d=128] (cost=0.00..40.00 rows=10)");
    // Rows are k held to the row count, and at least 1; log2 of fewer than 2 rows counts as 1.
    const TableStats empty = new_table_stats("v", 0, 1);
    EXPECT_EQ(plan_vector_scan(params, empty, 10, 8, true).description,
              "HnswVectorScan on v [k=10, d=8] (cost=0.50..0.82 rows=1)");
    // A k of 500 on a 100-row table reports only the 100 rows the table has.
    EXPECT_EQ(plan_vector_scan(params, stats, 500, 8, false).rows, 100u);
}

}  // namespace
}  // namespace quorvel
