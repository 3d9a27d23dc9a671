/*
 * Writes and reads the big-endian varints of the page formats, seven bits a byte with the high bit
 * set on every byte but the last. Values of 2^56 and above take nine bytes: eight carry 7 bits
 * each of `v >> 8`, and the ninth carries the low 8 bits whole. For example, 300 becomes 0x82
 * 0x2C.
 */
#include "btree/varint_io.h"

namespace quorvel {

size_t encode_varint(uint64_t v, uint8_t* out) {
    if (v >= (uint64_t{1} << 56)) {
        uint64_t high = v >> 8;
        for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(0x80 | ((high >> (7 * (7 - i))) & 0x7F));
        out[8] = static_cast<uint8_t>(v);
        return 9;
    }
    size_t n = varint_length(v);
    for (size_t i = 0; i < n; ++i) {
        uint8_t group = static_cast<uint8_t>((v >> (7 * (n - 1 - i))) & 0x7F);
        out[i] = i + 1 < n ? static_cast<uint8_t>(group | 0x80) : group;
    }
    return n;
}

Result<size_t> read_varint_slow(const uint8_t* p, size_t avail, uint64_t& out) {
    if (avail == 0) return EngineError::corrupted("Unexpected EOF decoding varint");
    uint64_t v = 0;
    for (size_t i = 0; i < 9; ++i) {
        // Running out of input before a byte with a clear high bit is reported as corruption,
        // never read past `avail`.
        if (i >= avail) return EngineError::corrupted("Unterminated varint sequence");
        uint8_t b = p[i];
        // The ninth byte has no continuation bit, so all 8 of its bits are taken. This mirrors the
        // encoder's nine-byte form.
        if (i == 8) {
            out = (v << 8) | b;
            return size_t{9};
        }
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            out = v;
            return i + 1;
        }
    }
    return EngineError::corrupted("Unterminated varint sequence");
}

}  // namespace quorvel
