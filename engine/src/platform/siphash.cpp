/*
 * Computes SipHash-c-d over a byte string. The key is mixed into four 64-bit state words, and each
 * whole 8-byte block is absorbed with c rounds. A last block then carries the tail bytes and the
 * length, and d more rounds run before the four words are folded together by XOR.
 */
#include "platform/siphash.h"

namespace quorvel::platform {

namespace {

// Called only with the constant shifts 13, 16, 17, 21 and 32, so the right shift always stays
// between 1 and 63.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline uint64_t read_u64_le(const uint8_t* p) {
    uint64_t v = 0;
    // Works from p[7] down to p[0], so p[0] lands in the low byte whatever the host's byte order;
    // bytes 01 00 00 00 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct State {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void compress(uint64_t m, unsigned rounds) {
        v3 ^= m;
        for (unsigned i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

}  // namespace

uint64_t siphash(unsigned c_rounds, unsigned d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data, size_t len) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // The length rounded down to whole blocks: len 15 gives full 8, which is one block plus 7 tail
    // bytes.
    size_t full = len - len % 8;
    for (size_t i = 0; i < full; i += 8) s.compress(read_u64_le(data + i), c_rounds);
    // Last block: the remaining bytes, then the length's low byte in the top byte.
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(data[full + i]) << (8 * i);
    s.compress(last, c_rounds);
    // Marks the switch from absorbing to finalisation; the d rounds run only after this.
    s.v2 ^= 0xff;
    for (unsigned i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quorvel::platform
