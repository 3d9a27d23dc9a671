// A platform that reads the real files but keeps every change in memory: a file it is asked to
// create, write, shorten or remove changes only in its own view, for its own lifetime, and the
// disk is never written. Opening a database through it runs the engine's whole open (lock file,
// log, recovery) while the files on disk are only read.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/platform.h"

namespace quorvel::studio {

class ScratchPlatform : public platform::Platform {
public:
    explicit ScratchPlatform(platform::Platform& base = platform::default_platform()) : base_(base) {}

    Result<std::unique_ptr<platform::File>> open_file(const std::string& path, platform::OpenMode mode) override;
    Result<uint64_t> file_size(const std::string& path) override;
    bool file_exists(const std::string& path) override;
    Status remove_file(const std::string& path) override;
    Result<platform::FileId> file_id(const std::string& path) override;
    Result<std::string> resolve_path(const std::string& path) override { return base_.resolve_path(path); }

    uint32_t current_process_id() override { return base_.current_process_id(); }
    platform::ProcessState process_state(uint32_t pid) override { return base_.process_state(pid); }
    Status secure_random(uint8_t* buf, size_t len) override { return base_.secure_random(buf, len); }
    uint64_t unix_time_millis() override { return base_.unix_time_millis(); }

    struct Overlay;

private:
    // The overlay of a path, made from the real file (or empty) on first use; null when the path
    // names no file in this view.
    Result<std::shared_ptr<Overlay>> overlay_of(const std::string& path, bool create);

    platform::Platform& base_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Overlay>> overlays_;
    std::set<std::string> removed_;  // real files this view has removed
    uint64_t next_scratch_inode_ = 1;
};

}  // namespace quorvel::studio
