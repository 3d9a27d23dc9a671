/*
 * Keeps page images in slots held by fixed-size chunks, found through an open-addressed table that
 * maps pages to slots. Each slot is on at most one of two doubly linked lists: the recency list
 * (first_ to last_) or the pinned list. put adds or replaces an image. touch moves a page to the
 * recency list's tail and demote to its head, while pin moves it to the pinned list and unpin or
 * unlink takes it off. remove, take and clear free slots for reuse and, like a replaced image, add
 * to image_changes_.
 */
#include "pager/page_cache.h"

#include <utility>

namespace quorvel {

// Doubles the table, starting at 64, so its size stays a power of two as erase_slot's mask needs;
// every entry is placed again by position_of in the new table.
void PageCache::grow_table() {
    std::vector<Position> old = std::move(table_);
    table_.assign(old.empty() ? 64 : old.size() * 2, Position());
    for (const Position& at : old) {
        if (at.slot_plus_one != 0) table_[position_of(at.page)] = at;
    }
}

PageImage& PageCache::put(uint32_t page, PageImage image) {
    // Kept at most half full, so probe runs stay short.
    if ((count_ + 1) * 2 > table_.size()) grow_table();
    // position_of gives the page's own position or the empty one where it belongs; for example, a
    // 33rd entry in 64 positions gives 66 > 64, so the table grew to 128 just above.
    const size_t pos = position_of(page);
    // A cached page keeps its slot, list place and flags; only its image changes.
    if (table_[pos].slot_plus_one != 0) {
        Slot& existing = slot(table_[pos].slot_plus_one - 1);
        ++image_changes_;
        existing.image = std::move(image);
        return existing.image;
    }
    uint32_t n;
    if (!free_slots_.empty()) {
        n = free_slots_.back();
        free_slots_.pop_back();
    } else {
        // A fresh slot opens a new chunk when its chunk index n >> kChunkBits reaches the chunk
        // count; chunks never move, so references put returns last until the slot is erased or the
        // cache cleared.
        n = slot_count_++;
        if ((n >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<Slot[]>(kChunkSlots));
    }
    Slot& s = slot(n);
    s.image = std::move(image);
    s.page = page;
    s.prev = s.next = kNone;
    s.linked = s.pinned = s.referenced = false;
    // Slot numbers are stored plus one, so 0 marks an empty position.
    table_[pos] = Position{page, n + 1};
    ++count_;
    return s.image;
}

void PageCache::erase_slot(uint32_t n) {
    Slot& s = slot(n);
    ++image_changes_;
    unlink_slot(n);
    // Backward-shift deletion: later entries of the probe run move up so no lookup stops early.
    const size_t mask = table_.size() - 1;
    // s.page is reset only after this, since the hole is found through it.
    size_t hole = position_of(s.page);
    for (size_t i = (hole + 1) & mask; table_[i].slot_plus_one != 0; i = (i + 1) & mask) {
        // Example with mask 63: with the hole at 10, an entry at 12 whose home is 11 stays (1 <
        // 2); with home 9 it moves into 10 (3 >= 2) and 12 becomes the hole.
        const size_t home = home_position(table_[i].page, mask);
        // The entry may fill the hole when its home does not lie cyclically in (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            table_[hole] = table_[i];
            hole = i;
        }
    }
    table_[hole] = Position();
    s.image = PageImage();
    s.page = 0;
    free_slots_.push_back(n);
    --count_;
}

void PageCache::remove(uint32_t page) {
    const uint32_t n = slot_of(page);
    if (n != kNone) erase_slot(n);
}

PageImage PageCache::take(uint32_t page) {
    const uint32_t n = slot_of(page);
    if (n == kNone) return {};
    // The image is moved out before erase_slot empties the slot.
    PageImage image = std::move(slot(n).image);
    erase_slot(n);
    return image;
}

void PageCache::unlink_slot(uint32_t n) {
    Slot& s = slot(n);
    // The pinned flag picks which list's ends are mended; a slot on neither list is left alone.
    if (!s.linked && !s.pinned) return;
    uint32_t& head = s.pinned ? pinned_first_ : first_;
    uint32_t& tail = s.pinned ? pinned_last_ : last_;
    if (s.prev != kNone) {
        slot(s.prev).next = s.next;
    } else {
        head = s.next;
    }
    if (s.next != kNone) {
        slot(s.next).prev = s.prev;
    } else {
        tail = s.prev;
    }
    s.prev = s.next = kNone;
    s.linked = s.pinned = false;
}

void PageCache::unlink(uint32_t page) {
    const uint32_t n = slot_of(page);
    // Only takes a page off the recency list; a pinned page stays pinned.
    if (n != kNone && slot(n).linked) unlink_slot(n);
}

void PageCache::pin(uint32_t page) {
    const uint32_t n = slot_of(page);
    if (n == kNone) return;
    Slot& s = slot(n);
    if (s.pinned) return;
    unlink_slot(n);
    s.prev = pinned_last_;
    s.next = kNone;
    if (pinned_last_ != kNone) {
        slot(pinned_last_).next = n;
    } else {
        pinned_first_ = n;
    }
    pinned_last_ = n;
    s.pinned = true;
    // Marks from here on tell the pages used while pinned from those only written once.
    s.referenced = false;
}

void PageCache::unpin(uint32_t page) {
    const uint32_t n = slot_of(page);
    if (n != kNone && slot(n).pinned) unlink_slot(n);
}

uint32_t PageCache::pinned_next(uint32_t page) const {
    const uint32_t n = slot_of(page);
    // 0 stands for no following page, as in lru_next and lru_prev.
    if (n == kNone || !slot(n).pinned || slot(n).next == kNone) return 0;
    return slot(slot(n).next).page;
}

bool PageCache::is_linked(uint32_t page) const {
    const uint32_t n = slot_of(page);
    return n != kNone && slot(n).linked;
}

void PageCache::touch(uint32_t page) {
    const uint32_t n = slot_of(page);
    if (n == kNone || n == last_) return;  // only cached pages are listed
    Slot& s = slot(n);
    // Pinned pages stay on the pinned list until unpinned.
    if (s.pinned) return;
    unlink_slot(n);
    if (last_ != kNone) {
        slot(last_).next = n;
        s.prev = last_;
    } else {
        first_ = n;
    }
    s.next = kNone;
    s.linked = true;
    s.referenced = false;
    last_ = n;
}

void PageCache::demote(uint32_t page) {
    const uint32_t n = slot_of(page);
    // A page already at the head stays; unlike touch, demote keeps the referenced mark.
    if (n == kNone || n == first_) return;
    Slot& s = slot(n);
    if (s.pinned) return;
    unlink_slot(n);
    if (first_ != kNone) {
        slot(first_).prev = n;
        s.next = first_;
    } else {
        last_ = n;
    }
    s.prev = kNone;
    s.linked = true;
    first_ = n;
}

uint32_t PageCache::lru_next(uint32_t page) const {
    const uint32_t n = slot_of(page);
    if (n == kNone || !slot(n).linked || slot(n).next == kNone) return 0;
    return slot(slot(n).next).page;
}

uint32_t PageCache::lru_prev(uint32_t page) const {
    const uint32_t n = slot_of(page);
    if (n == kNone || !slot(n).linked || slot(n).prev == kNone) return 0;
    return slot(slot(n).prev).page;
}

std::vector<uint32_t> PageCache::lru_order() const {
    std::vector<uint32_t> out;
    // Walks from the head, where demote puts pages, to the tail, where touch puts them.
    for (uint32_t n = first_; n != kNone; n = slot(n).next) out.push_back(slot(n).page);
    return out;
}

void PageCache::clear() {
    ++image_changes_;
    // Dropping the chunks ends every reference put returned.
    chunks_.clear();
    slot_count_ = 0;
    free_slots_.clear();
    table_.clear();
    count_ = 0;
    first_ = last_ = kNone;
    pinned_first_ = pinned_last_ = kNone;
}

}  // namespace quorvel
