// Compressed page images: an LZ4 block behind a 4-byte frame, used only when the frame leaves the
// page's sealing tail free. Pages that do not compress well enough are stored as they are, so
// framed and plain images live side by side in one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "traits/error.h"

namespace quorvel {

// Frame: marker, method, u16 little-endian length of the uncompressed page, then the payload.
inline constexpr uint8_t kCompressedPageMarker = 0x51;
inline constexpr uint8_t kCompressionMethodRaw = 0;  // accepted when reading, never written
inline constexpr uint8_t kCompressionMethodLz4 = 1;
inline constexpr size_t kCompressedFrameBytes = 4;

// The bytes to store for a page image: the framed LZ4 form, or an unchanged copy when that would
// not leave the last 40 bytes free. The result may be shorter than the page; the caller pads it
// with zeros. Cannot fail.
std::vector<uint8_t> compress_page(std::span<const uint8_t> page);

// The page bytes of a stored image. Unframed images (and frames whose length is not the page
// size, or whose method is unknown) come back unchanged; the result may be shorter than the page
// size and the caller pads it with zeros.
Result<std::vector<uint8_t>> decompress_page(std::span<const uint8_t> stored, uint16_t page_size);

}  // namespace quorvel
