/*
 * Restores, tracks and saves the executor's vector indexes, loads the graph and the agent-memory
 * records on demand, and runs Cypher queries on the graph. load_vector_indexes trusts a stored
 * snapshot only when its table still exists with a matching row fingerprint and vector dimensions;
 * it rebuilds every other index and marks it in vector_changes. save_vector_snapshots then writes
 * a record for each marked index still in the map and clears the marks. The ensure_ hooks set
 * their loaded flag only after a load succeeds, so after a reload resets the flags the next
 * statement reads storage again.
 */
#include "sql/executor/state_hooks.h"

#include <optional>
#include <span>

#include "btree/btree.h"
#include "sql/executor/table_walk.h"
#include "graph/graph_store.h"
#include "memory/memory_record.h"
#include "memory/memory_store.h"
#include "pager/pager.h"
#include "platform/siphash.h"
#include "sql/executor/executor.h"
#include "sql/executor/row_changes.h"
#include "sql/executor/system_tables.h"
#include "vector/hnsw/snapshot_json.h"

namespace quorvel {

uint64_t vector_snapshot_key(std::string_view table) {
    std::string bytes = catalog_key(table);
    // The trailing 0xFF byte is hashed with the name, so the key differs from a plain hash of the
    // catalog key.
    bytes.push_back(static_cast<char>(0xFF));
    uint64_t key = platform::siphash13(0, 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return key == 0 ? 1 : key;
}

namespace {

// The catalog's snapshot table when registered, else the root the header remembers (0: none).
uint32_t snapshot_root(const ExecutorState& state, const Pager& pager) {
    if (const TableDef* def = state.catalog.get_table(kVectorSnapshotsTable)) return def->root_page;
    return pager.header().vector_snapshot_root();
}

// The dimensions of the table's first VECTOR column in declaration order, or nullopt when the
// table has none.
std::optional<uint64_t> first_vector_dimensions(const TableDef& def) {
    for (const ColumnDef& c : def.columns)
        if (c.data_type.kind == DataType::Kind::Vector) return c.data_type.dimensions;
    return std::nullopt;
}

}  // namespace

Status load_vector_indexes(ExecutorState& state, Pager& pager) {
    // Both containers are emptied first, so indexes of dropped tables vanish and only this load's
    // rebuilds count as changed.
    state.vector_indexes.clear();
    state.vector_changes.clear();
    std::set<std::string> restored;
    // Root 0 means no snapshot table was ever saved: the scan is skipped and every index is
    // rebuilt below.
    const uint32_t root = snapshot_root(state, pager);
    Result<std::vector<LeafCell>> records =
        root == 0 ? Result<std::vector<LeafCell>>(std::vector<LeafCell>()) : btree_scan(pager, root);
    // An unreadable snapshot table only costs rebuilds.
    if (records.ok()) {
        for (const LeafCell& cell : *records) {
            Result<VectorSnapshotRecord> record = read_vector_snapshot_record(
                std::string_view(reinterpret_cast<const char*>(cell.payload.data()), cell.payload.size()));
            // A record that does not parse is skipped and its table rebuilt, while a failure to
            // fingerprint a table in the next lines aborts the whole load.
            if (!record.ok()) continue;
            const TableDef* def = state.catalog.get_table(record->table_name);
            // Records of tables no longer in the catalog are ignored.
            if (!def) continue;
            QV_ASSIGN_OR_RETURN(uint32_t fingerprint, table_fingerprint(state.catalog, pager, record->table_name));
            // A record saved without a fingerprint, or with one that no longer matches the rows,
            // is stale and skipped.
            if (!record->table_fingerprint || *record->table_fingerprint != fingerprint) continue;
            // A stale record of a dropped table must not serve a new table of that name.
            if (first_vector_dimensions(*def) != record->snapshot.dimensions) continue;
            std::string key = catalog_key(record->table_name);
            // This is a map assignment, so if two records name the same table the one scanned
            // later wins.
            state.vector_indexes[key] = std::make_shared<HnswIndex>(HnswIndex::from_snapshot(std::move(record->snapshot)));
            restored.insert(std::move(key));
        }
    }
    for (const TableDef& table : state.catalog.all_tables()) {
        std::string key = catalog_key(table.name);
        if (restored.count(key) != 0) continue;
        QV_TRY(rebuild_vector_index(state.catalog, state.vector_indexes, pager, table.name));
        // Only a rebuild that leaves an index in the map marks it changed, so the next save writes
        // a snapshot for it.
        if (state.vector_indexes.count(key) != 0) state.vector_changes.insert(std::move(key));
    }
    return ok_status();
}

Status ensure_graph_loaded(ExecutorState& state, Pager& pager) {
    if (state.graph_loaded) return ok_status();
    QV_TRY(load_graph_from_system_tables(state, pager));
    state.graph_loaded = true;
    return ok_status();
}

Status ensure_vector_indexes_loaded(ExecutorState& state, Pager& pager) {
    if (state.vector_indexes_loaded) return ok_status();
    QV_TRY(load_vector_indexes(state, pager));
    state.vector_indexes_loaded = true;
    return ok_status();
}

bool vector_snapshots_pending(const ExecutorState& state) {
    // A key whose index is gone from the map writes nothing, so it does not count as pending.
    for (const std::string& key : state.vector_changes)
        if (state.vector_indexes.count(key) != 0) return true;
    return false;
}

Status save_vector_snapshots(ExecutorState& state, Pager& pager) {
    // With nothing to write, the snapshot table is not created and the header page is left
    // untouched.
    if (!vector_snapshots_pending(state)) return ok_status();
    QV_ASSIGN_OR_RETURN(uint32_t root, ensure_system_table(state.catalog, pager, kVectorSnapshotsTable,
                                                           vector_snapshot_columns()));
    // The header keeps the root, which is where snapshot_root looks when the catalog does not list
    // the table.
    pager.header().set_vector_snapshot_root(root);
    QV_TRY(pager.write_header_page());
    for (const auto& [name, index] : state.vector_indexes) {
        // Null entries, and indexes unchanged since their stored snapshot, are skipped.
        if (!index || state.vector_changes.count(name) == 0) continue;
        VectorSnapshotRecord record;
        record.table_name = name;
        record.snapshot = index->snapshot();
        // The fingerprint is taken from the rows the snapshot reflects now; load_vector_indexes
        // compares it with the rows at load time.
        QV_ASSIGN_OR_RETURN(uint32_t fingerprint, table_fingerprint(state.catalog, pager, name));
        record.table_fingerprint = fingerprint;
        const std::string text = vector_snapshot_record_to_json(record);
        // One record per table, under the key derived from its catalog name.
        QV_TRY(btree_insert(pager, root, vector_snapshot_key(name),
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    }
    // Cleared only once every record is written: a failed save leaves them all pending.
    state.vector_changes.clear();
    return ok_status();
}

Status load_memory_entries(MemoryState& memory, const Catalog& catalog, Pager& pager) {
    // A database without the memory system table has nothing to load, even when no store was
    // built.
    const TableDef* table = catalog.get_table("__sys_memory");
    if (table == nullptr) return ok_status();
    if (!memory.store) return EngineError::internal("Memory store is not built before its load");
    MemoryStore& store = *memory.store;
    // Records go in key order and the first bad one ends the load with its error.
    QV_TRY(btree_scan_memory_entries(pager, table->root_page,
                                     [&](uint64_t row_id, std::span<const uint8_t> payload) -> Result<bool> {
                                         QV_TRY(load_memory_record(store, row_id, payload));
                                         return true;
                                     }));
    return ok_status();
}

Result<std::vector<Row>> query_cypher(const ExecutorState& state, std::string_view text) {
    // With no graph store wired in, the query runs against a fresh empty GraphStore rather than
    // failing.
    if (!state.graph) return GraphStore().query_cypher(text);
    return state.graph->query_cypher(text);
}

}  // namespace quorvel
