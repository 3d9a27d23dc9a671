/*
 * Turns a page image into the bytes to store, and turns stored bytes back into a page image.
 * compress_page either puts a 4-byte frame (marker, method, little-endian page length) in front of
 * an LZ4 block or returns a plain copy. decompress_page treats input as a frame only when the
 * marker matches and the recorded length equals the expected page size; otherwise it passes the
 * bytes through. Either direction may return fewer bytes than a page.
 */
#include "pager/compression/page_compression.h"

#include "coding/fixed.h"
#include "crypto/page_cipher.h"
#include "pager/compression/lz4.h"

namespace quorvel {

std::vector<uint8_t> compress_page(std::span<const uint8_t> page) {
    const size_t len = page.size();
    // The frame records the length in 16 bits; a page too short to keep the sealing tail free
    // never qualifies.
    if (len < kPageCipherTailBytes || len > UINT16_MAX) return std::vector<uint8_t>(page.begin(), page.end());
    std::vector<uint8_t> out(kCompressedFrameBytes + lz4_compress_bound(len));
    const size_t block_len = lz4_compress_into(page, out.data() + kCompressedFrameBytes);
    // The frame plus block must fit before the tail. With a 4096-byte page and a 40-byte tail the
    // limit is 4056, so a 4052-byte block (4056 in all) is framed and a 4053-byte block is not.
    if (kCompressedFrameBytes + block_len > len - kPageCipherTailBytes) {
        out.assign(page.begin(), page.end());  // reuses the buffer, which is already large enough
        return out;
    }
    out[0] = kCompressedPageMarker;
    out[1] = kCompressionMethodLz4;
    store_u16_le(out.data() + 2, static_cast<uint16_t>(len));
    // Trims the buffer from the worst-case bound down to the frame plus the block actually
    // written.
    out.resize(kCompressedFrameBytes + block_len);
    return out;
}

Result<std::vector<uint8_t>> decompress_page(std::span<const uint8_t> stored, uint16_t page_size) {
    // The length must equal page_size, so a plain page that happens to start with the marker byte
    // still comes back unchanged.
    if (stored.size() >= kCompressedFrameBytes && stored[0] == kCompressedPageMarker &&
        load_u16_le(stored.data() + 2) == page_size) {
        const std::span<const uint8_t> payload = stored.subspan(kCompressedFrameBytes);
        if (stored[1] == kCompressionMethodRaw) return std::vector<uint8_t>(payload.begin(), payload.end());
        if (stored[1] == kCompressionMethodLz4) {
            QV_ASSIGN_OR_RETURN(std::vector<uint8_t> page, lz4_decompress(payload, page_size));
            if (page.size() < page_size) return EngineError::corrupted("Compressed page length mismatch");
            return page;
        }
    }
    return std::vector<uint8_t>(stored.begin(), stored.end());
}

}  // namespace quorvel
