// The lock file that keeps a second pager (of this or another process) off a database file.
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
    // Takes the lock of the database at `db_path`, reclaiming a lock whose owner is gone.
    static Result<std::unique_ptr<LockFileGuard>> acquire(platform::Platform& platform, const std::string& db_path);

    LockFileGuard(const LockFileGuard&) = delete;
    LockFileGuard& operator=(const LockFileGuard&) = delete;
    // Closes and deletes the lock file.
    ~LockFileGuard();

    const std::string& path() const { return path_; }

private:
    LockFileGuard(platform::Platform& platform, std::string path, std::unique_ptr<platform::File> file)
        : platform_(&platform), path_(std::move(path)), file_(std::move(file)) {}

    platform::Platform* platform_;
    std::string path_;
    std::unique_ptr<platform::File> file_;
};

// The owner recorded in a lock file: a decimal process id in 1..INT_MAX, surrounding white space
// and one leading "+" allowed; anything else is no owner we can check.
std::optional<uint32_t> parse_lock_owner(std::string_view text);

}  // namespace quorvel
