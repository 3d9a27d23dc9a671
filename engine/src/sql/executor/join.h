// Equality joins of two row lists: the Integer hash join and the Value hash join, with the
// padding of unmatched rows for LEFT, RIGHT and FULL joins. Output order: the left rows' order,
// within one left row the right rows' order, unmatched right rows last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/statement.h"
#include "traits/row.h"

namespace quorvel {

struct ColumnDef;

// Position of a column among definitions: the part after the first '.' (the whole name without
// one) compared ignoring ASCII case.
std::optional<size_t> column_index_ci(std::span<const ColumnDef> columns, std::string_view name);
// The same over plain column names (a view's rows).
std::optional<size_t> column_index_ci(std::span<const std::string> names, std::string_view name);

// "{from}.{col}" for the FROM table's columns, then "{join}.{col}" for the joined table's.
ColumnList joined_column_names(std::string_view from_name, std::span<const std::string> left_columns,
                               std::string_view join_name, std::span<const std::string> right_columns);

// The ON columns as (FROM side, JOIN side): ON b.aid = a.id names the joined table first, and
// its two sides are exchanged.
std::pair<std::string, std::string> join_on_columns(std::string_view from_table, const JoinClause& join);

struct JoinSides {
    JoinType type = JoinType::Inner;
    // Key positions in the left and right rows, when the ON columns were found in the tables.
    std::optional<size_t> left_key, right_key;
    // The ON texts, looked up by name in a row whose table lacks the key column.
    std::string_view left_col, right_col;
    size_t left_width = 0, right_width = 0;  // column counts, for the Null padding
    ColumnList columns;                       // joined_column_names
    // Set when the joined rows given are those a WHERE let through: whether the first row read
    // had an Integer key, which picks the method as the first of all the rows would have.
    std::optional<bool> right_first_integer;
};

// Whether the Integer hash join serves: INNER or LEFT, both keys found, both sides non-empty,
// and the first row of each side holds an Integer key.
bool integer_join_applies(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The Integer hash join (INNER / LEFT): only Integer keys match.
std::vector<Row> integer_hash_join(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The Integer hash join's pairs in output order, handed to `emit` (no right row for a LEFT
// join's unmatched left row); `emit` returns false to stop early.
void integer_hash_join_pairs(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right,
                             const std::function<bool(const Row& left, const Row* right)>& emit);

// Integer keys in one open-addressing table, each with the positions of the rows that hold it,
// ascending: the build side of the Integer hash join. A key held by one row keeps that row's
// position in its slot (most join keys are unique), so only repeated keys take room beside it.
class IntegerKeyIndex {
public:
    // The rows' keys; rows without an Integer key are left out.
    IntegerKeyIndex(std::span<const Row> rows, std::optional<size_t> key);
    // The keys of the rows that have one, in row order; `absent` flags the rows without (empty:
    // every row has one).
    IntegerKeyIndex(std::span<const int64_t> keys, const std::vector<bool>& absent);
    // Positions of the rows whose key is `k`, ascending.
    std::span<const uint32_t> find(int64_t k) const;
    uint64_t bytes() const { return slots_.capacity() * sizeof(Slot) + positions_.capacity() * sizeof(uint32_t); }
    // At most what an index of `keys` keys holds, before it is built.
    static uint64_t bytes_for(size_t keys) { return table_size(keys) * sizeof(Slot) + keys * sizeof(uint32_t); }

private:
    struct Slot {
        int64_t key = 0;
        uint32_t start = 0;  // one row: its position; more: where their run starts in `positions_`
        uint32_t count = 0;  // 0: the slot is free
    };
    static size_t table_size(size_t keys) {
        size_t size = 16;
        while (size < 2 * keys) size *= 2;
        return size;
    }
    size_t slot_of(int64_t k) const;
    // `each(f)` calls f(key, position) for every keyed row, positions ascending; it is called once,
    // or twice when a key repeats.
    template <typename Each>
    void build(size_t keys, const Each& each);

    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::vector<uint32_t> positions_;  // the runs of repeated keys
};

// The joined table's side of a hash join: its rows' keys, given in row order, indexed so that a
// left key finds its right rows' positions in that order. Integer keys sit in an Integer table,
// others (normalised) in a Value map; Null and NaN keys are counted as rows but never found.
class JoinIndex {
public:
    JoinIndex();
    ~JoinIndex();
    JoinIndex(const JoinIndex&) = delete;
    JoinIndex& operator=(const JoinIndex&) = delete;

    // The next row's key (nullptr: the row has none).
    void add(const Value* key);
    // A row read but left out (a WHERE refused it): no position, but when it is the first row
    // read its key's kind picks the method, as it would have had the row been kept.
    void skip(const Value* key) {
        if (seen_) return;
        seen_ = true;
        first_integer_ = key && key->is_integer();
    }
    // The room the list of Integer keys would take after its next growth, when the next add may
    // grow it (0 otherwise), and that growth made ahead, so that a caller can count both blocks.
    uint64_t next_growth_bytes() const;
    void grow();
    // After the last add, before any lookup.
    void finish();
    uint32_t rows() const { return rows_; }
    bool first_key_integer() const { return first_integer_; }
    // What the index holds, for the statement's memory count; while finish() runs, also the
    // Integer table it builds next to the keys.
    uint64_t bytes() const;
    uint64_t bytes_while_finishing() const;
    // Positions of the rows whose key equals `key` under the join's `=`; with `integers_only` an
    // Integer key's rows alone (the Integer hash join).
    std::span<const uint32_t> find(const Value* key, bool integers_only) const;

private:
    struct ValueMap;
    uint32_t rows_ = 0;
    bool seen_ = false;  // a row was added or skipped
    bool first_integer_ = false;
    // Until finish(): the Integer keys in row order, and once a row lacked one, which rows did.
    std::vector<int64_t> integer_keys_;
    std::vector<bool> no_integer_;
    std::optional<IntegerKeyIndex> integers_;
    std::unique_ptr<ValueMap> values_;
    uint64_t value_bytes_ = 0;
};

// Sentinel right position: the pair of a LEFT or FULL join's unmatched left row.
inline constexpr uint32_t kNoRightRow = UINT32_MAX;

// The probe of a hash join over a JoinIndex, fed the left rows one at a time in their order: it
// gives the pairs in the order the gathered join gives them and picks the same method (Integer
// when INNER or LEFT, both keys found, both sides with rows and the first left and right keys
// Integers), so a left side can stream from its scan.
class JoinProbe {
public:
    // `method`: true forces the Integer method, false the Value one; none picks as above.
    JoinProbe(const JoinSides& sides, const JoinIndex& index, std::optional<bool> method = std::nullopt);
    // The pairs of one left row, each handed to `emit(left, right position)`; false once `emit`
    // asked to stop.
    template <typename Emit>
    bool add(const Row& left, Emit&& emit) {
        const std::span<const uint32_t> found = hits(left);
        if (found.empty()) return !keep_left_ || emit(&left, kNoRightRow);
        for (uint32_t r : found)
            if (!emit(&left, r)) return false;
        return true;
    }
    // After the last left row: RIGHT and FULL joins' unmatched right rows, in order.
    template <typename Emit>
    bool finish(Emit&& emit) {
        for (uint32_t r = 0; r < matched_.size(); ++r)
            if (!matched_[r] && !emit(nullptr, r)) return false;
        return true;
    }
    // The right positions one left row pairs with (marked matched for RIGHT and FULL joins).
    std::span<const uint32_t> hits(const Row& left);
    // The method fixed on the first left row, or on none (Value).
    bool integer_method() const { return integers_only_ == 1; }

private:
    const JoinSides& sides_;
    const JoinIndex& index_;
    int integers_only_ = -1;  // -1 until the first left row
    bool keep_left_, keep_right_;
    std::vector<bool> matched_;
};

// The Value hash join (every join type): keys match by kind and content after normalisation
// (-0.0 meets 0.0, Integer 1 never meets Real 1.0); Null and NaN never match, as under `=`.
std::vector<Row> value_hash_join(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The method the query path picks for these rows.
std::vector<Row> hash_join(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right);

// The pairs hash_join would make, in its order, handed to `emit` one at a time instead of being
// made into rows (nullptr for the side a padded row lacks); `emit` returns false to stop.
using JoinPairSink = std::function<bool(const Row* left, const Row* right)>;
void hash_join_pairs(const JoinSides& sides, std::span<const Row> left, std::span<const Row> right,
                     const JoinPairSink& emit);

// The joined row of a pair, written into `out` (the columns set, the values replaced): the left
// row's values or Nulls, then the right row's values or Nulls.
void fill_joined_row(const JoinSides& sides, const Row* left, const Row* right, Row& out);

}  // namespace quorvel
