#include "sql/executor/row_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>

#include "btree/btree.h"
#include "btree/walk.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/coercion.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/executor.h"
#include "sql/executor/expression.h"
#include "sql/executor/literal_conversion.h"
#include "sql/executor/subquery.h"
#include "sql/executor/vector_search.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/index_postings.h"
#include "sql/executor/key_access.h"
#include "sql/executor/row_history.h"
#include "traits/text.h"
#include "traits/value.h"
#include "vector/hnsw/hnsw_index.h"

namespace quorvel {

namespace {

// What every row change of one statement needs of its table, gathered once.
struct TableTarget {
    std::string name;  // as the statement spells it
    std::string vector_key;
    // The catalog's definition, which stays in place while the catalog keeps its version.
    const TableDef* def = nullptr;
    uint32_t root = 0;
    // The catalog's own definitions, not a copy: nothing in a row change adds or drops columns,
    // and the catalog's map keeps its elements in place.
    std::span<const ColumnDef> columns;
    std::optional<size_t> primary_key;
    std::optional<size_t> vector_column;
    bool history = false;
    std::vector<IndexDef> indexes;
    // Per index, the position of the column it covers; -1 for a path inside a column, which is
    // read through Row::resolve.
    std::vector<ptrdiff_t> index_columns;

    // The column names rows are built with, made when a row is first needed (most inserts
    // build none).
    const ColumnList& column_names() const {
        if (!names) {
            std::vector<std::string> list;
            list.reserve(columns.size());
            for (const ColumnDef& c : columns) list.push_back(c.name);
            names = make_column_list(std::move(list));
        }
        return names;
    }

    // The position of the column of this name (ASCII case folded), the first of that name. A wide
    // table looks names up through an index made on first use, so that naming every column of a
    // row stays linear in its width.
    std::optional<size_t> column_position(std::string_view name) const {
        if (columns.size() <= kScannedColumns) {
            for (size_t i = 0; i < columns.size(); ++i) {
                if (ascii_iequals(columns[i].name, name)) return i;
            }
            return std::nullopt;
        }
        if (positions.empty()) {
            positions.reserve(columns.size());
            for (size_t i = 0; i < columns.size(); ++i) positions.try_emplace(folded(columns[i].name), i);
        }
        auto found = positions.find(folded(name));
        if (found == positions.end()) return std::nullopt;
        return found->second;
    }

private:
    static constexpr size_t kScannedColumns = 16;
    static std::string folded(std::string_view name) {
        std::string out(name);
        for (char& c : out) c = ascii_lower(c);
        return out;
    }

    mutable ColumnList names;
    mutable std::unordered_map<std::string, size_t> positions;
};

Result<TableTarget> load_target(const Catalog& catalog, bool versioning_all_tables, std::string_view table) {
    const TableDef* def = catalog.get_table(table);
    if (def == nullptr) return EngineError::table_not_found(std::string(table));
    TableTarget t;
    t.name = std::string(table);
    t.vector_key = catalog_key(table);
    t.def = def;
    t.root = def->root_page;
    t.columns = def->columns;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (t.columns[i].primary_key && !t.primary_key) t.primary_key = i;
        if (t.columns[i].data_type.kind == DataType::Kind::Vector && !t.vector_column) t.vector_column = i;
    }
    t.history = versioning_all_tables || def->system_versioning;
    t.indexes = indexes_of_table(catalog, table);
    // The column Row::find_column would name.
    for (const IndexDef& index : t.indexes) {
        ptrdiff_t at = -1;
        for (size_t i = 0; i < t.columns.size() && at < 0; ++i) {
            if (column_name_matches(t.columns[i].name, index.column)) at = static_cast<ptrdiff_t>(i);
        }
        t.index_columns.push_back(at);
    }
    return t;
}

}  // namespace

// The plan of the table the last row change went to, valid while the catalog it was made from
// keeps its version: a run of changes to one table looks the table and its indexes up once.
struct RowChangePlans {
    const Catalog* catalog = nullptr;
    uint64_t version = 0;
    bool versioning_all_tables = false;
    std::shared_ptr<const TableTarget> target;  // shared, so a statement keeps its plan to the end
    // The stored form of an INSERT's rows, kept so that a run of one-row statements allocates
    // none. Nothing an insert calls inserts again, so one buffer serves.
    std::vector<uint8_t> record;
    // The ends of large one-value buckets, so that a run of rows of one value appends to its
    // bucket instead of rewriting it whole for each row. Off: every posting reads and rewrites
    // its bucket at once (no ends known, no removals held by an UPDATE).
    BucketTails bucket_tails;
    bool bucket_appends = true;
    uint64_t bucket_tails_memory = 0;  // the statement memory bound they keep within
};

namespace {

// Lets the kept record buffer go when a statement leaves it very long, so a very long row's
// buffer is not kept for the next statements.
struct KeptRecordRelease {
    std::vector<uint8_t>& buffer;
    ~KeptRecordRelease() {
        if (buffer.capacity() > (size_t{1} << 20)) std::vector<uint8_t>().swap(buffer);
    }
};

// The bucket ends a statement's postings may use, checked against the pager and catalog now.
BucketTails* bucket_tails(RowChangeState& state, const Pager& pager) {
    RowChangePlans* plans = state.plans;
    if (plans == nullptr || !plans->bucket_appends) return nullptr;
    plans->bucket_tails.check(pager, state.catalog.version(), plans->bucket_tails_memory);
    return &plans->bucket_tails;
}

Result<std::shared_ptr<const TableTarget>> table_target(RowChangeState& state, std::string_view table) {
    RowChangePlans* plans = state.plans;
    if (plans != nullptr && plans->target && plans->catalog == &state.catalog &&
        plans->version == state.catalog.version() && plans->versioning_all_tables == state.versioning_all_tables &&
        plans->target->name == table) {
        return plans->target;
    }
    QV_ASSIGN_OR_RETURN(TableTarget t, load_target(state.catalog, state.versioning_all_tables, table));
    auto shared = std::make_shared<const TableTarget>(std::move(t));
    if (plans != nullptr) {
        plans->catalog = &state.catalog;
        plans->version = state.catalog.version();
        plans->versioning_all_tables = state.versioning_all_tables;
        plans->target = shared;
    }
    return shared;
}

std::optional<size_t> target_column_position(const TableTarget& t, std::string_view name) {
    return t.column_position(name);
}

Status coerce_column(const TableTarget& t, std::vector<Value>& values, size_t i) {
    if (value_fits_column(t.columns[i], values[i])) return ok_status();
    Result<Value> v = coerce_value_to_column(t.columns[i], std::move(values[i]));
    if (!v.ok()) return qualify_constraint_error(t.name, t.columns[i], std::move(v).error());
    values[i] = std::move(*v);
    return ok_status();
}

Status check_not_null(const TableTarget& t, const std::vector<Value>& values, size_t i) {
    if (t.columns[i].not_null && values[i].is_null()) {
        return EngineError::constraint(fmt::format("NOT NULL constraint failed: {}.{}", t.name, t.columns[i].name));
    }
    return ok_status();
}

// Every conversion first, then the NOT NULL tests. Values that fit and columns that allow
// Null are passed over without building a Status each: this runs for every inserted row.
Status coerce_row(const TableTarget& t, std::vector<Value>& values) {
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (!value_fits_column(t.columns[i], values[i])) QV_TRY(coerce_column(t, values, i));
    }
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (t.columns[i].not_null) QV_TRY(check_not_null(t, values, i));
    }
    return ok_status();
}

EngineError unique_failed(const TableTarget& t, uint64_t key) {
    return EngineError::constraint(fmt::format("UNIQUE constraint failed: {}.{} (key {} already exists)", t.name,
                                               t.columns[*t.primary_key].name, key));
}

Result<bool> row_exists(Pager& pager, const TableTarget& t, uint64_t row_id) {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> stored, btree_get(pager, t.root, row_id));
    return stored.has_value();
}

uint64_t clock_reading(RowChangeState& state, Pager& pager) {
    // After an open the clock starts above every stored second, so no interval inverts when the
    // system clock was set back meanwhile. Done at the first reading, not per statement: most
    // statements write no history and need not look for it.
    catch_up_history_clock(state.last_history_timestamp, state.catalog, pager);
    return next_history_timestamp(state.last_history_timestamp, state.now_seconds ? state.now_seconds() : 0);
}

Status vector_insert(VectorIndexMap& indexes, const TableTarget& t, uint64_t row_id, const Value::Vector& v) {
    return insert_new_vector_index(indexes, t.vector_key, v.size()).insert(row_id, v);
}

void vector_remove(RowChangeState& state, const TableTarget& t, uint64_t row_id) {
    auto it = state.vector_indexes.find(t.vector_key);
    if (it != state.vector_indexes.end() && it->second) it->second->remove(row_id);
}

const Value::Vector* vector_of(const TableTarget& t, const std::vector<Value>& values) {
    if (!t.vector_column || *t.vector_column >= values.size()) return nullptr;
    return values[*t.vector_column].if_vector();
}

// Takes a row's postings and vector entry away (the record itself is the caller's).
Status remove_upkeep(RowChangeState& state, Pager& pager, const TableTarget& t, const Row& old, uint64_t row_id) {
    QV_TRY(remove_row_postings(pager, t.indexes, old, row_id, bucket_tails(state, pager)));
    vector_remove(state, t, row_id);
    return ok_status();
}

Status write_record(Pager& pager, const TableTarget& t, const std::vector<Value>& values, uint64_t row_id,
                    std::vector<uint8_t>& record) {
    record.reserve(values.size() * 10);
    QV_TRY(encode_row(values, record));
    return btree_insert(pager, t.root, row_id, record);
}

// The row's postings in every index of its table; `row` holds every column.
Status add_postings(Pager& pager, const TableTarget& t, const std::vector<Value>& row, uint64_t row_id,
                    BucketTails* tails) {
    std::optional<Row> whole;  // built only for an index over a path inside a column
    for (size_t i = 0; i < t.indexes.size(); ++i) {
        const ptrdiff_t at = t.index_columns[i];
        if (at >= 0 && static_cast<size_t>(at) < row.size()) {
            QV_TRY(add_posting(pager, t.indexes[i], row[static_cast<size_t>(at)], row_id, tails));
            continue;
        }
        if (!whole) whole.emplace(t.column_names(), row);
        if (std::optional<Value> v = indexed_value(t.indexes[i], *whole)) {
            QV_TRY(add_posting(pager, t.indexes[i], *v, row_id, tails));
        }
    }
    return ok_status();
}

bool same_floats(const Value::Vector& a, const Value::Vector& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Removals an UPDATE holds back, per index of the table, so that a bucket losing many rows
// (rows leaving a common value) is rewritten once. A bucket's held removals are made before an
// addition to it, so every bucket sees its changes in the order the rows came; nothing reads an
// index between the rows of an UPDATE. Past a bound every held removal is made at once.
struct HeldRemovals {
    std::vector<PostingRemovals> per_index;
    size_t held = 0;
    size_t bound = 0;

    Status apply_all(Pager& pager, const TableTarget& t, BucketTails* tails) {
        for (size_t i = 0; i < per_index.size(); ++i) {
            if (!per_index[i].empty()) QV_TRY(per_index[i].apply(pager, t.indexes[i], tails));
        }
        held = 0;
        return ok_status();
    }
};

// The postings of an updated row: each index drops the old value's posting and adds the new
// one, unless the row keeps its id and the index's value stays the same. With `held`, the
// removals wait in it.
Status move_row_postings(Pager& pager, const TableTarget& t, const Row& old, uint64_t old_id,
                         const std::vector<Value>& values, uint64_t new_id, BucketTails* tails,
                         HeldRemovals* held = nullptr) {
    std::optional<Row> now;  // built only for an index over a path inside a column
    for (size_t i = 0; i < t.indexes.size(); ++i) {
        const IndexDef& index = t.indexes[i];
        const ptrdiff_t at = t.index_columns[i];
        std::optional<Value> before, after;
        if (at >= 0 && static_cast<size_t>(at) < values.size() && static_cast<size_t>(at) < old.values.size()) {
            before = old.values[static_cast<size_t>(at)];
            after = values[static_cast<size_t>(at)];
        } else {
            if (!now) now.emplace(t.column_names(), values);
            before = indexed_value(index, old);
            after = indexed_value(index, *now);
        }
        if (new_id == old_id && before.has_value() == after.has_value() &&
            (!before || value_key_eq(*before, *after))) {
            continue;
        }
        if (held != nullptr) {
            PostingRemovals& waiting = held->per_index[i];
            if (before && is_indexable(*before)) {
                waiting.add(std::move(*before), old_id);
                ++held->held;
            }
            if (after && !waiting.empty()) QV_TRY(waiting.apply_key(pager, index, hash_value(*after), tails));
        } else if (before) {
            QV_TRY(remove_posting(pager, index, *before, old_id, tails));
        }
        if (after) QV_TRY(add_posting(pager, index, *after, new_id, tails));
    }
    if (held != nullptr && held->held > held->bound) QV_TRY(held->apply_all(pager, t, tails));
    return ok_status();
}

Result<Row> returning_row(RowChangeState& state, const TableTarget& t, const std::vector<Value>& values,
                          const std::vector<std::string>& items) {
    Row row(t.column_names(), values);
    if (items.size() == 1 && items[0] == "*") return row;
    return project_row(row, items, state.functions);
}

void advance_row_ids(RowChangeState& state, std::string_view table, uint64_t row_id) {
    state.catalog.advance_row_ids_past(table, row_id);
}

}  // namespace

namespace {

// `record`: a buffer for the row's stored form, which the caller keeps across its rows.
Result<RowChangeResult> insert_row(RowChangeState& state, Pager& pager, const TableTarget& t,
                                   const std::optional<std::vector<std::string>>& columns, std::vector<Value> values,
                                   const ConflictAction& conflict,
                                   const std::optional<std::vector<std::string>>& returning,
                                   std::vector<uint8_t>& record) {
    const std::string_view table = t.name;
    const size_t n = t.columns.size();

    std::vector<Value> row;
    if (!columns) {
        if (values.size() != n) {
            return EngineError::sql_syntax(fmt::format("INSERT requires {} values, got {}", n, values.size()));
        }
        row = std::move(values);
    } else {
        if (columns->size() != values.size()) {
            return EngineError::sql_syntax("Column count does not match value count in INSERT");
        }
        row.resize(n);
        for (size_t i = 0; i < columns->size(); ++i) {
            std::optional<size_t> at = target_column_position(t, (*columns)[i]);
            if (!at) return EngineError::corrupted(fmt::format("Unknown column: {}", (*columns)[i]));
            row[*at] = std::move(values[i]);
        }
    }

    // The row id: an Integer key names it (an INTEGER PRIMARY KEY after conversion, so '5' and
    // 5.0 are key 5); anything else takes the table's next row id.
    uint64_t row_id = 0;
    bool explicit_key = false;
    if (t.primary_key) {
        const size_t pk = *t.primary_key;
        if (t.columns[pk].data_type.kind == DataType::Kind::Integer) QV_TRY(coerce_column(t, row, pk));
        if (const int64_t* k = row[pk].if_integer()) {
            row_id = static_cast<uint64_t>(*k);
            explicit_key = true;
        }
    }
    if (!explicit_key) {
        QV_ASSIGN_OR_RETURN(row_id, state.catalog.take_row_id(table));
        if (t.primary_key && row[*t.primary_key].is_null()) row[*t.primary_key] = Value::integer(static_cast<int64_t>(row_id));
    }
    QV_TRY(coerce_row(t, row));

    std::optional<uint64_t> reading;  // one clock reading per row change
    record.clear();
    bool written = false;
    const bool keeps_stored_row =
        conflict.kind == ConflictAction::Kind::Abort || conflict.kind == ConflictAction::Kind::Ignore;
    if (explicit_key && keeps_stored_row) {
        // A taken key fails or skips the row without reading it: the existence test is the insert.
        record.reserve(row.size() * 10);
        QV_TRY(encode_row(row, record));
        QV_ASSIGN_OR_RETURN(written, btree_insert_new(pager, t.root, row_id, record));
        if (!written) {
            if (conflict.kind == ConflictAction::Kind::Abort) return unique_failed(t, row_id);
            return RowChangeResult{};
        }
        advance_row_ids(state, table, row_id);
    } else if (explicit_key) {
        QV_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> stored, btree_get(pager, t.root, row_id));
        if (stored) {
            switch (conflict.kind) {
                case ConflictAction::Kind::Abort: return unique_failed(t, row_id);
                case ConflictAction::Kind::Ignore: return RowChangeResult{};
                case ConflictAction::Kind::Replace: {
                    Result<Row> old = decode_row_padded(*stored, t.column_names());
                    if (old.ok()) QV_TRY(remove_row_postings(pager, t.indexes, *old, row_id, bucket_tails(state, pager)));
                    vector_remove(state, t, row_id);
                    // Closed even without history on: a version left open from when it was on ends.
                    reading = clock_reading(state, pager);
                    QV_TRY(close_temporal_version(state.catalog, pager, t.name, row_id, *reading));
                    QV_TRY(btree_delete(pager, t.root, row_id));
                    break;
                }
                case ConflictAction::Kind::DoUpdate: {
                    QV_ASSIGN_OR_RETURN(Row old, decode_row_padded(*stored, t.column_names()));
                    std::vector<Value> changed = old.values;
                    changed.resize(n);
                    for (const auto& [name, value] : conflict.assignments) {
                        if (std::optional<size_t> at = target_column_position(t, name)) changed[*at] = value;
                    }
                    for (size_t i = 0; i < n; ++i) {
                        QV_TRY(coerce_column(t, changed, i));
                        QV_TRY(check_not_null(t, changed, i));
                    }
                    // A new Integer key moves the row, as UPDATE would.
                    uint64_t new_id = row_id;
                    if (t.primary_key) {
                        if (const int64_t* k = changed[*t.primary_key].if_integer()) new_id = static_cast<uint64_t>(*k);
                    }
                    if (new_id != row_id) {
                        QV_ASSIGN_OR_RETURN(bool taken, row_exists(pager, t, new_id));
                        if (taken) return unique_failed(t, new_id);
                    }
                    QV_TRY(remove_upkeep(state, pager, t, old, row_id));
                    if (t.history) {
                        reading = clock_reading(state, pager);
                        QV_TRY(close_temporal_version(state.catalog, pager, t.name, row_id, *reading));
                    }
                    QV_TRY(btree_delete(pager, t.root, row_id));
                    row = std::move(changed);
                    row_id = new_id;
                    break;
                }
            }
        }
        advance_row_ids(state, table, row_id);
    }

    if (!written) QV_TRY(write_record(pager, t, row, row_id, record));
    if (t.history) {
        if (!reading) reading = clock_reading(state, pager);
        QV_TRY(append_temporal_record(state.catalog, pager, t.name, row_id, record, *reading));
    }
    if (const Value::Vector* v = vector_of(t, row)) QV_TRY(vector_insert(state.vector_indexes, t, row_id, *v));
    if (!t.indexes.empty()) QV_TRY(add_postings(pager, t, row, row_id, bucket_tails(state, pager)));

    RowChangeResult result;
    result.count = 1;
    if (returning) {
        QV_ASSIGN_OR_RETURN(Row r, returning_row(state, t, row, *returning));
        result.rows.push_back(std::move(r));
    }
    return result;
}

}  // namespace

Result<RowChangeResult> execute_insert(RowChangeState& state, Pager& pager, std::string_view table,
                                       const std::optional<std::vector<std::string>>& columns,
                                       std::vector<Value> values, const ConflictAction& conflict,
                                       const std::optional<std::vector<std::string>>& returning) {
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const TableTarget> t, table_target(state, table));
    if (state.vector_changes) state.vector_changes->insert(t->vector_key);
    std::vector<uint8_t> local;
    std::vector<uint8_t>& record = state.plans != nullptr ? state.plans->record : local;
    const KeptRecordRelease release{record};
    return insert_row(state, pager, *t, columns, std::move(values), conflict, returning, record);
}

Result<RowChangeResult> execute_insert_rows(RowChangeState& state, Pager& pager, std::string_view table,
                                            const std::optional<std::vector<std::string>>& columns,
                                            std::vector<std::vector<Value>> rows, const ConflictAction& conflict,
                                            const std::optional<std::vector<std::string>>& returning) {
    RowChangeResult total;
    if (rows.empty()) return total;
    // Nothing a row change does moves the table's root or changes its columns or indexes, so
    // one plan serves every row.
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const TableTarget> t, table_target(state, table));
    if (state.vector_changes) state.vector_changes->insert(t->vector_key);
    std::vector<uint8_t> record;
    for (std::vector<Value>& values : rows) {
        QV_ASSIGN_OR_RETURN(RowChangeResult r,
                            insert_row(state, pager, *t, columns, std::move(values), conflict, returning, record));
        total.count += r.count;
        for (Row& row : r.rows) total.rows.push_back(std::move(row));
    }
    return total;
}

namespace {

// Matched rows kept decoded between finding and changing them; past this many only their row ids
// are kept and each is read again when its turn comes, so no statement holds a table's rows.
constexpr size_t kKeptMatchedRows = 256;

// The rows a WHERE accepts, in the order the full walk visits them.
struct MatchedRows {
    std::vector<uint64_t> ids;
    std::vector<Row> rows;  // in step with `ids` while they number at most kKeptMatchedRows

    void add(uint64_t id, Row&& row) {
        ids.push_back(id);
        if (ids.size() <= kKeptMatchedRows) {
            rows.push_back(std::move(row));
        } else if (!rows.empty()) {
            std::vector<Row>().swap(rows);
        }
    }
    // The i-th row as found; read again when it was not kept (nothing when it is gone).
    Result<std::optional<Row>> take(Pager& pager, const TableTarget& t, size_t i) {
        if (rows.size() == ids.size()) return std::optional<Row>(std::move(rows[i]));
        QV_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> stored, btree_get(pager, t.root, ids[i]));
        if (!stored) return std::optional<Row>();
        QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(*stored, t.column_names()));
        return std::optional<Row>(std::move(row));
    }
};

// How the rows `where` can accept are reached: through the primary key's keys or ranges, else an
// index's bucket for an equality when the planner prefers it, else a walk of the table.
Result<KeyAccess> row_access(RowChangeState& state, Pager& pager, const TableTarget& t, const ResolvedCondition* where) {
    KeyAccess access;
    if (where) {
        if (t.def != nullptr) access = primary_key_access(*where, *t.def);
        if (access.all()) {
            if (std::optional<IndexEquality> by_index = index_equality(state.catalog, pager, t.name, *where)) {
                QV_ASSIGN_OR_RETURN(access.keys, index_row_ids(pager, *by_index->index, *by_index->value));
                access.kind = KeyAccess::Kind::Keys;
            }
        }
    }
    return access;
}

// Finds every row `where` accepts before any is changed, so each row is judged as it was when
// the statement began. Each row reached is tested against the whole condition.
Result<MatchedRows> find_matching_rows(Pager& pager, const TableTarget& t, const KeyAccess& access,
                                       const ResolvedCondition* where) {
    MatchedRows found;
    auto visit = [&](uint64_t row_id, std::span<const uint8_t> payload) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(payload, t.column_names()));
        if (!where || eval_condition(row, *where, nullptr)) found.add(row_id, std::move(row));
        return true;
    };
    QV_ASSIGN_OR_RETURN(WalkFlow flow, walk_key_access(pager, t.root, access, visit));
    (void)flow;
    return found;
}

}  // namespace

Result<RowChangeResult> execute_update(RowChangeState& state, Pager& pager, std::string_view table,
                                       const std::vector<std::pair<std::string, Value>>& assignments,
                                       const ResolvedCondition* where,
                                       const std::optional<std::vector<std::string>>& returning) {
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const TableTarget> plan, table_target(state, table));
    const TableTarget& t = *plan;
    if (state.vector_changes) state.vector_changes->insert(t.vector_key);
    std::vector<size_t> targets;
    for (const auto& [name, value] : assignments) {
        std::optional<size_t> at = target_column_position(t, name);
        if (!at) return EngineError::corrupted(fmt::format("Unknown column in SET: {}", name));
        targets.push_back(*at);
    }

    QV_ASSIGN_OR_RETURN(KeyAccess access, row_access(state, pager, t, where));
    RowChangeResult result;
    HeldRemovals held;
    held.per_index.resize(t.indexes.size());
    // Bounded by the statement's memory (a held removal costs about 128 bytes and its value).
    const uint64_t memory = state.plans != nullptr ? state.plans->bucket_tails_memory : 0;
    held.bound = memory == 0 ? size_t{1} << 16 : static_cast<size_t>(std::max<uint64_t>(1024, memory / 512));
    // The stored form of each changed row, in the buffer inserts keep (nothing an update calls
    // inserts), so a run of one-row updates allocates none.
    std::vector<uint8_t> local;
    std::vector<uint8_t>& record = state.plans != nullptr ? state.plans->record : local;
    const KeptRecordRelease release{record};
    // The row's values after SET, converted, and the id they give it.
    auto updated = [&](const Row& old, uint64_t old_id, std::vector<Value>& values) -> Result<uint64_t> {
        values = old.values;
        for (size_t i = 0; i < assignments.size(); ++i) values[targets[i]] = assignments[i].second;
        QV_TRY(coerce_row(t, values));
        uint64_t new_id = old_id;
        if (t.primary_key) {
            if (const int64_t* k = values[*t.primary_key].if_integer()) new_id = static_cast<uint64_t>(*k);
        }
        return new_id;
    };
    // Everything else of one row's update; `written` when its record was already rewritten in place.
    auto change_row = [&](uint64_t old_id, const Row& old, const std::vector<Value>& values, uint64_t new_id,
                          bool written) -> Status {
        if (new_id != old_id) {
            QV_ASSIGN_OR_RETURN(bool taken, row_exists(pager, t, new_id));
            if (taken) return unique_failed(t, new_id);
        }
        // A row that keeps its id is rewritten in place; one that moves leaves its old id first.
        if (new_id != old_id) QV_TRY(btree_delete(pager, t.root, old_id));
        if (!written) QV_TRY(write_record(pager, t, values, new_id, record));
        if (t.history) {
            const uint64_t reading = clock_reading(state, pager);
            QV_TRY(close_temporal_version(state.catalog, pager, t.name, old_id, reading));
            QV_TRY(append_temporal_record(state.catalog, pager, t.name, new_id, record, reading));
        }
        // Index postings and the vector entry of a value that stays what it was, under the same
        // id, stay as they are.
        if (t.vector_column) {
            const Value::Vector* before = vector_of(t, old.values);
            const Value::Vector* after = vector_of(t, values);
            const bool same = new_id == old_id && before != nullptr && after != nullptr && same_floats(*before, *after);
            if (!same) {
                vector_remove(state, t, old_id);
                if (after) QV_TRY(vector_insert(state.vector_indexes, t, new_id, *after));
            }
        }
        if (!t.indexes.empty()) {
            const bool hold = state.plans == nullptr || state.plans->bucket_appends;
            QV_TRY(move_row_postings(pager, t, old, old_id, values, new_id, bucket_tails(state, pager),
                                     hold ? &held : nullptr));
        }
        if (new_id != old_id) advance_row_ids(state, table, new_id);
        if (returning) {
            QV_ASSIGN_OR_RETURN(Row r, returning_row(state, t, values, *returning));
            result.rows.push_back(std::move(r));
        }
        ++result.count;
        return ok_status();
    };

    std::vector<Value> values;
    if (access.kind == KeyAccess::Kind::Keys && access.keys.size() == 1) {
        // One key: the row is read, judged and, when it keeps its id, rewritten on the leaf the
        // read reached, without a second descent.
        const uint64_t id = access.keys.front();
        std::optional<Row> old;
        uint64_t new_id = id;
        bool written = false;
        BtreeRecordEditor editor(pager, t.root);
        QV_TRY(editor.edit(id, [&](std::span<const uint8_t> payload) -> Result<RecordEdit> {
            QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(payload, t.column_names()));
            if (where && !eval_condition(row, *where, nullptr)) return RecordEdit{};
            QV_ASSIGN_OR_RETURN(new_id, updated(row, id, values));
            old = std::move(row);
            if (new_id != id) return RecordEdit{};
            QV_TRY(encode_row(values, record));
            written = true;
            return RecordEdit{RecordEdit::Kind::Replace, record};
        }));
        if (old) QV_TRY(change_row(id, *old, values, new_id, written));
        QV_TRY(held.apply_all(pager, t, bucket_tails(state, pager)));
        return result;
    }
    QV_ASSIGN_OR_RETURN(MatchedRows matched, find_matching_rows(pager, t, access, where));
    for (size_t m = 0; m < matched.ids.size(); ++m) {
        const uint64_t old_id = matched.ids[m];
        QV_ASSIGN_OR_RETURN(std::optional<Row> found, matched.take(pager, t, m));
        if (!found) continue;
        QV_ASSIGN_OR_RETURN(uint64_t new_id, updated(*found, old_id, values));
        QV_TRY(change_row(old_id, *found, values, new_id, false));
    }
    QV_TRY(held.apply_all(pager, t, bucket_tails(state, pager)));
    return result;
}

Result<RowChangeResult> execute_delete(RowChangeState& state, Pager& pager, std::string_view table,
                                       const ResolvedCondition* where,
                                       const std::optional<std::vector<std::string>>& returning) {
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const TableTarget> plan, table_target(state, table));
    const TableTarget& t = *plan;
    if (state.vector_changes) state.vector_changes->insert(t.vector_key);
    QV_ASSIGN_OR_RETURN(KeyAccess access, row_access(state, pager, t, where));
    RowChangeResult result;
    // Postings go once every row is gone, each bucket rewritten once however many rows it lists.
    std::vector<PostingRemovals> postings(t.indexes.size());
    // What goes with a row's record: its RETURNING row, history version, postings, vector entry.
    auto upkeep = [&](uint64_t row_id, const Row& old) -> Status {
        if (returning) {
            QV_ASSIGN_OR_RETURN(Row r, returning_row(state, t, old.values, *returning));
            result.rows.push_back(std::move(r));
        }
        if (t.history) QV_TRY(close_temporal_version(state.catalog, pager, t.name, row_id, clock_reading(state, pager)));
        for (size_t i = 0; i < t.indexes.size(); ++i) {
            if (std::optional<Value> v = indexed_value(t.indexes[i], old)) postings[i].add(std::move(*v), row_id);
        }
        vector_remove(state, t, row_id);
        ++result.count;
        return ok_status();
    };
    // Removing a row changes no other row, so judging each as it is reached judges it as it was
    // when the statement began.
    const RecordChooser choose = [&](uint64_t row_id, std::span<const uint8_t> payload) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(payload, t.column_names()));
        if (where && !eval_condition(row, *where, nullptr)) return false;
        QV_TRY(upkeep(row_id, row));
        return true;
    };
    if (access.kind == KeyAccess::Kind::Keys) {
        // Each row is judged and removed with one descent, none while the keys stay on one leaf.
        BtreeRecordEditor editor(pager, t.root);
        for (uint64_t key : access.keys) {
            QV_TRY(editor.edit(key, [&](std::span<const uint8_t> payload) -> Result<RecordEdit> {
                QV_ASSIGN_OR_RETURN(bool take, choose(key, payload));
                return take ? RecordEdit{RecordEdit::Kind::Remove, {}} : RecordEdit{};
            }));
        }
    } else {
        // A run of rows is removed from each leaf while the walk stands on it.
        if (access.all()) access.ranges.assign(1, {0, UINT64_MAX});
        for (const auto& [first, last] : access.ranges) QV_TRY(btree_remove_range(pager, t.root, first, last, choose));
    }
    for (size_t i = 0; i < t.indexes.size(); ++i) QV_TRY(postings[i].apply(pager, t.indexes[i], bucket_tails(state, pager)));
    return result;
}

Status rebuild_vector_index(const Catalog& catalog, VectorIndexMap& indexes, Pager& pager, std::string_view table) {
    QV_ASSIGN_OR_RETURN(TableTarget t, load_target(catalog, false, table));
    indexes.erase(t.vector_key);
    if (!t.vector_column) return ok_status();
    auto index = std::make_shared<HnswIndex>(
        HnswIndex::create(t.columns[*t.vector_column].data_type.dimensions, DistanceMetric::Cosine));
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, t.root));
    for (const LeafCell& cell : cells) {
        Result<Row> row = decode_row_padded(cell.payload, t.column_names());
        if (!row.ok()) continue;
        if (const Value::Vector* v = vector_of(t, row->values)) QV_TRY(index->insert(cell.row_id, *v));
    }
    indexes[t.vector_key] = std::move(index);
    return ok_status();
}

void keep_row_id_high_water(const Catalog& before, Catalog& after) {
    for (const TableDef& old : before.all_tables()) {
        TableDef* now = after.get_table_mut(old.name);
        if (now == nullptr) continue;
        if (old.next_row_id > 1) now->advance_past(old.next_row_id - 1);
        if (old.row_ids_exhausted) now->row_ids_exhausted = true;
    }
}

namespace {

RowChangeState state_of(Executor& ex) {
    if (!ex.row_change_plans) ex.row_change_plans = std::make_shared<RowChangePlans>();
    ex.row_change_plans->bucket_tails_memory = ex.statement_memory.limit();
    return RowChangeState{ex.catalog,           ex.vector_indexes,     ex.last_history_timestamp,
                          ex.versioning_all_tables, ex.functions.get(), history_clock_seconds,
                          &ex.vector_changes,   ex.row_change_plans.get()};
}

Result<std::optional<ResolvedCondition>> resolve_where(Executor& ex, Pager& pager, const std::optional<Condition>& where) {
    if (!where) return std::optional<ResolvedCondition>();
    SubqueryRunner run = [&](const Statement& sub) { return execute_query(ex, pager, sub.clone()); };
    QV_ASSIGN_OR_RETURN(ResolvedCondition resolved, resolve_subqueries(*where, run));
    return std::optional<ResolvedCondition>(std::move(resolved));
}

StatementResult to_statement_result(RowChangeResult r) { return StatementResult{r.count, std::move(r.rows)}; }

Result<StatementResult> insert_handler(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::Insert>(s.node);
    RowChangeState state = state_of(ex);
    QV_ASSIGN_OR_RETURN(RowChangeResult r, execute_insert(state, pager, st.table, st.columns, std::move(st.values),
                                                          st.conflict_action, st.returning));
    return to_statement_result(std::move(r));
}

// A multi-row INSERT is the one-row INSERT once per row: counts summed, rows appended, the first
// failing row ending it (the statement wrapper undoes the rows before it). The built-in INSERT
// handler plans the table once for all rows; another one installed runs once per row.
Result<StatementResult> insert_many_handler(Executor& ex, Pager& pager, Statement s) {
    const StatementHandler insert_one = ex.handlers[static_cast<size_t>(Statement::Kind::Insert)];
    if (!insert_one) return not_supported_error(statement_kind_name(Statement::Kind::InsertMany));
    auto& many = std::get<Statement::InsertMany>(s.node);
    using HandlerFunction = Result<StatementResult> (*)(Executor&, Pager&, Statement);
    const HandlerFunction* function = insert_one.target<HandlerFunction>();
    if (function != nullptr && *function == &insert_handler) {
        RowChangeState state = state_of(ex);
        QV_ASSIGN_OR_RETURN(RowChangeResult r, execute_insert_rows(state, pager, many.table, many.columns,
                                                                   std::move(many.rows), many.conflict_action,
                                                                   many.returning));
        return to_statement_result(std::move(r));
    }
    StatementResult total;
    for (std::vector<Value>& values : many.rows) {
        Statement one(Statement::Insert{many.table, many.columns, std::move(values), many.conflict_action,
                                        many.returning});
        QV_ASSIGN_OR_RETURN(StatementResult r, insert_one(ex, pager, std::move(one)));
        total.count += r.count;
        for (Row& row : r.rows) total.rows.push_back(std::move(row));
    }
    return total;
}

Result<StatementResult> update_handler(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::Update>(s.node);
    RowChangeState state = state_of(ex);
    // SET names are checked before the WHERE subqueries run or any row is read.
    if (const TableDef* def = ex.catalog.get_table(st.table)) {
        for (const auto& [name, value] : st.assignments) {
            if (!def->column_index(name)) return EngineError::corrupted(fmt::format("Unknown column in SET: {}", name));
        }
    }
    convert_where_literals(ex.catalog, st.where_clause, st.table);
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> where, resolve_where(ex, pager, st.where_clause));
    QV_ASSIGN_OR_RETURN(RowChangeResult r, execute_update(state, pager, st.table, st.assignments,
                                                          where ? &*where : nullptr, st.returning));
    return to_statement_result(std::move(r));
}

Result<StatementResult> delete_handler(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::Delete>(s.node);
    RowChangeState state = state_of(ex);
    if (!ex.catalog.get_table(st.table)) return EngineError::table_not_found(st.table);
    convert_where_literals(ex.catalog, st.where_clause, st.table);
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> where, resolve_where(ex, pager, st.where_clause));
    QV_ASSIGN_OR_RETURN(RowChangeResult r,
                        execute_delete(state, pager, st.table, where ? &*where : nullptr, st.returning));
    // The stored next row id is otherwise only the largest stored key at the next open, which
    // would hand the deleted rows' ids out again.
    if (r.count > 0) {
        const TableDef* def = ex.catalog.get_table(st.table);
        if (def != nullptr) QV_TRY(ex.catalog.rewrite_table(pager, def->name, *def));
    }
    return to_statement_result(std::move(r));
}

}  // namespace

void set_bucket_appends_for_testing(Executor& executor, bool on) {
    if (!executor.row_change_plans) executor.row_change_plans = std::make_shared<RowChangePlans>();
    executor.row_change_plans->bucket_appends = on;
    executor.row_change_plans->bucket_tails = BucketTails();
}

size_t known_bucket_tails_for_testing(const Executor& executor) {
    return executor.row_change_plans ? executor.row_change_plans->bucket_tails.size() : 0;
}

void install_row_change_handlers(Executor& executor) {
    executor.handlers[static_cast<size_t>(Statement::Kind::Insert)] = insert_handler;
    executor.handlers[static_cast<size_t>(Statement::Kind::InsertMany)] = insert_many_handler;
    executor.handlers[static_cast<size_t>(Statement::Kind::Update)] = update_handler;
    executor.handlers[static_cast<size_t>(Statement::Kind::Delete)] = delete_handler;
}

}  // namespace quorvel
