// The executor state that mirrors storage, and the hooks that rebuild or save the parts of it that
// the graph, vector-index and agent-memory stores own. A hook whose store is not wired in yet
// succeeds and does nothing, and its part stays empty.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_config.h"
#include "sql/catalog/catalog.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class Pager;
class GraphStore;
class HnswIndex;
class MemoryStore;

// One index per table, under the lower-cased table name.
using VectorIndexMap = std::map<std::string, std::shared_ptr<HnswIndex>>;

// What a reload rebuilds, whole: a new state is built beside the old one and swapped in only
// when every part loaded.
struct ExecutorState {
    explicit ExecutorState(Catalog c) : catalog(std::move(c)) {}

    Catalog catalog;
    std::shared_ptr<GraphStore> graph;  // the property graph; none until the graph store lands
    VectorIndexMap vector_indexes;
};

// The agent-memory store with its own copy of the limits it was built with.
struct MemoryState {
    MemoryConfig limits;
    std::shared_ptr<MemoryStore> store;
};

// Fill the graph from "__sys_graph_nodes" and "__sys_graph_edges".
Status load_graph_from_system_tables(ExecutorState& state, Pager& pager);
// Rebuild the vector-index map from the saved snapshots or the tables' rows.
Status load_vector_indexes(ExecutorState& state, Pager& pager);
// Write one snapshot record per vector index; the caller holds an open transaction.
Status save_vector_snapshots(ExecutorState& state, Pager& pager);
// Load the records of "__sys_memory", when the catalog has that table, into the built store.
Status load_memory_entries(MemoryState& memory, const Catalog& catalog, Pager& pager);

// Runs an openCypher CREATE or MATCH on the graph, changing it (the write route).
Result<std::vector<Row>> execute_cypher_on_graph(ExecutorState& state, std::string_view text);
// Runs a read-only openCypher query on the graph.
Result<std::vector<Row>> query_cypher(const ExecutorState& state, std::string_view text);

}  // namespace quorvel
