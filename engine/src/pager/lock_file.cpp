#include "pager/lock_file.h"

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

namespace quorvel {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

EngineError busy_error(const std::string& db_path, const std::string& lock_path) {
    return EngineError::busy(
        fmt::format("Database file '{}' is locked by another process (active lockfile: {})", db_path, lock_path));
}

Result<std::unique_ptr<platform::File>> create_exclusive(platform::Platform& platform, const std::string& path) {
    return platform.open_file(path, platform::OpenMode::CreateExclusive);
}

}  // namespace

std::optional<uint32_t> parse_lock_owner(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    if (b < e && text[b] == '+') ++b;
    if (b == e) return std::nullopt;
    for (size_t i = b; i < e; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, value);
    if (ec != std::errc() || ptr != text.data() + e) return std::nullopt;
    if (value == 0 || value > 0x7FFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

Result<std::unique_ptr<LockFileGuard>> LockFileGuard::acquire(platform::Platform& platform,
                                                               const std::string& db_path) {
    std::string lock_path = platform::with_extension(db_path, "quorv-lock");
    auto created = create_exclusive(platform, lock_path);
    if (!created.ok()) {
        if (created.error().kind() != EngineError::Kind::Io || created.error().os_errno() != EEXIST) {
            return std::move(created).error();
        }
        auto text = platform::read_small_file(platform, lock_path);
        if (!text.ok()) return busy_error(db_path, lock_path);
        std::optional<uint32_t> owner = parse_lock_owner(*text);
        if (!owner || *owner == platform.current_process_id()) return busy_error(db_path, lock_path);
        if (platform.process_state(*owner) != platform::ProcessState::NotRunning) {
            return busy_error(db_path, lock_path);
        }
        // The owner is gone: the lock was left by a crash.
        (void)platform.remove_file(lock_path);
        created = create_exclusive(platform, lock_path);
        if (!created.ok()) {
            return EngineError::busy(fmt::format("Failed to reclaim stale lockfile: {}", created.error().text()));
        }
    }
    std::unique_ptr<platform::File> file = std::move(created).value();
    std::string pid = std::to_string(platform.current_process_id());
    (void)file->write_at(0, reinterpret_cast<const uint8_t*>(pid.data()), pid.size());
    return std::unique_ptr<LockFileGuard>(new LockFileGuard(platform, std::move(lock_path), std::move(file)));
}

LockFileGuard::~LockFileGuard() {
    file_.reset();
    (void)platform_->remove_file(path_);
}

}  // namespace quorvel
