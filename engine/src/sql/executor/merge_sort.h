// A stable merge sort that needs no strict weak order: `before(a, b)` is only ever asked whether
// b must move ahead of a, so any answer still ends the sort with every element kept. ORDER BY
// keys of mixed kinds compare "equal" without being transitive, which std::stable_sort may not
// be given.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvel {

// Sorts `items` in place; `before(x, y)` true means x goes ahead of y. Equal items keep their
// input order.
template <typename T, typename Before>
void stable_merge_sort(std::vector<T>& items, Before before) {
    size_t n = items.size();
    if (n < 2) return;
    std::vector<T> buffer(n);
    std::vector<T>* src = &items;
    std::vector<T>* dst = &buffer;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = lo + width < n ? lo + width : n;
            size_t hi = mid + width < n ? mid + width : n;
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // The right run's element moves ahead only when it must: ties stay in order.
                if (before((*src)[j], (*src)[i])) {
                    (*dst)[k++] = std::move((*src)[j++]);
                } else {
                    (*dst)[k++] = std::move((*src)[i++]);
                }
            }
            while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
            while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
        }
        std::swap(src, dst);
    }
    if (src != &items) items = std::move(*src);
}

}  // namespace quorvel
