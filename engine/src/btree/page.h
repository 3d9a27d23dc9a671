// Table B-tree pages: the page header, the cell pointer array, leaf and interior cells, and the
// operations on one page image. Every function takes the whole page and its page number, since
// page 1 carries the file header in its first 100 bytes and its B-tree header at byte 100.
//
// Page layout (all integers little-endian; H = 0, or 100 on page 1; P = the page size):
//
//   offset        size  field
//   H + 0         1     page_type        1 TableInterior, 2 TableLeaf (3..7 decode, never built)
//   H + 1         1     flags            0 when initialised, otherwise kept as stored
//   H + 2         2     num_cells
//   H + 4         2     content_start    lowest byte of cell content; 0 reads as P - 40
//   H + 6         2     fragmented       0 when initialised or defragmented, otherwise kept
//   H + 8         4     right_child      interior pages only (their header is 12 bytes, leaves 8)
//   H + 8 or 12   2n    cell pointers    offsets from byte 0 of the page, in key order
//   ...                 free space, then cell content growing down towards the pointers
//   P - 40        40    reserved tail    the page cipher's nonce and tag; never a cell
//
// Leaf cell:      varint L (local payload length), varint row id, L bytes, u32 first overflow
//                 page (0 = none).
// Interior cell:  u32 child page, varint key (the largest row id under the child).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coding/fixed.h"
#include "coding/varint.h"
#include "pager/page_cache.h"
#include "traits/error.h"

namespace quorvel {

enum class PageType : uint8_t {
    TableInterior = 1,
    TableLeaf = 2,
    IndexInterior = 3,
    IndexLeaf = 4,
    VectorIndex = 5,
    Overflow = 6,
    Freelist = 7,
};

// The variant name, as messages print it ("IndexLeaf").
const char* page_type_name(PageType type);

// The last bytes of every page are kept for the page cipher's nonce and tag.
inline constexpr size_t kPageTailBytes = 40;
inline constexpr size_t kFileHeaderBytes = 100;
inline constexpr size_t kLeafHeaderBytes = 8;
inline constexpr size_t kInteriorHeaderBytes = 12;
// Largest local payload a cell keeps; the rest goes to an overflow chain.
inline constexpr size_t kMaxLocalPayload = 1024;

struct PageHeader {
    PageType page_type = PageType::TableLeaf;
    uint8_t flags = 0;
    uint16_t num_cells = 0;
    uint16_t content_start = 0;
    uint16_t fragmented = 0;
    std::optional<uint32_t> right_child;  // present exactly for interior page types

    bool operator==(const PageHeader&) const = default;
};

struct LeafCell {
    uint64_t row_id = 0;
    std::vector<uint8_t> payload;
    std::optional<uint32_t> overflow_page;

    bool operator==(const LeafCell&) const = default;
};

struct InteriorCell {
    uint64_t key = 0;
    uint32_t child = 0;

    bool operator==(const InteriorCell&) const = default;
};

// A leaf cell read in place: `local` points into the page image it was read from.
struct LeafCellRef {
    uint64_t row_id = 0;
    std::span<const uint8_t> local;
    uint32_t overflow_page = 0;  // 0 = no chain
    size_t size = 0;             // bytes the cell takes on the page
    const uint8_t* encoded = nullptr;  // the cell's `size` bytes on that page; null for a cell not read from one
};

struct CellSearch {
    bool found = false;
    uint16_t index = 0;
};

inline size_t page_header_offset(uint32_t page_number) { return page_number == 1 ? kFileHeaderBytes : 0; }
inline bool is_interior_type(PageType t) { return t == PageType::TableInterior || t == PageType::IndexInterior; }
inline size_t page_header_length(PageType t) { return is_interior_type(t) ? kInteriorHeaderBytes : kLeafHeaderBytes; }

// The rightmost child of an interior page; a stored 0 names no page and counts as missing.
inline std::optional<uint32_t> right_child_of(const PageHeader& h) {
    if (h.right_child && *h.right_child != 0) return h.right_child;
    return std::nullopt;
}

// Bytes a leaf cell takes on the page (without its pointer).
size_t leaf_cell_size(uint64_t row_id, size_t local_len);

Result<PageHeader> parse_page_header(std::span<const uint8_t> bytes);
Result<PageHeader> read_page_header(std::span<const uint8_t> page, uint32_t page_number);
Status write_page_header(std::span<uint8_t> page, uint32_t page_number, const PageHeader& header);
Status init_table_leaf_page(std::span<uint8_t> page, uint32_t page_number);
Status init_table_interior_page(std::span<uint8_t> page, uint32_t page_number, uint32_t right_child);

// Free bytes between the end of the pointer array and the cell content (dead space not counted).
size_t page_free_space(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& header);

Result<uint16_t> cell_offset(std::span<const uint8_t> page, uint32_t page_number, uint16_t index);
Result<uint16_t> cell_offset(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& header,
                             uint16_t index);

// The pointer of a cell, checked to lie in the cell area: after the pointer array and before the
// reserved tail.
Result<uint16_t> cell_start(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& header,
                            uint16_t index);

Result<LeafCell> read_leaf_cell(std::span<const uint8_t> page, uint32_t page_number, uint16_t index);
Result<LeafCell> parse_leaf_cell(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_cell(const LeafCell& cell);
// The zero-copy forms used on hot paths; same checks and messages as the copying ones.
Result<LeafCellRef> parse_leaf_cell_ref(std::span<const uint8_t> bytes);
Result<LeafCellRef> read_leaf_cell_ref(std::span<const uint8_t> page, uint32_t page_number,
                                       const PageHeader& header, uint16_t index);
// The row id of a leaf cell, decoding only its two leading varints.
Result<uint64_t> read_leaf_row_id(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& header,
                                  uint16_t index);

// The bounds every cell pointer of a page is checked against, worked out once per page visit:
// the searches, read_leaf_cell_ref and full passes read cells through it.
struct CellArea {
    const uint8_t* page = nullptr;
    size_t page_len = 0;
    size_t array_start = 0;
    size_t area_start = 0;  // end of the pointer array
    size_t end = 0;         // usable end

    CellArea(std::span<const uint8_t> p, uint32_t page_number, const PageHeader& h)
        : page(p.data()),
          page_len(p.size()),
          array_start(page_header_offset(page_number) + page_header_length(h.page_type)),
          area_start(array_start + 2 * size_t{h.num_cells}),
          end(p.size() > kPageTailBytes ? p.size() - kPageTailBytes : 0) {}

    // The start of cell `index` (below num_cells) when cell_start would accept it; else 0 (never
    // a valid start, as the header lies below every cell).
    [[gnu::always_inline]] size_t start(uint16_t index) const {
        const size_t slot = array_start + 2 * size_t{index};
        if (slot + 2 > page_len) return 0;
        const size_t ptr = load_u16_le(page + slot);
        if (ptr >= page_len || ptr < area_start || ptr >= end) return 0;
        return ptr;
    }

    // read_varint, with a short path for the nine-byte form that 64-bit hash keys take: the eight
    // 7-bit groups are gathered in three shift-and-mask steps rather than a byte at a time.
    // Row ids of a plain table mostly take one to three bytes, read here without a loop.
    [[gnu::always_inline]] static size_t read_key(const uint8_t* p, size_t available, uint64_t& value) {
        if (available >= 3) {
            if (p[0] < 0x80) {
                value = p[0];
                return 1;
            }
            if (p[1] < 0x80) {
                value = (uint64_t{p[0] & 0x7Fu} << 7) | p[1];
                return 2;
            }
            if (p[2] < 0x80) {
                value = (uint64_t{p[0] & 0x7Fu} << 14) | (uint64_t{p[1] & 0x7Fu} << 7) | p[2];
                return 3;
            }
        }
        if (available >= kMaxVarintLen) {
            uint64_t x = 0;
            for (size_t i = 0; i < 8; ++i) x = (x << 8) | p[i];
            if ((x & 0x8080808080808080ull) == 0x8080808080808080ull) {
                x &= 0x7F7F7F7F7F7F7F7Full;
                x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
                x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
                x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
                value = (x << 8) | p[8];
                return kMaxVarintLen;
            }
        }
        return read_varint(p, available, value);
    }

    // A leaf cell's start and its two leading varints (payload length, row id) when both decode
    // inside the usable area; false otherwise.
    struct LeafHead {
        size_t ptr = 0;
        size_t length = 0;  // bytes the two varints take
        uint64_t local_len = 0;
        uint64_t row_id = 0;
    };
    [[gnu::always_inline]] bool leaf_head(uint16_t index, LeafHead& head) const {
        head.ptr = start(index);
        if (head.ptr == 0) return false;
        const uint8_t* p = page + head.ptr;
        const size_t avail = end - head.ptr;
        const size_t n1 = read_key(p, avail, head.local_len);  // a length, read on the same short path
        if (n1 == 0 || n1 == kVarintUnterminated || n1 >= avail) return false;
        const size_t n2 = read_key(p + n1, avail - n1, head.row_id);
        if (n2 == 0 || n2 == kVarintUnterminated) return false;
        head.length = n1 + n2;
        return true;
    }

    // The searches' hot path: the same checks as read_leaf_row_id and read_interior_cell, without
    // building a result. False sends the caller to those readers for the error.
    bool leaf_row_id(uint16_t index, uint64_t& row_id) const {
        LeafHead head;
        if (!leaf_head(index, head)) return false;
        row_id = head.row_id;
        return true;
    }

    // As read_leaf_cell_ref, for a cell that passes every check. Kept inline: the WebAssembly
    // build otherwise calls it once per record of a full pass.
    [[gnu::always_inline]] bool leaf_cell(uint16_t index, LeafCellRef& cell) const {
        LeafHead head;
        if (!leaf_head(index, head)) return false;
        const size_t rest = end - head.ptr - head.length;
        if (rest < 4 || head.local_len > rest - 4) return false;
        const uint8_t* body = page + head.ptr + head.length;
        cell.row_id = head.row_id;
        cell.local = std::span<const uint8_t>(body, static_cast<size_t>(head.local_len));
        cell.overflow_page = load_u32_le(body + head.local_len);
        cell.size = head.length + static_cast<size_t>(head.local_len) + 4;
        cell.encoded = page + head.ptr;
        return true;
    }

    bool interior_key(uint16_t index, uint64_t& key) const {
        const size_t ptr = start(index);
        if (ptr == 0 || end - ptr < 4) return false;
        const size_t n = read_key(page + ptr + 4, end - ptr - 4, key);
        return n != 0 && n != kVarintUnterminated;
    }

    // The child pointer of an interior cell that read_interior_cell would accept.
    bool interior_child(uint16_t index, uint32_t& child) const {
        uint64_t key;
        if (!interior_key(index, key)) return false;
        child = load_u32_le(page + start(index));
        return true;
    }
};

Result<InteriorCell> read_interior_cell(std::span<const uint8_t> page, uint32_t page_number, uint16_t index);
Result<InteriorCell> read_interior_cell(std::span<const uint8_t> page, uint32_t page_number,
                                        const PageHeader& header, uint16_t index);

// Binary search for a row id in a leaf; checks the last cell first so appends cost one probe.
Result<CellSearch> find_leaf_cell(std::span<const uint8_t> page, uint32_t page_number, uint64_t row_id);
Result<CellSearch> find_leaf_cell(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& header,
                                  uint64_t row_id);

// The index of the child that owns a row id on an interior page: the first cell whose key is at
// least the row id, or num_cells for the right child. Keys are kept sorted, so this is a binary search.
Result<uint16_t> find_interior_child_index(std::span<const uint8_t> page, uint32_t page_number,
                                           const PageHeader& header, uint64_t row_id);

// Where insert_interior_cell puts a key: after every cell whose key is at most it.
Result<uint16_t> find_interior_insert_index(std::span<const uint8_t> page, uint32_t page_number,
                                            const PageHeader& header, uint64_t key);

Result<bool> insert_leaf_cell(std::span<uint8_t> page, uint32_t page_number, uint64_t row_id,
                              std::span<const uint8_t> local_payload, std::optional<uint32_t> overflow_page);
// insert_leaf_cell with the row id's place already found by find_leaf_cell on this same image,
// which saves the second search.
Result<bool> insert_leaf_cell_at(std::span<uint8_t> page, uint32_t page_number, uint64_t row_id,
                                 std::span<const uint8_t> local_payload, std::optional<uint32_t> overflow_page,
                                 std::optional<CellSearch> known);
// insert_leaf_cell_at in two steps, so that the bytes it changes are known before the page
// changes: the plan reads the page (fits is false when the cell does not fit), and applying it to
// that same image changes only the ranges leaf_insert_ranges names.
struct LeafInsertPlan {
    PageHeader header;
    CellSearch at;
    size_t size = 0;         // the new cell's bytes
    size_t array_start = 0;  // the pointer array
    size_t top = 0;          // the content start before the insert
    bool fits = false;
};
Result<LeafInsertPlan> plan_leaf_insert(std::span<const uint8_t> page, uint32_t page_number, uint64_t row_id,
                                        size_t local_len, std::optional<CellSearch> known);
// The same with the page header already read from this image.
Result<LeafInsertPlan> plan_leaf_insert(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& header,
                                        uint64_t row_id, size_t local_len, std::optional<CellSearch> known);
// The page header, the pointers from the cell's slot to one past the last, and the new cell.
std::array<PageRange, 3> leaf_insert_ranges(uint32_t page_number, const LeafInsertPlan& plan);
Result<bool> apply_leaf_insert(std::span<uint8_t> page, uint32_t page_number, const LeafInsertPlan& plan,
                               uint64_t row_id, std::span<const uint8_t> local_payload,
                               std::optional<uint32_t> overflow_page);
// Places cells, in the order given, after every cell of a leaf, each exactly where
// insert_leaf_cell would put it; stops at the first cell that does not fit or whose row id is
// not above the page's last one. The number placed.
Result<size_t> append_leaf_cells(std::span<uint8_t> page, uint32_t page_number, std::span<const LeafCellRef> cells);
// Makes the page a compact leaf holding `cells` (strictly in row-id order), each where
// append_leaf_cells would put it on an initialised leaf, with zeros between the pointers and the
// content and in the reserved tail; bytes before the page header (page 1's file header) stay.
// False, changing nothing, when the cells are out of order or do not fit. The cells must not
// point into the page itself.
Result<bool> write_compact_leaf(std::span<uint8_t> page, uint32_t page_number, std::span<const LeafCellRef> cells);
// Places cells, in row-id order and all below the leaf's first row id, before every cell of it,
// their content below the current content start. False, changing nothing, when they are out of
// that order or do not all fit the free space. Changes only the page header, the pointers of the
// first num_cells + cells.size() slots and the bytes just below the content start.
Result<bool> prepend_leaf_cells(std::span<uint8_t> page, uint32_t page_number, std::span<const LeafCellRef> cells);
Result<bool> try_insert_leaf_cell(std::span<uint8_t> page, uint32_t page_number, const LeafCell& cell);
Result<bool> insert_interior_cell(std::span<uint8_t> page, uint32_t page_number, const InteriorCell& cell);
Result<bool> remove_leaf_cell(std::span<uint8_t> page, uint32_t page_number, uint64_t row_id);
// Removes the cells at `indexes` (ascending, each once, below num_cells; `header` read from this
// image) and packs the leaf: the page that removing them one by one with remove_leaf_cell leaves.
// A damaged cell fails it with the page as it was.
Status remove_leaf_cells_at(std::span<uint8_t> page, uint32_t page_number, PageHeader header,
                            std::span<const uint16_t> indexes);
Status defragment_leaf_page(std::span<uint8_t> page, uint32_t page_number);

}  // namespace quorvel
