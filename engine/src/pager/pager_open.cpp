// Opening a pager: the lock file, the checks of the database file and its log before anything is
// written, the replay of committed log frames, and the in-memory database.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "pager/lock_file.h"
#include "pager/log_place.h"
#include "pager/pager.h"

namespace quorvel {

namespace {

bool is_not_found(const EngineError& e) { return e.kind() == EngineError::Kind::Io && e.os_errno() == ENOENT; }

// A new database's header, with the key-check value when credentials are given.
Result<FileHeader> new_header(uint16_t page_size, const std::optional<EncryptionCredentials>& credentials) {
    FileHeader h = FileHeader::fresh(page_size);
    if (credentials) {
        QV_ASSIGN_OR_RETURN(h.key_check, make_key_check_value(*credentials));
        h.encrypted = 1;
        h.salt = credentials->salt;
    }
    h.crc32 = FileHeader::compute_crc(h);
    return h;
}

PageImage new_page_one(const FileHeader& header) {
    PageImage page(header.page_size, 0);
    auto bytes = FileHeader::from_pager(header);
    std::memcpy(page.data(), bytes.data(), bytes.size());
    return page;
}

// The newest committed image of page 1 in the log at `wal_path`, if any.
Result<std::optional<PageImage>> committed_page_one(platform::Platform& platform, const std::string& wal_path) {
    QV_ASSIGN_OR_RETURN(auto file, open_beside_file(platform, wal_path, platform::OpenMode::ReadOnly));
    QV_ASSIGN_OR_RETURN(uint64_t length, file->size());
    if (length < kWalHeaderSize) return std::optional<PageImage>();
    uint8_t head[kWalHeaderSize];
    QV_TRY(file->read_exact_at(0, head, sizeof head));
    QV_ASSIGN_OR_RETURN(WalHeader header, WalHeader::parse(std::span<const uint8_t>(head, sizeof head)));
    std::optional<PageImage> newest, committed;
    QV_TRY(read_wal_frames(*file, header, [&](const WalFrameView& f) -> Status {
        if (f.header.page_number == 1) newest = PageImage(f.image.begin(), f.image.end());
        if (f.header.commit_marker != 0 && newest) committed = newest;
        return ok_status();
    }));
    return committed;
}

// A database file that does not exist is made anew, unless a log with frames says it existed. The
// refusal keeps its fixed text; whoever shows it to a person adds orphan_log_explanation.
Result<std::optional<FileHeader>> check_missing_database(platform::Platform& platform, const std::string& path) {
    if (stray_log_words(platform, path)) return EngineError::corrupted(kOrphanLogText);
    return std::optional<FileHeader>();
}

// recover_files for a path whose links are resolved already.
Result<std::optional<FileHeader>> recover_with_log(platform::Platform& platform, const std::string& path,
                                                   const std::string& wal_path) {
    using None = std::optional<FileHeader>;
    auto opened = platform.open_file(path, platform::OpenMode::ReadOnly);
    if (!opened.ok()) {
        if (!is_not_found(opened.error())) return std::move(opened).error();
        return check_missing_database(platform, path);
    }
    std::unique_ptr<platform::File> file = std::move(opened).value();
    QV_ASSIGN_OR_RETURN(uint64_t size, file->size());

    std::optional<EngineError> pending;
    if (size < kFileHeaderSize) {
        pending = EngineError::corrupted("Database file is shorter than its header");
    } else {
        uint8_t bytes[kFileHeaderSize];
        QV_TRY(file->read_exact_at(0, bytes, sizeof bytes));
        auto parsed = FileHeader::parse(std::span<const uint8_t>(bytes, sizeof bytes));
        if (parsed.ok()) return None(std::move(parsed).value());
        if (parsed.error().kind() == EngineError::Kind::UnsupportedVersion) return std::move(parsed).error();
        pending = std::move(parsed).error();
    }
    file.reset();

    // A damaged header may have a committed replacement in the log.
    auto fail_or_new = [&]() -> Result<None> {
        if (size == 0) return None();
        return *pending;
    };
    if (!platform.file_size(wal_path).ok()) return fail_or_new();
    QV_ASSIGN_OR_RETURN(std::optional<PageImage> page_one, committed_page_one(platform, wal_path));
    if (!page_one) return fail_or_new();
    QV_ASSIGN_OR_RETURN(FileHeader header, FileHeader::parse(*page_one));
    return None(header);
}

using HeaderBytes = std::array<uint8_t, kFileHeaderSize>;

// Where a log that does not belong to its database file goes: `LOG.unmatched`, then
// `LOG.unmatched-2`, ... A log whose name leaves no room for that within the longest name the
// system allows keeps the start of its name, cut at a whole character, followed by "~", a hash
// of the whole name (two long names alike at the start stay apart) and the same ending.
std::string set_aside_name(const std::string& wal_path, int n) {
    const std::string suffix = n > 1 ? "-" + std::to_string(n) : std::string();
    const std::string usual = wal_path + kUnmatchedLogSuffix + suffix;
    const std::string name = platform::file_name_of(usual);
    if (name.size() <= platform::kMaxFileNameBytes) return usual;
    const std::string ending = "~" + platform::name_hash_of(wal_path) + kUnmatchedLogSuffix + suffix;
    const std::string log_name = platform::file_name_of(wal_path);
    size_t keep = platform::kMaxFileNameBytes - ending.size();
    while (keep > 0 && (static_cast<uint8_t>(log_name[keep]) & 0xC0) == 0x80) --keep;
    return usual.substr(0, usual.size() - name.size()) + log_name.substr(0, keep) + ending;
}

// Moves a log that does not belong to its database file out of the way, to the first free name
// set_aside_name gives; returns that name. Nothing found at a name is replaced, a dangling link
// included. When it cannot be moved, the open is refused naming the log, which stays where it is.
Result<std::string> set_log_aside(const std::string& wal_path) {
    EngineError failure = EngineError::io(EEXIST);
    for (int n = 1; n < 1000; ++n) {
        const std::string aside = set_aside_name(wal_path, n);
        Status moved = platform::rename_no_replace(wal_path, aside);
        if (moved.ok()) {
            // Before a new log is begun under the old name: after a crash the new one must be found
            // there, not the log set aside.
            platform::sync_folder_of(wal_path);
            return aside;
        }
        failure = std::move(moved).error();
        if (failure.os_errno() != EEXIST) break;
    }
    return EngineError::sentence(
        EngineError::Kind::Io,
        fmt::format("The log {} was written for another database file or another state of this one, and it could "
                    "not be set aside ({}): move it elsewhere, then open the database again",
                    wal_path, failure.message()));
}

// What an open set aside: the log's new name, and what it may hold.
struct SetAside {
    std::optional<std::string> name;
    // The log set aside has the marked salts of the version before this one, and would fit the
    // file by the rule of earlier versions (commit sequence and identity alone): an earlier
    // version may have written its commits into a log that version left.
    bool fits_earlier_rule = false;
    // A log found elsewhere in the folder that continues the file (find_continuing_log).
    std::optional<FoundLog> found;
    // The folder was looked through already.
    bool searched = false;
    // The log replayed held commits of the file.
    bool continued = false;
};

// Opens the log at `wal_path` (made with a fresh header when missing or shorter than one),
// reads its frames, cuts the uncommitted tail and writes the committed frames into `db`. A log
// whose committed frames do not fit `db` (log_fits_file) is set aside untouched, its name put in
// `set_aside`, and a new log begun. An existing file whose header says that its last writer
// logged commits it lacks (`state` Held), or that an earlier version wrote (which did not say),
// and that has no log of its own holding any takes one that continues it from elsewhere in its
// folder (find_continuing_log); a file closed cleanly has nothing to look for.
Result<Wal> replay_log(platform::Platform& platform, const std::string& db_path, const std::string& wal_path,
                       platform::File& db, uint32_t db_page_size, bool new_database, WriterState state,
                       SetAside& set_aside, std::span<const uint8_t> identity);

// replay_log once it is known whether a log stands at `wal_path`.
Result<Wal> replay_log_at(platform::Platform& platform, const std::string& db_path, const std::string& wal_path,
                          platform::File& db, uint32_t db_page_size, bool new_database, WriterState state,
                          bool wal_existed, SetAside& set_aside, std::span<const uint8_t> identity) {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> wal_file, open_own_log(platform, wal_path, db_path));
    // What this program writes into the log is this file's; a log set aside below goes with the
    // tag it had. A new log's tag reaches the disk with the sync of its header.
    if (!wal_existed) mark_log_writer(db, identity, *wal_file);
    // Before any frame is written: the log holds the database's pages, so it is no more
    // readable than the database itself.
    match_database_permissions(db, *wal_file);
    uint64_t wal_size = 0;
    if (wal_existed) {
        QV_ASSIGN_OR_RETURN(wal_size, wal_file->size());
    }
    WalHeader wal_header;
    if (!wal_existed || wal_size < kWalHeaderSize) {
        wal_header = WalHeader::fresh(db_page_size);
        auto bytes = wal_header.to_bytes();
        QV_TRY(wal_file->write_at(0, bytes.data(), bytes.size()));
        QV_TRY(wal_file->sync());
    } else {
        uint8_t bytes[kWalHeaderSize];
        QV_TRY(wal_file->read_exact_at(0, bytes, sizeof bytes));
        QV_ASSIGN_OR_RETURN(wal_header, WalHeader::parse(std::span<const uint8_t>(bytes, sizeof bytes)));
    }
    Wal wal = Wal::with_file(wal_header, std::move(wal_file));
    std::vector<std::pair<uint64_t, HeaderBytes>> page_ones;
    QV_TRY(wal.read_frames([&](uint64_t index, const WalFrameView& f) {
        if (f.header.page_number != 1 || f.image.size() < kFileHeaderSize) return;
        page_ones.emplace_back(index, HeaderBytes{});
        std::copy_n(f.image.begin(), kFileHeaderSize, page_ones.back().second.begin());
    }));
    std::vector<HeaderBytes> committed_page_ones;
    for (const auto& [index, head] : page_ones) {
        if (index < wal.committed_frames()) committed_page_ones.push_back(head);
    }
    QV_ASSIGN_OR_RETURN(bool fits, log_fits_file(db, new_database, wal.committed_frames(),
                                                 wal_header.began_at_mark(), committed_page_ones));
    if (!fits) {
        if (set_aside.name) return EngineError::internal("a log set aside came back");
        if (wal_header.salt1 == kWalFirstMarkedSalt1 && wal_header.salt2 == kWalFirstMarkedSalt2) {
            QV_ASSIGN_OR_RETURN(set_aside.fits_earlier_rule,
                                log_fits_file(db, new_database, wal.committed_frames(), false, committed_page_ones));
        }
        QV_ASSIGN_OR_RETURN(set_aside.name, set_log_aside(wal_path));
        wal = Wal::in_memory(db_page_size);  // lets go of the log set aside
        Result<Wal> fresh =
            replay_log(platform, db_path, wal_path, db, db_page_size, new_database, state, set_aside, identity);
        if (fresh.ok()) return fresh;
        // The open that fails now (a full disk, say) is the only one that knows where the log went.
        const EngineError& e = fresh.error();
        return EngineError::sentence(
            e.kind(), fmt::format("{}; the log {} was written for another database file or another state of this one, "
                                  "and it was set aside as {} first, bytes unchanged",
                                  e.message(), wal_path, *set_aside.name));
    }
    // Frames are read at the log's own page size, so another file's log of another page size is
    // set aside above; a log that fits its file but not its page size is refused.
    if (wal_header.page_size != db_page_size) return EngineError::corrupted("WAL page size does not match the database");
    // The newest committed page 1 becomes the file's header: one that would not open, or that
    // claims a page size the log's images do not have, refuses the open before a byte is written
    // (after the refusal of frames beyond their commit's page count, which names the frame).
    QV_TRY(wal.check_committed_pages());
    if (!committed_page_ones.empty()) {
        QV_ASSIGN_OR_RETURN(FileHeader newest, FileHeader::parse(committed_page_ones.back()));
        if (newest.page_size != db_page_size) return EngineError::corrupted("WAL page size does not match the database");
    }
    QV_TRY(wal.cut_after_frames());
    QV_TRY(wal.drop_uncommitted_tail());
    QV_TRY(wal.apply_committed(db));
    // Its frames are in the file now.
    if (wal_existed) mark_log_writer(db, identity, *wal.file());
    set_aside.continued = wal.committed_frames() != 0;
    return wal;
}

Result<Wal> replay_log(platform::Platform& platform, const std::string& db_path, const std::string& wal_path,
                       platform::File& db, uint32_t db_page_size, bool new_database, WriterState state,
                       SetAside& set_aside, std::span<const uint8_t> identity) {
    bool wal_existed = platform.file_exists(wal_path);
    if (wal_existed && state == WriterState::Held && !new_database && !set_aside.searched) {
        // A log too short for a frame (a closed database's, say) holds none of those commits, and
        // loses nothing when it goes: the log that holds them may stand elsewhere in the folder.
        // One another running program holds stays (its next frames go there).
        if (auto there = open_beside_file(platform, wal_path, platform::OpenMode::ReadWrite); there.ok()) {
            auto size = (*there)->size();
            auto alone = (*there)->try_lock_range(kLogHoldByte, platform::RangeLock::Exclusive);
            const bool free = !alone.ok() || *alone;
            if (size.ok() && *size < kSmallestLogWithAFrame && free && platform.remove_file(wal_path).ok()) {
                wal_existed = false;
            }
        }
    }
    if (wal_existed || new_database || state == WriterState::Closed || set_aside.searched) {
        return replay_log_at(platform, db_path, wal_path, db, db_page_size, new_database, state, wal_existed,
                             set_aside, identity);
    }
    set_aside.searched = true;
    set_aside.found = find_continuing_log(platform, db, db_path, db_page_size);
    const bool taken = set_aside.found && set_aside.found->taken;
    Result<Wal> replayed = replay_log_at(platform, db_path, wal_path, db, db_page_size, new_database, state, taken,
                                         set_aside, identity);
    if (replayed.ok() || !taken) return replayed;
    // The open that fails now (a full disk, say) is the only one that knows where the log went.
    const EngineError& e = replayed.error();
    return EngineError::sentence(
        e.kind(), fmt::format("{}; the log {}, which continues this file's commits, was moved beside it as {} first, "
                              "bytes unchanged, and the next open of {} replays it",
                              e.message(), set_aside.found->name, wal_path, db_path));
}

}  // namespace

std::string next_set_aside_name(const std::string& wal_path) {
    for (int n = 1; n < 1000; ++n) {
        const std::string aside = set_aside_name(wal_path, n);
        std::error_code ec;
        // As set_log_aside's rename: a dangling link takes the name too.
        if (std::filesystem::symlink_status(aside, ec).type() == std::filesystem::file_type::not_found) return aside;
    }
    return set_aside_name(wal_path, 1);
}

Status check_page_size_for_credentials(uint32_t page_size, bool encrypted) {
    if (!encrypted || page_size == kEncryptedPageSize) return ok_status();
    return EngineError::sentence(
        EngineError::Kind::Constraint,
        fmt::format("An encrypted database uses {}-byte pages; {} was asked for", kEncryptedPageSize, page_size));
}

Result<std::optional<FileHeader>> Pager::recover_files(const std::string& path, platform::Platform& platform) {
    QV_ASSIGN_OR_RETURN(std::string real_path, platform.resolve_path(path));
    return recover_with_log(platform, real_path, platform::database_log_path(real_path));
}

Result<Pager> Pager::open(const std::string& path, uint16_t page_size, uint64_t cache_pages,
                          std::optional<EncryptionCredentials> credentials, platform::Platform& platform) {
    // The lock is taken on the database file itself, so the file is opened (made when missing)
    // first; a file this open made counts as missing until it holds page 1.
    QV_TRY(check_page_size_for_credentials(page_size, credentials.has_value()));
    QV_ASSIGN_OR_RETURN(std::unique_ptr<LockFileGuard> lock, LockFileGuard::acquire(platform, path));
    const std::string real_path = lock->database_path();
    const std::string wal_path = platform::database_log_path(real_path);
    QV_ASSIGN_OR_RETURN(std::optional<FileHeader> existing, lock->created_database()
                                                                ? check_missing_database(platform, real_path)
                                                                : recover_with_log(platform, real_path, wal_path));
    platform::File* db = &lock->database_file();

    if (existing) {
        if (existing->is_encrypted()) {
            if (!credentials) return EngineError::encryption_key_required();
            if (!verify_key_check_value(*credentials, existing->key_check)) {
                return EngineError::decryption_failed(1);
            }
        } else if (credentials) {
            // A key for a plain file would seal new pages beside plain ones; refuse instead.
            return EngineError::decryption_failed(1);
        }
    }
    // Past the checks: from here on this open writes.
    QV_TRY(lock->write_lock_file());

    uint32_t db_page_size;
    std::array<uint8_t, kFileIdentityBytes> identity{};
    if (existing) {
        db_page_size = existing->page_size;
        identity = existing->identity;
    } else {
        QV_ASSIGN_OR_RETURN(FileHeader header, new_header(page_size, credentials));
        platform::secure_random_or_abort(platform, header.identity.data(), header.identity.size());
        // This open's mark goes in with the new file, so its first commit has no mark to write.
        platform::secure_random_or_abort(platform, header.writer_mark.data(), header.writer_mark.size());
        header.set_writer_state(kClosedState);
        PageImage page = new_page_one(header);
        if (credentials) {
            PageNonce nonce;
            platform::secure_random_or_abort(platform, nonce.data(), nonce.size());
            QV_ASSIGN_OR_RETURN(page, seal_page(credentials->key, 1, nonce, page));
        }
        QV_TRY(db->write_at(0, page.data(), page.size()));
        QV_TRY(db->sync());
        lock->keep_database();
        db_page_size = header.page_size;
        identity = header.identity;
    }

    SetAside set_aside;
    const WriterState state = existing ? existing->writer_state() : WriterState::Closed;
    QV_ASSIGN_OR_RETURN(Wal wal, replay_log(platform, real_path, wal_path, *db, db_page_size, !existing, state,
                                            set_aside, identity));

    uint8_t head[kFileHeaderSize];
    QV_TRY(db->read_exact_at(0, head, sizeof head));
    QV_ASSIGN_OR_RETURN(FileHeader header, FileHeader::parse(std::span<const uint8_t>(head, sizeof head)));

    // This opening's commits carry a mark of their own: a copy of the file written elsewhere in
    // the meantime, with the same commit count, still has a header none of them has.
    if (existing) platform::secure_random_or_abort(platform, header.writer_mark.data(), header.writer_mark.size());
    // Every page 1 this open logs says so; the file's own header says it once a commit is in.
    header.set_writer_state(kHeldState);

    Pager pager;
    pager.platform_ = &platform;
    pager.lock_ = std::move(lock);
    pager.path_ = real_path;
    pager.db_file_ = db;
    pager.has_local_file_ = true;
    pager.wal_ = std::move(wal);
    pager.credentials_ = std::move(credentials);
    pager.cache_capacity_ = cache_pages == 0 ? kDefaultCachePages : cache_pages;
    pager.header_ = header;
    std::copy_n(head, kFileHeaderSize, pager.file_header_bytes_.begin());
    QV_ASSIGN_OR_RETURN(pager.file_id_, db->id());
    pager.set_aside_log_ = std::move(set_aside.name);
    pager.set_aside_log_fits_earlier_rule_ = set_aside.fits_earlier_rule;
    pager.found_log_ = std::move(set_aside.found);
    pager.last_writer_log_missing_ = state == WriterState::Held && !set_aside.continued;
    // Page 1 is cached from the start, so a header write can never meet a missing page 1.
    QV_TRY(pager.read_page(1));
    return pager;
}

Result<Pager> Pager::open_in_memory(uint16_t page_size, uint64_t cache_pages,
                                    std::optional<EncryptionCredentials> credentials) {
    QV_TRY(check_page_size_for_credentials(page_size, credentials.has_value()));
    QV_ASSIGN_OR_RETURN(FileHeader header, new_header(page_size, credentials));
    Pager pager;
    pager.platform_ = &platform::default_platform();
    pager.cache_.put(1, new_page_one(header));
    pager.wal_ = Wal::in_memory(page_size);
    pager.has_local_file_ = false;
    pager.credentials_ = std::move(credentials);
    pager.cache_capacity_ = cache_pages == 0 ? kDefaultCachePages : cache_pages;
    pager.header_ = header;
    pager.cache_.touch(1);
    return pager;
}

Result<Pager> Pager::open_image(std::span<const uint8_t> image, uint64_t cache_pages,
                                std::optional<EncryptionCredentials> credentials) {
    if (image.empty()) return open_in_memory(static_cast<uint16_t>(kEncryptedPageSize), cache_pages, std::move(credentials));
    // The refusals of a database file of these bytes with no log beside it.
    if (image.size() < kFileHeaderSize) return EngineError::corrupted("Database file is shorter than its header");
    QV_ASSIGN_OR_RETURN(FileHeader header, FileHeader::parse(image.first(kFileHeaderSize)));
    if (header.is_encrypted()) {
        if (!credentials) return EngineError::encryption_key_required();
        if (!verify_key_check_value(*credentials, header.key_check)) return EngineError::decryption_failed(1);
    } else if (credentials) {
        return EngineError::decryption_failed(1);
    }
    const uint64_t page_size = header.page_size;
    const uint64_t needed = uint64_t{header.page_count} * page_size;
    if (image.size() < needed) {
        return EngineError::corrupted(fmt::format("Database image holds {} bytes, fewer than its {} pages of {} bytes",
                                                  image.size(), header.page_count, page_size));
    }

    Pager pager;
    pager.platform_ = &platform::default_platform();
    pager.wal_ = Wal::in_memory(header.page_size);
    pager.has_local_file_ = false;
    pager.credentials_ = std::move(credentials);
    pager.cache_capacity_ = cache_pages == 0 ? kDefaultCachePages : cache_pages;
    pager.header_ = header;
    // Every page is opened and decoded now: an image is an untrusted file, and one whose pages
    // fail later would leave a half-usable database behind.
    for (uint32_t page = 1; page <= header.page_count; ++page) {
        const uint64_t offset = (uint64_t{page} - 1) * page_size;
        PageImage stored(image.begin() + static_cast<ptrdiff_t>(offset),
                         image.begin() + static_cast<ptrdiff_t>(offset + page_size));
        QV_ASSIGN_OR_RETURN(PageImage plain, pager.decode_from_storage(page, std::move(stored)));
        if (plain.size() != page_size) return EngineError::corrupted(fmt::format("Invalid page data length: expected {}, got {}", page_size, plain.size()));
        pager.cache_.put(page, std::move(plain));
        pager.cache_.touch(page);
    }
    // As the file opener: a header that counts no page 1 is refused here.
    QV_TRY(pager.read_page(1));
    return pager;
}

}  // namespace quorvel
