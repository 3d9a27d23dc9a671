// Varints: unsigned 64-bit numbers in 1 to 9 bytes, 7-bit groups most significant first, the
// 9th byte (numbers of 2^56 and above) carrying 8 bits whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "traits/error.h"

namespace quorvel {

inline constexpr size_t kMaxVarintLen = 9;

// Writes v at the start of out; returns the number of bytes written (1 to 9).
size_t encode_varint(uint64_t v, uint8_t out[kMaxVarintLen]);

// Byte length of v's encoding.
size_t varint_len(uint64_t v);

struct DecodedVarint {
    uint64_t value;
    size_t used;  // bytes consumed
};

// Reads a varint from the first `available` bytes of p. Corrupted "Unexpected EOF decoding
// varint" when no byte is available, "Unterminated varint sequence" when it runs past them.
Result<DecodedVarint> decode_varint(const uint8_t* p, size_t available);

// Allocation-free form for hot paths: the number of bytes used, 0 when available is 0, or
// kVarintUnterminated when the varint runs past the available bytes.
inline constexpr size_t kVarintUnterminated = SIZE_MAX;
inline size_t read_varint(const uint8_t* p, size_t available, uint64_t& value) {
    if (available >= kMaxVarintLen) {
        // Room for the longest form, so the walk needs no bound test per byte. B-tree keys that
        // are 64-bit hashes take all nine bytes, and the searches read many of them.
        uint64_t v = 0;
        for (size_t i = 0; i < kMaxVarintLen - 1; ++i) {
            const uint8_t b = p[i];
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                value = v;
                return i + 1;
            }
        }
        value = (v << 8) | p[kMaxVarintLen - 1];
        return kMaxVarintLen;
    }
    if (available == 0) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < kMaxVarintLen; ++i) {
        if (i >= available) return kVarintUnterminated;
        uint8_t b = p[i];
        if (i == kMaxVarintLen - 1) {
            value = (v << 8) | b;
            return kMaxVarintLen;
        }
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            value = v;
            return i + 1;
        }
    }
    return kVarintUnterminated;  // not reached
}

// The error for a read_varint failure (used == 0 or kVarintUnterminated).
EngineError varint_error(size_t used);

}  // namespace quorvel
