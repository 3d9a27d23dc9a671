/*
 * Reads, checks and writes a write-ahead log: a header whose CRC covers its first 28 bytes,
 * followed by frames that each hold a frame header and one page image, checksummed together and
 * tied to the log by two salts. Wal keeps a list of frames and a page index that maps each page to
 * its newest frame. With a file, new bytes go to a write buffer that starts at writer_.offset, so
 * a frame's bytes lie in the file below that offset or in the buffer above it. A failed write sets
 * needs_reopen_, which stops append and rewrite until truncate succeeds. apply_committed copies
 * each page's newest committed image into the database, and reset_after_checkpoint then empties
 * the log for its next generation.
 */
#include "pager/wal/wal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "coding/fixed.h"
#include "platform/crc32.h"

namespace quorvel {

// ---- header -------------------------------------------------------------------------------

namespace {

// Writes the 28 bytes that precede the CRC, in little-endian order; compute_crc and to_bytes both
// use it, so the checksum always covers exactly the bytes that are stored.
void encode_wal_fields(const WalHeader& h, uint8_t* out) {
    std::memcpy(out, h.magic.data(), 8);
    store_u32_le(out + 8, h.version);
    store_u32_le(out + 12, h.page_size);
    store_u32_le(out + 16, h.checkpoint_sequence);
    store_u32_le(out + 20, h.salt1);
    store_u32_le(out + 24, h.salt2);
}

}  // namespace

// Any change to a field needs this to be run again before to_bytes; set_salts and fresh do so.
uint32_t WalHeader::compute_crc() const {
    uint8_t buf[28];
    encode_wal_fields(*this, buf);
    return platform::crc32(buf, sizeof buf);
}

// Stores the crc32 field as it is held, without recomputing it, so a header with a stale crc32
// would fail parse.
std::array<uint8_t, kWalHeaderSize> WalHeader::to_bytes() const {
    std::array<uint8_t, kWalHeaderSize> out{};
    encode_wal_fields(*this, out.data());
    store_u32_le(out.data() + 28, crc32);
    return out;
}

// Only page_size is set here; the other fields keep the defaults from their declaration.
WalHeader WalHeader::fresh(uint32_t page_size) {
    WalHeader h;
    h.page_size = page_size;
    h.crc32 = h.compute_crc();
    return h;
}

std::array<uint8_t, kWalHeaderSize> WalHeader::encode(uint32_t page_size) { return fresh(page_size).to_bytes(); }

Result<WalHeader> WalHeader::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < kWalHeaderSize) return EngineError::corrupted("WAL header slice too short (<32 bytes)");
    const uint8_t* p = bytes.data();
    if (std::memcmp(p, kWalMagic.data(), 8) != 0) return EngineError::invalid_magic();
    WalHeader h;
    h.version = load_u32_le(p + 8);
    h.page_size = load_u32_le(p + 12);
    // The page size must be a power of two from 512 to 65536: 4096 passes, while 3000 fails
    // because 3000 & 2999 is not zero.
    if (h.version != 1 || h.page_size < 512 || h.page_size > 65536 || (h.page_size & (h.page_size - 1)) != 0) {
        return EngineError::corrupted("Unsupported WAL version or page size");
    }
    h.checkpoint_sequence = load_u32_le(p + 16);
    h.salt1 = load_u32_le(p + 20);
    h.salt2 = load_u32_le(p + 24);
    h.crc32 = load_u32_le(p + 28);
    // The CRC is taken over the raw input bytes rather than over a re-encoding, so any changed bit
    // in the first 28 bytes is caught.
    uint32_t computed = platform::crc32(p, 28);
    if (computed != h.crc32) return EngineError::checksum_mismatch(0, computed, h.crc32);
    return h;
}

// Reads the fields in the same order and at the same offsets that encode writes them.
WalFrameHeader WalFrameHeader::decode(const uint8_t* p) {
    WalFrameHeader f;
    f.page_number = load_u32_le(p);
    f.commit_marker = load_u32_le(p + 4);
    f.commit_sequence = load_u32_le(p + 8);
    f.salt1 = load_u32_le(p + 12);
    f.salt2 = load_u32_le(p + 16);
    f.crc32 = load_u32_le(p + 20);
    return f;
}

void WalFrameHeader::encode(uint8_t* out) const {
    store_u32_le(out, page_number);
    store_u32_le(out + 4, commit_marker);
    store_u32_le(out + 8, commit_sequence);
    store_u32_le(out + 12, salt1);
    store_u32_le(out + 16, salt2);
    store_u32_le(out + 20, crc32);
}

uint32_t WalFrameHeader::compute_crc(std::span<const uint8_t> image) const {
    uint8_t buf[kWalFrameHeaderSize];
    encode(buf);
    // Only the first 20 bytes go into the checksum, which leaves out the crc field itself; the
    // page image is then chained into the same CRC.
    uint32_t crc = platform::crc32_update(0, buf, 20);
    return platform::crc32_update(crc, image.data(), image.size());
}

bool WalFrameHeader::is_good_in(const WalHeader& log, std::span<const uint8_t> image) const {
    // Page 0 never counts as a frame, and a frame whose salts belong to an earlier generation of
    // the log is rejected even when its own checksum matches.
    return page_number != 0 && salt1 == log.salt1 && salt2 == log.salt2 && compute_crc(image) == crc32;
}

// Calls on_frame for each good frame in order, stopping at the first frame that does not fit or is
// damaged, and returns the offset where that stop happened, which callers use as the log's end.
Result<uint64_t> read_wal_frames(platform::File& file, const WalHeader& log,
                                 const std::function<Status(const WalFrameView&)>& on_frame) {
    QV_ASSIGN_OR_RETURN(uint64_t length, file.size());
    const uint64_t fsize = kWalFrameHeaderSize + static_cast<uint64_t>(log.page_size);
    std::vector<uint8_t> buf(fsize);
    // Reads the frame at `offset`; nothing when it is damaged.
    auto read_frame = [&](uint64_t offset) -> Result<std::optional<WalFrameView>> {
        QV_TRY(file.read_exact_at(offset, buf.data(), buf.size()));
        WalFrameView view{WalFrameHeader::decode(buf.data()),
                          std::span<const uint8_t>(buf.data() + kWalFrameHeaderSize, log.page_size)};
        if (!view.header.is_good_in(log, view.image)) return std::optional<WalFrameView>();
        return std::optional<WalFrameView>(view);
    };
    // Checks length >= offset before subtracting, so the unsigned difference cannot wrap.
    auto fits = [&](uint64_t offset) { return length >= offset && length - offset >= fsize; };

    uint64_t offset = kWalHeaderSize;
    std::optional<uint64_t> last_commit;
    for (; fits(offset); offset += fsize) {
        QV_ASSIGN_OR_RETURN(std::optional<WalFrameView> frame, read_frame(offset));
        if (!frame) break;
        if (frame->header.commit_marker != 0) last_commit = frame->header.commit_sequence;
        QV_TRY(on_frame(*frame));
    }
    // Behind a torn write lies at most the commit frame of the transaction that was being written,
    // which was never acknowledged. A later commit was: the damage is not a torn tail.
    for (uint64_t behind = offset + fsize; fits(offset) && fits(behind); behind += fsize) {
        QV_ASSIGN_OR_RETURN(std::optional<WalFrameView> frame, read_frame(behind));
        if (!frame || frame->header.commit_marker == 0) continue;
        const uint64_t sequence = frame->header.commit_sequence;
        // Without a commit before the damage, the first one behind it may be the torn one.
        if (!last_commit) last_commit = sequence == 0 ? 0 : sequence - 1;
        if (sequence >= *last_commit + 2) return EngineError::corrupted("WAL is damaged before committed frames");
    }
    return offset;
}

// ---- the page index -----------------------------------------------------------------------

void WalPageIndex::set(uint32_t page, uint64_t frame) {
    // Grows before the table would become more than half full, starting at 64 slots and doubling,
    // and reinserts every used entry. Example: 32 entries in 64 slots; adding a 33rd gives 2*33 =
    // 66 > 64, so the table grows to 128.
    if (entries_.empty() || 2 * (count_ + 1) > entries_.size()) {
        std::vector<Entry> old = std::move(entries_);
        entries_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
        for (const Entry& e : old) {
            if (e.frame_plus_one != 0) entries_[position_of(e.page)] = e;
        }
    }
    Entry& e = entries_[position_of(page)];
    if (e.frame_plus_one == 0) ++count_;
    // The frame is stored plus one so that zero can mark an empty slot while frame 0 stays a valid
    // value.
    e = Entry{page, frame + 1};
}

void WalPageIndex::clear() {
    // A large table is not kept: a checkpoint leaves the log empty for a while.
    if (entries_.size() > 4096) {
        entries_ = std::vector<Entry>();
    } else {
        // Keeps the allocation for smaller tables and only zeroes their entries.
        std::fill(entries_.begin(), entries_.end(), Entry{});
    }
    count_ = 0;
}

// The pages come out in table order, not in page or frame order.
std::vector<uint32_t> WalPageIndex::pages() const {
    std::vector<uint32_t> out;
    out.reserve(count_);
    for (const Entry& e : entries_) {
        if (e.frame_plus_one != 0) out.push_back(e.page);
    }
    return out;
}

// ---- the log ------------------------------------------------------------------------------

namespace {

// Recomputes the CRC so the header stays encodable after its salts change.
void set_salts(WalHeader& h, uint32_t salt1, uint32_t salt2) {
    h.salt1 = salt1;
    h.salt2 = salt2;
    h.crc32 = h.compute_crc();
}

}  // namespace

Wal Wal::in_memory(uint32_t page_size) {
    Wal w;
    w.header_ = WalHeader::fresh(page_size);
    return w;
}

// The write offset starts right after the header; the header is expected to be in the file
// already.
Wal Wal::with_file(const WalHeader& header, std::unique_ptr<platform::File> file) {
    Wal w;
    w.header_ = header;
    w.writer_.file = std::move(file);
    w.writer_.offset = kWalHeaderSize;
    return w;
}

void Wal::rebuild_page_index() {
    page_index_.clear();
    // Later frames overwrite earlier ones for the same page, so the index ends up holding each
    // page's newest frame.
    for (size_t i = 0; i < frames_.size(); ++i) page_index_.set(frames_[i].page_number, i);
}

Status Wal::load() {
    QV_TRY(read_frames());
    // Cuts the file back to the end of the last accepted frame, so anything that follows a damaged
    // frame is gone before new frames are appended.
    return cut_after_frames();
}

Status Wal::read_frames(const std::function<void(uint64_t index, const WalFrameView&)>& on_frame) {
    platform::File& file = *writer_.file;
    QV_ASSIGN_OR_RETURN(uint64_t end, read_wal_frames(file, header_, [&](const WalFrameView& f) -> Status {
        if (on_frame) on_frame(frames_.size(), f);
        // commit_sequence_ becomes the largest sequence seen; committed_frames_ counts frames up
        // to and including the last commit frame, and frames after it stay in frames_ as an open
        // tail.
        if (f.header.commit_sequence > commit_sequence_) commit_sequence_ = f.header.commit_sequence;
        page_index_.set(f.header.page_number, frames_.size());
        frames_.push_back(WalFrame{f.header.page_number, f.header.commit_marker, {}});
        if (f.header.commit_marker != 0) committed_frames_ = frames_.size();
        return ok_status();
    }));
    writer_.offset = end;
    writer_.buffer.clear();
    return ok_status();
}

Status Wal::cut_after_frames() { return writer_.file->set_length(writer_.offset); }

Status Wal::flush_buffer() {
    if (writer_.buffer.empty()) return ok_status();
    QV_TRY(writer_.file->write_at(writer_.offset, writer_.buffer.data(), writer_.buffer.size()));
    // A large commit's earlier frames start for the device while later ones are built, so its
    // sync waits for less. The mark may lie past a log that was cut back since.
    if (writer_.writeback_from > writer_.offset) writer_.writeback_from = writer_.offset;
    writer_.offset += writer_.buffer.size();
    writer_.buffer.clear();
    if (writer_.offset - writer_.writeback_from >= kWalWritebackRun) {
        writer_.file->start_writeback(writer_.writeback_from, writer_.offset - writer_.writeback_from);
        writer_.writeback_from = writer_.offset;
    }
    return ok_status();
}

Status Wal::buffer_bytes(const uint8_t* data, size_t len) {
    // Flushes first when the new bytes would overflow the buffer, so the buffer never holds part
    // of an earlier flush.
    if (writer_.buffer.size() + len > kWalWriteBufferSize) QV_TRY(flush_buffer());
    if (writer_.buffer.capacity() < kWalWriteBufferSize) writer_.buffer.reserve(kWalWriteBufferSize);
    writer_.buffer.insert(writer_.buffer.end(), data, data + len);
    return ok_status();
}

Status Wal::append_frame(uint32_t page_number, std::span<const uint8_t> image, bool commit, uint32_t page_count) {
    // A log without a file keeps images in memory and needs its own copy; the rvalue overload
    // below moves the caller's vector in instead.
    if (writer_.file) return append(page_number, image, commit, page_count, nullptr);
    std::vector<uint8_t> copy(image.begin(), image.end());
    return append(page_number, copy, commit, page_count, &copy);
}

Status Wal::append_frame(uint32_t page_number, std::vector<uint8_t>&& image, bool commit, uint32_t page_count) {
    return append(page_number, image, commit, page_count, writer_.file ? nullptr : &image);
}

// The in-memory log takes the frame's image from `keep`.
Status Wal::append(uint32_t page_number, std::span<const uint8_t> image, bool commit, uint32_t page_count,
                   std::vector<uint8_t>* keep) {
    if (needs_reopen_) {
        return EngineError::transaction("WAL requires reopen or successful rollback after I/O failure");
    }
    if (image.size() != header_.page_size) return EngineError::corrupted("Page data size mismatch in WAL");
    WalFrameHeader fh;
    fh.page_number = page_number;
    // Example: with commit_sequence_ at 4, frames of the open transaction carry 4 and its commit
    // frame carries 5, with the database's page count in commit_marker.
    if (commit) {
        if (commit_sequence_ == 0xFFFFFFFFu) return EngineError::transaction("WAL commit sequence exhausted");
        fh.commit_sequence = commit_sequence_ + 1;
        fh.commit_marker = page_count;
    } else {
        fh.commit_sequence = commit_sequence_;
        fh.commit_marker = 0;
    }
    fh.salt1 = header_.salt1;
    fh.salt2 = header_.salt2;
    fh.crc32 = fh.compute_crc(image);

    if (writer_.file) {
        uint8_t head[kWalFrameHeaderSize];
        fh.encode(head);
        Status st = ok_status();
        // Frames rewritten in the file must be durable before the commit frame can be: with only
        // per-frame checksums, a crash could otherwise keep the commit frame and lose a rewrite,
        // leaving an earlier, still valid image inside the committed transaction.
        if (commit && rewritten_unsynced_) {
            st = flush_buffer();
            if (st.ok()) st = writer_.file->sync();
            if (st.ok()) rewritten_unsynced_ = false;
        }
        if (st.ok()) st = buffer_bytes(head, sizeof head);
        if (st.ok()) st = buffer_bytes(image.data(), image.size());
        // A commit is flushed and synced before append returns. On failure the frame is not
        // recorded in frames_, but needs_reopen_ is set because bytes may already be in the file
        // or the buffer.
        if (st.ok() && commit) {
            st = flush_buffer();
            if (st.ok()) st = writer_.file->sync();
        }
        if (!st.ok()) {
            needs_reopen_ = true;
            return st;
        }
    }
    commit_sequence_ = fh.commit_sequence;
    page_index_.set(fh.page_number, frames_.size());
    frames_.push_back(WalFrame{fh.page_number, fh.commit_marker, keep ? std::move(*keep) : std::vector<uint8_t>()});
    if (commit) committed_frames_ = frames_.size();
    return ok_status();
}

Status Wal::rewrite_frame(uint64_t index, std::span<const uint8_t> image) {
    if (writer_.file) return rewrite(index, image, nullptr);
    std::vector<uint8_t> copy(image.begin(), image.end());
    return rewrite(index, copy, &copy);
}

Status Wal::rewrite_frame(uint64_t index, std::vector<uint8_t>&& image) {
    return rewrite(index, image, writer_.file ? nullptr : &image);
}

Status Wal::rewrite(uint64_t index, std::span<const uint8_t> image, std::vector<uint8_t>* keep) {
    if (needs_reopen_) {
        return EngineError::transaction("WAL requires reopen or successful rollback after I/O failure");
    }
    if (image.size() != header_.page_size) return EngineError::corrupted("Page data size mismatch in WAL");
    if (index >= frames_.size()) return EngineError::internal("WAL frame index out of range");
    // Only a frame of the open transaction may change: every frame after the last commit is one.
    if (index < committed_frames()) return EngineError::internal("WAL rewrite of a committed frame");
    if (writer_.file) {
        WalFrameHeader fh;
        fh.page_number = frames_[index].page_number;
        // The rewritten header carries the current sequence, the same one that append gives
        // non-commit frames of the open transaction.
        fh.commit_sequence = commit_sequence_;
        fh.salt1 = header_.salt1;
        fh.salt2 = header_.salt2;
        fh.crc32 = fh.compute_crc(image);
        uint8_t head[kWalFrameHeaderSize];
        fh.encode(head);
        const uint64_t at = kWalHeaderSize + index * frame_size();
        Status st = ok_status();
        if (at + frame_size() <= writer_.offset) {
            // A frame wholly in the file goes out in one write.
            const std::span<const uint8_t> parts[2] = {std::span<const uint8_t>(head, sizeof head), image};
            st = writer_.file->write_parts_at(at, parts);
            rewritten_unsynced_ = true;
        } else {
            // A frame that is partly or wholly still in the buffer is patched piece by piece
            // through overwrite_bytes.
            st = overwrite_bytes(at, head, sizeof head);
            if (st.ok()) st = overwrite_bytes(at + sizeof head, image.data(), image.size());
        }
        if (!st.ok()) {
            needs_reopen_ = true;
            return st;
        }
    } else {
        frames_[index].image = std::move(*keep);
    }
    ++frames_rewritten_;
    return ok_status();
}

Status Wal::overwrite_bytes(uint64_t at, const uint8_t* data, size_t len) {
    // Example: a 24-byte write starting 10 bytes below writer_.offset puts 10 bytes in the file
    // and the remaining 14 at the start of the buffer.
    if (at < writer_.offset) {
        const size_t in_file = static_cast<size_t>(std::min<uint64_t>(len, writer_.offset - at));
        QV_TRY(writer_.file->write_at(at, data, in_file));
        rewritten_unsynced_ = true;
        at += in_file;
        data += in_file;
        len -= in_file;
    }
    if (len == 0) return ok_status();
    const uint64_t in_buffer = at - writer_.offset;
    // Bytes past the end of the buffer were never appended, so they cannot be overwritten.
    if (in_buffer + len > writer_.buffer.size()) return EngineError::internal("WAL frame not yet buffered");
    std::memcpy(writer_.buffer.data() + in_buffer, data, len);
    return ok_status();
}

Status Wal::truncate(uint64_t frame_count) {
    // A count above the number of frames is clamped; truncate never adds frames.
    const uint64_t m = frame_count < frames_.size() ? frame_count : frames_.size();
    if (writer_.file) {
        const uint64_t target = kWalHeaderSize + m * frame_size();
        // A log cut back to no frames claims no marked start any more (see kWalSalt1).
        const bool unmark = m == 0 && header_.began_at_mark();
        bool in_place = false;
        // After a failure, or with buffered bytes, the file's length is not trusted, so the full
        // cut-and-sync path runs.
        if (!needs_reopen_ && writer_.buffer.empty() && !unmark) {
            auto len = writer_.file->size();
            if (!len.ok()) {
                needs_reopen_ = true;
                return std::move(len).error();
            }
            // Nothing needs writing when the file already ends at the target and no frame is
            // dropped.
            in_place = *len == target && m == frames_.size();
        }
        if (!in_place) {
            // Buffered bytes beyond the target would be cut off again at once; write only what
            // stays.
            Status st = ok_status();
            // Example: offset 1000, target 1500 and 800 buffered bytes: only the first 500 are
            // written, then the length is set to 1500.
            if (writer_.offset < target && !writer_.buffer.empty()) {
                uint64_t keep = target - writer_.offset;
                if (keep > writer_.buffer.size()) keep = writer_.buffer.size();
                st = writer_.file->write_at(writer_.offset, writer_.buffer.data(), static_cast<size_t>(keep));
            }
            if (st.ok()) st = writer_.file->set_length(target);
            if (st.ok() && unmark) {
                set_salts(header_, kWalUnmarkedSalt1, kWalUnmarkedSalt2);
                auto bytes = header_.to_bytes();
                st = writer_.file->write_at(0, bytes.data(), bytes.size());
            }
            if (st.ok()) st = writer_.file->sync();
            if (!st.ok()) {
                needs_reopen_ = true;
                return st;
            }
            rewritten_unsynced_ = false;
            writer_.buffer.clear();
            writer_.offset = target;
        }
    }
    // A successful truncate leaves file and memory in agreement, which is how a rollback clears an
    // earlier I/O failure.
    needs_reopen_ = false;
    if (m < frames_.size()) {
        frames_.resize(static_cast<size_t>(m));
        rebuild_page_index();
        // The commit count is recounted only if the cut reached into committed frames; it becomes
        // one past the last commit frame that is left.
        if (committed_frames_ > m) {
            committed_frames_ = 0;
            for (size_t i = 0; i < frames_.size(); ++i) {
                if (frames_[i].is_commit()) committed_frames_ = i + 1;
            }
        }
    }
    return ok_status();
}

Status Wal::drop_uncommitted_tail() { return truncate(committed_frames()); }

Status Wal::check_committed_pages() const {
    // Walked backwards, each frame meets its own transaction's commit frame first.
    std::optional<size_t> offending;
    uint32_t page_count = 0, offending_count = 0;
    bool committed = false;
    for (size_t i = frames_.size(); i > 0; --i) {
        const WalFrame& f = frames_[i - 1];
        if (f.is_commit()) {
            page_count = f.commit_marker;
            committed = true;
        }
        if (committed && f.page_number > page_count) {
            offending = i - 1;
            offending_count = page_count;
        }
    }
    if (!offending) return ok_status();
    return EngineError::corrupted(fmt::format("WAL frame names page {} beyond the database's {} pages",
                                              frames_[*offending].page_number, offending_count));
}

Result<uint64_t> Wal::apply_committed(platform::File& database) {
    QV_TRY(check_committed_pages());
    QV_TRY(drop_uncommitted_tail());
    const uint64_t ps = header_.page_size;
    // Only the newest image of each page reaches the database.
    std::vector<uint8_t> image;
    for (uint64_t i = 0; i < frames_.size(); ++i) {
        const uint32_t page = frames_[i].page_number;
        // After the uncommitted tail is dropped, the index points only to committed frames, so an
        // older frame of the same page is skipped.
        if (page_index_.find(page) != i) continue;
        // The image buffer is moved in and back out so one allocation serves every page.
        QV_ASSIGN_OR_RETURN(image, frame_image(i, std::move(image)));
        // Page 1 starts at byte 0 of the database, so page n starts at (n - 1) times the page
        // size.
        QV_TRY(database.write_at((static_cast<uint64_t>(page) - 1) * ps, image.data(), image.size()));
    }
    QV_TRY(database.sync());
    // Returns the number of committed frames. The log itself is left as it is; emptying it is a
    // separate step.
    return static_cast<uint64_t>(frames_.size());
}

std::optional<uint64_t> Wal::newest_frame(uint32_t page_number) const {
    std::optional<uint64_t> frame = page_index_.find(page_number);
    if (!frame || *frame >= frames_.size()) return std::nullopt;
    return frame;
}

Result<std::vector<uint8_t>> Wal::frame_image(uint64_t index, std::vector<uint8_t> buffer) const {
    if (index >= frames_.size()) return EngineError::internal("WAL frame index out of range");
    if (!writer_.file) return frames_[index].image;
    // The image starts after the log header, the frames before it and this frame's own header.
    const uint64_t at = kWalHeaderSize + index * frame_size() + kWalFrameHeaderSize;
    buffer.resize(header_.page_size);
    // An image lies whole in the file or whole in the write buffer: it goes in with one append.
    if (at >= writer_.offset) {
        const uint64_t in_buffer = at - writer_.offset;
        if (in_buffer + buffer.size() > writer_.buffer.size()) return EngineError::internal("WAL frame not yet buffered");
        std::memcpy(buffer.data(), writer_.buffer.data() + in_buffer, buffer.size());
    } else {
        QV_TRY(writer_.file->read_exact_at(at, buffer.data(), buffer.size()));
    }
    return buffer;
}

Status Wal::reset_after_checkpoint() {
    // The new sequence, together with the unmarked salts, sets this generation apart from the
    // frames it replaces.
    header_.checkpoint_sequence += 1;  // wraps as an unsigned counter
    set_salts(header_, kWalUnmarkedSalt1, kWalUnmarkedSalt2);
    if (writer_.file) {
        auto bytes = header_.to_bytes();
        platform::File& file = *writer_.file;
        writer_.buffer.clear();
        // The file is cut to zero length first, so no frame from the old generation stays behind
        // the new header.
        Status st = file.set_length(0);
        if (st.ok()) st = file.write_at(0, bytes.data(), bytes.size());
        if (st.ok()) st = file.sync();
        if (!st.ok()) {
            needs_reopen_ = true;
            return st;
        }
        writer_.offset = kWalHeaderSize;
        rewritten_unsynced_ = false;
    }
    frames_.clear();
    page_index_.clear();
    committed_frames_ = 0;
    return ok_status();
}

Status Wal::continue_in(std::unique_ptr<platform::File> file) {
    // Only an empty log may move to a new file, because frames and buffered bytes refer to offsets
    // in the old one.
    if (!frames_.empty() || !writer_.buffer.empty()) return EngineError::internal("a log with frames changed files");
    auto bytes = header_.to_bytes();
    QV_TRY(file->set_length(0));
    QV_TRY(file->write_at(0, bytes.data(), bytes.size()));
    QV_TRY(file->sync());
    writer_.file = std::move(file);
    file_id_.reset();
    writer_.offset = kWalHeaderSize;
    writer_.writeback_from = 0;
    rewritten_unsynced_ = false;
    return ok_status();
}

Status Wal::take_marked_salts() {
    // Does nothing if the log already began at the mark or already holds frames, since frames
    // carry the header's salts.
    if (header_.began_at_mark() || !frames_.empty()) return ok_status();
    WalHeader marked = header_;
    // The checkpoint sequence is mixed into salt2, so a marked log of one generation differs from
    // the next: for example, kWalSalt2 ^ 3 for sequence 3.
    set_salts(marked, kWalSalt1, kWalSalt2 ^ marked.checkpoint_sequence);
    if (writer_.file) {
        auto bytes = marked.to_bytes();
        // If nothing has been written after the header yet, the header goes into the buffer at
        // offset 0 and reaches the file in the same write as the first frames.
        if (writer_.buffer.empty() && writer_.offset == kWalHeaderSize) {
            // The buffer then begins at byte 0: the header is written with the first frames.
            writer_.offset = 0;
            writer_.buffer.reserve(kWalWriteBufferSize);
            writer_.buffer.assign(bytes.begin(), bytes.end());
        } else if (Status st = writer_.file->write_at(0, bytes.data(), bytes.size()); !st.ok()) {
            needs_reopen_ = true;
            return st;
        }
    }
    // header_ changes only after the write has succeeded or been buffered, so a failure leaves the
    // old salts in place.
    header_ = marked;
    return ok_status();
}

}  // namespace quorvel
