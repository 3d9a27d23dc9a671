// The array form of the adjacency that the whole-graph algorithms walk: nodes numbered 0..n-1 in
// ascending id, so every walk and every float sum has one fixed order, and each node's edge lists
// compressed into one array per direction, entries in list order.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace quorvel {

constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

// One entry of a node's edge list whose edge exists: the other end (kNoNode when it is no node
// of the graph) and the edge's weight.
struct Slot {
    uint32_t other;
    float weight;
};

struct DenseGraph {
    std::vector<uint64_t> ids;  // ascending
    // Node i's outgoing slots are out[out_begin[i] .. out_begin[i + 1]); likewise incoming.
    std::vector<size_t> out_begin, in_begin;
    std::vector<Slot> out, in;
    // The store's edge slot behind each outgoing slot, for handing back the edges of a path.
    std::vector<uint32_t> out_edge;
    // Length of each node's stored outgoing list, edges missing from the table included.
    std::vector<size_t> out_list_len;
    // The store's vertex slot to node number, kNoNode for ids that only edges name.
    std::vector<uint32_t> node_of_vertex;
    // Every id that edges name is a node, so walks along edges never leave the dense form.
    bool closed = true;

    size_t size() const { return ids.size(); }
};

}  // namespace quorvel
