// CRC-32 (IEEE 802.3: reflected, initial value and final XOR all ones), the checksum of the file
// header, the log header and log frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::platform {

// Continues a running CRC: start with crc = 0 and feed the pieces in order.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

inline uint32_t crc32(const uint8_t* data, size_t len) { return crc32_update(0, data, len); }

}  // namespace quorvel::platform
