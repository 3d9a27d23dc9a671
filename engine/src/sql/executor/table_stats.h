// Planner statistics of one table, written by ANALYZE and kept by the catalog in memory only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorvel {

struct TableStats {
    std::string table_name;  // as ANALYZE (or the default) was given it
    // Column name (exact bytes, as in the table definition) to its count of distinct non-Null
    // values, and to its count of Nulls.
    std::unordered_map<std::string, uint64_t> distinct_counts;
    std::unordered_map<std::string, uint64_t> null_counts;
    uint64_t row_count = 0;
    uint64_t page_count = 1;  // at least 1
    uint64_t avg_row_bytes = 0;
    uint64_t analyzed_at = 0;  // whole seconds since the Unix epoch

    bool operator==(const TableStats&) const = default;
};

}  // namespace quorvel
