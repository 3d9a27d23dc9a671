/*
 * Implements FaultPlatform. Each counted operation first calls check, which counts it under its
 * operation and full path, then walks the rules in the order they were added. The first matching
 * rule either uses up one of its skips or returns its errno. Every file opened through the
 * platform is wrapped in a FaultFile that holds a reference to its owner, so the owner's rules and
 * counts apply to it. Operations without a FaultOp pass straight to the wrapped file or platform.
 */
#include <utility>

#include "platform/fault_platform.h"

namespace quorvel::platform {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    // An empty suffix matches every path.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class FaultFile final : public File {
public:
    // The FaultFile keeps a reference to its owner, so the FaultPlatform has to outlive every file
    // it opens.
    FaultFile(FaultPlatform& owner, std::string path, std::unique_ptr<File> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

    Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t len) override {
        if (int err = owner_.check(FaultOp::Read, path_)) return EngineError::io(err);
        return inner_->read_at(offset, buf, len);
    }
    Status write_at(uint64_t offset, const uint8_t* data, size_t len) override {
        if (int err = owner_.check(FaultOp::Write, path_)) return EngineError::io(err);
        return inner_->write_at(offset, data, len);
    }
    // A failing write of parts stores the first half of them before it fails, as a write that
    // the device cut short would.
    Status write_parts_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
        // Only parts.size() / 2 parts are written: 1 of 3, and none of a single part.
        if (int err = owner_.check(FaultOp::Write, path_)) {
            QV_TRY(inner_->write_parts_at(offset, parts.first(parts.size() / 2)));
            return EngineError::io(err);
        }
        return inner_->write_parts_at(offset, parts);
    }
    void start_writeback(uint64_t offset, uint64_t len) override { inner_->start_writeback(offset, len); }
    Status sync() override {
        if (int err = owner_.check(FaultOp::Sync, path_)) return EngineError::io(err);
        return inner_->sync();
    }
    Result<uint64_t> size() override { return inner_->size(); }
    Status set_length(uint64_t length) override {
        if (int err = owner_.check(FaultOp::SetLength, path_)) return EngineError::io(err);
        return inner_->set_length(length);
    }
    Result<bool> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }
    Result<FileId> id() override { return inner_->id(); }
    Result<FileInfo> info() override { return inner_->info(); }
    Status set_permissions(uint32_t permissions) override { return inner_->set_permissions(permissions); }
    Result<std::string> current_path() override { return inner_->current_path(); }
    Result<bool> try_lock_range(uint64_t offset, RangeLock kind) override { return inner_->try_lock_range(offset, kind); }
    Result<bool> range_unlocked(uint64_t offset) override { return inner_->range_unlocked(offset); }
    Result<LastingId> lasting_id() override { return inner_->lasting_id(); }
    Result<std::optional<std::string>> read_tag(const std::string& name) override {
        if (int err = owner_.check(FaultOp::Tag, path_)) return EngineError::io(err);
        return inner_->read_tag(name);
    }
    Status write_tag(const std::string& name, const std::string& value) override {
        if (int err = owner_.check(FaultOp::Tag, path_)) return EngineError::io(err);
        return inner_->write_tag(name, value);
    }

private:
    FaultPlatform& owner_;
    std::string path_;
    std::unique_ptr<File> inner_;
};

}  // namespace

void FaultPlatform::fail(FaultOp op, std::string path_suffix, uint64_t skip, uint64_t times, int err) {
    // Rules are kept in the order added, and check takes the first one that matches.
    rules_.push_back(Rule{op, std::move(path_suffix), skip, times, err});
}

uint64_t FaultPlatform::count(FaultOp op, const std::string& path_suffix) const {
    uint64_t n = 0;
    // Counts are kept per full path and summed over every path with the suffix; "-wal" matches
    // "x.quorv-wal".
    for (const auto& [key, c] : counts_) n += (key.first == op && ends_with(key.second, path_suffix)) ? c : 0;
    return n;
}

int FaultPlatform::check(FaultOp op, const std::string& path) {
    // An operation is counted before the rules are checked, so failed operations count too.
    ++counts_[{op, path}];
    for (Rule& r : rules_) {
        // A rule whose failures are used up is passed over, so a later rule for the same operation
        // can take effect.
        if (r.op != op || r.times == 0 || !ends_with(path, r.suffix)) continue;
        // One skip is spent per matching operation: with skip 2, two operations pass and the third
        // fails.
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        // UINT64_MAX marks a rule with no limit and is never decremented.
        if (r.times != UINT64_MAX) --r.times;
        return r.err;
    }
    return 0;
}

Result<std::unique_ptr<File>> FaultPlatform::open_file(const std::string& path, OpenMode mode) {
    // The fault is checked before the real file is opened, so a failed open leaves nothing behind.
    if (int err = check(FaultOp::Open, path)) return EngineError::io(err);
    QV_ASSIGN_OR_RETURN(std::unique_ptr<File> inner, base_.open_file(path, mode));
    return std::unique_ptr<File>(new FaultFile(*this, path, std::move(inner)));
}

Result<std::unique_ptr<File>> FaultPlatform::open_file_no_follow(const std::string& path, OpenMode mode) {
    if (int err = check(FaultOp::Open, path)) return EngineError::io(err);
    QV_ASSIGN_OR_RETURN(std::unique_ptr<File> inner, base_.open_file_no_follow(path, mode));
    return std::unique_ptr<File>(new FaultFile(*this, path, std::move(inner)));
}

Status FaultPlatform::secure_random(uint8_t* buf, size_t len) {
    // Recorded under the empty path, so only rules with an empty suffix can fail it.
    if (int err = check(FaultOp::Random, "")) return EngineError::io(err);
    return base_.secure_random(buf, len);
}

}  // namespace quorvel::platform
