// What keeps a second pager (of this or another process) off a database file: an exclusive
// advisory lock on the database file itself, which the kernel drops with its holder, and beside
// the file a lock file naming the holder's process for people and peers to read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

class LockFileGuard {
public:
    // Opens the database at `db_path` (creating an empty file when it is missing) and locks it.
    // Busy when another open of the file holds the lock, whatever path it came by, or when the
    // lock file names another process that still runs.
    static Result<std::unique_ptr<LockFileGuard>> acquire(platform::Platform& platform, const std::string& db_path);
    // Writes this process's id into the lock file, which is removed again when the guard goes.
    // The opener calls it once the files have passed its checks, so an open refused by them
    // (a wrong key, a log of unclear owner) leaves every file beside the database as it was.
    Status write_lock_file();

    LockFileGuard(const LockFileGuard&) = delete;
    LockFileGuard& operator=(const LockFileGuard&) = delete;
    // Removes the lock file once written (and a database file this open created but never filled), then
    // releases the lock by closing the database file.
    ~LockFileGuard();

    // The lock file's path.
    const std::string& path() const { return lock_path_; }
    // The database's path with its symbolic links resolved; the log and lock file are named after it.
    const std::string& database_path() const { return db_path_; }
    // The locked database file, open for reading and writing.
    platform::File& database_file() { return *db_file_; }
    // Whether this open made the database file, which did not exist before.
    bool created_database() const { return created_database_; }
    // The new database file holds a database now and stays when the open fails later.
    void keep_database() {
        created_database_ = false;
        kept_new_database_ = true;
    }
    // Whether this open made the database file, kept or not: a tool that made a database can
    // take it away again while it still holds the lock.
    bool made_database() const { return created_database_ || kept_new_database_; }
    // The held database file is named `db_path` now (it was renamed while held): the lock file
    // goes beside it where nothing stands at its new name (move_beside), and the guard works
    // under the new names from here on.
    void follow_database(const std::string& db_path);

private:
    LockFileGuard() = default;

    platform::Platform* platform_ = nullptr;
    std::string db_path_;
    std::string lock_path_;
    std::unique_ptr<platform::File> db_file_;
    std::unique_ptr<platform::File> lock_file_;
    bool created_database_ = false;
    bool kept_new_database_ = false;
};

// A file opened and holding its exclusive file lock.
struct LockedFile {
    std::unique_ptr<platform::File> file;
    bool created = false;  // this open made it
};

// Opens the file at `path` and takes its file lock without waiting, making sure the path still
// names the locked file (a holder may remove it before letting go). With ReadWriteCreate a missing
// file is made (exclusively); with the other modes a missing file is the ENOENT error. Nothing
// when another open holds the lock. Unless `follow_links`, a symbolic link at the path is not
// followed (the ELOOP error) and a pipe there is opened without waiting.
Result<std::optional<LockedFile>> open_locked(platform::Platform& platform, const std::string& path,
                                              platform::OpenMode mode, bool follow_links = true);

// Why a file found at a name that must hold a plain file of its own (a log, a lock file, the
// copy VACUUM INTO builds) cannot be used there, as the end of a sentence naming it ("is a
// symbolic link"); nothing when it is a regular file with one name. `open_error` is what an
// open without following links returned, `file` what it opened.
std::optional<std::string> unfit_reason(const EngineError& open_error);
Result<std::optional<std::string>> unfit_reason(platform::File& file);
// The part of that reason which the kind of file alone decides ("is a folder"); nothing for a
// regular file.
std::optional<std::string> kind_reason(platform::FileKind kind);

// The open's refusal when the system would not let it make `made` (the database file, its log or
// its lock file, all made in the database's folder) for the database shown as `shown_db`: it names
// the folder, where the system's words alone ("Permission denied") name nothing. Nothing when
// `error` is no such refusal or a file stands at `made` already.
std::optional<EngineError> folder_refusal(platform::Platform& platform, const std::string& shown_db,
                                          const std::string& made, const EngineError& error);

// Why a database cannot live at `path` for the length of its name, as the end of a sentence
// naming it ("its name is 252 bytes long, ..."): its lock file's name, the longest of the files
// beside it, must fit the longest name the system allows. Nothing when it fits.
std::optional<std::string> database_name_too_long(const std::string& path);

// Opens the log or lock file at `path` of a database without following a link there, and refuses
// anything but a regular file with one name before a byte of it is written or its bits changed:
// through a link or a second name the database would write another file, or read another
// database's log.
Result<std::unique_ptr<platform::File>> open_beside_file(platform::Platform& platform, const std::string& path,
                                                         platform::OpenMode mode);

// Brings the file `id` (a held database's log or lock file) from `from` to `to`, beside the
// database's new name, and makes that durable: true when it stands at `to` afterwards, having
// moved there with its folder or renamed here. Nothing standing at `to` is ever replaced, and a
// file at `from` that is not `id` is left where it is.
bool move_beside(platform::Platform& platform, const platform::FileId& id, const std::string& from,
                 const std::string& to);

// Refuses a database file with more than one name: its log and lock are named after the path it
// is opened by, so two names would give one file two logs, and one would overwrite the other's
// commits. `shown_path` is the path the caller was given.
Status ensure_single_name(platform::File& file, const std::string& shown_path);

// Whether the lock file at `lock_path` names a process other than this one that may still run.
// Whoever holds the file lock that the lock file stands beside calls it: then only such an owner
// still counts, and an empty or unreadable lock file, a dead owner or this process (whose own
// holders would have kept the file lock) is left over from a crash and is taken over.
bool lock_file_names_live_owner(platform::Platform& platform, const std::string& lock_path);

// Whether the lock file at `lock_path` names a program that runs: this process (another handle of
// it) or another that may still run. For whoever does not hold the file lock it stands beside.
bool lock_file_names_running_program(platform::Platform& platform, const std::string& lock_path);

// Writes this process's id into the lock file at `lock_path` (made when missing, emptied
// first; refused as open_beside_file refuses) and returns it open. Its permission bits follow `database`'s, so a lock file says no
// more about a private database than the database itself does.
Result<std::unique_ptr<platform::File>> write_lock_file(platform::Platform& platform, const std::string& lock_path,
                                                        platform::File& database);

// Gives `beside` (a log or lock file) the permission bits of `database`, keeping read and write
// for the owner, who must be able to open it again. Best effort: a file of another owner keeps
// its bits.
void match_database_permissions(platform::File& database, platform::File& beside);

// The process that the lock file of the database at `db_path` names, if it names one: who holds
// the file when an open finds it busy.
std::optional<uint32_t> lock_file_owner(platform::Platform& platform, const std::string& db_path);

// The owner recorded in a lock file: a decimal process id in 1..INT_MAX, surrounding white space
// and one leading "+" allowed; anything else is no owner we can check.
std::optional<uint32_t> parse_lock_owner(std::string_view text);

}  // namespace quorvel
