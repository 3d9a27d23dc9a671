/*
 * Runs hash joins of two row lists. The right side's keys go into a JoinIndex, each left row is
 * probed through a JoinProbe, and the pairs are passed to a sink or built into joined rows.
 * Integer keys go into IntegerKeyIndex, an open-addressed table; other joinable keys go into a
 * hash map of normalized values hashed with SipHash under per-process keys. A JoinIndex takes add
 * once per right row, then finish, and only then answers find. The file also resolves column names
 * with ASCII case folding past the first dot, orders ON columns by side, and names the joined
 * columns.
 */
#include "sql/executor/join.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/siphash.h"
#include "sql/executor/statement_memory.h"
#include "sql/parser/column_def.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// For example, "t.a" gives "a", "a.b.c" gives "b.c", and a name without a dot comes back
// unchanged.
std::string_view after_first_dot(std::string_view name) {
    size_t dot = name.find('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

// Anything before the first dot is ignored, so "x.Name" matches column "name" whatever the
// qualifier. Only ASCII letters compare case-insensitively.
std::optional<size_t> column_index_ci(std::span<const ColumnDef> columns, std::string_view name) {
    std::string_view bare = after_first_dot(name);
    for (size_t i = 0; i < columns.size(); ++i)
        if (ascii_iequals(columns[i].name, bare)) return i;
    return std::nullopt;
}

// Returns (from-side column, join-side column). In FROM a JOIN b ON b.id = a.id, the pair is
// swapped to ("a.id", "b.id"). When both tables have the same name, the qualifiers cannot tell the
// sides apart, so the written order is kept.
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

// For example, from "a" with {id} and join "b" with {id, x}, the names are a.id, b.id, b.x: left
// columns first.
ColumnList joined_column_names(std::string_view from_name, std::span<const std::string> left_columns,
                               std::string_view join_name, std::span<const std::string> right_columns) {
    std::vector<std::string> names;
    names.reserve(left_columns.size() + right_columns.size());
    for (const std::string& c : left_columns) names.push_back(std::string(from_name) + "." + c);
    for (const std::string& c : right_columns) names.push_back(std::string(join_name) + "." + c);
    return make_column_list(std::move(names));
}

namespace {

// Uses the key position when it is known and returns nullptr when it is out of range; otherwise
// looks the key up by name.
const Value* key_of(const Row& row, std::optional<size_t> position, std::string_view text) {
    if (position) return *position < row.values.size() ? &row.values[*position] : nullptr;
    return row.get(text);
}

// Returns nullptr when the position is unknown or out of range, or when the value there is not an
// integer.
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
    // Built once on first use, as a static local, and overwritten from the platform's secure
    // random source.
    static const std::array<uint64_t, 2> keys = [] {
        std::array<uint64_t, 2> k{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
        (void)platform::default_platform().secure_random(reinterpret_cast<uint8_t*>(k.data()), sizeof k);
        return k;
    }();
    return keys;
}

// Collects the bytes that hash_value_key writes, so SipHash can run over them in one call.
struct ByteSink {
    std::string bytes;
    void write(const void* data, size_t n) { bytes.append(static_cast<const char*>(data), n); }
};

// The map relies on keys that value_key_eq finds equal producing the same bytes, and so the same
// hash.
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
        // Mixes all 64 bits into the low ones, since slot_of keeps only the low bits under its
        // mask, and consecutive keys would otherwise fill neighbouring slots.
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


}  // namespace

void fill_joined_row(const JoinSides& s, const Row* left, const Row* right, Row& out) {
    // Copies the column list only when it differs, so reusing the same out row keeps its storage
    // across calls.
    if (out.columns != s.columns) out.columns = s.columns;
    std::vector<Value>& values = out.values;
    values.clear();
    values.reserve(s.left_width + s.right_width);
    auto append = [&values](const Row* r, size_t width) {
        // A missing side, as in an outer join's unmatched row, is padded with default-constructed
        // values for that side's width.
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
    // Only inner and left joins qualify, and both key positions and both lists must be non-empty.
    if (s.type != JoinType::Inner && s.type != JoinType::Left) return false;
    if (!s.left_key || !s.right_key || left.empty() || right.empty()) return false;
    // Only the first rows are checked. The right side uses right_first_integer when it is recorded
    // and otherwise looks at its first row.
    return integer_key(left.front(), s.left_key) &&
           s.right_first_integer.value_or(integer_key(right.front(), s.right_key) != nullptr);
}

template <typename Each>
void IntegerKeyIndex::build(size_t keys, const Each& each) {
    // Two passes over the keys. The first counts each key and stores its first position in
    // slot.start, so a key seen only once needs no room in positions_.
    slots_.resize(table_size(keys));
    // Counts per key first; a key's first row is kept in its slot.
    bool repeated = false;
    each([&](int64_t k, uint32_t position) {
        Slot& slot = slots_[slot_of(k)];
        slot.key = k;
        if (slot.count++ == 0) {
            slot.start = position;
        } else {
            repeated = true;
        }
    });
    // With no repeated key, find answers every lookup from the slots alone.
    if (!repeated) return;
    // Then each repeated key's run in `positions_`, filled in the given order.
    uint32_t start = 0;
    for (Slot& slot : slots_) {
        if (slot.count < 2) continue;
        slot.start = start;
        start += slot.count;
    }
    positions_.resize(start);
    // Each run's `start` moves along it while filling, then steps back to its beginning.
    each([&](int64_t k, uint32_t position) {
        Slot& slot = slots_[slot_of(k)];
        if (slot.count > 1) positions_[slot.start++] = position;
    });
    for (Slot& slot : slots_)
        if (slot.count > 1) slot.start -= slot.count;
}

IntegerKeyIndex::IntegerKeyIndex(std::span<const Row> rows, std::optional<size_t> key) {
    size_t keys = 0;
    // Counts the integer keys first, so the table is sized before anything is inserted. Positions
    // are row indices.
    for (const Row& r : rows) keys += integer_key(r, key) != nullptr;
    build(keys, [&](const auto& f) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (const int64_t* k = integer_key(rows[i], key)) f(*k, static_cast<uint32_t>(i));
    });
}

// Keys arrive in the order of the rows that have one. With absent empty, key i belongs to row i;
// otherwise rows flagged absent are skipped and the next key goes to the next row with a key.
IntegerKeyIndex::IntegerKeyIndex(std::span<const int64_t> keys, const std::vector<bool>& absent) {
    build(keys.size(), [&](const auto& f) {
        if (absent.empty()) {
            for (size_t i = 0; i < keys.size(); ++i) f(keys[i], static_cast<uint32_t>(i));
            return;
        }
        size_t next = 0;
        for (size_t i = 0; i < absent.size() && next < keys.size(); ++i)
            if (!absent[i]) f(keys[next++], static_cast<uint32_t>(i));
    });
}

size_t IntegerKeyIndex::slot_of(int64_t k) const {
    const size_t mask = slots_.size() - 1;
    // Linear probing from the hashed slot, stopping at an empty slot (count 0) or at the key
    // itself.
    for (size_t at = IntegerKeyHash()(k) & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.count == 0 || slot.key == k) return at;
    }
}

std::span<const uint32_t> IntegerKeyIndex::find(int64_t k) const {
    const Slot& slot = slots_[slot_of(k)];
    // A key with count 0 or 1 yields a span over slot.start itself, empty or holding the one
    // position. A repeated key yields its run in positions_.
    if (slot.count < 2) return std::span<const uint32_t>(&slot.start, slot.count);
    return std::span<const uint32_t>(positions_).subspan(slot.start, slot.count);
}

struct JoinIndex::ValueMap {
    std::unordered_map<Value, std::vector<uint32_t>, ValueKeyHash, ValueKeyEq> map;
};

JoinIndex::JoinIndex() = default;
JoinIndex::~JoinIndex() = default;

void JoinIndex::add(const Value* key) {
    // A row's position is its order of addition, counted even when its key is stored nowhere.
    const uint32_t position = rows_++;
    skip(key);
    const int64_t* k = key && !joins_nothing(*key) ? key->if_integer() : nullptr;
    // A row's position is its place among the keys until a row lacks one; from then on each
    // row's flag tells.
    if (!k || !no_integer_.empty()) {
        // no_integer_ is created only at the first row without an integer key, and filled back
        // with false for the rows before it. For example, rows 0-2 with integers then row 3 with
        // text give [f,f,f,t].
        if (no_integer_.empty()) no_integer_.assign(position, false);
        no_integer_.push_back(k == nullptr);
    }
    if (k) {
        integer_keys_.push_back(*k);
        return;
    }
    // Absent and unjoinable keys are not stored, so no left row can ever match those rows.
    if (!key || joins_nothing(*key)) return;
    if (!values_) values_ = std::make_unique<ValueMap>();
    // Keys are normalized first, so keys that compare equal under `=` share one list.
    auto [it, fresh] = values_->map.try_emplace(normalize_value_key(*key));
    it->second.push_back(position);
    // The node, its key's heap bytes and the list's room.
    value_bytes_ += fresh ? 64 + held_bytes_of(it->first) + sizeof(void*) : 0;
    value_bytes_ += sizeof(uint32_t) * 2;
}

uint64_t JoinIndex::next_growth_bytes() const {
    // Returns 0 while the vector still has room; otherwise the size of the next reserve. For
    // example, a full capacity of 1024 gives 2048 * 8 = 16384 bytes.
    if (integer_keys_.size() < integer_keys_.capacity()) return 0;
    return std::max<size_t>(1024, 2 * integer_keys_.capacity()) * sizeof(int64_t);
}

void JoinIndex::grow() {
    integer_keys_.reserve(std::max<size_t>(1024, 2 * integer_keys_.capacity()));
}

void JoinIndex::finish() {
    // Builds the integer index from the gathered keys, then assigns empty vectors to release their
    // storage.
    integers_.emplace(integer_keys_, no_integer_);
    integer_keys_ = {};
    no_integer_ = {};
}

uint64_t JoinIndex::bytes() const {
    // no_integer_ is counted at one bit per row.
    return integer_keys_.capacity() * sizeof(int64_t) + no_integer_.capacity() / 8 +
           (integers_ ? integers_->bytes() : 0) + value_bytes_;
}

uint64_t JoinIndex::bytes_while_finishing() const {
    // The peak reached during finish, while the gathered vectors and the new integer index exist
    // together.
    return bytes() + IntegerKeyIndex::bytes_for(integer_keys_.size());
}

std::span<const uint32_t> JoinIndex::find(const Value* key, bool integers_only) const {
    if (!key) return {};
    // An integer key is looked up only in the integer index, and finds nothing before finish has
    // built it.
    if (const int64_t* k = key->if_integer()) return integers_ ? integers_->find(*k) : std::span<const uint32_t>();
    // A key that is not an integer finds nothing in integers-only mode, when there is no value
    // map, or when `=` can never hold for it.
    if (integers_only || !values_ || joins_nothing(*key)) return {};
    auto it = values_->map.find(normalize_value_key(*key));
    return it == values_->map.end() ? std::span<const uint32_t>() : std::span<const uint32_t>(it->second);
}

JoinProbe::JoinProbe(const JoinSides& sides, const JoinIndex& index, std::optional<bool> method)
    : sides_(sides),
      index_(index),
      integers_only_(method ? int{*method} : -1),
      keep_left_(sides.type == JoinType::Left || sides.type == JoinType::Full),
      keep_right_(sides.type == JoinType::Right || sides.type == JoinType::Full) {
    if (keep_right_) matched_.assign(index.rows(), false);
}

std::span<const uint32_t> JoinProbe::hits(const Row& l) {
    // Decided once, at the first left row, and kept for every later row.
    if (integers_only_ < 0) {
        const bool applies = (sides_.type == JoinType::Inner || sides_.type == JoinType::Left) && sides_.left_key &&
                             sides_.right_key && index_.rows() > 0 && index_.first_key_integer() &&
                             integer_key(l, sides_.left_key);
        integers_only_ = applies ? 1 : 0;
    }
    const bool integers_only = integers_only_ == 1;
    // In integers-only mode, a left row whose key is not an integer looks up nothing.
    const Value* k = integers_only ? (integer_key(l, sides_.left_key) ? &l.values[*sides_.left_key] : nullptr)
                                   : key_of(l, sides_.left_key, sides_.left_col);
    const std::span<const uint32_t> found = index_.find(k, integers_only);
    if (keep_right_)
        for (uint32_t r : found) matched_[r] = true;
    return found;
}

namespace {

// The gathered form: both sides in lists, the pairs as rows of those lists.
void join_lists(const JoinSides& s, std::span<const Row> left, std::span<const Row> right, std::optional<bool> method,
                const JoinPairSink& emit) {
    JoinIndex index;
    // When the first right key's kind is already known, an integer placeholder or nullptr is
    // passed to skip ahead of the rows.
    if (s.right_first_integer) {
        const Value integer = Value::integer(0);
        index.skip(*s.right_first_integer ? &integer : nullptr);
    }
    for (const Row& r : right) index.add(key_of(r, s.right_key, s.right_col));
    index.finish();
    JoinProbe probe(s, index, method);
    // A right row given as kNoRightRow reaches the sink as nullptr.
    const auto pair = [&](const Row* l, uint32_t r) {
        return emit(l, r == kNoRightRow ? nullptr : &right[r]);
    };
    // Stops early when probe.add returns false, in which case finish is not called.
    for (const Row& l : left)
        if (!probe.add(l, pair)) return;
    probe.finish(pair);
}

std::vector<Row> joined_list(const JoinSides& s, std::span<const Row> left, std::span<const Row> right,
                             std::optional<bool> method) {
    std::vector<Row> out;
    join_lists(s, left, right, method, [&](const Row* l, const Row* r) {
        out.push_back(joined(s, l, r));
        return true;
    });
    return out;
}

}  // namespace

void integer_hash_join_pairs(const JoinSides& s, std::span<const Row> left, std::span<const Row> right,
                             const std::function<bool(const Row& left, const Row* right)>& emit) {
    // Forces integers-only probing and passes the left row to emit by reference.
    join_lists(s, left, right, true, [&](const Row* l, const Row* r) { return emit(*l, r); });
}

// Forces integers-only probing.
std::vector<Row> integer_hash_join(const JoinSides& s, std::span<const Row> left, std::span<const Row> right) {
    return joined_list(s, left, right, true);
}

// Forces value-map probing for every key.
std::vector<Row> value_hash_join(const JoinSides& s, std::span<const Row> left, std::span<const Row> right) {
    return joined_list(s, left, right, false);
}

void hash_join_pairs(const JoinSides& s, std::span<const Row> left, std::span<const Row> right,
                     const JoinPairSink& emit) {
    // Leaves the mode to be chosen at the first left row.
    join_lists(s, left, right, std::nullopt, emit);
}

std::vector<Row> hash_join(const JoinSides& s, std::span<const Row> left, std::span<const Row> right) {
    return joined_list(s, left, right, std::nullopt);
}

}  // namespace quorvel
