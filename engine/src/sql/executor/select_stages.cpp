#include "sql/executor/select_stages.h"

#include <algorithm>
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

FinalPass::FinalPass(bool distinct, std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                     StatementMemory* memory)
    : held_(memory), distinct_(distinct), offset_(offset.value_or(0)), limit_(limit) {}

bool FinalPass::seen_before(const Row& row) const {
    auto [lo, hi] = seen_.equal_range(distinct_hash(row));
    for (auto it = lo; it != hi; ++it) {
        const Row& other = it->second.first ? result_[it->second.second] : skipped_rows_[it->second.second];
        if (rows_equal(other, row)) return true;
    }
    return false;
}

Status FinalPass::offer(Row row) {
    if (full()) return ok_status();
    if (distinct_) {
        if (seen_before(row)) return ok_status();
        uint64_t h = distinct_hash(row);
        QV_TRY(held_.add(held_bytes_of(row) + sizeof(Row) + 64));  // and its entry in `seen_`
        if (skipped_ < offset_) {
            ++skipped_;
            seen_.emplace(h, std::make_pair(false, skipped_rows_.size()));
            skipped_rows_.push_back(std::move(row));
            return ok_status();
        }
        seen_.emplace(h, std::make_pair(true, result_.size()));
    } else if (skipped_ < offset_) {
        ++skipped_;
        return ok_status();
    } else {
        QV_TRY(held_.add_row(row));
    }
    result_.push_back(std::move(row));
    return ok_status();
}

AggregateRow::AggregateRow(std::span<const std::string> items) {
    for (const std::string& item : items) {
        const std::string_view expression = split_select_alias(item).first;
        names_.push_back(item_column_name(item));
        std::optional<ItemCall> call = cut_item_call(item);
        if (call) {
            slots_.emplace_back(std::in_place, std::move(call->name), call->argument);
            literals_.emplace_back();
        } else {
            slots_.emplace_back();
            literals_.push_back(projection_literal(expression).value_or(Value::null()));
        }
    }
}

void AggregateRow::add(const Row& row) {
    for (std::optional<AggregateSlot>& slot : slots_)
        if (slot) slot->add_row(row);
}

Row AggregateRow::finish() const {
    std::vector<Value> values;
    values.reserve(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) values.push_back(slots_[i] ? slots_[i]->finish() : literals_[i]);
    return Row(names_, std::move(values));
}

Row aggregate_rows(std::span<const std::string> items, std::span<const Row> rows) {
    AggregateRow aggregate(items);
    for (const Row& row : rows) aggregate.add(row);
    return aggregate.finish();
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

GroupBuilder::GroupBuilder(const SelectStagesInput& in)
    : in_(in), held_(in.memory), index_(std::make_unique<KeyIndex>()) {
    for (const std::string& item : in.select.columns)
        calls_.push_back(has_slot(item) ? cut_item_call(item) : std::nullopt);
}

GroupBuilder::~GroupBuilder() = default;

Status GroupBuilder::start_group(Row first) {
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
    Group& added = groups_.back();
    for (std::optional<AggregateSlot>& slot : added.slots)
        if (slot) slot->add_row(added.first);
    // The group, its first row, its key (twice, with the index's copy) and its slots.
    uint64_t bytes = sizeof(Group) + held_bytes_of(added.first) + added.slots.size() * sizeof(AggregateSlot) + 64;
    for (const Value& v : added.key) bytes += 2 * held_bytes_of(v);
    return held_.add(bytes);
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

Status GroupBuilder::add(Row row) {
    Group* g = find_group(row);
    if (!g) return start_group(std::move(row));
    for (std::optional<AggregateSlot>& slot : g->slots)
        if (slot) slot->add_row(row);
    return ok_status();
}

Status GroupBuilder::add_ref(const Row& row) {
    Group* g = find_group(row);
    if (!g) return start_group(row);
    for (std::optional<AggregateSlot>& slot : g->slots)
        if (slot) slot->add_row(row);
    return ok_status();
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
    for (Row& row : rows) QV_TRY(builder.add(std::move(row)));
    return builder.finish();
}

namespace {

// How rows of one column list become output rows: plain names copied by position, anything else
// evaluated per row. Made from the first row of those that reach the projection.
struct RowProjector {
    bool by_position = true;
    std::vector<size_t> positions;
    ColumnList out_columns;
    std::optional<Projection> projection;

    RowProjector(const stmt::Select& s, const Row& first) {
        std::vector<std::string> items = s.columns;
        if (items.empty()) {
            // "*": the rows' own columns, each by its place. Their names are no items to evaluate
            // again: a column named 7 or COALESCE(r, 0) holds what its source computed.
            items = first.column_names();
            for (size_t i = 0; i < items.size(); ++i) positions.push_back(i);
        }
        for (size_t at = positions.size(); at < items.size(); ++at) {
            const std::string& item = items[at];
            std::optional<size_t> p;
            if (item.find('(') == std::string::npos && item.find(' ') == std::string::npos)
                p = column_position(first.column_names(), item);
            if (!p) {
                by_position = false;
                break;
            }
            positions.push_back(*p);
        }
        if (by_position) {
            out_columns = make_column_list(std::move(items));
        } else {
            projection = Projection::prepare(items);
        }
    }

    Result<Row> apply(const Row& row, const FunctionRegistry* registry) const {
        if (!by_position) return projection->apply(row, registry);
        std::vector<Value> values;
        values.reserve(positions.size());
        for (size_t p : positions) values.push_back(p < row.values.size() ? row.values[p] : Value::null());
        return Row(out_columns, std::move(values));
    }
};

}  // namespace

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

    FinalPass pass(s.distinct, s.offset, s.limit, in.memory);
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
            QV_TRY(pass.offer(Row(out_columns, std::move(values))));
            if (pass.full()) break;
        }
        return pass.take();
    }

    const RowProjector projector(s, rows.front());
    for (Row& row : rows) {
        QV_ASSIGN_OR_RETURN(Row projected, projector.apply(row, in.registry));
        QV_TRY(pass.offer(std::move(projected)));
        if (pass.full()) break;
    }
    return pass.take();
}

namespace {

// Whether ORDER BY keys seen so far have one order among them, so that a stable sort of any of
// their rows is the order by (key, arrival): Null with one kind, Integers and Reals counting as
// one (compare_values orders them by exact value).
class SortKeyKinds {
public:
    bool admits(const Value& key) {
        if (key.is_null()) return true;
        const ValueKind kind = key.kind() == ValueKind::Integer ? ValueKind::Real : key.kind();
        if (!kind_) kind_ = kind;
        return *kind_ == kind;
    }

private:
    std::optional<ValueKind> kind_;
};

enum class StageMode : uint8_t { Aggregate, Group, Gather, Top, DistinctSorted, Project };

// A row kept for a sort, with its key and its arrival.
struct SortedEntry {
    Value key;
    uint64_t seq = 0;
    Row row;
};

// What an entry keeps outside its slot in the list (the slot is counted with the list's block).
uint64_t outside_slot_bytes(const SortedEntry& e) {
    return held_bytes_of(e.row) - sizeof(Row) + held_bytes_of(e.key) - sizeof(Value);
}

}  // namespace

struct StreamedStages::State {
    const SelectStagesInput& in;
    StageMode mode;
    HeldBytes held;
    bool resort = false;  // the sort keys lost their one order: give the rows again, gathered

    std::optional<AggregateRow> aggregate;
    std::optional<GroupBuilder> groups;
    std::vector<Row> gathered;

    // ORDER BY: the key's position in rows of the column list seen last.
    ColumnList key_bound;
    ptrdiff_t key_at = -1;
    SortKeyKinds kinds;
    uint64_t seq = 0;
    // Top: the first `keep` rows by (key, arrival), the last of them on top of the heap.
    uint64_t keep = 0;
    std::vector<SortedEntry> heap;
    // DistinctSorted: projected rows distinct by (row, key), with a hash index.
    std::vector<SortedEntry> distinct;
    std::unordered_multimap<uint64_t, size_t> distinct_index;

    std::optional<RowProjector> projector;
    std::optional<FinalPass> pass;

    State(const SelectStagesInput& input, bool gather_every_row) : in(input), held(input.memory) {
        const stmt::Select& s = in.select;
        if (!s.group_by && !in.grouped && has_aggregate_item(s.columns)) {
            mode = StageMode::Aggregate;
            aggregate.emplace(s.columns);
        } else if (s.group_by && !in.grouped) {
            mode = StageMode::Group;
            groups.emplace(in);
        } else if (gather_every_row || any_window_item(s.columns)) {
            mode = StageMode::Gather;
        } else if (s.order_by && s.distinct) {
            mode = StageMode::DistinctSorted;
        } else if (s.order_by && s.limit && s.offset.value_or(0) <= UINT64_MAX - *s.limit) {
            mode = StageMode::Top;
            keep = s.offset.value_or(0) + *s.limit;
        } else if (s.order_by) {
            mode = StageMode::Gather;
        } else {
            mode = StageMode::Project;
            pass.emplace(s.distinct, s.offset, s.limit, in.memory);
        }
    }

    const Value& sort_key(const Row& row) {
        static const Value null_value;
        if (!key_bound || key_bound != row.columns) {
            key_at = row.find_column(in.select.order_by->column);
            key_bound = row.columns;
        }
        return key_at >= 0 && static_cast<size_t>(key_at) < row.values.size() ? row.values[static_cast<size_t>(key_at)]
                                                                              : null_value;
    }

    // Whether `a` goes ahead of `b` in the stable sort (keys of one order, see SortKeyKinds).
    bool before(const SortedEntry& a, const SortedEntry& b) const {
        const auto c = compare_values(a.key, b.key);
        if (c != 0) return in.select.order_by->is_ascending ? c < 0 : c > 0;
        return a.seq < b.seq;
    }

    // Room for one more entry in `list`, its block counted as it grows: the new block while the
    // old one is still held, then the old one let go.
    Status make_room(std::vector<SortedEntry>& list) {
        if (list.size() < list.capacity()) return ok_status();
        const size_t before = list.capacity();
        const size_t after = std::max<size_t>(1, 2 * before);
        QV_TRY(held.add(after * sizeof(SortedEntry)));
        list.reserve(after);
        held.give_back(before * sizeof(SortedEntry));
        return ok_status();
    }

    Result<bool> add_top(const Row& row, Row* owned) {
        if (keep == 0) return false;
        const Value& key = sort_key(row);
        if (!kinds.admits(key)) {
            resort = true;
            return false;
        }
        ++seq;
        auto cmp = [this](const SortedEntry& a, const SortedEntry& b) { return before(a, b); };
        if (heap.size() >= keep) {
            // Arrivals come last among equal keys: only a strictly earlier key displaces the last kept row.
            const auto c = compare_values(key, heap.front().key);
            if (!(in.select.order_by->is_ascending ? c < 0 : c > 0)) return true;
            std::pop_heap(heap.begin(), heap.end(), cmp);
            held.give_back(outside_slot_bytes(heap.back()));
            heap.pop_back();
        }
        QV_TRY(make_room(heap));
        Value kept_key = key;  // before the row is taken over
        heap.push_back(SortedEntry{std::move(kept_key), seq, owned ? std::move(*owned) : row});
        QV_TRY(held.add(outside_slot_bytes(heap.back())));
        std::push_heap(heap.begin(), heap.end(), cmp);
        return true;
    }

    Result<bool> add_distinct_sorted(const Row& row) {
        if (!projector) {
            projector.emplace(in.select, row);
            if (!projector->by_position) {
                // A projection that evaluates may fail on a row the sorted pass never reaches:
                // every row is kept and the projection runs in sorted order, as gathered.
                mode = StageMode::Gather;
                return add_gathered(Row(row));
            }
        }
        const Value& key = sort_key(row);
        if (!kinds.admits(key)) {
            resort = true;
            return false;
        }
        QV_ASSIGN_OR_RETURN(Row projected, projector->apply(row, in.registry));
        // A row equal to an earlier one with the same key sorts after it, and the final pass
        // drops it; rows that differ in either are all kept.
        ValueKeyHasher h;
        hash_value_key(key, h);
        const uint64_t hash = h.finish() ^ distinct_hash(projected);
        auto [lo, hi] = distinct_index.equal_range(hash);
        for (auto it = lo; it != hi; ++it) {
            const SortedEntry& e = distinct[it->second];
            if (e.key.kind() == key.kind() && value_key_eq(e.key, key) && rows_equal(e.row, projected)) return true;
        }
        QV_TRY(make_room(distinct));
        distinct_index.emplace(hash, distinct.size());
        distinct.push_back(SortedEntry{key, seq++, std::move(projected)});
        // The entry's parts outside its slot, and its place in the index.
        QV_TRY(held.add(outside_slot_bytes(distinct.back()) + 64));
        return true;
    }

    Result<bool> add_gathered(Row row) {
        QV_TRY(held.add_row(row));
        gathered.push_back(std::move(row));
        return true;
    }

    Result<bool> add_projected(const Row& row) {
        if (pass->full()) return false;
        if (!projector) projector.emplace(in.select, row);
        QV_ASSIGN_OR_RETURN(Row projected, projector->apply(row, in.registry));
        QV_TRY(pass->offer(std::move(projected)));
        return !pass->full();
    }

    Result<bool> add(const Row& row, Row* owned) {
        switch (mode) {
            case StageMode::Aggregate: aggregate->add(row); return true;
            case StageMode::Group:
                if (owned) {
                    QV_TRY(groups->add(std::move(*owned)));
                } else {
                    QV_TRY(groups->add_ref(row));
                }
                return true;
            case StageMode::Gather: return add_gathered(owned ? std::move(*owned) : row);
            case StageMode::Top: return add_top(row, owned);
            case StageMode::DistinctSorted: return add_distinct_sorted(row);
            case StageMode::Project: return add_projected(row);
        }
        return true;
    }

    Result<std::optional<std::vector<Row>>> finish() {
        using Out = std::optional<std::vector<Row>>;
        if (resort) return Out();
        switch (mode) {
            case StageMode::Aggregate: {
                std::vector<Row> one;
                one.push_back(aggregate->finish());
                return Out(std::move(one));
            }
            case StageMode::Group: {
                QV_ASSIGN_OR_RETURN(std::vector<Row> grouped, groups->finish());
                SelectStagesInput after = in;
                after.grouped = true;
                QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(after, std::move(grouped)));
                return Out(std::move(out));
            }
            case StageMode::Gather: {
                QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(gathered)));
                return Out(std::move(out));
            }
            case StageMode::Top: {
                std::sort(heap.begin(), heap.end(), [this](const SortedEntry& a, const SortedEntry& b) { return before(a, b); });
                std::vector<Row> rows;
                rows.reserve(heap.size());
                for (SortedEntry& e : heap) rows.push_back(std::move(e.row));
                heap.clear();
                QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(rows)));
                return Out(std::move(out));
            }
            case StageMode::DistinctSorted: {
                std::sort(distinct.begin(), distinct.end(),
                          [this](const SortedEntry& a, const SortedEntry& b) { return before(a, b); });
                // The rows moved over are counted already, as this stage's entries.
                FinalPass final_pass(true, in.select.offset, in.select.limit);
                for (SortedEntry& e : distinct) {
                    if (final_pass.full()) break;
                    QV_TRY(final_pass.offer(std::move(e.row)));
                }
                return Out(final_pass.take());
            }
            case StageMode::Project: return Out(pass->take());
        }
        return Out();
    }
};

StreamedStages::StreamedStages(const SelectStagesInput& in, bool gather_every_row)
    : state_(std::make_unique<State>(in, gather_every_row)) {}

StreamedStages::~StreamedStages() = default;

bool StreamedStages::keeps_rows() const { return state_->mode == StageMode::Gather; }

Result<bool> StreamedStages::add(const Row& row) { return state_->add(row, nullptr); }

Result<bool> StreamedStages::add(Row&& row) { return state_->add(row, &row); }

Result<std::optional<std::vector<Row>>> StreamedStages::finish() { return state_->finish(); }

}  // namespace quorvel
