// Transactions and named savepoints. A page a transaction writes stays pinned in the cache until
// COMMIT logs it, or until the pinned pages fill the cache of a file database: then the longest
// pinned go to the log as frames without the commit mark and may leave memory, to be read back from
// the log. A page the transaction logged already takes its own frame back, so the log holds each
// of its pages once. Earlier images are kept in memory, so a rollback reads only pages that left it.
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "pager/pager.h"
#include "traits/text.h"

namespace quorvel {

PageImage Pager::copy_image(const PageImage& source) {
    if (spare_images_.empty()) return source;
    PageImage image = std::move(spare_images_.back());
    spare_images_.pop_back();
    image.assign(source.begin(), source.end());
    return image;
}

void Pager::keep_spare(std::optional<PageImage>& image) {
    if (image && spare_images_.size() < kMaxSpareImages) spare_images_.push_back(std::move(*image));
}

void Pager::keep_spares(ImageMap& images) {
    for (auto& [page, image] : images) {
        if (spare_images_.size() >= kMaxSpareImages) return;
        keep_spare(image);
    }
}

// The recording rule, applied before a page of the open transaction changes: the page's image
// before the transaction first wrote it (none for a page it added), and before the newest
// savepoint did.
Status Pager::record_before_write(uint32_t page, bool mark_written) {
    if (!transaction_) return ok_status();
    SavepointState* newest = savepoints_.empty() ? nullptr : &savepoints_.back();
    if (transaction_->before_images.count(page) == 0) {
        std::optional<PageImage> earlier;
        if (const PageImage* cached = cache_.find(page)) {
            earlier = copy_image(*cached);
        } else if (page <= transaction_->page_count_at_begin) {
            QV_ASSIGN_OR_RETURN(earlier, read_page(page));
        }
        if (newest && newest->prior_images.count(page) == 0) {
            newest->prior_images.emplace(page, earlier ? std::optional<PageImage>(copy_image(*earlier)) : std::nullopt);
        }
        transaction_->before_images.emplace(page, std::move(earlier));
    } else if (newest && newest->prior_images.count(page) == 0) {
        std::optional<PageImage> prior;
        if (const PageImage* cached = cache_.find(page)) {
            prior = copy_image(*cached);
        } else if (page <= newest->header_at_savepoint.page_count) {
            // Spilled to the log and dropped from the cache since the transaction wrote it.
            QV_ASSIGN_OR_RETURN(prior, fetch_stored_page(page));
        }
        newest->prior_images.emplace(page, std::move(prior));
    }
    if (mark_written) transaction_->written_pages.insert(page);
    cache_.pin(page);
    return ok_status();
}

void Pager::record_held_page(uint32_t page, const PageImage& image) {
    if (savepoints_.empty()) return;
    auto [at, added] = savepoints_.back().prior_images.try_emplace(page);
    if (added) at->second = copy_image(image);
}

Status Pager::record_ranges_before_write(uint32_t page, const PageImage& image, std::span<const PageRange> ranges,
                                         bool held) {
    // Page 1 also carries the file header, which the rollbacks restore their own way; a page the
    // transaction first touches here needs its whole before-image anyway.
    if (!transaction_ || savepoints_.empty() || page == 1 ||
        (!held && transaction_->before_images.count(page) == 0)) {
        return record_before_write(page, true);
    }
    SavepointState& newest = savepoints_.back();
    // A statement's savepoint mostly holds no whole images at all.
    if (newest.prior_images.empty() || newest.prior_images.count(page) == 0) {
        size_t total = 0;
        for (const PageRange& r : ranges) {
            if (r.offset > image.size() || r.length > image.size() - r.offset) return record_before_write(page, true);
            total += r.length;
        }
        size_t at = newest.prior_bytes.size();
        newest.prior_bytes.resize(at + total);
        for (const PageRange& r : ranges) {
            if (r.length == 0) continue;
            newest.prior_ranges.push_back(RangeUndo{page, r.offset, r.length, at});
            std::memcpy(newest.prior_bytes.data() + at, image.data() + r.offset, r.length);
            at += r.length;
        }
    }
    // A held page is written and pinned already.
    if (!held) {
        transaction_->written_pages.insert(page);
        cache_.pin(page);
    }
    return ok_status();
}

void Pager::undo_ranges(const SavepointState& savepoint) {
    for (size_t i = savepoint.prior_ranges.size(); i > 0; --i) {
        const RangeUndo& r = savepoint.prior_ranges[i - 1];
        // The transaction's pages changed since the savepoint are pinned in the cache.
        PageImage* image = cache_.find(r.page);
        if (image == nullptr || r.offset + r.length > image->size()) continue;
        std::memcpy(image->data() + r.offset, savepoint.prior_bytes.data() + r.at, r.length);
    }
}

Status Pager::begin() {
    if (needs_reopen()) return needs_reopen_error();
    if (read_only_remote()) return EngineError::corrupted("Cannot mutate a read-only remote storage connection");
    if (transaction_) return EngineError::transaction("Transaction already in progress");
    TransactionState t;
    t.wal_frames_at_begin = wal_ ? wal_->frame_count() : 0;
    t.header_at_begin = header_;
    t.page_count_at_begin = header_.page_count;
    transaction_ = std::move(t);
    return ok_status();
}

Status Pager::commit() {
    if (!transaction_) return EngineError::transaction("No active transaction to commit");
    TransactionState& t = *transaction_;
    if (t.header_at_begin.commit_sequence == 0xFFFFFFFFu) return EngineError::transaction("Commit sequence exhausted");
    header_.commit_sequence = t.header_at_begin.commit_sequence + 1;
    write_file_header();
    t.written_pages.insert(1);
    cache_.pin(1);

    // The pages still pinned are the ones the log lacks; a spilled page that did not change
    // again is in the log already.
    std::vector<uint32_t> pages;
    pages.reserve(t.written_pages.size());
    for (uint32_t p : t.written_pages) {
        if (p <= header_.page_count && cache_.is_pinned(p)) pages.push_back(p);
    }
    std::sort(pages.begin(), pages.end());

    if (wal_) {
        QV_TRY(keep_log_with_file());
        // Pages spilled earlier and changed since take their own frames back; the rest are
        // appended, the last of them (page 1 at least, never spilled) as the commit frame.
        std::stable_partition(pages.begin(), pages.end(), [&](uint32_t p) { return own_frame(p).has_value(); });
        const uint64_t first_frame = wal_->frame_count();
        const bool plain = !credentials_ && !header_.is_compressed();
        Status failed = ok_status();
        for (size_t i = 0; i < pages.size() && failed.ok(); ++i) {
            failed = append_page_frame(pages[i], plain, i + 1 == pages.size());
        }
        if (!failed.ok()) {
            // Frames spilled earlier stay: the transaction goes on and may still need them.
            QV_TRY(wal_->truncate(first_frame));
            return failed;
        }
        note_commit_logged();
    }

    // The transaction's pages were kept off the recency list while it ran; now that storage
    // holds them they join it, so the cache can shed them like any other stored page.
    for (const auto& [p, image] : t.before_images) cache_.unpin(p);
    for (uint32_t p : t.written_pages) cache_.unpin(p);
    keep_spares(t.before_images);
    transaction_.reset();
    savepoints_.clear();
    for (uint32_t p : pages) cache_.touch(p);
    if (wal_ && (wal_->frame_count() >= auto_checkpoint_frames_ || checkpoint_each_commit_)) {
        // The commit is durable in the log already; a failed checkpoint leaves the frames there.
        (void)checkpoint_wal();
    }
    evict_pages();
    return ok_status();
}

std::optional<uint64_t> Pager::own_frame(uint32_t page) const {
    if (!transaction_ || !wal_) return std::nullopt;
    std::optional<uint64_t> frame = wal_->newest_frame(page);
    if (!frame || *frame < transaction_->wal_frames_at_begin || *frame < wal_->committed_frames()) return std::nullopt;
    return frame;
}

Status Pager::append_page_frame(uint32_t page, bool plain, bool commit) {
    QV_TRY(prepare_log_frame());
    const PageImage& cached = *cache_.find(page);
    // A page this transaction logged already gets its frame rewritten: the log holds each page
    // of a transaction once. A savepoint does not need that frame kept: every page changed since
    // it began has its earlier image or bytes in memory (see unwind_savepoints).
    constexpr uint64_t kAppend = UINT64_MAX;
    const uint64_t own = commit ? kAppend : own_frame(page).value_or(kAppend);
    // A plain page of a file log goes from the cache straight into the log's write buffer.
    if (plain && page != 1 && wal_->has_file()) {
        const std::span<const uint8_t> image(cached);
        return own != kAppend ? wal_->rewrite_frame(own, image)
                              : wal_->append_frame(page, image, commit, header_.page_count);
    }
    QV_ASSIGN_OR_RETURN(PageImage stored, encode_for_storage(page, cached));
    if (own != kAppend) return wal_->rewrite_frame(own, std::move(stored));
    return wal_->append_frame(page, std::move(stored), commit, header_.page_count);
}

bool Pager::spill_written_pages() {
    if (!transaction_ || spill_held_ || !has_local_file_ || !wal_ || !wal_->has_file()) return false;
    // The pages pinned longest ago go first, an eighth of the cache at a time: the rest stay in
    // memory, where the pages changed again soon (a tree's right edge under a load in key order)
    // take no log write until a later spill or COMMIT.
    const size_t batch = static_cast<size_t>(std::max<uint64_t>(1, cache_limit() / 8));
    std::vector<uint32_t> pages;
    for (uint32_t p = cache_.pinned_first(); p != 0 && pages.size() < batch; p = cache_.pinned_next(p)) {
        // Page 1 carries the header the commit writes last; it stays.
        if (p != 1 && p <= header_.page_count && transaction_->written_pages.count(p) != 0) pages.push_back(p);
    }
    if (pages.empty()) return false;
    std::sort(pages.begin(), pages.end());
    const bool plain = !credentials_ && !header_.is_compressed();
    const uint64_t first_frame = wal_->frame_count();
    for (uint32_t p : pages) {
        if (!append_page_frame(p, plain, false).ok()) {
            // The pages stay pinned; the cache grows past its limit, and the next commit or
            // rollback meets the log's failure.
            (void)wal_->truncate(first_frame);
            return false;
        }
    }
    // They are the next to leave memory, unless used since they were pinned (an upper tree page
    // every insert reads): the eviction walk gives those another round.
    for (uint32_t p : pages) {
        cache_.unpin(p);
        cache_.demote(p);
    }
    return true;
}

void Pager::restore_images(const ImageMap& images) {
    for (const auto& [page, image] : images) {
        if (!image) {
            cache_.remove(page);
        } else {
            cache_.put(page, *image);
            // A page still held by the open transaction (rollback to a savepoint) is pinned: the
            // log, if it holds the page, holds a later image.
            if (transaction_) {
                cache_.pin(page);
            } else {
                cache_.unpin(page);
                cache_.touch(page);
            }
        }
    }
}

Status Pager::rollback() {
    if (!transaction_) return EngineError::transaction("No active transaction to rollback");
    TransactionState t = std::move(*transaction_);
    transaction_.reset();
    savepoints_.clear();
    undo_mark_.renew();
    restore_images(t.before_images);
    header_ = t.header_at_begin;
    write_file_header();
    if (wal_) QV_TRY(wal_->truncate(t.wal_frames_at_begin));
    return ok_status();
}

Status Pager::savepoint(std::string_view name) {
    if (!transaction_) QV_TRY(begin());
    // The storage of the last released savepoint is reused: most statements in a transaction
    // open and release one.
    SavepointState s = std::move(spare_savepoint_);
    s.name.assign(name);
    s.wal_frames_at_savepoint = wal_ ? wal_->frame_count() : 0;
    s.header_at_savepoint = header_;
    savepoints_.push_back(std::move(s));
    return ok_status();
}

int Pager::find_savepoint(std::string_view name) const {
    if (!transaction_) return -1;
    for (size_t i = savepoints_.size(); i > 0; --i) {
        const std::string& held = savepoints_[i - 1].name;
        if (held == name || ascii_iequals(held, name)) return static_cast<int>(i - 1);
    }
    return -1;
}

Status Pager::release_savepoint(std::string_view name) {
    int k = find_savepoint(name);
    if (k < 0) return EngineError::transaction(fmt::format("Savepoint '{}' does not exist", name));
    const size_t pos = static_cast<size_t>(k);
    if (pos > 0) {
        SavepointState& parent = savepoints_[pos - 1];
        ImageMap& into = parent.prior_images;
        for (size_t i = pos; i < savepoints_.size(); ++i) {
            SavepointState& child = savepoints_[i];
            // A page the parent already holds an image of needs none of the later ranges; the
            // others' ranges come before any image the child hands over, as the rule wants.
            for (const RangeUndo& r : child.prior_ranges) {
                if (into.count(r.page) != 0) continue;
                parent.prior_ranges.push_back(RangeUndo{r.page, r.offset, r.length, parent.prior_bytes.size()});
                parent.prior_bytes.insert(parent.prior_bytes.end(),
                                          child.prior_bytes.begin() + static_cast<ptrdiff_t>(r.at),
                                          child.prior_bytes.begin() + static_cast<ptrdiff_t>(r.at + r.length));
            }
            for (auto& [page, image] : child.prior_images) {
                if (!into.try_emplace(page, std::move(image)).second) keep_spare(image);
            }
        }
    } else {
        for (SavepointState& s : savepoints_) keep_spares(s.prior_images);
    }
    spare_savepoint_ = std::move(savepoints_.back());
    // Emptied here, so a reuse starts empty; a table grown by a large statement is not kept.
    if (spare_savepoint_.prior_images.bucket_count() > 512) {
        spare_savepoint_.prior_images = ImageMap();
    } else {
        spare_savepoint_.prior_images.clear();
    }
    spare_savepoint_.prior_ranges.clear();
    if (spare_savepoint_.prior_bytes.capacity() > (size_t{1} << 20)) {
        spare_savepoint_.prior_bytes = std::vector<uint8_t>();
    } else {
        spare_savepoint_.prior_bytes.clear();
    }
    savepoints_.resize(pos);
    return ok_status();
}

Status Pager::rollback_to_savepoint(std::string_view name) {
    int k = find_savepoint(name);
    if (k < 0) return EngineError::transaction(fmt::format("Savepoint '{}' does not exist", name));
    const size_t pos = static_cast<size_t>(k);
    // Nothing may go to the log while it is cut back, or the cut would take it away again.
    spill_held_ = true;
    Status st = unwind_savepoints(pos);
    spill_held_ = false;
    QV_TRY(std::move(st));
    QV_TRY(savepoint(name));
    evict_pages();
    return ok_status();
}

Status Pager::unwind_savepoints(size_t pos) {
    undo_mark_.renew();
    // A page logged since the savepoint has its newest image in frames the rollback cuts off:
    // it is read back and pinned first. Its image is the one before the savepoint unless a prior
    // image or ranges below restore that.
    if (wal_) {
        const uint64_t mark = savepoints_[pos].wal_frames_at_savepoint;
        for (uint64_t i = mark; i < wal_->frame_count(); ++i) {
            const uint32_t page = wal_->frames()[i].page_number;
            if (cache_.is_pinned(page)) continue;
            QV_TRY(page_for_access(page));
            cache_.pin(page);
        }
    }
    // Ranged edits are undone on the page's current image. A page spilled since its edit may
    // have had a frame from before the savepoint rewritten, which the cut below keeps: its
    // current image is read back and pinned too.
    for (size_t i = pos; i < savepoints_.size(); ++i) {
        for (const RangeUndo& r : savepoints_[i].prior_ranges) {
            if (r.page > header_.page_count || cache_.is_pinned(r.page)) continue;
            QV_TRY(page_for_access(r.page));
            cache_.pin(r.page);
        }
    }
    while (savepoints_.size() > pos) {
        SavepointState s = std::move(savepoints_.back());
        savepoints_.pop_back();
        restore_images(s.prior_images);
        undo_ranges(s);
        header_ = s.header_at_savepoint;
        write_file_header();
        if (wal_) QV_TRY(wal_->truncate(s.wal_frames_at_savepoint));
    }
    return ok_status();
}

}  // namespace quorvel
