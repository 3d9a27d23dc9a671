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
#include <vector>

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

// Adds (value, row id) to the index's bucket under the value's key. A stored bucket that does
// not parse is replaced by one holding just this entry. Read and write errors are returned.
Status add_posting(Pager& pager, const IndexDef& index, const Value& value, uint64_t row_id);
// Removes (value, row id); an emptied bucket is deleted. A stored bucket that does not parse is
// left as it is. Read, write and delete errors are returned.
Status remove_posting(Pager& pager, const IndexDef& index, const Value& value, uint64_t row_id);

// Postings to remove from one index, gathered over a statement and then applied bucket by
// bucket, so that a bucket losing many rows is read and written once. The result is that of
// remove_posting for each pair in the order added.
class PostingRemovals {
public:
    void add(const Value& value, uint64_t row_id);
    void add(Value&& value, uint64_t row_id);
    bool empty() const { return items_.empty(); }
    // Applies and forgets the removals.
    Status apply(Pager& pager, const IndexDef& index);

private:
    struct Item {
        uint64_t key = 0;
        std::pair<Value, uint64_t> removal;
    };
    std::vector<Item> items_;
};

// The indexes over a table (copies, taken once per statement), matched by the catalog's key of the name (full Unicode lower case).
std::vector<IndexDef> indexes_of_table(const Catalog& catalog, std::string_view table);

// The value an index covers in a row (its column, or a JSON path inside one); none when the row
// has no such column.
std::optional<Value> indexed_value(const IndexDef& index, const Row& row);

// Postings of one row for every index of its table, added or removed.
Status add_row_postings(Pager& pager, std::span<const IndexDef> indexes, const Row& row, uint64_t row_id);
Status remove_row_postings(Pager& pager, std::span<const IndexDef> indexes, const Row& row, uint64_t row_id);

}  // namespace quorvel
