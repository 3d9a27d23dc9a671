/*
 * Turns expression texts into values for one row at a time. Expression::prepare reads a text once
 * as a constant, a function call or a name, and eval then yields the constant, the call's result,
 * the row's column or the text itself. Projection does the same for a whole select list: prepare
 * cuts the aliases and names the output columns, bind records column positions for one column
 * list, and apply builds each output row, taking the values over when the list is exactly the
 * bound columns. project_row keeps the last Projection prepared on each thread, keyed by the item
 * texts.
 */
#include "sql/executor/expression.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "sql/executor/function_call.h"
#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Both ends the same quote character; a lone quote character counts.
bool is_quoted(std::string_view t) {
    return !t.empty() && (t.front() == '\'' || t.front() == '"') && t.back() == t.front();
}

// The literal inside a quoted text: outer quotes dropped, '' read as one quote.
std::string quoted_literal(std::string_view t) {
    // A lone quote has no inner part and keeps itself, so prepare("'") yields the text "'".
    std::string_view inner = t.size() >= 2 ? t.substr(1, t.size() - 2) : t;
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        // Only doubled single quotes collapse: 'it''s' gives it's, while "a""b" gives a""b.
        if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
}

}  // namespace

std::string_view unquote_text(std::string_view text) {
    std::string_view t = trim_white_space(text);
    // Unlike quoted_literal, doubled quotes stay as written: 'it''s' gives it''s.
    if (t.size() >= 2 && is_quoted(t)) return t.substr(1, t.size() - 2);
    return t;
}

// ---- Expression ----

Expression Expression::prepare(std::string_view text, uint32_t depth) {
    Expression e;
    std::string_view t = trim_white_space(text);
    // An empty or all-blank text keeps the default Constant form with a Null value.
    if (t.empty()) return e;  // Null
    if (is_quoted(t)) {
        e.constant_ = Value::text(quoted_literal(t));
        return e;
    }
    if (ascii_iequals(t, "NULL")) return e;
    if (ascii_iequals(t, "TRUE") || ascii_iequals(t, "FALSE")) {
        e.constant_ = Value::integer(ascii_iequals(t, "TRUE") ? 1 : 0);
        return e;
    }
    // Integers are tried before floats, so 3 stays Integer while 3.0 becomes Real.
    if (std::optional<int64_t> i = parse_integer_form(t)) {
        e.constant_ = Value::integer(*i);
        return e;
    }
    if (is_float_literal(t)) {
        e.constant_ = Value::real(decimal_to_f64(t));
        return e;
    }
    // The text is kept for calls too, so a call that yields no value can still be looked up as a
    // column named by the whole text.
    e.text_ = std::string(t);
    if (std::optional<FunctionCall> call = FunctionCall::prepare(t, depth)) {
        e.form_ = Form::Call;
        e.call_ = std::make_shared<const FunctionCall>(std::move(*call));
    } else {
        e.form_ = Form::Name;
    }
    return e;
}

Result<Value> Expression::eval(const Row& row, const FunctionRegistry* registry) const {
    if (form_ == Form::Constant) return constant_;
    if (form_ == Form::Call) {
        // An error from the call is returned at once; an empty result falls through to the name
        // lookups below.
        QV_ASSIGN_OR_RETURN(std::optional<Value> v, call_->eval(row, registry));
        if (v) return std::move(*v);
    }
    // The exact column name is tried first, then the row's broader resolve.
    if (const Value* found = row.get(text_)) return *found;
    if (std::optional<Value> found = row.resolve(text_)) return std::move(*found);
    // An unknown bare word foo evaluates to the Text "foo" rather than to an error.
    return Value::text(text_);  // a name that is no column stands for itself
}

Result<Value> eval_expression_text(const Row& row, std::string_view text, const FunctionRegistry* registry) {
    // The text is prepared anew on every call; code that evaluates the same text for many rows
    // prepares one Expression and reuses it.
    return Expression::prepare(text).eval(row, registry);
}

// ---- aliases, vectors, projection ----

std::optional<Value> projection_literal(std::string_view expression) {
    // TRUE, FALSE and double-quoted texts are looked up as names.
    const bool single_quoted = !expression.empty() && expression.front() == '\'' && expression.back() == '\'';
    // Anything outside these forms gets no constant and is left to the call and name lookups in
    // Projection::apply.
    if (!single_quoted && !is_float_literal(expression) && !ascii_iequals(expression, "null")) return std::nullopt;
    const Expression e = Expression::prepare(expression);
    return e.constant() ? std::optional<Value>(*e.constant()) : std::nullopt;
}

std::string expression_column_name(std::string_view expression) {
    std::string out(expression);
    // With no ".0" anywhere nothing can be stripped, so the text is returned unchanged.
    if (expression.find(".0") == std::string_view::npos) return out;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // A character that may continue a name or a number: a digit there is no number of its own.
    auto is_word = [&](char c) {
        // OR-ing 0x20 folds ASCII capitals to lower case, so one range test covers both.
        const char lower = static_cast<char>(c | 0x20);
        return is_digit(c) || c == '_' || c == '.' || (lower >= 'a' && lower <= 'z') ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    out.clear();
    bool quoted = false;
    int brackets = 0;  // a vector's elements are float texts of their own
    for (size_t i = 0; i < expression.size();) {
        const char c = expression[i];
        // Every single quote toggles the state, so the '' inside 'a''b' closes and reopens the
        // text, and its contents are copied untouched.
        if (c == '\'') quoted = !quoted;
        if (!quoted && c == '[') ++brackets;
        if (!quoted && c == ']' && brackets > 0) --brackets;
        // Digits that follow a word character belong to a name, so r2.0 and col1.0 are copied
        // unchanged.
        if (quoted || brackets > 0 || !is_digit(c) || (i > 0 && is_word(expression[i - 1]))) {
            out += c;
            ++i;
            continue;
        }
        // A number that starts here: its digits, then ".0" that ends it is the Real marker.
        size_t end = i;
        while (end < expression.size() && is_digit(expression[end])) ++end;
        out.append(expression.substr(i, end - i));
        // The marker is dropped only when nothing word-like follows it: 2.0 gives 2, while in 2.05
        // the following 5 keeps the digits and the rest is copied, giving 2.05; 1.00 also stays
        // 1.00.
        if (expression.substr(end, 2) == ".0" && (end + 2 == expression.size() || !is_word(expression[end + 2]))) {
            end += 2;
        }
        i = end;
    }
    return out;
}

std::string item_column_name(std::string_view item) {
    auto [expression, alias] = split_select_alias(item);
    return alias ? std::string(*alias) : expression_column_name(expression);
}

std::pair<std::string_view, std::optional<std::string_view>> split_select_alias(std::string_view item) {
    std::string_view t = trim_white_space(item);
    // The scan starts where " AS " last fits and moves left, so the last one wins: a AS b AS c
    // gives (a AS b, c). Texts shorter than four characters are never split, and only plain spaces
    // count around AS.
    for (size_t i = t.size() >= 4 ? t.size() - 4 + 1 : 0; i-- > 0;) {
        if (t[i] == ' ' && t[i + 3] == ' ' && ascii_iequals(t.substr(i + 1, 2), "AS")) {
            std::string_view alias = trim_white_space(t.substr(i + 4));
            // An empty alias stops the search rather than trying an earlier AS.
            if (alias.empty()) break;
            return {trim_white_space(t.substr(0, i)), alias};
        }
    }
    return {t, std::nullopt};
}

Result<std::vector<float>> resolve_vector_argument(const Row& row, std::string_view text) {
    std::string_view t = trim_white_space(text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        std::vector<float> out;
        std::string_view inner = t.substr(1, t.size() - 2);
        size_t start = 0;
        // The <= lets the piece after the last comma be read. Empty pieces and pieces that are not
        // float literals are skipped without error, so [1.5, , x, 2.5] gives {1.5, 2.5}, and []
        // gives an empty vector.
        while (start <= inner.size()) {
            size_t comma = inner.find(',', start);
            size_t end = comma == std::string_view::npos ? inner.size() : comma;
            std::string_view piece = trim_white_space(inner.substr(start, end - start));
            if (!piece.empty() && is_float_literal(piece)) out.push_back(decimal_to_f32(piece));
            start = end + 1;
        }
        return out;
    }
    const Value* v = row.get(t);
    std::optional<Value> resolved;
    if (v == nullptr) {
        // The resolved value is held in this scope so that v can point at it.
        resolved = row.resolve(t);
        if (resolved) v = &*resolved;
    }
    if (v == nullptr) return EngineError::constraint(fmt::format("Could not resolve vector argument '{}'", t));
    // A column holding any other kind of value is an error rather than an empty vector.
    if (const Value::Vector* vec = v->if_vector()) return *vec;
    return EngineError::constraint(fmt::format("Argument '{}' is not a vector", t));
}

Projection Projection::prepare(std::span<const std::string> items) {
    Projection p;
    std::vector<std::string> names;
    names.reserve(items.size());
    p.items_.reserve(items.size());
    for (const std::string& whole : items) {
        auto [expression, alias] = split_select_alias(whole);
        Item item;
        item.expression = std::string(expression);
        item.whole = whole;
        // Both a call and a constant are recorded when present; apply tries the call first.
        if (std::optional<FunctionCall> call = FunctionCall::prepare(expression)) {
            item.call = std::make_shared<const FunctionCall>(std::move(*call));
        }
        item.constant = projection_literal(expression);
        // Column names come from the alias, or else from the ".0" rule, so an item 2.0 names its
        // column 2.
        names.push_back(alias ? std::string(*alias) : expression_column_name(expression));
        p.items_.push_back(std::move(item));
    }
    p.columns_ = make_column_list(std::move(names));
    return p;
}

void Projection::bind(const ColumnList& shape) {
    bound_ = shape;
    const Row probe(shape, {});
    // Calls and constants get no position, so apply evaluates them every time. The probe row
    // carries the column list only, to look up names.
    for (Item& item : items_) item.position = item.call || item.constant ? -1 : probe.find_column(item.expression);
    // Columns (a, b) with items a, b set whole_rows_; items b, a or a alone do not.
    whole_rows_ = shape && items_.size() == shape->size();
    for (size_t i = 0; i < items_.size() && whole_rows_; ++i)
        whole_rows_ = items_[i].position == static_cast<ptrdiff_t>(i);
}

Result<Row> Projection::apply(Row&& row, const FunctionRegistry* registry) const {
    // Anything else goes through the copying path, which still uses the bound positions when the
    // column list matches.
    if (whole_rows_ && row.columns == bound_ && row.values.size() == items_.size())
        return Row(columns_, std::move(row.values));
    return apply(static_cast<const Row&>(row), registry);
}

Result<Row> Projection::apply(const Row& row, const FunctionRegistry* registry) const {
    std::vector<Value> values;
    values.reserve(items_.size());
    // Recorded positions are trusted only for rows carrying the bound column list, and each is
    // range-checked against the row's values.
    const bool bound = bound_ && row.columns == bound_;
    for (const Item& item : items_) {
        if (bound && item.position >= 0 && static_cast<size_t>(item.position) < row.values.size()) {
            values.push_back(row.values[static_cast<size_t>(item.position)]);
            continue;
        }
        if (item.call) {
            QV_ASSIGN_OR_RETURN(std::optional<Value> v, item.call->eval(row, registry));
            if (v) {
                values.push_back(std::move(*v));
                continue;
            }
        }
        // After the constant, the item is looked up by its expression, then by the whole item text
        // including the alias, and is Null when neither resolves.
        if (item.constant) {
            values.push_back(*item.constant);
        } else if (std::optional<Value> v = row.resolve(item.expression)) {
            values.push_back(std::move(*v));
        } else if (std::optional<Value> w = row.resolve(item.whole)) {
            values.push_back(std::move(*w));
        } else {
            values.emplace_back();
        }
    }
    return Row(columns_, std::move(values));
}

Result<Row> project_row(const Row& row, std::span<const std::string> items, const FunctionRegistry* registry) {
    // Callers project row after row, and statement after statement, with the same items; the
    // preparation depends on the items alone, so the last one made on this thread is kept. The
    // local reference keeps it alive should an item's evaluation project rows of its own.
    thread_local std::vector<std::string> last_items;
    thread_local std::shared_ptr<const Projection> last;
    // Any difference in the items, including their count, prepares a new Projection. It is never
    // bound, so every item is looked up by name.
    if (!last || !std::equal(items.begin(), items.end(), last_items.begin(), last_items.end())) {
        last = std::make_shared<const Projection>(Projection::prepare(items));
        last_items.assign(items.begin(), items.end());
    }
    // Copying the pointer keeps this Projection alive even if a nested projection replaces the
    // cached one.
    const std::shared_ptr<const Projection> projection = last;
    return projection->apply(row, registry);
}

}  // namespace quorvel
