// Secondary-index buckets and their upkeep.
//
// An index is a table B-tree of its own (IndexDef::root_page). Record key: hash_value of an
// indexed value (never 0). Payload: one IndexBucket as compact JSON and nothing else, the
// values in their tagged JSON form:
//
//   {"entries":[{"value":{"Text":"red"},"row_ids":[3,9]},{"value":{"Integer":7},"row_ids":[4]}]}
//
// One entry per distinct value (several only when hashes collide), entries and row ids in the
// order they were added, no entry without row ids, no bucket without entries (it is deleted).
// Null, NaN, the infinities and vectors holding one are never indexed: their JSON does not read
// back as the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "btree/overflow.h"

#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

class Catalog;
class JsonWriter;
class Pager;
class RecordReader;
struct IndexDef;
struct Row;

struct IndexPostingEntry {
    Value value;
    std::vector<uint64_t> row_ids;

    void serialize(JsonWriter& w) const;
};

struct IndexBucket {
    std::vector<IndexPostingEntry> entries;

    // Appends the row id to the value's entry (unless listed), or a new entry {value, [row id]}.
    void add_row_id(Value value, uint64_t row_id);
    // The row ids of the value's entry; nullptr when none matches.
    const std::vector<uint64_t>* row_ids_for(const Value& value) const;
    // Removes the row id from the value's entry, then drops every entry left without row ids.
    // Whether a row id was removed.
    bool remove_row_id(const Value& value, uint64_t row_id);

    std::string to_json() const;
    static Result<IndexBucket> deserialize(std::string_view json);
};

Status read_json(RecordReader& r, IndexPostingEntry& e);
Status read_json(RecordReader& r, IndexBucket& b);

// Whether a column value gets a posting: not Null, and no NaN or infinity in it.
bool is_indexable(const Value& v);

// Large buckets of one value whose end is known, so that adding a row id above every row id
// they list writes only the end of their overflow chain: ",id" before the closing "]}]}", the
// bytes a read, add_row_id and to_json would change, without reading the rest or looking for
// the row id (it cannot be listed). A bucket is remembered when an addition leaves it as one
// entry of the value, written as to_json writes it, longer than a cell keeps in place.
//
// What is remembered holds only while every change of the indexes' buckets goes through the
// functions below with this object: it is forgotten for a bucket any of them changes otherwise,
// and whole when the pager went back to earlier pages (rollback, rollback to a savepoint), the
// pager is another, or the index definitions changed (check()).
class BucketTails {
public:
    struct Tail {
        Value value;           // the bucket's one entry's value
        uint64_t largest = 0;  // no row id it lists is larger
        OverflowTail chain;    // where its overflow chain ends
    };

    // Forgets everything unless the pager's undo mark and the catalog's version are those it
    // was learnt under. `memory_limit`: bytes the remembered buckets may take (0: no bound but
    // the count); one that would take more is not remembered, and is changed as any other.
    void check(const Pager& pager, uint64_t catalog_version, uint64_t memory_limit);
    // The bucket under (index root, key), when known and the pager has not gone back since.
    Tail* find(const Pager& pager, uint32_t root, uint64_t key);
    void remember(uint32_t root, uint64_t key, Tail tail);
    void forget(uint32_t root, uint64_t key);
    size_t size() const { return tails_.size(); }

private:
    struct Where {
        uint32_t root = 0;
        uint64_t key = 0;
        bool operator==(const Where&) const = default;
    };
    struct WhereHash {
        size_t operator()(const Where& w) const { return std::hash<uint64_t>()(w.key ^ (uint64_t{w.root} << 32)); }
    };
    static uint64_t cost(const Tail& t);
    void clear();

    std::unordered_map<Where, Tail, WhereHash> tails_;
    uint64_t held_ = 0;
    uint64_t undo_mark_ = 0;
    uint64_t catalog_version_ = 0;
    uint64_t memory_limit_ = 0;
};

// Adds (value, row id) to the index's bucket under the value's key. A stored bucket that does
// not parse is replaced by one holding just this entry. Read and write errors are returned.
// `tails`: what is known of the index's large buckets (none: every bucket is read and rewritten).
Status add_posting(Pager& pager, const IndexDef& index, const Value& value, uint64_t row_id,
                   BucketTails* tails = nullptr);
// Removes (value, row id); an emptied bucket is deleted. A stored bucket that does not parse is
// left as it is. Read, write and delete errors are returned.
Status remove_posting(Pager& pager, const IndexDef& index, const Value& value, uint64_t row_id,
                      BucketTails* tails = nullptr);

// Postings to remove from one index, gathered over a statement and then applied bucket by
// bucket, so that a bucket losing many rows is read and written once. The result is that of
// remove_posting for each pair in the order added.
class PostingRemovals {
public:
    void add(const Value& value, uint64_t row_id);
    void add(Value&& value, uint64_t row_id);
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    // Whether a removal under the bucket key waits.
    bool holds(uint64_t key) const { return keys_.count(key) != 0; }
    // Applies and forgets the removals.
    Status apply(Pager& pager, const IndexDef& index, BucketTails* tails = nullptr);
    // Applies and forgets the removals under one bucket key, in the order they came: before an
    // addition to that bucket, so that the bucket sees its changes in their order.
    Status apply_key(Pager& pager, const IndexDef& index, uint64_t key, BucketTails* tails = nullptr);

private:
    struct Item {
        uint64_t key = 0;
        std::pair<Value, uint64_t> removal;
    };
    std::vector<Item> items_;
    std::unordered_set<uint64_t> keys_;
};

// The indexes over a table (copies, taken once per statement), matched by the catalog's key of the name (full Unicode lower case).
std::vector<IndexDef> indexes_of_table(const Catalog& catalog, std::string_view table);

// The value an index covers in a row (its column, or a JSON path inside one); none when the row
// has no such column.
std::optional<Value> indexed_value(const IndexDef& index, const Row& row);

// Postings of one row for every index of its table, added or removed.
Status add_row_postings(Pager& pager, std::span<const IndexDef> indexes, const Row& row, uint64_t row_id,
                        BucketTails* tails = nullptr);
Status remove_row_postings(Pager& pager, std::span<const IndexDef> indexes, const Row& row, uint64_t row_id,
                           BucketTails* tails = nullptr);

}  // namespace quorvel
