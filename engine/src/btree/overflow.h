// Overflow chains: the part of a payload beyond the local limit, in a chain of pages that each
// hold [next page u32][chunk length u16][chunk], zero to the end of the page.
#pragma once

#include <cstdint>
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

}  // namespace quorvel
