#include "sql/executor/select_stages.h"

#include <limits>
#include <unordered_map>

#include "sql/executor/aggregate.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/expression.h"
#include "sql/executor/merge_sort.h"
#include "sql/executor/window.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

std::optional<ItemCall> cut_item_call(std::string_view item) {
    size_t open = item.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = item.rfind(')');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    ItemCall call;
    call.name = std::string(trim_white_space(unicode::to_upper(item.substr(0, open))));
    call.argument = trim_white_space(item.substr(open + 1, close - open - 1));
    return call;
}

bool rows_equal(const Row& a, const Row& b) {
    if (a.columns != b.columns && a.column_names() != b.column_names()) return false;
    if (a.values.size() != b.values.size()) return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (!a.values[i].partial_eq(b.values[i])) return false;
    return true;
}

bool rows_contain(std::span<const Row> rows, const Row& row) {
    for (const Row& r : rows)
        if (rows_equal(r, row)) return true;
    return false;
}

bool any_window_item(std::span<const std::string> items) {
    for (const std::string& item : items) {
        std::string upper(item);
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (upper.find(" OVER ") != std::string::npos || upper.find(" OVER(") != std::string::npos) return true;
    }
    return false;
}

void sort_rows_by_column(std::vector<Row>& rows, std::string_view column, bool ascending) {
    if (rows.size() < 2) return;
    // Sort positions by a key looked up once per row, then move the rows into that order.
    static const Value null_value;
    std::vector<const Value*> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Value* v = rows[i].get(column);
        keys[i] = v ? v : &null_value;
    }
    std::vector<uint32_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    stable_merge_sort(order, [&](uint32_t a, uint32_t b) {
        auto c = compare_values(*keys[a], *keys[b]);
        return ascending ? c < 0 : c > 0;
    });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (uint32_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

void sort_rows_by_order_key(std::vector<Row>& rows, const OrderByClause& order_by) {
    sort_rows_by_column(rows, order_by.column, order_by.is_ascending);
}

namespace {

// Consistent with rows_equal: equal rows hash alike (names are checked on equality only).
uint64_t distinct_hash(const Row& row) {
    ValueKeyHasher h;
    for (const Value& v : row.values) {
        if (v.is_vector()) {
            // Components compare as floats (-0 equals 0): hash the length alone.
            uint64_t meta[2] = {static_cast<uint64_t>(ValueKind::Vector), v.vector_value().size()};
            h.write(meta, sizeof meta);
        } else {
            hash_value_key(normalize_value_key(v), h);
        }
    }
    return h.finish();
}

}  // namespace

FinalPass::FinalPass(bool distinct, std::optional<uint64_t> offset, std::optional<uint64_t> limit)
    : distinct_(distinct), offset_(offset.value_or(0)), limit_(limit) {}

bool FinalPass::seen_before(const Row& row) const {
    auto [lo, hi] = seen_.equal_range(distinct_hash(row));
    for (auto it = lo; it != hi; ++it) {
        const Row& other = it->second.first ? result_[it->second.second] : skipped_rows_[it->second.second];
        if (rows_equal(other, row)) return true;
    }
    return false;
}

void FinalPass::offer(Row row) {
    if (full()) return;
    if (distinct_) {
        if (seen_before(row)) return;
        uint64_t h = distinct_hash(row);
        if (skipped_ < offset_) {
            ++skipped_;
            seen_.emplace(h, std::make_pair(false, skipped_rows_.size()));
            skipped_rows_.push_back(std::move(row));
            return;
        }
        seen_.emplace(h, std::make_pair(true, result_.size()));
    } else if (skipped_ < offset_) {
        ++skipped_;
        return;
    }
    result_.push_back(std::move(row));
}

Row aggregate_rows(std::span<const std::string> items, std::span<const Row> rows) {
    std::vector<std::string> names;
    std::vector<Value> values;
    for (const std::string& item : items) {
        const std::string_view expression = split_select_alias(item).first;
        names.push_back(item_column_name(item));
        std::optional<ItemCall> call = cut_item_call(item);
        values.push_back(call ? eval_aggregate(call->name, call->argument, rows)
                              : projection_literal(expression).value_or(Value::null()));
    }
    return Row(std::move(names), std::move(values));
}

struct GroupBuilder::Group {
    std::vector<Value> key;
    Row first;
    std::vector<std::optional<AggregateSlot>> slots;  // per item; none for a plain item
};

struct GroupBuilder::KeyIndex {
    std::unordered_map<std::vector<Value>, size_t, ValueKeysHash, ValueKeysEq> map;
    // One Integer key, the common case, needs no key vector: an Integer equals only Integers.
    std::unordered_map<int64_t, size_t> integers;
};

namespace {

// Items a group answers from a slot of its own: aggregates, and window items (whose values the
// window stage puts in later).
bool has_slot(const std::string& item) {
    return is_aggregate_item(item) || any_window_item(std::span<const std::string>(&item, 1));
}

}  // namespace

GroupBuilder::GroupBuilder(const SelectStagesInput& in) : in_(in), index_(std::make_unique<KeyIndex>()) {
    for (const std::string& item : in.select.columns)
        calls_.push_back(has_slot(item) ? cut_item_call(item) : std::nullopt);
}

GroupBuilder::~GroupBuilder() = default;

void GroupBuilder::start_group(Row first) {
    const std::vector<std::string>& by = *in_.select.group_by;
    Group g;
    // The key as found in the group's first row, not normalised.
    g.key.reserve(by.size());
    for (ptrdiff_t at : by_at_)
        g.key.push_back(at >= 0 && static_cast<size_t>(at) < first.values.size() ? first.values[static_cast<size_t>(at)]
                                                                               : Value::null());
    g.slots.reserve(calls_.size());
    for (const std::optional<ItemCall>& call : calls_) {
        if (call) {
            g.slots.emplace_back(std::in_place, call->name, call->argument);
        } else {
            g.slots.emplace_back();
        }
    }
    g.first = std::move(first);
    groups_.push_back(std::move(g));
    for (std::optional<AggregateSlot>& slot : groups_.back().slots)
        if (slot) slot->add_row(groups_.back().first);
}

GroupBuilder::Group* GroupBuilder::find_group(const Row& row) {
    if (!bound_ || bound_ != row.columns) {
        by_at_.clear();
        for (const std::string& col : *in_.select.group_by) by_at_.push_back(row.find_column(col));
        bound_ = row.columns;
    }
    if (by_at_.size() == 1 && by_at_[0] >= 0 && static_cast<size_t>(by_at_[0]) < row.values.size()) {
        if (const int64_t* k = row.values[static_cast<size_t>(by_at_[0])].if_integer()) {
            auto [it, fresh] = index_->integers.try_emplace(*k, groups_.size());
            return fresh ? nullptr : &groups_[it->second];
        }
    }
    scratch_key_.clear();
    for (ptrdiff_t at : by_at_) {
        const bool present = at >= 0 && static_cast<size_t>(at) < row.values.size();
        scratch_key_.push_back(normalize_value_key(present ? row.values[static_cast<size_t>(at)] : Value::null()));
    }
    auto it = index_->map.find(scratch_key_);
    if (it != index_->map.end()) return &groups_[it->second];
    index_->map.emplace(scratch_key_, groups_.size());
    return nullptr;
}

void GroupBuilder::add(Row row) {
    Group* g = find_group(row);
    if (!g) return start_group(std::move(row));
    for (std::optional<AggregateSlot>& slot : g->slots)
        if (slot) slot->add_row(row);
}

void GroupBuilder::add_ref(const Row& row) {
    Group* g = find_group(row);
    if (!g) return start_group(row);
    for (std::optional<AggregateSlot>& slot : g->slots)
        if (slot) slot->add_row(row);
}

std::vector<bool> GroupBuilder::columns_read(const stmt::Select& s, const ColumnList& columns) {
    const Row shape(columns, {});
    std::vector<bool> mask(columns->size(), false);
    auto mark = [&](std::string_view name) {
        const ptrdiff_t i = shape.find_column(name);
        if (i >= 0) mask[static_cast<size_t>(i)] = true;
    };
    if (s.group_by)
        for (const std::string& col : *s.group_by) mark(col);
    // SELECT * gives whole rows; any other computed item may read any column.
    if (s.columns.empty()) return std::vector<bool>(columns->size(), true);
    for (const std::string& item : s.columns) {
        if (has_slot(item)) {
            if (std::optional<ItemCall> call = cut_item_call(item)) mark(call->argument);
            continue;
        }
        const std::string_view expression = split_select_alias(item).first;
        if (expression.find('(') != std::string_view::npos) return std::vector<bool>(columns->size(), true);
        mark(expression);
    }
    return mask;
}

Result<std::vector<Row>> GroupBuilder::finish() {
    const stmt::Select& s = in_.select;
    std::vector<Row> out;
    if (s.columns.empty()) {
        // SELECT *: each group's first row.
        for (Group& g : groups_) {
            if (in_.having && !eval_condition(g.first, *in_.having, in_.registry)) continue;
            out.push_back(std::move(g.first));
        }
        return out;
    }
    // A group row answers to each item's whole text first, then to its expression and its alias,
    // so HAVING and ORDER BY find a column whichever of the three they name, and last to the
    // GROUP BY columns, which they may test unselected; the projection takes the leading values.
    std::vector<std::string> names(s.columns.begin(), s.columns.end());
    std::vector<size_t> extra_of;  // item position of each extra name
    for (size_t i = 0; i < s.columns.size(); ++i) {
        auto [expression, alias] = split_select_alias(s.columns[i]);
        if (expression != s.columns[i]) {
            names.emplace_back(expression);
            extra_of.push_back(i);
        }
        if (alias) {
            names.emplace_back(*alias);
            extra_of.push_back(i);
        }
        // And to the name its column is shown under, as a condition writes the item (0 for 0.0).
        if (std::string shown = expression_column_name(expression); shown != expression) {
            names.push_back(std::move(shown));
            extra_of.push_back(i);
        }
    }
    names.insert(names.end(), s.group_by->begin(), s.group_by->end());
    ColumnList columns = make_column_list(std::move(names));

    // Items without a slot are computed on the group's first row, which holds the group's values
    // of the grouping columns: a grouping column however written, a literal, a function of them.
    std::vector<std::string> computed_items;
    for (size_t i = 0; i < s.columns.size(); ++i)
        if (!calls_[i]) computed_items.push_back(s.columns[i]);
    Projection computed = Projection::prepare(computed_items);
    if (!groups_.empty()) computed.bind(groups_.front().first.columns);

    for (Group& g : groups_) {
        QV_ASSIGN_OR_RETURN(Row row_values, computed.apply(g.first, in_.registry));
        std::vector<Value> values;
        values.reserve(columns->size());
        size_t next = 0;
        for (size_t i = 0; i < s.columns.size(); ++i) {
            if (g.slots[i]) {
                values.push_back(g.slots[i]->finish());
            } else {
                values.push_back(std::move(row_values.values[next++]));
            }
        }
        for (size_t i : extra_of) values.push_back(values[i]);
        values.insert(values.end(), g.key.begin(), g.key.end());
        Row row(columns, std::move(values));
        if (in_.having && !eval_condition(row, *in_.having, in_.registry)) continue;
        out.push_back(std::move(row));
    }
    return out;
}

Result<std::vector<Row>> group_rows(const SelectStagesInput& in, std::vector<Row> rows) {
    GroupBuilder builder(in);
    for (Row& row : rows) builder.add(std::move(row));
    return builder.finish();
}

Result<std::vector<Row>> finish_select_rows(const SelectStagesInput& in, std::vector<Row> rows) {
    const stmt::Select& s = in.select;
    if (!s.group_by && !in.grouped && has_aggregate_item(s.columns)) {
        std::vector<Row> one;
        one.push_back(aggregate_rows(s.columns, rows));
        return one;
    }
    if (s.group_by && !in.grouped) {
        QV_ASSIGN_OR_RETURN(rows, group_rows(in, std::move(rows)));
    }

    // Window values go into the rows under their item names, before ORDER BY and projection.
    if (any_window_item(s.columns)) QV_TRY(eval_window_functions(rows, s.columns));

    if (s.order_by) sort_rows_by_order_key(rows, *s.order_by);

    FinalPass pass(s.distinct, s.offset, s.limit);
    if (rows.empty() || pass.full()) return pass.take();

    if (s.group_by && !s.columns.empty()) {
        // Group rows lead with the items' values, in item order.
        std::vector<std::string> names;
        for (const std::string& item : s.columns) names.push_back(item_column_name(item));
        const ColumnList out_columns = make_column_list(std::move(names));
        for (Row& row : rows) {
            std::vector<Value> values(std::make_move_iterator(row.values.begin()),
                                      std::make_move_iterator(row.values.begin() +
                                                              static_cast<ptrdiff_t>(out_columns->size())));
            pass.offer(Row(out_columns, std::move(values)));
            if (pass.full()) break;
        }
        return pass.take();
    }

    std::vector<std::string> items = s.columns;
    std::vector<size_t> positions;
    bool by_position = true;
    if (items.empty()) {
        // "*": the rows' own columns, each by its place. Their names are no items to evaluate
        // again: a column named 7 or COALESCE(r, 0) holds what its source computed.
        items = rows.front().column_names();
        for (size_t i = 0; i < items.size(); ++i) positions.push_back(i);
    }

    // Plain column names are copied by position; anything else is evaluated per row.
    for (size_t at = positions.size(); at < items.size(); ++at) {
        const std::string& item = items[at];
        std::optional<size_t> p;
        if (item.find('(') == std::string::npos && item.find(' ') == std::string::npos)
            p = column_position(rows.front().column_names(), item);
        if (!p) {
            by_position = false;
            break;
        }
        positions.push_back(*p);
    }

    if (by_position) {
        ColumnList out_columns = make_column_list(std::move(items));
        for (Row& row : rows) {
            std::vector<Value> values;
            values.reserve(positions.size());
            for (size_t p : positions) values.push_back(p < row.values.size() ? row.values[p] : Value::null());
            pass.offer(Row(out_columns, std::move(values)));
            if (pass.full()) break;
        }
        return pass.take();
    }
    Projection projection = Projection::prepare(items);
    for (Row& row : rows) {
        QV_ASSIGN_OR_RETURN(Row projected, projection.apply(row, in.registry));
        pass.offer(std::move(projected));
        if (pass.full()) break;
    }
    return pass.take();
}

}  // namespace quorvel
