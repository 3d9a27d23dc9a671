// SipHash-c-d: a keyed 64-bit hash of a byte string. The index keys of secondary indexes are
// SipHash-1-3 under the zero key, so the result is part of the file format and must be the same
// on every platform (little-endian reads are assembled byte by byte).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::platform {

// c compression rounds per 8-byte block, d finalisation rounds, key (k0, k1).
uint64_t siphash(unsigned c_rounds, unsigned d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data, size_t len);

inline uint64_t siphash13(uint64_t k0, uint64_t k1, const uint8_t* data, size_t len) {
    return siphash(1, 3, k0, k1, data, len);
}

}  // namespace quorvel::platform
