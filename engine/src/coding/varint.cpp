/*
 * The out-of-line half of the varint code: sizing and writing numbers, and a checked decode that
 * turns read_varint's failure results into corruption errors.
 */
#include "coding/varint.h"

namespace quorvel {

size_t varint_len(uint64_t v) {
    // Any bit at 56 or above takes the nine-byte form, whatever lies below it.
    if (v >> 56) return kMaxVarintLen;
    size_t n = 1;
    while (v >>= 7) ++n;
    return n;
}

size_t encode_varint(uint64_t v, uint8_t out[kMaxVarintLen]) {
    if (v >> 56) {
        // Bits 63..8 in eight 7-bit groups, then the low 8 bits whole.
        for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(0x80 | ((v >> (8 + 7 * (7 - i))) & 0x7F));
        out[8] = static_cast<uint8_t>(v);
        return kMaxVarintLen;
    }
    size_t n = varint_len(v);
    for (size_t i = 0; i < n; ++i) {
        // Most significant group first, with 0x80 on every byte but the last: 300 gives groups 2
        // and 44, so 0x82 0x2C.
        uint8_t group = static_cast<uint8_t>((v >> (7 * (n - 1 - i))) & 0x7F);
        out[i] = i + 1 < n ? static_cast<uint8_t>(group | 0x80) : group;
    }
    return n;
}

EngineError varint_error(size_t used) {
    return EngineError::corrupted(used == 0 ? "Unexpected EOF decoding varint" : "Unterminated varint sequence");
}

Result<DecodedVarint> decode_varint(const uint8_t* p, size_t available) {
    uint64_t v = 0;
    size_t used = read_varint(p, available, v);
    if (used == 0 || used == kVarintUnterminated) return varint_error(used);
    return DecodedVarint{v, used};
}

}  // namespace quorvel
