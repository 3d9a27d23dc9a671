// The schema catalog: tables, views and secondary indexes, kept in memory and written through
// at once to the catalog tree, a table B-tree rooted at page 1.
//
// Catalog tree records: key = catalog record id (creation order, starting at 1); payload = the
// compact JSON of exactly one TableDef, ViewDef or IndexDef, nothing else. A record's kind is
// the first reader that accepts it, tried in the order table, view, index. Every change adds 1
// to the file header's schema_counter (bytes 28..31) and rewrites page 1's header.
//
// Names: map keys are the full Unicode lower-case of a name (word-final sigma included); the
// definitions keep the name as written. Tables, views and indexes are separate name spaces.
// Names compared with stored definitions (records in the tree, index columns, table columns)
// fold ASCII letters only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql/executor/table_stats.h"
#include "sql/parser/column_def.h"
#include "traits/error.h"

namespace quorvel {

// The catalog's B-tree lives on the file's first page.
constexpr uint32_t kCatalogRoot = 1;

class Pager;
class RecordReader;

// A number no other catalog state had: copies share it (they hold the same definitions), while a
// change, or a move away from a catalog, takes a new one.
class CatalogVersion {
public:
    CatalogVersion() : value_(next()) {}
    CatalogVersion(const CatalogVersion&) = default;
    CatalogVersion& operator=(const CatalogVersion&) = default;
    CatalogVersion(CatalogVersion&& other) noexcept : value_(other.value_) { other.renew(); }
    CatalogVersion& operator=(CatalogVersion&& other) noexcept {
        value_ = other.value_;
        other.renew();
        return *this;
    }
    uint64_t value() const { return value_; }
    void renew() { value_ = next(); }

private:
    static uint64_t next();
    uint64_t value_;
};

struct TableDef {
    std::string name;  // as written at CREATE TABLE
    uint32_t root_page = 0;
    std::vector<ColumnDef> columns;
    uint64_t next_row_id = 1;  // the row id the next INSERT without an explicit key takes
    bool system_versioning = false;
    // In memory only: row id 2^64 - 1 is taken, so no further row id can be handed out.
    bool row_ids_exhausted = false;

    // Position of the first column whose name equals `column` ignoring ASCII case.
    std::optional<size_t> column_index(std::string_view column) const;
    // Makes sure later row ids lie past `row_id` (a stored or explicitly given key).
    void advance_past(uint64_t row_id);

    // {"name":..,"root_page":..,"columns":[..],"next_row_id":..,"system_versioning":..}
    std::string serialize() const;
    static Result<TableDef> deserialize(std::string_view json);

    bool operator==(const TableDef&) const = default;
};

struct ViewDef {
    std::string name;
    std::string query_sql;  // the view's SELECT, parsed again at each read

    std::string serialize() const;  // {"name":..,"query_sql":..}
    static Result<ViewDef> deserialize(std::string_view json);

    bool operator==(const ViewDef&) const = default;
};

struct IndexDef {
    std::string name;
    std::string table;
    std::string column;
    uint32_t root_page = 0;  // root of the index's bucket tree
    bool unique = false;

    std::string serialize() const;  // {"name":..,"table":..,"column":..,"root_page":..,"unique":..}
    static Result<IndexDef> deserialize(std::string_view json);

    bool operator==(const IndexDef&) const = default;
};

// The JSON forms of a column and its type inside a TableDef.
std::string serialize(const DataType& t);  // "Integer", ..., {"Vector":3}
std::string serialize(const ColumnDef& c);
Status read_json(RecordReader& r, DataType& t);
Status read_json(RecordReader& r, ColumnDef& c);
Status read_json(RecordReader& r, TableDef& t);
Status read_json(RecordReader& r, ViewDef& v);
Status read_json(RecordReader& r, IndexDef& i);

// The map key of a name: its full Unicode lower-case.
std::string catalog_key(std::string_view name);

// A catalog record's definition as the load reads it: a table, else a view, else an index;
// none when no reader accepts the payload.
using CatalogRecord = std::variant<TableDef, ViewDef, IndexDef>;
std::optional<CatalogRecord> read_catalog_record(std::string_view json);

class Catalog {
public:
    // An empty catalog; next_record_id 1.
    Catalog() = default;

    // Reads the catalog tree. A new database's page 1 (all zero after the file header) is
    // formatted as an empty leaf; any other page 1 whose page header does not decode fails
    // with that error and is left as it is. Unreadable records are skipped; a later record
    // under a name replaces an earlier one. Each table's next_row_id is moved past its largest
    // stored row id, when it takes row ids at all (takes_row_ids).
    static Result<Catalog> load(Pager& pager);
    // False for the graph, vector snapshot and memory tables: their keys are ids their owners
    // choose, so a load leaves their trees unread and their next_row_id as stored.
    static bool takes_row_ids(std::string_view key);

    bool has_table(std::string_view name) const;
    const TableDef* get_table(std::string_view name) const;
    // Counts as a change of the definitions (see version()).
    TableDef* get_table_mut(std::string_view name);
    // Moves the table's next row id past `row_id` (TableDef::advance_past); row ids are no part
    // of the definitions, so the version stays.
    void advance_row_ids_past(std::string_view table, uint64_t row_id);
    // Refuses a name that a table has (TableExists) or one of the engine's own (Constraint).
    Status create_table(Pager& pager, TableDef def);
    // One of the engine's own tables ("__sys_memory", the history, graph and vector snapshot
    // tables), which create_table refuses to statements.
    Status create_engine_table(Pager& pager, TableDef def);
    // False when no table has the name; nothing is touched then.
    Result<bool> drop_table(Pager& pager, std::string_view name);

    bool has_view(std::string_view name) const;
    const ViewDef* get_view(std::string_view name) const;
    // Refuses a name that a table or a view has.
    Status create_view(Pager& pager, ViewDef def);
    Result<bool> drop_view(Pager& pager, std::string_view name);

    bool has_index(std::string_view name) const;
    const IndexDef* get_index(std::string_view name) const;
    // Refuses a name that an index has; the table and column are the caller's to check.
    Status create_index(Pager& pager, IndexDef def);
    Result<bool> drop_index(Pager& pager, std::string_view name);
    // An index on that table and column (ASCII case folded), any one when there are several.
    const IndexDef* find_index_on_column(std::string_view table, std::string_view column) const;

    std::vector<TableDef> all_tables() const;
    std::vector<IndexDef> all_indexes() const;

    const TableStats* table_stats(std::string_view table) const;
    void set_table_stats(std::string_view table, TableStats stats);

    // ALTER TABLE: replaces the record of the table named `name` (ASCII case folded) with the
    // changed definition under the same key, and refreshes the header. The in-memory maps are
    // the caller's to update.
    Status rewrite_table(Pager& pager, std::string_view name, const TableDef& changed);

    // ALTER TABLE steps (catalog_alter.cpp). Each changes the table's definition, rewrites its
    // record and refreshes the header once; names as the statement spells them. RENAME TABLE
    // carries the table's indexes and statistics along, RENAME COLUMN its indexes' column, and
    // DROP COLUMN drops the column's indexes and rewrites every row without the column.
    Status add_column(Pager& pager, std::string_view table, ColumnDef column);
    Status rename_table(Pager& pager, std::string_view old_name, std::string_view new_name);
    Status rename_column(Pager& pager, std::string_view table, std::string_view old_column,
                         std::string_view new_column);
    Status drop_column(Pager& pager, std::string_view table, std::string_view column);

    // Hands out the table's next row id and advances it. Fails with TableNotFound, or with
    // Constraint "Row id space of table '{}' is exhausted" once row id 2^64 - 1 is taken; the
    // table name in both as the caller wrote it.
    Result<uint64_t> take_row_id(std::string_view table);

    uint64_t next_record_id() const { return next_record_id_; }

    // Changes whenever a table, view or index definition or a table's statistics may have
    // changed, so a plan made from them can tell whether it still holds.
    uint64_t version() const { return version_.value(); }

private:
    TableDef* find_table(std::string_view name);

    Status add_record(Pager& pager, std::string json);
    template <typename Def>
    Result<bool> drop(Pager& pager, std::unordered_map<std::string, Def>& map, std::string_view name);

    std::unordered_map<std::string, TableDef> tables_;
    std::unordered_map<std::string, ViewDef> views_;
    std::unordered_map<std::string, IndexDef> indexes_;
    std::unordered_map<std::string, TableStats> stats_;
    uint64_t next_record_id_ = 1;
    CatalogVersion version_;
};

// Adds 1 to schema_counter and rewrites page 1's file header.
Status refresh_file_header(Pager& pager);

}  // namespace quorvel
