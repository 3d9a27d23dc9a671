// Approximate nearest-neighbour index over the vectors of one table column, keyed by row id: a
// hierarchical navigable small-world graph. Each vector lives on layers 0 up to a drawn top layer
// and keeps a bounded list of near neighbours per layer.
//
// Storage: ids map to slot numbers; vectors of the index's dimensions sit in one contiguous array
// with their sum of squares beside them, and neighbour lists hold slot numbers. A slot
// may stand for an id that has no node ("ghost"): a restored snapshot can name ids it does not
// hold, and every walk passes over them as if they were absent.
//
// Mutations are not thread-safe; `search` is const, keeps its scratch state per call (and per
// thread), and may run from several threads at once while nothing modifies the index.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "traits/error.h"
#include "vector/hnsw/distance.h"

namespace quorvel {

struct HnswConfig {
    uint64_t m = 16;
    uint64_t m0 = 32;
    uint64_t ef_construction = 64;
    uint64_t ef_search = 32;
    bool quantize_sq8 = false;

    bool operator==(const HnswConfig&) const = default;
};

struct HnswNode {
    uint64_t id = 0;
    std::vector<float> vector;
    uint64_t top_layer = 0;
    std::vector<std::vector<uint64_t>> layer_neighbors;
    std::optional<QuantizedVector8> quantized;

    bool operator==(const HnswNode&) const = default;
};

struct HnswSnapshot {
    uint64_t dimensions = 0;
    DistanceMetric metric = DistanceMetric::Cosine;
    HnswConfig config;
    std::optional<uint64_t> entry_point;
    uint64_t max_level = 0;
    std::vector<HnswNode> nodes;
    std::vector<uint64_t> tombstones;

    bool operator==(const HnswSnapshot&) const = default;
};

struct HnswSearchHit {
    uint64_t id = 0;
    float distance = 0;

    bool operator==(const HnswSearchHit&) const = default;
};

// The generator state a new index starts from: nanoseconds since the Unix epoch (negative when the
// clock is set before it), modulo 2^64.
uint64_t hnsw_seed_from_clock(int64_t nanos_since_epoch);
// The seed of a new index from the system clock.
uint64_t hnsw_clock_seed();

inline constexpr uint64_t kHnswRestoreSeed = 0xDEADBEEFCAFEBABEull;
inline constexpr uint64_t kHnswMaxDrawnLevel = 16;

// Storage for the arrays a search walks at random (vector rows, layer-0 lists): it starts on a
// cache line, and a large one on a huge-page boundary with huge pages asked for, as a search over
// tens of megabytes otherwise spends much of its time on page-table walks.
void* hnsw_search_store_allocate(size_t bytes);
void hnsw_search_store_free(void* p, size_t bytes);

template <typename T>
struct SearchStore {
    using value_type = T;
    SearchStore() = default;
    template <typename U>
    SearchStore(const SearchStore<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(hnsw_search_store_allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { hnsw_search_store_free(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const SearchStore<U>&) const { return true; }
};

class HnswIndex {
public:
    // An empty index with the default parameters, seeded from the clock.
    static HnswIndex create(uint64_t dimensions, DistanceMetric metric);
    // The same with a given seed (0 is replaced by kHnswRestoreSeed).
    static HnswIndex create_with_seed(uint64_t dimensions, DistanceMetric metric, uint64_t seed);
    // Takes the snapshot as it comes: no checks, lists may name missing ids.
    static HnswIndex from_snapshot(HnswSnapshot snapshot);

    // Adds or replaces the vector under `id`. A refused vector leaves the index as it was.
    Status insert(uint64_t id, const std::vector<float>& vector);
    // True when a node was removed.
    bool remove(uint64_t id);
    // Rebuilds the index from its live nodes without tombstones; returns how many tombstones it
    // held. On failure the index is unchanged.
    Result<uint64_t> rebuild();

    // k nearest live nodes, nearest first. `allowed`, when given, limits the ids returned.
    Result<std::vector<HnswSearchHit>> search(const std::vector<float>& query, uint64_t k, DistanceMetric metric,
                                              const std::unordered_set<uint64_t>* allowed = nullptr) const {
        return search(std::span<const float>(query), k, metric, allowed);
    }
    // The same on components held elsewhere (a caller may place them on a cache-line boundary,
    // which the distance loops read fastest).
    Result<std::vector<HnswSearchHit>> search(std::span<const float> query, uint64_t k, DistanceMetric metric,
                                              const std::unordered_set<uint64_t>* allowed = nullptr) const;
    // One layer's best-first search from the start ids: (id, distance) pairs, nearest first.
    std::vector<std::pair<uint64_t, float>> search_layer(const std::vector<float>& query,
                                                         const std::vector<uint64_t>& start_ids, uint64_t width,
                                                         uint64_t layer, DistanceMetric metric) const;
    // The neighbour-selection heuristic on (id, distance-to-base) candidates, nearest first.
    std::vector<uint64_t> select_neighbors(const std::vector<std::pair<uint64_t, float>>& candidates,
                                           uint64_t limit,
                                           const std::optional<std::pair<uint64_t, std::vector<float>>>& extra) const;
    // Distance from a query to a node: on its SQ8 form when it has one. None when the id has no node.
    std::optional<float> distance_to(const std::vector<float>& query, uint64_t id, DistanceMetric metric) const;

    // A copy of the index's stored state: nodes in ascending id order, tombstones ascending.
    HnswSnapshot snapshot() const;

    uint64_t dimensions() const { return dimensions_; }
    DistanceMetric metric() const { return metric_; }
    const HnswConfig& config() const { return config_; }
    std::optional<uint64_t> entry_point() const { return entry_point_; }
    uint64_t max_level() const { return max_level_; }
    uint64_t rng_state() const { return rng_state_; }
    double level_multiplier() const { return level_multiplier_; }
    uint64_t working_m() const { return m_; }
    uint64_t working_m0() const { return m0_; }
    uint64_t working_ef_construction() const { return ef_construction_; }
    uint64_t working_ef_search() const { return ef_search_; }
    const std::unordered_set<uint64_t>& tombstones() const { return tombstones_; }
    // Number of nodes.
    uint64_t size() const { return live_count_; }
    bool contains(uint64_t id) const;
    std::optional<HnswNode> node(uint64_t id) const;

private:
    using Slot = uint32_t;
    static constexpr uint32_t kNoRow = UINT32_MAX;

    struct Query;

    HnswIndex(uint64_t dimensions, DistanceMetric metric, uint64_t seed);

    uint64_t draw_level();
    Slot slot_for(uint64_t id);  // existing slot or a new ghost
    std::optional<Slot> find_live(uint64_t id) const;
    bool live(Slot s) const { return s < hot_.size() && hot_[s].live != 0; }
    VectorRef full_vector(Slot s) const;
    uint64_t list_count(Slot s) const { return list_count_[s]; }
    // The slot's neighbour list on a layer; false when the slot has no list there.
    bool list(Slot s, uint64_t layer, std::span<const Slot>& out) const;
    void set_list(Slot s, uint64_t layer, std::vector<Slot> ids);
    void push_to_list(Slot s, uint64_t layer, Slot x);
    void erase_from_lists(Slot s, Slot x);  // every layer of s
    Slot* layer0_block(Slot s) { return l0_flat_.data() + static_cast<size_t>(s) * l0_stride_; }
    const Slot* layer0_block(Slot s) const { return l0_flat_.data() + static_cast<size_t>(s) * l0_stride_; }
    // Every line of the slot's layer-0 list (a list spans more than one) and its list count.
    template <int Locality>
    void prefetch_layer0(Slot s) const {
        __builtin_prefetch(&list_count_[s], 0, Locality);
        const uintptr_t first = reinterpret_cast<uintptr_t>(layer0_block(s));
        const uintptr_t last = first + l0_stride_ * sizeof(Slot) - 1;
        for (uintptr_t line = first & ~uintptr_t{63}; line <= last; line += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(line), 0, Locality);
    }
    float distance(const Query& q, Slot s, DistanceMetric metric) const;
    const float* row_data(uint32_t row) const { return vectors_.data() + static_cast<size_t>(row) * dimensions_; }
    void refresh_fast_row(Slot s) {
        fast_row_[s] = hot_[s].live && !hot_[s].sq8 ? FastRow{hot_[s].row, hot_[s].norm} : FastRow{};
    }
    // distance() of each slot, full-precision vectors four at a time.
    void distances(const Query& q, const Slot* slots, size_t count, float* out, DistanceMetric metric) const;
    // (slot, distance) pairs into `out`, nearest first; `out` may keep its storage between calls.
    void layer_search(const Query& q, std::span<const Slot> starts, uint64_t width, uint64_t layer,
                      DistanceMetric metric, std::vector<std::pair<Slot, float>>& out) const;
    Slot greedy_descent(const Query& q, Slot cur, uint64_t down_to, DistanceMetric metric) const;
    // The heuristic over candidates given by their distance to the base and their vector (none when
    // the candidate has none); gives positions into the candidate list in `out`.
    // With `set_aside_by`, each judged candidate's entry there says kKeptHere or the position of the
    // kept candidate that set it aside (kNotJudged for the rest).
    static constexpr size_t kKeptHere = SIZE_MAX, kNotJudged = SIZE_MAX - 1;
    void select(const std::vector<float>& dists, const std::vector<std::optional<VectorRef>>& vecs, uint64_t limit,
                std::vector<size_t>& out, std::vector<size_t>* set_aside_by = nullptr) const;
    Status insert_vector(uint64_t id, const float* v, size_t n);
    struct Linking;
    struct Selection;
    // Adds the node being inserted (not stored yet, so its vector comes from the caller) to s's
    // list on `layer`, cutting the list back to `limit` by the heuristic when it was full.
    void link_back(Slot s, uint64_t layer, uint64_t limit, const Linking& link);
    void link_back(Slot s, uint64_t layer, uint64_t limit, const Linking& link, Selection& sel);
    void prune(Slot s, uint64_t layer, uint64_t limit, const Linking& link, Selection& sel);

    // What the heuristic decided about the members of a list, so that adding one member measures
    // only what that member changes: the members in the order the heuristic visits them (nearest
    // to the list's owner first, ties by id), each with its distance to the owner and, when set
    // aside, the kept member nearer to it than the owner (kKept when kept). Valid only while it
    // names exactly the list's members, all live.
    static constexpr Slot kKept = UINT32_MAX;
    struct Picked {
        Slot slot;
        float dist;
        Slot rejecter;
    };
    struct Selection {
        bool valid = false;
        std::vector<Picked> members;
    };
    // Layers 1 and up; layer 0's decisions live in sel0_flat_ (load_selection0/store_selection0).
    Selection& selection(Slot s, uint64_t layer);
    Picked* selection0_block(Slot s) { return sel0_flat_.data() + static_cast<size_t>(s) * sel0_stride_; }
    const Picked* selection0_block(Slot s) const {
        return sel0_flat_.data() + static_cast<size_t>(s) * sel0_stride_;
    }
    void load_selection0(Slot s, Selection& out) const;
    void store_selection0(Slot s, const Selection& sel);
    void forget_selections(Slot s);
    // A kept member before `end` that sets c aside, or kKept.
    Slot rejecter_of(const std::vector<Picked>& members, size_t end, const Picked& c, const Linking& link) const;
    // Adds x to a valid selection and updates every decision it changes. With `full` (the list
    // holds `limit` members and is cut after x joins), false when the cut would leave x out and
    // nothing else changes, in which case the selection is left as it was.
    bool add_to_selection(Selection& sel, Slot x, float x_dist, const Linking& link, bool full) const;
    // Sets s's list to the heuristic's pick from the selection (the kept members, then the set-aside
    // ones, up to `limit`) and drops the others from the selection.
    void cut_to_selection(Slot s, uint64_t layer, uint64_t limit, Selection& sel);
    void keep_first_selection(const std::vector<std::pair<Slot, float>>& found, const std::vector<size_t>& picked,
                              const std::vector<size_t>& set_aside_by, uint64_t limit, Selection& out) const;
    void store_list(Slot s, uint64_t layer, std::span<const Slot> ids);
    void store_vector(Slot s, const float* v, size_t n);
    void store_vector(Slot s, std::vector<float>&& v);
    void clear_node(Slot s);

    uint64_t dimensions_ = 0;
    DistanceMetric metric_ = DistanceMetric::Cosine;
    HnswConfig config_;
    uint64_t m_ = 16, m0_ = 32, ef_construction_ = 64, ef_search_ = 32;
    double level_multiplier_ = 0;
    uint64_t rng_state_ = 0;
    std::optional<uint64_t> entry_point_;
    uint64_t max_level_ = 0;
    std::unordered_set<uint64_t> tombstones_;
    uint64_t live_count_ = 0;

    // Per slot.
    std::unordered_map<uint64_t, Slot> slot_of_;
    std::vector<uint64_t> ids_;
    // What a distance needs of a slot, together in one place so that a visit touches one line.
    struct SlotHot {
        uint32_t row = kNoRow;  // row in vectors_, or kNoRow
        float sum_squares = 0;  // sum of squares of the node's vector
        float norm = 0;         // its square root
        uint8_t live = 0;       // the slot holds a node
        uint8_t sq8 = 0;        // the node has an SQ8 form
    };
    std::vector<SlotHot> hot_;
    // What the layer search reads of a neighbour before measuring it: for a live node without an
    // SQ8 form its row and norm, else kNoRow. Half the size of hot_, so more of it stays in cache.
    struct FastRow {
        uint32_t row = kNoRow;
        float norm = 0;
    };
    std::vector<FastRow> fast_row_;
    std::vector<uint64_t> top_layer_;
    std::vector<uint64_t> list_count_;  // neighbour lists held (top_layer + 1 unless restored otherwise)
    // Layer-0 lists in one flat array, l0_stride_ entries per slot: the count, then the ids, room
    // for m0 + 1 (a list grows by one before it is pruned). A longer list, which only a restored
    // snapshot can hold, lives in l0_spill_ and its count reads kSpilled.
    static constexpr uint32_t kSpilled = UINT32_MAX;
    size_t l0_stride_ = 0;
    std::vector<Slot, SearchStore<Slot>> l0_flat_;
    std::unordered_map<Slot, std::vector<Slot>> l0_spill_;
    std::vector<std::vector<std::vector<Slot>>> upper_;  // layers 1 and up
    std::unordered_map<Slot, QuantizedVector8> sq8_;
    std::unordered_map<Slot, std::vector<float>> odd_vectors_;  // restored vectors of another length
    std::vector<Slot> free_slots_;
    // Layer-0 decisions in one flat array, sel0_stride_ entries per slot at a place known from the
    // slot alone, so that a link update fetches them with the list instead of through a pointer:
    // a head entry (slot = member count, rejecter = 1 when valid), then room for m0 + 1 members.
    // A stride of 0 (a huge m0) keeps none, and every cut is then made afresh.
    size_t sel0_stride_ = 0;
    std::vector<Picked, SearchStore<Picked>> sel0_flat_;
    std::vector<std::vector<Selection>> upper_selections_;  // per slot, layers 1 and up

    // Rows of `dimensions_` floats from a cache-line boundary, so that a row of a multiple of 16
    // floats spans no more lines than it must.
    std::vector<float, SearchStore<float>> vectors_;
    std::vector<uint32_t> free_rows_;
    uint32_t row_count_ = 0;
};

}  // namespace quorvel
