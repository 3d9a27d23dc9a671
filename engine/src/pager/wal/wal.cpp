#include "pager/wal/wal.h"

#include <cstring>
#include <utility>

#include "coding/fixed.h"
#include "platform/crc32.h"

namespace quorvel {

// ---- header -------------------------------------------------------------------------------

namespace {

void encode_wal_fields(const WalHeader& h, uint8_t* out) {
    std::memcpy(out, h.magic.data(), 8);
    store_u32_le(out + 8, h.version);
    store_u32_le(out + 12, h.page_size);
    store_u32_le(out + 16, h.checkpoint_sequence);
    store_u32_le(out + 20, h.salt1);
    store_u32_le(out + 24, h.salt2);
}

}  // namespace

uint32_t WalHeader::compute_crc() const {
    uint8_t buf[28];
    encode_wal_fields(*this, buf);
    return platform::crc32(buf, sizeof buf);
}

std::array<uint8_t, kWalHeaderSize> WalHeader::to_bytes() const {
    std::array<uint8_t, kWalHeaderSize> out{};
    encode_wal_fields(*this, out.data());
    store_u32_le(out.data() + 28, crc32);
    return out;
}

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
    if (h.version != 1 || h.page_size < 512 || h.page_size > 65536 || (h.page_size & (h.page_size - 1)) != 0) {
        return EngineError::corrupted("Unsupported WAL version or page size");
    }
    h.checkpoint_sequence = load_u32_le(p + 16);
    h.salt1 = load_u32_le(p + 20);
    h.salt2 = load_u32_le(p + 24);
    h.crc32 = load_u32_le(p + 28);
    uint32_t computed = platform::crc32(p, 28);
    if (computed != h.crc32) return EngineError::checksum_mismatch(0, computed, h.crc32);
    return h;
}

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
    uint32_t crc = platform::crc32_update(0, buf, 20);
    return platform::crc32_update(crc, image.data(), image.size());
}

// ---- the log ------------------------------------------------------------------------------

Wal Wal::in_memory(uint32_t page_size) {
    Wal w;
    w.header_ = WalHeader::fresh(page_size);
    return w;
}

Wal Wal::with_file(const WalHeader& header, std::unique_ptr<platform::File> file) {
    Wal w;
    w.header_ = header;
    w.writer_.file = std::move(file);
    w.writer_.offset = kWalHeaderSize;
    return w;
}

void Wal::rebuild_page_index() {
    page_index_.clear();
    for (size_t i = 0; i < frames_.size(); ++i) page_index_[frames_[i].page_number] = i;
}

Status Wal::load() {
    platform::File& file = *writer_.file;
    QV_ASSIGN_OR_RETURN(uint64_t length, file.size());
    const uint64_t fsize = frame_size();
    uint64_t offset = kWalHeaderSize;
    std::vector<uint8_t> buf(fsize);
    while (length >= offset && length - offset >= fsize) {
        QV_TRY(file.read_exact_at(offset, buf.data(), buf.size()));
        WalFrameHeader fh = WalFrameHeader::decode(buf.data());
        std::span<const uint8_t> image(buf.data() + kWalFrameHeaderSize, header_.page_size);
        if (fh.page_number == 0 || fh.salt1 != header_.salt1 || fh.salt2 != header_.salt2 ||
            fh.compute_crc(image) != fh.crc32) {
            break;
        }
        if (fh.commit_sequence > commit_sequence_) commit_sequence_ = fh.commit_sequence;
        page_index_[fh.page_number] = frames_.size();
        frames_.push_back(WalFrame{fh.page_number, fh.commit_marker, std::vector<uint8_t>(image.begin(), image.end())});
        offset += fsize;
    }
    QV_TRY(file.set_length(offset));
    writer_.offset = offset;
    writer_.buffer.clear();
    return ok_status();
}

Status Wal::flush_buffer() {
    if (writer_.buffer.empty()) return ok_status();
    QV_TRY(writer_.file->write_at(writer_.offset, writer_.buffer.data(), writer_.buffer.size()));
    writer_.offset += writer_.buffer.size();
    writer_.buffer.clear();
    return ok_status();
}

Status Wal::buffer_bytes(const uint8_t* data, size_t len) {
    if (writer_.buffer.size() + len > kWalWriteBufferSize) QV_TRY(flush_buffer());
    if (writer_.buffer.capacity() < kWalWriteBufferSize) writer_.buffer.reserve(kWalWriteBufferSize);
    writer_.buffer.insert(writer_.buffer.end(), data, data + len);
    return ok_status();
}

Status Wal::append_frame(uint32_t page_number, std::span<const uint8_t> image, bool commit, uint32_t page_count) {
    if (needs_reopen_) {
        return EngineError::transaction("WAL requires reopen or successful rollback after I/O failure");
    }
    if (image.size() != header_.page_size) return EngineError::corrupted("Page data size mismatch in WAL");
    WalFrameHeader fh;
    fh.page_number = page_number;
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
        Status st = buffer_bytes(head, sizeof head);
        if (st.ok()) st = buffer_bytes(image.data(), image.size());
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
    page_index_[page_number] = frames_.size();
    frames_.push_back(WalFrame{page_number, fh.commit_marker, std::vector<uint8_t>(image.begin(), image.end())});
    return ok_status();
}

Status Wal::truncate(uint64_t frame_count) {
    const uint64_t m = frame_count < frames_.size() ? frame_count : frames_.size();
    if (writer_.file) {
        const uint64_t target = kWalHeaderSize + m * frame_size();
        bool in_place = false;
        if (!needs_reopen_ && writer_.buffer.empty()) {
            auto len = writer_.file->size();
            if (!len.ok()) {
                needs_reopen_ = true;
                return std::move(len).error();
            }
            in_place = *len == target && m == frames_.size();
        }
        if (!in_place) {
            // Buffered bytes beyond the target would be cut off again at once; write only what
            // stays.
            Status st = ok_status();
            if (writer_.offset < target && !writer_.buffer.empty()) {
                uint64_t keep = target - writer_.offset;
                if (keep > writer_.buffer.size()) keep = writer_.buffer.size();
                st = writer_.file->write_at(writer_.offset, writer_.buffer.data(), static_cast<size_t>(keep));
            }
            if (st.ok()) st = writer_.file->set_length(target);
            if (st.ok()) st = writer_.file->sync();
            if (!st.ok()) {
                needs_reopen_ = true;
                return st;
            }
            writer_.buffer.clear();
            writer_.offset = target;
        }
    }
    needs_reopen_ = false;
    if (m < frames_.size()) {
        frames_.resize(static_cast<size_t>(m));
        rebuild_page_index();
    }
    return ok_status();
}

Status Wal::drop_uncommitted_tail() {
    uint64_t keep = 0;
    for (size_t i = frames_.size(); i > 0; --i) {
        if (frames_[i - 1].is_commit()) {
            keep = i;
            break;
        }
    }
    return truncate(keep);
}

Result<uint64_t> Wal::apply_committed(platform::File& database) {
    QV_TRY(drop_uncommitted_tail());
    const uint64_t ps = header_.page_size;
    for (const WalFrame& f : frames_) {
        QV_TRY(database.write_at((static_cast<uint64_t>(f.page_number) - 1) * ps, f.image.data(), f.image.size()));
    }
    QV_TRY(database.sync());
    return static_cast<uint64_t>(frames_.size());
}

const std::vector<uint8_t>* Wal::find_page_image(uint32_t page_number) const {
    auto it = page_index_.find(page_number);
    if (it == page_index_.end() || it->second >= frames_.size()) return nullptr;
    return &frames_[it->second].image;
}

std::optional<std::vector<uint8_t>> Wal::find_page(uint32_t page_number) const {
    const std::vector<uint8_t>* img = find_page_image(page_number);
    if (!img) return std::nullopt;
    return *img;
}

Status Wal::reset_after_checkpoint() {
    header_.checkpoint_sequence += 1;  // wraps as an unsigned counter
    header_.crc32 = header_.compute_crc();
    if (writer_.file) {
        auto bytes = header_.to_bytes();
        platform::File& file = *writer_.file;
        writer_.buffer.clear();
        Status st = file.set_length(0);
        if (st.ok()) st = file.write_at(0, bytes.data(), bytes.size());
        if (st.ok()) st = file.sync();
        if (!st.ok()) {
            needs_reopen_ = true;
            return st;
        }
        writer_.offset = kWalHeaderSize;
    }
    frames_.clear();
    page_index_.clear();
    return ok_status();
}

}  // namespace quorvel
