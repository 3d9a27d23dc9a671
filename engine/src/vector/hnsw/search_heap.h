// The layer search's two binary heaps of (distance, slot) entries. The element moves are those of
// libstdc++'s push_heap and pop_heap, so equal distances leave the same entries on top as they
// did; the sift-down picks the larger child without a branch, which the random distances of a
// search would mispredict about every other level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorvel::search_heap {

using Entry = std::pair<float, uint32_t>;  // distance, slot

// Nearest on top.
struct NearerFirst {
    bool operator()(const Entry& a, const Entry& b) const { return a.first > b.first; }
};
// Farthest on top.
struct FartherFirst {
    bool operator()(const Entry& a, const Entry& b) const { return a.first < b.first; }
};

// Moves `value` up from the hole towards `top` while its parent orders before it.
template <typename Less>
inline void sift_up(Entry* first, ptrdiff_t hole, ptrdiff_t top, Entry value, Less less) {
    ptrdiff_t parent = (hole - 1) / 2;
    while (hole > top && less(first[parent], value)) {
        first[hole] = first[parent];
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = value;
}

// The heap is first[0, len - 1) and the new entry sits at first[len - 1].
template <typename Less>
inline void push(Entry* first, size_t len, Less less) {
    const ptrdiff_t hole = static_cast<ptrdiff_t>(len) - 1;
    sift_up(first, hole, 0, first[hole], less);
}

// Moves the top to first[len - 1] and makes first[0, len - 1) a heap again.
template <typename Less>
inline void pop(Entry* first, size_t len, Less less) {
    if (len < 2) return;
    const Entry value = first[len - 1];
    first[len - 1] = first[0];
    const ptrdiff_t n = static_cast<ptrdiff_t>(len) - 1;
    ptrdiff_t hole = 0, child = 0;
    while (child < (n - 1) / 2) {
        child = 2 * (child + 1);
        child -= static_cast<ptrdiff_t>(less(first[child], first[child - 1]));
        first[hole] = first[child];
        hole = child;
    }
    if ((n & 1) == 0 && child == (n - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = first[child - 1];
        hole = child - 1;
    }
    sift_up(first, hole, 0, value, less);
}

}  // namespace quorvel::search_heap
