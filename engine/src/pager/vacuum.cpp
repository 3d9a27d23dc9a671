#include "pager/vacuum.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crypto/page_cipher.h"
#include "pager/lock_file.h"
#include "pager/pager.h"
#include "platform/siphash.h"

namespace quorvel {

namespace {

constexpr uint64_t kWalHeaderBytes = 32;

// Components as the platform compares paths: repeated separators and "." components do not
// count, except that a relative path starting with "." keeps that first one.
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p[0] == '/') out.push_back("/");
    if (p == "." || p.substr(0, 2) == "./") out.push_back(".");
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

std::optional<std::string> resolved(const std::string& p) {
    std::error_code ec;
    std::filesystem::path r = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return r.string();
}

// Removes a file when it goes out of scope, unless released (or given no path yet).
class RemoveOnExit {
public:
    RemoveOnExit(platform::Platform& platform, std::string path) : platform_(platform), path_(std::move(path)) {}
    ~RemoveOnExit() {
        if (!path_.empty()) (void)platform_.remove_file(path_);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void arm(std::string path) { path_ = std::move(path); }
    void release() { path_.clear(); }

private:
    platform::Platform& platform_;
    std::string path_;
};

// An existing destination is replaced only when it is a database file of this format.
// `target` is the destination with its links resolved; the message names it as it was given.
Status check_replaceable(platform::Platform& platform, const std::string& target, const std::string& destination) {
    if (!platform.file_exists(target)) return ok_status();
    auto refuse = [&] {
        return EngineError::sql_syntax(
            fmt::format("Cannot VACUUM INTO '{}': the file exists and is not a QuorvelDB database", destination));
    };
    QV_ASSIGN_OR_RETURN(auto file, platform.open_file(target, platform::OpenMode::ReadOnly));
    std::array<uint8_t, kFileMagic.size()> magic{};
    QV_ASSIGN_OR_RETURN(size_t n, file->read_at(0, magic.data(), magic.size()));
    if (n != magic.size() || magic != kFileMagic) return refuse();
    return ok_status();
}

// Pages 1..page_count as a file holds them, in ascending order, each handed to `sink`: read through
// the pager (so committed pages still in the log are included), sealed again under a fresh nonce
// when the database is encrypted, never compressed (every reader accepts an unframed page). With
// a plan, only its pages, renumbered and rewritten as it says, under a header that counts them.
template <typename Sink>
Result<uint32_t> copy_pages(Pager& pager, platform::Platform& platform, const PagePlan* plan, Sink&& sink) {
    if (plan && (plan->keep.empty() || plan->keep.front() != 1 || plan->keep.size() > pager.page_count())) {
        return EngineError::internal("A page plan must keep page 1 and no more pages than the database has");
    }
    const uint32_t page_count = plan ? static_cast<uint32_t>(plan->keep.size()) : pager.page_count();
    const auto& credentials = pager.credentials();
    for (uint32_t page = 1; page <= page_count; ++page) {
        const uint32_t source = plan ? plan->keep[page - 1] : page;
        QV_ASSIGN_OR_RETURN(PageImage image, pager.read_page(source));
        if (plan) QV_TRY(plan->rewrite(source, image));
        if (page == 1) {
            QV_ASSIGN_OR_RETURN(FileHeader header, FileHeader::parse(image));
            if (plan) {
                header.page_count = page_count;
                header.freelist_head = 0;
                header.freelist_count = 0;
            }
            // A copy is a file of its own: no log of the original may be replayed into it. Whole
            // as it is, it lacks nothing that a log holds: it reads as closed.
            platform::secure_random_or_abort(platform, header.identity.data(), header.identity.size());
            header.set_writer_state(kClosedState);
            const auto bytes = FileHeader::from_pager(header);
            std::copy(bytes.begin(), bytes.end(), image.begin());
        }
        if (credentials) {
            QV_ASSIGN_OR_RETURN(image, encrypt_page(credentials->key, page, image, platform));
        }
        QV_TRY(sink(page, image));
    }
    return page_count;
}

}  // namespace

bool same_file_path(const std::string& a, const std::string& b) {
    std::optional<std::string> ra = resolved(a), rb = resolved(b);
    if (ra && rb) return path_components(*ra) == path_components(*rb);
    return path_components(a) == path_components(b);
}

Status ensure_exportable(const Pager& pager) {
    if (pager.needs_reopen()) {
        return EngineError::transaction("Storage requires reopen after an incomplete I/O recovery");
    }
    if (pager.in_transaction()) {
        return EngineError::transaction("Commit or roll back the active transaction before exporting a snapshot");
    }
    return ok_status();
}

std::string vacuum_partial_path(const std::string& destination) {
    // A short name of fixed length, so that any destination name the system allows has one, in
    // the destination's folder, so that the finished copy is renamed into place in one step. The
    // same destination name always gives the same name, so a killed copy's file is found again.
    return platform::short_name_beside(destination, "vacuum-partial");
}

Result<uint32_t> vacuum_into(Pager& pager, const std::string& destination, const PagePlan* plan,
                             platform::Platform& platform) {
    QV_TRY(ensure_exportable(pager));
    if (pager.has_local_file() && same_file_path(destination, pager.path())) {
        return EngineError::sql_syntax("Cannot VACUUM INTO the currently active database file");
    }
    const auto busy = [] { return EngineError::busy("Backup/restore destination is locked"); };

    // A symbolic link is written through: the copy goes where the link points, beside the
    // target's own log and lock, as an open of the link would find them; the link stays.
    QV_ASSIGN_OR_RETURN(const std::string target, platform.resolve_path(destination));
    // A copy no open could use is refused before anything is made.
    if (std::optional<std::string> why = database_name_too_long(target)) {
        return EngineError::sentence(EngineError::Kind::Constraint,
                                     fmt::format("Cannot VACUUM INTO '{}': {}", destination, *why));
    }

    // The copy is built under a name derived from the target's, so that the copy a killed run
    // left is found again: whoever holds that file's lock is the one copy in progress, and a file
    // there whose lock is free is written over only when it is what a killed copy leaves: empty
    // (made, no page written yet) or starting with a database header (page 1 is written first).
    // Anything else, a link or a file of another name among them, is no copy of ours and stays.
    const std::string partial_path = vacuum_partial_path(target);
    const auto in_the_way = [&](const std::string& reason) {
        return EngineError::sentence(
            EngineError::Kind::Constraint,
            fmt::format("Cannot VACUUM INTO '{}': {}, where the copy is built, {}; it was left as it is: move it away",
                        destination, partial_path, reason));
    };
    auto opened_partial = open_locked(platform, partial_path, platform::OpenMode::ReadWriteCreate, false);
    if (!opened_partial.ok()) {
        if (std::optional<std::string> reason = unfit_reason(opened_partial.error())) return in_the_way(*reason);
        return std::move(opened_partial).error();
    }
    if (!*opened_partial) return busy();
    LockedFile partial = std::move(**opened_partial);
    // Until the copy starts, only a file this run made is removed again.
    RemoveOnExit partial_guard(platform, partial.created ? partial_path : std::string());
    if (!partial.created) {
        QV_ASSIGN_OR_RETURN(std::optional<std::string> reason, unfit_reason(*partial.file));
        if (reason) return in_the_way(*reason);
        std::array<uint8_t, kFileMagic.size()> magic{};
        QV_ASSIGN_OR_RETURN(size_t n, partial.file->read_at(0, magic.data(), magic.size()));
        if (n != 0 && (n != magic.size() || magic != kFileMagic)) {
            return in_the_way("holds something other than a copy that a stopped VACUUM INTO left");
        }
    }

    // An open of the target holds the target's file lock from before it reads the lock file
    // until it closes: holding that lock until the rename keeps such an open off a file the copy
    // replaces. Taken before the lock file is looked at, so a lock file that a handle of this
    // process holds is never taken for a stale one and removed.
    std::unique_ptr<platform::File> held_target;
    auto hold_target = [&]() -> Status {
        if (held_target) return ok_status();
        // Not through a link (the target has its links resolved), nor waiting on a pipe.
        auto locked = open_locked(platform, target, platform::OpenMode::ReadOnly, false);
        if (!locked.ok()) {
            if (locked.error().os_errno() == ENOENT) return ok_status();
            return std::move(locked).error();
        }
        if (!*locked) return busy();
        QV_ASSIGN_OR_RETURN(platform::FileInfo info, (*locked)->file->info());
        if (std::optional<std::string> reason = kind_reason(info.kind)) {
            return EngineError::sql_syntax(fmt::format("Cannot VACUUM INTO '{}': it {}", destination, *reason));
        }
        QV_TRY(ensure_single_name(*(*locked)->file, destination));
        held_target = std::move((*locked)->file);
        return ok_status();
    };
    QV_TRY(hold_target());

    // The target's lock file keeps an open of a target still to be made away while the copy is
    // made; one whose owner is gone is taken over as an open takes it over. A target whose name
    // leaves no room for a lock file's can have no open either (an open needs one), and is copied
    // without.
    const std::string lock_path = platform::database_lock_path(target);
    if (lock_file_names_live_owner(platform, lock_path)) return busy();
    auto lock = write_lock_file(platform, lock_path, *partial.file);
    if (!lock.ok() && lock.error().os_errno() != ENAMETOOLONG) return std::move(lock).error();
    RemoveOnExit lock_guard(platform, lock.ok() ? lock_path : std::string());
    // An open that made the target after the first look has read no live owner in the lock file
    // before it was written: it holds the target's lock by now.
    QV_TRY(hold_target());

    QV_TRY(check_replaceable(platform, target, destination));

    const std::string wal_path = platform::database_log_path(target);
    auto wal = open_beside_file(platform, wal_path, platform::OpenMode::ReadOnly);
    if (wal.ok()) {
        QV_ASSIGN_OR_RETURN(uint64_t wal_size, (*wal)->size());
        if (wal_size > kWalHeaderBytes) {
            return EngineError::busy("Checkpoint and close the destination WAL before replacing its database.");
        }
        wal->reset();
        QV_TRY(platform.remove_file(wal_path));
    } else if (wal.error().os_errno() != ENOENT && wal.error().os_errno() != ENAMETOOLONG) {
        return std::move(wal).error();
    }

    // Past every refusal: from here on the file is this copy's, and goes if the copy fails.
    partial_guard.arm(partial_path);
    platform::File& copy = *partial.file;
    const uint64_t page_size = pager.page_size();
    auto write_copy = [&]() -> Result<uint32_t> {
        QV_TRY(copy.set_length(0));
        // Private until it is the destination, as a copy of a private database must be.
        (void)copy.set_permissions(0600);
        QV_ASSIGN_OR_RETURN(uint32_t page_count, copy_pages(pager, platform, plan, [&](uint32_t page, const PageImage& image) {
                                return copy.write_at((uint64_t{page} - 1) * page_size, image.data(), image.size());
                            }));
        QV_TRY(copy.sync());
        if (::rename(partial_path.c_str(), target.c_str()) != 0) return EngineError::io(errno);
        return page_count;
    };
    Result<uint32_t> written = write_copy();
    if (!written.ok()) {
        // The system's words alone ("No space left on device") name no file; the partial copy
        // goes (partial_guard) and the destination was never touched.
        if (written.error().kind() != EngineError::Kind::Io) return written;
        return EngineError::sentence(
            EngineError::Kind::Io,
            fmt::format("Cannot VACUUM INTO '{}': writing the copy failed ({}); nothing of it was left, and '{}' is "
                        "as it was",
                        destination, written.error().message(), destination));
    }
    partial_guard.release();
    partial.file.reset();
    held_target.reset();
    platform::sync_folder_of(target);
    return *written;
}

Result<std::vector<uint8_t>> export_image(Pager& pager, platform::Platform& platform) {
    QV_TRY(ensure_exportable(pager));
    std::vector<uint8_t> bytes;
    bytes.reserve(uint64_t{pager.page_count()} * pager.page_size());
    QV_TRY(copy_pages(pager, platform, nullptr, [&](uint32_t, const PageImage& image) {
        bytes.insert(bytes.end(), image.begin(), image.end());
        return ok_status();
    }));
    return bytes;
}

}  // namespace quorvel
