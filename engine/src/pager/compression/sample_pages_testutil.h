// Page images for compression tests and benchmarks: random bytes and pages shaped like the
// engine's table B-tree leaves (row records of integers and short texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::testing {

std::vector<uint8_t> random_bytes(uint32_t seed, size_t len);

// A leaf-like page: a small page header and cell-pointer array at the front, cells packed down
// from the end of the usable area, zero bytes in between, and the 40-byte tail zero. `fill` is
// the share of the usable area taken by cells (0 to 1).
std::vector<uint8_t> table_leaf_page(uint32_t seed, size_t page_size = 4096, double fill = 0.85);

}  // namespace quorvel::testing
