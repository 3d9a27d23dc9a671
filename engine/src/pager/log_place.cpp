#include "pager/log_place.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "pager/file_header.h"
#include "pager/lock_file.h"
#include "pager/wal/wal.h"

namespace quorvel {

namespace {

bool is_missing(const EngineError& e) {
    return e.kind() == EngineError::Kind::Io && (e.os_errno() == ENOENT || e.os_errno() == ENOTDIR);
}

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The smallest log that can hold a frame: a header and one frame of the smallest page size.
constexpr uint64_t kSmallestLogWithAFrame = kWalHeaderSize + kWalFrameHeaderSize + 512;

// Brings the held log `log_id` from `from` to `to`. A log standing at `to` that cannot hold a
// frame (a closed database's, a header alone) holds nothing and is replaced, unless a running
// program's lock file stands beside it (its log may get frames any moment).
bool bring_log(platform::Platform& platform, const platform::FileId& log_id, const std::string& from,
               const std::string& to, const std::string& to_lock) {
    if (move_beside(platform, log_id, from, to)) return true;
    if (lock_file_names_running_program(platform, to_lock)) return false;
    auto there = open_beside_file(platform, to, platform::OpenMode::ReadOnly);
    if (!there.ok()) return false;
    auto size = (*there)->size();
    if (!size.ok() || *size >= kSmallestLogWithAFrame) return false;
    auto here = platform.file_id(from);
    if (!here.ok() || !(*here == log_id) || !platform::rename_replacing(from, to).ok()) return false;
    platform::sync_folder_of(to);
    if (platform::folder_of(from) != platform::folder_of(to)) platform::sync_folder_of(from);
    return true;
}

using HeaderBytes = std::array<uint8_t, kFileHeaderSize>;

// A log an open set aside because it did not fit the file beside it: "LOG.unmatched" or
// "LOG.unmatched-N". It may continue another file of the folder.
bool is_set_aside_name(std::string_view name) {
    constexpr std::string_view kAside = kUnmatchedLogSuffix;
    const size_t at = name.rfind(kAside);
    if (at == std::string_view::npos || at == 0) return false;
    const size_t rest = at + kAside.size();
    if (rest == name.size()) return true;
    if (name[rest] != '-' || rest + 1 == name.size()) return false;
    for (size_t i = rest + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

std::span<const uint8_t> header_part(const HeaderBytes& h, size_t offset, size_t size) {
    return std::span<const uint8_t>(h).subspan(offset, size);
}

// The committed frames of a log found elsewhere, as far as the fit to a file needs them.
struct LogSummary {
    uint64_t committed_frames = 0;
    bool marked = false;
    std::vector<HeaderBytes> page_ones;  // the committed images' headers, oldest first
};

// Reads the log at `path`: nothing when it is no log of `page_size` pages with committed frames, or
// when its first page 1 carries another identity than `identity` (another database's log: the walk
// stops there).
std::optional<LogSummary> summarize_log(platform::Platform& platform, const std::string& path, uint32_t page_size,
                                        std::span<const uint8_t> identity) {
    auto file = open_beside_file(platform, path, platform::OpenMode::ReadOnly);
    if (!file.ok()) return std::nullopt;
    auto length = (*file)->size();
    if (!length.ok() || *length < kSmallestLogWithAFrame) return std::nullopt;
    uint8_t head[kWalHeaderSize];
    if (!(*file)->read_exact_at(0, head, sizeof head).ok()) return std::nullopt;
    auto header = WalHeader::parse(std::span<const uint8_t>(head, sizeof head));
    if (!header.ok() || header->page_size != page_size) return std::nullopt;
    LogSummary summary;
    summary.marked = header->began_at_mark();
    std::vector<HeaderBytes> pending;
    uint64_t frames = 0;
    const EngineError stop = EngineError::internal("another database's log");
    auto walked = read_wal_frames(**file, *header, [&](const WalFrameView& f) -> Status {
        ++frames;
        if (f.header.page_number == 1 && f.image.size() >= kFileHeaderSize) {
            pending.emplace_back();
            std::copy_n(f.image.begin(), kFileHeaderSize, pending.back().begin());
            if (summary.page_ones.empty() && pending.size() == 1 &&
                !std::equal(identity.begin(), identity.end(), pending.back().begin() + kFileIdentityOffset)) {
                return stop;
            }
        }
        if (f.header.commit_marker != 0) {
            summary.committed_frames = frames;
            summary.page_ones.insert(summary.page_ones.end(), pending.begin(), pending.end());
            pending.clear();
        }
        return ok_status();
    });
    if (!walked.ok() || summary.committed_frames == 0 || summary.page_ones.empty()) return std::nullopt;
    return summary;
}

// Whether the log continues the file `db` exactly: the file's header is a real one, the log fits it
// by the replay's rule, and either the log began at a marked state (the writer mark tells copies of
// one commit count apart) or the file holds one of the log's own images of page 1.
bool continues_exactly(platform::File& db, const LogSummary& log) {
    HeaderBytes head{};
    auto n = db.read_at(0, head.data(), head.size());
    if (!n.ok() || *n != head.size() || !FileHeader::parse(head).ok()) return false;
    auto fits = log_fits_file(db, false, log.committed_frames, log.marked, log.page_ones);
    if (!fits.ok() || !*fits) return false;
    if (log.marked) return true;
    for (const HeaderBytes& logged : log.page_ones) {
        if (logged == head) return true;
    }
    return false;
}

}  // namespace

Result<bool> log_fits_file(platform::File& db, bool new_database, uint64_t committed_frames, bool marked,
                           const std::vector<std::array<uint8_t, kFileHeaderSize>>& page_ones) {
    if (committed_frames == 0) return true;
    // A file this open made continues no log.
    if (new_database) return false;
    HeaderBytes head{};
    QV_ASSIGN_OR_RETURN(size_t n, db.read_at(0, head.data(), head.size()));
    auto file = FileHeader::parse(std::span<const uint8_t>(head.data(), n));
    // The header came from the log itself (the file's was damaged), or nothing tells: logs of
    // writes outside a transaction need not hold page 1.
    if (!file.ok() || page_ones.empty()) return true;
    // An image that is no header at all is refused later, naming what is wrong with it.
    const auto identity = header_part(head, kFileIdentityOffset, kFileIdentityBytes);
    auto same = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    for (const HeaderBytes& logged : page_ones) {
        if (FileHeader::parse(logged).ok() && !same(header_part(logged, kFileIdentityOffset, kFileIdentityBytes), identity)) {
            return false;
        }
    }
    // The writer state is the one part of the header written apart from the log's images (after
    // a commit, and by a checkpoint before the log is emptied): it tells nothing about the fit.
    for (const HeaderBytes& logged : page_ones) {
        if (same_header_but_writer_state(logged, head)) return true;
    }
    auto first = FileHeader::parse(page_ones.front());
    if (!first.ok() || file->commit_sequence == UINT32_MAX || first->commit_sequence != file->commit_sequence + 1) {
        return false;
    }
    return !marked || same(header_part(page_ones.front(), kWriterMarkOffset, kWriterMarkRandomBytes),
                           header_part(head, kWriterMarkOffset, kWriterMarkRandomBytes));
}

std::optional<std::string> stray_log_words(platform::Platform& platform, const std::string& db_path) {
    const std::string wal_path = platform::database_log_path(db_path);
    // Anything but a plain file there (a folder, a link) is the open's to refuse in its own words.
    auto wal_file = open_beside_file(platform, wal_path, platform::OpenMode::ReadOnly);
    if (!wal_file.ok()) return std::nullopt;
    auto wal_size = (*wal_file)->size();
    if (!wal_size.ok() || *wal_size <= kWalHeaderSize) return std::nullopt;
    return fmt::format("its log {} ({} bytes) stands there: the log of a database that was moved or deleted (an "
                       "orphan WAL), which may hold that database's last commits; it belongs beside that database "
                       "as NAME-wal, NAME being that database's file name, and that database opens with them",
                       wal_path, *wal_size);
}

std::optional<std::string> orphan_log_explanation(platform::Platform& platform, const EngineError& error,
                                                  const std::string& db_path) {
    if (error.kind() != EngineError::Kind::Corrupted || error.text() != kOrphanLogText) return std::nullopt;
    auto real_path = platform.resolve_path(db_path);
    std::optional<std::string> stray = stray_log_words(platform, real_path.ok() ? *real_path : db_path);
    if (!stray) return std::nullopt;
    return fmt::format("No database file at {}, but {}; nothing was changed", db_path, *stray);
}

bool held_file_is_gone(platform::File& database) {
    auto info = database.info();
    return info.ok() && info->links == 0;
}

HeldFilesVerdict judge_held_files(platform::Platform& platform, platform::File& database,
                                  const platform::FileId& database_id, const std::string& path,
                                  const platform::FileId& log_id, LockFileGuard& lock) {
    HeldFilesVerdict verdict;
    auto named = platform.file_id(path);
    if (named.ok() && *named == database_id) {
        auto log_named = platform.file_id(platform::database_log_path(path));
        if (log_named.ok() ? !(*log_named == log_id) : is_missing(log_named.error())) {
            verdict.kind = HeldFilesVerdict::Kind::LogTakenAway;
        }
        return verdict;
    }
    // A name the system will not look up (no permission) tells nothing.
    if (!named.ok() && !is_missing(named.error())) return verdict;
    // The name leads elsewhere or nowhere: the file was renamed (its old name perhaps given to
    // another file since), or it has no name left at all.
    if (held_file_is_gone(database)) {
        verdict.kind = HeldFilesVerdict::Kind::FileGone;
        return verdict;
    }
    auto now = database.current_path();
    if (!now.ok() || *now == path ||
        !bring_log(platform, log_id, platform::database_log_path(path), platform::database_log_path(*now),
                   platform::database_lock_path(*now))) {
        verdict.kind = HeldFilesVerdict::Kind::LogCannotFollow;
        return verdict;
    }
    lock.follow_database(*now);
    verdict.path = std::move(now).value();
    return verdict;
}

std::optional<FoundLog> find_continuing_log(platform::Platform& platform, platform::File& db,
                                            const std::string& db_path, uint32_t page_size) {
    HeaderBytes head{};
    auto n = db.read_at(0, head.data(), head.size());
    if (!n.ok() || *n != head.size() || !FileHeader::parse(head).ok()) return std::nullopt;
    const auto identity = header_part(head, kFileIdentityOffset, kFileIdentityBytes);
    const std::string folder = platform::folder_of(db_path);
    const std::string own_log = platform::database_log_path(db_path);
    // Only logs and set-aside logs are kept from the listing: a crowded folder costs its reading.
    auto names = platform::names_in_folder(
        folder, [](std::string_view name) { return ends_with(name, "-wal") || is_set_aside_name(name); });
    if (!names.ok()) return std::nullopt;
    auto in_folder = [&](const std::string& name) { return folder == "/" ? "/" + name : folder + "/" + name; };

    std::vector<std::string> found;
    std::optional<LogSummary> taken;
    for (const std::string& name : *names) {
        const bool beside_a_name = ends_with(name, "-wal");
        if (!beside_a_name && !is_set_aside_name(name)) continue;
        const std::string path = in_folder(name);
        if (path == own_log) continue;
        std::optional<LogSummary> log = summarize_log(platform, path, page_size, identity);
        if (!log || !continues_exactly(db, *log)) continue;
        if (beside_a_name) {
            const std::string stem = path.substr(0, path.size() - 4);
            // A running program's log (its file renamed, the log to follow at its next commit) is
            // its own, and so is a log that continues the file it stands beside.
            if (lock_file_names_running_program(platform, platform::database_lock_path(stem))) continue;
            if (auto beside = platform.open_file_no_follow(stem, platform::OpenMode::ReadOnly); beside.ok()) {
                auto fits = log_fits_file(**beside, false, log->committed_frames, log->marked, log->page_ones);
                if (!fits.ok() || *fits) continue;
            }
        }
        found.push_back(path);
        if (!taken) taken = std::move(log);
    }
    if (found.empty()) return std::nullopt;
    FoundLog finding;
    finding.name = found.front();
    if (found.size() > 1) {
        finding.also = found[1];
        finding.also_a_log = true;
        return finding;
    }
    // A copy of the file made while the log was written continues as well: the log is neither's.
    auto files = platform::names_in_folder(folder, [](std::string_view) { return true; });
    if (!files.ok()) return finding;
    for (const std::string& name : *files) {
        const std::string path = in_folder(name);
        if (path == db_path || ends_with(name, "-wal") || ends_with(name, "-lock") || is_set_aside_name(name)) continue;
        auto other = platform.open_file_no_follow(path, platform::OpenMode::ReadOnly);
        if (!other.ok()) continue;
        auto info = (*other)->info();
        if (!info.ok() || info->kind != platform::FileKind::Regular) continue;
        HeaderBytes theirs{};
        auto got = (*other)->read_at(0, theirs.data(), theirs.size());
        if (!got.ok() || *got != theirs.size() ||
            !std::equal(identity.begin(), identity.end(), theirs.begin() + kFileIdentityOffset)) {
            continue;
        }
        if (continues_exactly(**other, *taken)) {
            finding.also = path;
            return finding;
        }
    }
    // Something came to the log's name meanwhile, or the log went: nothing was taken.
    if (!platform::rename_no_replace(finding.name, own_log).ok()) return std::nullopt;
    platform::sync_folder_of(own_log);
    finding.taken = true;
    return finding;
}

}  // namespace quorvel
