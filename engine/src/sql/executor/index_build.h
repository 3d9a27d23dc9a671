// Filling a new secondary index from the rows of its table.
//
// The buckets are keyed by the hash of their value, so writing them in the order the rows come
// would insert all over the index tree, and a transaction larger than the cache would send the
// same pages to the log again and again. Instead each row's posting (key, row id, the value's
// JSON) is gathered, sorted by (key, row id) and the buckets are appended in key order, each leaf
// filled once. Postings beyond a memory budget are sorted in runs that go to a temporary file
// beside the database (unlinked once open, so a crash leaves nothing behind) and merged.
//
// Run records in that file (integers little-endian), one after another, in (key, first row id)
// order; a record holds row ids of one value under one key:
//   offset  size  field
//        0     8  key (the bucket's record key)
//        8     4  c, the count of row ids (1 to 8192)
//       12     4  n, the length of the entry head
//       16     n  the entry head: an entry's JSON up to its row-id list, {"value":...,"row_ids":[
//     16+n   8*c  the row ids, ascending
// An encrypted database sorts in memory: runs would hold its values in the clear.
//
// The buckets are byte for byte those that adding the rows one by one in row-id order with
// IndexBucket::add_row_id and writing IndexBucket::to_json gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

class Pager;
struct TableDef;
namespace platform {
class Platform;
}

struct IndexBuildOptions {
    // Bytes of postings held in memory at once; past them a sorted run goes to the file.
    uint64_t memory_budget = uint64_t{16} << 20;
    // Where run files go: a file beside this path. Empty: no file, every posting stays in memory
    // (the in-memory database, whose pages are all in memory anyway).
    std::string spill_beside;
    platform::Platform* platform = nullptr;  // nullptr: the default one
    // The record key of a value; hash_value unless a test forces collisions.
    std::function<uint64_t(const Value&)> key_of;
};

struct IndexBuildStats {
    uint64_t rows_indexed = 0;
    uint64_t buckets = 0;
    uint64_t runs_spilled = 0;  // sorted runs written to the file (merge passes included)
};

// Writes into the empty index tree at `root` the buckets of `column` (a column name or a JSON
// path into a text column, as Row::resolve reads it) over every row of `table`.
Result<IndexBuildStats> fill_index_in_key_order(Pager& pager, const TableDef& table, std::string_view column,
                                                uint32_t root, const IndexBuildOptions& options);

}  // namespace quorvel
