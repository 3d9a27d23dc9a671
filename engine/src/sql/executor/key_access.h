// How a statement over one table finds the rows its WHERE can accept without reading the others:
// through the INTEGER PRIMARY KEY (the row id) by equality, IN list or range, or through a
// secondary index's bucket for an equality. Every path yields a superset of the accepted rows in
// the order the full walk visits them (ascending row id); callers test each row against WHERE.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "btree/walk.h"
#include "traits/error.h"

namespace quorvel {

class Catalog;
class Pager;
class ResolvedCondition;
struct IndexDef;
struct TableDef;
struct TableStats;
class Value;

struct KeyAccess {
    enum class Kind : uint8_t { All, Keys, Ranges };
    Kind kind = Kind::All;
    std::vector<uint64_t> keys;                         // Keys: row ids, ascending, each once
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // Ranges: inclusive, ascending, disjoint

    bool all() const { return kind == Kind::All; }
};

// The position of the table's first primary-key column when it is declared INTEGER.
std::optional<size_t> integer_primary_key(const TableDef& def);

// The row ids that can hold a row `where` accepts, judged by its comparisons and IN lists on the
// INTEGER PRIMARY KEY that every accepted row passes. An Integer key k is stored under row id k
// (as unsigned), so a key range is one row-id range, or two when it spans zero.
KeyAccess primary_key_access(const ResolvedCondition& where, const TableDef& def);

// When `where` compares the INTEGER PRIMARY KEY with Integers alone (=, <, <=, >, >=, joined by
// AND), the key ranges of primary_key_access hold exactly the keys it accepts: a row under them
// whose stored key is its row id passes `where` untested. The key's column position then.
std::optional<size_t> key_ranges_decide(const ResolvedCondition& where, const TableDef& def);

// Each record under the row ids `access` admits, in ascending row-id order. Pages are read in
// place: `visit` must change no page (every caller reads, or gathers rows to change later).
Result<WalkFlow> walk_key_access(Pager& pager, uint32_t root, const KeyAccess& access, const RecordVisitor& visit);

// A Real zero equals its other sign, which the index keys apart; such values are left to the scan.
bool has_signed_zero(const Value& v);

// The statistics the planner costs a table's paths with: ANALYZE's record when there is one.
// Without it, the default record (100 rows, 10 pages), unless the table's tree, judged by its
// shape without reading a record, holds more rows or pages than that: then a record of the tree's
// estimated rows (the default count when it found no more) and pages, with `column`'s distinct
// values (when named) estimated by the number of keys its index holds. Nothing is read for a
// table with statistics, and a tree that cannot be read leaves the defaults.
TableStats planner_stats(const Catalog& catalog, Pager& pager, std::string_view table, std::string_view column = {});

// Whether an equality on `column` of `table` is cheaper through an index than by a full scan.
bool index_beats_scan(const Catalog& catalog, Pager& pager, std::string_view table, std::string_view column);

// The equality conjunct of `where` that an index of the table answers, with its index, when the
// cost estimates prefer the index.
struct IndexEquality {
    const IndexDef* index = nullptr;
    const Value* value = nullptr;
};
std::optional<IndexEquality> index_equality(const Catalog& catalog, Pager& pager, std::string_view table,
                                            const ResolvedCondition& where);

// The row ids the index's bucket lists for the value, ascending and each once; none when the
// index holds no bucket for it.
Result<std::vector<uint64_t>> index_row_ids(Pager& pager, const IndexDef& index, const Value& value);

}  // namespace quorvel
