// The engine's view of the operating system: files, process ids, randomness and the clock. Storage
// code reaches the system only through this interface, so tests can swap in a fault-injecting one
// and the WebAssembly build can supply its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "traits/error.h"

namespace quorvel::platform {

// What tells two paths of one file apart from two files: the device and the file's number on it.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const FileId&) const = default;
};

enum class FileKind : uint8_t { Regular, Folder, Other };

// What tells one file apart from every other over time: its FileId and its birth time. A device
// and inode alone name a later file too once the file is deleted and its number given out again;
// the birth time does not repeat. `has_birth` is false where the system keeps no birth time, and
// then nothing proves two sightings are of one file.
struct LastingId {
    FileId id;
    int64_t birth_seconds = 0;
    uint32_t birth_nanoseconds = 0;
    bool has_birth = false;

    bool operator==(const LastingId&) const = default;
};

// A lock a program keeps on one byte of a file that no data ever reaches: every open of the file
// that holds one shares it, and a second kind excludes all others. The system keeps it with the
// open file whatever its name, and drops it when the file is closed or its program ends.
enum class RangeLock : uint8_t { Shared, Exclusive, None };

struct FileInfo {
    uint64_t links = 1;
    uint32_t permissions = 0644;
    FileKind kind = FileKind::Regular;
};

// An open file addressed by byte offset. Implementations are not shared between threads.
class File {
public:
    virtual ~File() = default;

    // Reads up to `len` bytes at `offset`; fewer only when the end of the file comes first.
    virtual Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t len) = 0;
    // Writes all `len` bytes at `offset` or fails.
    virtual Status write_at(uint64_t offset, const uint8_t* data, size_t len) = 0;
    // Writes the parts one after another from `offset` on, all or fail; after a failure any
    // prefix of them may have been written. One system call for many pages where the system
    // has one; this default writes part by part.
    virtual Status write_parts_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts);
    // Asks the system to start writing the given range to the device now, without waiting, so
    // that a later sync has less left to wait for. A hint only: it makes nothing durable, and
    // where the system offers no such call it does nothing.
    virtual void start_writeback(uint64_t offset, uint64_t len);
    // Forces written data to stable storage.
    virtual Status sync() = 0;
    virtual Result<uint64_t> size() = 0;
    // Truncates or zero-extends the file.
    virtual Status set_length(uint64_t length) = 0;
    // Takes an exclusive advisory lock on the whole file without waiting: false when another open
    // of the file (in any process, through any path) holds it. The lock goes with this handle:
    // closing it, or the death of the process, releases it.
    virtual Result<bool> try_lock_exclusive() = 0;
    // Which file this handle reads, whatever path it was opened by.
    virtual Result<FileId> id() = 0;
    // How many names (hard links) the file has, its permission bits and what kind of file it is.
    // Where the system keeps none of these, one name, 0644 and a regular file.
    virtual Result<FileInfo> info();
    // Sets the file's permission bits (the low 12 bits of a mode); nothing where there are none.
    virtual Status set_permissions(uint32_t permissions);
    // The path that names this file now (it may have been renamed since it was opened), checked
    // to name this very file; an error where the system cannot tell, or no name does.
    virtual Result<std::string> current_path();
    // Takes, changes (atomically) or drops (None) this open's lock on byte `offset` without
    // waiting: false when another open of the file, in any process, holds a lock that excludes
    // it. Where the system has no such locks (no other process shares the files), always true.
    virtual Result<bool> try_lock_range(uint64_t offset, RangeLock kind);
    // Whether no other open holds a lock on byte `offset` now, asked without taking one (a
    // handle open for reading only cannot take the exclusive kind).
    virtual Result<bool> range_unlocked(uint64_t offset);
    // This file's lasting identity; an error where the system cannot tell.
    virtual Result<LastingId> lasting_id();
    // A small named value the file system keeps with the file outside its bytes (an extended
    // attribute): nothing when the file has none of that name, an error (ENOTSUP) where the file
    // system keeps none.
    virtual Result<std::optional<std::string>> read_tag(const std::string& name);
    virtual Status write_tag(const std::string& name, const std::string& value);

    // Reads exactly `len` bytes; a short read is an I/O error.
    Status read_exact_at(uint64_t offset, uint8_t* buf, size_t len);
};

enum class OpenMode : uint8_t {
    ReadOnly,         // an existing file, for reading
    ReadWrite,        // an existing file, for reading and writing
    ReadWriteCreate,  // reading and writing, created when missing
    CreateExclusive,  // a new file for reading and writing; fails with EEXIST when the path exists
};

enum class ProcessState : uint8_t { Running, NotRunning, Unknown };

class Platform {
public:
    virtual ~Platform() = default;

    // Errors are EngineError::io(errno), so callers can tell ENOENT and EEXIST apart.
    virtual Result<std::unique_ptr<File>> open_file(const std::string& path, OpenMode mode) = 0;
    // As open_file, except that a symbolic link at the path's last component is not followed (the
    // open fails with ELOOP) and the open does not wait for the other end of a pipe found there:
    // for files that must be the very file at that name, whose kind the caller then checks.
    // Where the system cannot tell links apart, as open_file.
    virtual Result<std::unique_ptr<File>> open_file_no_follow(const std::string& path, OpenMode mode) {
        return open_file(path, mode);
    }
    virtual Result<uint64_t> file_size(const std::string& path) = 0;
    virtual bool file_exists(const std::string& path) = 0;
    virtual Status remove_file(const std::string& path) = 0;
    virtual Result<FileId> file_id(const std::string& path) = 0;
    // The tag `name` of the file at `path` (File::read_tag) without opening it; a link at the
    // path is not followed.
    virtual Result<std::optional<std::string>> read_tag(const std::string& path, const std::string& name);
    // The absolute path with every symbolic link resolved. A missing last component is kept as
    // it is (after following it when it is a dangling link), so a file yet to be made has one
    // name too.
    virtual Result<std::string> resolve_path(const std::string& path) = 0;

    virtual uint32_t current_process_id() = 0;
    // Whether a process with this id exists; Unknown when the system cannot say.
    virtual ProcessState process_state(uint32_t pid) = 0;

    // Fills `buf` from the operating system's secure random source.
    virtual Status secure_random(uint8_t* buf, size_t len) = 0;
    // Milliseconds since the Unix epoch.
    virtual uint64_t unix_time_millis() = 0;
};

// The process-wide POSIX implementation.
Platform& default_platform();

// Fills `buf` from the platform's secure random source. A nonce must never come from anything
// weaker, so a failing source ends the process.
void secure_random_or_abort(Platform& platform, uint8_t* buf, size_t len);

// `path` with the extension of its last component replaced by `extension` (added when the
// component has none), e.g. "notes.db" -> "notes.quorv".
std::string with_extension(const std::string& path, const std::string& extension);

// The write-ahead log and the lock file of the database at `db_path`: the whole file name with
// "-wal" or "-lock" after it ("shop.quorv" -> "shop.quorv-wal", "notes.db" -> "notes.db-lock").
// Two database paths never share them, whatever their extensions.
std::string database_log_path(const std::string& db_path);
std::string database_lock_path(const std::string& db_path);

// The folder part of `path` ("." for a bare name, "/" for a file at the root).
std::string folder_of(const std::string& path);
// The last component of `path` ("shop.quorv" for "/data/shop.quorv").
std::string file_name_of(const std::string& path);

// The longest name of one path component the file systems we run on allow.
inline constexpr size_t kMaxFileNameBytes = 255;

// A name of fixed length beside `path`, for a file that stands in for it: `path`'s folder, ".",
// `tag`, "-" and 16 hex digits of a hash of `path`'s last component. Any name the system allows
// has one, and the same name always gives the same one.
std::string short_name_beside(const std::string& path, std::string_view tag);
// The 16 hex digits of the hash that short_name_beside gives `path`'s last component.
std::string name_hash_of(const std::string& path);

// Renames `from` to `to` unless something (a file, a folder, a link, even a dangling one) is at
// `to` already: then EEXIST, and both names stay as they were.
Status rename_no_replace(const std::string& from, const std::string& to);

// Renames `from` to `to`, replacing whatever file stands at `to`.
Status rename_replacing(const std::string& from, const std::string& to);

// The names in `folder` that `keep` accepts, "." and ".." left out, in no order.
Result<std::vector<std::string>> names_in_folder(const std::string& folder,
                                                 const std::function<bool(std::string_view)>& keep);

// Makes a rename or removal at `path` durable by syncing the folder that holds it; a failure is
// not reported (the entry is in place, only its durability is not assured).
void sync_folder_of(const std::string& path);

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they were closed. A program
// started with one of them closed would otherwise hand that number to the next file it opens (a
// database), and whatever it writes to its standard output or error would land in that file.
// Called first thing in main; ends the process when /dev/null cannot be opened.
void ensure_standard_descriptors();

// Reads a whole small file (lock files) as text; a file longer than `limit` bytes is an error, and
// so is anything but a regular file at that name (a link there is not followed).
Result<std::string> read_small_file(Platform& platform, const std::string& path, size_t limit = 4096);

}  // namespace quorvel::platform
