#include "vector/hnsw/hnsw_index.h"

#include "vector/hnsw/search_heap.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace quorvel {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Key that orders floats in their total order (-0 before +0).
int32_t total_order_key(float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i < 0 ? i ^ INT32_MAX : i;
}

bool all_finite(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

// Named rather than anonymous: the link updates' context (a member type of the index) refers to it.
namespace hnsw_marks {

// Visited marks for one layer search, kept per thread so that a const search allocates only when
// the index has grown; a generation number clears them in O(1). Beside each mark, the distance the
// search measured to the slot: the link updates of an insert ask again for distances from the new
// node to the neighbours of its neighbours, nearly all of which its search has just measured.
struct VisitedMarks {
    struct Mark {
        uint32_t generation = 0;
        float distance = 0;
    };
    std::vector<Mark> mark;
    uint32_t generation = 0;

    void begin(size_t slots) {
        if (mark.size() < slots) mark.resize(slots);
        if (++generation == 0) {
            std::fill(mark.begin(), mark.end(), Mark{});
            generation = 1;
        }
    }
    // True when the slot was not yet visited; marks it.
    bool visit(uint32_t s) {
        if (mark[s].generation == generation) return false;
        mark[s].generation = generation;
        return true;
    }
    bool visited(uint32_t s) const { return s < mark.size() && mark[s].generation == generation; }
};

VisitedMarks& visited_marks() {
    thread_local VisitedMarks marks;
    return marks;
}

}  // namespace hnsw_marks

using hnsw_marks::visited_marks;
using hnsw_marks::VisitedMarks;

namespace {

using search_heap::Entry;
using search_heap::FartherFirst;
using search_heap::NearerFirst;

struct SearchHeaps {
    std::vector<Entry> candidates, results;
};

SearchHeaps& search_heaps() {
    thread_local SearchHeaps heaps;
    return heaps;
}

}  // namespace

namespace {
constexpr size_t kLine = 64;
constexpr size_t kHugePage = size_t{2} << 20;
// Below this a huge page would mostly hold nothing.
constexpr size_t kHugeFrom = 2 * kHugePage;

size_t search_store_alignment(size_t bytes) { return bytes >= kHugeFrom ? kHugePage : kLine; }
}  // namespace

void* hnsw_search_store_allocate(size_t bytes) {
    const size_t align = search_store_alignment(bytes);
    if (align == kLine) return ::operator new(bytes, std::align_val_t{kLine});
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::operator new(rounded, std::align_val_t{kHugePage});
#if defined(MADV_HUGEPAGE)
    // Only a hint: where huge pages are off or scarce, the memory simply stays in small pages.
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void hnsw_search_store_free(void* p, size_t bytes) {
    ::operator delete(p, std::align_val_t{search_store_alignment(bytes)});
}

struct HnswIndex::Query {
    VectorRef v;
    float seq_sum_squares;  // only an SQ8 distance reads it: 0 while the index holds no SQ8 form

    Query(const float* data, size_t n, bool any_sq8)
        : v(make_vector_ref(data, n)), seq_sum_squares(any_sq8 ? quorvel::seq_sum_squares(data, n) : 0.0f) {}
};

uint64_t hnsw_seed_from_clock(int64_t nanos_since_epoch) {
    return nanos_since_epoch < 0 ? kGolden : static_cast<uint64_t>(nanos_since_epoch);
}

uint64_t hnsw_clock_seed() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return hnsw_seed_from_clock(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

HnswIndex::HnswIndex(uint64_t dimensions, DistanceMetric metric, uint64_t seed)
    : dimensions_(dimensions),
      metric_(metric),
      level_multiplier_(1.0 / std::log(16.0)),
      rng_state_(seed == 0 ? kHnswRestoreSeed : seed) {}

HnswIndex HnswIndex::create(uint64_t dimensions, DistanceMetric metric) {
    return HnswIndex(dimensions, metric, hnsw_clock_seed());
}

HnswIndex HnswIndex::create_with_seed(uint64_t dimensions, DistanceMetric metric, uint64_t seed) {
    return HnswIndex(dimensions, metric, seed);
}

// splitmix64, one draw per insertion.
uint64_t HnswIndex::draw_level() {
    rng_state_ += kGolden;
    uint64_t z = rng_state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double u = std::clamp(static_cast<double>(z) * 0x1p-64, 1e-7, 0.9999999);
    const double level = std::floor(-std::log(u) * level_multiplier_);
    if (!(level > 0)) return 0;
    return level >= static_cast<double>(kHnswMaxDrawnLevel) ? kHnswMaxDrawnLevel : static_cast<uint64_t>(level);
}

HnswIndex::Slot HnswIndex::slot_for(uint64_t id) {
    auto it = slot_of_.find(id);
    if (it != slot_of_.end()) return it->second;
    Slot s;
    if (!free_slots_.empty()) {
        s = free_slots_.back();
        free_slots_.pop_back();
        ids_[s] = id;
    } else {
        s = static_cast<Slot>(ids_.size());
        ids_.push_back(id);
        hot_.emplace_back();
        fast_row_.emplace_back();
        top_layer_.push_back(0);
        list_count_.push_back(0);
        // The stride is fixed by the first slot: m0 no longer changes by then.
        if (l0_stride_ == 0) {
            l0_stride_ = 1 + (m0_ < 1024 ? static_cast<size_t>(m0_) + 1 : 0);
            sel0_stride_ = m0_ < 1024 ? static_cast<size_t>(m0_) + 2 : 0;
        }
        l0_flat_.resize(l0_flat_.size() + l0_stride_, 0);
        sel0_flat_.resize(sel0_flat_.size() + sel0_stride_, Picked{0, 0.0f, 0});
        upper_.emplace_back();
        upper_selections_.emplace_back();
    }
    slot_of_.emplace(id, s);
    return s;
}

std::optional<HnswIndex::Slot> HnswIndex::find_live(uint64_t id) const {
    auto it = slot_of_.find(id);
    if (it == slot_of_.end() || !live(it->second)) return std::nullopt;
    return it->second;
}

bool HnswIndex::contains(uint64_t id) const { return find_live(id).has_value(); }

VectorRef HnswIndex::full_vector(Slot s) const {
    const SlotHot& h = hot_[s];
    if (h.row != kNoRow)
        return {vectors_.data() + static_cast<size_t>(h.row) * dimensions_, static_cast<size_t>(dimensions_),
                h.sum_squares, h.norm};
    auto it = odd_vectors_.find(s);
    if (it == odd_vectors_.end()) return {};
    return {it->second.data(), it->second.size(), h.sum_squares, h.norm};
}

bool HnswIndex::list(Slot s, uint64_t layer, std::span<const Slot>& out) const {
    if (layer >= list_count_[s]) return false;
    if (layer > 0) {
        out = upper_[s][layer - 1];
        return true;
    }
    const Slot* block = layer0_block(s);
    if (block[0] == kSpilled)
        out = l0_spill_.find(s)->second;
    else
        out = std::span<const Slot>(block + 1, block[0]);
    return true;
}

void HnswIndex::set_list(Slot s, uint64_t layer, std::vector<Slot> ids) {
    if (layer == 0) {
        if (sel0_stride_ != 0) selection0_block(s)[0].rejecter = 0;
    } else if (layer <= upper_selections_[s].size())
        upper_selections_[s][layer - 1].valid = false;
    if (layer > 0) {
        upper_[s][layer - 1] = std::move(ids);
        return;
    }
    Slot* block = layer0_block(s);
    if (ids.size() < l0_stride_) {
        l0_spill_.erase(s);
        block[0] = static_cast<Slot>(ids.size());
        std::copy(ids.begin(), ids.end(), block + 1);
    } else {
        block[0] = kSpilled;
        l0_spill_[s] = std::move(ids);
    }
}

void HnswIndex::push_to_list(Slot s, uint64_t layer, Slot x) {
    if (layer > 0) {
        upper_[s][layer - 1].push_back(x);
        return;
    }
    Slot* block = layer0_block(s);
    if (block[0] != kSpilled && block[0] + 1 < l0_stride_) {
        block[1 + block[0]] = x;
        ++block[0];
        return;
    }
    std::span<const Slot> cur;
    list(s, 0, cur);
    std::vector<Slot> ids(cur.begin(), cur.end());
    ids.push_back(x);
    set_list(s, 0, std::move(ids));
}

void HnswIndex::erase_from_lists(Slot s, Slot x) {
    size_t erased = 0;
    for (auto& l : upper_[s]) erased += std::erase(l, x);
    if (list_count_[s] > 0) {
        Slot* block = layer0_block(s);
        if (block[0] == kSpilled) {
            erased += std::erase(l0_spill_[s], x);
        } else {
            Slot* end = std::remove(block + 1, block + 1 + block[0], x);
            erased += static_cast<size_t>(block + 1 + block[0] - end);
            block[0] = static_cast<Slot>(end - (block + 1));
        }
    }
    if (erased > 0) forget_selections(s);
}

HnswIndex::Selection& HnswIndex::selection(Slot s, uint64_t layer) {
    std::vector<Selection>& upper = upper_selections_[s];
    if (upper.size() < layer) upper.resize(layer);
    return upper[layer - 1];
}

void HnswIndex::forget_selections(Slot s) {
    if (sel0_stride_ != 0) selection0_block(s)[0].rejecter = 0;
    for (Selection& sel : upper_selections_[s]) sel.valid = false;
}

void HnswIndex::load_selection0(Slot s, Selection& out) const {
    out.valid = false;
    if (sel0_stride_ == 0) return;
    const Picked* block = selection0_block(s);
    if (block[0].rejecter == 0) return;
    out.members.assign(block + 1, block + 1 + block[0].slot);
    out.valid = true;
}

void HnswIndex::store_selection0(Slot s, const Selection& sel) {
    if (sel0_stride_ == 0) return;
    Picked* block = selection0_block(s);
    if (!sel.valid || sel.members.size() + 1 > sel0_stride_) {
        block[0].rejecter = 0;
        return;
    }
    std::copy(sel.members.begin(), sel.members.end(), block + 1);
    block[0] = {static_cast<Slot>(sel.members.size()), 0.0f, 1};
}

void HnswIndex::store_list(Slot s, uint64_t layer, std::span<const Slot> ids) {
    if (layer > 0) {
        upper_[s][layer - 1].assign(ids.begin(), ids.end());
        return;
    }
    Slot* block = layer0_block(s);
    if (ids.size() >= l0_stride_ || block[0] == kSpilled) {
        set_list(s, 0, std::vector<Slot>(ids.begin(), ids.end()));
        return;
    }
    block[0] = static_cast<Slot>(ids.size());
    std::copy(ids.begin(), ids.end(), block + 1);
}

void HnswIndex::store_vector(Slot s, const float* v, size_t n) {
    const VectorRef r = make_vector_ref(v, n);
    hot_[s].sum_squares = r.sum_squares;
    hot_[s].norm = r.norm;
    if (n == dimensions_) {
        uint32_t row;
        if (!free_rows_.empty()) {
            row = free_rows_.back();
            free_rows_.pop_back();
        } else {
            row = row_count_++;
            vectors_.resize(static_cast<size_t>(row_count_) * n);
        }
        if (n > 0) std::memcpy(vectors_.data() + static_cast<size_t>(row) * n, v, n * sizeof(float));
        hot_[s].row = row;
    } else {
        odd_vectors_[s] = std::vector<float>(v, v + n);
    }
}

void HnswIndex::store_vector(Slot s, std::vector<float>&& v) {
    if (v.size() == dimensions_) return store_vector(s, v.data(), v.size());
    const VectorRef r = make_vector_ref(v.data(), v.size());
    hot_[s].sum_squares = r.sum_squares;
    hot_[s].norm = r.norm;
    odd_vectors_[s] = std::move(v);
}

void HnswIndex::clear_node(Slot s) {
    SlotHot& h = hot_[s];
    if (h.live) --live_count_;
    if (h.row != kNoRow) free_rows_.push_back(h.row);
    if (h.sq8) sq8_.erase(s);
    h = SlotHot{};
    fast_row_[s] = FastRow{};
    top_layer_[s] = 0;
    odd_vectors_.erase(s);
    list_count_[s] = 0;
    layer0_block(s)[0] = 0;
    l0_spill_.erase(s);
    upper_[s] = {};
    forget_selections(s);
}

float HnswIndex::distance(const Query& q, Slot s, DistanceMetric metric) const {
    if (hot_[s].sq8) return sq8_distance(q.v.data, q.v.size, q.seq_sum_squares, sq8_.find(s)->second, metric);
    return full_distance(q.v, full_vector(s), metric);
}

void HnswIndex::distances(const Query& q, const Slot* slots, size_t count, float* out, DistanceMetric metric) const {
    // The grouped kernel reads each row for the query's length; a query of another length (a
    // direct layer search) goes one node at a time, where the lengths are compared.
    if (q.v.size != dimensions_) {
        for (size_t i = 0; i < count; ++i) out[i] = distance(q, slots[i], metric);
        return;
    }
    size_t at[4];
    const float* group[4];
    float norms[4];
    size_t filled = 0;
    for (size_t i = 0; i < count; ++i) {
        const FastRow f = fast_row_[slots[i]];
        if (f.row == kNoRow) {
            out[i] = distance(q, slots[i], metric);
            continue;
        }
        group[filled] = row_data(f.row);
        norms[filled] = f.norm;
        at[filled++] = i;
        if (filled == 4) {
            float d[4];
            full_distance4(q.v, group, norms, metric, d);
            for (size_t k = 0; k < 4; ++k) out[at[k]] = d[k];
            filled = 0;
        }
    }
    if (filled == 0) return;
    // The last few in one pass, the free places filled with a copy of the first.
    for (size_t k = filled; k < 4; ++k) {
        group[k] = group[0];
        norms[k] = norms[0];
    }
    float d[4];
    full_distance4(q.v, group, norms, metric, d);
    for (size_t k = 0; k < filled; ++k) out[at[k]] = d[k];
}

std::optional<float> HnswIndex::distance_to(const std::vector<float>& query, uint64_t id, DistanceMetric metric) const {
    auto s = find_live(id);
    if (!s) return std::nullopt;
    return distance(Query(query.data(), query.size(), !sq8_.empty()), *s, metric);
}

// Greedy descent from cur through the layers above `down_to`. It starts no higher than cur's own
// top list: layers where cur has no list cannot move it, and a restored max_level may be huge.
HnswIndex::Slot HnswIndex::greedy_descent(const Query& q, Slot cur, uint64_t down_to, DistanceMetric metric) const {
    if (!live(cur) || list_count_[cur] == 0) return cur;
    const uint64_t start = std::min(max_level_, list_count_[cur] - 1);
    if (start < down_to) return cur;
    float d = distance(q, cur, metric);
    const size_t vector_bytes = static_cast<size_t>(dimensions_) * sizeof(float);
    for (uint64_t layer = start + 1; layer-- > down_to;) {
        for (bool moved = true; moved;) {
            moved = false;
            std::span<const Slot> l;
            if (!list(cur, layer, l)) break;
            // The first closer neighbour wins, but measuring a list's nodes a chunk at a time lets
            // their vectors arrive together instead of one miss after another; the distances are
            // the same, so the same neighbour wins.
            constexpr size_t kChunk = 16;
            Slot chunk[kChunk];
            float dist[kChunk];
            for (size_t begin = 0; begin < l.size() && !moved; begin += kChunk) {
                const size_t end = std::min(l.size(), begin + kChunk);
                size_t nc = 0;
                for (size_t i = begin; i < end; ++i) {
                    const Slot n = l[i];
                    if (!live(n)) continue;
                    const uint32_t row = fast_row_[n].row;
                    if (row != kNoRow) {
                        const char* v = reinterpret_cast<const char*>(row_data(row));
                        for (size_t off = 0; off < vector_bytes; off += 64) __builtin_prefetch(v + off);
                    }
                    chunk[nc++] = n;
                }
                distances(q, chunk, nc, dist, metric);
                for (size_t j = 0; j < nc; ++j) {
                    if (dist[j] < d) {
                        cur = chunk[j];
                        d = dist[j];
                        moved = true;
                        break;
                    }
                }
            }
        }
    }
    return cur;
}

void HnswIndex::layer_search(const Query& q, std::span<const Slot> starts, uint64_t width, uint64_t layer,
                             DistanceMetric metric, std::vector<std::pair<Slot, float>>& out) const {
    VisitedMarks& visited = visited_marks();
    visited.begin(ids_.size());
    // Binary heaps on per-thread storage.
    SearchHeaps& heaps = search_heaps();
    std::vector<Entry>& candidates = heaps.candidates;  // nearest on top
    std::vector<Entry>& results = heaps.results;        // farthest on top
    candidates.clear();
    results.clear();
    auto push_candidate = [&](float d, Slot s) {
        candidates.emplace_back(d, s);
        search_heap::push(candidates.data(), candidates.size(), NearerFirst{});
    };
    auto push_result = [&](float d, Slot s) {
        results.emplace_back(d, s);
        search_heap::push(results.data(), results.size(), FartherFirst{});
    };

    for (Slot s : starts) visited.visit(s);
    for (Slot s : starts) {
        if (!live(s)) continue;
        const float d = distance(q, s, metric);
        visited.mark[s].distance = d;
        push_candidate(d, s);
        push_result(d, s);
    }
    const size_t vector_bytes = static_cast<size_t>(dimensions_) * sizeof(float);
    while (!candidates.empty()) {
        search_heap::pop(candidates.data(), candidates.size(), NearerFirst{});
        const Entry c = candidates.back();
        candidates.pop_back();
        const float worst = results.empty() ? FLT_MAX : results.front().first;
        if (c.first > worst && results.size() >= width) break;
        // The likely next candidate's list, while this one's neighbours are measured.
        if (!candidates.empty() && layer == 0) {
            prefetch_layer0<3>(candidates.front().second);
        }
        // Only live slots are ever measured, so c is live.
        std::span<const Slot> l;
        if (!list(c.second, layer, l)) continue;
        const Slot* ns = l.data();
        const size_t count = l.size();
        VisitedMarks::Mark* const marks = visited.mark.data();
        const uint32_t generation = visited.generation;
        const FastRow* const rows = fast_row_.data();
        for (size_t i = 0; i < count; ++i) {
            __builtin_prefetch(&rows[ns[i]]);
            __builtin_prefetch(&marks[ns[i]]);
        }
        // `worst` stays as it was when the expansion began, so the new neighbours can be measured
        // together (a chunk at a time) and then taken in list order.
        constexpr size_t kChunk = 48;
        Slot fresh[kChunk];
        float dist[kChunk];
        for (size_t begin = 0; begin < count; begin += kChunk) {
            const size_t end = std::min(count, begin + kChunk);
            // Whether a neighbour was visited follows no pattern, so the marks are taken without
            // branching on them: every neighbour is written and the unvisited ones advance.
            size_t unseen = 0;
            for (size_t i = begin; i < end; ++i) {
                const Slot n = ns[i];
                VisitedMarks::Mark& mark = marks[n];
                const bool fresh_one = mark.generation != generation;
                mark.generation = generation;
                fresh[unseen] = n;
                unseen += fresh_one;
            }
            size_t nf = 0;
            for (size_t j = 0; j < unseen; ++j) {
                const Slot n = fresh[j];
                const uint32_t row = rows[n].row;
                if (row != kNoRow) {
                    // The whole vector: its lines are measured in a moment, and a far row's
                    // lines would otherwise arrive one miss at a time.
                    const char* v = reinterpret_cast<const char*>(row_data(row));
                    for (size_t off = 0; off < vector_bytes; off += 64) __builtin_prefetch(v + off);
                } else if (!live(n)) {
                    continue;
                }
                fresh[nf++] = n;
            }
            distances(q, fresh, nf, dist, metric);
            for (size_t j = 0; j < nf; ++j) {
                const float d = dist[j];
                visited.mark[fresh[j]].distance = d;
                if (d < worst || results.size() < width) {
                    push_candidate(d, fresh[j]);
                    // A candidate is often expanded a while later: have its list wait in L2.
                    if (layer == 0) {
                        prefetch_layer0<2>(fresh[j]);
                    }
                    push_result(d, fresh[j]);
                    if (results.size() > width) {
                        search_heap::pop(results.data(), results.size(), FartherFirst{});
                        results.pop_back();
                    }
                }
            }
        }
    }
    out.resize(results.size());
    for (size_t i = out.size(); i-- > 0;) {
        out[i] = {results.front().second, results.front().first};
        search_heap::pop(results.data(), results.size(), FartherFirst{});
        results.pop_back();
    }
}

std::vector<std::pair<uint64_t, float>> HnswIndex::search_layer(const std::vector<float>& query,
                                                                const std::vector<uint64_t>& start_ids, uint64_t width,
                                                                uint64_t layer, DistanceMetric metric) const {
    std::vector<Slot> starts;
    for (uint64_t id : start_ids) {
        auto it = slot_of_.find(id);
        if (it != slot_of_.end()) starts.push_back(it->second);
    }
    std::vector<std::pair<Slot, float>> found;
    layer_search(Query(query.data(), query.size(), !sq8_.empty()), starts, width, layer, metric, found);
    std::vector<std::pair<uint64_t, float>> out;
    for (auto& [s, d] : found) out.emplace_back(ids_[s], d);
    return out;
}

void HnswIndex::select(const std::vector<float>& dists, const std::vector<std::optional<VectorRef>>& vecs,
                       uint64_t limit, std::vector<size_t>& out, std::vector<size_t>* set_aside_by) const {
    out.clear();
    if (set_aside_by) set_aside_by->assign(dists.size(), kNotJudged);
    if (dists.size() <= limit) {
        for (size_t i = 0; i < dists.size(); ++i) out.push_back(i);
        return;
    }
    thread_local std::vector<size_t> aside;
    aside.clear();
    for (size_t i = 0; i < dists.size() && out.size() < limit; ++i) {
        if (!vecs[i]) continue;
        const VectorRef& c = *vecs[i];
        bool keep = true;
        // Measured four at a time; the first kept one nearer than the base still decides.
        size_t j = 0;
        size_t by = kNotJudged;
        for (; keep && j + 4 <= out.size(); j += 4) {
            const VectorRef kept[4] = {*vecs[out[j]], *vecs[out[j + 1]], *vecs[out[j + 2]], *vecs[out[j + 3]]};
            float d[4];
            full_distance4(c, kept, metric_, d);
            for (size_t k = 0; k < 4; ++k) {
                if (dists[i] > d[k]) {
                    keep = false;
                    by = out[j + k];
                    break;
                }
            }
        }
        for (; keep && j < out.size(); ++j) {
            if (dists[i] > full_distance(c, *vecs[out[j]], metric_)) {
                keep = false;
                by = out[j];
            }
        }
        if (set_aside_by) (*set_aside_by)[i] = keep ? kKeptHere : by;
        (keep ? out : aside).push_back(i);
    }
    for (size_t i = 0; i < aside.size() && out.size() < limit; ++i) out.push_back(aside[i]);
}

std::vector<uint64_t> HnswIndex::select_neighbors(const std::vector<std::pair<uint64_t, float>>& candidates,
                                                  uint64_t limit,
                                                  const std::optional<std::pair<uint64_t, std::vector<float>>>& extra) const {
    std::vector<float> dists;
    std::vector<std::optional<VectorRef>> vecs;
    for (auto& [id, d] : candidates) {
        dists.push_back(d);
        if (extra && extra->first == id)
            vecs.push_back(make_vector_ref(extra->second.data(), extra->second.size()));
        else if (auto s = find_live(id))
            vecs.push_back(full_vector(*s));
        else
            vecs.push_back(std::nullopt);
    }
    std::vector<size_t> picked;
    select(dists, vecs, limit, picked);
    std::vector<uint64_t> out;
    for (size_t i : picked) out.push_back(candidates[i].first);
    return out;
}

// What a link update measures with: the members' vectors, the inserted node's (not stored yet) given
// by the caller, and the distances from that node which its layer search has just measured.
struct HnswIndex::Linking {
    const HnswIndex& ix;
    Slot new_slot;
    VectorRef new_vec;
    const VisitedMarks& searched;  // the new node's search on the layer being linked

    VectorRef vec_of(Slot x) const { return x == new_slot ? new_vec : ix.full_vector(x); }
    // The distance between a and b when the search measured it: one of them is the new node and the
    // search reached the other on its full-precision vector (an SQ8 form gives another distance).
    // Distances are symmetric to the bit, so the search's order of the two does not matter.
    bool known(Slot a, Slot b, float& d) const {
        if (a != new_slot && b != new_slot) return false;
        const Slot other = a == new_slot ? b : a;
        if (other == new_slot || !searched.visited(other) || ix.fast_row_[other].row == kNoRow) return false;
        d = searched.mark[other].distance;
        return true;
    }
    float distance(Slot a, Slot b) const {
        float d;
        return known(a, b, d) ? d : full_distance(vec_of(a), vec_of(b), ix.metric_);
    }
};

// The first kept member before `end` nearer to c than c is to the owner. Distances the search
// measured are looked up; the rest are measured four at a time, and those still pending when a
// looked-up member sets c aside are measured first, as they come before it.
HnswIndex::Slot HnswIndex::rejecter_of(const std::vector<Picked>& members, size_t end, const Picked& c,
                                       const Linking& link) const {
    const VectorRef cv = link.vec_of(c.slot);
    Slot group[4];
    size_t filled = 0;
    auto measure = [&](size_t count) -> Slot {
        VectorRef refs[4];
        for (size_t k = 0; k < 4; ++k) refs[k] = link.vec_of(group[k < count ? k : 0]);
        float d[4];
        full_distance4(cv, refs, metric_, d);
        for (size_t k = 0; k < count; ++k)
            if (c.dist > d[k]) return group[k];
        return kKept;
    };
    for (size_t i = 0; i < end; ++i) {
        if (members[i].rejecter != kKept) continue;
        const Slot k = members[i].slot;
        float d;
        if (link.known(c.slot, k, d)) {
            if (!(c.dist > d)) continue;
            if (filled > 0)
                if (Slot r = measure(filled); r != kKept) return r;
            return k;
        }
        group[filled++] = k;
        if (filled == 4) {
            if (Slot r = measure(4); r != kKept) return r;
            filled = 0;
        }
    }
    return filled > 0 ? measure(filled) : kKept;
}

bool HnswIndex::add_to_selection(Selection& sel, Slot x, float x_dist, const Linking& link, bool full) const {
    std::vector<Picked>& m = sel.members;
    const int32_t x_key = total_order_key(x_dist);
    size_t p = 0;
    while (p < m.size()) {
        const int32_t k = total_order_key(m[p].dist);
        if (k > x_key || (k == x_key && ids_[m[p].slot] > ids_[x])) break;
        ++p;
    }
    // Decisions before x stand; x is kept unless a kept member before it sets it aside.
    Picked added{x, x_dist, kKept};
    added.rejecter = rejecter_of(m, p, added, link);
    if (added.rejecter != kKept && full) {
        // A full list holds all its set-aside members after its kept ones. When none comes after
        // x, x is the set-aside member the cut leaves out, and the list stays as it is.
        bool aside_after = false;
        for (size_t i = p; i < m.size(); ++i) aside_after |= m[i].rejecter != kKept;
        if (!aside_after) return false;
    }
    m.insert(m.begin() + static_cast<ptrdiff_t>(p), added);
    if (added.rejecter != kKept) return true;
    // A kept x can set later kept members aside, which can in turn free the members they set aside.
    thread_local std::vector<size_t> newly_kept;  // positions of members kept now, not before
    thread_local std::vector<Slot> set_aside;      // members set aside now, kept before
    thread_local std::vector<float> to_x;          // distances from x to the later kept members
    newly_kept.assign(1, p);
    set_aside.clear();
    to_x.assign(m.size(), 0.0f);
    {
        const VectorRef xv = link.vec_of(x);
        size_t at[4];
        size_t filled = 0;
        auto measure = [&] {
            VectorRef refs[4];
            for (size_t k = 0; k < 4; ++k) refs[k] = link.vec_of(m[at[k < filled ? k : 0]].slot);
            float d[4];
            full_distance4(xv, refs, metric_, d);
            for (size_t k = 0; k < filled; ++k) to_x[at[k]] = d[k];
            filled = 0;
        };
        for (size_t i = p + 1; i < m.size(); ++i) {
            if (m[i].rejecter != kKept) continue;
            if (link.known(x, m[i].slot, to_x[i])) continue;
            at[filled++] = i;
            if (filled == 4) measure();
        }
        if (filled > 0) measure();
    }
    for (size_t i = p + 1; i < m.size(); ++i) {
        Picked& c = m[i];
        if (c.rejecter == kKept) {
            // Kept before against every member kept then; only the new ones can change that.
            if (c.dist > to_x[i]) {
                c.rejecter = x;
                set_aside.push_back(c.slot);
                continue;
            }
            for (size_t j = 1; j < newly_kept.size(); ++j) {
                if (c.dist > link.distance(c.slot, m[newly_kept[j]].slot)) {
                    c.rejecter = m[newly_kept[j]].slot;
                    set_aside.push_back(c.slot);
                    break;
                }
            }
        } else if (std::find(set_aside.begin(), set_aside.end(), c.rejecter) != set_aside.end()) {
            c.rejecter = rejecter_of(m, i, c, link);
            if (c.rejecter == kKept) newly_kept.push_back(i);
        }
    }
    return true;
}

void HnswIndex::cut_to_selection(Slot s, uint64_t layer, uint64_t limit, Selection& sel) {
    std::vector<Picked>& m = sel.members;
    const size_t n = m.size();
    // Which members are kept follows no pattern a branch predictor could learn, so both passes
    // below write every member and advance by the decision instead of branching on it.
    thread_local std::vector<Slot> picked, aside_ids;
    picked.resize(n);
    aside_ids.resize(n);
    size_t nk = 0, na = 0;
    for (const Picked& c : m) {
        const bool k = c.rejecter == kKept;
        picked[nk] = c.slot;
        aside_ids[na] = c.slot;
        nk += k;
        na += !k;
    }
    // The kept members up to the limit, then the set-aside ones while there is room.
    const size_t kept = std::min<size_t>(nk, limit);
    const size_t aside = std::min<size_t>(na, limit - kept);
    std::copy_n(aside_ids.begin(), aside, picked.begin() + static_cast<ptrdiff_t>(kept));
    // The members left out: set-aside ones past that room, or every one past the limit-th kept.
    size_t w = 0, kept_seen = 0, aside_seen = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool k = m[i].rejecter == kKept;
        kept_seen += k;
        aside_seen += !k;
        const bool stays = (k & (kept_seen <= limit)) | (!k & (aside_seen <= limit - kept));
        m[w] = m[i];
        w += stays;
    }
    m.resize(w);
    store_list(s, layer, std::span<const Slot>(picked.data(), kept + aside));
    sel.valid = true;
}

// The decisions that picked a new node's list on one layer, kept when they are the ones a cut of
// that list would make: distances measured on full-precision vectors (no SQ8 form in the index)
// and members met in the order a cut visits them (the search orders equal distances freely).
void HnswIndex::keep_first_selection(const std::vector<std::pair<Slot, float>>& found,
                                     const std::vector<size_t>& picked, const std::vector<size_t>& set_aside_by,
                                     uint64_t limit, Selection& out) const {
    out.valid = false;
    if (!sq8_.empty() || found.size() <= limit) return;
    thread_local std::vector<size_t> order;
    order.assign(picked.begin(), picked.end());
    std::sort(order.begin(), order.end());
    out.members.clear();
    // A list grows by one before it is cut: room for that, and no more, held per list.
    out.members.reserve(limit + 1);
    for (size_t i : order) {
        const auto& [slot, dist] = found[i];
        if (!out.members.empty()) {
            const Picked& prev = out.members.back();
            const int32_t kp = total_order_key(prev.dist), k = total_order_key(dist);
            if (kp > k || (kp == k && ids_[prev.slot] >= ids_[slot])) return;
        }
        const size_t by = set_aside_by[i];
        if (by == kNotJudged) return;
        out.members.push_back({slot, dist, by == kKeptHere ? kKept : found[by].first});
    }
    out.valid = true;
}

void HnswIndex::link_back(Slot s, uint64_t layer, uint64_t limit, const Linking& link) {
    if (layer > 0) return link_back(s, layer, limit, link, selection(s, layer));
    // Layer 0's decisions are worked on in a copy and written back.
    thread_local Selection sel;
    load_selection0(s, sel);
    link_back(s, 0, limit, link, sel);
    store_selection0(s, sel);
}

void HnswIndex::link_back(Slot s, uint64_t layer, uint64_t limit, const Linking& link, Selection& sel) {
    std::span<const Slot> current;
    list(s, layer, current);
    const size_t before = current.size();
    if (!sel.valid) {
        push_to_list(s, layer, link.new_slot);
        if (before >= limit) prune(s, layer, limit, link, sel);
        return;
    }
    const bool full = before == limit && sel.members.size() == before;
    if (!add_to_selection(sel, link.new_slot, link.distance(link.new_slot, s), link, full)) return;
    if (before < limit) {
        push_to_list(s, layer, link.new_slot);
        return;
    }
    cut_to_selection(s, layer, limit, sel);
}

// Cuts s's over-full list on `layer` back to `limit` by the heuristic, measured on full-precision
// vectors; the node being inserted is not stored yet, so its vector comes from the caller. Every
// member is judged (the heuristic stops once `limit` are kept, which picks the same), and the
// decisions are kept for the next member added.
void HnswIndex::prune(Slot s, uint64_t layer, uint64_t limit, const Linking& link, Selection& sel) {
    const VectorRef base = full_vector(s);
    std::vector<Picked>& m = sel.members;
    m.clear();
    m.reserve(limit + 1);
    std::span<const Slot> current;
    list(s, layer, current);
    thread_local std::vector<size_t> pending;  // members whose distance to the base is measured here
    pending.clear();
    for (Slot x : current) {
        if (x != link.new_slot && !live(x)) continue;
        m.push_back({x, 0.0f, kKept});
        if (!link.known(x, s, m.back().dist)) pending.push_back(m.size() - 1);
    }
    // Distances are symmetric to the bit, so the base can stand first and four go at once.
    size_t j = 0;
    for (; j + 4 <= pending.size(); j += 4) {
        const VectorRef group[4] = {link.vec_of(m[pending[j]].slot), link.vec_of(m[pending[j + 1]].slot),
                                    link.vec_of(m[pending[j + 2]].slot), link.vec_of(m[pending[j + 3]].slot)};
        float d[4];
        full_distance4(base, group, metric_, d);
        for (size_t k = 0; k < 4; ++k) m[pending[j + k]].dist = d[k];
    }
    for (; j < pending.size(); ++j) m[pending[j]].dist = full_distance(link.vec_of(m[pending[j]].slot), base, metric_);
    std::sort(m.begin(), m.end(), [&](const Picked& a, const Picked& b) {
        const int32_t ka = total_order_key(a.dist), kb = total_order_key(b.dist);
        if (ka != kb) return ka < kb;
        return ids_[a.slot] < ids_[b.slot];
    });
    if (m.size() <= limit) {
        // Few enough: all of them, nearest first, and no decisions to keep.
        thread_local std::vector<Slot> all;
        all.clear();
        for (const Picked& c : m) all.push_back(c.slot);
        store_list(s, layer, all);
        sel.valid = false;
        return;
    }
    for (size_t i = 0; i < m.size(); ++i) m[i].rejecter = rejecter_of(m, i, m[i], link);
    cut_to_selection(s, layer, limit, sel);
    // A restored list may name a node twice; such a list is cut afresh each time.
    thread_local std::vector<Slot> slots;
    slots.clear();
    for (const Picked& c : m) slots.push_back(c.slot);
    std::sort(slots.begin(), slots.end());
    if (std::adjacent_find(slots.begin(), slots.end()) != slots.end()) sel.valid = false;
}

Status HnswIndex::insert(uint64_t id, const std::vector<float>& vector) {
    return insert_vector(id, vector.data(), vector.size());
}

Status HnswIndex::insert_vector(uint64_t id, const float* v, size_t n) {
    if (n != dimensions_) return EngineError::vector_dimension_mismatch(dimensions_, n);
    if (!all_finite(v, n)) return EngineError::constraint("Vector components must be finite");
    // The caller's vector may live in this index (rebuild reads from the old one), so copy first.
    std::vector<float> vec(v, v + n);
    remove(id);

    const uint64_t level = draw_level();
    const Slot ns = slot_for(id);
    const Query q(vec.data(), vec.size(), !sq8_.empty());
    std::vector<std::vector<Slot>> lists(level + 1);
    std::vector<Selection> fresh(level + 1);  // the decisions behind the new node's own lists

    if (!entry_point_) {
        entry_point_ = id;
        max_level_ = level;
    } else {
        auto ep = slot_of_.find(*entry_point_);
        // Scratch kept per thread, so that an insert allocates only what the index keeps.
        thread_local std::vector<Slot> entries;
        thread_local std::vector<float> dists;
        thread_local std::vector<std::optional<VectorRef>> vecs;
        thread_local std::vector<size_t> picked, set_aside_by;
        thread_local std::vector<std::pair<Slot, float>> found;
        entries.clear();
        if (ep != slot_of_.end()) entries.push_back(greedy_descent(q, ep->second, level + 1, metric_));
        for (uint64_t lc = std::min(level, max_level_) + 1; lc-- > 0;) {
            layer_search(q, entries, ef_construction_, lc, metric_, found);
            const uint64_t limit = lc == 0 ? m0_ : m_;
            dists.clear();
            vecs.clear();
            for (auto& [s, d] : found) {
                dists.push_back(d);
                vecs.push_back(full_vector(s));
            }
            select(dists, vecs, limit, picked, &set_aside_by);
            lists[lc].reserve(picked.size());
            for (size_t i : picked) lists[lc].push_back(found[i].first);
            keep_first_selection(found, picked, set_aside_by, limit, fresh[lc]);
            const std::vector<Slot>& linked = lists[lc];
            const Linking link{*this, ns, q.v, visited_marks()};
            for (size_t i = 0; i < linked.size(); ++i) {
                // The layer-0 state of the lists a few steps ahead, which is spread over memory.
                if (lc == 0) {
                    if (i + 2 < linked.size()) {
                        const Slot ahead = linked[i + 2];
                        __builtin_prefetch(&hot_[ahead]);
                        __builtin_prefetch(&list_count_[ahead]);
                        __builtin_prefetch(layer0_block(ahead));
                        const char* at = reinterpret_cast<const char*>(selection0_block(ahead));
                        const size_t bytes = sel0_stride_ * sizeof(Picked);
                        for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off);
                    }
                }
                const Slot s = linked[i];
                if (!live(s) || list_count_[s] <= lc) continue;
                link_back(s, lc, limit, link);
            }
            entries.clear();
            for (auto& [s, d] : found) entries.push_back(s);
        }
        if (level > max_level_) {
            max_level_ = level;
            entry_point_ = id;
        }
    }

    if (config_.quantize_sq8) {
        sq8_[ns] = quantize_sq8(vec.data(), vec.size());
        hot_[ns].sq8 = 1;
    }
    store_vector(ns, std::move(vec));
    top_layer_[ns] = level;
    list_count_[ns] = level + 1;
    upper_[ns].assign(std::make_move_iterator(lists.begin() + 1), std::make_move_iterator(lists.end()));
    set_list(ns, 0, std::move(lists[0]));
    forget_selections(ns);
    for (uint64_t lc = 0; lc <= level; ++lc)
        if (fresh[lc].valid) {
            if (lc == 0)
                store_selection0(ns, fresh[0]);
            else
                selection(ns, lc) = std::move(fresh[lc]);
        }
    hot_[ns].live = 1;
    refresh_fast_row(ns);
    ++live_count_;
    return ok_status();
}

bool HnswIndex::remove(uint64_t id) {
    auto found = find_live(id);
    if (!found) return false;
    const Slot s = *found;
    tombstones_.erase(id);
    clear_node(s);
    for (Slot t = 0; t < ids_.size(); ++t) {
        if (!hot_[t].live) continue;
        erase_from_lists(t, s);
    }
    // Nothing names the slot any more, so it can serve another id.
    slot_of_.erase(id);
    free_slots_.push_back(s);
    if (entry_point_ == id) {
        entry_point_.reset();
        max_level_ = 0;
        for (Slot t = 0; t < ids_.size(); ++t) {
            if (hot_[t].live && (!entry_point_ || top_layer_[t] > max_level_)) {
                entry_point_ = ids_[t];
                max_level_ = top_layer_[t];
            }
        }
    }
    return true;
}

Result<std::vector<HnswSearchHit>> HnswIndex::search(std::span<const float> query, uint64_t k,
                                                     DistanceMetric metric,
                                                     const std::unordered_set<uint64_t>* allowed) const {
    if (query.size() != dimensions_) return EngineError::vector_dimension_mismatch(dimensions_, query.size());
    if (!all_finite(query.data(), query.size()))
        return EngineError::constraint("Query vector components must be finite");
    std::vector<HnswSearchHit> hits;
    if (k == 0 || live_count_ == 0) return hits;
    const Query q(query.data(), query.size(), !sq8_.empty());

    // A small allowed set is measured directly, without the graph.
    if (allowed && std::max(ef_search_, k) >= allowed->size()) {
        for (uint64_t id : *allowed) {
            if (tombstones_.count(id)) continue;
            if (auto s = find_live(id)) hits.push_back({id, distance(q, *s, metric)});
        }
        std::sort(hits.begin(), hits.end(), [](const HnswSearchHit& a, const HnswSearchHit& b) {
            const int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
            if (ka != kb) return ka < kb;
            return a.id < b.id;
        });
        if (hits.size() > k) hits.resize(static_cast<size_t>(k));
        return hits;
    }

    if (!entry_point_) return hits;
    auto ep = slot_of_.find(*entry_point_);
    // An entry point without a node reaches nothing, however wide the search.
    if (ep == slot_of_.end() || !live(ep->second)) return hits;
    const Slot cur = greedy_descent(q, ep->second, 1, metric);

    uint64_t ef = std::max(ef_search_, k);
    if (allowed) ef = saturating_mul(ef, 4);
    const uint64_t tomb = tombstones_.size();
    const uint64_t target = std::min(k, live_count_ > tomb ? live_count_ - tomb : 0);
    uint64_t width = std::min(live_count_, ef);
    // The layer's results go to per-thread storage, so a search allocates only the hits it returns.
    thread_local std::vector<std::pair<Slot, float>> found;
    hits.reserve(static_cast<size_t>(std::min(k, width)));
    for (;;) {
        hits.clear();
        layer_search(q, std::span<const Slot>(&cur, 1), width, 0, metric, found);
        for (auto& [s, d] : found) {
            const uint64_t id = ids_[s];
            if (!tombstones_.empty() && tombstones_.count(id)) continue;
            if (allowed && !allowed->count(id)) continue;
            hits.push_back({id, d});
            if (hits.size() >= k) break;
        }
        if (width >= live_count_ || hits.size() >= target) return hits;
        width = std::min(live_count_, saturating_mul(width, 2));
    }
}

HnswIndex HnswIndex::from_snapshot(HnswSnapshot snapshot) {
    HnswIndex ix(snapshot.dimensions, snapshot.metric, kHnswRestoreSeed);
    ix.config_ = snapshot.config;
    ix.m_ = std::max<uint64_t>(ix.config_.m, 2);
    ix.m0_ = std::max<uint64_t>(ix.config_.m0, 2);
    ix.ef_construction_ = ix.config_.ef_construction;
    ix.ef_search_ = ix.config_.ef_search;
    ix.level_multiplier_ = 1.0 / std::log(static_cast<double>(ix.m_));
    ix.entry_point_ = snapshot.entry_point;
    ix.max_level_ = snapshot.max_level;
    ix.tombstones_.insert(snapshot.tombstones.begin(), snapshot.tombstones.end());

    // A later node of the same id replaces an earlier one.
    std::unordered_map<uint64_t, size_t> last;
    for (size_t i = 0; i < snapshot.nodes.size(); ++i) last[snapshot.nodes[i].id] = i;
    std::vector<size_t> kept;
    for (size_t i = 0; i < snapshot.nodes.size(); ++i)
        if (last[snapshot.nodes[i].id] == i) kept.push_back(i);

    for (size_t i : kept) {
        HnswNode& n = snapshot.nodes[i];
        const Slot s = ix.slot_for(n.id);
        ix.hot_[s].live = 1;
        ++ix.live_count_;
        ix.top_layer_[s] = n.top_layer;
        ix.store_vector(s, std::move(n.vector));
        if (n.quantized) {
            ix.sq8_[s] = std::move(*n.quantized);
            ix.hot_[s].sq8 = 1;
        }
        ix.refresh_fast_row(s);
    }
    // Lists after every node has its slot, so that only ids without a node become ghosts.
    for (size_t i : kept) {
        HnswNode& n = snapshot.nodes[i];
        std::vector<std::vector<Slot>> lists;
        lists.reserve(n.layer_neighbors.size());
        for (const auto& l : n.layer_neighbors) {
            std::vector<Slot> sl;
            sl.reserve(l.size());
            for (uint64_t id : l) sl.push_back(ix.slot_for(id));
            lists.push_back(std::move(sl));
        }
        const Slot s = ix.slot_of_[n.id];
        ix.list_count_[s] = lists.size();
        if (!lists.empty()) {
            ix.upper_[s].assign(std::make_move_iterator(lists.begin() + 1), std::make_move_iterator(lists.end()));
            ix.set_list(s, 0, std::move(lists[0]));
        }
    }
    return ix;
}

Result<uint64_t> HnswIndex::rebuild() {
    HnswIndex nx(dimensions_, metric_, rng_state_ == 0 ? kHnswRestoreSeed : rng_state_);
    nx.config_ = {m_, m0_, ef_construction_, ef_search_, config_.quantize_sq8};
    nx.m_ = std::max<uint64_t>(nx.config_.m, 2);
    nx.m0_ = std::max<uint64_t>(nx.config_.m0, 2);
    nx.ef_construction_ = std::max(nx.config_.ef_construction, nx.m_);
    nx.ef_search_ = std::max<uint64_t>(nx.config_.ef_search, 1);
    nx.level_multiplier_ = 1.0 / std::log(static_cast<double>(nx.m_));

    std::vector<std::pair<uint64_t, Slot>> order;
    for (Slot s = 0; s < ids_.size(); ++s)
        if (hot_[s].live && !tombstones_.count(ids_[s])) order.emplace_back(ids_[s], s);
    std::sort(order.begin(), order.end());
    for (auto& [id, s] : order) {
        const VectorRef v = full_vector(s);
        QV_TRY(nx.insert_vector(id, v.data, v.size));
    }
    const uint64_t dropped = tombstones_.size();
    *this = std::move(nx);
    return dropped;
}

std::optional<HnswNode> HnswIndex::node(uint64_t id) const {
    auto found = find_live(id);
    if (!found) return std::nullopt;
    const Slot s = *found;
    HnswNode n;
    n.id = id;
    const VectorRef v = full_vector(s);
    n.vector.assign(v.data, v.data + v.size);
    n.top_layer = top_layer_[s];
    for (uint64_t layer = 0; layer < list_count_[s]; ++layer) {
        std::vector<uint64_t> ids;
        std::span<const Slot> l;
        list(s, layer, l);
        for (Slot x : l) ids.push_back(ids_[x]);
        n.layer_neighbors.push_back(std::move(ids));
    }
    if (hot_[s].sq8) n.quantized = sq8_.find(s)->second;
    return n;
}

HnswSnapshot HnswIndex::snapshot() const {
    HnswSnapshot snap;
    snap.dimensions = dimensions_;
    snap.metric = metric_;
    snap.config = config_;
    snap.entry_point = entry_point_;
    snap.max_level = max_level_;
    std::vector<uint64_t> ids;
    for (Slot s = 0; s < ids_.size(); ++s)
        if (hot_[s].live) ids.push_back(ids_[s]);
    std::sort(ids.begin(), ids.end());
    snap.nodes.reserve(ids.size());
    for (uint64_t id : ids) snap.nodes.push_back(*node(id));
    snap.tombstones.assign(tombstones_.begin(), tombstones_.end());
    std::sort(snap.tombstones.begin(), snap.tombstones.end());
    return snap;
}

}  // namespace quorvel
