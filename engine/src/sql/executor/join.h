// Equality joins of two row lists: the Integer hash join and the Value hash join, with the
// padding of unmatched rows for LEFT, RIGHT and FULL joins. Output order: the left rows' order,
// within one left row the right rows' order, unmatched right rows last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/statement.h"
#include "traits/row.h"

namespace quorvel {

struct ColumnDef;

// Position of a column among definitions: the part after the first '.' (the whole name without
// one) compared ignoring ASCII case.
std::optional<size_t> column_index_ci(std::span<const ColumnDef> columns, std::string_view name);
// The same over plain column names (a view's rows).
std::optional<size_t> column_index_ci(std::span<const std::string> names, std::string_view name);

// "{from}.{col}" for the FROM table's columns, then "{join}.{col}" for the joined table's.
ColumnList joined_column_names(std::string_view from_name, std::span<const std::string> left_columns,
                               std::string_view join_name, std::span<const std::string> right_columns);

// The ON columns as (FROM side, JOIN side): ON b.aid = a.id names the joined table first, and
// its two sides are exchanged.
std::pair<std::string, std::string> join_on_columns(std::string_view from_table, const JoinClause& join);

struct JoinSides {
    JoinType type = JoinType::Inner;
    // Key positions in the left and right rows, when the ON columns were found in the tables.
    std::optional<size_t> left_key, right_key;
    // The ON texts, looked up by name in a row whose table lacks the key column.
    std::string_view left_col, right_col;
    size_t left_width = 0, right_width = 0;  // column counts, for the Null padding
    ColumnList columns;                       // joined_column_names
};

// Whether the Integer hash join serves: INNER or LEFT, both keys found, both sides non-empty,
// and the first row of each side holds an Integer key.
bool integer_join_applies(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The Integer hash join (INNER / LEFT): only Integer keys match.
std::vector<Row> integer_hash_join(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The Integer hash join's pairs in output order, handed to `emit` (no right row for a LEFT
// join's unmatched left row); `emit` returns false to stop early.
void integer_hash_join_pairs(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right,
                             const std::function<bool(const Row& left, const Row* right)>& emit);

// The rows' Integer keys in one open-addressing table, for an Integer hash join whose other
// side arrives a row at a time instead of gathered. Rows without an Integer key are left out.
class IntegerKeyIndex {
public:
    IntegerKeyIndex(std::span<const Row> rows, std::optional<size_t> key);
    // Positions of the rows whose key is `k`, ascending.
    std::span<const uint32_t> find(int64_t k) const;

private:
    struct Slot {
        int64_t key = 0;
        uint32_t start = 0;
        uint32_t count = 0;
        bool used = false;
    };
    size_t slot_of(int64_t k) const;

    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::vector<uint32_t> positions_;
};

// The Value hash join (every join type): keys match by kind and content after normalisation
// (-0.0 meets 0.0, Integer 1 never meets Real 1.0); Null and NaN never match, as under `=`.
std::vector<Row> value_hash_join(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The method the query path picks for these rows.
std::vector<Row> hash_join(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The pairs hash_join would make, in its order, handed to `emit` one at a time instead of being
// made into rows (nullptr for the side a padded row lacks); `emit` returns false to stop.
using JoinPairSink = std::function<bool(const Row* left, const Row* right)>;
void hash_join_pairs(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right,
                     const JoinPairSink& emit);

// The joined row of a pair, written into `out` (the columns set, the values replaced): the left
// row's values or Nulls, then the right row's values or Nulls.
void fill_joined_row(const JoinSides& sides, const Row* left, const Row* right, Row& out);

}  // namespace quorvel
