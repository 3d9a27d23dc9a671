#include "sql/executor/state_hooks.h"

#include "btree/engine/walk.h"
#include "memory/memory_record.h"
#include "memory/memory_store.h"
#include "sql/executor/executor.h"

namespace quorvel {

Status load_graph_from_system_tables(ExecutorState&, Pager&) { return ok_status(); }

Status load_vector_indexes(ExecutorState& state, Pager&) {
    state.vector_indexes.clear();
    return ok_status();
}

Status save_vector_snapshots(ExecutorState&, Pager&) { return ok_status(); }

Status load_memory_entries(MemoryState& memory, const Catalog& catalog, Pager& pager) {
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

Result<std::vector<Row>> execute_cypher_on_graph(ExecutorState&, std::string_view) {
    return not_supported_error("openCypher");
}

Result<std::vector<Row>> query_cypher(const ExecutorState&, std::string_view) {
    return not_supported_error("openCypher");
}

}  // namespace quorvel
