// Numbers compared with a stored table's INTEGER or REAL columns in WHERE take the column's
// declared type first, the way INSERT converts a number stored there, when the conversion loses
// nothing. The comparison itself meets Integer and Real by value (condition_eval.h), so this
// changes no answer; it gives the primary-key and index lookups, which find keys of the column's
// own kind, the key a scan would match: `id = 2.0` reads key 2, `price = 2` the bucket of 2.0.
// A number the column's type cannot take exactly (2.5 or 2^63 for an INTEGER column, 2^53 + 1
// for a REAL one, -0.0 for an INTEGER one), and any text, is compared as it is.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "sql/parser/statement.h"
#include "traits/value.h"

namespace quorvel {

class Catalog;
struct ColumnDef;
struct TableDef;

// The number `value` in the numeric column's type, when INSERT would convert it to the other
// kind without loss.
std::optional<Value> exact_column_value(const ColumnDef& column, const Value& value);

// A table a statement reads, under the name its columns are qualified with.
struct ConditionTable {
    std::string_view name;
    const TableDef* def = nullptr;
};

// Converts, in place, the value of each comparison (=, <>, <, <=, >, >=) and each IN-list value
// whose column is one of the tables' columns: "t.c" names table t; a bare "c" the one table that
// has such a column (with one table, any qualifier names it). Subqueries are left to their own
// statements. The walk is iterative: AND/OR chains may be long.
void convert_condition_literals(Condition& where, std::span<const ConditionTable> tables);
// The column whose type convert_condition_literals converts a comparison leaf's value, or an IN
// list's values, to; nullptr when it converts none (or `node` is neither).
const ColumnDef* literal_target(const Condition& node, std::span<const ConditionTable> tables);
// That conversion of one value compared with `column`.
void convert_literal(const ColumnDef& column, Value& value);

// The WHERE of a statement over the stored table `table` (and `joined`, when not empty),
// converted in place; names that are no stored table convert nothing.
void convert_where_literals(const Catalog& catalog, std::optional<Condition>& where, std::string_view table,
                            std::string_view joined = {});

}  // namespace quorvel
