// Varint access for the page formats: a one-byte fast path in front of the general decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "traits/error.h"

namespace quorvel {

inline size_t varint_length(uint64_t v) {
    if (v >= (uint64_t{1} << 56)) return 9;
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

size_t encode_varint(uint64_t v, uint8_t* out);
Result<size_t> read_varint_slow(const uint8_t* p, size_t avail, uint64_t& out);

// Reads one varint into `out`; returns the bytes it took.
inline Result<size_t> read_varint(const uint8_t* p, size_t avail, uint64_t& out) {
    if (avail > 0 && p[0] < 0x80) {
        out = p[0];
        return size_t{1};
    }
    return read_varint_slow(p, avail, out);
}

}  // namespace quorvel
