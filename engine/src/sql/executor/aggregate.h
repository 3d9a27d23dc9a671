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
    void add(const Value& v);
    // COUNT, SUM, AVG, MIN or MAX (upper case, exact); any other name gives Null.
    Value finish(std::string_view name) const;

    uint64_t count() const { return count_; }

private:
    uint64_t count_ = 0;
    uint64_t integer_total_ = 0;  // wraps modulo 2^64
    double real_total_ = 0.0;
    bool real_seen_ = false;
    // Integer and Real compared as numbers; each keeps its own kind.
    std::optional<Value> number_min_, number_max_;
    std::optional<std::string> text_min_, text_max_;
};

// name: the item's text before "(" upper-cased; argument: the trimmed text inside.
Value eval_aggregate(std::string_view name, std::string_view argument, std::span<const Row> rows);

// Whether some select item (alias cut off) is an aggregate call that is no window function.
bool has_aggregate_item(std::span<const std::string> items);

}  // namespace quorvel
