#include "vector/hnsw/search_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quorvel {
namespace {

using search_heap::Entry;

// The search's heaps must move entries exactly as the standard heap algorithms do: on equal
// distances, which entry is on top (and so which one a full result set drops) would otherwise
// change. Distances from a handful of values make ties the common case; slots tell them apart.
template <typename Less>
void expect_same_moves_as_std(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> dist(0, 5), action(0, 2);
    std::vector<Entry> ours, theirs;
    uint32_t next_slot = 0;
    for (int step = 0; step < 4000; ++step) {
        if (ours.empty() || action(rng) != 0) {
            const Entry e{static_cast<float>(dist(rng)), next_slot++};
            ours.push_back(e);
            search_heap::push(ours.data(), ours.size(), Less{});
            theirs.push_back(e);
            std::push_heap(theirs.begin(), theirs.end(), Less{});
        } else {
            search_heap::pop(ours.data(), ours.size(), Less{});
            std::pop_heap(theirs.begin(), theirs.end(), Less{});
            ASSERT_EQ(ours.back(), theirs.back()) << "step " << step;
            ours.pop_back();
            theirs.pop_back();
        }
        ASSERT_EQ(ours, theirs) << "step " << step;
    }
    // Drained, the two give the same sequence.
    while (!ours.empty()) {
        search_heap::pop(ours.data(), ours.size(), Less{});
        std::pop_heap(theirs.begin(), theirs.end(), Less{});
        ASSERT_EQ(ours.back(), theirs.back());
        ours.pop_back();
        theirs.pop_back();
    }
}

TEST(SearchHeapTest, MovesEntriesAsTheStandardHeapDoesUnderTies) {
#if !defined(__GLIBCXX__)
    GTEST_SKIP() << "the moves copied are libstdc++'s";
#endif
    for (uint64_t seed : {1u, 2u, 3u}) {
        expect_same_moves_as_std<search_heap::NearerFirst>(seed);
        expect_same_moves_as_std<search_heap::FartherFirst>(seed);
    }
}

}  // namespace
}  // namespace quorvel
