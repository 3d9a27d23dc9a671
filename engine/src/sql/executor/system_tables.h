// The engine's own tables ("__sys_" names): ordinary table B-trees registered in the catalog,
// whose every cell payload is one record's JSON text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/column_def.h"
#include "sql/parser/statement.h"
#include "traits/error.h"

namespace quorvel {

class Catalog;
class Pager;

inline constexpr std::string_view kSystemTablePrefix = "__sys_";
inline constexpr std::string_view kTimeTravelTable = "__sys_time_travel";
inline constexpr std::string_view kGraphNodesTable = "__sys_graph_nodes";
inline constexpr std::string_view kGraphEdgesTable = "__sys_graph_edges";
inline constexpr std::string_view kGraphAdjacencyTable = "__sys_graph_adj";
inline constexpr std::string_view kVectorSnapshotsTable = "__sys_vector_snapshots";
// Made by the first stored memory; refused as a user table's name.
inline constexpr std::string_view kMemoryTable = "__sys_memory";

// Byte for byte: a name in other letter case is an ordinary table.
inline bool is_system_table_name(std::string_view name) { return name.substr(0, kSystemTablePrefix.size()) == kSystemTablePrefix; }

// The tables the engine makes for itself. Their names are reserved: user statements can neither
// create one nor read, change or drop it (their records are the engine's JSON, not rows). Other
// "__sys_" names are ordinary tables.
inline constexpr std::array<std::string_view, 6> kEngineTables = {
    kTimeTravelTable, kGraphNodesTable, kGraphEdgesTable, kGraphAdjacencyTable, kVectorSnapshotsTable, kMemoryTable};

// Whether a catalog key (a lower-cased table name) is one of the engine's tables.
inline bool is_engine_table_key(std::string_view key) {
    for (std::string_view name : kEngineTables)
        if (key == name) return true;
    return false;
}

// The refusal of a user statement naming one of the engine's tables: "Table name '{}' is
// reserved", as at CREATE TABLE.
inline EngineError reserved_table_error(std::string_view name) {
    return EngineError::constraint("Table name '" + std::string(name) + "' is reserved");
}

// That refusal when the statement reads, changes, drops or indexes one of the engine's tables
// (its FROM or JOIN table, or its target); other statements pass.
Status refuse_engine_table_use(const Catalog& catalog, const Statement& statement);

// The registered columns of each table.
std::vector<ColumnDef> time_travel_columns();       // id INTEGER PRIMARY KEY, payload BLOB
std::vector<ColumnDef> graph_record_columns();      // id INTEGER PRIMARY KEY, payload TEXT (nodes, edges, adjacency)
std::vector<ColumnDef> vector_snapshot_columns();   // id INTEGER PRIMARY KEY, table_name TEXT, snapshot BLOB

// The root page of "__sys_memory" (id INTEGER PRIMARY KEY, payload TEXT), created when missing.
Result<uint32_t> ensure_memory_table(Catalog& catalog, Pager& pager);

// The root page of the named table, created (root page formatted, catalog record stored) when
// no table of that name exists; an existing one is used whatever its columns.
Result<uint32_t> ensure_system_table(Catalog& catalog, Pager& pager, std::string_view name,
                                     std::vector<ColumnDef> columns);

// CRC-32 over every cell of the table in row-id order (the row id as 8 bytes little-endian, then
// the payload); 0 for an empty table. TableNotFound names a missing table verbatim.
Result<uint32_t> table_fingerprint(const Catalog& catalog, Pager& pager, std::string_view table);

}  // namespace quorvel
