// Page reads, page writes, the cache's eviction, the header on page 1 and checkpoints.
#include "pager/pager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "pager/compression/page_compression.h"
#include "pager/lock_file.h"

namespace quorvel {

uint64_t Pager::UndoMark::next() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Pager::Pager() = default;
Pager::Pager(Pager&&) noexcept = default;
Pager& Pager::operator=(Pager&&) noexcept = default;
Pager::~Pager() = default;

bool Pager::created_database() const { return lock_ && lock_->made_database(); }

Status Pager::needs_reopen_error() const {
    if (file_replaced_) return *file_replaced_;
    return EngineError::transaction("Storage requires reopen after an incomplete I/O recovery");
}


// ---- storage form -------------------------------------------------------------------------

Result<PageImage> Pager::decode_stored_page(uint16_t page_size, uint8_t compressed, uint32_t page, PageImage stored) {
    if (page < 2 || compressed != 1) return stored;
    QV_ASSIGN_OR_RETURN(PageImage plain, decompress_page(stored, page_size));
    if (plain.size() < page_size) plain.resize(page_size, 0);
    return plain;
}

Result<PageImage> Pager::decode_from_storage(uint32_t page, PageImage stored) {
    if (credentials_) {
        QV_ASSIGN_OR_RETURN(stored, decrypt_page(credentials_->key, page, stored));
    }
    return decode_stored_page(header_.page_size, header_.compressed, page, std::move(stored));
}

Result<PageImage> Pager::encode_for_storage(uint32_t page, std::span<const uint8_t> plain) {
    PageImage stored;
    if (page != 1 && header_.is_compressed()) {
        stored = compress_page(plain);
        if (stored.size() < header_.page_size) stored.resize(header_.page_size, 0);
    } else {
        stored.assign(plain.begin(), plain.end());
    }
    if (credentials_) {
        PageNonce nonce;
        platform::secure_random_or_abort(*platform_, nonce.data(), nonce.size());
        QV_ASSIGN_OR_RETURN(stored, seal_page(credentials_->key, page, nonce, stored));
    }
    return stored;
}

// ---- reads --------------------------------------------------------------------------------

Result<PageImage> Pager::read_page(uint32_t page) {
    if (needs_reopen()) return needs_reopen_error().error();
    if (page == 0 || page > header_.page_count) return EngineError::page_not_found(page);
    if (PageImage* cached = cache_.find(page)) {
        cache_.touch(page);
        return *cached;
    }
    QV_ASSIGN_OR_RETURN(PageImage plain, fetch_stored_page(page, make_room_for_read(page)));
    PageImage result = plain;
    cache_.put(page, std::move(plain));
    cache_.touch(page);
    evict_pages();
    return result;
}

Result<PageImage> Pager::fetch_stored_page(uint32_t page, PageImage buffer) {
    PageImage stored;
    const uint64_t offset = (static_cast<uint64_t>(page) - 1) * header_.page_size;
    if (std::optional<uint64_t> frame = wal_ ? wal_->newest_frame(page) : std::nullopt) {
        QV_ASSIGN_OR_RETURN(stored, wal_->frame_image(*frame, std::move(buffer)));
    } else if (has_local_file_) {
        // The read fills every byte or fails, so a recycled buffer needs no zero fill.
        stored = std::move(buffer);
        stored.resize(header_.page_size);
        QV_ASSIGN_OR_RETURN(size_t n, db_file_->read_at(offset, stored.data(), stored.size()));
        // The header counts the page, yet the file ends before it: the file was cut short.
        if (n != stored.size()) return EngineError::corrupted("Database file is shorter than its header says");
    } else if (remote_source_) {
        QV_ASSIGN_OR_RETURN(stored, remote_source_->read_at(offset, header_.page_size));
    } else {
        return EngineError::page_not_found(page);
    }
    return decode_from_storage(page, std::move(stored));
}

Result<PageImage*> Pager::page_for_access(uint32_t page) {
    if (page == 0 || page > header_.page_count) return EngineError::page_not_found(page);
    if (PageImage* cached = cache_.find_referenced(page)) return cached;
    // As read_page, without handing back a copy of the image just cached.
    if (needs_reopen()) return needs_reopen_error().error();
    QV_ASSIGN_OR_RETURN(PageImage plain, fetch_stored_page(page, make_room_for_read(page)));
    cache_.put(page, std::move(plain));
    cache_.touch(page);
    evict_pages();
    if (PageImage* cached = cache_.find(page)) return cached;
    // Nothing else could go, so the eviction took this very page: it is kept anyway.
    QV_ASSIGN_OR_RETURN(PageImage again, fetch_stored_page(page));
    return &cache_.put(page, std::move(again));
}

// ---- writes -------------------------------------------------------------------------------

Status Pager::write_page(uint32_t page, std::span<const uint8_t> data) {
    if (read_only_remote()) {
        return EngineError::corrupted(
            "Cannot write to read-only remote storage connection (HTTP Range reader is read-only)");
    }
    if (!has_local_file_ && remote_source_ && remote_writable_) {
        cache_.put(page, PageImage(data.begin(), data.end()));
        cache_.touch(page);
        return ok_status();
    }
    if (data.size() != header_.page_size) {
        return EngineError::corrupted(
            fmt::format("Invalid page data length: expected {}, got {}", header_.page_size, data.size()));
    }
    if (page == 0 || page > header_.page_count) return EngineError::page_not_found(page);
    PageImage* slot = cache_.find(page);
    if (slot != nullptr) {
        // A cached page (the usual case: a split rewrites pages it has just read) takes the new
        // bytes into its own buffer once its earlier image is recorded, sparing an allocation.
        // Recording a cached page reads nothing, so `data` is still as it was.
        QV_TRY(record_before_write(page, false));
        if (slot->data() != data.data()) slot->assign(data.begin(), data.end());
    } else {
        PageImage image(data.begin(), data.end());
        QV_TRY(record_before_write(page, false));
        slot = &cache_.put(page, std::move(image));
    }
    PageImage& cached = *slot;
    // A logged page 1 outside a transaction is a commit of its own and counts as one, so the
    // commit sequences of a log's images of page 1 follow each other from the file's own.
    if (page == 1 && !transaction_ && wal_) count_own_commit();
    if (page == 1) {
        auto h = FileHeader::from_pager(header_);
        std::memcpy(cached.data(), h.data(), h.size());
    }
    if (transaction_) {
        cache_.pin(page);
        transaction_->written_pages.insert(page);
        // A page new to the cache may have filled it.
        if (cache_.size() > cache_limit()) evict_pages();
        return ok_status();
    }
    // Outside a transaction every write is stored at once. The stored form is built before the
    // eviction run, which only drops images that storage already holds.
    QV_ASSIGN_OR_RETURN(PageImage stored, encode_for_storage(page, cached));
    cache_.touch(page);
    evict_pages();
    if (wal_) {
        QV_TRY(keep_log_with_file());
        QV_TRY(prepare_log_frame());
        QV_TRY(wal_->append_frame(page, std::move(stored), true, header_.page_count));
        note_commit_logged();
        if (wal_->frame_count() >= auto_checkpoint_frames_ || checkpoint_each_commit_) QV_TRY(checkpoint());
    } else if (has_local_file_) {
        QV_TRY(db_file_->write_at((static_cast<uint64_t>(page) - 1) * header_.page_size, stored.data(),
                                  stored.size()));
        QV_TRY(db_file_->sync());
    }
    return ok_status();
}

Status Pager::finish_edit(uint32_t page) {
    PageImage* image = cache_.find(page);
    if (!image) return EngineError::internal("edited page left the cache");
    if (page == 1) {
        auto h = FileHeader::from_pager(header_);
        std::memcpy(image->data(), h.data(), std::min(h.size(), image->size()));
    }
    if (transaction_) return ok_status();
    PageImage copy = *image;
    return write_page(page, copy);
}

PageImage Pager::make_room_for_read(uint32_t page) {
    // The same victims as the run after the insert would take (the new page goes in as the most
    // recently used one), taken first so that the read reuses a victim's buffer.
    PageImage spare;
    evict_down_to(1, &spare, page);
    return spare;
}

void Pager::evict_pages() { evict_down_to(0, nullptr); }

void Pager::note_evicted(uint32_t page) {
    ++evictions_;
    if (evicted_.empty()) {
        size_t n = 64;
        while (n < 2 * cache_limit()) n *= 2;
        evicted_.resize(n);
    }
    evicted_[(page * 0x9E3779B1u) & (evicted_.size() - 1)] = EvictedPage{page, evictions_};
}

bool Pager::recently_evicted(uint32_t page) const {
    if (evicted_.empty()) return false;
    const EvictedPage& e = evicted_[(page * 0x9E3779B1u) & (evicted_.size() - 1)];
    return e.page == page && evictions_ - e.at < cache_limit();
}

uint32_t Pager::reread_victim() {
    if (++reread_evictions_ % 2 == 0) {
        uint32_t front = cache_.lru_first();
        if (front == 1) front = cache_.lru_next(front);
        if (front != 0) {
            if (!cache_.take_reference(front)) return front;
            cache_.touch(front);
        }
    }
    // The few newest stay: a descent in progress may come back to them.
    constexpr int kRecentKept = 8;
    constexpr int kMostLooked = 64;
    int steps = 0;
    for (uint32_t p = cache_.lru_last(); p != 0 && steps < kMostLooked; p = cache_.lru_prev(p), ++steps) {
        if (steps < kRecentKept || p == 1 || cache_.is_referenced(p)) continue;
        return p;
    }
    return 0;
}

void Pager::evict_down_to(uint64_t room, PageImage* spare, uint32_t incoming) {
    // Without a local file the cache is where the pages live.
    if (!has_local_file_) return;
    const uint64_t limit = cache_limit();
    auto drop = [&](uint32_t victim) {
        if (spare && spare->capacity() == 0) {
            *spare = cache_.take(victim);
        } else {
            cache_.remove(victim);
        }
        note_evicted(victim);
    };
    if (incoming != 0 && cache_.size() + room > limit && recently_evicted(incoming)) {
        if (uint32_t victim = reread_victim()) drop(victim);
    }
    uint32_t p = cache_.lru_first();
    while (cache_.size() + room > limit) {
        // Page 1 stays. The open transaction's pages the log lacks are pinned off the list; once
        // they fill the cache they go to the log, and the walk starts over.
        if (p == 1) p = cache_.lru_next(p);
        if (p == 0) {
            if (!spill_written_pages()) break;
            p = cache_.lru_first();
            continue;
        }
        uint32_t next = cache_.lru_next(p);
        if (cache_.take_reference(p)) {
            // Used since the walk last passed it: to the back, and the walk wraps around to it.
            cache_.touch(p);
            p = next != 0 ? next : cache_.lru_first();
            continue;
        }
        drop(p);
        p = next;
    }
}

// ---- header -------------------------------------------------------------------------------

void Pager::write_file_header() {
    auto bytes = FileHeader::from_pager(header_);
    if (PageImage* page1 = cache_.find(1)) {
        std::memcpy(page1->data(), bytes.data(), std::min(bytes.size(), page1->size()));
        return;
    }
    PageImage image(header_.page_size, 0);
    std::memcpy(image.data(), bytes.data(), std::min(bytes.size(), image.size()));
    cache_.put(1, std::move(image));
}

Status Pager::write_header_page() {
    header_.crc32 = FileHeader::compute_crc(header_);
    QV_ASSIGN_OR_RETURN(PageImage page, read_page(1));
    auto bytes = FileHeader::from_pager(header_);
    std::memcpy(page.data(), bytes.data(), std::min(bytes.size(), page.size()));
    return write_page(1, page);
}

Status Pager::persist_header_page() {
    const PageImage* page1 = cache_.find(1);
    if (!page1) return EngineError::internal("page 1 is not cached");
    if (wal_) {
        count_own_commit();
        write_file_header();
    }
    if (wal_ || credentials_) {
        QV_ASSIGN_OR_RETURN(PageImage stored, encode_for_storage(1, *page1));
        if (wal_) {
            QV_TRY(prepare_log_frame());
            QV_TRY(wal_->append_frame(1, std::move(stored), true, header_.page_count));
            note_commit_logged();
            return ok_status();
        }
    }
    if (has_local_file_) {
        auto bytes = FileHeader::from_pager(header_);
        QV_TRY(db_file_->write_at(0, bytes.data(), bytes.size()));
        QV_TRY(db_file_->sync());
    }
    return ok_status();
}

// ---- checkpoints --------------------------------------------------------------------------

Result<uint64_t> Pager::checkpoint_wal() {
    if (!wal_) return uint64_t{0};
    Wal& wal = *wal_;
    if (wal.needs_reopen()) return EngineError::transaction("WAL requires reopen before checkpoint");
    if (!wal.frames().empty() && !wal.frames().back().is_commit()) {
        return EngineError::transaction("Cannot checkpoint an uncommitted WAL tail");
    }
    if (wal.frames().empty()) return uint64_t{0};
    QV_TRY(wal.check_committed_pages());
    if (has_local_file_) QV_TRY(check_file_unchanged());

    std::vector<uint32_t> pages = wal.page_index().pages();
    std::sort(pages.begin(), pages.end());
    const uint64_t ps = header_.page_size;
    if (has_local_file_) {
        // Pages with consecutive numbers go out in one write, and the device starts on each run
        // while the next is handed over, so the sync below finds little left to do.
        std::vector<std::span<const uint8_t>> run;
        run.reserve(std::min<size_t>(pages.size(), kCheckpointRunBytes / ps + 1));
        uint32_t first = 0;
        auto write_run = [&]() -> Status {
            if (run.empty()) return ok_status();
            const uint64_t at = (static_cast<uint64_t>(first) - 1) * ps;
            QV_TRY(db_file_->write_parts_at(at, run));
            db_file_->start_writeback(at, run.size() * ps);
            run.clear();
            return ok_status();
        };
        // The run's images, read back from the log; their buffers serve the next runs.
        std::vector<PageImage> images;
        images.reserve(run.capacity());  // the run's spans point into it
        for (uint32_t page : pages) {
            if (!run.empty() && (page != first + run.size() || run.size() * ps >= kCheckpointRunBytes)) {
                QV_TRY(write_run());
            }
            if (run.empty()) first = page;
            if (images.size() == run.size()) images.emplace_back();
            QV_ASSIGN_OR_RETURN(images[run.size()], wal.frame_image(*wal.page_index().find(page), std::move(images[run.size()])));
            // Page 1 is stored with its header plain, and is written first: once a write has
            // begun the file may hold its header or the earlier one, both this pager's.
            if (page == 1 && images[run.size()].size() >= kFileHeaderSize) {
                file_header_written_.emplace();
                std::copy_n(images[run.size()].begin(), kFileHeaderSize, file_header_written_->begin());
            }
            run.emplace_back(images[run.size()]);
        }
        QV_TRY(write_run());
        // Every commit of the log is in the file now: it says so before the log is emptied (an
        // emptied log beside a file that says otherwise would read as commits gone missing), and
        // after every page (a kill while they are written leaves the header as the log holds it).
        std::array<uint8_t, kFileHeaderSize> now = file_header_written_ ? *file_header_written_ : file_header_bytes_;
        if (header_says_held(now)) {
            set_header_writer_state(now, kClosedState);
            QV_TRY(db_file_->write_at(kWriterStateOffset, kClosedState.data(), kClosedState.size()));
            file_header_written_ = now;
        }
        QV_TRY(db_file_->sync());
        if (file_header_written_) file_header_bytes_ = *std::exchange(file_header_written_, std::nullopt);
    } else {
        for (uint32_t page : pages) {
            if (cache_.contains(page)) continue;
            // The in-memory database's cache becomes the only home of the page; it holds plain
            // images, so the logged form is decoded first.
            QV_ASSIGN_OR_RETURN(PageImage stored, wal.frame_image(*wal.page_index().find(page)));
            QV_ASSIGN_OR_RETURN(PageImage plain, decode_from_storage(page, std::move(stored)));
            cache_.put(page, std::move(plain));
        }
    }
    QV_TRY(wal.reset_after_checkpoint());
    // An open transaction has logged nothing yet (a logged one leaves an uncommitted tail, refused
    // above), so its marks now point at the empty log; left as they were, a failed commit would
    // cut back to a length its own frames had filled.
    if (transaction_) {
        transaction_->wal_frames_at_begin = 0;
        for (SavepointState& s : savepoints_) s.wal_frames_at_savepoint = 0;
    }
    return static_cast<uint64_t>(pages.size());
}

Result<uint64_t> Pager::checkpoint() {
    QV_TRY(keep_log_with_file());
    return checkpoint_wal();
}

Status Pager::checkpoint_for_close() {
    if (!wal_ || !has_local_file_) return ok_status();
    Status st = transaction_ ? rollback() : ok_status();
    // The log goes along to the file's name first, so the words below name where both stand.
    if (st.ok() && wal_->frame_count() != 0) st = keep_log_with_file();
    if (st.ok()) {
        Result<uint64_t> copied = checkpoint_wal();
        if (!copied.ok()) st = std::move(copied).error();
    }
    if (st.ok() || wal_->frame_count() == 0) return st;
    // Those words name the log and where its commits belong already.
    if (file_gone_) return st;
    const std::string wal_path = platform::database_log_path(path_);
    const std::string keep = fmt::format("keep {} with {}", platform::file_name_of(wal_path), platform::file_name_of(path_));
    if (file_replaced_) {
        return EngineError::sentence(
            EngineError::Kind::Io,
            fmt::format("The log {} was not written into {}: {}; {} only if that is the file it belongs to, "
                        "else the next open sets the log aside",
                        wal_path, path_, file_replaced_->message(), keep));
    }
    return EngineError::sentence(EngineError::Kind::Io,
                                 fmt::format("The log {} could not be written into {} ({}); nothing is lost: {}, "
                                             "the next open replays it",
                                             wal_path, path_, st.error().message(), keep));
}

Status Pager::start_log() {
    if (has_local_file_) {
        if (!std::equal(header_.writer_mark.begin(), header_.writer_mark.begin() + kWriterMarkRandomBytes,
                        file_header_bytes_.begin() + kWriterMarkOffset)) {
            QV_TRY(check_file_unchanged());
            file_checked_at_log_start_ = true;
            // Only the mark changes: it lies outside the checksum and the sealed part of page 1.
            // The log holds no commit yet, so the file says it is closed until one is in.
            std::array<uint8_t, kFileHeaderSize> marked = file_header_bytes_;
            std::copy(header_.writer_mark.begin(), header_.writer_mark.end(), marked.begin() + kWriterMarkOffset);
            set_header_writer_state(marked, kClosedState);
            file_header_written_ = marked;
            QV_TRY(db_file_->write_at(kWriterMarkOffset, marked.data() + kWriterMarkOffset, kWriterMarkBytes));
            file_header_bytes_ = marked;
            file_header_written_.reset();
            QV_TRY(db_file_->sync());
        }
    }
    return wal_->take_marked_salts();
}

void Pager::note_commit_logged() {
    if (!has_local_file_ || !wal_ || !wal_->has_file() || header_says_held(file_header_bytes_)) return;
    if (file_header_written_ || file_replaced_) return;
    // Once a log: a file copied over the held one meanwhile is not to be marked (the next
    // checkpoint refuses to write into it). The log's start looked already when it wrote the mark.
    if (!std::exchange(file_checked_at_log_start_, false) && !check_file_unchanged().ok()) return;
    // No sync: the commit is durable in the log already, and a kill leaves this write in the
    // file. Lost to a power cut, it leaves the file saying closed, as before this state existed.
    std::array<uint8_t, kFileHeaderSize> held = file_header_bytes_;
    set_header_writer_state(held, kHeldState);
    file_header_written_ = held;
    if (!db_file_->write_at(kWriterStateOffset, kHeldState.data(), kHeldState.size()).ok()) return;
    file_header_bytes_ = held;
    file_header_written_.reset();
}

Status Pager::check_file_unchanged() {
    if (file_replaced_) return *file_replaced_;
    std::array<uint8_t, kFileHeaderSize> on_disk{};
    QV_ASSIGN_OR_RETURN(size_t n, db_file_->read_at(0, on_disk.data(), on_disk.size()));
    bool same = n == on_disk.size() && (on_disk == file_header_bytes_ || on_disk == file_header_written_);
    if (same) {
        // A file moved to the name meanwhile leaves this handle on the old one, out of sight. A
        // name that holds no file any more (the file, a folder above it or a link's target was
        // renamed) leaves the handle on this very file: the work goes on in it, under its new name,
        // unless no name leads to it at all (deleted, or moved to another drive).
        auto named = platform_->file_id(path_);
        if (!named.ok() || !(*named == file_id_)) {
            if (held_file_is_gone(*db_file_)) {
                file_gone_ = true;
                file_replaced_ = file_gone_error();
                return *file_replaced_;
            }
            same = !named.ok();
        }
    }
    if (same) {
        // What the file holds is known again, whichever of the two it was.
        file_header_bytes_ = on_disk;
        file_header_written_.reset();
        return ok_status();
    }
    file_replaced_ = EngineError::sentence(
        EngineError::Kind::Io,
        fmt::format("The database file {} is no longer the one this program opened (another program replaced "
                    "or changed it while it was open), so nothing more is written into it",
                    path_));
    return *file_replaced_;
}

Status Pager::keep_log_with_file() {
    if (!has_local_file_ || !wal_ || !wal_->has_file()) return ok_status();
    if (file_replaced_) return *file_replaced_;
    auto log_id = wal_->file_id();
    if (!log_id.ok()) return ok_status();
    HeldFilesVerdict verdict = judge_held_files(*platform_, *db_file_, file_id_, path_, *log_id, *lock_);
    switch (verdict.kind) {
        case HeldFilesVerdict::Kind::InPlace:
            // The file's own name (again, or its new one, the log beside it).
            if (!verdict.path.empty()) path_ = std::move(verdict.path);
            checkpoint_each_commit_ = false;
            return ok_status();
        case HeldFilesVerdict::Kind::LogTakenAway:
            // The file moved too: the new log is begun beside its new name.
            if (!verdict.path.empty()) path_ = std::move(verdict.path);
            return take_log_back();
        case HeldFilesVerdict::Kind::FileGone:
            file_gone_ = true;
            file_replaced_ = file_gone_error();
            return *file_replaced_;
        case HeldFilesVerdict::Kind::LogCannotFollow:
            break;
    }
    if (!platform_->file_id(path_).ok()) {
        checkpoint_each_commit_ = true;
        return ok_status();
    }
    // Another file has the old name, beside which the log stays: a commit logged there would be
    // that file's to set aside.
    auto now = db_file_->current_path();
    const std::string log_path = platform::database_log_path(path_);
    file_replaced_ = EngineError::sentence(
        EngineError::Kind::Io,
        fmt::format("The database file {} was renamed{} while this program held it, another file now has its old "
                    "name, and its log {} could not follow it (something stands at the log's new name, or the "
                    "system does not tell it), so nothing more is written: its commits since the last checkpoint "
                    "are in that log; to keep them, move the log beside the renamed file as NAME-wal (NAME being "
                    "its file name) before either file is opened",
                    path_, now.ok() ? " to " + *now : std::string(), log_path));
    return *file_replaced_;
}

Status Pager::take_log_back() {
    const std::string log_path = platform::database_log_path(path_);
    auto refuse = [&](const EngineError& why) -> Status {
        file_replaced_ = EngineError::sentence(
            EngineError::Kind::Io,
            fmt::format("The log {} of {} was renamed or removed while this program held the database, and {} ({}), "
                        "so nothing more is written; reopen the database",
                        log_path, path_,
                        wal_->frame_count() == 0 ? "every commit is in the file, but no new log could be begun there"
                                                 : "its last commits could not be written into the file",
                        why.message()));
        return *file_replaced_;
    };
    // This transaction's frames spilled into that log already: it cannot go on, but it alone is
    // refused; once it is rolled back, the next commit puts the earlier ones into the file.
    if (wal_->committed_frames() != wal_->frame_count()) {
        return EngineError::sentence(
            EngineError::Kind::Transaction,
            fmt::format("The log {} of {} was renamed or removed while this transaction was being written into it, "
                        "so it cannot be committed: roll it back; the next commit first writes every earlier commit "
                        "into the file",
                        log_path, path_));
    }
    // The frames are still readable through the held handle: every commit goes into the file
    // before anything more is written.
    Result<uint64_t> copied = checkpoint_wal();
    if (!copied.ok()) return refuse(copied.error());
    if (wal_->frame_count() != 0) return refuse(EngineError::internal("the log kept frames"));
    auto file = open_beside_file(*platform_, log_path, platform::OpenMode::CreateExclusive);
    if (!file.ok()) return refuse(file.error());
    match_database_permissions(*db_file_, **file);
    hold_log(**file);
    mark_log_writer(*db_file_, header_.identity, **file);
    Status moved = wal_->continue_in(std::move(file).value());
    if (!moved.ok()) return refuse(moved.error());
    platform::sync_folder_of(log_path);
    return ok_status();
}

EngineError Pager::file_gone_error() const {
    const std::string log_path = platform::database_log_path(path_);
    if (platform_->file_id(path_).ok()) {
        return EngineError::sentence(
            EngineError::Kind::Io,
            fmt::format("The database file {} was replaced by another file, or moved to another drive and back, while "
                        "this program held it (no name leads to the file it opened any more), so nothing more is "
                        "written into it: its commits since the last checkpoint are in its log {}, and the file now "
                        "at {} opens with them if it is the one that was moved back (else that open sets the log "
                        "aside)",
                        path_, log_path, path_));
    }
    return EngineError::sentence(
        EngineError::Kind::Io,
        fmt::format("The database file {} was deleted or moved to another drive while this program held it (no name "
                    "leads to the file it opened any more), so nothing more is written into it: its commits since "
                    "the last checkpoint are in its log {}, and the moved file opens with them once that log stands "
                    "beside it as NAME-wal (NAME being its file name)",
                    path_, log_path));
}

void Pager::count_own_commit() {
    if (header_.commit_sequence == UINT32_MAX) return;
    ++header_.commit_sequence;
    header_.crc32 = FileHeader::compute_crc(header_);
}

}  // namespace quorvel
