// Page allocation and the freelist: a chain of trunk pages, each listing free page numbers.
// Trunk layout: next trunk (u32), slot count (u32), then the slots (u32 each).
#include <fmt/format.h>

#include "coding/fixed.h"
#include "pager/pager.h"

namespace quorvel {

namespace {

// Slots a trunk can describe at all, and the slots it takes before the cipher's page tail.
uint32_t trunk_capacity(uint32_t page_size) { return (page_size - 8) / 4; }
uint32_t trunk_fill_limit(uint32_t page_size) { return (page_size - 48) / 4; }

}  // namespace

Result<uint32_t> Pager::allocate_page() {
    if (read_only_remote()) return EngineError::corrupted("Cannot allocate pages on read-only remote storage connection");
    uint32_t page = 0;
    bool from_freelist = false;
    if (header_.freelist_head != 0 && header_.freelist_count != 0) {
        const uint32_t head = header_.freelist_head;
        if (head == 1) return EngineError::corrupted("Freelist refers to page 1");
        QV_ASSIGN_OR_RETURN(PageImage trunk, read_page(head));
        if (trunk.size() < 8) return EngineError::corrupted("Freelist trunk page is truncated");
        const uint32_t count = load_u32_le(trunk.data() + 4);
        if (count == 0) {
            page = head;
            header_.freelist_head = load_u32_le(trunk.data());
        } else {
            if (count > trunk_capacity(header_.page_size) || 8 + 4 * static_cast<uint64_t>(count) > trunk.size()) {
                return EngineError::corrupted("Freelist slot count exceeds page capacity");
            }
            page = load_u32_le(trunk.data() + 8 + 4 * (count - 1));
            if (page == 1) return EngineError::corrupted("Freelist refers to page 1");
            store_u32_le(trunk.data() + 4, count - 1);
            QV_TRY(write_page(head, trunk));
        }
        if (header_.freelist_count > 0) header_.freelist_count -= 1;
        from_freelist = true;
        QV_TRY(read_page(page));
    } else {
        if (header_.page_count == 0xFFFFFFFFu) return EngineError::corrupted("Database page count exhausted");
        header_.page_count += 1;
        page = header_.page_count;
    }

    // A page from the freelist was just read into the cache, so its earlier image is the cached
    // one; a new page has none.
    QV_TRY(record_before_write(page, false));

    PageImage zero(header_.page_size, 0);
    if (!from_freelist) {
        if (!has_local_file_ && remote_source_ && remote_writable_) {
            cache_.put(page, std::move(zero));
            write_file_header();
            return page;
        }
        if (!transaction_ && !wal_ && has_local_file_) {
            QV_TRY(db_file_->write_at((static_cast<uint64_t>(page) - 1) * header_.page_size, zero.data(), zero.size()));
            QV_TRY(db_file_->sync());
        }
    }
    // Room is made first: a spill it causes must not log the blank page just to log it again
    // when it is written.
    evict_down_to(1, nullptr);
    cache_.put(page, std::move(zero));
    if (transaction_) {
        cache_.pin(page);
    } else {
        cache_.touch(page);
    }
    write_file_header();
    if (transaction_) {
        transaction_->written_pages.insert(1);
        transaction_->written_pages.insert(page);
    } else {
        QV_TRY(persist_header_page());
    }
    return page;
}

Status Pager::free_page(uint32_t page) {
    if (page <= 1 || page > header_.page_count) {
        return EngineError::corrupted(fmt::format("Invalid page {} to free", page));
    }
    const uint32_t ps = header_.page_size;
    if (header_.freelist_head == 0) {
        PageImage trunk(ps, 0);
        QV_TRY(write_page(page, trunk));
        header_.freelist_head = page;
        header_.freelist_count = 1;
    } else {
        if (header_.freelist_head == 1) return EngineError::corrupted("Freelist refers to page 1");
        QV_ASSIGN_OR_RETURN(PageImage trunk, read_page(header_.freelist_head));
        if (trunk.size() < 8) return EngineError::corrupted("Freelist trunk page is truncated");
        const uint32_t count = load_u32_le(trunk.data() + 4);
        if (count >= trunk_fill_limit(ps)) {
            // Full (or claiming more than it may hold): the freed page starts a new first trunk.
            PageImage fresh(ps, 0);
            store_u32_le(fresh.data(), header_.freelist_head);
            QV_TRY(write_page(page, fresh));
            header_.freelist_head = page;
        } else {
            if (8 + 4 * static_cast<uint64_t>(count) + 4 > trunk.size()) {
                return EngineError::corrupted("Freelist slot count exceeds page capacity");
            }
            store_u32_le(trunk.data() + 8 + 4 * count, page);
            store_u32_le(trunk.data() + 4, count + 1);
            QV_TRY(write_page(header_.freelist_head, trunk));
        }
        header_.freelist_count += 1;
    }
    write_file_header();
    // Outside a transaction the freelist would be lost at the next open unless page 1 follows.
    if (!transaction_) QV_TRY(persist_header_page());
    return ok_status();
}

}  // namespace quorvel
