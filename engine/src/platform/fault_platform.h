// A platform for tests that passes every call to a real one but can be told to fail chosen file
// operations, and counts what it was asked to do.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvel::platform {

// Tag: reading or writing a file's tags (extended attributes), by handle or by path.
enum class FaultOp : uint8_t { Read, Write, Sync, SetLength, Open, Random, Tag };

class FaultPlatform final : public Platform {
public:
    explicit FaultPlatform(Platform& base = default_platform()) : base_(base) {}

    // Operations `op` on paths ending in `path_suffix` fail with `err` once `skip` matching
    // operations have passed, `times` times over (by default until cleared). A write of several
    // parts is one Write operation; when it fails, the first half of its parts is written.
    void fail(FaultOp op, std::string path_suffix, uint64_t skip = 0, uint64_t times = UINT64_MAX, int err = EIO);
    void clear_faults() { rules_.clear(); }
    // Operations of kind `op` seen so far on paths ending in `path_suffix`.
    uint64_t count(FaultOp op, const std::string& path_suffix) const;

    Result<std::unique_ptr<File>> open_file(const std::string& path, OpenMode mode) override;
    Result<std::unique_ptr<File>> open_file_no_follow(const std::string& path, OpenMode mode) override;
    Result<uint64_t> file_size(const std::string& path) override { return base_.file_size(path); }
    bool file_exists(const std::string& path) override { return base_.file_exists(path); }
    Status remove_file(const std::string& path) override { return base_.remove_file(path); }
    Result<FileId> file_id(const std::string& path) override { return base_.file_id(path); }
    Result<std::optional<std::string>> read_tag(const std::string& path, const std::string& name) override {
        if (int err = check(FaultOp::Tag, path)) return EngineError::io(err);
        return base_.read_tag(path, name);
    }
    Result<std::string> resolve_path(const std::string& path) override { return base_.resolve_path(path); }
    uint32_t current_process_id() override { return base_.current_process_id(); }
    ProcessState process_state(uint32_t pid) override { return base_.process_state(pid); }
    Status secure_random(uint8_t* buf, size_t len) override;
    uint64_t unix_time_millis() override { return base_.unix_time_millis(); }

    // Records the operation and says whether it is to fail (with which errno; 0 = succeed).
    int check(FaultOp op, const std::string& path);

private:
    struct Rule {
        FaultOp op;
        std::string suffix;
        uint64_t skip;
        uint64_t times;
        int err;
    };

    Platform& base_;
    std::vector<Rule> rules_;
    std::map<std::pair<FaultOp, std::string>, uint64_t> counts_;
};

}  // namespace quorvel::platform
