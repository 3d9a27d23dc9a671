/*
 * Keeps a second opener off a database file. open_locked takes an exclusive lock on the database
 * file and checks that the path still names the locked file. acquire then refuses unfit files (a
 * wrong kind, a second name, anything but a plain file at the log or lock name) and a lock file
 * naming another live process. Only later does write_lock_file record this process's id beside the
 * database. The guard holds the lock by keeping the database file open, and its destructor removes
 * what this open made before closing that file, so those removals happen under the lock;
 * follow_database carries the lock file along when the held database is renamed.
 */
#include "pager/lock_file.h"

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

namespace quorvel {

namespace {

// The same six characters std::isspace counts in the C locale, tested directly so the result does
// not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only an Io error carries an errno worth testing: any other kind never matches, whatever its
// os_errno says.
bool has_errno(const EngineError& e, int err) { return e.kind() == EngineError::Kind::Io && e.os_errno() == err; }

// Picks one of three busy messages by what stands at lock_path: no lock file, one naming no
// running program, or one naming a running program.
EngineError busy_error(platform::Platform& platform, const std::string& db_path, const std::string& lock_path) {
    // A holder that opened the file under a name it no longer has keeps its lock file there; one
    // standing here may be a dead program's, left by a crash.
    if (!platform.file_exists(lock_path)) {
        return EngineError::busy(fmt::format(
            "Database file '{}' is locked by another process, which holds it under another name (no lock file "
            "stands beside it)",
            db_path));
    }
    // False as well when the lock file cannot be read or holds no owner that parses.
    if (!lock_file_names_running_program(platform, lock_path)) {
        return EngineError::busy(fmt::format(
            "Database file '{}' is locked by another process, which holds it under another name (the lock file {} "
            "beside it names no running program)",
            db_path, lock_path));
    }
    return EngineError::busy(
        fmt::format("Database file '{}' is locked by another process (active lockfile: {})", db_path, lock_path));
}

}  // namespace

Result<std::optional<LockedFile>> open_locked(platform::Platform& platform, const std::string& path,
                                              platform::OpenMode mode, bool follow_links) {
    // With ReadWriteCreate the first try opens an existing file only, so the file is made only
    // through CreateExclusive and `created` is true only when this call made it.
    const bool create = mode == platform::OpenMode::ReadWriteCreate;
    const platform::OpenMode existing_mode = create ? platform::OpenMode::ReadWrite : mode;
    auto open = [&](platform::OpenMode m) {
        return follow_links ? platform.open_file(path, m) : platform.open_file_no_follow(path, m);
    };
    // A failed open that made the file removes it again while it holds the lock; whoever opened
    // that file meanwhile finds its path gone or pointing elsewhere and starts over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A fresh value each attempt: on `continue` the previous attempt's handle is destroyed
        // along with it.
        LockedFile locked;
        auto opened = open(existing_mode);
        // Only a missing file leads to creating one; any other open error is returned below.
        if (create && !opened.ok() && has_errno(opened.error(), ENOENT)) {
            opened = open(platform::OpenMode::CreateExclusive);
            // EEXIST means another opener made the file between the two opens, so the next attempt
            // opens it as existing.
            if (!opened.ok() && has_errno(opened.error(), EEXIST)) continue;
            locked.created = true;
        }
        if (!opened.ok()) return std::move(opened).error();
        locked.file = std::move(opened).value();
        QV_ASSIGN_OR_RETURN(bool held, locked.file->try_lock_exclusive());
        // The lock is held elsewhere: an empty result, not an error, which acquire turns into its
        // busy message.
        if (!held) return std::optional<LockedFile>();
        QV_ASSIGN_OR_RETURN(platform::FileId ours, locked.file->id());
        auto at_path = platform.file_id(path);
        // Success only when the name still leads to the very file locked; an ENOENT lookup or a
        // different file sends the loop round again.
        if (at_path.ok() && *at_path == ours) return std::optional<LockedFile>(std::move(locked));
        if (!at_path.ok() && !has_errno(at_path.error(), ENOENT)) return std::move(at_path).error();
    }
    // A path that kept changing for 100 attempts is reported as held by someone else.
    return std::optional<LockedFile>();
}

std::optional<std::string> kind_reason(platform::FileKind kind) {
    switch (kind) {
        case platform::FileKind::Folder: return "is a folder";
        case platform::FileKind::Other: return "is not a regular file (a pipe, socket or device)";
        case platform::FileKind::Regular: break;
    }
    return std::nullopt;
}

// Maps the errno of an open made without following links: ELOOP for a link, EISDIR for a folder,
// ENXIO for a socket; any other error, or a non-Io kind, gives no reason.
std::optional<std::string> unfit_reason(const EngineError& open_error) {
    if (open_error.kind() != EngineError::Kind::Io) return std::nullopt;
    switch (open_error.os_errno()) {
        case ELOOP: return "is a symbolic link";
        case EISDIR: return kind_reason(platform::FileKind::Folder);
        case ENXIO: return kind_reason(platform::FileKind::Other);  // a socket opens so
        default: return std::nullopt;
    }
}

// The kind is checked before the link count; two names give "has 2 names (hard links)".
Result<std::optional<std::string>> unfit_reason(platform::File& file) {
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, file.info());
    if (std::optional<std::string> reason = kind_reason(info.kind)) return reason;
    if (info.links > 1) return std::optional<std::string>(fmt::format("has {} names (hard links)", info.links));
    return std::optional<std::string>();
}

std::optional<EngineError> folder_refusal(platform::Platform& platform, const std::string& shown_db,
                                          const std::string& made, const EngineError& error) {
    // Only refusals of permission or a read-only file system are rewritten; any other error keeps
    // its own words.
    if (!has_errno(error, EACCES) && !has_errno(error, EPERM) && !has_errno(error, EROFS)) return std::nullopt;
    // A file already standing at `made` means the failure was not about making it in the folder,
    // so the caller's generic message applies.
    if (platform.file_exists(made)) return std::nullopt;
    return EngineError::sentence(
        EngineError::Kind::Io,
        fmt::format("Cannot open {}: this program may not make {} in the folder {} ({}); a database keeps its log "
                    "and lock file beside it, so it needs a folder it may write in",
                    shown_db, platform::file_name_of(made), platform::folder_of(made), error.message()));
}

std::optional<std::string> database_name_too_long(const std::string& path) {
    // The lock file's name is the longest beside the database, so only it is measured against the
    // limit.
    const std::string lock_name = platform::file_name_of(platform::database_lock_path(path));
    if (lock_name.size() <= platform::kMaxFileNameBytes) return std::nullopt;
    // `added` is what the lock name adds to the database name: if it adds 5 bytes, the message
    // reports the database name's own length and a limit of kMaxFileNameBytes minus 5.
    const size_t added = lock_name.size() - platform::file_name_of(path).size();
    return fmt::format("its name is {} bytes long, and a database's name may have at most {} bytes: its lock file "
                       "adds {} to it, and no name may be longer than {} bytes",
                       lock_name.size() - added, platform::kMaxFileNameBytes - added, added,
                       platform::kMaxFileNameBytes);
}

Result<std::unique_ptr<platform::File>> open_beside_file(platform::Platform& platform, const std::string& path,
                                                         platform::OpenMode mode) {
    // Every unfit file is reported as a Constraint error that names the path and leaves the file
    // untouched.
    auto refuse = [&](const std::string& reason) {
        return EngineError::sentence(
            EngineError::Kind::Constraint,
            fmt::format("{} {}; a database's log and lock file must be plain files of its own, so it was left as it "
                        "is: move it away",
                        path, reason));
    };
    // Not following links makes a link fail here with ELOOP instead of opening whatever it points
    // at.
    auto opened = platform.open_file_no_follow(path, mode);
    if (!opened.ok()) {
        if (std::optional<std::string> reason = unfit_reason(opened.error())) return refuse(*reason);
        // Errors with no unfit reason, ENOENT among them, pass through unchanged; acquire relies
        // on ENOENT to pass over an absent log or lock file.
        return std::move(opened).error();
    }
    QV_ASSIGN_OR_RETURN(std::optional<std::string> reason, unfit_reason(**opened));
    if (reason) return refuse(*reason);
    return std::move(opened).value();
}

bool move_beside(platform::Platform& platform, const platform::FileId& id, const std::string& from,
                 const std::string& to) {
    auto there = platform.file_id(to);
    // Something already at `to` is never replaced: it counts as success only when it is this very
    // file, moved there with its folder.
    if (there.ok()) return *there == id;
    auto here = platform.file_id(from);
    // `from` must still name this file, and the no-replace rename fails if something appeared at
    // `to` in the meantime.
    if (!here.ok() || !(*here == id) || !platform::rename_no_replace(from, to).ok()) return false;
    platform::sync_folder_of(to);
    // Both folders are synced when they differ, so the rename lasts in each of them.
    if (platform::folder_of(from) != platform::folder_of(to)) platform::sync_folder_of(from);
    return true;
}

Status ensure_single_name(platform::File& file, const std::string& shown_path) {
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, file.info());
    // A count of 0 (a file with no name left) passes here as well as 1.
    if (info.links <= 1) return ok_status();
    return EngineError::sentence(EngineError::Kind::Constraint,
                                 fmt::format("{} has {} names (hard links); a database file needs exactly one, "
                                             "because its log is named after it: copy the file instead of linking it",
                                             shown_path, info.links));
}

bool lock_file_names_live_owner(platform::Platform& platform, const std::string& lock_path) {
    auto text = platform::read_small_file(platform, lock_path);
    if (!text.ok()) return false;
    std::optional<uint32_t> owner = parse_lock_owner(*text);
    // This process's own id counts as a leftover: its own holders would still hold the file lock
    // that the caller now has.
    if (!owner || *owner == platform.current_process_id()) return false;
    // Any state other than NotRunning counts as live, so an owner whose state cannot be told keeps
    // the database busy.
    return platform.process_state(*owner) != platform::ProcessState::NotRunning;
}

bool lock_file_names_running_program(platform::Platform& platform, const std::string& lock_path) {
    auto text = platform::read_small_file(platform, lock_path);
    if (!text.ok()) return false;
    std::optional<uint32_t> owner = parse_lock_owner(*text);
    if (!owner) return false;
    // Unlike lock_file_names_live_owner, this process's own id counts as running, because the
    // caller does not hold the file lock.
    return *owner == platform.current_process_id() ||
           platform.process_state(*owner) != platform::ProcessState::NotRunning;
}

Result<std::unique_ptr<platform::File>> write_lock_file(platform::Platform& platform, const std::string& lock_path,
                                                        platform::File& database) {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                        open_beside_file(platform, lock_path, platform::OpenMode::ReadWriteCreate));
    // The permission bits are set before any text is written, so the id is never readable under
    // wider bits than the database's.
    match_database_permissions(database, *file);
    // Not synced: after a crash the file lock, not this text, decides.
    std::string pid = std::to_string(platform.current_process_id());
    Status emptied = file->set_length(0);
    // The id is written only after the file was emptied, so no longer text from before is left
    // behind it; neither failure is reported and the open file is returned either way.
    if (emptied.ok()) (void)file->write_at(0, reinterpret_cast<const uint8_t*>(pid.data()), pid.size());
    return file;
}

void match_database_permissions(platform::File& database, platform::File& beside) {
    auto wanted = database.info();
    auto current = beside.info();
    if (!wanted.ok() || !current.ok()) return;
    // Worked numbers: a database at 0640 gives 0640; at 0444 gives 0644; at 0755 gives 0644, since
    // execute bits are dropped and owner read and write are always added.
    const uint32_t permissions = (wanted->permissions & 0666u) | 0600u;
    if (current->permissions != permissions) (void)beside.set_permissions(permissions);
}

std::optional<uint32_t> parse_lock_owner(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    // Only one plus is skipped: in "++5" the second '+' fails the digit check below.
    if (b < e && text[b] == '+') ++b;
    if (b == e) return std::nullopt;
    for (size_t i = b; i < e; ++i) {
        // Any sign other than one leading '+', inner space or other character means no owner.
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, value);
    // Parsing into 64 bits lets a long digit string fail as out of range instead of wrapping
    // around.
    if (ec != std::errc() || ptr != text.data() + e) return std::nullopt;
    // For example, " +42\n" gives 42, while "0" and "2147483648" give nothing.
    if (value == 0 || value > 0x7FFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

Result<std::unique_ptr<LockFileGuard>> LockFileGuard::acquire(platform::Platform& platform,
                                                               const std::string& db_path) {
    // The log and lock file are named after the resolved path, so every path leading to one file
    // finds the same lock file.
    QV_ASSIGN_OR_RETURN(std::string real_path, platform.resolve_path(db_path));
    const auto cannot_open = [&](const std::string& why) {
        return EngineError::sentence(EngineError::Kind::Io, fmt::format("Cannot open {}: {}", db_path, why));
    };
    // Checked before any file is made, so a name too long for its lock file creates nothing.
    if (std::optional<std::string> why = database_name_too_long(real_path)) return cannot_open(*why);
    std::string lock_path = platform::database_lock_path(real_path);
    auto opened = open_locked(platform, real_path, platform::OpenMode::ReadWriteCreate);
    if (!opened.ok()) {
        // The system's words alone ("Is a directory") do not say which file they mean.
        const EngineError& e = opened.error();
        // The checks run in this order: a reason of the file's own kind, then a folder that
        // forbids making the file, then plain permission on an existing file.
        if (std::optional<std::string> why = unfit_reason(e)) return cannot_open(fmt::format("it {}, not a database file", *why));
        if (std::optional<EngineError> folder = folder_refusal(platform, db_path, real_path, e)) return *folder;
        if (has_errno(e, EACCES) || has_errno(e, EPERM) || has_errno(e, EROFS)) {
            return cannot_open(fmt::format("this program may not read and write it ({})", e.message()));
        }
        return std::move(opened).error();
    }
    std::optional<LockedFile> locked = std::move(opened).value();
    // The lock is held by another open of this file, whatever path that open came by.
    if (!locked) return busy_error(platform, db_path, lock_path);
    // A pipe or device opens like a file, and would only fail at the first read ("Illegal seek").
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, locked->file->info());
    if (std::optional<std::string> why = kind_reason(info.kind)) {
        return cannot_open(fmt::format("it {}, not a database file", *why));
    }

    // From here on an early return destroys the guard, whose destructor removes a database file
    // this open created; lock_path_ is still empty then, so no lock file is touched.
    std::unique_ptr<LockFileGuard> guard(new LockFileGuard());
    guard->platform_ = &platform;
    guard->db_path_ = std::move(real_path);
    guard->db_file_ = std::move(locked->file);
    guard->created_database_ = locked->created;
    // Checked under the file lock, so the count cannot be raced by another open of this file.
    QV_TRY(ensure_single_name(*guard->db_file_, db_path));
    // The log and lock file are never reached through a link or a second name: whatever else
    // stands at their names refuses the open now, before this open writes anything.
    for (const std::string& beside : {lock_path, platform::database_log_path(guard->db_path_)}) {
        // Opened read-only so the check makes nothing; an absent file (ENOENT) is fine, and any
        // unfit file or other error refuses the open.
        auto checked = open_beside_file(platform, beside, platform::OpenMode::ReadOnly);
        if (!checked.ok() && !has_errno(checked.error(), ENOENT)) return std::move(checked).error();
    }
    // Only after the file lock is held does a lock file naming a dead process, or this one, count
    // as a crash's leftover to take over.
    if (lock_file_names_live_owner(platform, lock_path)) return busy_error(platform, db_path, lock_path);
    guard->lock_path_ = std::move(lock_path);
    return guard;
}

Status LockFileGuard::write_lock_file() {
    // Writes at most once per guard: a second call keeps the file already written.
    if (lock_file_) return ok_status();
    auto written = quorvel::write_lock_file(*platform_, lock_path_, *db_file_);
    if (!written.ok()) {
        // A lock file that could not be made is explained by naming the database's folder.
        if (std::optional<EngineError> folder = folder_refusal(*platform_, db_path_, lock_path_, written.error())) {
            return *folder;
        }
        return std::move(written).error();
    }
    lock_file_ = std::move(written).value();
    return ok_status();
}

void LockFileGuard::follow_database(const std::string& db_path) {
    const std::string lock_path = platform::database_lock_path(db_path);
    // With no lock file written yet there is nothing to move: only the name used later changes.
    if (!lock_file_) {
        lock_path_ = lock_path;
    } else if (auto ours = lock_file_->id(); ours.ok() && move_beside(*platform_, *ours, lock_path_, lock_path)) {
        lock_path_ = lock_path;
    }
    // A lock file left under the old name is still removed there at the close.
    db_path_ = db_path;
}

// Reads without taking any lock; a path that does not resolve, an unreadable file or text that
// does not parse all give nothing.
std::optional<uint32_t> lock_file_owner(platform::Platform& platform, const std::string& db_path) {
    auto real_path = platform.resolve_path(db_path);
    if (!real_path.ok()) return std::nullopt;
    // The name acquire() gives the lock file.
    auto text = platform::read_small_file(platform, platform::database_lock_path(*real_path));
    if (!text.ok()) return std::nullopt;
    return parse_lock_owner(*text);
}

LockFileGuard::~LockFileGuard() {
    // Everything goes while the file lock is still held, so the next holder finds no trace of us.
    if (created_database_) (void)platform_->remove_file(db_path_);
    if (lock_file_) {
        // Only while the name is still our file's: a tool that took away the database it made
        // removed it already, and a new open of that path may have written its own there since.
        auto at_path = platform_->file_id(lock_path_);
        auto ours = lock_file_->id();
        // The lock file's name is removed only while it still leads to the file this guard wrote.
        const bool named_here = at_path.ok() && ours.ok() && *at_path == *ours;
        // Moved with its folder, the file is out of reach by name: emptied, it names no owner,
        // so that no open beside the moved database takes this live program for its holder.
        if (!named_here) (void)lock_file_->set_length(0);
        // The lock file is closed before its name is removed.
        lock_file_.reset();
        if (named_here) (void)platform_->remove_file(lock_path_);
    }
    // Closing the database file last is what releases the file lock.
    db_file_.reset();
}

}  // namespace quorvel
