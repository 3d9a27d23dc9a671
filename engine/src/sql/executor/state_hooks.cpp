#include "sql/executor/state_hooks.h"

#include "sql/executor/executor.h"
#include "sql/executor/row_changes.h"

namespace quorvel {

Status load_graph_from_system_tables(ExecutorState&, Pager&) { return ok_status(); }

// Until snapshots are read, every index is rebuilt from its table's rows.
Status load_vector_indexes(ExecutorState& state, Pager& pager) {
    state.vector_indexes.clear();
    for (const TableDef& table : state.catalog.all_tables()) {
        QV_TRY(rebuild_vector_index(state.catalog, state.vector_indexes, pager, table.name));
    }
    return ok_status();
}

Status save_vector_snapshots(ExecutorState&, Pager&) { return ok_status(); }

Status load_memory_entries(MemoryState&, const Catalog&, Pager&) { return ok_status(); }

Result<std::vector<Row>> execute_cypher_on_graph(ExecutorState&, std::string_view) {
    return not_supported_error("openCypher");
}

Result<std::vector<Row>> query_cypher(const ExecutorState&, std::string_view) {
    return not_supported_error("openCypher");
}

}  // namespace quorvel
