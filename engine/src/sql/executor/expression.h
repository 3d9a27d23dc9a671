// Expression texts: select items, RETURNING items, function arguments and condition operands
// arrive as texts and are evaluated against one row at a time.
//
// A text is analysed once (`Expression::prepare`) into what it is (a constant, a function call
// or a name) and then evaluated for each row without scanning it again. The free functions
// prepare and evaluate in one step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "traits/error.h"
#include "traits/integer_text.h"
#include "traits/row.h"
#include "traits/value.h"

namespace quorvel {

class FunctionRegistry;
class FunctionCall;

// Nesting of function calls inside one text is bounded: the texts come from users.
inline constexpr uint32_t kMaxExpressionDepth = 200;

// Trimmed, without one enclosing pair of single or double quotes (no '' replacement).
std::string_view unquote_text(std::string_view text);

class Expression {
public:
    // Never fails: what cannot be evaluated (a call nested too deeply) fails in eval.
    static Expression prepare(std::string_view text, uint32_t depth = 0);

    Result<Value> eval(const Row& row, const FunctionRegistry* registry) const;

    // The value when the text is a literal (quoted text, NULL, TRUE, FALSE, a number).
    const Value* constant() const { return form_ == Form::Constant ? &constant_ : nullptr; }

private:
    enum class Form : uint8_t { Constant, Call, Name };
    Form form_ = Form::Constant;
    Value constant_;
    std::shared_ptr<const FunctionCall> call_;
    std::string text_;  // trimmed: the name looked up, else the value itself
};

Result<Value> eval_expression_text(const Row& row, std::string_view text, const FunctionRegistry* registry);

// (expression, alias): cut at the last " AS " (ASCII case ignored); an empty alias is none.
std::pair<std::string_view, std::optional<std::string_view>> split_select_alias(std::string_view item);

// The name a column takes from an item's expression: the text itself, save that whole float
// literals, which select lists write with ".0" so that they stay Real, are named without it
// (2.0 and COALESCE(r, 0.0) name the columns 2 and COALESCE(r, 0)).
std::string expression_column_name(std::string_view expression);
// An item's column name: its alias, else `expression_column_name` of its expression.
std::string item_column_name(std::string_view item);

// The value of a select item's expression (alias cut off) that is a literal in a projection: a
// single-quoted text, a number or NULL.
std::optional<Value> projection_literal(std::string_view expression);

// A bracketed literal ([1, 2]; unreadable pieces dropped) or a Vector column.
Result<std::vector<float>> resolve_vector_argument(const Row& row, std::string_view text);

// A select or RETURNING list analysed once; every projected row shares one column list.
class Projection {
public:
    static Projection prepare(std::span<const std::string> items);

    // Finds the plain column items' positions in rows of this column list once, so apply reads
    // them in place; rows of another list are still resolved by name.
    void bind(const ColumnList& shape);
    Result<Row> apply(const Row& row, const FunctionRegistry* registry) const;
    // As apply, taking the row's values over when the items are exactly the bound columns in
    // their order (SELECT * and its spelled-out form), so nothing is copied.
    Result<Row> apply(Row&& row, const FunctionRegistry* registry) const;
    const ColumnList& columns() const { return columns_; }

private:
    struct Item {
        std::string expression;
        std::string whole;  // the item as written, alias included
        std::shared_ptr<const FunctionCall> call;
        std::optional<Value> constant;
        ptrdiff_t position = -1;  // in rows of `bound_`
    };
    std::vector<Item> items_;
    ColumnList columns_;
    ColumnList bound_;
    bool whole_rows_ = false;  // the items are the bound columns, each once, in order
};

Result<Row> project_row(const Row& row, std::span<const std::string> items, const FunctionRegistry* registry);

}  // namespace quorvel
