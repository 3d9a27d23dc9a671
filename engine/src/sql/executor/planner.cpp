/*
 * Prices access paths for the planner: it builds TableStats from counts, estimates selectivity
 * from distinct counts, and turns both into PlanEstimates for a sequential scan, a primary-key
 * lookup, an index scan and a vector scan. Costs multiply the CostParams weights by page and row
 * counts; estimated rows pass through saturate, so a huge or NaN product still yields a valid
 * count. index_scan_cost and plan_index_scan share the same three helpers, so the bare cost and
 * the full estimate always agree.
 */
#include "sql/executor/planner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvel {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Float to unsigned 64-bit: 0 below 0 (and for NaN), the maximum above the range.
uint64_t saturate(double x) {
    // Written as !(x > 0.0) so NaN, which fails every comparison, lands here along with zero and
    // negatives.
    if (!(x > 0.0)) return 0;
    // 2^64 is one past the largest uint64; converting it or anything larger would be undefined.
    if (x >= 18446744073709551616.0) return kU64Max;
    return static_cast<uint64_t>(x);
}

// Nearest integer, halves away from zero (std::round's rule).
double nearest(double x) { return std::round(x); }

// log2 of the page count held within 1..4; log2(0) is minus infinity, which clamps to 1.
double clamped_log_pages(uint64_t pages) {
    // E.g. 1 page gives log2 0, raised to 1; 8 pages give 3; 100 pages give 6.64, held at 4.
    return std::min(4.0, std::max(1.0, std::log2(static_cast<double>(pages))));
}

uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch gives 0 and not a wrapped value.
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace

std::string PlanEstimate::fmt() const {
    // E.g. "(cost=0.00..12.50 rows=3)", appended to every description.
    return fmt::format("(cost={:.2f}..{:.2f} rows={})", startup_cost, total_cost, rows);
}

TableStats new_table_stats(std::string table_name, uint64_t row_count, uint64_t page_count) {
    TableStats stats;
    stats.table_name = std::move(table_name);
    if (row_count == 0) {
        stats.avg_row_bytes = 128;
    } else {
        // Page bytes assume 4096-byte pages; the product saturates instead of wrapping.
        const uint64_t bytes = page_count > kU64Max / 4096 ? kU64Max : page_count * 4096;
        const uint64_t q = bytes / row_count;
        // Floored at 16: 1 page over 5 rows gives 4096 / 5 = 819, but 1 page over 1000 rows gives
        // 4, raised to 16.
        stats.avg_row_bytes = q >= 17 ? q : 16;
    }
    // Stored as at least 1, so page-based costs never multiply by zero.
    stats.page_count = page_count == 0 ? 1 : page_count;
    stats.row_count = row_count;
    stats.analyzed_at = now_seconds();
    return stats;
}

double selectivity_estimate(const TableStats& stats, std::string_view column, bool equality) {
    // An empty table filters nothing.
    if (stats.row_count == 0) return 1.0;
    if (!equality) return 0.33;
    const auto it = stats.distinct_counts.find(std::string(column));
    // Equality keeps one distinct value's share: 2 distinct values give 0.5; a column with no
    // statistics, or none distinct, falls back to 0.1.
    if (it != stats.distinct_counts.end() && it->second > 0) {
        return std::min(1.0 / static_cast<double>(it->second), 1.0);
    }
    return 0.1;
}

double seq_scan_cost(const CostParams& params, const TableStats& stats) {
    return static_cast<double>(stats.page_count) * params.seq_page_cost +
           static_cast<double>(stats.row_count) * params.row_cost;
}

PlanEstimate plan_seq_scan(const CostParams& params, const TableStats& stats, double selectivity) {
    PlanEstimate est;
    est.startup_cost = 0.0;
    est.total_cost = seq_scan_cost(params, stats);
    // Rounded, then at least 1: selectivity 0.33 of 5 rows gives 1.65, so 2.
    est.rows = saturate(nearest(selectivity * static_cast<double>(stats.row_count)));
    if (est.rows == 0) est.rows = 1;
    est.description = fmt::format("SeqScan on {} {}", stats.table_name, est.fmt());
    return est;
}

PlanEstimate plan_pk_lookup(const CostParams& params, const TableStats& stats) {
    PlanEstimate est;
    // A descent costs the clamped log of the pages in random reads: 16 pages give 4 ×
    // random_page_cost.
    est.startup_cost = clamped_log_pages(stats.page_count) * params.random_page_cost;
    est.total_cost = est.startup_cost + params.row_cost;
    est.rows = 1;
    est.description = fmt::format("PkLookup on {} {}", stats.table_name, est.fmt());
    return est;
}

namespace {

uint64_t index_scan_rows(const TableStats& stats, double selectivity) {
    // Rounded before saturating and never below 1, so even zero selectivity prices one row.
    return saturate(std::max(nearest(static_cast<double>(stats.row_count) * selectivity), 1.0));
}

// Half the clamped log, between 0.5 and 2, with no CostParams weight.
double index_scan_startup(const TableStats& stats) { return 0.5 * clamped_log_pages(stats.page_count); }

double index_scan_total(const CostParams& params, double startup, uint64_t rows) {
    const double md = static_cast<double>(rows);
    // Each matching row costs an index entry plus a random page read.
    return params.index_entry_cost * md + startup + md * params.random_page_cost;
}

}  // namespace

double index_scan_cost(const CostParams& params, const TableStats& stats, double selectivity) {
    return index_scan_total(params, index_scan_startup(stats), index_scan_rows(stats, selectivity));
}

PlanEstimate plan_index_scan(const CostParams& params, const TableStats& stats, std::string_view index_name,
                             std::string_view column, double selectivity) {
    PlanEstimate est;
    est.startup_cost = index_scan_startup(stats);
    const uint64_t m = index_scan_rows(stats, selectivity);
    est.total_cost = index_scan_total(params, est.startup_cost, m);
    est.rows = m;
    est.description =
        fmt::format("IndexScan on {} using {} on col '{}' {}", stats.table_name, index_name, column, est.fmt());
    return est;
}

PlanEstimate plan_vector_scan(const CostParams& params, const TableStats& stats, uint64_t k, uint64_t dimensions,
                              bool has_hnsw_index) {
    PlanEstimate est;
    // At most k rows and at least one, unless k is 0: 3 rows with k = 10 give 3, an empty table
    // gives 1.
    est.rows = std::min(std::max<uint64_t>(stats.row_count, 1), k);
    // One distance costs an eighth of a unit per dimension: 128 dimensions give 16 ×
    // distance_cost.
    const double per_distance = static_cast<double>(dimensions) * 0.125 * params.distance_cost;
    const double rows = static_cast<double>(stats.row_count);
    if (has_hnsw_index) {
        est.startup_cost = 0.5;
        // About 16 distances per level of log2(rows), at least one level: 1024 rows give 160
        // distances. An empty table's log2(0) is minus infinity, lifted to 1.
        est.total_cost = per_distance * (std::max(std::log2(rows), 1.0) * 16.0) + 0.5;
        est.description = fmt::format("HnswVectorScan on {} [k={}, d={}] {}", stats.table_name, k, dimensions,
                                      est.fmt());
    } else {
        est.startup_cost = 0.0;
        // Without the index every page is read and every row's distance computed.
        est.total_cost = static_cast<double>(stats.page_count) * params.seq_page_cost + per_distance * rows;
        est.description = fmt::format("BruteForceVectorScan on {} [k={}, d={}] {}", stats.table_name, k,
                                      dimensions, est.fmt());
    }
    return est;
}

}  // namespace quorvel
