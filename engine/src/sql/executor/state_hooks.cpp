#include "sql/executor/state_hooks.h"

#include "sql/executor/executor.h"

namespace quorvel {

Status load_graph_from_system_tables(ExecutorState&, Pager&) { return ok_status(); }

Status load_vector_indexes(ExecutorState& state, Pager&) {
    state.vector_indexes.clear();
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
