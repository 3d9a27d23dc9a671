/*
 * Encodes and decodes the 100-byte database header and reads or sets its two writer-state bytes.
 * from_pager writes bytes 0..43, then a CRC-32 of just those at 44, then the uncovered flags,
 * salt, key check, identity and writer mark. parse checks size, magic, page size, checksum and
 * version in that order before copying every field. Because the writer state (bytes 98..99) lies
 * outside the checksum, the free functions change or compare it in raw bytes without resealing,
 * and the FileHeader methods do the same on writer_mark[4..5].
 */
#include "pager/file_header.h"

#include <algorithm>
#include <cstring>

#include "coding/fixed.h"
#include "platform/crc32.h"

namespace quorvel {

FileHeader FileHeader::fresh(uint16_t page_size) {
    FileHeader h;
    h.page_size = page_size;
    // The stored crc32 is only informative; from_pager recomputes it on every encode.
    h.crc32 = compute_crc(h);
    return h;
}

bool FileHeader::has_identity() const {
    // Any nonzero byte counts; all twelve zero means no identity was recorded.
    for (uint8_t b : identity) {
        if (b != 0) return true;
    }
    return false;
}

bool header_says_held(std::span<const uint8_t> header) {
    // A span shorter than 100 bytes counts as not held, so no read runs past its end.
    return header.size() >= kFileHeaderSize &&
           std::equal(kHeldState.begin(), kHeldState.end(), header.begin() + kWriterStateOffset);
}

void set_header_writer_state(std::span<uint8_t> header, const std::array<uint8_t, kWriterStateBytes>& state) {
    if (header.size() < kFileHeaderSize) return;
    std::copy(state.begin(), state.end(), header.begin() + kWriterStateOffset);
}

bool same_header_but_writer_state(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() < kFileHeaderSize || b.size() < kFileHeaderSize) return false;
    // With the current constants the second range runs from 100 to 100 and is empty, so bytes
    // 0..97 decide, the random mark bytes 94..97 included.
    return std::equal(a.begin(), a.begin() + kWriterStateOffset, b.begin()) &&
           std::equal(a.begin() + kWriterStateOffset + kWriterStateBytes, a.begin() + kFileHeaderSize,
                      b.begin() + kWriterStateOffset + kWriterStateBytes);
}

bool FileHeader::says_held() const {
    return std::equal(kHeldState.begin(), kHeldState.end(), writer_mark.begin() + kWriterMarkRandomBytes);
}

WriterState FileHeader::writer_state() const {
    if (says_held()) return WriterState::Held;
    // Held is tested first; any pair other than {0, 0}, such as {0xC1, 0}, is Unknown.
    const bool zero = std::equal(kClosedState.begin(), kClosedState.end(), writer_mark.begin() + kWriterMarkRandomBytes);
    return zero ? WriterState::Closed : WriterState::Unknown;
}

void FileHeader::set_writer_state(const std::array<uint8_t, kWriterStateBytes>& state) {
    std::copy(state.begin(), state.end(), writer_mark.begin() + kWriterMarkRandomBytes);
}

namespace {

void encode_checksummed(const FileHeader& h, uint8_t* out) {
    // Writes only bytes 0..43, so out must hold at least 44; the crc32 field is left to the
    // caller.
    std::memcpy(out, h.magic.data(), 8);
    store_u16_le(out + 8, h.page_size);
    store_u16_le(out + 10, h.format_version);
    store_u32_le(out + 12, h.commit_sequence);
    store_u32_le(out + 16, h.page_count);
    store_u32_le(out + 20, h.freelist_head);
    store_u32_le(out + 24, h.freelist_count);
    for (int i = 0; i < 4; ++i) store_u32_le(out + 28 + 4 * i, h.reserved[i]);
}

}  // namespace

uint32_t FileHeader::compute_crc(const FileHeader& header) {
    uint8_t buf[kFileHeaderChecksummed];
    encode_checksummed(header, buf);
    return platform::crc32(buf, sizeof buf);
}

std::array<uint8_t, kFileHeaderSize> FileHeader::from_pager(const FileHeader& h) {
    std::array<uint8_t, kFileHeaderSize> out{};
    encode_checksummed(h, out.data());
    // The checksum is taken over the bytes just encoded, never from h.crc32.
    store_u32_le(out.data() + 44, platform::crc32(out.data(), kFileHeaderChecksummed));
    // Flag bytes go out raw, so a stored 2 survives a rewrite even though is_encrypted reads it as
    // false.
    out[48] = h.encrypted;
    std::memcpy(out.data() + 49, h.salt.data(), 16);
    std::memcpy(out.data() + 65, h.key_check.data(), 16);
    out[81] = h.compressed;
    std::memcpy(out.data() + kFileIdentityOffset, h.identity.data(), kFileIdentityBytes);
    std::memcpy(out.data() + kWriterMarkOffset, h.writer_mark.data(), kWriterMarkBytes);
    return out;
}

Result<FileHeader> FileHeader::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < kFileHeaderSize) return EngineError::corrupted("Slice is smaller than 100-byte header");
    const uint8_t* p = bytes.data();
    if (std::memcmp(p, kFileMagic.data(), 8) != 0) return EngineError::invalid_magic();
    uint16_t page_size = load_u16_le(p + 8);
    // A power of two has one bit set, so page_size & (page_size - 1) is zero: 4096 passes, while
    // 4097 gives 4096 and fails; 0 fails the lower bound. A uint16_t holds no power of two above
    // 32768.
    if (page_size < 512 || (page_size & (page_size - 1)) != 0) return EngineError::invalid_page_size(page_size);
    uint32_t computed = platform::crc32(p, kFileHeaderChecksummed);
    uint32_t stored = load_u32_le(p + 44);
    // The page size is checked before the checksum, so a wrong size is reported as such even when
    // the CRC also fails; a mismatch names page 1.
    if (computed != stored) return EngineError::checksum_mismatch(1, computed, stored);
    uint16_t version = load_u16_le(p + 10);
    if (version != 1) return EngineError::unsupported_version(version);

    FileHeader h;
    std::memcpy(h.magic.data(), p, 8);
    h.page_size = page_size;
    h.format_version = version;
    h.commit_sequence = load_u32_le(p + 12);
    h.page_count = load_u32_le(p + 16);
    h.freelist_head = load_u32_le(p + 20);
    h.freelist_count = load_u32_le(p + 24);
    for (int i = 0; i < 4; ++i) h.reserved[i] = load_u32_le(p + 28 + 4 * i);
    h.crc32 = stored;
    h.encrypted = p[48];
    std::memcpy(h.salt.data(), p + 49, 16);
    std::memcpy(h.key_check.data(), p + 65, 16);
    h.compressed = p[81];
    std::memcpy(h.identity.data(), p + kFileIdentityOffset, kFileIdentityBytes);
    std::memcpy(h.writer_mark.data(), p + kWriterMarkOffset, kWriterMarkBytes);
    return h;
}

}  // namespace quorvel
