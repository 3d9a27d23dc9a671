// INSERT, UPDATE and DELETE of table rows, with their upkeep: secondary-index postings, row
// history and the table's vector index.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Catalog;
class FunctionRegistry;
class HnswIndex;
class Pager;
class ResolvedCondition;

// One index per table, under the lower-cased table name.
using VectorIndexMap = std::map<std::string, std::shared_ptr<HnswIndex>>;

// The table plan kept from one row change to the next (defined with the row changes).
struct RowChangePlans;

// What a row change reads and changes of the executor.
struct RowChangeState {
    Catalog& catalog;
    VectorIndexMap& vector_indexes;
    uint64_t& last_history_timestamp;
    bool versioning_all_tables = false;
    const FunctionRegistry* functions = nullptr;
    // Whole seconds since the Unix epoch.
    std::function<uint64_t()> now_seconds;
    // Receives the key of every table a row change reaches, so its snapshot is saved again.
    std::set<std::string>* vector_changes = nullptr;
    // Where row changes keep their plan of the table between statements; none plans every statement.
    RowChangePlans* plans = nullptr;
};

struct RowChangeResult {
    uint64_t count = 0;
    std::vector<Row> rows;  // RETURNING
};

// One row of an INSERT. Values are converted to the column types; an INTEGER PRIMARY KEY takes
// the row id from the converted key, with the conflict check.
Result<RowChangeResult> execute_insert(RowChangeState& state, Pager& pager, std::string_view table,
                                       const std::optional<std::vector<std::string>>& columns,
                                       std::vector<Value> values, const ConflictAction& conflict,
                                       const std::optional<std::vector<std::string>>& returning);

// Every row of a multi-row INSERT through one plan of the table, as execute_insert would insert
// them one by one: counts summed, RETURNING rows appended, the first failing row ending it.
Result<RowChangeResult> execute_insert_rows(RowChangeState& state, Pager& pager, std::string_view table,
                                            const std::optional<std::vector<std::string>>& columns,
                                            std::vector<std::vector<Value>> rows, const ConflictAction& conflict,
                                            const std::optional<std::vector<std::string>>& returning);

// UPDATE of every row the condition (already resolved) accepts; all rows without one.
Result<RowChangeResult> execute_update(RowChangeState& state, Pager& pager, std::string_view table,
                                       const std::vector<std::pair<std::string, Value>>& assignments,
                                       const ResolvedCondition* where,
                                       const std::optional<std::vector<std::string>>& returning);

Result<RowChangeResult> execute_delete(RowChangeState& state, Pager& pager, std::string_view table,
                                       const ResolvedCondition* where,
                                       const std::optional<std::vector<std::string>>& returning);

// Rebuilds the table's vector index from its rows' first VECTOR column, with that column's
// declared dimensions (none when the table has no such column). Records that do not decode are
// passed over; a vector the index refuses fails the rebuild.
Status rebuild_vector_index(const Catalog& catalog, VectorIndexMap& indexes, Pager& pager, std::string_view table);

// Carries each table's next row id from the catalog before a reload into the reloaded one, so
// ids handed out by rolled-back statements are not handed out again.
void keep_row_id_high_water(const Catalog& before, Catalog& after);

class Executor;
// Installs the Insert, InsertMany, Update and Delete handlers.
void install_row_change_handlers(Executor& executor);

// Off: every posting reads and rewrites its whole bucket at once, as before bucket ends were
// kept and an UPDATE held its removals back (the oracle those are tested against). Either way
// what is known of bucket ends is dropped.
void set_bucket_appends_for_testing(Executor& executor, bool on);
// How many bucket ends the executor knows now.
size_t known_bucket_tails_for_testing(const Executor& executor);

}  // namespace quorvel
