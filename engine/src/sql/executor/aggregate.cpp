/*
 * Computes COUNT, SUM, AVG, MIN and MAX. AggregateAccumulator folds values one at a time into a
 * non-null count, an integer total, a double total and numeric and text extremes, and finish picks
 * the result by function name. AggregateSlot turns rows into accumulator input, resolving its
 * argument once per column list, and eval_aggregate runs one slot over a span of rows.
 * is_aggregate_item spots these calls in select items but leaves window calls out.
 */
#include "sql/executor/aggregate.h"

#include <cmath>

#include "sql/executor/expression.h"
#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {

namespace {

bool is_nan(const Value& v) { return v.is_real() && std::isnan(v.real_value()); }

// Whether `candidate` replaces `current` as the minimum (want_less) or the maximum. A NaN never
// replaces a number, a number always replaces a NaN; on a tie the first value stays.
bool replaces(const Value& current, const Value& candidate, bool want_less) {
    // Same-kind numbers that differ settle it without the general comparison (equal Reals may
    // still be zeros of both signs, which it orders).
    if (candidate.is_integer() && current.is_integer()) {
        // Two integers are settled directly; equal ones return false, so the first stays.
        const int64_t a = candidate.integer_value(), b = current.integer_value();
        return want_less ? a < b : a > b;
    }
    if (candidate.is_real() && current.is_real()) {
        const double a = candidate.real_value(), b = current.real_value();
        if (a < b) return want_less;
        if (a > b) return !want_less;
    }
    if (is_nan(candidate)) return false;
    if (is_nan(current)) return true;
    // compare_values orders mixed Integer/Real pairs and equal Reals such as 0.0 against -0.0; a
    // zero result keeps the current value.
    auto c = compare_values(candidate, current);
    return want_less ? c < 0 : c > 0;
}

// True for "*" and for unsigned digit strings such as "7". An empty argument, or one with a sign
// or any other character, gives false.
bool counts_every_row(std::string_view arg) {
    if (arg == "*") return true;
    if (arg.empty()) return false;
    for (char c : arg)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void AggregateAccumulator::add(const Value& v) {
    switch (v.kind()) {
        // Nulls return before the count is raised, so COUNT and AVG see only non-null values.
        case ValueKind::Null: return;
        case ValueKind::Integer:
            // The integer total adds in unsigned arithmetic, so overflow wraps instead of being
            // undefined. The double total takes the same value, for AVG and for SUM once a Real
            // appears.
            integer_total_ += static_cast<uint64_t>(v.integer_value());
            real_total_ += static_cast<double>(v.integer_value());
            break;
        case ValueKind::Real:
            real_seen_ = true;
            real_total_ += v.real_value();
            break;
        // Text feeds only the extremes, compared bytewise as std::string. Like Blob and Vector, it
        // is still counted but adds to neither total.
        case ValueKind::Text: {
            if (!keeps_extremes_) break;
            const std::string& s = v.text_value();
            if (!text_min_ || s < *text_min_) text_min_ = s;
            if (!text_max_ || s > *text_max_) text_max_ = s;
            break;
        }
        case ValueKind::Blob:
        case ValueKind::Vector: break;
    }
    ++count_;
    if (keeps_extremes_ && (v.is_integer() || v.is_real())) {
        if (!number_min_ || replaces(*number_min_, v, true)) number_min_ = v;
        if (!number_max_ || replaces(*number_max_, v, false)) number_max_ = v;
    }
}

Value AggregateAccumulator::finish(std::string_view name) const {
    // COUNT answers before the empty check, so it gives 0 over no values while the other functions
    // give Null.
    if (name == "COUNT") return Value::integer(static_cast<int64_t>(count_));
    bool min = name == "MIN";
    if (name != "SUM" && name != "AVG" && !min && name != "MAX") return Value::null();
    if (count_ == 0) return Value::null();
    if (name == "SUM") {
        // Example: 2 and 3.5 give Real 5.5, while 2 and 3 give Integer 5 from the wrapping integer
        // total.
        return real_seen_ ? Value::real(real_total_) : Value::integer(static_cast<int64_t>(integer_total_));
    }
    // Divides by the count of every non-null value, Text, Blob and Vector ones included.
    if (name == "AVG") return Value::real(real_total_ / static_cast<double>(count_));
    // Any number outranks all text: the text extremes are used only when no Integer or Real was
    // added.
    if (number_min_) return min ? *number_min_ : *number_max_;
    if (text_min_) return Value::text(min ? *text_min_ : *text_max_);
    return Value::null();
}

AggregateSlot::AggregateSlot(std::string name, std::string_view argument)
    : name_(std::move(name)), argument_(argument), acc_(name_ == "MIN" || name_ == "MAX") {
    counts_rows_ = name_ == "COUNT" && counts_every_row(argument);
    // A number that names no column stands for itself in every row: SUM(1) counts the rows.
    if (std::optional<int64_t> i = parse_integer_form(argument)) {
        constant_ = Value::integer(*i);
    } else if (is_float_literal(argument)) {
        constant_ = Value::real(decimal_to_f64(argument));
    }
}

void AggregateSlot::bind(const Row& shape) {
    ptrdiff_t i = shape.find_column(argument_);
    // A negative find_column result means there is no such column; add then falls back to the
    // constant, or adds nothing.
    column_ = i >= 0 ? std::optional<size_t>(static_cast<size_t>(i)) : std::nullopt;
    bound_ = shape.columns;
}

void AggregateSlot::add_row(const Row& row) {
    // The column list handles are compared, so rows sharing one list bind only once.
    if (!bound_ || bound_ != row.columns) bind(row);
    add(row.values);
}

void AggregateSlot::add(std::span<const Value> values) {
    if (counts_rows_) {
        ++rows_;
    } else if (column_) {
        // A row too short for the bound position adds nothing.
        if (*column_ < values.size()) acc_.add(values[*column_]);
    } else if (constant_) {
        acc_.add(*constant_);
    }
}

Value AggregateSlot::finish() const {
    return counts_rows_ ? Value::integer(static_cast<int64_t>(rows_)) : acc_.finish(name_);
}

Value eval_aggregate(std::string_view name, std::string_view argument, std::span<const Row> rows) {
    AggregateSlot slot{std::string(name), argument};
    for (const Row& row : rows) slot.add_row(row);
    return slot.finish();
}

// Upper-cases ASCII letters only, and rejects any item with OVER after a space as a window call.
// The name must be followed directly by "(", so "COUNT (x)" is not matched.
bool is_aggregate_item(std::string_view item) {
    std::string upper(split_select_alias(item).first);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.find(" OVER ") != std::string::npos || upper.find(" OVER(") != std::string::npos) return false;
    for (std::string_view f : {"COUNT(", "SUM(", "AVG(", "MIN(", "MAX("}) {
        if (upper.starts_with(f)) return true;
    }
    return false;
}

bool has_aggregate_item(std::span<const std::string> items) {
    for (const std::string& item : items)
        if (is_aggregate_item(item)) return true;
    return false;
}

}  // namespace quorvel
