#include "sql/executor/join.h"

#include <array>
#include <cmath>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/siphash.h"
#include "sql/parser/column_def.h"
#include "traits/text.h"

namespace quorvel {

namespace {

std::string_view after_first_dot(std::string_view name) {
    size_t dot = name.find('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::optional<size_t> column_index_ci(std::span<const ColumnDef> columns, std::string_view name) {
    std::string_view bare = after_first_dot(name);
    for (size_t i = 0; i < columns.size(); ++i)
        if (ascii_iequals(columns[i].name, bare)) return i;
    return std::nullopt;
}

std::pair<std::string, std::string> join_on_columns(std::string_view from_table, const JoinClause& join) {
    auto qualifier_is = [](std::string_view col, std::string_view table) {
        const size_t dot = col.find('.');
        return dot != std::string_view::npos && ascii_iequals(col.substr(0, dot), table);
    };
    if (qualifier_is(join.left_col, join.table) && qualifier_is(join.right_col, from_table) &&
        !ascii_iequals(from_table, join.table))
        return {join.right_col, join.left_col};
    return {join.left_col, join.right_col};
}

std::optional<size_t> column_index_ci(std::span<const std::string> names, std::string_view name) {
    std::string_view bare = after_first_dot(name);
    for (size_t i = 0; i < names.size(); ++i)
        if (ascii_iequals(names[i], bare)) return i;
    return std::nullopt;
}

ColumnList joined_column_names(std::string_view from_name, std::span<const std::string> left_columns,
                               std::string_view join_name, std::span<const std::string> right_columns) {
    std::vector<std::string> names;
    names.reserve(left_columns.size() + right_columns.size());
    for (const std::string& c : left_columns) names.push_back(std::string(from_name) + "." + c);
    for (const std::string& c : right_columns) names.push_back(std::string(join_name) + "." + c);
    return make_column_list(std::move(names));
}

namespace {

const Value* key_of(const Row& row, std::optional<size_t> position, std::string_view text) {
    if (position) return *position < row.values.size() ? &row.values[*position] : nullptr;
    return row.get(text);
}

const int64_t* integer_key(const Row& row, std::optional<size_t> position) {
    if (!position || *position >= row.values.size()) return nullptr;
    return row.values[*position].if_integer();
}

Row joined(const JoinSides& s, const Row* left, const Row* right) {
    Row row(s.columns, {});
    fill_joined_row(s, left, right, row);
    return row;
}

// Per-process keys, so that key collisions cannot be planned from outside.
const std::array<uint64_t, 2>& join_hash_keys() {
    static const std::array<uint64_t, 2> keys = [] {
        std::array<uint64_t, 2> k{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
        (void)platform::default_platform().secure_random(reinterpret_cast<uint8_t*>(k.data()), sizeof k);
        return k;
    }();
    return keys;
}

struct ByteSink {
    std::string bytes;
    void write(const void* data, size_t n) { bytes.append(static_cast<const char*>(data), n); }
};

struct ValueKeyHash {
    size_t operator()(const Value& v) const {
        ByteSink sink;
        hash_value_key(v, sink);
        const auto& k = join_hash_keys();
        return static_cast<size_t>(platform::siphash13(
            k[0], k[1], reinterpret_cast<const uint8_t*>(sink.bytes.data()), sink.bytes.size()));
    }
};
struct ValueKeyEq {
    bool operator()(const Value& a, const Value& b) const { return value_key_eq(a, b); }
};

struct IntegerKeyHash {
    size_t operator()(int64_t key) const {
        uint64_t h = static_cast<uint64_t>(key) ^ 0x517cc1b727220a95ULL;
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebULL;
        h ^= h >> 31;
        return static_cast<size_t>(h);
    }
};

// A key that `=` never holds for: Null, a NaN, or a vector with a NaN component. Past these,
// equal normalised keys are exactly the keys that `=` finds equal.
bool joins_nothing(const Value& k) {
    if (k.is_null()) return true;
    if (k.is_real()) return std::isnan(k.real_value());
    if (k.is_vector())
        for (float f : k.vector_value())
            if (std::isnan(f)) return true;
    return false;
}

// Right-row positions of one key: a single position inline until a second arrives.
struct Positions {
    uint32_t first = 0;
    std::vector<uint32_t> more;
};

}  // namespace

void fill_joined_row(const JoinSides& s, const Row* left, const Row* right, Row& out) {
    if (out.columns != s.columns) out.columns = s.columns;
    std::vector<Value>& values = out.values;
    values.clear();
    values.reserve(s.left_width + s.right_width);
    auto append = [&values](const Row* r, size_t width) {
        if (r == nullptr) {
            values.resize(values.size() + width);
        } else {
            values.insert(values.end(), r->values.begin(), r->values.end());
        }
    };
    append(left, s.left_width);
    append(right, s.right_width);
}

bool integer_join_applies(const JoinSides& s, std::span<const Row> left, std::span<const Row> right) {
    if (s.type != JoinType::Inner && s.type != JoinType::Left) return false;
    if (!s.left_key || !s.right_key || left.empty() || right.empty()) return false;
    return integer_key(left.front(), s.left_key) && integer_key(right.front(), s.right_key);
}

void integer_hash_join_pairs(const JoinSides& s, std::span<const Row> left, std::span<const Row> right,
                             const std::function<bool(const Row& left, const Row* right)>& emit) {
    std::unordered_map<int64_t, Positions, IntegerKeyHash> map;
    map.reserve(right.size());
    for (size_t i = 0; i < right.size(); ++i) {
        const int64_t* k = integer_key(right[i], s.right_key);
        if (!k) continue;
        auto [it, fresh] = map.try_emplace(*k);
        if (fresh) {
            it->second.first = static_cast<uint32_t>(i);
        } else {
            it->second.more.push_back(static_cast<uint32_t>(i));
        }
    }
    for (const Row& l : left) {
        const int64_t* k = integer_key(l, s.left_key);
        auto it = k ? map.find(*k) : map.end();
        if (it == map.end()) {
            if (s.type == JoinType::Left && !emit(l, nullptr)) return;
            continue;
        }
        if (!emit(l, &right[it->second.first])) return;
        for (uint32_t r : it->second.more)
            if (!emit(l, &right[r])) return;
    }
}

std::vector<Row> integer_hash_join(const JoinSides& s, std::span<const Row> left, std::span<const Row> right) {
    std::vector<Row> out;
    integer_hash_join_pairs(s, left, right, [&](const Row& l, const Row* r) {
        out.push_back(joined(s, &l, r));
        return true;
    });
    return out;
}

IntegerKeyIndex::IntegerKeyIndex(std::span<const Row> rows, std::optional<size_t> key) {
    size_t capacity = 16;
    while (capacity < 2 * rows.size()) capacity *= 2;
    slots_.resize(capacity);
    // Counts per key first, then each key's run in `positions_`, filled in row order.
    size_t keyed = 0;
    for (const Row& row : rows) {
        const int64_t* k = integer_key(row, key);
        if (!k) continue;
        Slot& slot = slots_[slot_of(*k)];
        slot.key = *k;
        slot.used = true;
        ++slot.count;
        ++keyed;
    }
    uint32_t start = 0;
    std::vector<uint32_t> filled(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].start = filled[i] = start;
        start += slots_[i].count;
    }
    positions_.resize(keyed);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int64_t* k = integer_key(rows[i], key);
        if (!k) continue;
        positions_[filled[slot_of(*k)]++] = static_cast<uint32_t>(i);
    }
}

size_t IntegerKeyIndex::slot_of(int64_t k) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = IntegerKeyHash()(k) & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (!slot.used || slot.key == k) return at;
    }
}

std::span<const uint32_t> IntegerKeyIndex::find(int64_t k) const {
    const Slot& slot = slots_[slot_of(k)];
    if (!slot.used) return {};
    return std::span<const uint32_t>(positions_).subspan(slot.start, slot.count);
}

namespace {

void value_hash_join_pairs(const JoinSides& s, std::span<const Row> left, std::span<const Row> right,
                           const JoinPairSink& emit) {
    std::unordered_map<Value, std::vector<uint32_t>, ValueKeyHash, ValueKeyEq> map;
    map.reserve(right.size());
    for (size_t i = 0; i < right.size(); ++i) {
        const Value* k = key_of(right[i], s.right_key, s.right_col);
        if (!k || joins_nothing(*k)) continue;
        map[normalize_value_key(*k)].push_back(static_cast<uint32_t>(i));
    }
    bool keep_right = s.type == JoinType::Right || s.type == JoinType::Full;
    bool keep_left = s.type == JoinType::Left || s.type == JoinType::Full;
    std::vector<bool> matched(keep_right ? right.size() : 0, false);
    for (const Row& l : left) {
        const Value* k = key_of(l, s.left_key, s.left_col);
        const std::vector<uint32_t>* hits = nullptr;
        if (k && !joins_nothing(*k)) {
            auto it = map.find(normalize_value_key(*k));
            if (it != map.end()) hits = &it->second;
        }
        if (!hits) {
            if (keep_left && !emit(&l, nullptr)) return;
            continue;
        }
        for (uint32_t r : *hits) {
            if (keep_right) matched[r] = true;
            if (!emit(&l, &right[r])) return;
        }
    }
    if (keep_right) {
        for (size_t r = 0; r < right.size(); ++r)
            if (!matched[r] && !emit(nullptr, &right[r])) return;
    }
}

}  // namespace

std::vector<Row> value_hash_join(const JoinSides& s, std::span<const Row> left, std::span<const Row> right) {
    std::vector<Row> out;
    value_hash_join_pairs(s, left, right, [&](const Row* l, const Row* r) {
        out.push_back(joined(s, l, r));
        return true;
    });
    return out;
}

void hash_join_pairs(const JoinSides& s, std::span<const Row> left, std::span<const Row> right,
                     const JoinPairSink& emit) {
    if (integer_join_applies(s, left, right)) {
        integer_hash_join_pairs(s, left, right, [&](const Row& l, const Row* r) { return emit(&l, r); });
        return;
    }
    value_hash_join_pairs(s, left, right, emit);
}

std::vector<Row> hash_join(const JoinSides& s, std::span<const Row> left, std::span<const Row> right) {
    std::vector<Row> out;
    hash_join_pairs(s, left, right, [&](const Row* l, const Row* r) {
        out.push_back(joined(s, l, r));
        return true;
    });
    return out;
}

}  // namespace quorvel
