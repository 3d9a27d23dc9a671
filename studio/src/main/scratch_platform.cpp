/*
 * Keeps every change to a file in memory as 4096-byte blocks laid over the real file, which the
 * base platform is only asked to read. ScratchPlatform maps each path to one shared Overlay under
 * its own mutex, and each open_file hands out a ScratchFile on that overlay, so all opens of a
 * path see one another's writes. A read takes bytes from a written block, else from the real file
 * below base_visible, else zeros. removed_ hides real files this view deleted, and a file made
 * here gets an id whose device is UINT64_MAX.
 */
#include "scratch_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel::studio {

namespace {

// Block n covers bytes [n × 4096, (n + 1) × 4096): offset 5000 lies in block 1, at byte 904 of it.
constexpr uint64_t kBlock = 4096;

// Only these two modes may make an overlay for a path the view lacks; any other mode on such a
// path ends in ENOENT through open_file.
bool creates(platform::OpenMode mode) {
    return mode == platform::OpenMode::ReadWriteCreate || mode == platform::OpenMode::CreateExclusive;
}

}  // namespace

// One file as this view sees it: the real file's bytes up to `base_visible`, changed blocks on top,
// zeros elsewhere up to `length`.
struct ScratchPlatform::Overlay {
    // Held by each ScratchFile for a whole byte operation, and by file_size inside the platform's
    // mutex_, so a read never sees half a write.
    std::mutex mutex;
    std::string path;
    // True when the overlay began from a real file; each open then takes its own read-only handle
    // on it.
    bool has_base = false;
    platform::FileId id;
    // Starts at the real file's size and is only ever lowered, by a shortening, so real bytes once
    // cut off stay gone even when the file grows back over them.
    uint64_t base_visible = 0;
    // The size in this view; writes past it raise it, and bytes no block holds above base_visible
    // read as zeros.
    uint64_t length = 0;
    // A block enters on its first write, copied whole from what the view showed before, so a
    // present block never sends a read to the real file again.
    std::map<uint64_t, std::vector<uint8_t>> blocks;  // by block number, kBlock bytes each
};

namespace {

using Overlay = ScratchPlatform::Overlay;

// One open of a path in this view; several may share an overlay. base_ is null for a file made
// here, whose bytes are then only zeros or written blocks.
class ScratchFile : public platform::File {
public:
    ScratchFile(std::shared_ptr<Overlay> overlay, std::unique_ptr<platform::File> base)
        : overlay_(std::move(overlay)), base_(std::move(base)) {}

    // Clamps the read to length, so a read starting at or past the end gives 0 bytes and one
    // crossing the end is cut short.
    Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t len) override {
        std::lock_guard lock(overlay_->mutex);
        if (offset >= overlay_->length) return size_t{0};
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, overlay_->length - offset));
        for (size_t done = 0; done < n;) {
            const uint64_t at = offset + done;
            const uint64_t block = at / kBlock, within = at % kBlock;
            // A piece stops at its block's end: 200 bytes at 4000 are 96 from block 0, then 104
            // from block 1 starting at 0.
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, kBlock - within));
            QV_TRY(read_block(block, within, buf + done, piece));
            done += piece;
        }
        return n;
    }

    // Each touched block is materialised first and overwritten in place, so its bytes outside the
    // write keep what the view showed.
    Status write_at(uint64_t offset, const uint8_t* data, size_t len) override {
        std::lock_guard lock(overlay_->mutex);
        for (size_t done = 0; done < len;) {
            const uint64_t at = offset + done;
            const uint64_t block = at / kBlock, within = at % kBlock;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - done, kBlock - within));
            QV_ASSIGN_OR_RETURN(std::vector<uint8_t>* bytes, materialise(block));
            std::memcpy(bytes->data() + within, data + done, piece);
            done += piece;
        }
        // Only grows the length; a write past the end leaves the gap reading as zeros.
        overlay_->length = std::max(overlay_->length, offset + len);
        return ok_status();
    }

    // Nothing to flush: the changes live only in the overlay.
    Status sync() override { return ok_status(); }

    Result<uint64_t> size() override {
        std::lock_guard lock(overlay_->mutex);
        return overlay_->length;
    }

    Status set_length(uint64_t length) override {
        std::lock_guard lock(overlay_->mutex);
        if (length < overlay_->length) {
            // What lies past the new end must read as zeros if the file grows again.
            const uint64_t first_gone = (length + kBlock - 1) / kBlock;
            overlay_->blocks.erase(overlay_->blocks.lower_bound(first_gone), overlay_->blocks.end());
            if (length % kBlock != 0) {
                if (auto it = overlay_->blocks.find(length / kBlock); it != overlay_->blocks.end())
                    std::fill(it->second.begin() + static_cast<ptrdiff_t>(length % kBlock), it->second.end(), 0);
            }
            // Real bytes at or past the new end stop showing for good.
            overlay_->base_visible = std::min(overlay_->base_visible, length);
        }
        // A longer length only moves the end; the new bytes read as zeros, since no block or
        // visible real byte lies there.
        overlay_->length = length;
        return ok_status();
    }

    // The real file's lock, so that writers elsewhere are kept out while this view reads.
    Result<bool> try_lock_exclusive() override { return base_ ? base_->try_lock_exclusive() : Result<bool>(true); }

    Result<platform::FileId> id() override { return overlay_->id; }

private:
    // Runs with the overlay's mutex held. The written copy wins; otherwise zeros, with the real
    // file's bytes laid over the part below base_visible.
    Status read_block(uint64_t block, uint64_t within, uint8_t* out, size_t len) {
        if (auto it = overlay_->blocks.find(block); it != overlay_->blocks.end()) {
            std::memcpy(out, it->second.data() + within, len);
            return ok_status();
        }
        std::memset(out, 0, len);
        const uint64_t at = block * kBlock + within;
        if (base_ && at < overlay_->base_visible) {
            // Example: base_visible 5000 and a whole read of block 1 ask the real file for 904
            // bytes at 4096; the other 3192 stay zero.
            const size_t real = static_cast<size_t>(std::min<uint64_t>(len, overlay_->base_visible - at));
            QV_ASSIGN_OR_RETURN(size_t got, base_->read_at(at, out, real));
            (void)got;  // a real file shorter than it was reads as zeros past its end
        }
        return ok_status();
    }

    // std::map keeps an element in place across later inserts, so the returned pointer stays good
    // for the write that asked for it.
    Result<std::vector<uint8_t>*> materialise(uint64_t block) {
        auto it = overlay_->blocks.find(block);
        if (it != overlay_->blocks.end()) return &it->second;
        std::vector<uint8_t> bytes(kBlock, 0);
        QV_TRY(read_block(block, 0, bytes.data(), kBlock));
        return &overlay_->blocks.emplace(block, std::move(bytes)).first->second;
    }

    std::shared_ptr<Overlay> overlay_;
    std::unique_ptr<platform::File> base_;
};

}  // namespace

// Runs under mutex_. An overlay already made wins; else a real file this view did not remove is
// taken with its id and size, and a removed or absent path gets a fresh scratch id only when
// create is set.
Result<std::shared_ptr<Overlay>> ScratchPlatform::overlay_of(const std::string& path, bool create) {
    if (auto it = overlays_.find(path); it != overlays_.end()) return it->second;
    auto overlay = std::make_shared<Overlay>();
    overlay->path = path;
    if (!removed_.count(path) && base_.file_exists(path)) {
        QV_ASSIGN_OR_RETURN(overlay->id, base_.file_id(path));
        QV_ASSIGN_OR_RETURN(overlay->length, base_.file_size(path));
        overlay->has_base = true;
        overlay->base_visible = overlay->length;
    } else if (create) {
        // A device number no real file has, so no real file is taken for this one.
        overlay->id = platform::FileId{UINT64_MAX, next_scratch_inode_++};
    } else {
        // An empty pointer rather than an error: open_file turns it into ENOENT.
        return std::shared_ptr<Overlay>();
    }
    overlays_.emplace(path, overlay);
    return overlay;
}

Result<std::unique_ptr<platform::File>> ScratchPlatform::open_file(const std::string& path, platform::OpenMode mode) {
    std::lock_guard lock(mutex_);
    const bool exists = overlays_.count(path) != 0 || (!removed_.count(path) && base_.file_exists(path));
    // CreateExclusive refuses any path this view shows, real or made here, with EEXIST.
    if (mode == platform::OpenMode::CreateExclusive && exists) return EngineError::io(EEXIST);
    QV_ASSIGN_OR_RETURN(std::shared_ptr<Overlay> overlay, overlay_of(path, creates(mode)));
    if (!overlay) return EngineError::io(ENOENT);
    std::unique_ptr<platform::File> base;
    // The base platform is only ever asked for read-only handles.
    if (overlay->has_base) {
        QV_ASSIGN_OR_RETURN(base, base_.open_file(path, platform::OpenMode::ReadOnly));
    }
    return std::unique_ptr<platform::File>(new ScratchFile(std::move(overlay), std::move(base)));
}

Result<uint64_t> ScratchPlatform::file_size(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = overlays_.find(path); it != overlays_.end()) {
        std::lock_guard file_lock(it->second->mutex);
        return it->second->length;
    }
    if (removed_.count(path)) return EngineError::io(ENOENT);
    return base_.file_size(path);
}

bool ScratchPlatform::file_exists(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (overlays_.count(path)) return true;
    return !removed_.count(path) && base_.file_exists(path);
}

// Dropping the overlay forgets its changes; a real file is only marked removed, so a later
// creating open starts empty. Files already open keep the dropped overlay through their shared
// pointer, unseen by later opens.
Status ScratchPlatform::remove_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    const bool in_view = overlays_.erase(path) != 0;
    const bool real = !removed_.count(path) && base_.file_exists(path);
    if (real) removed_.insert(path);
    return in_view || real ? ok_status() : Status(EngineError::io(ENOENT));
}

Result<platform::FileId> ScratchPlatform::file_id(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = overlays_.find(path); it != overlays_.end()) return it->second->id;
    if (removed_.count(path)) return EngineError::io(ENOENT);
    return base_.file_id(path);
}

}  // namespace quorvel::studio
