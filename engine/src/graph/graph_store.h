// The in-memory property graph: nodes, directed weighted labelled edges and per-node lists of
// outgoing and incoming edge ids. The store never touches the database file; its callers persist
// the records below as JSON rows and rebuild the store from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "traits/direction.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

// The most PageRank rounds a statement may ask for: each round walks every edge, so a larger count
// (or a tolerance of 0 with a huge count) would hold the database for hours. Louvain stops after
// 15 passes of its own; the other algorithms are not iterative.
inline constexpr uint64_t kMaxPageRankIterations = 1000;

class RecordReader;

struct Node {
    uint64_t id = 0;
    std::string label;
    std::string properties;  // JSON object text, kept verbatim
    std::optional<std::vector<float>> vector;

    Node clone() const { return *this; }
    bool operator==(const Node&) const = default;

    // Reads a stored payload: the object form (keys in any order, others skipped) or the array
    // form; a missing or null vector, or an array of three elements, is a node without vector.
    static Result<Node> deserialize(std::string_view json);
};

struct Edge {
    uint64_t id = 0;
    uint64_t from_id = 0;
    uint64_t to_id = 0;
    std::string label;
    float weight = 0.0f;     // stored unchanged; the algorithms apply their own floors
    std::string properties;  // JSON object text, kept verbatim

    Edge clone() const { return *this; }
    bool operator==(const Edge&) const = default;

    static Result<Edge> deserialize(std::string_view json);
};

// The persisted edge lists of one node.
struct GraphAdjacencyRecord {
    std::vector<uint64_t> outgoing_edges;
    std::vector<uint64_t> incoming_edges;
    bool operator==(const GraphAdjacencyRecord&) const = default;

    static Result<GraphAdjacencyRecord> deserialize(std::string_view json);
};

// Field tables for the shared record reader.
Status read_json(RecordReader& r, Node& node);
Status read_json(RecordReader& r, Edge& edge);
Status read_json(RecordReader& r, GraphAdjacencyRecord& record);

// One step of a neighbour lookup; both point into the store.
struct Neighbor {
    const Node* node;
    const Edge* edge;
};

// The cheapest path: copies of its edges from start to end, and its cost.
struct ShortestPath {
    std::vector<Edge> edges;
    float total_cost = 0.0f;
};

// Per-node algorithm results, one entry per node in ascending node id.
struct NodeScore {
    uint64_t node_id;
    float score;
};
struct NodeGroup {
    uint64_t node_id;
    uint64_t group;  // component or community number, 0, 1, 2, ... without gaps
};

// What one openCypher CREATE added, in creation order: the caller writes exactly these records.
struct CypherCreated {
    std::vector<uint64_t> nodes;
    std::vector<uint64_t> edges;
};

struct DenseGraph;

// Maps ids to slots: ids below about twice the count (edge ids count from 1, and bulk-loaded node
// ids usually do too) index an array; any other id goes to a hash map.
class IdIndex {
public:
    static constexpr uint32_t kAbsent = UINT32_MAX;

    uint32_t find(uint64_t id) const {
        if (id < dense_.size()) return dense_[id];
        if (sparse_.empty()) return kAbsent;
        auto it = sparse_.find(id);
        return it == sparse_.end() ? kAbsent : it->second;
    }
    // `id` must be absent.
    void insert(uint64_t id, uint32_t slot);

private:
    std::vector<uint32_t> dense_;
    std::unordered_map<uint64_t, uint32_t> sparse_;
    size_t count_ = 0;
};

// Maps the pages of a freshly reserved block in one call: a bulk load otherwise takes a page
// fault for every page it first writes, and those add up to a good part of its time.
void prefault_pages(void* begin, size_t bytes);

// A growing array whose elements never move, so pointers handed out stay valid as it grows:
// fixed-size chunks, each reserved in full when it is started.
template <typename T>
class StableVector {
public:
    StableVector() = default;
    StableVector(const StableVector& other) {
        for (size_t i = 0; i < other.size_; ++i) push_back(other[i]);
    }
    StableVector(StableVector&&) noexcept = default;
    StableVector& operator=(const StableVector& other) {
        if (this != &other) *this = StableVector(other);
        return *this;
    }
    StableVector& operator=(StableVector&&) noexcept = default;

    size_t size() const { return size_; }
    T& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    template <typename U>
    T& push_back(U&& value) {
        if (size_ % kChunk == 0) {
            chunks_.emplace_back().reserve(kChunk);
            // From the second chunk on the array is plainly filling up; a small store keeps
            // its one chunk mapped lazily.
            if (chunks_.size() > 1) prefault_pages(chunks_.back().data(), kChunk * sizeof(T));
        }
        ++size_;
        return chunks_.back().emplace_back(std::forward<U>(value));
    }

private:
    static constexpr size_t kChunk = 1024;
    std::vector<std::vector<T>> chunks_;
    size_t size_ = 0;
};

class GraphStore {
public:
    using EdgeList = std::vector<uint64_t>;

    GraphStore() = default;

    // Stores the node under its id, replacing a node with that id; its edge lists stay.
    void insert_node(Node node);
    Status add_node(uint64_t id, std::string_view label, std::string_view properties,
                    const std::optional<std::vector<float>>& vector);

    // A new edge between two existing nodes; returns its id. Fails before changing anything.
    Result<uint64_t> add_edge(uint64_t from_id, uint64_t to_id, std::string label, float weight,
                              std::string properties);
    Result<uint64_t> create_edge(uint64_t from_id, uint64_t to_id, std::string_view label, float weight,
                                 std::string_view properties);
    // The reload path: keeps the stored id and does not look the end nodes up.
    void insert_edge_record(Edge edge);

    const Node* node(uint64_t id) const;
    const Edge* edge(uint64_t id) const;
    // The node's lists, or null when it has none.
    const EdgeList* outgoing(uint64_t id) const;
    const EdgeList* incoming(uint64_t id) const;

    size_t node_count() const { return node_count_; }
    size_t edge_count() const { return edges_.size(); }
    // Walks that must not depend on hash order go through these.
    std::vector<uint64_t> node_ids_ascending() const;
    std::vector<uint64_t> edge_ids_ascending() const;

    // One-step neighbours along the node's lists (Both: outgoing, then incoming), optionally only
    // over edges whose label equals `label` ignoring ASCII case.
    std::vector<Neighbor> neighbors(uint64_t node_id, Direction direction,
                                    const std::optional<std::string>& label) const;

    // Dijkstra over outgoing edges; each edge costs at least 0.0001. None when unreachable.
    std::optional<ShortestPath> shortest_path(uint64_t start_id, uint64_t end_id) const;
    // At most kMaxPageRankIterations rounds; the caller refuses more.
    std::vector<NodeScore> pagerank(float damping, uint64_t iterations, float tolerance) const;
    std::vector<NodeGroup> connected_components() const;
    std::vector<NodeScore> betweenness_centrality(bool normalized) const;
    std::vector<NodeGroup> louvain() const;

    // openCypher: a MATCH on the read-only route (a CREATE is refused), and a MATCH or CREATE on
    // the write route, which reports the ids it created through `created` when given.
    Result<std::vector<Row>> query_cypher(std::string_view text) const;
    Result<std::vector<Row>> execute_cypher(std::string_view text, CypherCreated* created = nullptr);

private:
    // Everything an id can have: a node, and the lists of edges naming it. Reloaded edges may name
    // ids that are no node, so lists can exist without one. The lists and the node flag live
    // apart from the node record: adding an edge touches only them.
    struct Vertex {
        uint64_t id = 0;
        Node node;
    };
    struct VertexLists {
        EdgeList outgoing, incoming;
    };
    // Per edge slot, what the algorithms read, kept apart from the edge's text fields.
    struct EdgeEnds {
        uint32_t from_vertex;
        uint32_t to_vertex;
        float weight;
    };

    Result<uint64_t> check_new_edge(uint64_t from_id, uint64_t to_id, float weight) const;
    uint64_t link_edge(Edge&& edge, uint32_t from_vertex, uint32_t to_vertex);
    // New edges reach their ends' lists on the first read after them, all at once: appended one
    // by one at random nodes, the lists were most of a bulk load's time.
    void link_pending() const {
        if (lists_linked_.edges.load(std::memory_order_acquire) != edge_ends_.size()) link_pending_slow();
    }
    void link_pending_slow() const;
    uint32_t vertex_slot(uint64_t id);
    // Changes need the store to themselves, so no reader holds the cache lock meanwhile.
    void changed() { dense_cache_.graph_.reset(); }

    // The dense copy of the adjacency the whole-graph algorithms run on, built on first use and
    // dropped by any change. Readers may share the store, so building it is serialised.
    std::shared_ptr<const DenseGraph> dense() const;
    std::shared_ptr<const DenseGraph> build_dense() const;
    std::optional<ShortestPath> shortest_path_by_lookup(uint64_t start_id, uint64_t end_id) const;

    class DenseCache {
    public:
        DenseCache() = default;
        DenseCache(const DenseCache&) {}
        DenseCache& operator=(const DenseCache&) {
            graph_.reset();
            return *this;
        }
        std::mutex mutex_;
        std::shared_ptr<const DenseGraph> graph_;
    };

    // Edge slots below `edges` are in their ends' lists. Readers may share the store, so the
    // first of them links the rest under the mutex.
    class ListsLinked {
    public:
        ListsLinked() = default;
        ListsLinked(const ListsLinked& other) : edges(other.edges.load()) {}
        ListsLinked& operator=(const ListsLinked& other) {
            edges.store(other.edges.load());
            return *this;
        }
        std::mutex mutex;
        std::atomic<size_t> edges{0};
    };

    StableVector<Vertex> vertices_;
    std::vector<uint8_t> vertex_has_node_;
    mutable StableVector<VertexLists> lists_;
    mutable ListsLinked lists_linked_;
    IdIndex vertex_index_;
    size_t node_count_ = 0;
    StableVector<Edge> edges_;
    std::vector<EdgeEnds> edge_ends_;
    IdIndex edge_index_;
    mutable DenseCache dense_cache_;
    uint64_t next_id_ = 1;
    // Set once the id 2^64-1 is taken: the counter never wraps back to reuse ids.
    bool ids_exhausted_ = false;
};

// JSON payloads of the graph system tables: compact, keys in a fixed order, floats in their
// shortest round-trip form and null when not finite.
std::string serialize_node(const Node& node);
std::string serialize_edge(const Edge& edge);
std::string serialize_adjacency(const GraphAdjacencyRecord& record);

// Orders scores highest first by a stable merge sort whose only test is "strictly greater", so
// equal scores, and any pair where a NaN takes part, keep their order.
void sort_scores_descending(std::vector<NodeScore>& scores);

}  // namespace quorvel
