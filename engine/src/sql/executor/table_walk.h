// Leaf actions for full passes over a table B-tree (btree/walk.h): decode rows (all, filtered, projected, keyed), pick row versions from the row-history
// table, feed an aggregate, or load memory entries. Walks never change a page; what they append
// before a failure stays in the caller's output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "btree/page.h"
#include "btree/walk.h"
#include "sql/executor/statement_memory.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Pager;

struct ScanRowsContext {
    ColumnList columns;
    std::optional<std::vector<bool>> mask;  // decode only these columns when given
    std::vector<Row> out;
};

struct ScanRowsFilteredContext {
    ColumnList columns;
    std::optional<std::vector<bool>> mask;
    // The WHERE condition as the executor evaluates it (no outer context); absent keeps every row.
    std::function<bool(const Row&)> condition;
    std::optional<uint64_t> limit;
    // Counts each row kept against the statement's memory; passing the bound stops the walk.
    HeldBytes* held = nullptr;
    std::vector<Row> out;
};

struct ScanRowsKeyedContext {
    ColumnList columns;
    std::vector<bool> mask;
    size_t key_position = 0;
    std::vector<std::pair<int64_t, Row>> out;
};

struct ScanTemporalContext {
    std::string table_name;
    uint64_t time = 0;
    ColumnList columns;
    std::vector<Row> out;
};

Result<WalkFlow> btree_scan_rows(Pager& pager, uint32_t page, ScanRowsContext& ctx);
Result<WalkFlow> btree_scan_rows_filtered(Pager& pager, uint32_t page, ScanRowsFilteredContext& ctx);
Result<WalkFlow> btree_scan_rows_keyed(Pager& pager, uint32_t page, ScanRowsKeyedContext& ctx);
Result<WalkFlow> btree_scan_temporal_rows(Pager& pager, uint32_t page, ScanTemporalContext& ctx);
// `aggregate_scan_row` takes each record's bytes; `load_memory_record` each row id and bytes.
Result<WalkFlow> btree_scan_aggregate(
    Pager& pager, uint32_t page, const std::function<Result<bool>(std::span<const uint8_t>)>& aggregate_scan_row);
Result<WalkFlow> btree_scan_memory_entries(
    Pager& pager, uint32_t page,
    const std::function<Result<bool>(uint64_t, std::span<const uint8_t>)>& load_memory_record);

}  // namespace quorvel
