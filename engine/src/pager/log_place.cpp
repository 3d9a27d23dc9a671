#include "pager/log_place.h"

#include <cerrno>
#include <charconv>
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

// Brings the held log `log_id` from `from` to `to`. A log standing at `to` that cannot hold a
// frame (a closed database's, a header alone) holds nothing and is replaced, unless a running
// program's lock file stands beside it (its log may get frames any moment).
bool bring_log(platform::Platform& platform, const platform::FileId& log_id, const std::string& from,
               const std::string& to, const std::string& to_lock) {
    if (move_beside(platform, log_id, from, to)) return true;
    if (lock_file_names_running_program(platform, to_lock)) return false;
    auto there = open_beside_file(platform, to, platform::OpenMode::ReadWrite);
    if (!there.ok()) return false;
    auto size = (*there)->size();
    if (!size.ok() || *size >= kSmallestLogWithAFrame) return false;
    // A running program writes there (its next frames would go into a file no name leads to);
    // the claim is held until the rename is done.
    auto alone = (*there)->try_lock_range(kLogHoldByte, platform::RangeLock::Exclusive);
    if (!alone.ok() || !*alone) return false;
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

std::string encode_log_writer(const LogWriter& writer) {
    std::string database;
    for (uint8_t b : writer.database) database += fmt::format("{:02x}", b);
    const platform::LastingId& f = writer.file;
    const std::string birth =
        f.has_birth ? fmt::format("{}.{:09}", f.birth_seconds, f.birth_nanoseconds) : std::string("-");
    return fmt::format("1 {} {} {} {}", f.id.device, f.id.inode, birth, database);
}

std::optional<LogWriter> parse_log_writer(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t at = 0; at <= text.size();) {
        size_t space = text.find(' ', at);
        if (space == std::string_view::npos) space = text.size();
        parts.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    if (parts.size() != 5 || parts[0] != "1") return std::nullopt;
    auto number = [](std::string_view digits, auto& out, int base = 10) {
        if (digits.empty() || digits[0] == '+') return false;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
        return ec == std::errc() && end == digits.data() + digits.size();
    };
    LogWriter writer;
    if (!number(parts[1], writer.file.id.device) || !number(parts[2], writer.file.id.inode)) return std::nullopt;
    if (parts[3] != "-") {
        const size_t dot = parts[3].find('.');
        if (dot == std::string_view::npos || parts[3].size() - dot - 1 != 9 ||
            !number(parts[3].substr(0, dot), writer.file.birth_seconds) ||
            !number(parts[3].substr(dot + 1), writer.file.birth_nanoseconds)) {
            return std::nullopt;
        }
        writer.file.has_birth = true;
    }
    if (parts[4].size() != 2 * kFileIdentityBytes) return std::nullopt;
    for (size_t i = 0; i < kFileIdentityBytes; ++i) {
        if (!number(parts[4].substr(2 * i, 2), writer.database[i], 16)) return std::nullopt;
    }
    return writer;
}

Result<std::unique_ptr<platform::File>> open_own_log(platform::Platform& platform, const std::string& wal_path,
                                                     const std::string& db_path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto opened = open_beside_file(platform, wal_path, platform::OpenMode::ReadWriteCreate);
        if (!opened.ok()) {
            if (auto folder = folder_refusal(platform, db_path, wal_path, opened.error())) return *std::move(folder);
            return std::move(opened).error();
        }
        std::unique_ptr<platform::File> file = std::move(opened).value();
        auto alone = file->try_lock_range(kLogHoldByte, platform::RangeLock::Exclusive);
        // Where the file system keeps no such locks, the lock file alone speaks for a program.
        if (!alone.ok()) return file;
        if (!*alone) {
            return EngineError::sentence(EngineError::Kind::Busy, fmt::format(
                "The log {} beside {} is held by another running program (the database file that program writes "
                "was moved or renamed away from this name while it held it, and its log has yet to follow it), so "
                "this open neither replays it, sets it aside nor writes it: open {} again once that program has "
                "closed its database or committed again",
                wal_path, db_path, db_path));
        }
        // Shared from here on: the lock says only that this program writes the log.
        (void)file->try_lock_range(kLogHoldByte, platform::RangeLock::Shared);
        // An open that took the log from this name before the lock was ours left this handle on a
        // file of another name: open what stands here now.
        QV_ASSIGN_OR_RETURN(platform::FileId ours, file->id());
        auto named = platform.file_id(wal_path);
        if (named.ok() && *named == ours) return file;
        if (!named.ok() && !is_missing(named.error())) return std::move(named).error();
    }
    return EngineError::sentence(EngineError::Kind::Busy,
                                 fmt::format("The log {} beside {} kept changing while this open took it", wal_path, db_path));
}

void hold_log(platform::File& log) { (void)log.try_lock_range(kLogHoldByte, platform::RangeLock::Shared); }

void mark_log_writer(platform::File& db, std::span<const uint8_t> database, platform::File& log) {
    auto file = db.lasting_id();
    if (database.size() != kFileIdentityBytes || !file.ok()) return;
    LogWriter writer;
    writer.file = *file;
    std::copy(database.begin(), database.end(), writer.database.begin());
    const std::string wanted = encode_log_writer(writer);
    auto has = log.read_tag(kLogWriterTag);
    // A file system without tags says so to both calls; nothing is gained by asking twice.
    if (!has.ok() && has.error().os_errno() == ENOTSUP) return;
    if (has.ok() && *has == wanted) return;
    (void)log.write_tag(kLogWriterTag, wanted);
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
    if (!now.ok() || *now == path) {
        verdict.kind = HeldFilesVerdict::Kind::LogCannotFollow;
        return verdict;
    }
    const std::string from = platform::database_log_path(path);
    if (bring_log(platform, log_id, from, platform::database_log_path(*now), platform::database_lock_path(*now))) {
        lock.follow_database(*now);
        verdict.path = std::move(now).value();
        return verdict;
    }
    // The log is not where the file left it either (renamed or removed, or taken by an earlier
    // version's open): frames written now would be found by no open, so the file goes on under
    // its new name with a new log, as when its log is taken away in place.
    auto left_at = platform.file_id(from);
    if (left_at.ok() ? !(*left_at == log_id) : is_missing(left_at.error())) {
        lock.follow_database(*now);
        verdict.kind = HeldFilesVerdict::Kind::LogTakenAway;
        verdict.path = std::move(now).value();
        return verdict;
    }
    verdict.kind = HeldFilesVerdict::Kind::LogCannotFollow;
    return verdict;
}

std::optional<FoundLog> find_continuing_log(platform::Platform& platform, platform::File& db,
                                            const std::string& db_path, uint32_t page_size) {
    HeaderBytes head{};
    auto n = db.read_at(0, head.data(), head.size());
    if (!n.ok() || *n != head.size() || !FileHeader::parse(head).ok()) return std::nullopt;
    const auto identity = header_part(head, kFileIdentityOffset, kFileIdentityBytes);
    // Without a birth time nothing tells this file from a later one given its number: such a
    // file takes no log from another name.
    auto own_id = db.lasting_id();
    const bool can_prove = own_id.ok() && own_id->has_birth;
    const std::string folder = platform::folder_of(db_path);
    const std::string own_log = platform::database_log_path(db_path);
    // Only logs and set-aside logs are kept from the listing: a crowded folder costs its reading.
    auto names = platform::names_in_folder(
        folder, [](std::string_view name) { return ends_with(name, "-wal") || is_set_aside_name(name); });
    if (!names.ok()) return std::nullopt;
    auto in_folder = [&](const std::string& name) { return folder == "/" ? "/" + name : folder + "/" + name; };

    struct Candidate {
        std::string path;
        FoundLog::Left left;
        std::unique_ptr<platform::File> claimed;  // held alone while it may be taken
    };
    std::vector<Candidate> ours, others;
    for (const std::string& name : *names) {
        const std::string path = in_folder(name);
        if (path == own_log) continue;
        // The tag first, without opening the log: another database's log is passed over here.
        auto tag = platform.read_tag(path, kLogWriterTag);
        std::optional<LogWriter> writer = tag.ok() && *tag ? parse_log_writer(**tag) : std::nullopt;
        if (writer && !std::equal(identity.begin(), identity.end(), writer->database.begin())) continue;
        // A log without a tag (an earlier version's, or on a file system without tags) may still
        // be this file's: one without frames holds nothing.
        if (!writer) {
            auto size = platform.file_size(path);
            if (!size.ok() || *size < kSmallestLogWithAFrame) continue;
        }
        const bool written_here = writer && can_prove && writer->file == *own_id;
        // A running program's log is its own, whatever its name and whatever its lock file says
        // (removed, emptied, or naming a process this system cannot see). The log this file may
        // take is locked alone until it is renamed; another is only looked at.
        auto file = open_beside_file(platform, path,
                                     written_here ? platform::OpenMode::ReadWrite : platform::OpenMode::ReadOnly);
        if (!file.ok()) continue;
        auto alone = written_here ? (*file)->try_lock_range(kLogHoldByte, platform::RangeLock::Exclusive)
                                  : (*file)->range_unlocked(kLogHoldByte);
        if (!alone.ok() || !*alone) continue;
        // A program of an earlier version holds no such lock; its lock file speaks for it.
        if (ends_with(name, "-wal") &&
            lock_file_names_running_program(platform, platform::database_lock_path(path.substr(0, path.size() - 4)))) {
            continue;
        }
        std::optional<LogSummary> log = summarize_log(platform, path, page_size, identity);
        if (!log || !continues_exactly(db, *log)) continue;
        if (written_here) {
            ours.push_back(Candidate{path, FoundLog::Left::SecondLog, std::move(file).value()});
        } else {
            others.push_back(Candidate{path, writer && writer->file.has_birth ? FoundLog::Left::AnotherFilesLog
                                                                               : FoundLog::Left::WriterUnknown,
                                       nullptr});
        }
    }
    FoundLog finding;
    if (ours.size() > 1) {
        finding.name = ours[0].path;
        finding.also = ours[1].path;
        return finding;
    }
    if (ours.empty()) {
        if (others.empty()) return std::nullopt;
        finding.name = others[0].path;
        finding.left = others[0].left;
        return finding;
    }
    // Renamed while the claim is held; something come to the log's name meanwhile stays.
    finding.name = ours[0].path;
    if (!platform::rename_no_replace(finding.name, own_log).ok()) return std::nullopt;
    platform::sync_folder_of(own_log);
    finding.taken = true;
    return finding;
}

}  // namespace quorvel
