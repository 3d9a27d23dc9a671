// Planner statistics and cost model: pure estimates that choose between access paths and give
// EXPLAIN its plan lines. They read no page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/executor/table_stats.h"

namespace quorvel {

// The five cost weights, one set per planning step.
struct CostParams {
    double random_page_cost = 1.0;   // per level of a key probe and per row fetched through an index
    double seq_page_cost = 0.8;      // per page of a sequential scan
    double row_cost = 0.01;          // per row processed
    double index_entry_cost = 0.005; // per index entry read
    double distance_cost = 0.02;     // per distance computation, scaled by dimensions / 8
};

// One costed access path.
struct PlanEstimate {
    std::string description;
    double startup_cost = 0.0;
    double total_cost = 0.0;
    uint64_t rows = 0;

    // "(cost=S..T rows=N)", costs with two decimals.
    std::string fmt() const;
};

// TableStats::new: empty maps, page count at least 1, the average row size derived from a
// 4096-byte page whatever the database's page size, stamped with the current time.
TableStats new_table_stats(std::string table_name, uint64_t row_count, uint64_t page_count);

// Fraction of rows an equality (else a range) test on `column` keeps. The column is matched
// exactly against the gathered statistics.
double selectivity_estimate(const TableStats& stats, std::string_view column, bool equality);

PlanEstimate plan_seq_scan(const CostParams& params, const TableStats& stats, double selectivity);
PlanEstimate plan_pk_lookup(const CostParams& params, const TableStats& stats);
PlanEstimate plan_index_scan(const CostParams& params, const TableStats& stats, std::string_view index_name,
                             std::string_view column, double selectivity);
// The total costs alone, for choosing a path without formatting the descriptions.
double seq_scan_cost(const CostParams& params, const TableStats& stats);
double index_scan_cost(const CostParams& params, const TableStats& stats, double selectivity);

PlanEstimate plan_vector_scan(const CostParams& params, const TableStats& stats, uint64_t k, uint64_t dimensions,
                              bool has_hnsw_index);

}  // namespace quorvel
