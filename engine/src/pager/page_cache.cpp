#include "pager/page_cache.h"

#include <utility>

namespace quorvel {

PageImage& PageCache::put(uint32_t page, PageImage image) {
    Entry& e = entries_[page];
    e.image = std::move(image);
    return e.image;
}

void PageCache::remove(uint32_t page) {
    auto it = entries_.find(page);
    if (it == entries_.end()) return;
    unlink_entry(it->second);
    entries_.erase(it);
}

void PageCache::unlink_entry(Entry& e) {
    if (!e.linked) return;
    if (e.prev != 0) {
        entries_[e.prev].next = e.next;
    } else {
        first_ = e.next;
    }
    if (e.next != 0) {
        entries_[e.next].prev = e.prev;
    } else {
        last_ = e.prev;
    }
    e.prev = e.next = 0;
    e.linked = false;
}

void PageCache::unlink(uint32_t page) {
    auto it = entries_.find(page);
    if (it != entries_.end()) unlink_entry(it->second);
}

void PageCache::pin(uint32_t page) {
    auto it = entries_.find(page);
    if (it == entries_.end()) return;
    unlink_entry(it->second);
    it->second.pinned = true;
}

void PageCache::unpin(uint32_t page) {
    auto it = entries_.find(page);
    if (it != entries_.end()) it->second.pinned = false;
}

bool PageCache::is_linked(uint32_t page) const {
    auto it = entries_.find(page);
    return it != entries_.end() && it->second.linked;
}

void PageCache::touch(uint32_t page) {
    if (last_ == page && page != 0) return;
    auto it = entries_.find(page);
    if (it == entries_.end()) return;  // only cached pages are listed
    Entry& e = it->second;
    if (e.pinned) return;
    unlink_entry(e);
    if (last_ != 0) {
        entries_[last_].next = page;
        e.prev = last_;
    } else {
        first_ = page;
    }
    e.next = 0;
    e.linked = true;
    last_ = page;
}

uint32_t PageCache::lru_next(uint32_t page) const {
    auto it = entries_.find(page);
    return it == entries_.end() ? 0 : it->second.next;
}

std::vector<uint32_t> PageCache::lru_order() const {
    std::vector<uint32_t> out;
    for (uint32_t p = first_; p != 0; p = lru_next(p)) out.push_back(p);
    return out;
}

void PageCache::clear() {
    entries_.clear();
    first_ = last_ = 0;
}

}  // namespace quorvel
