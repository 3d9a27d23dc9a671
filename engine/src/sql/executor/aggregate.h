// The aggregate functions COUNT, SUM, AVG, MIN and MAX over a set of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "traits/row.h"
#include "traits/value.h"

namespace quorvel {

// One running aggregate over the values of one group. Reusable by every grouping stage: add the
// values, then finish under the function's name.
class AggregateAccumulator {
public:
    AggregateAccumulator() = default;
    // Without extremes MIN and MAX are not kept (finish gives Null for them): COUNT, SUM and
    // AVG need none, and keeping them costs a comparison per value.
    explicit AggregateAccumulator(bool keeps_extremes) : keeps_extremes_(keeps_extremes) {}

    void add(const Value& v);
    // COUNT, SUM, AVG, MIN or MAX (upper case, exact); any other name gives Null.
    Value finish(std::string_view name) const;

    uint64_t count() const { return count_; }

private:
    bool keeps_extremes_ = true;
    uint64_t count_ = 0;
    uint64_t integer_total_ = 0;  // wraps modulo 2^64
    double real_total_ = 0.0;
    bool real_seen_ = false;
    // Integer and Real compared as numbers; each keeps its own kind.
    std::optional<Value> number_min_, number_max_;
    std::optional<std::string> text_min_, text_max_;
};

// One aggregate call fed row by row: it counts rows (COUNT(*), COUNT(7)), adds the value of its
// argument's column, adds its argument as a constant (SUM(1)), or adds nothing. The gathered
// aggregates and the aggregate scan both use it, so they agree item for item.
class AggregateSlot {
public:
    AggregateSlot(std::string name, std::string_view argument);

    // Finds the argument's column among a row's names (Row::find_column); rows sharing one
    // column list need this once.
    void bind(const Row& shape);
    std::optional<size_t> column() const { return column_; }
    // Feeds the values of a row of the bound shape.
    void add(std::span<const Value> values);
    // Feeds a row, binding first when its column list is not the one bound last.
    void add_row(const Row& row);
    Value finish() const;

private:
    std::string name_;
    std::string argument_;
    bool counts_rows_ = false;
    uint64_t rows_ = 0;
    std::optional<size_t> column_;
    ColumnList bound_;
    std::optional<Value> constant_;
    AggregateAccumulator acc_;
};

// name: the item's text before "(" upper-cased; argument: the trimmed text inside.
Value eval_aggregate(std::string_view name, std::string_view argument, std::span<const Row> rows);

// Whether the select item (alias cut off) is an aggregate call that is no window function.
bool is_aggregate_item(std::string_view item);
// Whether some select item is one.
bool has_aggregate_item(std::span<const std::string> items);

}  // namespace quorvel
