#include "vector/hnsw/hnsw_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace quorvel {
namespace {

std::vector<float> random_vector(std::mt19937_64& rng, size_t dims) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(dims);
    for (float& x : v) x = g(rng);
    return v;
}

HnswSnapshot empty_snapshot(uint64_t dims, DistanceMetric metric, HnswConfig config = {}) {
    HnswSnapshot s;
    s.dimensions = dims;
    s.metric = metric;
    s.config = config;
    return s;
}

// Exact k nearest by the index's own distance (SQ8 forms included), ties by smaller id.
std::vector<HnswSearchHit> brute_force(const HnswIndex& ix, const std::vector<float>& q, uint64_t k,
                                       const std::set<uint64_t>& ids) {
    std::vector<HnswSearchHit> all;
    for (uint64_t id : ids) {
        if (ix.tombstones().count(id)) continue;
        all.push_back({id, *ix.distance_to(q, id, DistanceMetric::Cosine)});
    }
    std::sort(all.begin(), all.end(), [](const HnswSearchHit& a, const HnswSearchHit& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
    if (all.size() > k) all.resize(k);
    return all;
}

// Every invariant that insertion and removal keep, checked on the stored state.
void check_invariants(const HnswIndex& ix, const std::map<uint64_t, std::vector<float>>& model) {
    const HnswSnapshot s = ix.snapshot();
    ASSERT_EQ(s.nodes.size(), model.size());
    ASSERT_EQ(ix.size(), model.size());
    std::set<uint64_t> ids;
    uint64_t highest = 0;
    for (const HnswNode& n : s.nodes) ids.insert(n.id);
    for (const HnswNode& n : s.nodes) {
        auto m = model.find(n.id);
        ASSERT_NE(m, model.end()) << n.id;
        ASSERT_EQ(n.vector, m->second);
        ASSERT_EQ(n.layer_neighbors.size(), n.top_layer + 1) << n.id;
        ASSERT_LE(n.top_layer, kHnswMaxDrawnLevel);
        highest = std::max(highest, n.top_layer);
        for (size_t layer = 0; layer < n.layer_neighbors.size(); ++layer) {
            const auto& l = n.layer_neighbors[layer];
            ASSERT_LE(l.size(), layer == 0 ? ix.working_m0() : ix.working_m()) << n.id;
            std::set<uint64_t> seen;
            for (uint64_t x : l) {
                ASSERT_NE(x, n.id) << "self link";
                ASSERT_TRUE(ids.count(x)) << "link to missing id " << x;
                ASSERT_TRUE(seen.insert(x).second) << "duplicate link";
            }
        }
    }
    if (model.empty()) {
        ASSERT_FALSE(s.entry_point.has_value());
        ASSERT_EQ(s.max_level, 0u);
    } else {
        ASSERT_TRUE(s.entry_point.has_value());
        ASSERT_EQ(ix.node(*s.entry_point)->top_layer, s.max_level);
        ASSERT_EQ(s.max_level, highest);
    }
}

TEST(HnswIndex, NewIndexDefaultsAndSeed) {
    HnswIndex ix = HnswIndex::create(4, DistanceMetric::Cosine);
    EXPECT_EQ(ix.config(), HnswConfig{});
    EXPECT_EQ(ix.level_multiplier(), 0.36067376022224085);
    EXPECT_FALSE(ix.entry_point().has_value());
    EXPECT_NE(ix.rng_state(), 0u);
    EXPECT_EQ(HnswIndex::create_with_seed(4, DistanceMetric::Cosine, 0).rng_state(), kHnswRestoreSeed);
    EXPECT_EQ(hnsw_seed_from_clock(-1), 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(hnsw_seed_from_clock(1'700'000'000'123'456'789), 1'700'000'000'123'456'789ull);
}

// A layer search with a query of another length than the index's measures each node as a single
// distance does, and reads no row past its end.
TEST(HnswIndex, LayerSearchWithAQueryOfAnotherLength) {
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
        HnswIndex ix = HnswIndex::create_with_seed(4, metric, 0);
        for (uint64_t id = 1; id <= 40; ++id) {
            const float f = static_cast<float>(id);
            ASSERT_TRUE(ix.insert(id, {f, 1.0f / f, 2.0f, f * 0.5f}).ok());
        }
        for (const std::vector<float>& query : {std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, std::vector<float>{1, 2}}) {
            auto hits = ix.search_layer(query, {*ix.entry_point()}, 40, 0, metric);
            ASSERT_FALSE(hits.empty());
            for (const auto& [id, d] : hits) EXPECT_EQ(d, *ix.distance_to(query, id, metric)) << id;
        }
    }
}

TEST(HnswIndex, LevelsFromTheRestoreSeed) {
    // splitmix64 from 0xDEADBEEFCAFEBABE, computed independently: with m 16 and with m 2.
    const uint64_t m16[] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    const uint64_t m2[] = {4, 1, 1, 0, 0, 0, 4, 1, 0, 0, 0, 1, 0, 0, 1, 8, 3, 1, 0, 0};
    HnswConfig small;
    small.m = 1;  // restored as 2
    for (auto [config, expected] : {std::pair{HnswConfig{}, m16}, std::pair{small, m2}}) {
        HnswIndex ix = HnswIndex::from_snapshot(empty_snapshot(2, DistanceMetric::Euclidean, config));
        for (uint64_t id = 1; id <= 20; ++id) {
            ASSERT_TRUE(ix.insert(id, {static_cast<float>(id), 1.0f}).ok());
            EXPECT_EQ(ix.node(id)->top_layer, expected[id - 1]) << id;
        }
    }
}

TEST(HnswIndex, InsertsFromTheRestoreSeedGiveAKnownGraph) {
    HnswIndex ix = HnswIndex::from_snapshot(empty_snapshot(2, DistanceMetric::Cosine));
    ASSERT_TRUE(ix.insert(1, {1.0f, 0.0f}).ok());
    // The first node is the entry point at its drawn level, with empty lists.
    EXPECT_EQ(ix.entry_point(), 1u);
    EXPECT_EQ(ix.max_level(), 1u);
    EXPECT_EQ(ix.node(1)->layer_neighbors, (std::vector<std::vector<uint64_t>>{{}, {}}));
    ASSERT_TRUE(ix.insert(2, {0.5f, 0.5f}).ok());
    ASSERT_TRUE(ix.insert(3, {0.0f, 1.0f}).ok());

    HnswSnapshot expected = empty_snapshot(2, DistanceMetric::Cosine);
    expected.entry_point = 1;
    expected.max_level = 1;
    expected.nodes = {
        {1, {1.0f, 0.0f}, 1, {{2, 3}, {}}, std::nullopt},
        {2, {0.5f, 0.5f}, 0, {{1, 3}}, std::nullopt},
        {3, {0.0f, 1.0f}, 0, {{2, 1}}, std::nullopt},
    };
    EXPECT_EQ(ix.snapshot(), expected);
}

TEST(HnswIndex, RefusedInsertLeavesEverythingUnchanged) {
    HnswIndex ix = HnswIndex::create_with_seed(3, DistanceMetric::Cosine, 42);
    std::mt19937_64 rng(1);
    for (uint64_t id = 1; id <= 40; ++id) ASSERT_TRUE(ix.insert(id, random_vector(rng, 3)).ok());
    const HnswSnapshot before = ix.snapshot();
    const uint64_t rng_before = ix.rng_state();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> v;
        std::string message;
    };
    const Case cases[] = {
        {{1, 2}, "Vector dimension mismatch: expected 3 dimensions, got 2"},
        {{1, 2, 3, 4}, "Vector dimension mismatch: expected 3 dimensions, got 4"},
        {{1, std::nanf(""), 3}, "Constraint violation: Vector components must be finite"},
        {{1, 2, -inf}, "Constraint violation: Vector components must be finite"},
    };
    for (const auto& c : cases) {
        for (uint64_t id : {5u, 99u}) {  // an existing id (not replaced) and a new one
            Status st = ix.insert(id, c.v);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message(), c.message);
        }
    }
    EXPECT_EQ(ix.snapshot(), before);
    EXPECT_EQ(ix.rng_state(), rng_before);
}

TEST(HnswIndex, RandomizedInsertReplaceRemoveKeepsInvariants) {
    const char* env = std::getenv("QUORVEL_HNSW_STEPS");
    const int steps = env ? std::atoi(env) : 1500;
    HnswConfig tight;  // small lists so that pruning runs constantly
    tight.m = 3;
    tight.m0 = 4;
    tight.ef_construction = 8;
    for (HnswConfig config : {HnswConfig{}, tight}) {
        HnswIndex ix = HnswIndex::from_snapshot(empty_snapshot(5, DistanceMetric::Cosine, config));
        std::map<uint64_t, std::vector<float>> model;
        std::mt19937_64 rng(config.m);
        std::uniform_int_distribution<uint64_t> pick_id(1, 120);
        std::uniform_int_distribution<int> op(0, 9);
        for (int step = 0; step < steps; ++step) {
            const uint64_t id = pick_id(rng);
            const int o = op(rng);
            if (o < 6) {
                std::vector<float> v = random_vector(rng, 5);
                if (o == 0) v = model.empty() ? v : model.begin()->second;  // duplicate vectors
                ASSERT_TRUE(ix.insert(id, v).ok());
                model[id] = v;
            } else {
                ASSERT_EQ(ix.remove(id), model.erase(id) == 1) << id;
            }
            ASSERT_NO_FATAL_FAILURE(check_invariants(ix, model)) << "step " << step;
        }
    }
}

TEST(HnswIndex, RemovalCases) {
    HnswIndex ix = HnswIndex::create_with_seed(2, DistanceMetric::Cosine, 9);
    ASSERT_TRUE(ix.insert(7, {1, 0}).ok());
    EXPECT_FALSE(ix.remove(8));
    EXPECT_TRUE(ix.remove(7));
    EXPECT_EQ(ix.size(), 0u);
    EXPECT_FALSE(ix.entry_point().has_value());
    EXPECT_EQ(ix.max_level(), 0u);
    EXPECT_FALSE(ix.remove(7));
    // The empty index takes new nodes again.
    ASSERT_TRUE(ix.insert(7, {0, 1}).ok());
    EXPECT_EQ(ix.entry_point(), 7u);

    // Removing the entry point hands it to a node of the greatest remaining top layer; the removed
    // id is unlinked everywhere.
    std::mt19937_64 rng(3);
    for (uint64_t id = 1; id <= 200; ++id) ASSERT_TRUE(ix.insert(id, random_vector(rng, 2)).ok());
    for (int i = 0; i < 3; ++i) {
        const uint64_t ep = *ix.entry_point();
        ASSERT_TRUE(ix.remove(ep));
        uint64_t highest = 0;
        for (const HnswNode& n : ix.snapshot().nodes) {
            highest = std::max(highest, n.top_layer);
            for (const auto& l : n.layer_neighbors) EXPECT_EQ(std::count(l.begin(), l.end(), ep), 0);
        }
        EXPECT_EQ(ix.max_level(), highest);
        EXPECT_EQ(ix.node(*ix.entry_point())->top_layer, highest);
    }
}

TEST(HnswIndex, ReplacingAnIdDropsTheOldLinks) {
    HnswIndex ix = HnswIndex::from_snapshot(empty_snapshot(2, DistanceMetric::Euclidean));
    ASSERT_TRUE(ix.insert(1, {0, 0}).ok());
    ASSERT_TRUE(ix.insert(2, {1, 0}).ok());
    ASSERT_TRUE(ix.insert(3, {5, 5}).ok());
    ASSERT_TRUE(ix.insert(2, {5, 6}).ok());
    EXPECT_EQ(ix.size(), 3u);
    EXPECT_EQ(ix.node(2)->vector, (std::vector<float>{5, 6}));
    // The old 2 was unlinked from 1 and 3 before the new 2 linked itself in, nearest first.
    EXPECT_EQ(ix.node(2)->layer_neighbors[0], (std::vector<uint64_t>{3, 1}));
    EXPECT_EQ(ix.node(1)->layer_neighbors[0], (std::vector<uint64_t>{3, 2}));
}

TEST(HnswIndex, SelectNeighborsHeuristic) {
    HnswIndex ix = HnswIndex::from_snapshot(empty_snapshot(2, DistanceMetric::Euclidean));
    // Base at the origin. B lies behind A (nearer to A than to the base), C off to the side.
    ASSERT_TRUE(ix.insert(1, {1.0f, 0}).ok());    // A
    ASSERT_TRUE(ix.insert(2, {1.1f, 0}).ok());    // B
    ASSERT_TRUE(ix.insert(3, {0, 1.2f}).ok());    // C
    ASSERT_TRUE(ix.insert(4, {1.15f, 0}).ok());   // D, behind A and B
    const std::vector<std::pair<uint64_t, float>> cands = {{1, 1.0f}, {2, 1.1f}, {4, 1.15f}, {3, 1.2f}};
    // No more candidates than the limit: all of them, unknown ids included, in the given order.
    EXPECT_EQ(ix.select_neighbors({{9, 0.5f}, {1, 1.0f}}, 2, std::nullopt), (std::vector<uint64_t>{9, 1}));
    EXPECT_EQ(ix.select_neighbors(cands, 4, std::nullopt), (std::vector<uint64_t>{1, 2, 4, 3}));
    // More: A and C are accepted; set-aside ones fill up to the limit in their order.
    EXPECT_EQ(ix.select_neighbors(cands, 2, std::nullopt), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(ix.select_neighbors(cands, 3, std::nullopt), (std::vector<uint64_t>{1, 3, 2}));
    // The extra vector stands in for its id; an id without any vector is passed over.
    const std::vector<std::pair<uint64_t, float>> with_extra = {{1, 1.0f}, {50, 1.05f}, {51, 1.1f}, {3, 1.2f}};
    EXPECT_EQ(ix.select_neighbors(with_extra, 3, std::pair<uint64_t, std::vector<float>>{50, {0, -1.05f}}),
              (std::vector<uint64_t>{1, 50, 3}));
}

TEST(HnswIndex, FullListIsPrunedByTheHeuristic) {
    HnswConfig config;
    config.m0 = 2;
    HnswSnapshot s = empty_snapshot(2, DistanceMetric::Euclidean, config);
    s.entry_point = 1;
    s.nodes = {{1, {0, 0}, 0, {{2, 3}}, std::nullopt},
               {2, {1, 0}, 0, {{1}}, std::nullopt},
               {3, {-1, 0}, 0, {{1}}, std::nullopt}};
    HnswIndex ix = HnswIndex::from_snapshot(s);
    // The restore seed draws level 1 first; the layer-0 lists are what this test is about.
    ASSERT_TRUE(ix.insert(4, {0.1f, 0}).ok());
    EXPECT_EQ(ix.node(4)->layer_neighbors[0], (std::vector<uint64_t>{1, 2}));
    // 1 held the limit: the new id joins and the heuristic cuts back to two (2 lies behind 4).
    EXPECT_EQ(ix.node(1)->layer_neighbors[0], (std::vector<uint64_t>{4, 3}));
    // 2 held fewer than the limit and simply gains the new id.
    EXPECT_EQ(ix.node(2)->layer_neighbors[0], (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(ix.node(3)->layer_neighbors[0], (std::vector<uint64_t>{1}));
}

// A digest of the graph after inserts, replacements (duplicate vectors among them), removals and a
// restore half-way, on coarse vectors whose distances tie often and with lists short enough that
// nearly every link cuts one.
uint64_t churned_graph_digest(DistanceMetric metric, uint64_t steps, bool sq8 = false) {
    HnswSnapshot empty;
    empty.dimensions = 6;
    empty.metric = metric;
    empty.config.m = 3;
    empty.config.m0 = 6;
    empty.config.ef_construction = 16;
    empty.config.quantize_sq8 = sq8;
    HnswIndex ix = HnswIndex::from_snapshot(empty);
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> coarse(-2, 2);
    std::uniform_int_distribution<uint64_t> pick_id(1, 200);
    std::uniform_int_distribution<int> op(0, 9);
    std::vector<float> last(6, 1.0f);
    for (uint64_t step = 0; step < steps; ++step) {
        if (step == steps / 2) ix = HnswIndex::from_snapshot(ix.snapshot());
        const uint64_t id = pick_id(rng);
        const int o = op(rng);
        if (o < 7) {
            std::vector<float> v(6);
            for (float& x : v) x = static_cast<float>(coarse(rng));
            if (o == 0) v = last;
            if (!ix.insert(id, v).ok()) return 0;
            last = v;
        } else {
            ix.remove(id);
        }
    }
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t x) {
        h ^= x;
        h *= 1099511628211ull;
    };
    const HnswSnapshot s = ix.snapshot();
    mix(s.entry_point.value_or(0));
    mix(s.max_level);
    for (const HnswNode& n : s.nodes) {
        mix(n.id);
        mix(n.top_layer);
        for (const auto& l : n.layer_neighbors) {
            mix(l.size());
            for (uint64_t x : l) mix(x);
        }
    }
    return h;
}

// The graph a workload builds is fixed by the seed and the selection rule, however the index
// arrives at it: these digests were taken from the plain rule, which judged every member of a
// list afresh at each cut.
TEST(HnswIndex, ChurnedGraphsMatchThePlainRule) {
    const std::pair<DistanceMetric, uint64_t> cases[] = {
        {DistanceMetric::Cosine, 0x85d06275b8788917ull},
        {DistanceMetric::Euclidean, 0xaaa910484b91d717ull},
        {DistanceMetric::DotProduct, 0x29634aff6e6ced1aull},
    };
    for (const auto& [metric, digest] : cases)
        EXPECT_EQ(churned_graph_digest(metric, 3000), digest) << distance_metric_name(metric);
    // With SQ8 forms the search measures on the codes while links are judged on full vectors.
    EXPECT_EQ(churned_graph_digest(DistanceMetric::Cosine, 3000, true), 0xb01ca8fe1f353a05ull) << "SQ8";
}

TEST(HnswSearch, SmallIndexesAnswerLikeBruteForce) {
    for (uint64_t n : {1u, 2u, 5u, 30u}) {
        HnswIndex ix = HnswIndex::create_with_seed(6, DistanceMetric::Cosine, n);
        std::mt19937_64 rng(n);
        std::set<uint64_t> ids;
        for (uint64_t id = 1; id <= n; ++id) {
            ASSERT_TRUE(ix.insert(id * 3, random_vector(rng, 6)).ok());
            ids.insert(id * 3);
        }
        for (int q = 0; q < 20; ++q) {
            const std::vector<float> query = random_vector(rng, 6);
            auto got = ix.search(query, 10, DistanceMetric::Cosine);
            ASSERT_TRUE(got.ok());
            auto want = brute_force(ix, query, 10, ids);
            ASSERT_EQ(got->size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].distance, want[i].distance);
        }
    }
}

TEST(HnswSearch, RecallAtTenOnRandomVectors) {
    const uint64_t n = 3000, dims = 32;
    HnswIndex ix = HnswIndex::create_with_seed(dims, DistanceMetric::Cosine, 1234);
    std::mt19937_64 rng(99);
    std::set<uint64_t> ids;
    for (uint64_t id = 1; id <= n; ++id) {
        ASSERT_TRUE(ix.insert(id, random_vector(rng, dims)).ok());
        ids.insert(id);
    }
    size_t found = 0, total = 0;
    for (int q = 0; q < 100; ++q) {
        const std::vector<float> query = random_vector(rng, dims);
        auto got = ix.search(query, 10, DistanceMetric::Cosine);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got->size(), 10u);
        std::set<uint64_t> truth;
        for (auto& h : brute_force(ix, query, 10, ids)) truth.insert(h.id);
        for (auto& h : *got) found += truth.count(h.id);
        total += 10;
    }
    EXPECT_GE(static_cast<double>(found) / total, 0.95);
}

// An index with tombstones comes only from a snapshot.
HnswIndex with_tombstones(const HnswIndex& ix, std::vector<uint64_t> tombstones) {
    HnswSnapshot s = ix.snapshot();
    s.tombstones = std::move(tombstones);
    return HnswIndex::from_snapshot(s);
}

TEST(HnswSearch, AllowedSetsTombstonesAndK) {
    std::mt19937_64 rng(5);
    HnswIndex base = HnswIndex::create_with_seed(4, DistanceMetric::Cosine, 77);
    std::set<uint64_t> ids;
    for (uint64_t id = 1; id <= 400; ++id) {
        ASSERT_TRUE(base.insert(id, random_vector(rng, 4)).ok());
        ids.insert(id);
    }
    const HnswIndex ix = with_tombstones(base, {2, 4, 6, 8, 10, 1000});
    const std::vector<float> q = random_vector(rng, 4);
    auto ids_of = [](const std::vector<HnswSearchHit>& hits) {
        std::vector<uint64_t> out;
        for (auto& h : hits) out.push_back(h.id);
        return out;
    };

    // Exact path: three allowed ids, one tombstoned and one without a node.
    const std::unordered_set<uint64_t> small = {3, 4, 5, 9, 5000};
    auto exact = ix.search(q, 10, DistanceMetric::Cosine, &small);
    ASSERT_TRUE(exact.ok());
    std::set<uint64_t> small_live = {3, 5, 9};
    auto want = brute_force(ix, q, 10, small_live);
    EXPECT_EQ(*exact, want);
    const std::unordered_set<uint64_t> none;
    EXPECT_TRUE(ix.search(q, 10, DistanceMetric::Cosine, &none)->empty());

    // Graph path: a large allowed set; every hit is allowed and live.
    std::unordered_set<uint64_t> evens;
    for (uint64_t id = 2; id <= 400; id += 2) evens.insert(id);
    auto filtered = ix.search(q, 10, DistanceMetric::Cosine, &evens);
    ASSERT_TRUE(filtered.ok());
    EXPECT_EQ(filtered->size(), 10u);
    for (auto& h : *filtered) {
        EXPECT_TRUE(evens.count(h.id));
        EXPECT_FALSE(ix.tombstones().count(h.id));
    }

    // k = 0, k above the live count and k = 2^64 - 1: everything live, nearest first.
    EXPECT_TRUE(ix.search(q, 0, DistanceMetric::Cosine)->empty());
    for (uint64_t k : {uint64_t{1000}, UINT64_MAX}) {
        auto all = ix.search(q, k, DistanceMetric::Cosine);
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(all->size(), 395u);
        EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                                   [](auto& a, auto& b) { return a.distance < b.distance; }));
        const std::vector<uint64_t> all_ids = ids_of(*all);
        std::set<uint64_t> got(all_ids.begin(), all_ids.end());
        for (uint64_t t : {2, 4, 6, 8, 10}) EXPECT_FALSE(got.count(t));
        auto all_filtered = ix.search(q, k, DistanceMetric::Cosine, &evens);
        ASSERT_TRUE(all_filtered.ok());
        EXPECT_EQ(all_filtered->size(), 195u);
    }
}

TEST(HnswSearch, QueryErrorsAndEmptyIndex) {
    HnswIndex empty = HnswIndex::create(3, DistanceMetric::Cosine);
    struct Case {
        std::vector<float> q;
        std::string message;
    };
    const Case cases[] = {
        {{1, 2}, "Vector dimension mismatch: expected 3 dimensions, got 2"},
        {{}, "Vector dimension mismatch: expected 3 dimensions, got 0"},
        {{1, std::nanf(""), 2}, "Constraint violation: Query vector components must be finite"},
        {{1, std::numeric_limits<float>::infinity(), 2},
         "Constraint violation: Query vector components must be finite"},
    };
    HnswIndex full = HnswIndex::create(3, DistanceMetric::Cosine);
    ASSERT_TRUE(full.insert(1, {1, 2, 3}).ok());
    for (const HnswIndex* ix : {&empty, &full}) {
        for (const auto& c : cases) {
            auto r = ix->search(c.q, 5, DistanceMetric::Cosine);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    EXPECT_TRUE(empty.search({1, 2, 3}, 5, DistanceMetric::Cosine)->empty());
}

TEST(HnswSearch, ConcurrentSearchesAgree) {
    HnswIndex ix = HnswIndex::create_with_seed(16, DistanceMetric::Cosine, 5);
    std::mt19937_64 rng(8);
    for (uint64_t id = 1; id <= 2000; ++id) ASSERT_TRUE(ix.insert(id, random_vector(rng, 16)).ok());
    std::vector<std::vector<float>> queries;
    std::vector<std::vector<HnswSearchHit>> expected;
    for (int i = 0; i < 50; ++i) {
        queries.push_back(random_vector(rng, 16));
        expected.push_back(*ix.search(queries.back(), 10, DistanceMetric::Cosine));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (size_t i = 0; i < queries.size(); ++i)
                    if (*ix.search(queries[i], 10, DistanceMetric::Cosine) != expected[i]) ++mismatches[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(HnswSnapshotRestore, RoundTripKeepsGraphTombstonesAndSq8) {
    HnswConfig config;
    config.quantize_sq8 = true;
    config.m = 5;
    HnswIndex ix = HnswIndex::from_snapshot(empty_snapshot(8, DistanceMetric::Euclidean, config));
    std::mt19937_64 rng(2);
    for (uint64_t id = 1; id <= 300; ++id) ASSERT_TRUE(ix.insert(id, random_vector(rng, 8)).ok());
    ix = with_tombstones(ix, {3, 30, 777});
    const HnswSnapshot snap = ix.snapshot();
    ASSERT_TRUE(snap.nodes[0].quantized.has_value());
    EXPECT_EQ(*snap.nodes[0].quantized, quantize_sq8(snap.nodes[0].vector));
    const HnswIndex restored = HnswIndex::from_snapshot(snap);
    EXPECT_EQ(restored.snapshot(), snap);
    EXPECT_EQ(restored.rng_state(), kHnswRestoreSeed);
    const std::vector<float> q = random_vector(rng, 8);
    EXPECT_EQ(*restored.search(q, 10, DistanceMetric::Euclidean), *ix.search(q, 10, DistanceMetric::Euclidean));
    // Search measures SQ8 nodes on their SQ8 form.
    const HnswNode n5 = *ix.node(5);
    EXPECT_EQ(*ix.distance_to(q, 5, DistanceMetric::Euclidean),
              sq8_distance(q.data(), q.size(), seq_sum_squares(q.data(), q.size()), *n5.quantized,
                           DistanceMetric::Euclidean));
}

TEST(HnswSnapshotRestore, WorkingParametersAndDuplicateIds) {
    HnswConfig config{0, 1, 5, 0, false};
    HnswSnapshot s = empty_snapshot(2, DistanceMetric::Cosine, config);
    s.entry_point = 1;
    s.nodes = {{1, {1, 0}, 0, {{}}, std::nullopt}, {1, {0, 1}, 0, {{}}, std::nullopt}};
    HnswIndex ix = HnswIndex::from_snapshot(s);
    EXPECT_EQ(ix.working_m(), 2u);
    EXPECT_EQ(ix.working_m0(), 2u);
    EXPECT_EQ(ix.working_ef_construction(), 5u);
    EXPECT_EQ(ix.working_ef_search(), 0u);
    EXPECT_EQ(ix.level_multiplier(), 1.0 / std::log(2.0));
    EXPECT_EQ(ix.config(), config);
    EXPECT_EQ(ix.size(), 1u);
    EXPECT_EQ(ix.node(1)->vector, (std::vector<float>{0, 1}));
    // ef_search 0 still finds the node; a rebuild raises it to 1 and ef_construction to m.
    EXPECT_EQ(ix.search({0, 1}, 1, DistanceMetric::Cosine)->size(), 1u);
    ASSERT_TRUE(ix.rebuild().ok());
    EXPECT_EQ(ix.working_ef_search(), 1u);
    EXPECT_EQ(ix.working_ef_construction(), 5u);
    EXPECT_EQ(ix.config(), (HnswConfig{2, 2, 5, 0, false}));

    // An empty snapshot restores an empty index that takes insertions.
    HnswIndex empty = HnswIndex::from_snapshot(empty_snapshot(2, DistanceMetric::Cosine));
    ASSERT_TRUE(empty.insert(4, {1, 1}).ok());
    EXPECT_EQ(empty.entry_point(), 4u);
}

TEST(HnswSnapshotRestore, CraftedSnapshotsNeitherHangNorCrash) {
    auto node = [](uint64_t id, std::vector<float> v, uint64_t top, std::vector<std::vector<uint64_t>> lists) {
        return HnswNode{id, std::move(v), top, std::move(lists), std::nullopt};
    };
    struct Case {
        const char* name;
        std::optional<uint64_t> entry;
        uint64_t max_level;
        std::vector<HnswNode> nodes;
    };
    const Case cases[] = {
        {"huge max_level", 1, UINT64_MAX, {node(1, {1, 0}, 3, {{2}, {2}, {2}, {2}}), node(2, {0, 1}, 3, {{1}, {1}, {1}, {1}})}},
        {"missing entry point", 42, 2, {node(1, {1, 0}, 0, {{2}}), node(2, {0, 1}, 0, {{1}})}},
        {"lists naming missing ids", 1, 0, {node(1, {1, 0}, 0, {{9, 2, 9}}), node(2, {0, 1}, 0, {{8, 1, 1}})}},
        {"too few lists", 1, 5, {node(1, {1, 0}, 5, {{2}}), node(2, {0, 1}, 2, {})}},
        {"entry without lists", 1, 3, {node(1, {1, 0}, 3, {}), node(2, {0, 1}, 0, {{1}})}},
        {"self links and short vectors", 1, 0, {node(1, {1, 0}, 0, {{1, 2}}), node(2, {0}, 0, {{2, 1}})}},
    };
    for (const auto& c : cases) {
        HnswSnapshot s = empty_snapshot(2, DistanceMetric::Cosine);
        s.entry_point = c.entry;
        s.max_level = c.max_level;
        s.nodes = c.nodes;
        HnswIndex ix = HnswIndex::from_snapshot(s);
        EXPECT_EQ(ix.snapshot(), s) << c.name;
        auto r = ix.search({1, 1}, 5, DistanceMetric::Cosine);
        ASSERT_TRUE(r.ok()) << c.name;
        for (auto& h : *r) EXPECT_TRUE(ix.contains(h.id)) << c.name;
        std::mt19937_64 rng(1);
        for (uint64_t id = 10; id < 60; ++id) ASSERT_TRUE(ix.insert(id, random_vector(rng, 2)).ok()) << c.name;
        ASSERT_TRUE(ix.insert(9, {1, 1}).ok()) << c.name;  // an id the lists named before it existed
        EXPECT_TRUE(ix.remove(9)) << c.name;
        EXPECT_TRUE(ix.search({1, 1}, 5, DistanceMetric::Cosine).ok()) << c.name;
    }
}

TEST(HnswSnapshotRestore, RestoredListsLongerThanTheBound) {
    HnswConfig config;
    config.m0 = 2;
    HnswSnapshot s = empty_snapshot(2, DistanceMetric::Euclidean, config);
    s.entry_point = 1;
    s.nodes = {{1, {0, 0}, 0, {{2, 3, 4, 5, 9, 2}}, std::nullopt},
               {2, {1, 0}, 0, {{1}}, std::nullopt},
               {3, {-1, 0}, 0, {{1}}, std::nullopt},
               {4, {0, 1}, 0, {{1}}, std::nullopt},
               {5, {0, -1}, 0, {{1, 2, 3, 4}}, std::nullopt}};
    HnswIndex ix = HnswIndex::from_snapshot(s);
    EXPECT_EQ(ix.snapshot(), s);
    EXPECT_TRUE(ix.remove(3));
    EXPECT_EQ(ix.node(1)->layer_neighbors[0], (std::vector<uint64_t>{2, 4, 5, 9, 2}));
    EXPECT_EQ(ix.node(5)->layer_neighbors[0], (std::vector<uint64_t>{1, 2, 4}));
    // A back-link to an over-long list prunes it to the bound (2 and 4 lie behind 6 as seen from
    // 1); the missing id and the duplicate go with it.
    ASSERT_TRUE(ix.insert(6, {0.1f, 0.1f}).ok());
    EXPECT_EQ(ix.node(1)->layer_neighbors[0], (std::vector<uint64_t>{6, 5}));
    EXPECT_EQ(ix.node(6)->layer_neighbors[0].size(), 2u);
    EXPECT_EQ(ix.node(6)->layer_neighbors[0][0], 1u);
    EXPECT_TRUE(ix.remove(1));
    EXPECT_EQ(ix.node(5)->layer_neighbors[0], (std::vector<uint64_t>{2, 4}));
    auto hits = ix.search({0, 0}, 10, DistanceMetric::Euclidean);
    ASSERT_TRUE(hits.ok());
    for (auto& h : *hits) EXPECT_TRUE(ix.contains(h.id));
}

// Layer-0 lists live in fixed blocks; a restored list too long for its block is kept elsewhere,
// and every path over it (read, search, removal, a back-link that prunes it, snapshot) must see
// the same list as one that fits. Node 1 starts with 40 neighbours where m0 is 32.
TEST(HnswSnapshotRestore, RestoredListLongerThanItsBlock) {
    HnswSnapshot s = empty_snapshot(2, DistanceMetric::Euclidean);
    s.entry_point = 1;
    s.nodes.push_back({1, {0, 0}, 0, {{}}, std::nullopt});
    for (uint64_t id = 2; id <= 41; ++id) {
        s.nodes[0].layer_neighbors[0].push_back(id);
        s.nodes.push_back({id, {static_cast<float>(id), 1.0f}, 0, {{1}}, std::nullopt});
    }
    HnswIndex ix = HnswIndex::from_snapshot(s);
    EXPECT_EQ(ix.snapshot(), s);
    // Every node hangs off node 1 only, so a search that finds them all walked its whole list.
    auto all = ix.search({0, 0}, 100, DistanceMetric::Euclidean);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 41u);

    EXPECT_TRUE(ix.remove(7));
    std::vector<uint64_t> expected;
    for (uint64_t id = 2; id <= 41; ++id)
        if (id != 7) expected.push_back(id);
    EXPECT_EQ(ix.node(1)->layer_neighbors[0], expected);

    // A new node next to 1 links back to it; the 39 + 1 ids are pruned to 32 and fit again.
    ASSERT_TRUE(ix.insert(100, {0.0f, 0.5f}).ok());
    const auto pruned = ix.node(1)->layer_neighbors[0];
    EXPECT_EQ(pruned.size(), 32u);
    EXPECT_NE(std::find(pruned.begin(), pruned.end(), 100u), pruned.end());
    const HnswIndex again = HnswIndex::from_snapshot(ix.snapshot());
    EXPECT_EQ(again.snapshot(), ix.snapshot());
}

TEST(HnswRebuild, DropsTombstonesAndKeepsLiveIds) {
    HnswIndex base = HnswIndex::create_with_seed(3, DistanceMetric::Cosine, 11);
    std::mt19937_64 rng(4);
    for (uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(base.insert(id, random_vector(rng, 3)).ok());
    HnswIndex ix = with_tombstones(base, {2, 4, 99});
    auto r = ix.rebuild();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3u);  // ids without a node count too
    EXPECT_TRUE(ix.tombstones().empty());
    std::vector<uint64_t> ids;
    for (auto& n : ix.snapshot().nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(ix.node(3)->vector, base.node(3)->vector);

    // Without tombstones: 0, every node kept; the same generator state gives the same graph.
    HnswIndex a = base, b = base;
    ASSERT_EQ(*a.rebuild(), 0u);
    ASSERT_EQ(*b.rebuild(), 0u);
    EXPECT_EQ(a.snapshot(), b.snapshot());
    EXPECT_EQ(a.size(), 5u);

    // A restored node one component short makes the rebuild fail and leaves the index as it was.
    HnswSnapshot s = base.snapshot();
    s.nodes[2].vector.pop_back();
    s.tombstones = {1};
    HnswIndex broken = HnswIndex::from_snapshot(s);
    auto failed = broken.rebuild();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), EngineError::vector_dimension_mismatch(3, 2));
    EXPECT_EQ(broken.snapshot(), s);
}

}  // namespace
}  // namespace quorvel
