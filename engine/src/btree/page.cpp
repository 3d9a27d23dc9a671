/*
 * Lays out and edits slotted B-tree pages. A header sits at page_header_offset(page_number), then
 * an array of u16 cell offsets in key order, with cell bodies packed downward from the usable end,
 * which is the page less its reserved tail. Leaf cells are [varint local length][varint row
 * id][local bytes][u32 overflow page, 0 for none]; interior cells are [u32 child][varint key].
 * Readers bounds-check every pointer and varint, and searches try the quicker CellArea readers
 * first, repeating with the checked readers only to name a fault. Inserts take space below
 * content_start and replaced cells stay as dead bytes, while removal either closes the gap in a
 * packed leaf or repacks the leaf through defragment_leaf_page.
 */
#include "btree/page.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "coding/fixed.h"
#include "coding/varint.h"

namespace quorvel {

namespace {

// read_varint returns the number of bytes consumed. 0 and kVarintUnterminated both mean no
// complete varint within available, and varint_error turns that count into the error.
Result<size_t> take_varint(const uint8_t* p, size_t available, uint64_t& value) {
    size_t used = read_varint(p, available, value);
    if (used == 0 || used == kVarintUnterminated) return varint_error(used);
    return used;
}

// Where the usable area ends: cell content grows down from here.
size_t usable_end(size_t page_len) { return page_len > kPageTailBytes ? page_len - kPageTailBytes : 0; }

// content_start as stored, with 0 read as the end of the usable area.
size_t content_top(const PageHeader& h, size_t page_len) {
    // A usable end of 65536 is stored as 0, because content_start is a u16 and the init functions
    // truncate; reading it here gives the end back.
    return h.content_start == 0 ? usable_end(page_len) : h.content_start;
}

// A stored content_start beyond the usable area would let a new cell land outside the page.
Status check_content_top(const PageHeader& h, size_t page_len) {
    if (content_top(h, page_len) > usable_end(page_len)) {
        return EngineError::corrupted(
            fmt::format("Cell content start {} lies beyond the usable area of the page", h.content_start));
    }
    return ok_status();
}

// The pointer array follows the header directly. Interior headers are longer because they carry
// right_child, so the array starts later on interior pages.
size_t pointer_array_start(uint32_t page_number, const PageHeader& h) {
    return page_header_offset(page_number) + page_header_length(h.page_type);
}

Status check_header_room(std::span<const uint8_t> page, uint32_t page_number) {
    // Only the shorter leaf header is checked here; parse_page_header checks the extra interior
    // bytes once it knows the type.
    if (page.size() < page_header_offset(page_number) + kLeafHeaderBytes) {
        return EngineError::corrupted("Page buffer too small for header");
    }
    return ok_status();
}

// Removes pointer `index` and shifts the later ones down one slot.
void erase_pointer(std::span<uint8_t> page, size_t array_start, uint16_t num_cells, uint16_t index) {
    // Requires index < num_cells. With 5 pointers and index 1, slots 2 to 4 (6 bytes) move down,
    // and the old last slot keeps stale bytes that the caller drops by lowering num_cells.
    uint8_t* slot = page.data() + array_start + 2 * size_t{index};
    std::memmove(slot, slot + 2, 2 * size_t(num_cells - index - 1));
}

// Opens a slot at `index` (the pointers from there move up one) and stores `offset` in it.
void insert_pointer(std::span<uint8_t> page, size_t array_start, uint16_t num_cells, uint16_t index,
                    uint16_t offset) {
    // num_cells is the count before insertion and index is at most num_cells, and the array needs
    // room for one more slot. With 4 pointers and index 4 nothing moves and the offset is
    // appended.
    uint8_t* slot = page.data() + array_start + 2 * size_t{index};
    std::memmove(slot + 2, slot, 2 * size_t(num_cells - index));
    store_u16_le(slot, offset);
}

// Returns the bytes written, which equal leaf_cell_size(row_id, local.size()), so out must have
// that many bytes. The overflow number is always written, as 0 for none.
size_t write_leaf_cell_at(uint8_t* out, uint64_t row_id, std::span<const uint8_t> local, uint32_t overflow) {
    size_t n = encode_varint(local.size(), out);
    n += encode_varint(row_id, out + n);
    if (!local.empty()) std::memcpy(out + n, local.data(), local.size());
    n += local.size();
    store_u32_le(out + n, overflow);
    return n + 4;
}

// Writes a cell of `size` bytes (its leaf_cell_size). A cell read from a page whose bytes are
// already that encoding is copied whole: the same bytes, without encoding it again.
void write_leaf_cell_ref(uint8_t* out, const LeafCellRef& c, size_t size) {
    // encoded is set by parse_leaf_cell_ref. A size match means the stored bytes are as long as a
    // fresh encoding; otherwise the cell is encoded again from its fields.
    if (c.encoded != nullptr && c.size == size) {
        std::memcpy(out, c.encoded, size);
        return;
    }
    write_leaf_cell_at(out, c.row_id, c.local, c.overflow_page);
}

}  // namespace

const char* page_type_name(PageType type) {
    switch (type) {
        case PageType::TableInterior: return "TableInterior";
        case PageType::TableLeaf: return "TableLeaf";
        case PageType::IndexInterior: return "IndexInterior";
        case PageType::IndexLeaf: return "IndexLeaf";
        case PageType::VectorIndex: return "VectorIndex";
        case PageType::Overflow: return "Overflow";
        case PageType::Freelist: return "Freelist";
    }
    // Reached for values outside the listed enumerators.
    return "Unknown";
}

// Both varint lengths, plus the local bytes, plus the 4-byte overflow number, which is present
// even when it is 0. The cell's 2-byte pointer slot is not included.
size_t leaf_cell_size(uint64_t row_id, size_t local_len) {
    return varint_len(local_len) + varint_len(row_id) + local_len + 4;
}

// From the header start, the layout is [type][flags][num_cells u16][content_start u16][fragmented
// u16], then [right_child u32] on interior types only, all little-endian.
Result<PageHeader> parse_page_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < kLeafHeaderBytes) return EngineError::corrupted("Page header slice too short (<8 bytes)");
    uint8_t type = bytes[0];
    // Only types 1 to 7 are accepted; anything else, 0 included, is corruption.
    if (type < 1 || type > 7) return EngineError::corrupted(fmt::format("Unknown page type: {:#x}", type));
    PageHeader h;
    h.page_type = static_cast<PageType>(type);
    if (is_interior_type(h.page_type)) {
        if (bytes.size() < kInteriorHeaderBytes) return EngineError::corrupted("Interior page header too short (<12 bytes)");
        h.right_child = load_u32_le(bytes.data() + 8);
    }
    h.flags = bytes[1];
    h.num_cells = load_u16_le(bytes.data() + 2);
    h.content_start = load_u16_le(bytes.data() + 4);
    h.fragmented = load_u16_le(bytes.data() + 6);
    return h;
}

// The header's offset depends on the page number, which is why every page function takes it.
Result<PageHeader> read_page_header(std::span<const uint8_t> page, uint32_t page_number) {
    QV_TRY(check_header_room(page, page_number));
    return parse_page_header(page.subspan(page_header_offset(page_number)));
}

Status write_page_header(std::span<uint8_t> page, uint32_t page_number, const PageHeader& h) {
    size_t off = page_header_offset(page_number);
    size_t len = page_header_length(h.page_type);
    if (page.size() < off + len) return EngineError::corrupted("Page buffer too small to write header");
    uint8_t* p = page.data() + off;
    p[0] = static_cast<uint8_t>(h.page_type);
    p[1] = h.flags;
    store_u16_le(p + 2, h.num_cells);
    store_u16_le(p + 4, h.content_start);
    store_u16_le(p + 6, h.fragmented);
    // A missing right_child on an interior header is stored as 0.
    if (len == kInteriorHeaderBytes) store_u32_le(p + 8, h.right_child.value_or(0));
    return ok_status();
}

// Sets no cells and a content start at the usable end, so all space between header and tail is
// free.
Status init_table_leaf_page(std::span<uint8_t> page, uint32_t page_number) {
    PageHeader h;
    h.page_type = PageType::TableLeaf;
    h.content_start = static_cast<uint16_t>(usable_end(page.size()));
    return write_page_header(page, page_number, h);
}

Status init_table_interior_page(std::span<uint8_t> page, uint32_t page_number, uint32_t right_child) {
    PageHeader h;
    h.page_type = PageType::TableInterior;
    h.content_start = static_cast<uint16_t>(usable_end(page.size()));
    h.right_child = right_child;
    return write_page_header(page, page_number, h);
}

// Counts only the contiguous gap between the pointer array and content_start. Dead bytes of
// replaced cells are not counted until defragmentation, and an overlap gives 0 rather than
// wrapping.
size_t page_free_space(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& h) {
    size_t array_end = pointer_array_start(page_number, h) + 2 * size_t{h.num_cells};
    size_t top = content_top(h, page.size());
    return top > array_end ? top - array_end : 0;
}

Result<uint16_t> cell_offset(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& h,
                             uint16_t index) {
    if (index >= h.num_cells) {
        return EngineError::corrupted(fmt::format("Cell index {} out of range (num_cells: {})", index, h.num_cells));
    }
    size_t slot = pointer_array_start(page_number, h) + 2 * size_t{index};
    // Checks that the two pointer bytes lie in the page; cell_start checks the offset they hold.
    if (slot + 2 > page.size()) return EngineError::corrupted("Cell pointer array extends past end of page");
    return load_u16_le(page.data() + slot);
}

Result<uint16_t> cell_offset(std::span<const uint8_t> page, uint32_t page_number, uint16_t index) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    return cell_offset(page, page_number, h, index);
}

Result<LeafCellRef> parse_leaf_cell_ref(std::span<const uint8_t> bytes) {
    LeafCellRef cell;
    uint64_t local_len = 0;
    QV_ASSIGN_OR_RETURN(size_t n1, take_varint(bytes.data(), bytes.size(), local_len));
    QV_ASSIGN_OR_RETURN(size_t n2, take_varint(bytes.data() + n1, bytes.size() - n1, cell.row_id));
    size_t avail = bytes.size() - n1 - n2;
    // avail - 4 is compared instead of adding 4 to local_len, so a huge local length cannot
    // overflow the sum.
    if (avail < 4 || local_len > avail - 4) return EngineError::corrupted("Truncated cell payload or overflow pointer");
    size_t head = n1 + n2;
    // local and encoded point into bytes, so the result is usable only while that page buffer
    // stays alive and unchanged.
    cell.local = bytes.subspan(head, static_cast<size_t>(local_len));
    cell.overflow_page = load_u32_le(bytes.data() + head + local_len);
    cell.size = head + static_cast<size_t>(local_len) + 4;
    cell.encoded = bytes.data();
    return cell;
}

Result<uint16_t> cell_start(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& h,
                            uint16_t index) {
    QV_ASSIGN_OR_RETURN(uint16_t ptr, cell_offset(page, page_number, h, index));
    if (ptr >= page.size()) return EngineError::corrupted("Cell pointer points past end of page");
    // Cells live between the pointer array and the reserved tail; a pointer into the header, the
    // array or the tail would read bytes that were never a cell.
    size_t area_start = pointer_array_start(page_number, h) + 2 * size_t{h.num_cells};
    if (ptr < area_start || ptr >= usable_end(page.size())) {
        return EngineError::corrupted(fmt::format("Cell pointer {} lies outside the cell area", ptr));
    }
    return ptr;
}

namespace {

// A cell's bytes: from its checked pointer to the end of the usable area.
Result<std::span<const uint8_t>> cell_bytes(std::span<const uint8_t> page, uint32_t page_number,
                                            const PageHeader& h, uint16_t index) {
    QV_ASSIGN_OR_RETURN(uint16_t ptr, cell_start(page, page_number, h, index));
    // The slice runs to the usable end, not to the next cell, because a cell carries its own
    // lengths and parsing stops at its end.
    return page.subspan(ptr, usable_end(page.size()) - ptr);
}


}  // namespace

Result<LeafCellRef> read_leaf_cell_ref(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& h,
                                       uint16_t index) {
    // The CellArea reader is tried first. When it declines, the checked path below repeats the
    // read, either to report why or to succeed where the quick reader declined.
    if (index < h.num_cells) {
        LeafCellRef cell;
        if (CellArea(page, page_number, h).leaf_cell(index, cell)) return cell;
    }
    QV_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, cell_bytes(page, page_number, h, index));
    return parse_leaf_cell_ref(bytes);
}

Result<LeafCell> parse_leaf_cell(std::span<const uint8_t> bytes) {
    QV_ASSIGN_OR_RETURN(LeafCellRef ref, parse_leaf_cell_ref(bytes));
    LeafCell cell;
    cell.row_id = ref.row_id;
    // The local bytes are copied, so the LeafCell does not depend on the page buffer.
    cell.payload.assign(ref.local.begin(), ref.local.end());
    // Overflow number 0 means none and becomes an empty optional.
    if (ref.overflow_page != 0) cell.overflow_page = ref.overflow_page;
    return cell;
}

Result<LeafCell> read_leaf_cell(std::span<const uint8_t> page, uint32_t page_number, uint16_t index) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    QV_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, cell_bytes(page, page_number, h, index));
    return parse_leaf_cell(bytes);
}

std::vector<uint8_t> encode_cell(const LeafCell& cell) {
    std::vector<uint8_t> out(leaf_cell_size(cell.row_id, cell.payload.size()));
    write_leaf_cell_at(out.data(), cell.row_id, cell.payload, cell.overflow_page.value_or(0));
    return out;
}

Result<uint64_t> read_leaf_row_id(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& h,
                                  uint16_t index) {
    QV_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, cell_bytes(page, page_number, h, index));
    const uint8_t* p = bytes.data();
    size_t avail = bytes.size();
    uint64_t ignored = 0;
    QV_ASSIGN_OR_RETURN(size_t n1, take_varint(p, avail, ignored));
    // At least one byte must follow the length varint for the row id varint; the local bytes
    // themselves are never read.
    if (n1 >= avail) return EngineError::corrupted("Truncated cell row_id");
    uint64_t row_id = 0;
    QV_TRY(take_varint(p + n1, avail - n1, row_id));
    return row_id;
}

Result<InteriorCell> read_interior_cell(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& h,
                                        uint16_t index) {
    QV_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, cell_bytes(page, page_number, h, index));
    if (bytes.size() < 4) return EngineError::corrupted("Interior cell slice too short (<4 bytes)");
    InteriorCell cell;
    cell.child = load_u32_le(bytes.data());
    QV_TRY(take_varint(bytes.data() + 4, bytes.size() - 4, cell.key));
    return cell;
}

Result<InteriorCell> read_interior_cell(std::span<const uint8_t> page, uint32_t page_number, uint16_t index) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    return read_interior_cell(page, page_number, h, index);
}

namespace {

// The searches, over keys read by `key_at(index, key)`, which returns false for a damaged cell
// and so ends the search with nothing.
template <typename KeyAt>
std::optional<CellSearch> search_leaf(uint16_t n, uint64_t row_id, KeyAt&& key_at) {
    uint64_t last = 0;
    // Requires n > 0, because with n 0 the index n - 1 would wrap. The last key is probed first,
    // so a row id past every key costs one read.
    if (!key_at(static_cast<uint16_t>(n - 1), last)) return std::nullopt;
    if (row_id > last) return CellSearch{false, n};
    if (row_id == last) return CellSearch{true, static_cast<uint16_t>(n - 1)};
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint64_t k = 0;
        if (!key_at(static_cast<uint16_t>(mid), k)) return std::nullopt;
        if (k == row_id) return CellSearch{true, static_cast<uint16_t>(mid)};
        // With keys {10, 20, 30} and row id 25, the last key 30 is larger. mid 1 reads 20, so lo
        // becomes 2; mid 2 reads 30, so hi becomes 2. The result is {false, 2}, the slot before
        // 30.
        if (k > row_id) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return CellSearch{false, static_cast<uint16_t>(lo)};
}

template <typename KeyAt>
std::optional<uint16_t> search_interior(uint16_t n, uint64_t row_id, KeyAt&& key_at) {
    // Appends go right of every key: one probe settles them.
    uint64_t last = 0;
    // Returns the first index whose key is at least row_id, or n when row_id exceeds every key.
    if (!key_at(static_cast<uint16_t>(n - 1), last)) return std::nullopt;
    if (row_id > last) return n;
    // hi starts at n - 1 because the last key is already known to be at least row_id. With keys
    // {10, 20, 30} and row id 20, mid 1 reads 20 so hi is 1, then mid 0 reads 10 so lo is 1,
    // giving index 1. An equal key picks its own cell.
    uint32_t lo = 0, hi = n - 1u;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint64_t key = 0;
        if (!key_at(static_cast<uint16_t>(mid), key)) return std::nullopt;
        if (key >= row_id) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return static_cast<uint16_t>(lo);
}

// A key reader over a checked reader, keeping the first error it gives.
template <typename Read>
auto checked_keys(std::optional<EngineError>& failure, Read&& read) {
    // failure is captured by reference, so the lambda must not outlive it, while read is copied
    // in.
    return [&failure, read](uint16_t index, uint64_t& key) {
        Result<uint64_t> r = read(index);
        if (!r.ok()) {
            failure = std::move(r).error();
            return false;
        }
        key = *r;
        return true;
    };
}

EngineError search_fault(std::optional<EngineError> failure) {
    // The checked search returns nothing only after key_at has set failure, so the internal error
    // is a fallback.
    return failure ? std::move(*failure) : EngineError::internal("cell search failed without an error");
}

}  // namespace

Result<CellSearch> find_leaf_cell(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& h,
                                  uint64_t row_id) {
    uint16_t n = h.num_cells;
    // An empty leaf is answered without a search, which search_leaf requires.
    if (n == 0) return CellSearch{false, 0};
    const CellArea area(page, page_number, h);
    auto fast = [&](uint16_t index, uint64_t& key) { return area.leaf_row_id(index, key); };
    if (std::optional<CellSearch> found = search_leaf(n, row_id, fast)) return *found;
    // A damaged cell on the way: the same search with the checked reader names the fault.
    std::optional<EngineError> failure;
    auto checked = checked_keys(failure, [&](uint16_t index) { return read_leaf_row_id(page, page_number, h, index); });
    if (std::optional<CellSearch> found = search_leaf(n, row_id, checked)) return *found;
    return search_fault(std::move(failure));
}

Result<CellSearch> find_leaf_cell(std::span<const uint8_t> page, uint32_t page_number, uint64_t row_id) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    return find_leaf_cell(page, page_number, h, row_id);
}

Result<uint16_t> find_interior_child_index(std::span<const uint8_t> page, uint32_t page_number,
                                           const PageHeader& h, uint64_t row_id) {
    // Returns 0, which equals num_cells here, the index search_interior gives for a row id past
    // every key.
    if (h.num_cells == 0) return uint16_t{0};
    const CellArea area(page, page_number, h);
    auto fast = [&](uint16_t index, uint64_t& key) { return area.interior_key(index, key); };
    if (std::optional<uint16_t> found = search_interior(h.num_cells, row_id, fast)) return *found;
    std::optional<EngineError> failure;
    auto checked = checked_keys(failure, [&](uint16_t index) -> Result<uint64_t> {
        QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(page, page_number, h, index));
        return c.key;
    });
    if (std::optional<uint16_t> found = search_interior(h.num_cells, row_id, checked)) return *found;
    return search_fault(std::move(failure));
}

Result<uint16_t> find_interior_insert_index(std::span<const uint8_t> page, uint32_t page_number,
                                            const PageHeader& h, uint64_t key) {
    const CellArea area(page, page_number, h);
    // An upper bound: the first index whose key is greater than key, so an equal key goes after
    // the existing ones. Keys {10, 20, 20, 30} with key 20 give 3, and with no cells the loop
    // never runs and gives 0.
    uint32_t lo = 0, hi = h.num_cells;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint64_t k = 0;
        if (!area.interior_key(static_cast<uint16_t>(mid), k)) {
            // A cell the quick reader declines is read with the checked reader, and that reader's
            // error ends the search.
            QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(page, page_number, h, static_cast<uint16_t>(mid)));
            k = c.key;
        }
        if (k > key) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return static_cast<uint16_t>(lo);
}

Result<bool> insert_leaf_cell(std::span<uint8_t> page, uint32_t page_number, uint64_t row_id,
                              std::span<const uint8_t> local_payload, std::optional<uint32_t> overflow_page) {
    return insert_leaf_cell_at(page, page_number, row_id, local_payload, overflow_page, std::nullopt);
}

Result<bool> insert_leaf_cell_at(std::span<uint8_t> page, uint32_t page_number, uint64_t row_id,
                                 std::span<const uint8_t> local_payload, std::optional<uint32_t> overflow_page,
                                 std::optional<CellSearch> known) {
    // Planning only reads; the page changes only when the plan fits, so false leaves it as it was.
    QV_ASSIGN_OR_RETURN(LeafInsertPlan plan, plan_leaf_insert(page, page_number, row_id, local_payload.size(), known));
    return apply_leaf_insert(page, page_number, plan, row_id, local_payload, overflow_page);
}

Result<LeafInsertPlan> plan_leaf_insert(std::span<const uint8_t> page, uint32_t page_number, uint64_t row_id,
                                        size_t local_len, std::optional<CellSearch> known) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    return plan_leaf_insert(page, page_number, h, row_id, local_len, known);
}

Result<LeafInsertPlan> plan_leaf_insert(std::span<const uint8_t> page, uint32_t page_number, const PageHeader& header,
                                        uint64_t row_id, size_t local_len, std::optional<CellSearch> known) {
    LeafInsertPlan plan;
    plan.header = header;
    const PageHeader& h = plan.header;
    QV_TRY(check_content_top(h, page.size()));
    plan.size = leaf_cell_size(row_id, local_len);
    // The whole cell plus its 2-byte pointer must fit in the gap even when a cell is replaced,
    // because the old cell's bytes are not reused. A plan returned here has fits false.
    if (page_free_space(page, page_number, h) < plan.size + 2) return plan;
    // A known result is used as given when its index is in range for its kind: the index of an
    // existing cell when found, or up to num_cells otherwise.
    if (known && (known->found ? known->index < h.num_cells : known->index <= h.num_cells)) {
        plan.at = *known;
    } else {
        QV_ASSIGN_OR_RETURN(plan.at, find_leaf_cell(page, page_number, h, row_id));
    }
    plan.array_start = pointer_array_start(page_number, h);
    // content_start is not changed by dropping a replaced cell's pointer.
    plan.top = content_top(h, page.size());
    // Guards the subtraction that apply_leaf_insert makes for the cell's offset.
    if (plan.top < plan.size) return EngineError::corrupted("Cell offset arithmetic underflow");
    plan.fits = true;
    return plan;
}

std::array<PageRange, 3> leaf_insert_ranges(uint32_t page_number, const LeafInsertPlan& plan) {
    const size_t slots_from = plan.array_start + 2 * size_t{plan.at.index};
    // The pointer slots from the insert index to the end of the grown array change. With
    // array_start 8, index 2 and 5 cells, those are bytes 12 to 20, 8 bytes. The third range is
    // where the new cell's bytes go.
    const size_t slots_to = plan.array_start + 2 * (size_t{plan.header.num_cells} + 1);
    return {PageRange{page_header_offset(page_number), page_header_length(plan.header.page_type)},
            PageRange{slots_from, slots_to > slots_from ? slots_to - slots_from : 0},
            PageRange{plan.top - plan.size, plan.size}};
}

Result<bool> apply_leaf_insert(std::span<uint8_t> page, uint32_t page_number, const LeafInsertPlan& plan,
                               uint64_t row_id, std::span<const uint8_t> local_payload,
                               std::optional<uint32_t> overflow_page) {
    // A plan that did not fit gives false with nothing written. The plan must come from this page
    // as it is now, because its offsets are used directly.
    if (!plan.fits) return false;
    PageHeader h = plan.header;
    const CellSearch at = plan.at;
    if (at.found) {
        // The replaced cell's bytes stay behind as dead space until the next defragmentation.
        erase_pointer(page, plan.array_start, h.num_cells, at.index);
        h.num_cells--;
    }
    const size_t off = plan.top - plan.size;
    write_leaf_cell_at(page.data() + off, row_id, local_payload, overflow_page.value_or(0));
    // A replace erases and then inserts at the same index, so the new pointer takes the old slot
    // and the count ends unchanged.
    insert_pointer(page, plan.array_start, h.num_cells, at.index, static_cast<uint16_t>(off));
    h.num_cells++;
    // The cell always goes just below the old content top, so content_start moves down by its
    // size.
    h.content_start = static_cast<uint16_t>(off);
    QV_TRY(write_page_header(page, page_number, h));
    return true;
}

Result<size_t> append_leaf_cells(std::span<uint8_t> page, uint32_t page_number, std::span<const LeafCellRef> cells) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    QV_TRY(check_content_top(h, page.size()));
    const size_t array_start = pointer_array_start(page_number, h);
    size_t top = content_top(h, page.size());
    std::optional<uint64_t> last;
    if (h.num_cells > 0) {
        // Appended row ids must rise strictly, so the current last row id bounds the first new
        // cell.
        QV_ASSIGN_OR_RETURN(last, read_leaf_row_id(page, page_number, h, static_cast<uint16_t>(h.num_cells - 1)));
    }
    size_t placed = 0;
    for (const LeafCellRef& c : cells) {
        // Stops at the first cell that is out of order or does not fit and returns how many were
        // placed, leaving the rest to the caller.
        if (last && c.row_id <= *last) break;
        const size_t size = leaf_cell_size(c.row_id, c.local.size());
        const size_t array_end = array_start + 2 * size_t{h.num_cells};
        if (top < array_end || top - array_end < size + 2) break;
        const size_t off = top - size;
        write_leaf_cell_ref(page.data() + off, c, size);
        // The pointer goes into the slot just past the array, so pointer order stays row-id order.
        store_u16_le(page.data() + array_end, static_cast<uint16_t>(off));
        h.num_cells++;
        h.content_start = static_cast<uint16_t>(off);
        top = off;
        last = c.row_id;
        ++placed;
    }
    // The header is written only when something was placed, so an empty result leaves the page
    // untouched.
    if (placed > 0) QV_TRY(write_page_header(page, page_number, h));
    return placed;
}

namespace {

// The bytes the cells take with their pointers, or nothing when their row ids do not rise.
std::optional<size_t> ascending_cells_bytes(std::span<const LeafCellRef> cells) {
    size_t bytes = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        // Row ids must rise strictly, and each cell's count includes its 2-byte pointer.
        if (i > 0 && cells[i].row_id <= cells[i - 1].row_id) return std::nullopt;
        bytes += leaf_cell_size(cells[i].row_id, cells[i].local.size()) + 2;
    }
    return bytes;
}

}  // namespace

// Rebuilds the page as a fresh table leaf holding exactly these cells, packed from the usable end
// down in order, whatever the page held before. It returns false with nothing written when the
// cells do not rise strictly, number more than UINT16_MAX, or do not fit.
Result<bool> write_compact_leaf(std::span<uint8_t> page, uint32_t page_number, std::span<const LeafCellRef> cells) {
    const size_t header_at = page_header_offset(page_number);
    const size_t array_start = header_at + kLeafHeaderBytes;
    const size_t end = usable_end(page.size());
    if (end < array_start || cells.size() > UINT16_MAX) return false;
    const std::optional<size_t> bytes = ascending_cells_bytes(cells);
    if (!bytes) return false;
    if (*bytes > end - array_start) return false;
    size_t top = end;
    for (size_t i = 0; i < cells.size(); ++i) {
        const LeafCellRef& c = cells[i];
        const size_t size = leaf_cell_size(c.row_id, c.local.size());
        top -= size;
        write_leaf_cell_ref(page.data() + top, c, size);
        store_u16_le(page.data() + array_start + 2 * i, static_cast<uint16_t>(top));
    }
    const size_t array_end = array_start + 2 * cells.size();
    // Both the gap between array and content and the reserved tail are zeroed; bytes before the
    // header are left as they were.
    std::memset(page.data() + array_end, 0, top - array_end);
    std::memset(page.data() + end, 0, page.size() - end);
    PageHeader h;
    h.page_type = PageType::TableLeaf;
    h.num_cells = static_cast<uint16_t>(cells.size());
    h.content_start = static_cast<uint16_t>(top);
    QV_TRY(write_page_header(page, page_number, h));
    return true;
}

Result<bool> prepend_leaf_cells(std::span<uint8_t> page, uint32_t page_number, std::span<const LeafCellRef> cells) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    QV_TRY(check_content_top(h, page.size()));
    // Nothing to add succeeds without a write.
    if (cells.empty()) return true;
    if (size_t{h.num_cells} + cells.size() > UINT16_MAX) return false;
    const std::optional<size_t> bytes = ascending_cells_bytes(cells);
    if (!bytes) return false;
    if (h.num_cells > 0) {
        QV_ASSIGN_OR_RETURN(uint64_t first, read_leaf_row_id(page, page_number, h, 0));
        // Every new row id must be below the current first, so the page stays in order once the
        // pointers shift.
        if (cells.back().row_id >= first) return false;
    }
    // This and every earlier check come before any write, so false leaves the page unchanged.
    if (page_free_space(page, page_number, h) < *bytes) return false;
    const size_t array_start = pointer_array_start(page_number, h);
    const size_t k = cells.size();
    uint8_t* slots = page.data() + array_start;
    // Existing pointers move up k slots to open room at the front; with 3 pointers and k 2, 6
    // bytes move from slot 0 to slot 2.
    std::memmove(slots + 2 * k, slots, 2 * size_t{h.num_cells});
    size_t top = content_top(h, page.size());
    for (size_t i = 0; i < k; ++i) {
        const LeafCellRef& c = cells[i];
        const size_t size = leaf_cell_size(c.row_id, c.local.size());
        // New cells go below the current content top, the first of them highest.
        top -= size;
        write_leaf_cell_ref(page.data() + top, c, size);
        store_u16_le(slots + 2 * i, static_cast<uint16_t>(top));
    }
    h.num_cells = static_cast<uint16_t>(h.num_cells + k);
    h.content_start = static_cast<uint16_t>(top);
    QV_TRY(write_page_header(page, page_number, h));
    return true;
}

Result<bool> try_insert_leaf_cell(std::span<uint8_t> page, uint32_t page_number, const LeafCell& cell) {
    return insert_leaf_cell(page, page_number, cell.row_id, cell.payload, cell.overflow_page);
}

Result<bool> insert_interior_cell(std::span<uint8_t> page, uint32_t page_number, const InteriorCell& cell) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    QV_TRY(check_content_top(h, page.size()));
    // An interior cell is a 4-byte child number followed by the key's varint.
    size_t size = 4 + varint_len(cell.key);
    if (page_free_space(page, page_number, h) < size + 2) return false;
    // The position is searched after the space check, so a full page is answered without a search.
    QV_ASSIGN_OR_RETURN(uint16_t at, find_interior_insert_index(page, page_number, h, cell.key));
    size_t top = content_top(h, page.size());
    if (top < size) return EngineError::corrupted("Interior cell offset arithmetic underflow");
    size_t off = top - size;
    store_u32_le(page.data() + off, cell.child);
    encode_varint(cell.key, page.data() + off + 4);
    insert_pointer(page, pointer_array_start(page_number, h), h.num_cells, at, static_cast<uint16_t>(off));
    h.num_cells++;
    h.content_start = static_cast<uint16_t>(off);
    QV_TRY(write_page_header(page, page_number, h));
    return true;
}

namespace {

// Removes cell `index` from a leaf that is already packed: every cell, in pointer order, sits
// right below the one before it from the usable end down, in the encoding that packing writes.
// Then the page that defragmentation would give differs from this one only by the removed cell's
// gap, so the cells below it move up by its size in one move and the later pointers follow.
// False, changing nothing, when the leaf is not packed or a cell does not pass the readers'
// checks; the caller then takes the full defragmentation.
Result<bool> remove_from_packed_leaf(std::span<uint8_t> page, uint32_t page_number, PageHeader h, uint16_t index) {
    const CellArea area(page, page_number, h);
    if (area.end < area.area_start) return false;
    size_t below = area.end;  // where the next cell must end
    size_t gap_at = 0;
    size_t gap = 0;
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        LeafCellRef c;
        if (!area.leaf_cell(i, c)) return false;
        const size_t at = static_cast<size_t>(c.encoded - page.data());
        // Each cell must end exactly where the one before it began and have its minimal encoded
        // size; any gap or other encoding means the leaf is not packed.
        if (at + c.size != below || c.size != leaf_cell_size(c.row_id, c.local.size())) return false;
        below = at;
        if (i == index) {
            gap_at = at;
            gap = c.size;
        }
    }
    uint8_t* base = page.data();
    // After the loop, below is the lowest cell's start, and the cells from there up to the removed
    // cell shift up by its size. With a usable end of 100 and cells of 10, 20 and 15 bytes at 90,
    // 70 and 55, removing index 1 moves bytes 55..70 to 75..90, and the third pointer becomes 75.
    std::memmove(base + below + gap, base + below, gap_at - below);
    erase_pointer(page, area.array_start, h.num_cells, index);
    h.num_cells--;
    // Pointers after index name cells lower on the page, and every one of those moved up by gap.
    for (size_t i = index; i < h.num_cells; ++i) {
        uint8_t* slot = base + area.array_start + 2 * i;
        store_u16_le(slot, static_cast<uint16_t>(load_u16_le(slot) + gap));
    }
    const size_t top = below + gap;
    const size_t array_end = area.array_start + 2 * size_t{h.num_cells};
    // The bytes freed at the old content top are zeroed, as on a defragmented page.
    std::memset(base + array_end, 0, top - array_end);
    h.content_start = static_cast<uint16_t>(top);
    h.fragmented = 0;
    QV_TRY(write_page_header(page, page_number, h));
    return true;
}

}  // namespace

Result<bool> remove_leaf_cell(std::span<uint8_t> page, uint32_t page_number, uint64_t row_id) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    QV_ASSIGN_OR_RETURN(CellSearch at, find_leaf_cell(page, page_number, h, row_id));
    // An absent row id gives false with the page unchanged.
    if (!at.found) return false;
    // The packed path is tried first. Its false changes nothing, so the general removal starts
    // from the same page.
    QV_ASSIGN_OR_RETURN(bool packed_leaf, remove_from_packed_leaf(page, page_number, h, at.index));
    if (packed_leaf) return true;
    const uint16_t index[] = {at.index};
    QV_TRY(remove_leaf_cells_at(page, page_number, h, index));
    return true;
}

Status remove_leaf_cells_at(std::span<uint8_t> page, uint32_t page_number, PageHeader h,
                            std::span<const uint16_t> indexes) {
    if (indexes.empty()) return ok_status();
    for (size_t i = 0; i < indexes.size(); ++i) {
        // Indexes must be in range and strictly ascending, so none repeats.
        if (indexes[i] >= h.num_cells || (i > 0 && indexes[i] <= indexes[i - 1])) {
            return EngineError::corrupted(fmt::format("Leaf page {}: cells to remove out of order", page_number));
        }
    }
    // Callers edit the cached page in place, so a failed defragmentation (which changes nothing
    // itself) must also get the pointers and the header back.
    const PageHeader before = h;
    const size_t array_start = pointer_array_start(page_number, h);
    const size_t array_bytes = 2 * size_t{h.num_cells};
    if (array_start + array_bytes > page.size()) return EngineError::corrupted("Cell pointer array past the page end");
    // The pointer bytes are saved before any are erased, so they can be put back.
    const std::vector<uint8_t> pointers(page.begin() + static_cast<ptrdiff_t>(array_start),
                                        page.begin() + static_cast<ptrdiff_t>(array_start + array_bytes));
    // From the last, so the earlier indexes still name their cells.
    for (size_t i = indexes.size(); i-- > 0;) {
        erase_pointer(page, array_start, h.num_cells, indexes[i]);
        h.num_cells--;
    }
    QV_TRY(write_page_header(page, page_number, h));
    // Defragmentation reads cells only through the remaining pointers, so the removed cells' bytes
    // are dropped when the rest are repacked.
    Status packed = defragment_leaf_page(page, page_number);
    if (!packed.ok()) {
        std::memcpy(page.data() + array_start, pointers.data(), pointers.size());
        QV_TRY(write_page_header(page, page_number, before));
        return std::move(packed).error();
    }
    return ok_status();
}

Status defragment_leaf_page(std::span<uint8_t> page, uint32_t page_number) {
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(page, page_number));
    size_t end = usable_end(page.size());
    size_t array_start = pointer_array_start(page_number, h);
    // With no cells, everything from the pointer array to the usable end is cleared and content
    // starts at the end.
    if (h.num_cells == 0) {
        h.content_start = static_cast<uint16_t>(end);
        h.fragmented = 0;
        QV_TRY(write_page_header(page, page_number, h));
        if (end > array_start) std::memset(page.data() + array_start, 0, end - array_start);
        return ok_status();
    }
    // Read every cell before a byte changes, so a damaged cell leaves the page as it was.
    std::vector<LeafCellRef> cells;
    cells.reserve(h.num_cells);
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(page, page_number, h, i));
        cells.push_back(c);
    }
    size_t array_end = array_start + 2 * size_t{h.num_cells};
    size_t total = 0;
    for (const LeafCellRef& c : cells) total += leaf_cell_size(c.row_id, c.local.size());
    // The cells must fit between the pointer array and the usable end; this is checked before any
    // byte changes.
    if (end < array_end || end - array_end < total) return EngineError::corrupted("Cell offset underflow during defragmentation");
    // The cells are packed from a copy, since packing may overwrite bytes a later cell still needs.
    std::vector<uint8_t> source(page.begin(), page.end());
    std::memset(page.data() + array_end, 0, end - array_end);
    size_t top = end;
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        const LeafCellRef& c = cells[i];
        top -= leaf_cell_size(c.row_id, c.local.size());
        // c.local points into page, so the same offset into source gives the original bytes even
        // after earlier cells were written over them.
        std::span<const uint8_t> local(source.data() + (c.local.data() - page.data()), c.local.size());
        // Cells are encoded again rather than copied, so the repacked page uses the encoding
        // write_leaf_cell_at writes. They go in pointer order, with the first cell highest.
        write_leaf_cell_at(page.data() + top, c.row_id, local, c.overflow_page);
        store_u16_le(page.data() + array_start + 2 * size_t{i}, static_cast<uint16_t>(top));
    }
    h.content_start = static_cast<uint16_t>(top);
    h.fragmented = 0;
    return write_page_header(page, page_number, h);
}

}  // namespace quorvel
