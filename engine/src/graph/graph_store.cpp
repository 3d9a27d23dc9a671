/*
 * Keeps graph nodes and edges in slot arrays, with IdIndex mapping each id to its slot through a
 * dense array for small ids and a hash for the rest. A vertex slot exists for every id a node or
 * an edge end names, and vertex_has_node_ marks those that hold a node. New edges are only
 * appended to edges_ and edge_ends_; link_pending_slow later appends each edge past the count in
 * lists_linked_ to its ends' lists, and outgoing and incoming call link_pending before returning a
 * list. Edge ids come from next_id_, which add_edge advances and reloaded records raise. JSON
 * writers and readers use matching field names.
 */
#include "graph/graph_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "traits/json.h"
#include "traits/record_reader.h"
#include "traits/text.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorvel {

// Example with 4096-byte pages: begin 5000 and 10000 bytes give first 8192 and last 12288, so one
// page is populated and the partial pages at each end are left alone.
void prefault_pages(void* begin, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Only whole pages inside the block; a kernel without this advice just refuses it.
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)bytes;
#endif
}

// The array grows only for an id up to 2 * count_ + 1024, and then to at least double its size:
// after one insert, id 500 lands in the array, while id 1000000000 goes to the hash.
void IdIndex::insert(uint64_t id, uint32_t slot) {
    ++count_;
    if (id >= dense_.size() && id <= 2 * count_ + 1024) {
        dense_.resize(std::max<size_t>(static_cast<size_t>(id) + 1, dense_.size() * 2), kAbsent);
        // Hashed ids the array now covers move into it.
        for (auto it = sparse_.begin(); it != sparse_.end();) {
            if (it->first < dense_.size()) {
                dense_[it->first] = it->second;
                it = sparse_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (id < dense_.size())
        dense_[id] = slot;
    else
        sparse_.emplace(id, slot);
}

// A new id gets a slot at the end of all three parallel arrays, with no node yet, so ids that only
// edges name still have lists.
uint32_t GraphStore::vertex_slot(uint64_t id) {
    uint32_t slot = vertex_index_.find(id);
    if (slot != IdIndex::kAbsent) return slot;
    slot = static_cast<uint32_t>(vertices_.size());
    vertices_.push_back(Vertex{}).id = id;
    vertex_has_node_.push_back(0);
    lists_.push_back(VertexLists{});
    vertex_index_.insert(id, slot);
    return slot;
}

void GraphStore::insert_node(Node node) {
    changed();
    const uint32_t slot = vertex_slot(node.id);
    // node_count_ rises only the first time a slot receives a node; inserting the same id again
    // replaces the node.
    if (!vertex_has_node_[slot]) {
        vertex_has_node_[slot] = 1;
        ++node_count_;
    }
    vertices_[slot].node = std::move(node);
}

Status GraphStore::add_node(uint64_t id, std::string_view label, std::string_view properties,
                            const std::optional<std::vector<float>>& vector) {
    insert_node(Node{id, std::string(label), std::string(properties), vector});
    return ok_status();
}

// The returned id is not consumed here; add_edge advances next_id_ only after every check passes.
Result<uint64_t> GraphStore::check_new_edge(uint64_t from_id, uint64_t to_id, float weight) const {
    if (node_count_ == 0 || !node(from_id))
        return EngineError::corrupted(fmt::format("Source node #{} does not exist in graph", from_id));
    if (!node(to_id)) return EngineError::corrupted(fmt::format("Target node #{} does not exist in graph", to_id));
    // Every stored record must load back, and a non-finite weight has no JSON number.
    if (!std::isfinite(weight)) return EngineError::constraint("Edge weight must be finite");
    if (ids_exhausted_) return EngineError::corrupted("Graph edge ids exhausted");
    return next_id_;
}

namespace {
// Lists start at four entries: most nodes have a few edges, and growing from one reallocates
// three times more for them.
void append(GraphStore::EdgeList& list, uint64_t id) {
    // Capacity grows 4, 8, 16 and so on.
    if (list.size() == list.capacity()) list.reserve(std::max<size_t>(4, 2 * list.size()));
    list.push_back(id);
}
}  // namespace

uint64_t GraphStore::link_edge(Edge&& edge, uint32_t from, uint32_t to) {
    changed();
    const uint64_t id = edge.id;
    const EdgeEnds ends{from, to, edge.weight};
    // A reloaded id that is already taken replaces that edge, as a keyed table would; the lists
    // keep the old entries and gain new ones, so the pending entries, which are read from the
    // slots, go in first.
    uint32_t slot = edge_index_.find(id);
    // A new edge joins the pending range past lists_linked_.edges; its lists are filled later, by
    // slot order, from edge_ends_.
    if (slot == IdIndex::kAbsent) {
        edge_index_.insert(id, static_cast<uint32_t>(edges_.size()));
        edges_.push_back(std::move(edge));
        edge_ends_.push_back(ends);
    } else {
        link_pending();
        append(lists_[from].outgoing, id);
        append(lists_[to].incoming, id);
        edges_[slot] = std::move(edge);
        edge_ends_[slot] = ends;
    }
    return id;
}

void GraphStore::link_pending_slow() const {
    std::lock_guard<std::mutex> lock(lists_linked_.mutex);
    const size_t first = lists_linked_.edges.load(std::memory_order_relaxed);
    const size_t last = edge_ends_.size();
    // Another caller may already have linked everything while this one waited for the lock.
    if (first == last) return;
    // Many new edges at once: size every list that grows once, then fill them, so each list is
    // allocated once.
    if (last - first >= lists_.size() / 4) {
        std::vector<uint32_t> grow_out(lists_.size()), grow_in(lists_.size());
        for (size_t e = first; e < last; ++e) {
            ++grow_out[edge_ends_[e].from_vertex];
            ++grow_in[edge_ends_[e].to_vertex];
        }
        for (size_t v = 0; v < lists_.size(); ++v) {
            VertexLists& l = lists_[v];
            if (grow_out[v]) l.outgoing.reserve(l.outgoing.size() + grow_out[v]);
            if (grow_in[v]) l.incoming.reserve(l.incoming.size() + grow_in[v]);
        }
        for (size_t e = first; e < last; ++e) {
            const uint64_t id = edges_[e].id;
            lists_[edge_ends_[e].from_vertex].outgoing.push_back(id);
            lists_[edge_ends_[e].to_vertex].incoming.push_back(id);
        }
    } else {
        for (size_t e = first; e < last; ++e) {
            append(lists_[edge_ends_[e].from_vertex].outgoing, edges_[e].id);
            append(lists_[edge_ends_[e].to_vertex].incoming, edges_[e].id);
        }
    }
    // Stored with release ordering, so a thread that reads the count with acquire ordering also
    // sees the filled lists.
    lists_linked_.edges.store(last, std::memory_order_release);
}

Result<uint64_t> GraphStore::add_edge(uint64_t from_id, uint64_t to_id, std::string label, float weight,
                                      std::string properties) {
    // Bulk loads touch both ends at random: start both reads before the checks wait on them.
    for (uint64_t end : {from_id, to_id})
        if (uint32_t slot = vertex_index_.find(end); slot != IdIndex::kAbsent) __builtin_prefetch(&vertex_has_node_[slot]);
    QV_ASSIGN_OR_RETURN(uint64_t id, check_new_edge(from_id, to_id, weight));
    // After the largest id is used the store marks ids exhausted rather than letting next_id_ wrap
    // to 0, and later adds fail.
    if (id == std::numeric_limits<uint64_t>::max())
        ids_exhausted_ = true;
    else
        next_id_ = id + 1;
    // Both ends are nodes, so their slots exist.
    return link_edge(Edge{id, from_id, to_id, std::move(label), weight, std::move(properties)},
                     vertex_index_.find(from_id), vertex_index_.find(to_id));
}

Result<uint64_t> GraphStore::create_edge(uint64_t from_id, uint64_t to_id, std::string_view label, float weight,
                                         std::string_view properties) {
    return add_edge(from_id, to_id, std::string(label), weight, std::string(properties));
}

// Reloaded edges skip the existence checks, and their ends get vertex slots even without nodes.
// next_id_ moves past each larger id: with next_id_ 5, id 9 sets it to 10 and id 3 leaves it.
void GraphStore::insert_edge_record(Edge edge) {
    if (!ids_exhausted_ && edge.id >= next_id_) {
        if (edge.id == std::numeric_limits<uint64_t>::max())
            ids_exhausted_ = true;
        else
            next_id_ = edge.id + 1;
    }
    const uint32_t from = vertex_slot(edge.from_id);
    const uint32_t to = vertex_slot(edge.to_id);
    link_edge(std::move(edge), from, to);
}

// Null both for unknown ids and for ids that only edges name.
const Node* GraphStore::node(uint64_t id) const {
    const uint32_t slot = vertex_index_.find(id);
    return slot != IdIndex::kAbsent && vertex_has_node_[slot] ? &vertices_[slot].node : nullptr;
}

const Edge* GraphStore::edge(uint64_t id) const {
    uint32_t slot = edge_index_.find(id);
    return slot == IdIndex::kAbsent ? nullptr : &edges_[slot];
}

// Null when no vertex has this id; pending edges are linked first, so the list holds every added
// edge.
const GraphStore::EdgeList* GraphStore::outgoing(uint64_t id) const {
    const uint32_t slot = vertex_index_.find(id);
    if (slot == IdIndex::kAbsent) return nullptr;
    link_pending();
    return &lists_[slot].outgoing;
}

const GraphStore::EdgeList* GraphStore::incoming(uint64_t id) const {
    const uint32_t slot = vertex_index_.find(id);
    if (slot == IdIndex::kAbsent) return nullptr;
    link_pending();
    return &lists_[slot].incoming;
}

std::vector<uint64_t> GraphStore::node_ids_ascending() const {
    std::vector<uint64_t> ids;
    ids.reserve(node_count_);
    for (size_t i = 0; i < vertices_.size(); ++i)
        if (vertex_has_node_[i]) ids.push_back(vertices_[i].id);
    // Slots follow insertion order, so ascending inserts skip the sort.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<uint64_t> GraphStore::edge_ids_ascending() const {
    std::vector<uint64_t> ids;
    ids.reserve(edges_.size());
    for (size_t i = 0; i < edges_.size(); ++i) ids.push_back(edges_[i].id);
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return ids;
}

// An edge is skipped when its id no longer resolves, its label differs from label ignoring ASCII
// case, or its other end holds no node; the other end is to_id when node_id is the source and
// from_id otherwise.
std::vector<Neighbor> GraphStore::neighbors(uint64_t node_id, Direction direction,
                                            const std::optional<std::string>& label) const {
    std::vector<Neighbor> out;
    auto walk = [&](const EdgeList* list) {
        if (!list) return;
        for (uint64_t edge_id : *list) {
            const Edge* e = edge(edge_id);
            if (!e) continue;
            if (label && !ascii_iequals(e->label, *label)) continue;
            const Node* n = node(e->from_id == node_id ? e->to_id : e->from_id);
            if (!n) continue;
            out.push_back(Neighbor{n, e});
        }
    };
    // Both, the default for anything but Incoming or Outgoing, walks outgoing then incoming.
    if (direction != Direction::Incoming) walk(outgoing(node_id));
    if (direction != Direction::Outgoing) walk(incoming(node_id));
    return out;
}

std::string serialize_node(const Node& node) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.unsigned_integer(node.id);
    w.key("label");
    w.string(node.label);
    w.key("properties");
    w.string(node.properties);
    w.key("vector");
    // An absent vector is written as null; the reader's field for it takes its default when
    // missing.
    if (node.vector) {
        w.begin_array();
        for (float f : *node.vector) w.f32(f);
        w.end_array();
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

std::string serialize_edge(const Edge& edge) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.unsigned_integer(edge.id);
    w.key("from_id");
    w.unsigned_integer(edge.from_id);
    w.key("to_id");
    w.unsigned_integer(edge.to_id);
    w.key("label");
    w.string(edge.label);
    w.key("weight");
    w.f32(edge.weight);
    w.key("properties");
    w.string(edge.properties);
    w.end_object();
    return out;
}

std::string serialize_adjacency(const GraphAdjacencyRecord& record) {
    std::string out;
    JsonWriter w(out);
    auto ids = [&w](const std::vector<uint64_t>& list) {
        w.begin_array();
        for (uint64_t id : list) w.unsigned_integer(id);
        w.end_array();
    };
    w.begin_object();
    w.key("outgoing_edges");
    ids(record.outgoing_edges);
    w.key("incoming_edges");
    ids(record.incoming_edges);
    w.end_object();
    return out;
}

Status read_json(RecordReader& r, Node& node) {
    static constexpr RecordField kFields[] = {
        record_field<&Node::id>("id"),
        record_field<&Node::label>("label"),
        record_field<&Node::properties>("properties"),
        record_field_or_default<&Node::vector>("vector"),
    };
    return r.read_struct("Node", kFields, &node);
}

// Field names match serialize_edge, so a written edge reads back field for field.
Status read_json(RecordReader& r, Edge& edge) {
    static constexpr RecordField kFields[] = {
        record_field<&Edge::id>("id"),
        record_field<&Edge::from_id>("from_id"),
        record_field<&Edge::to_id>("to_id"),
        record_field<&Edge::label>("label"),
        record_field<&Edge::weight>("weight"),
        record_field<&Edge::properties>("properties"),
    };
    return r.read_struct("Edge", kFields, &edge);
}

Status read_json(RecordReader& r, GraphAdjacencyRecord& record) {
    static constexpr RecordField kFields[] = {
        record_field<&GraphAdjacencyRecord::outgoing_edges>("outgoing_edges"),
        record_field<&GraphAdjacencyRecord::incoming_edges>("incoming_edges"),
    };
    return r.read_struct("GraphAdjacencyRecord", kFields, &record);
}

Result<Node> Node::deserialize(std::string_view json) { return read_record<Node>(json); }
Result<Edge> Edge::deserialize(std::string_view json) { return read_record<Edge>(json); }
Result<GraphAdjacencyRecord> GraphAdjacencyRecord::deserialize(std::string_view json) {
    return read_record<GraphAdjacencyRecord>(json);
}

void sort_scores_descending(std::vector<NodeScore>& scores) {
    // Bottom-up merge sort: no recursion, and a library sort is never handed a comparison that
    // NaN would make inconsistent.
    std::vector<NodeScore> buffer(scores.size());
    const size_t n = scores.size();
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buffer[k++] = (scores[j].score > scores[i].score) ? scores[j++] : scores[i++];
            while (i < mid) buffer[k++] = scores[i++];
            while (j < hi) buffer[k++] = scores[j++];
        }
        // Every pass writes all n entries into buffer, so after the swap scores holds the merged
        // runs; for n = 5 the widths are 1, 2 and 4, and n of 0 or 1 makes no pass.
        scores.swap(buffer);
    }
}

}  // namespace quorvel
