/*
 * Evaluates window-function select items by reading their text: parse_window_item splits each item
 * into function, argument, PARTITION BY columns and one ORDER BY column with its direction.
 * eval_window_functions groups row indices by byte keys from append_key, then stable-sorts each
 * group on the ORDER BY column. compute turns each group into one value per position. The values
 * go back by original row index under the expression, the whole item and the alias, so the rows
 * keep their order.
 */
#include "sql/executor/window.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "sql/executor/expression.h"
#include "sql/executor/merge_sort.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Folds only a–z and leaves every other byte, UTF-8 included, as it is. The result therefore has
// the input's length, so byte offsets found in it also hold for the original text.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Position of `needle` in `hay`, ASCII case ignored; npos when absent. Needles are upper-case.
size_t ifind(std::string_view hay, std::string_view needle) {
    return std::string_view(ascii_upper(hay)).find(needle);
}

// "+"? digits, fitting 64 bits unsigned; anything else is unreadable.
std::optional<uint64_t> read_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The text between the first "(" and the last ")", or nothing when they are missing or misplaced.
std::optional<std::string_view> between_parens(std::string_view s, size_t* open_at = nullptr) {
    const size_t open = s.find('(');
    const size_t close = s.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
    if (open_at) *open_at = open;
    return s.substr(open + 1, close - open - 1);
}

// expression is the item without its alias and whole is the item as given; both, and the alias,
// become result column names. n holds the NTILE bucket count or the LAG/LEAD offset.
struct WindowItem {
    std::string expression;
    std::string whole;
    std::optional<std::string> alias;
    std::string function;
    std::string column;  // the argument column (or the whole argument)
    uint64_t n = 1;
    std::vector<std::string> partition_by;
    std::optional<std::string> order_by;
    bool ascending = true;
};

// Needs OVER with a space before it. The position found in the upper-case copy indexes expr
// directly, because folding keeps lengths. Gives nothing when OVER or either pair of parentheses
// is missing.
std::optional<WindowItem> parse_window_item(const std::string& item) {
    const auto [expr, alias] = split_select_alias(item);
    const std::string upper = ascii_upper(expr);
    size_t v = upper.find(" OVER ");
    if (v == std::string::npos) v = upper.find(" OVER(");
    if (v == std::string::npos) return std::nullopt;

    WindowItem w;
    w.expression = std::string(expr);
    w.whole = item;
    if (alias) w.alias = std::string(*alias);

    const std::string_view call = trim_white_space(expr.substr(0, v));
    size_t open = 0;
    const auto args = between_parens(call, &open);
    if (!args) return std::nullopt;
    w.function = ascii_upper(trim_white_space(call.substr(0, open)));
    const std::string_view arg = trim_white_space(*args);

    // A bucket count of 0, or one that cannot be read, becomes 1.
    if (w.function == "NTILE") {
        const auto n = read_count(arg);
        w.n = n && *n != 0 ? *n : 1;
        w.column = std::string(arg);
    } else if (w.function == "LAG" || w.function == "LEAD") {
        const size_t comma = arg.find(',');
        if (comma == std::string_view::npos) {
            w.column = std::string(arg);
        } else {
            w.column = std::string(trim_white_space(arg.substr(0, comma)));
            w.n = read_count(trim_white_space(arg.substr(comma + 1))).value_or(1);
        }
    } else {
        w.column = std::string(arg);
    }

    // The window spec is the text between the first "(" after OVER and the last ")" of the
    // expression.
    const auto spec_text = between_parens(expr.substr(v));
    if (!spec_text) return std::nullopt;
    const std::string_view spec = trim_white_space(*spec_text);

    // 12 and 8 are the lengths of "PARTITION BY" and "ORDER BY". The list stops where ORDER BY
    // starts and splits on commas, dropping empty pieces: "PARTITION BY a, b ORDER BY c" gives {a,
    // b}.
    if (const size_t p = ifind(spec, "PARTITION BY"); p != std::string_view::npos) {
        std::string_view rest = trim_white_space(spec.substr(p + 12));
        if (const size_t o = ifind(rest, "ORDER BY"); o != std::string_view::npos) rest = rest.substr(0, o);
        while (true) {
            const size_t comma = rest.find(',');
            const std::string_view piece = trim_white_space(rest.substr(0, comma));
            if (!piece.empty()) w.partition_by.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Reads at most two words. The first names the column, and the second makes the order
    // descending only when it is DESC in any letter case.
    if (const size_t o = ifind(spec, "ORDER BY"); o != std::string_view::npos) {
        const std::string_view rest = trim_white_space(spec.substr(o + 8));
        std::vector<std::string_view> words;
        size_t i = 0;
        while (i < rest.size() && words.size() < 2) {
            while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
            const size_t start = i;
            while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
            if (i > start) words.push_back(rest.substr(start, i - start));
        }
        if (!words.empty()) {
            w.order_by = std::string(words[0]);
            w.ascending = !(words.size() > 1 && ascii_iequals(words[1], "desc"));
        }
    }
    return w;
}

// A column's value in a row (first column matching by name), nullptr when the row lacks it.
const Value* lookup(const Row& row, const std::string& name) { return row.get(name); }

// Bytes that are equal exactly when two partition keys hold the same kinds and payloads: Reals
// and Vector components by bit pattern, every NaN alike.
void append_key(std::string& key, const Value* v) {
    // Writes the kind byte first, then the payload. Text and blobs carry a length prefix so keys
    // of several columns cannot run together: ("ab","c") and ("a","bc") differ. Reals go in as 8
    // raw bytes, so 0.0 and -0.0 fall into different partitions.
    auto put = [&key](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
    auto put_u64 = [&put](uint64_t x) { put(&x, 8); };
    auto put_float = [&put](double d, bool wide) {
        if (std::isnan(d)) {
            put("N", 1);
        } else if (wide) {
            put(&d, 8);
        } else {
            const float f = static_cast<float>(d);
            put(&f, 4);
        }
    };
    // A column that the row lacks gets the same key as Null.
    const ValueKind kind = v ? v->kind() : ValueKind::Null;
    key.push_back(static_cast<char>(kind));
    if (!v) return;
    switch (kind) {
        case ValueKind::Null: break;
        case ValueKind::Integer: put_u64(static_cast<uint64_t>(v->integer_value())); break;
        case ValueKind::Real: put_float(v->real_value(), true); break;
        case ValueKind::Text:
            put_u64(v->text_value().size());
            key += v->text_value();
            break;
        case ValueKind::Blob:
            put_u64(v->blob_value().size());
            put(v->blob_value().data(), v->blob_value().size());
            break;
        case ValueKind::Vector:
            put_u64(v->vector_value().size());
            for (float f : v->vector_value()) put_float(f, false);
            break;
    }
}

Value null_or_copy(const Value* v) { return v ? *v : Value(); }

// One value per position of an ordered partition.
std::vector<Value> compute(const WindowItem& w, const std::vector<Row>& rows, const std::vector<size_t>& part) {
    const size_t count = part.size();
    std::vector<Value> out(count);
    const std::string& f = w.function;
    const bool ordered = w.order_by.has_value();

    // Without ORDER BY, RANK and DENSE_RANK just number the rows like ROW_NUMBER.
    if (f == "ROW_NUMBER" || ((f == "RANK" || f == "DENSE_RANK") && !ordered)) {
        for (size_t i = 0; i < count; ++i) out[i] = Value::integer(static_cast<int64_t>(i + 1));
    } else if (f == "RANK" || f == "DENSE_RANK") {
        const bool dense = f == "DENSE_RANK";
        int64_t rank = 1;
        const Value null;
        const Value* prev = nullptr;
        for (size_t i = 0; i < count; ++i) {
            const Value* cur = lookup(rows[part[i]], *w.order_by);
            if (!cur) cur = &null;
            if (i > 0 && !cur->partial_eq(*prev)) rank = dense ? rank + 1 : static_cast<int64_t>(i + 1);
            out[i] = Value::integer(rank);
            prev = cur;
        }
    } else if (f == "NTILE") {
        for (size_t i = 0; i < count; ++i) {
            const uint64_t q = (static_cast<uint64_t>(i) * w.n) / count;
            out[i] = Value::integer(static_cast<int64_t>(q + 1));
        }
    } else if (f == "LAG" || f == "LEAD") {
        const bool lag = f == "LAG";
        for (size_t i = 0; i < count; ++i) {
            // Positions whose partner falls outside the partition stay Null. LEAD tests n >= count
            // - i rather than i + n >= count, so a huge offset cannot overflow.
            if (lag ? i < w.n : w.n >= count - i) continue;
            const size_t j = lag ? i - w.n : i + w.n;
            out[i] = null_or_copy(lookup(rows[part[j]], w.column));
        }
    } else if (f == "COUNT") {
        uint64_t n = count;
        // "*", "1" or an empty argument counts every row; any other argument counts only present,
        // non-null values. Each position gets the whole partition's count, with or without ORDER
        // BY.
        if (!(w.column == "*" || w.column == "1" || w.column.empty())) {
            n = 0;
            for (size_t r : part) {
                const Value* v = lookup(rows[r], w.column);
                if (v && !v->is_null()) ++n;
            }
        }
        for (Value& v : out) v = Value::integer(static_cast<int64_t>(n));
    } else if (f == "SUM" || f == "AVG") {
        // Integers go into a wrapping unsigned total and into the double sum; non-numeric values
        // are skipped. SUM is Real if any Real was seen, and Integer 0 when there are no numbers.
        // AVG is Real (1 and 2 give 1.5), or Null when there are no numbers.
        uint64_t int_sum = 0;
        double real_sum = 0.0;
        bool any_real = false;
        uint64_t numbers = 0;
        for (size_t r : part) {
            const Value* v = lookup(rows[r], w.column);
            if (!v) continue;
            if (v->is_integer()) {
                int_sum += static_cast<uint64_t>(v->integer_value());
                real_sum += static_cast<double>(v->integer_value());
                ++numbers;
            } else if (v->is_real()) {
                real_sum += v->real_value();
                any_real = true;
                ++numbers;
            }
        }
        Value result;
        if (f == "SUM") {
            result = any_real ? Value::real(real_sum) : Value::integer(static_cast<int64_t>(int_sum));
        } else if (numbers > 0) {
            result = Value::real(real_sum / static_cast<double>(numbers));
        }
        for (Value& v : out) v = result;
    } else if (f == "MIN" || f == "MAX") {
        // Nulls are skipped, and a strict comparison keeps the first of equal extremes. When every
        // value is Null, the result is Null.
        const bool min = f == "MIN";
        const Value* best = nullptr;
        for (size_t r : part) {
            const Value* v = lookup(rows[r], w.column);
            if (!v || v->is_null()) continue;
            if (!best) {
                best = v;
                continue;
            }
            const auto c = compare_values(*v, *best);
            if (min ? c < 0 : c > 0) best = v;
        }
        for (Value& v : out) v = null_or_copy(best);
    }
    // Any other function name leaves Null.
    return out;
}

}  // namespace

Status eval_window_functions(std::vector<Row>& rows, std::span<const std::string> items) {
    if (rows.empty()) return ok_status();
    for (const std::string& item : items) {
        const std::optional<WindowItem> parsed = parse_window_item(item);
        if (!parsed) continue;
        const WindowItem& w = *parsed;

        // Partitions in order of first appearance; rows within one keep their list order.
        std::vector<std::vector<size_t>> partitions;
        // Without PARTITION BY every key is empty, so all rows form one partition.
        std::unordered_map<std::string, size_t> by_key;
        std::string key;
        for (size_t r = 0; r < rows.size(); ++r) {
            key.clear();
            for (const std::string& col : w.partition_by) append_key(key, lookup(rows[r], col));
            const auto [it, fresh] = by_key.try_emplace(key, partitions.size());
            if (fresh) partitions.emplace_back();
            partitions[it->second].push_back(r);
        }

        std::vector<Value> values(rows.size());
        for (std::vector<size_t>& part : partitions) {
            if (w.order_by) {
                const Value null;
                auto order_value = [&](size_t r) -> const Value& {
                    const Value* v = lookup(rows[r], *w.order_by);
                    return v ? *v : null;
                };
                const bool asc = w.ascending;
                // Sorts row indices, not rows. DESC compares with c > 0 instead of reversing, so
                // equal values keep list order in both directions.
                stable_merge_sort(part, [&](size_t a, size_t b) {
                    const auto c = compare_values(order_value(a), order_value(b));
                    return asc ? c < 0 : c > 0;
                });
            }
            std::vector<Value> computed = compute(w, rows, part);
            for (size_t i = 0; i < part.size(); ++i) values[part[i]] = std::move(computed[i]);
        }

        for (size_t r = 0; r < rows.size(); ++r) {
            rows[r].set(w.expression, values[r]);
            rows[r].set(w.whole, values[r]);
            // The alias takes the moved value, so this step must come after the two copies.
            if (w.alias) rows[r].set(*w.alias, std::move(values[r]));
        }
    }
    return ok_status();
}

}  // namespace quorvel
