// The graph's system-table records and the GRAPH statements on the executor's handler table.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "graph/graph_store.h"
#include "traits/error.h"

namespace quorvel {

class Executor;
class Pager;

// Writes the node's record into "__sys_graph_nodes", replacing one with the same id.
Status persist_graph_node(Executor& executor, Pager& pager, const Node& node);
// Writes the edge's record into "__sys_graph_edges" and lists it in the adjacency records of both
// end nodes in "__sys_graph_adj" (once per list, whatever the number of writes).
Status persist_graph_edge(Executor& executor, Pager& pager, const Edge& edge);
// The stored adjacency record of a node in the tree at `root`; both lists empty when it has none.
Result<GraphAdjacencyRecord> read_graph_adjacency(Executor& executor, Pager& pager, uint32_t root, uint64_t node_id);

// Runs an openCypher text on the graph and writes the nodes and edges it created, in that order;
// the caller's savepoint or transaction undoes both on failure.
Result<std::vector<Row>> run_cypher_write(Executor& executor, Pager& pager, std::string_view text);

// GRAPH INSERT NODE / EDGE on the execute path; TRAVERSE, SHORTEST_PATH, MATCH and ALGORITHM on
// the query path.
void install_graph_handlers(Executor& executor);

}  // namespace quorvel
