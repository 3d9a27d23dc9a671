// Row: a row's values with a shared list of column names, and name-based lookup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

// Column names shared by all rows of one result. Rows never change a shared list in place.
using ColumnList = std::shared_ptr<const std::vector<std::string>>;

ColumnList make_column_list(std::vector<std::string> names);

// Whether two column names denote the same column: equal folding ASCII case, or the part of
// either after its last '.' equals the whole other one (t.col ~ col).
bool column_name_matches(std::string_view a, std::string_view b);

// Position of the name that `name` denotes: the first one equal to it (ASCII case folded), else the
// first that matches it by column_name_matches. A joined row holding both "k" and "b.k" thus
// answers "b.k" with the joined table's column, not with the other side's plain "k".
std::optional<size_t> column_position(const std::vector<std::string>& names, std::string_view name);

struct Row {
    ColumnList columns;
    std::vector<Value> values;

    Row() : columns(make_column_list({})) {}
    // Row::new: the names become a new shared list.
    Row(std::vector<std::string> names, std::vector<Value> vals)
        : columns(make_column_list(std::move(names))), values(std::move(vals)) {}
    Row(ColumnList cols, std::vector<Value> vals) : columns(std::move(cols)), values(std::move(vals)) {}

    const std::vector<std::string>& column_names() const { return *columns; }

    // Position of the column the name denotes (column_position), or -1.
    ptrdiff_t find_column(std::string_view name) const;

    // Value of the first matching column; nullptr when none matches or it has no value.
    const Value* get(std::string_view name) const;
    // Replaces the first matching column's value, or appends the name and value.
    void set(std::string_view name, Value v);
    // The value an output name stands for: a column, JSON_EXTRACT(col, path) or col.path.
    std::optional<Value> resolve(std::string_view name) const;

    Result<int64_t> get_integer(std::string_view name) const;
    Result<std::string> get_text(std::string_view name) const;
    Result<std::optional<std::string>> get_optional_text(std::string_view name) const;
};

}  // namespace quorvel
