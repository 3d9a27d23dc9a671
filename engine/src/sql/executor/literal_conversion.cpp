/*
 * Rewrites Integer and Real literals in a WHERE tree into the numeric type of the column they are
 * compared with, but only when the new value compares exactly as the old one did.
 * convert_where_literals gathers the statement's table, and a joined table when one is named, from
 * the catalog. convert_condition_literals then walks every And and Or branch. Each comparison leaf
 * or IN list whose column operand_column can resolve has its values converted in place through
 * exact_column_value. Any literal that cannot be converted exactly is left untouched.
 */
#include "sql/executor/literal_conversion.h"

#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/coercion.h"
#include "traits/number_compare.h"
#include "traits/text.h"

namespace quorvel {

namespace {

bool is_comparison(CompareOp op) {
    switch (op) {
        case CompareOp::Equals:
        case CompareOp::NotEquals:
        case CompareOp::GreaterThan:
        case CompareOp::LessThan:
        case CompareOp::GreaterOrEqual:
        case CompareOp::LessOrEqual: return true;
        default: return false;
    }
}

// The column an operand text names among the tables, or none (a call, an unknown name, a bare
// name two tables have).
const ColumnDef* operand_column(std::string_view text, std::span<const ConditionTable> tables) {
    // Empty texts and texts holding a call name no column.
    if (text.empty() || text.find('(') != std::string_view::npos) return nullptr;
    const size_t dot = text.find('.');
    const std::string_view bare = dot == std::string_view::npos ? text : text.substr(dot + 1);
    const ColumnDef* found = nullptr;
    for (const ConditionTable& t : tables) {
        if (!t.def) continue;
        // A qualifier is checked only when there are several tables. With one table, "x.id" is
        // looked up as plain "id" whatever x is.
        if (dot != std::string_view::npos && tables.size() > 1 && !ascii_iequals(text.substr(0, dot), t.name)) continue;
        const std::optional<size_t> i = t.def->column_index(bare);
        if (!i) continue;
        // A name found in two tables resolves to nothing, so its literals stay as written.
        if (found) return nullptr;  // ambiguous
        found = &t.def->columns[*i];
    }
    return found;
}

void convert_in_place(const ColumnDef& column, Value& value) {
    if (std::optional<Value> converted = exact_column_value(column, value)) value = std::move(*converted);
}

}  // namespace

std::optional<Value> exact_column_value(const ColumnDef& column, const Value& value) {
    // Numbers meet numeric columns; texts and numbers keep comparing as they are.
    const DataType::Kind type = column.data_type.kind;
    const bool numeric_column = type == DataType::Kind::Integer || type == DataType::Kind::Real;
    // Non-numeric columns, non-number values and values that already fit the column need no
    // change.
    if (!numeric_column || !(value.is_integer() || value.is_real()) || value_fits_column(column, value))
        return std::nullopt;
    Result<Value> converted = coerce_value_to_column(column, value);
    // A failed coercion keeps the literal as it was rather than failing the statement.
    if (!converted.ok()) return std::nullopt;
    // Only a conversion that changes no comparison's answer: the two must be the same number in
    // compare_integer_real's order. That refuses a large Integer a Real would round, a Real INSERT
    // saturates (2^63 and above), and -0.0, which the Integer 0 would lift above -0.0.
    const bool same = value.is_integer()
                          ? compare_integer_real(value.integer_value(), converted->real_value()) == 0
                          : compare_integer_real(converted->integer_value(), value.real_value()) == 0;
    // If an Integer 3 on a Real column becomes 3.0, the two compare equal and the Real is kept.
    // Any pair that compares unequal keeps the original.
    if (!same) return std::nullopt;
    return std::move(*converted);
}

const ColumnDef* literal_target(const Condition& node, std::span<const ConditionTable> tables) {
    if (const auto* leaf = node.get_if<WhereCondition>())
        return is_comparison(leaf->op) ? operand_column(leaf->column, tables) : nullptr;
    if (const auto* list = node.get_if<Condition::InList>()) return operand_column(list->column, tables);
    return nullptr;
}

void convert_literal(const ColumnDef& column, Value& value) { convert_in_place(column, value); }

void convert_condition_literals(Condition& where, std::span<const ConditionTable> tables) {
    // The explicit stack lets deep And/Or trees be walked without recursion. Nodes are converted
    // independently, so visiting order does not matter.
    std::vector<Condition*> pending{&where};
    while (!pending.empty()) {
        Condition* c = pending.back();
        pending.pop_back();
        if (auto* leaf = c->get_if<WhereCondition>()) {
            if (const ColumnDef* column = literal_target(*c, tables)) convert_in_place(*column, leaf->value);
        } else if (auto* list = c->get_if<Condition::InList>()) {
            if (const ColumnDef* column = literal_target(*c, tables))
                for (Value& v : list->values) convert_in_place(*column, v);
        } else if (auto* both = c->get_if<Condition::And>()) {
            if (both->left) pending.push_back(both->left.get());
            if (both->right) pending.push_back(both->right.get());
        } else if (auto* either = c->get_if<Condition::Or>()) {
            if (either->left) pending.push_back(either->left.get());
            if (either->right) pending.push_back(either->right.get());
        }
    }
}

void convert_where_literals(const Catalog& catalog, std::optional<Condition>& where, std::string_view table,
                            std::string_view joined) {
    // Without a WHERE there is nothing to convert.
    if (!where) return;
    std::vector<ConditionTable> tables{{table, catalog.get_table(table)}};
    // A table the catalog lacks yields a null def, which operand_column skips.
    if (!joined.empty()) tables.push_back({joined, catalog.get_table(joined)});
    convert_condition_literals(*where, tables);
}

}  // namespace quorvel
