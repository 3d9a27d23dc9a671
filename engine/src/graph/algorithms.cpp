// Shortest path, PageRank, components, betweenness and Louvain over the graph store.
//
// They run over the store's dense copy of the adjacency (dense_graph.h), kept until the graph
// changes. The float arithmetic is written out step by step in its specified order; this folder
// is compiled without contraction into fused multiply-adds.
#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/dense_graph.h"
#include "graph/graph_store.h"

namespace quorvel {

// Builds the dense copy at most once per cache fill, under the cache mutex. Because callers keep
// the shared pointer, the copy they are using stays alive for the whole algorithm even if the
// cache is dropped in the meantime.
std::shared_ptr<const DenseGraph> GraphStore::dense() const {
    std::lock_guard<std::mutex> lock(dense_cache_.mutex_);
    if (!dense_cache_.graph_) dense_cache_.graph_ = build_dense();
    return dense_cache_.graph_;
}

// A node's dense index is its rank by id among the vertex slots that hold a node. Slots without a
// node map to kNoNode, and edges are stored as CSR slices in both directions.
std::shared_ptr<const DenseGraph> GraphStore::build_dense() const {
    auto d = std::make_shared<DenseGraph>();
    // (id, vertex slot) of every node, ascending by id.
    std::vector<std::pair<uint64_t, uint32_t>> order;
    order.reserve(node_count_);
    for (size_t v = 0; v < vertices_.size(); ++v)
        if (vertex_has_node_[v]) order.emplace_back(vertices_[v].id, static_cast<uint32_t>(v));
    // Skips the sort when vertex order already follows id order.
    if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
    const size_t n = order.size();
    // The copy is closed only when every vertex slot holds a node; shortest_path uses the lookup
    // walk otherwise.
    d->closed = n == vertices_.size();
    d->ids.reserve(n);
    d->node_of_vertex.assign(vertices_.size(), kNoNode);
    for (size_t i = 0; i < n; ++i) {
        d->ids.push_back(order[i].first);
        d->node_of_vertex[order[i].second] = static_cast<uint32_t>(i);
    }
    link_pending();
    // For each node i in order, slots [begin[i], begin[i+1]) hold its edges. Edge ids missing from
    // the edge index are skipped, and an endpoint that is no node becomes kNoNode.
    auto fill = [&](bool outgoing, std::vector<size_t>& begin, std::vector<Slot>& slots) {
        begin.resize(n + 1);
        slots.reserve(edges_.size());
        if (outgoing) d->out_edge.reserve(edges_.size());
        for (size_t i = 0; i < n; ++i) {
            begin[i] = slots.size();
            const VertexLists& vx = lists_[order[i].second];
            const EdgeList& list = outgoing ? vx.outgoing : vx.incoming;
            // Records the list length before any skipping: a node with three outgoing ids, one of
            // them absent, gets 3 here but only 2 slots. pagerank uses this length as the
            // out-degree.
            if (outgoing) d->out_list_len.push_back(list.size());
            for (uint64_t edge_id : list) {
                const uint32_t e = edge_index_.find(edge_id);
                if (e == IdIndex::kAbsent) continue;
                const EdgeEnds& ends = edge_ends_[e];
                slots.push_back(Slot{d->node_of_vertex[outgoing ? ends.to_vertex : ends.from_vertex], ends.weight});
                // out_edge runs parallel to out and holds each slot's edge index, which the
                // shortest path needs to rebuild its edges.
                if (outgoing) d->out_edge.push_back(e);
            }
        }
        begin[n] = slots.size();
    };
    d->out_list_len.reserve(n);
    fill(true, d->out_begin, d->out);
    fill(false, d->in_begin, d->in);
    return d;
}

namespace {

// What the shortest path keeps per reached node, in one open-addressing table keyed by node id:
// a walk touches a node's entry many times, and a node-per-allocation map made it the cost.
struct PathState {
    float dist = 0.0f;
    bool has_pred = false;
    uint64_t pred_node = 0;
    uint64_t pred_edge = 0;
};

// Linear-probing table with a power-of-two capacity and no deletion, so a probe that reaches an
// unused slot proves the key is absent.
class PathStates {
public:
    PathStates() { rehash(64); }

    PathState* find(uint64_t id) {
        for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
            if (!used_[i]) return nullptr;
            if (keys_[i] == id) return &values_[i];
        }
    }
    // The entry of `id`, added with a zero state when absent.
    PathState& get(uint64_t id) {
        // Grows before inserting, keeping the load at or below three quarters: at capacity 64,
        // inserting the 49th key gives 49*4 = 196 > 192, so the table doubles to 128.
        if ((count_ + 1) * 4 > capacity() * 3) rehash(capacity() * 2);
        size_t i = slot_of(id);
        for (; used_[i]; i = (i + 1) & mask_)
            if (keys_[i] == id) return values_[i];
        used_[i] = 1;
        keys_[i] = id;
        // The new entry starts with dist 0; callers set the distance themselves right after
        // inserting.
        values_[i] = PathState{};
        ++count_;
        return values_[i];
    }

private:
    size_t capacity() const { return keys_.size(); }
    // Mixes the id's bits and masks the result to the capacity, which relies on the capacity being
    // a power of two.
    size_t slot_of(uint64_t id) const {
        uint64_t z = id + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<size_t>(z ^ (z >> 31)) & mask_;
    }
    // Reinserts every old entry through get; the count is rebuilt from zero, and the doubled
    // capacity keeps those inserts from growing the table again.
    void rehash(size_t cap) {
        std::vector<uint64_t> keys = std::move(keys_);
        std::vector<PathState> values = std::move(values_);
        std::vector<uint8_t> used = std::move(used_);
        keys_.assign(cap, 0);
        values_.assign(cap, PathState{});
        used_.assign(cap, 0);
        mask_ = cap - 1;
        count_ = 0;
        for (size_t i = 0; i < used.size(); ++i)
            if (used[i]) get(keys[i]) = values[i];
    }

    std::vector<uint64_t> keys_;
    std::vector<PathState> values_;
    std::vector<uint8_t> used_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// max(w, floor) with a NaN weight counting as the floor.
inline float floored(float w, float floor) { return (w >= floor) ? w : floor; }

// The array binary min-heap of the shortest path, keyed by cost alone. Its exact moves decide
// which of several equal-cost entries comes out first, so they are spelled out here.
template <typename NodeRef>
struct HeapEntry {
    NodeRef node;
    float cost;
};

template <typename NodeRef>
class PathHeap {
public:
    using Entry = HeapEntry<NodeRef>;

    bool empty() const { return a_.empty(); }

    void push(Entry e) {
        a_.push_back(e);
        sift_up(a_.size() - 1);
    }

    // Pops by sending the hole from the root down to a leaf along the cheaper children, then
    // dropping the last entry into the hole and sifting it up.
    Entry pop() {
        Entry top = a_[0];
        Entry last = a_.back();
        a_.pop_back();
        // A heap that held one entry is simply emptied.
        if (a_.empty()) return top;
        // Move the hole from the root to the bottom, preferring the right child on equal cost.
        size_t hole = 0;
        const size_t n = a_.size();
        for (;;) {
            size_t left = 2 * hole + 1;
            if (left >= n) break;
            size_t right = left + 1;
            // The right child is taken unless the left is strictly cheaper.
            size_t child = (right < n && !(a_[right].cost > a_[left].cost)) ? right : left;
            a_[hole] = a_[child];
            hole = child;
        }
        a_[hole] = last;
        sift_up(hole);
        return top;
    }

private:
    void sift_up(size_t i) {
        Entry e = a_[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            // Stops on equal cost, so an equal entry never rises above its parent.
            if (!(e.cost < a_[parent].cost)) break;
            a_[i] = a_[parent];
            i = parent;
        }
        a_[i] = e;
    }

    std::vector<Entry> a_;
};

}  // namespace

std::optional<ShortestPath> GraphStore::shortest_path(uint64_t start_id, uint64_t end_id) const {
    // Identical ids return an empty path of cost 0, even when the id is not a node.
    if (start_id == end_id) return ShortestPath{{}, 0.0f};
    if (node_count_ == 0 || !node(start_id) || !node(end_id)) return std::nullopt;
    const std::shared_ptr<const DenseGraph> dg = dense();
    // Edges may name ids that are no node, which the dense copy cannot represent, so the walk
    // falls back to the id-keyed version.
    if (!dg->closed) return shortest_path_by_lookup(start_id, end_id);
    const DenseGraph& g = *dg;
    const size_t n = g.size();
    const uint32_t start = g.node_of_vertex[vertex_index_.find(start_id)];
    const uint32_t end = g.node_of_vertex[vertex_index_.find(end_id)];

    // A node not reached yet has an infinite cost, which no candidate beats: the same test as
    // "reached and dearer, or not reached and finite".
    struct Reach {
        float dist = std::numeric_limits<float>::infinity();
        uint32_t pred_node = kNoNode;
        uint32_t pred_edge = kNoNode;
    };
    std::vector<Reach> reach(n);
    PathHeap<uint32_t> heap;
    reach[start].dist = 0.0f;
    heap.push({start, 0.0f});
    while (!heap.empty()) {
        const auto [u, c] = heap.pop();
        // Returns only when the end is popped, not when it is first reached. By then its distance
        // is final, because every step costs at least 0.0001.
        if (u == end) {
            ShortestPath path;
            path.total_cost = reach[end].dist;
            // Walks predecessors back from the end, cloning each edge by its index, and then
            // reverses the list into start-to-end order.
            for (uint32_t cur = end; cur != start && reach[cur].pred_node != kNoNode; cur = reach[cur].pred_node)
                path.edges.push_back(edges_[reach[cur].pred_edge].clone());
            std::reverse(path.edges.begin(), path.edges.end());
            return path;
        }
        if (c > reach[u].dist) continue;  // stale entry
        for (size_t k = g.out_begin[u]; k < g.out_begin[u + 1]; ++k) {
            const uint32_t v = g.out[k].other;
            // The weight is floored to 0.0001 and then added to the popped cost, in that order, so
            // zero, negative and NaN weights each cost 0.0001.
            const float cand = floored(g.out[k].weight, 0.0001f) + c;
            Reach& rv = reach[v];
            // Only a strictly cheaper candidate replaces a node's state; on a tie the predecessor
            // found first is kept.
            if (!(rv.dist > cand)) continue;
            rv = Reach{cand, u, g.out_edge[k]};
            heap.push({v, cand});
        }
    }
    // The heap emptied without popping the end, so the end cannot be reached.
    return std::nullopt;
}

// The same walk over the lists and the edge table, for graphs whose edges name ids that are no
// node: such ids are passed through like any other.
std::optional<ShortestPath> GraphStore::shortest_path_by_lookup(uint64_t start_id, uint64_t end_id) const {
    PathStates states;
    PathHeap<uint64_t> heap;
    // Entries returned by find are used only before the next get, since get can rehash and move
    // them.
    states.get(start_id).dist = 0.0f;
    heap.push({start_id, 0.0f});
    const float inf = std::numeric_limits<float>::infinity();
    while (!heap.empty()) {
        const HeapEntry<uint64_t> top = heap.pop();
        const uint64_t u = top.node;
        const float c = top.cost;
        if (u == end_id) {
            ShortestPath path;
            path.total_cost = states.get(end_id).dist;
            uint64_t cur = end_id;
            while (cur != start_id) {
                const PathState* st = states.find(cur);
                // Stops early if the predecessor chain breaks off.
                if (!st || !st->has_pred) break;
                // An edge id that no longer resolves is left out of the path, while its
                // predecessor is still followed.
                if (const Edge* e = edge(st->pred_edge)) path.edges.push_back(e->clone());
                cur = st->pred_node;
            }
            std::reverse(path.edges.begin(), path.edges.end());
            return path;
        }
        const PathState* su = states.find(u);
        if (su && c > su->dist) continue;  // stale entry
        const EdgeList* list = outgoing(u);
        // An id with no lists at all, such as an edge target that is no node, is a dead end.
        if (!list) continue;  // no lists at all
        for (uint64_t edge_id : *list) {
            const Edge* e = edge(edge_id);
            if (!e) continue;
            const uint64_t v = e->to_id;
            const float cand = floored(e->weight, 0.0001f) + c;
            PathState* sv = states.find(v);
            // An absent node takes any finite candidate; an infinite one creates no entry.
            const bool relax = sv ? (sv->dist > cand) : (cand < inf);
            if (!relax) continue;
            if (!sv) sv = &states.get(v);
            sv->dist = cand;
            sv->has_pred = true;
            sv->pred_node = u;
            sv->pred_edge = edge_id;
            heap.push({v, cand});
        }
    }
    return std::nullopt;
}

std::vector<NodeScore> GraphStore::pagerank(float damping, uint64_t iterations, float tolerance) const {
    const std::shared_ptr<const DenseGraph> dg = dense();
    const DenseGraph& g = *dg;
    const size_t n = g.size();
    std::vector<NodeScore> result;
    if (n == 0) return result;
    const float nf = static_cast<float>(n);

    float d = damping;
    // Damping is clamped to [0.01, 0.99], so 1.0 runs as 0.99.
    if (d < 0.01f) d = 0.01f;
    if (d > 0.99f) d = 0.99f;
    const float base = (1.0f - d) / nf;

    std::vector<float> rank(n, 1.0f / nf), next(n);
    std::vector<float> out_degree(n);
    // Out-degree is the full list length, including edges to non-nodes, with a minimum of 1 so the
    // division below never divides by zero.
    for (size_t i = 0; i < n; ++i) out_degree[i] = static_cast<float>(std::max<size_t>(g.out_list_len[i], 1));

    // Each node's share of its rank, divided once per pass rather than once per edge: the same
    // quotient, so the same bits.
    std::vector<float> contribution(n);
    for (uint64_t it = 0; it < iterations; ++it) {
        float dangling = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            // Rank held by nodes with no outgoing list is pooled and then spread evenly through
            // share.
            if (g.out_list_len[i] == 0) dangling += rank[i];
            contribution[i] = rank[i] / out_degree[i];
        }
        // E.g. with n = 4, d = 0.85 and a dangling rank of 0.2, each node gets 0.2*0.85/4 =
        // 0.0425.
        const float share = (dangling * d) / nf;
        float diff = 0.0f;
        for (size_t v = 0; v < n; ++v) {
            float s = 0.0f;
            for (size_t k = g.in_begin[v]; k < g.in_begin[v + 1]; ++k) {
                uint32_t u = g.in[k].other;
                if (u == kNoNode) continue;  // rank 0
                s += contribution[u];
            }
            // The sum is fixed as (d*s + base) + share, step by step, so the results are
            // reproducible bit for bit.
            float ds = d * s;
            float with_base = ds + base;
            next[v] = with_base + share;
            // diff is the L1 change of this pass. With tolerance at or below 0 the early stop
            // never fires, and with zero iterations every rank stays 1/n.
            diff += std::fabs(next[v] - rank[v]);
        }
        rank.swap(next);
        if (tolerance > diff) break;
    }
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) result.push_back(NodeScore{g.ids[i], rank[i]});
    return result;
}

// Weak components: each breadth-first search follows edges both ways. Components are numbered from
// 0 in order of their lowest dense index, which is ascending id, and kNoNode neighbours are
// ignored.
std::vector<NodeGroup> GraphStore::connected_components() const {
    const std::shared_ptr<const DenseGraph> dg = dense();
    const DenseGraph& g = *dg;
    const size_t n = g.size();
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> component(n, kNone);
    std::vector<uint32_t> queue;
    queue.reserve(n);
    uint64_t counter = 0;
    for (size_t s = 0; s < n; ++s) {
        if (component[s] != kNone) continue;
        component[s] = counter;
        queue.clear();
        queue.push_back(static_cast<uint32_t>(s));
        for (size_t head = 0; head < queue.size(); ++head) {
            const uint32_t v = queue[head];
            auto consider = [&](uint32_t w) {
                if (w == kNoNode || component[w] != kNone) return;
                component[w] = counter;
                queue.push_back(w);
            };
            for (size_t k = g.out_begin[v]; k < g.out_begin[v + 1]; ++k) consider(g.out[k].other);
            for (size_t k = g.in_begin[v]; k < g.in_begin[v + 1]; ++k) consider(g.in[k].other);
        }
        ++counter;
    }
    std::vector<NodeGroup> result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) result.push_back(NodeGroup{g.ids[i], component[i]});
    return result;
}

std::vector<NodeScore> GraphStore::betweenness_centrality(bool normalized) const {
    const std::shared_ptr<const DenseGraph> dg = dense();
    const DenseGraph& g = *dg;
    const size_t n = g.size();
    std::vector<float> score(n, 0.0f);
    // With fewer than 3 nodes every score stays 0, which also keeps the normalising divisor below
    // from being zero.
    if (n >= 3) {
        // Predecessor lists live in one array: node w owns as many places as there are outgoing
        // slots pointing at it, the most it can collect from one source.
        std::vector<size_t> pred_begin(n + 1, 0);
        // Counts the slots pointing at each node, one position ahead, then turns the counts into
        // offsets with a prefix sum.
        for (const Slot& s : g.out)
            if (s.other != kNoNode) ++pred_begin[s.other + 1];
        for (size_t i = 0; i < n; ++i) pred_begin[i + 1] += pred_begin[i];
        std::vector<uint32_t> preds(pred_begin[n]);
        std::vector<size_t> pred_len(n, 0);
        std::vector<int64_t> dist(n, -1);
        std::vector<float> sigma(n, 0.0f), delta(n, 0.0f);
        std::vector<uint32_t> order;  // the queue; read backwards it is the stack
        order.reserve(n);

        for (size_t s = 0; s < n; ++s) {
            // Only nodes reached from the previous source carry state to reset.
            for (uint32_t v : order) {
                dist[v] = -1;
                sigma[v] = 0.0f;
                pred_len[v] = 0;
            }
            order.clear();
            // A breadth-first search from s counts shortest paths in sigma and records each node's
            // predecessors on those paths.
            sigma[s] = 1.0f;
            dist[s] = 0;
            order.push_back(static_cast<uint32_t>(s));
            for (size_t head = 0; head < order.size(); ++head) {
                const uint32_t v = order[head];
                for (size_t k = g.out_begin[v]; k < g.out_begin[v + 1]; ++k) {
                    const uint32_t w = g.out[k].other;
                    if (w == kNoNode) continue;
                    if (dist[w] < 0) {
                        dist[w] = dist[v] + 1;
                        order.push_back(w);
                    }
                    // Both the first discovery and any later arrival from the same level add
                    // paths, so parallel edges count twice.
                    if (dist[w] == dist[v] + 1) {
                        sigma[w] += sigma[v];
                        preds[pred_begin[w] + pred_len[w]++] = v;
                    }
                }
            }
            for (uint32_t v : order) delta[v] = 0.0f;
            // Walks the nodes in reverse breadth-first order, so each node's dependency is
            // complete before it is passed on to its predecessors.
            for (size_t k = order.size(); k-- > 0;) {
                const uint32_t w = order[k];
                if (pred_len[w] > 0) {
                    const float c = 1.0f + delta[w];
                    // Floors sigma to keep the division away from zero.
                    const float sw = std::max(sigma[w], 1e-9f);
                    for (size_t p = 0; p < pred_len[w]; ++p) {
                        const uint32_t v = preds[pred_begin[w] + p];
                        float q = sigma[v] / sw;
                        delta[v] += q * c;
                    }
                }
                // The source gets no credit for paths that start at itself.
                if (w != s) score[w] += delta[w];
            }
        }
        if (normalized) {
            // Divides by (n-1)(n-2) with no halving, since edges are directed: with n = 4 each
            // score is divided by 6.
            const uint64_t pairs = static_cast<uint64_t>(n - 1) * static_cast<uint64_t>(n - 2);
            const float scale = 1.0f / static_cast<float>(pairs);
            for (float& x : score) x *= scale;
        }
    }
    std::vector<NodeScore> result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) result.push_back(NodeScore{g.ids[i], score[i]});
    return result;
}

// A single local-moving phase with no aggregation. Each node's strength sums its incoming and
// outgoing weights, floored at 0.001, counting edges to non-nodes as well.
std::vector<NodeGroup> GraphStore::louvain() const {
    const std::shared_ptr<const DenseGraph> dg = dense();
    const DenseGraph& g = *dg;
    const size_t n = g.size();
    std::vector<NodeGroup> result;
    if (n == 0) return result;

    std::vector<uint32_t> community(n);
    std::vector<float> strength(n, 0.0f), total(n);
    for (size_t i = 0; i < n; ++i) {
        community[i] = static_cast<uint32_t>(i);
        float k = 0.0f;
        for (size_t s = g.out_begin[i]; s < g.out_begin[i + 1]; ++s) k += floored(g.out[s].weight, 0.001f);
        for (size_t s = g.in_begin[i]; s < g.in_begin[i + 1]; ++s) k += floored(g.in[s].weight, 0.001f);
        strength[i] = k;
        total[i] = k;
    }
    float sum = 0.0f;
    for (float k : strength) sum += k;
    // m is half the total strength, but at least 1, so the divisors a = 2m and b = 4m² are never
    // zero.
    const float m = std::max(sum / 2.0f, 1.0f);
    const float a = 2.0f * m;
    const float b = 4.0f * (m * m);

    // The link table of one node: weights by community, tried in the order first met; emptied
    // again after each node, so an absent community reads 0.
    std::vector<float> link(n, 0.0f);
    std::vector<char> linked(n, 0);
    std::vector<uint32_t> met;
    // Modularity gain of putting a node of strength k into community c: its link weight to c over
    // 2m, minus c's total times k over 4m².
    auto gain = [&](uint32_t c, float k) {
        float share = link[c] / a;
        float expected = (total[c] * k) / b;
        return share - expected;
    };

    for (int pass = 0;; ++pass) {
        bool moved = false;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t f = community[i];
            const float k = strength[i];
            met.clear();
            auto add_link = [&](uint32_t other, float w) {
                if (other == kNoNode) return;
                uint32_t c = community[other];
                if (!linked[c]) {
                    linked[c] = 1;
                    met.push_back(c);
                }
                link[c] += floored(w, 0.001f);
            };
            for (size_t s = g.out_begin[i]; s < g.out_begin[i + 1]; ++s) add_link(g.out[s].other, g.out[s].weight);
            for (size_t s = g.in_begin[i]; s < g.in_begin[i + 1]; ++s) add_link(g.in[s].other, g.in[s].weight);

            // The node is taken out of its own community before comparing, so staying put is
            // judged on the same terms as moving.
            total[f] -= k;
            uint32_t best = f;
            if (!met.empty()) {
                float best_gain = gain(f, k);  // link[f] is 0 when the table lacks f
                for (uint32_t c : met) {
                    if (c == f) continue;
                    float gc = gain(c, k);
                    // Strictly greater only: ties keep the current community, or the earlier
                    // candidate met.
                    if (gc > best_gain) {
                        best = c;
                        best_gain = gc;
                    }
                }
            }
            community[i] = best;
            total[best] += k;
            if (best != f) moved = true;
            // Clears only the entries this node touched, so the table costs nothing to reset.
            for (uint32_t c : met) {
                linked[c] = 0;
                link[c] = 0.0f;
            }
        }
        // Stops once a pass moves no node, or after 15 passes at most.
        if (!moved || pass >= 14) break;
    }

    constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> number(n, kUnnumbered);
    uint64_t next = 0;
    result.reserve(n);
    // Renumbers communities in order of their first node: labels [3, 3, 0] become [0, 0, 1].
    for (size_t i = 0; i < n; ++i) {
        uint64_t& num = number[community[i]];
        if (num == kUnnumbered) num = next++;
        result.push_back(NodeGroup{g.ids[i], num});
    }
    return result;
}

}  // namespace quorvel
