// The pager's page cache: plain page images by page number, with a least-recently-used list of
// the pages that may be evicted. A cached page need not be on the list (pages written by an open
// transaction, images placed by a header write or an in-memory checkpoint). Pinned pages are kept
// on a list of their own, in the order they were pinned, so the oldest can be chosen to spill.
// A lookup through find_referenced marks the page used without moving it; the eviction walk gives
// a marked page a second chance (a clock over the list), so pages every descent reads, such as a
// tree's upper levels, stay while leaves read once go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel {

using PageImage = std::vector<uint8_t>;

// Bytes of a page image: [offset, offset + length).
struct PageRange {
    size_t offset = 0;
    size_t length = 0;
};

class PageCache {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    bool contains(uint32_t page) const { return slot_of(page) != kNone; }

    PageImage* find(uint32_t page) {
        const uint32_t s = slot_of(page);
        return s == kNone ? nullptr : &slot(s).image;
    }
    const PageImage* find(uint32_t page) const {
        const uint32_t s = slot_of(page);
        return s == kNone ? nullptr : &slot(s).image;
    }
    // As find, also telling whether the page is pinned, and marking it used.
    PageImage* find(uint32_t page, bool& pinned) {
        const uint32_t s = slot_of(page);
        if (s == kNone) return nullptr;
        Slot& at = slot(s);
        pinned = at.pinned;
        at.referenced = true;
        return &at.image;
    }
    // As find, marking the page used.
    PageImage* find_referenced(uint32_t page) {
        const uint32_t s = slot_of(page);
        if (s == kNone) return nullptr;
        Slot& at = slot(s);
        at.referenced = true;
        return &at.image;
    }
    // Clears the page's used mark; whether it was set.
    bool take_reference(uint32_t page) {
        const uint32_t s = slot_of(page);
        if (s == kNone || !slot(s).referenced) return false;
        slot(s).referenced = false;
        return true;
    }

    // Inserts or replaces the image of `page`; a replaced page keeps its place on the list.
    // The returned reference stays valid until the page is removed.
    PageImage& put(uint32_t page, PageImage image);
    // Drops the page's image and its place on the list.
    void remove(uint32_t page);
    // As remove, handing back the dropped image (empty when the page was not cached).
    PageImage take(uint32_t page);

    // Makes a cached page the most recently used one, adding it to the list when absent.
    void touch(uint32_t page);
    // Makes a cached, unpinned page the least recently used one, keeping its used mark: the next
    // to go unless it was used.
    void demote(uint32_t page);
    // Takes a page off the list (it stays cached).
    void unlink(uint32_t page);
    // A pinned page (written by the open transaction) is off the list and stays off it on touch,
    // so eviction runs never have to walk past it; unpin makes it listable again. Pinning a
    // pinned page keeps its place among the pinned.
    void pin(uint32_t page);
    void unpin(uint32_t page);
    bool is_linked(uint32_t page) const;
    bool is_pinned(uint32_t page) const {
        const uint32_t s = slot_of(page);
        return s != kNone && slot(s).pinned;
    }
    bool is_referenced(uint32_t page) const {
        const uint32_t s = slot_of(page);
        return s != kNone && slot(s).referenced;
    }

    // Ends of the list and the walk from least to most recently used; 0 means none.
    uint32_t lru_first() const { return first_ == kNone ? 0 : slot(first_).page; }
    uint32_t lru_last() const { return last_ == kNone ? 0 : slot(last_).page; }
    uint32_t lru_next(uint32_t page) const;
    // The walk from most to least recently used.
    uint32_t lru_prev(uint32_t page) const;
    // The list, least recently used first.
    std::vector<uint32_t> lru_order() const;
    // The pinned pages, oldest pin first; 0 means none.
    uint32_t pinned_first() const { return pinned_first_ == kNone ? 0 : slot(pinned_first_).page; }
    uint32_t pinned_next(uint32_t page) const;

    void clear();

    // Counts the changes that drop or replace a cached image (put over a cached page, remove,
    // take, clear): a reader holding an image in place may keep it while the count stands.
    uint64_t image_changes() const { return image_changes_; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Entries live in slots that never move (allocated in chunks that stay put), so an image
    // reference holds while other pages come and go; the list links slot numbers, and an
    // open-addressing table maps page numbers to slots. Both spare the per-page node
    // allocations and the hashing of every neighbour on a list change.
    struct Slot {
        PageImage image;
        uint32_t page = 0;  // 0 while the slot is free
        uint32_t prev = kNone;
        uint32_t next = kNone;
        bool linked = false;    // on the recency list
        bool pinned = false;    // on the pinned list instead
        bool referenced = false;
    };

    static constexpr uint32_t kChunkBits = 8;
    static constexpr uint32_t kChunkSlots = 1u << kChunkBits;
    // A table position: the page and its slot + 1 (0 marks an empty position).
    struct Position {
        uint32_t page = 0;
        uint32_t slot_plus_one = 0;
    };

    Slot& slot(uint32_t s) { return chunks_[s >> kChunkBits][s & (kChunkSlots - 1)]; }
    const Slot& slot(uint32_t s) const { return chunks_[s >> kChunkBits][s & (kChunkSlots - 1)]; }
    // Inline: every page access of a B-tree descent goes through them.
    uint32_t slot_of(uint32_t page) const {
        if (count_ == 0) return kNone;
        return table_[position_of(page)].slot_plus_one - 1;  // kNone for an empty position
    }
    // Fibonacci hashing spreads consecutive page numbers over the table.
    static size_t home_position(uint32_t page, size_t mask) {
        return static_cast<size_t>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    // Where `page` sits in the table, or the empty position where it would go.
    size_t position_of(uint32_t page) const {
        const size_t mask = table_.size() - 1;
        for (size_t i = home_position(page, mask);; i = (i + 1) & mask) {
            const Position& at = table_[i];
            if (at.slot_plus_one == 0 || at.page == page) return i;
        }
    }
    void grow_table();
    void erase_slot(uint32_t slot);
    // Takes the slot off the list it is on, the recency list or the pinned list.
    void unlink_slot(uint32_t slot);

    std::vector<std::unique_ptr<Slot[]>> chunks_;
    uint32_t slot_count_ = 0;  // slots handed out so far
    std::vector<uint32_t> free_slots_;
    std::vector<Position> table_;
    size_t count_ = 0;
    uint32_t first_ = kNone;
    uint32_t last_ = kNone;
    uint32_t pinned_first_ = kNone;
    uint32_t pinned_last_ = kNone;
    uint64_t image_changes_ = 0;
};

}  // namespace quorvel
