/*
 * Provides the platform layer's shared helpers: path and name handling, renames with and without
 * replacement, folder listing, and folder sync. It also gives the default File and Platform
 * behaviour for optional features; read_exact_at and write_parts_at are built on read_at and
 * write_at. Process-level helpers cover standard descriptors, a failed random source, and reading
 * small files.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/siphash.h"

namespace quorvel::platform {

// Examples: "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "a/b" gives "b". A path ending in a slash gives an empty name.
std::string file_name_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keys of the hash in short_name_beside: any fixed values serve, as long as they stay (a killed
// VACUUM INTO's partial copy is found again by its name).
constexpr uint64_t kShortNameKey0 = 0x7175'6f72'7661'6375ull;
constexpr uint64_t kShortNameKey1 = 0x7061'7274'6961'6c00ull;

// Only the name after the last slash is hashed, so the same name in any folder gives the same 16
// hex digits.
std::string name_hash_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const uint64_t hash = siphash13(kShortNameKey0, kShortNameKey1, reinterpret_cast<const uint8_t*>(path.data()) + name_start,
                                    path.size() - name_start);
    return fmt::format("{:016x}", hash);
}

// "/d/db.quorv" with tag "tmp" gives "/d/.tmp-" followed by the name's hash: a hidden name in the
// same folder.
std::string short_name_beside(const std::string& path, std::string_view tag) {
    const size_t slash = path.find_last_of('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    return fmt::format("{}.{}-{}", path.substr(0, name_start), tag, name_hash_of(path));
}

Status rename_no_replace(const std::string& from, const std::string& to) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
    // File systems without the flag say EINVAL, older kernels ENOSYS: a second name, then the
    // first taken away, never replaces either (a link there, even a dangling one, is EEXIST).
    if (errno != EINVAL && errno != ENOSYS) return EngineError::io(errno);
#endif
    // link refuses an existing target, so this path never replaces a file either.
    if (::link(from.c_str(), to.c_str()) != 0) return EngineError::io(errno);
    if (::unlink(from.c_str()) != 0) {
        // errno is saved first because the unlink that undoes the link would overwrite it.
        const int err = errno;
        (void)::unlink(to.c_str());
        return EngineError::io(err);
    }
    return ok_status();
}

Status rename_replacing(const std::string& from, const std::string& to) {
    // rename replaces an existing target.
    if (::rename(from.c_str(), to.c_str()) != 0) return EngineError::io(errno);
    return ok_status();
}

Result<std::vector<std::string>> names_in_folder(const std::string& folder,
                                                 const std::function<bool(std::string_view)>& keep) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return EngineError::io(errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !keep(name)) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Best effort: an unopenable folder or a failed fsync is ignored.
void sync_folder_of(const std::string& path) {
    int fd = ::open(folder_of(path).c_str(), O_RDONLY);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Status File::read_exact_at(uint64_t offset, uint8_t* buf, size_t len) {
    QV_ASSIGN_OR_RETURN(size_t n, read_at(offset, buf, len));
    // A short read, for example one past the end of the file, becomes an I/O error.
    if (n != len) return EngineError::io_text("failed to fill whole buffer");
    return ok_status();
}

// Parts go to consecutive offsets. A failure stops there, leaving the earlier parts written.
Status File::write_parts_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
    for (std::span<const uint8_t> part : parts) {
        QV_TRY(write_at(offset, part.data(), part.size()));
        offset += part.size();
    }
    return ok_status();
}

// The defaults below serve files without these features: the writeback hint is a no-op and info is
// empty. Range locks report success without locking, and path, lasting id and tags report
// unsupported.
void File::start_writeback(uint64_t, uint64_t) {}

Result<FileInfo> File::info() { return FileInfo{}; }

Status File::set_permissions(uint32_t) { return ok_status(); }

Result<std::string> File::current_path() { return EngineError::io(ENOSYS); }

Result<bool> File::try_lock_range(uint64_t, RangeLock) { return true; }

Result<bool> File::range_unlocked(uint64_t) { return true; }

Result<LastingId> File::lasting_id() { return EngineError::io(ENOSYS); }

Result<std::optional<std::string>> File::read_tag(const std::string&) { return EngineError::io(ENOTSUP); }

Status File::write_tag(const std::string&, const std::string&) { return EngineError::io(ENOTSUP); }

Result<std::optional<std::string>> Platform::read_tag(const std::string&, const std::string&) {
    return EngineError::io(ENOTSUP);
}

void secure_random_or_abort(Platform& platform, uint8_t* buf, size_t len) {
    // Without a working random source the process stops instead of continuing without one.
    if (!platform.secure_random(buf, len).ok()) {
        std::fputs("OS CSPRNG unavailable \xE2\x80\x94 cannot generate secure nonce\n", stderr);
        std::abort();
    }
}

// Only the last dot of the name counts: "a/x.tar.gz" gives "a/x.tar.log" and "a.b/c" gives
// "a.b/c.log". A hidden name keeps its dot: "a/.h" gives "a/.h.log".
std::string with_extension(const std::string& path, const std::string& extension) {
    size_t name_start = path.find_last_of('/');
    name_start = name_start == std::string::npos ? 0 : name_start + 1;
    size_t dot = path.find_last_of('.');
    // A leading dot starts a hidden name, not an extension; "." and ".." have none either.
    bool has_ext = dot != std::string::npos && dot > name_start && path.compare(name_start, std::string::npos, "..") != 0;
    std::string base = has_ext ? path.substr(0, dot) : path;
    return base + "." + extension;
}

// The suffix goes on the full file name, so "db.quorv" gives "db.quorv-wal".
std::string database_log_path(const std::string& db_path) { return db_path + "-wal"; }

std::string database_lock_path(const std::string& db_path) { return db_path + "-lock"; }

void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that F_GETFD reports as EBADF (closed) is replaced. Open ones and
        // other errors are left alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd` itself, the ones below it being open by now.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) std::abort();
        // If open returned another number, the descriptor is copied onto fd and the extra one
        // closed.
        if (null_fd != fd) {
            if (::dup2(null_fd, fd) < 0) std::abort();
            ::close(null_fd);
        }
    }
}

Result<std::string> read_small_file(Platform& platform, const std::string& path, size_t limit) {
    // Opening without following links, plus the regular-file check, keeps links, folders and
    // devices from being read.
    QV_ASSIGN_OR_RETURN(auto file, platform.open_file_no_follow(path, OpenMode::ReadOnly));
    QV_ASSIGN_OR_RETURN(FileInfo info, file->info());
    if (info.kind != FileKind::Regular) return EngineError::io_text("not a regular file");
    // One byte more than allowed tells a file that is too long from one that just fits.
    std::string out(limit + 1, '\0');
    QV_ASSIGN_OR_RETURN(size_t n, file->read_at(0, reinterpret_cast<uint8_t*>(out.data()), out.size()));
    // With a limit of 4, up to 5 bytes are read; getting 5 means the file is too long.
    if (n > limit) return EngineError::io_text("file is larger than expected");
    out.resize(n);
    return out;
}

}  // namespace quorvel::platform
