// The page store of one database: page reads and writes through a page cache, transactions with
// savepoints, page allocation, and the write-ahead log. A file-backed pager keeps the database
// file, its log and a lock file; an in-memory pager keeps its pages in the cache and its log in
// memory, and never evicts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/page_cipher.h"
#include "pager/file_header.h"
#include "pager/log_place.h"
#include "pager/page_cache.h"
#include "pager/wal/wal.h"
#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

// A read-only supplier of stored page bytes, usable in place of a database file.
class RemotePageSource {
public:
    virtual ~RemotePageSource() = default;
    // Exactly `length` stored bytes at `offset`, or an error.
    virtual Result<PageImage> read_at(uint64_t offset, size_t length) = 0;
};

using ImageMap = std::unordered_map<uint32_t, std::optional<PageImage>>;

// The open transaction. An absent image means the page did not exist when it was recorded.
// Every written page has a before-image entry. A cached page is pinned while the transaction
// holds it that way and the log lacks its image (the page edits rely on it to skip both lookups);
// a written page the log holds, spilled there, is unpinned and may leave the cache.
struct TransactionState {
    ImageMap before_images;
    std::unordered_set<uint32_t> written_pages;
    uint64_t wal_frames_at_begin = 0;
    FileHeader header_at_begin;
    uint32_t page_count_at_begin = 0;
};

// The earlier bytes of a range an in-place edit changed: `length` bytes kept at `at` in the
// savepoint's prior_bytes.
struct RangeUndo {
    uint32_t page = 0;
    size_t offset = 0;
    size_t length = 0;
    size_t at = 0;
};

struct SavepointState {
    std::string name;
    ImageMap prior_images;
    // Pages the transaction held before the savepoint and then changed by ranged edits, oldest
    // first. A page's ranges are recorded only while it has no prior image here, so a rollback
    // restores the prior images and then undoes the ranges newest first.
    std::vector<RangeUndo> prior_ranges;
    std::vector<uint8_t> prior_bytes;
    uint64_t wal_frames_at_savepoint = 0;
    FileHeader header_at_savepoint;
};

class LockFileGuard;

// The name an open would set the log at `wal_path` aside as now, were it not its file's.
std::string next_set_aside_name(const std::string& wal_path);

// Refuses a page size the page cipher cannot seal when the database is to be encrypted: the
// cipher works on pages of kEncryptedPageSize bytes only.
Status check_page_size_for_credentials(uint32_t page_size, bool encrypted);

class Pager {
public:
    static constexpr uint64_t kDefaultCachePages = 256;
    static constexpr uint64_t kDefaultAutoCheckpointFrames = 1000;

    // Opens or creates a database file with its log and lock file. `page_size` applies to a new
    // file only; `cache_pages` 0 means 256.
    static Result<Pager> open(const std::string& path, uint16_t page_size, uint64_t cache_pages,
                              std::optional<EncryptionCredentials> credentials,
                              platform::Platform& platform = platform::default_platform());
    // A database whose pages live in the page cache and whose log lives in memory.
    static Result<Pager> open_in_memory(uint16_t page_size, uint64_t cache_pages,
                                        std::optional<EncryptionCredentials> credentials);
    // An in-memory database holding the pages of `image`, the bytes of a database file: it
    // opens as Pager::open would open a file of exactly those bytes with no log (an empty image
    // is a new database), and every page up to the header's count is read and decoded first,
    // so a damaged image is refused here. Bytes past the last page are ignored.
    static Result<Pager> open_image(std::span<const uint8_t> image, uint64_t cache_pages,
                                    std::optional<EncryptionCredentials> credentials);
    // Checks a database file and its log before open touches them: nothing for a database still
    // to be made, else the header the database has (from the file, or from a committed page 1
    // in the log when the file's header is damaged).
    static Result<std::optional<FileHeader>> recover_files(const std::string& path,
                                                           platform::Platform& platform);

    Pager(Pager&&) noexcept;
    Pager& operator=(Pager&&) noexcept;
    ~Pager();

    // ---- pages ----
    Result<PageImage> read_page(uint32_t page);
    Status write_page(uint32_t page, std::span<const uint8_t> data);
    void evict_pages();
    static Result<PageImage> decode_stored_page(uint16_t page_size, uint8_t compressed, uint32_t page,
                                                PageImage stored);

    // The cached image of a page, read in place (loaded when absent). It stays the page's image
    // while cache_changes() stands and nothing writes the page; a reader that goes back to the
    // pager in between looks the page up again once the count has moved.
    Result<const PageImage*> page_in_place(uint32_t page) {
        if (PageImage* cached = cached_page(page)) return cached;
        auto img = page_for_access(page);
        if (!img.ok()) return std::move(img).error();
        return *img;
    }
    uint64_t cache_changes() const { return cache_.image_changes(); }

    // Runs `step` on the cached image of a page without copying it; `step` takes a
    // std::span<const uint8_t> and returns a Result or Status, which becomes the result.
    template <typename Step>
    auto view_page(uint32_t page, Step&& step) -> decltype(step(std::span<const uint8_t>())) {
        if (PageImage* cached = cached_page(page)) return step(std::span<const uint8_t>(*cached));
        auto img = page_for_access(page);
        if (!img.ok()) return std::move(img).error();
        return step(std::span<const uint8_t>(**img));
    }
    // Runs `edit` on the cached image in place (a std::span<uint8_t>); inside a transaction the
    // page is recorded first, outside one a successful edit is written through at once.
    template <typename Edit>
    auto edit_page(uint32_t page, Edit&& edit) -> decltype(edit(std::span<uint8_t>())) {
        return edit_recorded(
            page,
            [&](const PageImage& image, bool held) -> Status {
                if (!held) return record_before_write(page, true);
                record_held_page(page, image);
                return ok_status();
            },
            std::forward<Edit>(edit));
    }

    // edit_page for an edit that changes only the given ranges of the page. Inside a savepoint,
    // a page the transaction already holds keeps just those ranges' earlier bytes, not a copy of
    // the whole page; an edit that strays outside them would not be undone by a rollback.
    template <typename Edit>
    auto edit_page_ranges(uint32_t page, std::span<const PageRange> ranges, Edit&& edit)
        -> decltype(edit(std::span<uint8_t>())) {
        return edit_recorded(
            page,
            [&](const PageImage& image, bool held) { return record_ranges_before_write(page, image, ranges, held); },
            std::forward<Edit>(edit));
    }

    // ---- header ----
    const FileHeader& header() const { return header_; }
    // For the catalog and the vector-snapshot writer, which change the reserved words.
    FileHeader& header() { return header_; }
    // Puts the current header into the cached page 1; nothing reaches storage.
    void write_file_header();
    // Rewrites page 1 with the current header through the ordinary page path.
    Status write_header_page();

    // ---- allocation ----
    Result<uint32_t> allocate_page();
    Status free_page(uint32_t page);

    // ---- transactions ----
    Status begin();
    Status commit();
    Status rollback();
    Status savepoint(std::string_view name);
    Status release_savepoint(std::string_view name);
    Status rollback_to_savepoint(std::string_view name);
    // Runs `work` (returning a Status or a Result) so that its page writes land all or none: in
    // the open transaction, or else in one of its own that commits when `work` succeeds and is
    // rolled back when `work` or the commit fails.
    template <typename Work>
    auto atomically(Work&& work) -> decltype(work()) {
        if (transaction_) return work();
        Status begun = begin();
        if (!begun.ok()) return std::move(begun).error();
        auto r = work();
        // Work that wrote nothing (a delete of an absent row) commits nothing either.
        if (!r.ok() || transaction_->written_pages.empty()) {
            (void)rollback();
            return r;
        }
        Status committed = commit();
        if (!committed.ok()) {
            if (transaction_) (void)rollback();
            return std::move(committed).error();
        }
        return r;
    }

    // ---- log ----
    // Copies the log into the database and empties it; returns the distinct pages copied.
    Result<uint64_t> checkpoint_wal();
    Result<uint64_t> checkpoint();
    // What a normal close does with the log: an open transaction is rolled back and the log is
    // checkpointed, so that the database file alone holds every commit. A failure leaves the log
    // as a crash at this point would (the next open replays it, or sets it aside when the file
    // was replaced meanwhile), and its message names the log and says to keep it.
    Status checkpoint_for_close();

    // ---- state ----
    uint16_t page_size() const { return header_.page_size; }
    uint32_t page_count() const { return header_.page_count; }
    bool has_local_file() const { return has_local_file_; }
    bool in_transaction() const { return transaction_.has_value(); }
    const std::optional<TransactionState>& transaction() const { return transaction_; }
    const std::vector<SavepointState>& savepoints() const { return savepoints_; }
    const Wal* wal() const { return wal_ ? &*wal_ : nullptr; }
    bool needs_reopen() const { return (wal_ && wal_->needs_reopen()) || file_replaced_.has_value(); }
    // Whether a checkpoint found the database file replaced while it was held (see
    // check_file_unchanged): the log then holds every commit since the last checkpoint.
    bool file_replaced() const { return file_replaced_.has_value(); }
    const PageCache& cache() const { return cache_; }
    // Changes whenever pages may have gone back to earlier images (a rollback, or a rollback to
    // a savepoint) and differs between pagers, so what was learnt of pages under one value
    // still holds while the value stands.
    uint64_t undo_mark() const { return undo_mark_.value; }
    uint64_t cache_capacity() const { return cache_capacity_; }
    uint64_t auto_checkpoint_frames() const { return auto_checkpoint_frames_; }
    void set_auto_checkpoint_frames(uint64_t frames) { auto_checkpoint_frames_ = frames; }
    const std::optional<EncryptionCredentials>& credentials() const { return credentials_; }
    // The platform the database's files go through.
    platform::Platform& platform() const { return *platform_; }
    // The database file's path with its symbolic links resolved.
    const std::string& path() const { return path_; }
    // Whether this pager's open made its database file, which did not exist before.
    bool created_database() const;
    // Where the open moved a log that did not belong to the database file; nothing when it
    // found none.
    const std::optional<std::string>& set_aside_log() const { return set_aside_log_; }
    // Whether that log had the marked salts of the version before this one and continued the
    // file by the rule of earlier versions (the next commit sequence, the same identity): it may
    // hold commits that a version older than the one that marked it wrote into a log that version
    // left, which only such an older version replays.
    bool set_aside_log_fits_earlier_rule() const { return set_aside_log_fits_earlier_rule_; }
    // A log the open found elsewhere in the folder that continues the file: taken (it stands
    // beside the file now and was replayed), or left where it stands because it is not this
    // file's alone.
    const std::optional<FoundLog>& found_log() const { return found_log_; }
    // Whether the file's header said that its last writer had logged commits it lacks (that
    // program did not close it), and no log replayed at the open held any: they are in a log
    // that does not stand beside the file.
    bool last_writer_log_missing() const { return last_writer_log_missing_; }
    // Installs a read-only page source for a pager without a local file.
    void set_remote_source(std::shared_ptr<RemotePageSource> source, bool writable) {
        remote_source_ = std::move(source);
        remote_writable_ = writable;
    }

private:
    Pager();

    bool read_only_remote() const { return remote_source_ && !has_local_file_ && !remote_writable_; }
    Status needs_reopen_error() const;

    // The cached image of an existing page, loading it when absent; no recency change on a hit.
    Result<PageImage*> page_for_access(uint32_t page);
    // The cached image of an existing page; nullptr when it is not cached.
    PageImage* cached_page(uint32_t page) {
        return page != 0 && page <= header_.page_count ? cache_.find_referenced(page) : nullptr;
    }
    // The shared body of the edits: `record` keeps what a rollback needs, told whether the open
    // transaction holds the page already (it is pinned), then `edit` runs on the cached image
    // and a successful edit is finished.
    template <typename Record, typename Edit>
    auto edit_recorded(uint32_t page, Record&& record, Edit&& edit) -> decltype(edit(std::span<uint8_t>())) {
        bool pinned = false;
        PageImage* image = page != 0 && page <= header_.page_count ? cache_.find(page, pinned) : nullptr;
        if (image == nullptr) {
            auto img = page_for_access(page);
            if (!img.ok()) return std::move(img).error();
            image = *img;
            pinned = false;
        }
        Status recorded = record(*image, pinned && transaction_.has_value());
        if (!recorded.ok()) return std::move(recorded).error();
        auto r = edit(std::span<uint8_t>(*image));
        if (!r.ok()) return r;
        // Inside a transaction only page 1 needs finishing (the header goes into it).
        if (transaction_ && page != 1) return r;
        Status done = finish_edit(page);
        if (!done.ok()) return std::move(done).error();
        return r;
    }
    // Inside a transaction: records the page's earlier image (and marks it written when asked).
    Status record_before_write(uint32_t page, bool mark_written);
    // record_before_write(page, true) for a page the open transaction holds already (recorded,
    // written and pinned): only the newest savepoint may still want its cached `image`.
    void record_held_page(uint32_t page, const PageImage& image);
    // record_before_write(page, true) for an edit of `ranges` of the cached `image` only. `held`:
    // the open transaction holds the page already (recorded, written and pinned).
    Status record_ranges_before_write(uint32_t page, const PageImage& image, std::span<const PageRange> ranges,
                                      bool held);
    // Puts back the earlier bytes of a savepoint's ranged edits, newest first.
    void undo_ranges(const SavepointState& savepoint);
    Status finish_edit(uint32_t page);
    // A copy of a page image, in a spare buffer when one is kept.
    PageImage copy_image(const PageImage& source);
    // Keeps the buffers of images no longer needed for the next copies, up to kMaxSpareImages.
    void keep_spare(std::optional<PageImage>& image);
    void keep_spares(ImageMap& images);

    // Storage form of a plain image: compressed and sealed as the database is configured.
    Result<PageImage> encode_for_storage(uint32_t page, std::span<const uint8_t> plain);
    // Plain form of stored bytes.
    Result<PageImage> decode_from_storage(uint32_t page, PageImage stored);
    // The plain image of a page as storage (the log first) holds it; the cache is not consulted.
    // A file read lands in `buffer` (its earlier bytes are overwritten or dropped).
    Result<PageImage> fetch_stored_page(uint32_t page, PageImage buffer = {});
    // Evicts down to room for one more page ahead of the read of `page`, handing back the buffer
    // of an evicted image for that read (empty when nothing could go).
    PageImage make_room_for_read(uint32_t page);
    // Evicts listed pages, least recently used first, until `room` more fit; a page used since it
    // was last passed goes to the back instead, once. The first victim's image moves to `spare`
    // when one is given. When `incoming`, the page about to be read, left the cache only lately,
    // the first victim is chosen by reread_victim instead.
    void evict_down_to(uint64_t room, PageImage* spare, uint32_t incoming = 0);
    // A page read again soon after it was evicted means the pages in use outgrow the cache, as
    // a repeated walk over a tree a little larger than it does. Evicting the oldest page then
    // evicts the very page that walk needs next, and every read misses; the newest page not used
    // since it came (bar the few just read, which the current descent may still be on) waits
    // longest for its next use. Every second such eviction the clock hand also steps once at the
    // front, clearing a used mark or taking a page unused since the hand last passed, so pages
    // of an earlier, finished walk still leave. 0 when no page qualifies.
    uint32_t reread_victim();
    // Notes an eviction, and tells whether `page` was among the last cache_limit() evicted (a
    // table of page numbers by hash: a collision only forgets).
    void note_evicted(uint32_t page);
    bool recently_evicted(uint32_t page) const;
    // The most pages a file-backed cache keeps once nothing protects them.
    uint64_t cache_limit() const { return cache_capacity_ >= 5 ? cache_capacity_ : 4; }
    // Logs the cached image of `page`, rewriting the page's frame when the open transaction
    // logged it already, else (and always for the commit frame) appending; `plain`: stored as it
    // is cached.
    Status append_page_frame(uint32_t page, bool plain, bool commit);
    // The page's newest frame when the open transaction wrote it.
    std::optional<uint64_t> own_frame(uint32_t page) const;
    // Sends the open transaction's longest pinned pages (page 1 aside), a part of the cache, to
    // the log as frames without the commit mark and puts them first on the recency list; false
    // when nothing could go.
    bool spill_written_pages();
    // The savepoint rollback below `pos`: restores pages and header, cuts the log back.
    Status unwind_savepoints(size_t pos);
    // Makes the header durable outside a transaction through page 1's cached image.
    Status persist_header_page();
    // Called before every frame goes to a file's log. Before the first frame of a log, the
    // database file's header must hold this open's writer mark (written and synced here when it
    // does not), so the log's first page 1 names the exact file state the log continues; a log
    // begun by earlier versions also takes the salts that say so.
    Status prepare_log_frame() {
        if (!wal_ || wal_->frame_count() != 0 || !wal_->has_file()) return ok_status();
        return start_log();
    }
    Status start_log();
    // After a commit's frames are durable in a file's log: the database file's header says that
    // its log holds commits it lacks (the writer state), until the next checkpoint says otherwise.
    void note_commit_logged();
    // Fails, and from then on refuses reads and writes, when the database file is no longer the
    // one this pager last read or wrote: its path names another file, or its header is not the
    // one this pager left there (a backup copied over it while it was held). Nothing is then
    // written into it; the log keeps the commits. A path that names no file is no replacement:
    // the held file was renamed, and stays the database.
    Status check_file_unchanged();
    // Called before a commit's frames go to the log, and before a checkpoint the program asks for
    // or a close: judge_held_files decides. The log and lock file follow a file renamed while
    // held (its old name may hold another file since). Where the log cannot follow and the old
    // name names no file, every commit is checkpointed into the file until the name is the file's
    // own again (a crash meanwhile leaves the log beside no file, where the next open of the file
    // finds it); where another file has the old name, nothing more is written. A file no name
    // leads to (deleted, or moved to another drive) takes nothing more, and the log keeps its last
    // commits. A log renamed or removed while held is checkpointed into the file through the held
    // handle, and a new log begun at its name.
    Status keep_log_with_file();
    // The log's name no longer names the held log: its commits go into the file, and a new log is
    // begun at the name; when either fails, nothing more is written.
    Status take_log_back();
    // The refusal of a file no name leads to any more; it names the log that keeps its commits.
    EngineError file_gone_error() const;
    // Advances the commit sequence for a page 1 logged outside a transaction.
    void count_own_commit();
    void restore_images(const ImageMap& images);
    int find_savepoint(std::string_view name) const;

    platform::Platform* platform_ = nullptr;
    // Declared first so that it goes last: the lock is held until every file is closed. It owns
    // the database file, whose handle carries the lock.
    std::unique_ptr<LockFileGuard> lock_;
    std::string path_;
    std::optional<std::string> set_aside_log_;
    bool set_aside_log_fits_earlier_rule_ = false;
    std::optional<FoundLog> found_log_;
    bool last_writer_log_missing_ = false;
    platform::File* db_file_ = nullptr;
    // The database file's header as this pager last read or wrote it, and which file the path
    // named then.
    std::array<uint8_t, kFileHeaderSize> file_header_bytes_{};
    // The header a checkpoint that failed part way may have written instead.
    std::optional<std::array<uint8_t, kFileHeaderSize>> file_header_written_;
    // start_log found the file unchanged for the log it began (note_commit_logged need not look).
    bool file_checked_at_log_start_ = false;
    platform::FileId file_id_;
    // Set once the database file was found replaced or gone; every later access fails with it.
    std::optional<EngineError> file_replaced_;
    // It was found gone: file_replaced_'s words say so and name the log, which the close keeps.
    bool file_gone_ = false;
    // The held file's name names no file and the log could not follow it (keep_log_with_file).
    bool checkpoint_each_commit_ = false;
    bool has_local_file_ = false;
    std::vector<SavepointState> savepoints_;
    std::optional<Wal> wal_;
    std::optional<EncryptionCredentials> credentials_;
    PageCache cache_;
    uint64_t auto_checkpoint_frames_ = kDefaultAutoCheckpointFrames;
    std::optional<TransactionState> transaction_;
    uint64_t cache_capacity_ = kDefaultCachePages;
    std::shared_ptr<RemotePageSource> remote_source_;
    bool remote_writable_ = false;
    // Set while a rollback cuts the log back: no page may be spilled meanwhile.
    bool spill_held_ = false;
    // Buffers of dropped savepoint and transaction images: a statement records each page it
    // changes, and reusing them spares an allocation per page and statement.
    static constexpr size_t kMaxSpareImages = 256;
    // The most bytes a checkpoint hands the database file in one write.
    static constexpr uint64_t kCheckpointRunBytes = uint64_t{1} << 20;
    std::vector<PageImage> spare_images_;
    struct EvictedPage {
        uint32_t page = 0;
        uint64_t at = 0;  // evictions_ when it left
    };
    std::vector<EvictedPage> evicted_;
    uint64_t evictions_ = 0;
    uint64_t reread_evictions_ = 0;
    SavepointState spare_savepoint_;
    FileHeader header_;
    // Drawn from one counter for every pager of the process.
    struct UndoMark {
        uint64_t value = next();
        void renew() { value = next(); }
        static uint64_t next();
    };
    UndoMark undo_mark_;
};

}  // namespace quorvel
