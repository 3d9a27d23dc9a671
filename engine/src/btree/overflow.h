// Overflow chains: the part of a payload beyond the local limit, in a chain of pages that each
// hold [next page u32][chunk length u16][chunk], zero to the end of the page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "traits/error.h"

namespace quorvel {

class Pager;

inline constexpr size_t kOverflowHeaderBytes = 6;

// Payload bytes one overflow page holds (page size - 46), 0 for pages too small to hold any.
size_t overflow_capacity(size_t page_size);

// Stores `bytes` in a new chain and returns its first page; 0 (nothing allocated) for no bytes.
Result<uint32_t> write_overflow_chain(Pager& pager, std::span<const uint8_t> bytes);
// The chain's bytes, all chunks joined. A first page of 0 gives nothing.
Result<std::vector<uint8_t>> read_overflow_chain(Pager& pager, uint32_t first_page);
// Appends the chain's bytes to `out`.
Status append_overflow_chain(Pager& pager, uint32_t first_page, std::vector<uint8_t>& out);
// Zeroes every page of the chain and hands it to the freelist.
Status free_overflow_chain(Pager& pager, uint32_t first_page);

// The end of a chain: its last page and the page linking to it (0 for a chain of one page).
struct OverflowTail {
    uint32_t before = 0;
    uint32_t last = 0;

    bool operator==(const OverflowTail&) const = default;
};
// Walks a chain (first page not 0) to its end.
Result<OverflowTail> find_overflow_tail(Pager& pager, uint32_t first_page);
// Replaces the last `drop` bytes of the chain ending at `tail` with `bytes` (at least `drop`
// long), writing only the pages that change: the tail's, and new ones the chain grows by. The
// chain stays laid out as write_overflow_chain lays it out, every page full but the last. The
// new tail; nothing, and nothing written, when the pages are not such an end (`last` ends no
// chain, `before` does not link to it, the bytes to drop reach further back than `before`).
Result<std::optional<OverflowTail>> replace_overflow_tail(Pager& pager, OverflowTail tail, size_t drop,
                                                          std::span<const uint8_t> bytes);

}  // namespace quorvel
