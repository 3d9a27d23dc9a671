// The POSIX implementation of the platform layer.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#if defined(__linux__) && !defined(QUORVEL_WASM)
#include <sys/xattr.h>
#endif
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/random.h>

#include "platform/platform.h"

namespace quorvel::platform {

namespace {

FileId id_of(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

#if defined(__linux__) && !defined(QUORVEL_WASM)
// An extended attribute's value through `get` (fgetxattr or lgetxattr with its file and name
// bound); nothing when the file has no such attribute. Tags are short: a longer value is an error.
template <typename Get>
Result<std::optional<std::string>> read_attribute(Get get) {
    char value[256];
    ssize_t n;
    do {
        n = get(value, sizeof value);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == ENODATA) return std::optional<std::string>();
        return EngineError::io(errno);
    }
    return std::optional<std::string>(std::string(value, static_cast<size_t>(n)));
}
#endif

class PosixFile final : public File {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t len) override {
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return EngineError::io(errno);
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

    Status write_at(uint64_t offset, const uint8_t* data, size_t len) override {
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::pwrite(fd_, data + done, len - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return EngineError::io(errno);
            }
            if (n == 0) return EngineError::io_text("failed to write whole buffer");
            done += static_cast<size_t>(n);
        }
        return ok_status();
    }

    Status write_parts_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
#ifdef QUORVEL_WASM
        return File::write_parts_at(offset, parts);
#else
        // At most this many parts per call (the system's limit is at least as high).
        constexpr size_t kMaxParts = 1024;
        struct iovec iov[kMaxParts];
        size_t next = 0;  // the first part not yet written whole
        size_t done = 0;  // bytes of that part already written
        for (;;) {
            while (next < parts.size() && done == parts[next].size()) {
                ++next;
                done = 0;
            }
            if (next == parts.size()) return ok_status();
            size_t count = 0;
            for (size_t i = next; i < parts.size() && count < kMaxParts; ++i) {
                const size_t from = i == next ? done : 0;
                if (from == parts[i].size()) continue;
                iov[count].iov_base = const_cast<uint8_t*>(parts[i].data() + from);
                iov[count].iov_len = parts[i].size() - from;
                ++count;
            }
            ssize_t n = ::pwritev(fd_, iov, static_cast<int>(count), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return EngineError::io(errno);
            }
            if (n == 0) return EngineError::io_text("failed to write whole buffer");
            // A short write (a signal, the per-call limit) goes on where it stopped.
            offset += static_cast<uint64_t>(n);
            for (size_t left = static_cast<size_t>(n); left > 0;) {
                const size_t rest = parts[next].size() - done;
                if (left < rest) {
                    done += left;
                    break;
                }
                left -= rest;
                ++next;
                done = 0;
            }
        }
#endif
    }

    void start_writeback(uint64_t offset, uint64_t len) override {
#if defined(__linux__) && !defined(QUORVEL_WASM)
        // Errors are left to the sync that follows, which reports what failed to reach the device.
        (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
        (void)offset;
        (void)len;
#endif
    }

    Status sync() override {
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) return EngineError::io(errno);
        }
        return ok_status();
    }

    Result<uint64_t> size() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return EngineError::io(errno);
        return static_cast<uint64_t>(st.st_size);
    }

    Status set_length(uint64_t length) override {
        while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
            if (errno != EINTR) return EngineError::io(errno);
        }
        return ok_status();
    }

    Result<bool> try_lock_exclusive() override {
#ifdef QUORVEL_WASM
        // No other process shares the WebAssembly build's file system.
        return true;
#else
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return false;
            if (errno != EINTR) return EngineError::io(errno);
        }
        return true;
#endif
    }

    Result<FileId> id() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return EngineError::io(errno);
        return id_of(st);
    }

    Result<FileInfo> info() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return EngineError::io(errno);
        const FileKind kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                              : S_ISDIR(st.st_mode) ? FileKind::Folder
                                                    : FileKind::Other;
        return FileInfo{static_cast<uint64_t>(st.st_nlink), static_cast<uint32_t>(st.st_mode & 07777), kind};
    }

    Status set_permissions(uint32_t permissions) override {
        while (::fchmod(fd_, static_cast<mode_t>(permissions & 07777)) != 0) {
            if (errno != EINTR) return EngineError::io(errno);
        }
        return ok_status();
    }

    Result<std::string> current_path() override {
#if defined(__linux__) && !defined(QUORVEL_WASM)
        // The kernel keeps the name a descriptor was last reached by up to date through renames.
        const std::string link = "/proc/self/fd/" + std::to_string(fd_);
        std::string target(PATH_MAX + 1, '\0');
        ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return EngineError::io(errno);
        if (static_cast<size_t>(n) >= target.size() || n == 0 || target[0] != '/') return EngineError::io(ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
        // A removed file reads as "PATH (deleted)", and the name may have changed again since:
        // only a path that names this very file counts.
        struct stat named, held;
        if (::stat(target.c_str(), &named) != 0) return EngineError::io(errno);
        if (::fstat(fd_, &held) != 0) return EngineError::io(errno);
        if (!(id_of(named) == id_of(held))) return EngineError::io(ENOENT);
        return target;
#else
        return EngineError::io(ENOSYS);
#endif
    }

    Result<bool> try_lock_range(uint64_t offset, RangeLock kind) override {
#if defined(F_OFD_SETLK) && !defined(QUORVEL_WASM)
        // An open file description's lock: it goes with this open (not with the process, so a
        // second open in this process is kept out too), and a close of another descriptor of the
        // same file does not drop it, as it would a process's lock.
        struct flock range {};
        range.l_type = kind == RangeLock::Shared ? F_RDLCK : kind == RangeLock::Exclusive ? F_WRLCK : F_UNLCK;
        range.l_whence = SEEK_SET;
        range.l_start = static_cast<off_t>(offset);
        range.l_len = 1;
        while (::fcntl(fd_, F_OFD_SETLK, &range) != 0) {
            if (errno == EAGAIN || errno == EACCES) return false;
            if (errno != EINTR) return EngineError::io(errno);
        }
        return true;
#else
        (void)offset;
        (void)kind;
        return true;
#endif
    }

    Result<bool> range_unlocked(uint64_t offset) override {
#if defined(F_OFD_GETLK) && !defined(QUORVEL_WASM)
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = static_cast<off_t>(offset);
        range.l_len = 1;
        while (::fcntl(fd_, F_OFD_GETLK, &range) != 0) {
            if (errno != EINTR) return EngineError::io(errno);
        }
        return range.l_type == F_UNLCK;
#else
        (void)offset;
        return true;
#endif
    }

    Result<LastingId> lasting_id() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return EngineError::io(errno);
        LastingId lasting;
        lasting.id = id_of(st);
#if defined(__linux__) && !defined(QUORVEL_WASM) && defined(STATX_BTIME)
        struct statx sx {};
        if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
            lasting.birth_seconds = sx.stx_btime.tv_sec;
            lasting.birth_nanoseconds = sx.stx_btime.tv_nsec;
            lasting.has_birth = true;
        }
#endif
        return lasting;
    }

    Result<std::optional<std::string>> read_tag(const std::string& name) override {
#if defined(__linux__) && !defined(QUORVEL_WASM)
        return read_attribute([&](char* value, size_t size) { return ::fgetxattr(fd_, name.c_str(), value, size); });
#else
        (void)name;
        return EngineError::io(ENOTSUP);
#endif
    }

    Status write_tag(const std::string& name, const std::string& value) override {
#if defined(__linux__) && !defined(QUORVEL_WASM)
        while (::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) != 0) {
            if (errno != EINTR) return EngineError::io(errno);
        }
        return ok_status();
#else
        (void)name;
        (void)value;
        return EngineError::io(ENOTSUP);
#endif
    }

private:
    int fd_;
};

std::string last_component(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The system calls read a path up to its first NUL byte, so "x.txt\0.quorv" would open "x.txt":
// such a path names no file and is refused whole.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

Result<std::string> real_path(const std::string& path) {
    if (has_nul(path)) return EngineError::io(EINVAL);
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return EngineError::io(errno);
    std::string out(r);
    ::free(r);
    return out;
}

int open_flags(OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::ReadOnly: flags |= O_RDONLY; break;
        case OpenMode::ReadWrite: flags |= O_RDWR; break;
        case OpenMode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
        case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    return flags;
}

Result<std::unique_ptr<File>> open_with(const std::string& path, int flags) {
    if (has_nul(path)) return EngineError::io(EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return EngineError::io(errno);
    std::unique_ptr<File> file(new PosixFile(fd));
    if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        return EngineError::io(errno);
    }
    return file;
}

class PosixPlatform final : public Platform {
public:
    Result<std::unique_ptr<File>> open_file(const std::string& path, OpenMode mode) override {
        return open_with(path, open_flags(mode));
    }

    Result<std::unique_ptr<File>> open_file_no_follow(const std::string& path, OpenMode mode) override {
#ifdef O_NOFOLLOW
        const int no_follow = O_NOFOLLOW;
#else
        const int no_follow = 0;
#endif
        // Not blocking lets an open of a pipe return at once; open_with clears the flag again, so
        // the file then behaves as any other.
        return open_with(path, open_flags(mode) | no_follow | O_NONBLOCK);
    }

    Result<uint64_t> file_size(const std::string& path) override {
        if (has_nul(path)) return EngineError::io(EINVAL);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return EngineError::io(errno);
        return static_cast<uint64_t>(st.st_size);
    }

    bool file_exists(const std::string& path) override {
        if (has_nul(path)) return false;
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    Status remove_file(const std::string& path) override {
        if (has_nul(path)) return EngineError::io(EINVAL);
        if (::unlink(path.c_str()) != 0) return EngineError::io(errno);
        return ok_status();
    }

    Result<FileId> file_id(const std::string& path) override {
        if (has_nul(path)) return EngineError::io(EINVAL);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return EngineError::io(errno);
        return id_of(st);
    }

    Result<std::optional<std::string>> read_tag(const std::string& path, const std::string& name) override {
#if defined(__linux__) && !defined(QUORVEL_WASM)
        if (has_nul(path)) return EngineError::io(EINVAL);
        return read_attribute(
            [&](char* value, size_t size) { return ::lgetxattr(path.c_str(), name.c_str(), value, size); });
#else
        (void)path;
        (void)name;
        return EngineError::io(ENOTSUP);
#endif
    }

    Result<std::string> resolve_path(const std::string& path) override {
        if (has_nul(path)) return EngineError::io(EINVAL);
        std::string current = path;
        // As many links as the kernel follows in one lookup; more means a loop.
        for (int hops = 0; hops < 40; ++hops) {
            auto whole = real_path(current);
            if (whole.ok()) return whole;
            if (whole.error().os_errno() != ENOENT) return whole;
            // The file does not exist (yet): resolve its directory, then look at the name itself.
            QV_ASSIGN_OR_RETURN(std::string dir, real_path(folder_of(current)));
            std::string name = last_component(current);
            std::string joined = dir == "/" ? "/" + name : dir + "/" + name;
            struct stat st;
            if (::lstat(joined.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return joined;
            // A dangling link: the file will be made where it points.
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
            ssize_t n = ::readlink(joined.c_str(), target.data(), target.size());
            if (n < 0) return EngineError::io(errno);
            if (static_cast<size_t>(n) >= target.size()) return EngineError::io(ENAMETOOLONG);
            target.resize(static_cast<size_t>(n));
            current = !target.empty() && target[0] == '/' ? target : dir + "/" + target;
        }
        return EngineError::io(ELOOP);
    }

    uint32_t current_process_id() override { return static_cast<uint32_t>(::getpid()); }

    ProcessState process_state(uint32_t pid) override {
        // Only positive ids name one process; 0 and negative values would address process groups.
        if (pid == 0 || pid > 0x7FFFFFFFu) return ProcessState::Unknown;
        if (::kill(static_cast<pid_t>(pid), 0) == 0) return ProcessState::Running;
        if (errno == ESRCH) return ProcessState::NotRunning;
        if (errno == EPERM) return ProcessState::Running;  // exists, owned by someone else
        return ProcessState::Unknown;
    }

    Status secure_random(uint8_t* buf, size_t len) override {
#ifdef QUORVEL_WASM
        // getentropy serves at most 256 bytes per call.
        while (len > 0) {
            size_t n = len > 256 ? 256 : len;
            if (::getentropy(buf, n) != 0) return EngineError::io(errno);
            buf += n;
            len -= n;
        }
#else
        while (len > 0) {
            ssize_t n = ::getrandom(buf, len, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return EngineError::io(errno);
            }
            buf += n;
            len -= static_cast<size_t>(n);
        }
#endif
        return ok_status();
    }

    uint64_t unix_time_millis() override {
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME, &ts);
        if (ts.tv_sec < 0) return 0;
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
};

}  // namespace

Platform& default_platform() {
    static PosixPlatform instance;
    return instance;
}

}  // namespace quorvel::platform
