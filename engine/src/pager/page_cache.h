// The pager's page cache: plain page images by page number, with a least-recently-used list of
// the pages that may be evicted. A cached page need not be on the list (pages written by an open
// transaction, images placed by a header write or an in-memory checkpoint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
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
    PageCache() = default;
    // Moves keep the map's entries in place, so the page-number index stays valid; a copy would not.
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;
    PageCache(PageCache&&) = default;
    PageCache& operator=(PageCache&&) = default;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    bool contains(uint32_t page) const { return entry(page) != nullptr; }

    PageImage* find(uint32_t page) {
        Entry* e = entry(page);
        return e == nullptr ? nullptr : &e->image;
    }
    const PageImage* find(uint32_t page) const {
        const Entry* e = entry(page);
        return e == nullptr ? nullptr : &e->image;
    }

    // Inserts or replaces the image of `page`; a replaced page keeps its place on the list.
    // The returned reference stays valid until the page is removed.
    PageImage& put(uint32_t page, PageImage image);
    // Drops the page's image and its place on the list.
    void remove(uint32_t page);

    // Makes a cached page the most recently used one, adding it to the list when absent.
    void touch(uint32_t page);
    // Takes a page off the list (it stays cached).
    void unlink(uint32_t page);
    // A pinned page (written by the open transaction) is off the list and stays off it on touch,
    // so eviction runs never have to walk past it; unpin makes it listable again.
    void pin(uint32_t page);
    void unpin(uint32_t page);
    bool is_linked(uint32_t page) const;

    // Ends of the list and the walk from least to most recently used; 0 means none.
    uint32_t lru_first() const { return first_; }
    uint32_t lru_last() const { return last_; }
    uint32_t lru_next(uint32_t page) const;
    // The list, least recently used first.
    std::vector<uint32_t> lru_order() const;

    void clear();

private:
    struct Entry {
        PageImage image;
        uint32_t prev = 0;  // page numbers start at 1, so 0 marks "no neighbour"
        uint32_t next = 0;
        bool linked = false;
        bool pinned = false;
    };
    void unlink_entry(Entry& e);

    // Pages below kDirectPages are also found through `direct_`, indexed by page number, which
    // spares the hash lookup on the many accesses a row change makes; the map owns the entries.
    static constexpr uint32_t kDirectPages = uint32_t{1} << 20;
    Entry* entry(uint32_t page) const {
        if (page < direct_.size()) return direct_[page];
        if (page < kDirectPages) return nullptr;
        auto it = entries_.find(page);
        return it == entries_.end() ? nullptr : const_cast<Entry*>(&it->second);
    }

    std::unordered_map<uint32_t, Entry> entries_;
    // Every cached page below kDirectPages lies below its size and has its slot set.
    std::vector<Entry*> direct_;
    uint32_t first_ = 0;
    uint32_t last_ = 0;
};

}  // namespace quorvel
