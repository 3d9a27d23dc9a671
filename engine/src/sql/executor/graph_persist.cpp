/*
 * Writes graph nodes and edges into system tables and reads them back into a fresh in-memory
 * store. Nodes and edges are stored under their ids. A separate adjacency table records, for each
 * node id, the ids of its outgoing and incoming edges. Each table is created on first use, and
 * each write goes to the in-memory store first, then the records. On load, nodes are read before
 * edges. The adjacency table is written but not read back here.
 */
#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <span>

#include "btree/btree.h"
#include "pager/pager.h"
#include "sql/executor/executor.h"
#include "sql/executor/graph_statements.h"
#include "sql/executor/state_hooks.h"
#include "sql/executor/system_tables.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// The view borrows the payload's bytes and is valid only while the payload lives.
std::string_view text_of(const std::vector<uint8_t>& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Appends the edge id to the list unless it stands there already; false when nothing changed.
bool add_once(std::vector<uint64_t>& list, uint64_t id) {
    // A linear search keeps each edge id at most once per list, so persisting the same edge again
    // changes nothing.
    if (std::find(list.begin(), list.end(), id) != list.end()) return false;
    list.push_back(id);
    return true;
}

}  // namespace

// Creates the nodes table if it is missing, then writes the serialized node keyed by its id.
Status persist_graph_node(Executor& executor, Pager& pager, const Node& node) {
    QV_ASSIGN_OR_RETURN(uint32_t root,
                        ensure_system_table(executor.catalog, pager, kGraphNodesTable, graph_record_columns()));
    return btree_insert(pager, root, node.id, bytes_of(serialize_node(node)));
}

// A node with no adjacency record yet gets an empty one, so the first edge at a node starts from
// nothing.
Result<GraphAdjacencyRecord> read_graph_adjacency(Executor&, Pager& pager, uint32_t root, uint64_t node_id) {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> payload, btree_get(pager, root, node_id));
    if (!payload) return GraphAdjacencyRecord{};
    Result<GraphAdjacencyRecord> record = GraphAdjacencyRecord::deserialize(text_of(*payload));
    if (!record.ok()) {
        // A record that will not deserialize becomes a corruption error that names the node.
        return EngineError::corrupted(
            fmt::format("Failed to deserialize adjacency for node #{}: {}", node_id, record.error().text()));
    }
    return record;
}

// Writes the edge record first, then updates the source's outgoing list, then the target's
// incoming list. Each adjacency record is rewritten only when its list changed.
Status persist_graph_edge(Executor& executor, Pager& pager, const Edge& edge) {
    QV_ASSIGN_OR_RETURN(uint32_t edges,
                        ensure_system_table(executor.catalog, pager, kGraphEdgesTable, graph_record_columns()));
    QV_TRY(btree_insert(pager, edges, edge.id, bytes_of(serialize_edge(edge))));
    QV_ASSIGN_OR_RETURN(uint32_t adjacency,
                        ensure_system_table(executor.catalog, pager, kGraphAdjacencyTable, graph_record_columns()));
    // The target side is read only after the source side is written, so a self-loop's record
    // carries both entries.
    QV_ASSIGN_OR_RETURN(GraphAdjacencyRecord source, read_graph_adjacency(executor, pager, adjacency, edge.from_id));
    if (add_once(source.outgoing_edges, edge.id)) {
        QV_TRY(btree_insert(pager, adjacency, edge.from_id, bytes_of(serialize_adjacency(source))));
    }
    QV_ASSIGN_OR_RETURN(GraphAdjacencyRecord target, read_graph_adjacency(executor, pager, adjacency, edge.to_id));
    if (add_once(target.incoming_edges, edge.id)) {
        QV_TRY(btree_insert(pager, adjacency, edge.to_id, bytes_of(serialize_adjacency(target))));
    }
    return ok_status();
}

// Runs the Cypher text against the in-memory store, then persists what it reports as created:
// nodes before edges. Ids the store no longer holds are skipped. The first failed write returns
// its error and leaves the later ones unwritten.
Result<std::vector<Row>> run_cypher_write(Executor& executor, Pager& pager, std::string_view text) {
    if (!executor.graph) executor.graph = std::make_shared<GraphStore>();
    GraphStore& graph = *executor.graph;
    CypherCreated created;
    QV_ASSIGN_OR_RETURN(std::vector<Row> rows, graph.execute_cypher(text, &created));
    for (uint64_t id : created.nodes) {
        if (const Node* node = graph.node(id)) QV_TRY(persist_graph_node(executor, pager, *node));
    }
    for (uint64_t id : created.edges) {
        if (const Edge* edge = graph.edge(id)) QV_TRY(persist_graph_edge(executor, pager, *edge));
    }
    return rows;
}

// Every caller gets a new, empty store, so a load never adds to what an earlier state held.
// Records that do not read back are skipped; a scan error ends the load.
Status load_graph_from_system_tables(ExecutorState& state, Pager& pager) {
    auto graph = std::make_shared<GraphStore>();
    state.graph = graph;
    // A missing table means nothing of that kind was ever persisted, not an error.
    if (const TableDef* nodes = state.catalog.get_table(kGraphNodesTable)) {
        QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, nodes->root_page));
        for (const LeafCell& cell : cells) {
            Result<Node> node = Node::deserialize(text_of(cell.payload));
            if (node.ok()) graph->insert_node(std::move(*node));
        }
    }
    // Edges load after nodes, so every node an edge refers to is already present if its record
    // read back.
    if (const TableDef* edges = state.catalog.get_table(kGraphEdgesTable)) {
        QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, edges->root_page));
        for (const LeafCell& cell : cells) {
            Result<Edge> edge = Edge::deserialize(text_of(cell.payload));
            if (edge.ok()) graph->insert_edge_record(std::move(*edge));
        }
    }
    return ok_status();
}

}  // namespace quorvel
