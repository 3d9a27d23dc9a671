// The executor state that mirrors storage, and the hooks that rebuild or save the parts of it that
// the graph, vector-index and agent-memory stores own. A hook whose store is not wired in yet
// succeeds and does nothing, and its part stays empty.
#pragma once

#include <map>
#include <memory>
#include <set>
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
struct RowChangePlans;

// One index per table, under the lower-cased table name.
using VectorIndexMap = std::map<std::string, std::shared_ptr<HnswIndex>>;

// What a reload rebuilds, whole: a new state is built beside the old one and swapped in only
// when every part loaded.
struct ExecutorState {
    explicit ExecutorState(Catalog c) : catalog(std::move(c)) {}

    Catalog catalog;
    std::shared_ptr<GraphStore> graph;  // the property graph; none until the graph store lands
    VectorIndexMap vector_indexes;
    // Keys of the indexes whose table or index changed since their stored snapshot: only these
    // are written at the next save, so a commit that touched no vector table writes none.
    std::set<std::string> vector_changes;
    // Plans the row changes keep between statements; each checks the catalog's version first.
    std::shared_ptr<RowChangePlans> row_change_plans;
    // The graph and the vector indexes are read from storage by the first statement that needs
    // them, so an open or a reload reads no more than the catalog.
    bool graph_loaded = false;
    bool vector_indexes_loaded = false;
};

// The agent-memory store with its own copy of the limits it was built with.
struct MemoryState {
    MemoryConfig limits;
    std::shared_ptr<MemoryStore> store;
};

// Fill the graph from "__sys_graph_nodes" and "__sys_graph_edges".
Status load_graph_from_system_tables(ExecutorState& state, Pager& pager);
// Rebuild the vector-index map from the saved snapshots or the tables' rows. A snapshot is
// trusted when its fingerprint matches the table's rows and the table's first VECTOR column
// declares its dimensions; every other index is rebuilt (and counts as changed).
Status load_vector_indexes(ExecutorState& state, Pager& pager);
// The two loads above, each run once until the next reload; a failed load leaves its part
// unloaded, so the next statement that needs it meets the same error.
Status ensure_graph_loaded(ExecutorState& state, Pager& pager);
Status ensure_vector_indexes_loaded(ExecutorState& state, Pager& pager);
// Write one snapshot record per changed vector index; the caller holds an open transaction.
Status save_vector_snapshots(ExecutorState& state, Pager& pager);
// Whether a save would write anything.
bool vector_snapshots_pending(const ExecutorState& state);
// The record key of a table's snapshot: SipHash-1-3 (zero key) of the lower-cased name and a
// 0xFF byte; never 0.
uint64_t vector_snapshot_key(std::string_view table);
// Load the records of "__sys_memory", when the catalog has that table, into the built store.
Status load_memory_entries(MemoryState& memory, const Catalog& catalog, Pager& pager);

// Runs a read-only openCypher query on the graph.
Result<std::vector<Row>> query_cypher(const ExecutorState& state, std::string_view text);

}  // namespace quorvel
