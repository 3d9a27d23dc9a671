#include "pager/page_cache.h"

#include <algorithm>
#include <utility>

namespace quorvel {

PageImage& PageCache::put(uint32_t page, PageImage image) {
    Entry& e = entries_[page];
    e.image = std::move(image);
    if (page < kDirectPages) {
        if (page >= direct_.size()) {
            const size_t grown = std::min<size_t>(kDirectPages, std::max<size_t>(size_t{page} + 1, 2 * direct_.size()));
            direct_.resize(grown, nullptr);
        }
        direct_[page] = &e;
    }
    return e.image;
}

void PageCache::remove(uint32_t page) {
    auto it = entries_.find(page);
    if (it == entries_.end()) return;
    unlink_entry(it->second);
    if (page < direct_.size()) direct_[page] = nullptr;
    entries_.erase(it);
}

void PageCache::unlink_entry(Entry& e) {
    if (!e.linked) return;
    if (e.prev != 0) {
        if (Entry* prev = entry(e.prev)) prev->next = e.next;
    } else {
        first_ = e.next;
    }
    if (e.next != 0) {
        if (Entry* next = entry(e.next)) next->prev = e.prev;
    } else {
        last_ = e.prev;
    }
    e.prev = e.next = 0;
    e.linked = false;
}

void PageCache::unlink(uint32_t page) {
    if (Entry* e = entry(page)) unlink_entry(*e);
}

void PageCache::pin(uint32_t page) {
    Entry* e = entry(page);
    if (e == nullptr) return;
    unlink_entry(*e);
    e->pinned = true;
}

void PageCache::unpin(uint32_t page) {
    if (Entry* e = entry(page)) e->pinned = false;
}

bool PageCache::is_linked(uint32_t page) const {
    const Entry* e = entry(page);
    return e != nullptr && e->linked;
}

void PageCache::touch(uint32_t page) {
    if (last_ == page && page != 0) return;
    Entry* found = entry(page);
    if (found == nullptr) return;  // only cached pages are listed
    Entry& e = *found;
    if (e.pinned) return;
    unlink_entry(e);
    if (Entry* tail = last_ != 0 ? entry(last_) : nullptr) {
        tail->next = page;
        e.prev = last_;
    } else {
        first_ = page;
    }
    e.next = 0;
    e.linked = true;
    last_ = page;
}

uint32_t PageCache::lru_next(uint32_t page) const {
    const Entry* e = entry(page);
    return e == nullptr ? 0 : e->next;
}

std::vector<uint32_t> PageCache::lru_order() const {
    std::vector<uint32_t> out;
    for (uint32_t p = first_; p != 0; p = lru_next(p)) out.push_back(p);
    return out;
}

void PageCache::clear() {
    entries_.clear();
    direct_.clear();
    first_ = last_ = 0;
}

}  // namespace quorvel
