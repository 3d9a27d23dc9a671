/*
 * Stores byte strings too long for a cell in chains of pages. Each page holds a little-endian link
 * to the next page (0 ends the chain), a u16 chunk length and the chunk. write_overflow_chain
 * allocates every page up front and writes each page once. The readers follow links from a first
 * page and bound the walk by the pager's page count, so a looping chain ends in a corruption
 * error. free_overflow_chain collects the whole chain before it zeroes or frees anything, and
 * replace_overflow_tail rewrites the end that find_overflow_tail locates, keeping every page but
 * the last full.
 */
#include "btree/overflow.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "btree/page.h"
#include "coding/fixed.h"
#include "pager/pager.h"

namespace quorvel {

namespace {

// A chain visits each page at most once, so one longer than the file is a loop.
EngineError chain_loop_error(uint32_t first_page, uint32_t page_count) {
    return EngineError::corrupted(
        fmt::format("Overflow chain from page {} runs past the database's {} pages", first_page, page_count));
}

}  // namespace

// Subtracts the 6-byte page header and the reserved tail, and returns 0 instead of wrapping when
// the page cannot hold both; callers take 0 as a page size too small to chain.
size_t overflow_capacity(size_t page_size) {
    return page_size > kOverflowHeaderBytes + kPageTailBytes ? page_size - kOverflowHeaderBytes - kPageTailBytes
                                                             : 0;
}

Result<uint32_t> write_overflow_chain(Pager& pager, std::span<const uint8_t> bytes) {
    size_t page_size = pager.page_size();
    size_t capacity = overflow_capacity(page_size);
    // Checked before any allocation, so a bad page size leaves the pager unchanged.
    if (capacity == 0) return EngineError::corrupted("Page size too small for overflow chaining");
    // An empty payload allocates nothing and returns 0, the same value that ends a chain, so a
    // reader given it produces no bytes.
    if (bytes.empty()) return uint32_t{0};
    // Take every page first so each is written once, already linked to its successor.
    size_t count = (bytes.size() + capacity - 1) / capacity;
    // Round-up division: with a capacity of 100, 250 bytes need 3 pages holding 100, 100 and 50
    // bytes.
    std::vector<uint32_t> pages;
    pages.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        QV_ASSIGN_OR_RETURN(uint32_t p, pager.allocate_page());
        pages.push_back(p);
    }
    std::vector<uint8_t> image(page_size);
    for (size_t i = 0; i < count; ++i) {
        size_t start = i * capacity;
        size_t chunk = std::min(capacity, bytes.size() - start);
        // One buffer serves every page, and clearing it each time keeps bytes of the previous
        // chunk from showing past a shorter final chunk.
        std::fill(image.begin(), image.end(), 0);
        // The last page links to 0 and every other page names the next page allocated above, so
        // the chain follows allocation order.
        store_u32_le(image.data(), i + 1 < count ? pages[i + 1] : 0);
        store_u16_le(image.data() + 4, static_cast<uint16_t>(chunk));
        std::memcpy(image.data() + kOverflowHeaderBytes, bytes.data() + start, chunk);
        QV_TRY(pager.write_page(pages[i], image));
    }
    return pages[0];
}

// Copies each page's chunk onto the end of out, and a first page of 0 appends nothing. Bytes
// already in out stay, so on a corruption error out may hold part of the chain after them.
Status append_overflow_chain(Pager& pager, uint32_t first_page, std::vector<uint8_t>& out) {
    size_t capacity = overflow_capacity(pager.page_size());
    uint32_t page_count = pager.page_count();
    uint32_t page = first_page;
    for (uint32_t visited = 0; page != 0; ++visited) {
        // visited counts the pages already read, so a chain of exactly page_count pages still
        // completes.
        if (visited >= page_count) return chain_loop_error(first_page, page_count);
        uint32_t next = 0;
        // next is set inside the callback and followed only after view_page returns.
        QV_TRY(pager.view_page(page, [&](std::span<const uint8_t> image) -> Status {
            if (image.size() < kOverflowHeaderBytes) {
                return EngineError::corrupted(fmt::format("Overflow page {} is shorter than its header", page));
            }
            next = load_u32_le(image.data());
            size_t chunk = load_u16_le(image.data() + 4);
            // The stored length is checked against both the capacity and the bytes the image
            // really has, so a damaged length cannot read past the image.
            if (chunk > capacity || chunk > image.size() - kOverflowHeaderBytes) {
                return EngineError::corrupted(fmt::format(
                    "Overflow page {} chunk length {} exceeds usable capacity {}", page, chunk, capacity));
            }
            out.insert(out.end(), image.begin() + kOverflowHeaderBytes,
                       image.begin() + static_cast<ptrdiff_t>(kOverflowHeaderBytes + chunk));
            return ok_status();
        }));
        page = next;
    }
    return ok_status();
}

Result<std::vector<uint8_t>> read_overflow_chain(Pager& pager, uint32_t first_page) {
    std::vector<uint8_t> out;
    QV_TRY(append_overflow_chain(pager, first_page, out));
    return out;
}

Status free_overflow_chain(Pager& pager, uint32_t first_page) {
    // The whole chain is walked before a page is freed: a damaged chain that loops (or runs through
    // page 1) must not zero a live page or put a page on the freelist twice.
    std::vector<uint32_t> pages;
    const uint32_t page_count = pager.page_count();
    for (uint32_t page = first_page; page != 0;) {
        if (pages.size() >= page_count) return chain_loop_error(first_page, page_count);
        if (page == 1) {
            return EngineError::corrupted(fmt::format("Overflow chain from page {} leads to page 1", first_page));
        }
        uint32_t next = 0;
        QV_TRY(pager.view_page(page, [&](std::span<const uint8_t> image) -> Status {
            // Freeing needs only the link, so only its four bytes must be present, not the chunk
            // length.
            if (image.size() < 4) {
                return EngineError::corrupted(fmt::format("Overflow page {} is shorter than its header", page));
            }
            next = load_u32_le(image.data());
            return ok_status();
        }));
        pages.push_back(page);
        page = next;
    }
    // Each page is zeroed before it is freed, in chain order, so a freed page keeps no payload
    // bytes.
    std::vector<uint8_t> zeros(pager.page_size(), 0);
    for (uint32_t page : pages) {
        QV_TRY(pager.write_page(page, zeros));
        QV_TRY(pager.free_page(page));
    }
    return ok_status();
}

// Starts with before 0 and last at first_page and slides the pair along each link. For a chain 5 →
// 9 → 12 it passes {0,5}, {5,9} and {9,12}, and returns {9,12} when page 12 links to 0. Only links
// are read, not chunk lengths.
Result<OverflowTail> find_overflow_tail(Pager& pager, uint32_t first_page) {
    const uint32_t page_count = pager.page_count();
    OverflowTail tail{0, first_page};
    for (uint32_t visited = 0;; ++visited) {
        if (visited >= page_count) return chain_loop_error(first_page, page_count);
        uint32_t next = 0;
        QV_TRY(pager.view_page(tail.last, [&](std::span<const uint8_t> image) -> Status {
            if (image.size() < kOverflowHeaderBytes) {
                return EngineError::corrupted(fmt::format("Overflow page {} is shorter than its header", tail.last));
            }
            next = load_u32_le(image.data());
            return ok_status();
        }));
        if (next == 0) return tail;
        tail = {tail.last, next};
    }
}

namespace {

// The link and chunk length of an overflow page, when it is one by its header.
struct ChunkHead {
    uint32_t next = 0;
    size_t length = 0;
};

// Reads a page's header as an overflow page's header. It returns nothing, not an error, for page
// numbers below 2 or past the file, for an image smaller than header plus capacity, or for a
// length over capacity. This lets replace_overflow_tail refuse a tail without failing; errors come
// only from view_page.
Result<std::optional<ChunkHead>> chunk_head(Pager& pager, uint32_t page, size_t capacity) {
    if (page < 2 || page > pager.page_count()) return std::optional<ChunkHead>();
    return pager.view_page(page, [&](std::span<const uint8_t> image) -> Result<std::optional<ChunkHead>> {
        if (image.size() < kOverflowHeaderBytes + capacity) return std::optional<ChunkHead>();
        ChunkHead h{load_u32_le(image.data()), load_u16_le(image.data() + 4)};
        if (h.length > capacity) return std::optional<ChunkHead>();
        return std::optional<ChunkHead>(h);
    });
}

}  // namespace

// Every check runs first and returns nothing before any allocation or write. Only then does the
// rewrite run inside pager.atomically, editing existing pages in place and writing new pages
// whole.
Result<std::optional<OverflowTail>> replace_overflow_tail(Pager& pager, OverflowTail tail, size_t drop,
                                                          std::span<const uint8_t> bytes) {
    const size_t capacity = overflow_capacity(pager.page_size());
    // A drop longer than the replacement would shrink the chain, which this does not do.
    if (capacity == 0 || bytes.size() < drop) return std::optional<OverflowTail>();
    QV_ASSIGN_OR_RETURN(std::optional<ChunkHead> last, chunk_head(pager, tail.last, capacity));
    // The last page must end its chain.
    if (!last || last->next != 0) return std::optional<OverflowTail>();
    // The page the new bytes start on, and how much of it stays.
    uint32_t start = tail.last;
    size_t kept = 0;
    // With capacity 100, a last page of 30 bytes, drop 10 and 50 new bytes keep 20 bytes there,
    // for a total of 70 on one page.
    if (last->length >= drop) {
        kept = last->length - drop;
    } else {
        // The dropped bytes begin on the page before, which is full as every page but the last.
        if (tail.before == 0) return std::optional<OverflowTail>();
        QV_ASSIGN_OR_RETURN(std::optional<ChunkHead> before, chunk_head(pager, tail.before, capacity));
        if (!before || before->next != tail.last || before->length != capacity) return std::optional<OverflowTail>();
        start = tail.before;
        // With capacity 100, a last page of 30 and drop 50, the drop reaches 20 bytes into the
        // full page before, so 80 of its bytes stay. 60 new bytes then make 140, which fills that
        // page and leaves 40 on the last.
        kept = capacity - (drop - last->length);
        // The last page must keep some bytes: write_overflow_chain leaves no empty page.
        if (kept + bytes.size() <= capacity) return std::optional<OverflowTail>();
    }
    // Pages the bytes go to: `start`, then the last page when `start` is the one before it, then
    // new pages.
    std::vector<uint32_t> pages{start};
    if (start != tail.last) pages.push_back(tail.last);
    const size_t total = kept + bytes.size();
    // On the second path needed is never below pages.size(), because kept plus bytes exceeds one
    // capacity there.
    const size_t needed = (total + capacity - 1) / capacity;
    return pager.atomically([&]() -> Result<std::optional<OverflowTail>> {
        while (pages.size() < needed) {
            QV_ASSIGN_OR_RETURN(uint32_t p, pager.allocate_page());
            pages.push_back(p);
        }
        size_t from = 0;  // of `bytes`
        for (size_t i = 0; i < pages.size(); ++i) {
            // Only the first page keeps old bytes, so writing starts after them there and at
            // offset 0 on every later page.
            const size_t at = i == 0 ? kept : 0;
            const size_t chunk = std::min(capacity - at, bytes.size() - from);
            const uint32_t next = i + 1 < pages.size() ? pages[i + 1] : 0;
            auto fill = [&](std::span<uint8_t> image) -> Status {
                store_u32_le(image.data(), next);
                // The stored length counts the kept bytes too, so it is at + chunk.
                store_u16_le(image.data() + 4, static_cast<uint16_t>(at + chunk));
                std::memcpy(image.data() + kOverflowHeaderBytes + at, bytes.data() + from, chunk);
                // What the page held past its new end is zero, as on a page written whole.
                const size_t end = kOverflowHeaderBytes + at + chunk;
                // Clearing stops at header plus capacity, so the page's reserved tail is left as
                // it was.
                std::fill(image.begin() + static_cast<ptrdiff_t>(end),
                          image.begin() + static_cast<ptrdiff_t>(kOverflowHeaderBytes + capacity), uint8_t{0});
                return ok_status();
            };
            // The first one or two pages already exist and hold kept bytes, so they are edited in
            // place. Later pages are new and built from a zeroed image.
            if (i < (start != tail.last ? 2u : 1u)) {
                QV_TRY(pager.edit_page(pages[i], fill));
            } else {
                std::vector<uint8_t> image(pager.page_size(), 0);
                QV_TRY(fill(image));
                QV_TRY(pager.write_page(pages[i], image));
            }
            from += chunk;
        }
        const size_t n = pages.size();
        // With a single page the link into it is unchanged, so before stays tail.before.
        return std::optional<OverflowTail>(OverflowTail{n >= 2 ? pages[n - 2] : tail.before, pages[n - 1]});
    });
}

}  // namespace quorvel
