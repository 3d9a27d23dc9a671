#include "sql/executor/key_access.h"

#include <algorithm>
#include <limits>
#include <string>

#include "btree/btree.h"
#include "btree/walk.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/bucket_scan.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/index_postings.h"
#include "sql/executor/planner.h"
#include "traits/text.h"

namespace quorvel {

namespace {

constexpr int64_t kMinKey = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxKey = std::numeric_limits<int64_t>::max();

// Unsigned numbers mapped onto the signed keys in the same order, so a bisection can halve them.
int64_t from_ordered(uint64_t u) { return static_cast<int64_t>(u ^ (uint64_t{1} << 63)); }
uint64_t to_ordered(int64_t k) { return static_cast<uint64_t>(k) ^ (uint64_t{1} << 63); }

struct KeyInterval {
    int64_t lo = kMinKey;
    int64_t hi = kMaxKey;

    bool empty() const { return lo > hi; }
    void intersect(const KeyInterval& o) {
        lo = std::max(lo, o.lo);
        hi = std::min(hi, o.hi);
    }
};

// The keys k for which the comparison `column op bound` holds on a row whose key is the Integer
// k. Ordering against a fixed value is monotone in k, so the interval's end is found by bisection,
// each step evaluating the comparison just as a scan evaluates it on a row.
KeyInterval comparison_interval(std::string_view column, CompareOp op, const Value& bound) {
    ResolvedCondition probe;
    probe.add_leaf(WhereCondition{std::string(column), op, bound});
    Row row(make_column_list({std::string(column)}), {Value::integer(0)});
    probe.bind(row.columns);
    auto holds = [&](uint64_t u) {
        row.values[0] = Value::integer(from_ordered(u));
        return probe.eval(row, nullptr);
    };
    KeyInterval out;
    const bool rising = op == CompareOp::GreaterThan || op == CompareOp::GreaterOrEqual;
    // The end lies next to a number's own value: two or three tests find it there, and the
    // bisection only runs when they do not.
    std::optional<uint64_t> near;
    if (bound.is_integer()) {
        near = to_ordered(bound.integer_value());
    } else if (bound.is_real() && bound.real_value() >= -9.2e18 && bound.real_value() <= 9.2e18) {
        near = to_ordered(static_cast<int64_t>(bound.real_value()));
    }
    // Whether `u` is the first key that holds (rising) or the last one (falling).
    auto is_end = [&](uint64_t u) {
        if (!holds(u)) return false;
        if (rising) return u == 0 || !holds(u - 1);
        return u == UINT64_MAX || !holds(u + 1);
    };
    if (near) {
        const uint64_t next = rising ? *near + 1 : *near - 1;
        const bool wraps = rising ? *near == UINT64_MAX : *near == 0;
        for (uint64_t u : {*near, next}) {
            if (u == next && wraps) break;
            if (!is_end(u)) continue;
            (rising ? out.lo : out.hi) = from_ordered(u);
            return out;
        }
    }
    uint64_t lo = 0, hi = UINT64_MAX;
    if (rising) {
        // False up to some key, true from it on: the first key that holds.
        if (!holds(hi)) return KeyInterval{kMaxKey, kMinKey};
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (holds(mid)) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        out.lo = from_ordered(lo);
    } else {
        // True up to some key, false after it: the last key that holds.
        if (!holds(lo)) return KeyInterval{kMaxKey, kMinKey};
        while (lo < hi) {
            const uint64_t mid = hi - (hi - lo) / 2;
            if (holds(mid)) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        out.hi = from_ordered(lo);
    }
    return out;
}

bool is_range_op(CompareOp op) {
    return op == CompareOp::GreaterThan || op == CompareOp::GreaterOrEqual || op == CompareOp::LessThan ||
           op == CompareOp::LessOrEqual;
}

}  // namespace

std::optional<size_t> integer_primary_key(const TableDef& def) {
    for (size_t i = 0; i < def.columns.size(); ++i) {
        if (def.columns[i].primary_key) {
            if (def.columns[i].data_type.kind == DataType::Kind::Integer) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

KeyAccess primary_key_access(const ResolvedCondition& where, const TableDef& def) {
    KeyAccess access;
    const std::optional<size_t> pk = integer_primary_key(def);
    if (!pk) return access;
    const std::string& name = def.columns[*pk].name;

    KeyInterval interval;
    bool narrowed = false;
    const std::vector<Value>* list = nullptr;
    for (const ResolvedCondition::Conjunct& c : where.conjuncts()) {
        if (!ascii_iequals(c.column, name)) continue;
        if (c.list != nullptr) {
            if (c.negated || list != nullptr) continue;
            // A list of Integers (Nulls match nothing) names its keys; another kind of value is
            // left to the scan's comparison.
            const bool integers = std::all_of(c.list->begin(), c.list->end(),
                                              [](const Value& v) { return v.is_integer() || v.is_null(); });
            if (integers) list = c.list;
            continue;
        }
        if (c.op == CompareOp::Equals && c.value->is_integer()) {
            const int64_t k = c.value->integer_value();
            interval.intersect(KeyInterval{k, k});
            narrowed = true;
        } else if (is_range_op(c.op)) {
            interval.intersect(comparison_interval(name, c.op, *c.value));
            narrowed = true;
        }
    }
    if (list != nullptr) {
        access.kind = KeyAccess::Kind::Keys;
        for (const Value& v : *list) {
            if (!v.is_integer()) continue;
            const int64_t k = v.integer_value();
            if (k >= interval.lo && k <= interval.hi) access.keys.push_back(static_cast<uint64_t>(k));
        }
        std::sort(access.keys.begin(), access.keys.end());
        access.keys.erase(std::unique(access.keys.begin(), access.keys.end()), access.keys.end());
        return access;
    }
    if (!narrowed) return access;
    if (interval.empty()) {
        access.kind = KeyAccess::Kind::Keys;
        return access;
    }
    if (interval.lo == interval.hi) {
        access.kind = KeyAccess::Kind::Keys;
        access.keys.push_back(static_cast<uint64_t>(interval.lo));
        return access;
    }
    if (interval.lo == kMinKey && interval.hi == kMaxKey) return access;
    access.kind = KeyAccess::Kind::Ranges;
    const uint64_t lo = static_cast<uint64_t>(interval.lo), hi = static_cast<uint64_t>(interval.hi);
    if (interval.lo >= 0 || interval.hi < 0) {
        access.ranges.emplace_back(lo, hi);
    } else {
        // Negative keys are stored above every positive one.
        access.ranges.emplace_back(0, hi);
        access.ranges.emplace_back(lo, UINT64_MAX);
    }
    return access;
}

std::optional<size_t> key_ranges_decide(const ResolvedCondition& where, const TableDef& def) {
    const std::optional<size_t> pk = integer_primary_key(def);
    if (!pk || where.list_count() != 0 || !where.is_conjunction()) return std::nullopt;
    const std::string& name = def.columns[*pk].name;
    for (const ResolvedCondition::Conjunct& c : where.conjuncts()) {
        if (!ascii_iequals(c.column, name) || !c.value->is_integer()) return std::nullopt;
        if (c.op != CompareOp::Equals && !is_range_op(c.op)) return std::nullopt;
    }
    return pk;
}

Result<WalkFlow> walk_key_access(Pager& pager, uint32_t root, const KeyAccess& access, const RecordVisitor& visit) {
    switch (access.kind) {
        case KeyAccess::Kind::All: return btree_walk(pager, root, visit, WalkPages::InPlace);
        case KeyAccess::Kind::Keys: {
            BtreePointReader reader(pager, root);
            for (uint64_t key : access.keys) {
                QV_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> record, reader.get(key));
                if (!record) continue;
                QV_ASSIGN_OR_RETURN(bool go_on, visit(key, *record));
                if (!go_on) return WalkFlow::Stopped;
            }
            return WalkFlow::Completed;
        }
        case KeyAccess::Kind::Ranges:
            for (const auto& [first, last] : access.ranges) {
                QV_ASSIGN_OR_RETURN(WalkFlow flow, btree_walk_range(pager, root, first, last, visit, WalkPages::InPlace));
                if (flow == WalkFlow::Stopped) return flow;
            }
            return WalkFlow::Completed;
    }
    return WalkFlow::Completed;
}

bool has_signed_zero(const Value& v) {
    if (v.is_real()) return v.real_value() == 0.0;
    if (v.is_vector())
        for (float f : v.vector_value())
            if (f == 0.0f) return true;
    return false;
}

TableStats planner_stats(const Catalog& catalog, Pager& pager, std::string_view table, std::string_view column) {
    if (const TableStats* analysed = catalog.table_stats(table)) return *analysed;
    TableStats defaults = new_table_stats(std::string(table), 100, 10);
    const TableDef* def = catalog.get_table(table);
    if (def == nullptr) return defaults;
    // Rows are deleted in runs of row ids (the oldest, the newest), which leave runs of empty
    // leaves: two descents, a quarter and three quarters of the way through, see a run over
    // either of them for its share (each page read costs every statement that plans this way,
    // so no more; a run over both makes the estimate take more). An index's buckets are keyed by
    // hashes and lose keys evenly: one descent.
    Result<TreeSizeEstimate> size = btree_estimate_size(pager, def->root_page, 2);
    if (!size.ok()) return defaults;
    uint64_t rows = size->records;
    if (rows <= defaults.row_count) {
        // Few rows, or none where the descents went while the rest of the tree may hold many
        // (a run of deletes that left all but a sliver empty): the default row count, but never
        // fewer pages than the tree has. A scan reads every page, empty or not, so a large tree
        // is not costed as a small table on a count it cannot trust.
        if (size->pages <= defaults.page_count) return defaults;
        rows = defaults.row_count;
    }
    TableStats known = new_table_stats(std::string(table), rows, size->pages);
    if (!column.empty()) {
        if (const IndexDef* index = catalog.find_index_on_column(table, column)) {
            // One bucket per distinct value, bar hash collisions.
            Result<TreeSizeEstimate> keys = btree_estimate_size(pager, index->root_page, 1);
            if (keys.ok() && keys->records > 0)
                known.distinct_counts[std::string(column)] = std::min(keys->records, rows);
        }
    }
    return known;
}

bool index_beats_scan(const Catalog& catalog, Pager& pager, std::string_view table, std::string_view column) {
    const TableStats stats = planner_stats(catalog, pager, table, column);
    const CostParams params;
    const double selectivity = selectivity_estimate(stats, column, true);
    return !(seq_scan_cost(params, stats) < index_scan_cost(params, stats, selectivity));
}

std::optional<IndexEquality> index_equality(const Catalog& catalog, Pager& pager, std::string_view table,
                                            const ResolvedCondition& where) {
    for (const ResolvedCondition::Conjunct& c : where.conjuncts()) {
        if (c.list != nullptr || c.op != CompareOp::Equals) continue;
        if (!is_indexable(*c.value) || has_signed_zero(*c.value)) continue;
        const IndexDef* index = catalog.find_index_on_column(table, c.column);
        if (index == nullptr || !index_beats_scan(catalog, pager, table, c.column)) continue;
        return IndexEquality{index, c.value};
    }
    return std::nullopt;
}

Result<std::vector<uint64_t>> index_row_ids(Pager& pager, const IndexDef& index, const Value& value) {
    // An unreadable bucket lists nothing.
    std::vector<uint64_t> ids;
    auto read = [&](std::span<const uint8_t> bucket) {
        ids = bucket_row_ids(std::string_view(reinterpret_cast<const char*>(bucket.data()), bucket.size()), value);
    };
    // A bucket held whole in its leaf cell is read there, without a copy.
    BtreePointReader buckets(pager, index.root_page);
    QV_ASSIGN_OR_RETURN(std::optional<bool> found,
                        buckets.get_local(hash_value(value), [&](std::span<const uint8_t> local, uint32_t overflow) -> Result<bool> {
        if (overflow != 0) return false;
        read(local);
        return true;
    }));
    if (!found) return ids;
    if (!*found) {
        QV_ASSIGN_OR_RETURN(std::span<const uint8_t> whole, buckets.join_chain());
        read(whole);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace quorvel
