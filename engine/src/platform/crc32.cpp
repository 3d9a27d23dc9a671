#include "platform/crc32.h"

#ifndef QUORVEL_WASM
#include <zlib.h>
#endif
#if defined(__x86_64__) && !defined(QUORVEL_WASM)
#include <immintrin.h>
#define QUORVEL_CRC32_FOLD 1
#endif

namespace quorvel::platform {

namespace {

struct Crc32Table {
    uint32_t t[256];
    constexpr Crc32Table() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr Crc32Table kTable;

// The register form of the CRC: `c` is the running value without the final inversion.
[[maybe_unused]] uint32_t table_run(uint32_t c, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) c = kTable.t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

#ifdef QUORVEL_CRC32_FOLD

// Log frames are checksummed page by page on every commit: carry-less multiplication folds 64
// bytes per step, several times faster than the byte tables. The 128-bit lanes hold the message
// bit-reflected (the first bit read is the highest power), as the CRC itself does.

// x^n mod P, with the coefficient of x^d in bit d.
constexpr uint32_t x_pow_mod(uint32_t n) {
    uint64_t r = 1;
    for (uint32_t i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32) r ^= 0x104C11DB7ull;
    }
    return static_cast<uint32_t>(r);
}

constexpr uint64_t reflect64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
    return r;
}

// The factor that moves a 64-bit half n bits further on, in reflected form. The reflected
// product of two 64-bit halves comes out multiplied by x once more, hence n - 1.
constexpr uint64_t fold_factor(uint32_t n) { return reflect64(x_pow_mod(n - 1)); }

// A lane moved 512 bits on (past three other lanes), and 128 bits on (past one).
constexpr uint64_t kFold512Low = fold_factor(512 + 64), kFold512High = fold_factor(512);
constexpr uint64_t kFold128Low = fold_factor(128 + 64), kFold128High = fold_factor(128);

__attribute__((target("pclmul,sse2"))) __m128i fold(__m128i x, __m128i factors) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, factors, 0x00), _mm_clmulepi64_si128(x, factors, 0x11));
}

__attribute__((target("pclmul,sse2"))) __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// As table_run, for at least 64 bytes. The lanes stay congruent to the message read so far
// (modulo P); the last one's 16 bytes then go through the table like message bytes would.
__attribute__((target("pclmul,sse2"))) uint32_t fold_run(uint32_t c, const uint8_t* p, size_t len) {
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
    __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load16(p + 16);
    __m128i x2 = load16(p + 32);
    __m128i x3 = load16(p + 48);
    p += 64;
    len -= 64;
    for (; len >= 64; p += 64, len -= 64) {
        x0 = _mm_xor_si128(fold(x0, by512), load16(p));
        x1 = _mm_xor_si128(fold(x1, by512), load16(p + 16));
        x2 = _mm_xor_si128(fold(x2, by512), load16(p + 32));
        x3 = _mm_xor_si128(fold(x3, by512), load16(p + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, by128), x1);
    x = _mm_xor_si128(fold(x, by128), x2);
    x = _mm_xor_si128(fold(x, by128), x3);
    for (; len >= 16; p += 16, len -= 16) x = _mm_xor_si128(fold(x, by128), load16(p));
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    return table_run(table_run(0, last, sizeof last), p, len);
}

bool has_carryless_multiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}

#endif

}  // namespace

#ifndef QUORVEL_WASM

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
#ifdef QUORVEL_CRC32_FOLD
    if (len >= 64 && has_carryless_multiply()) return ~fold_run(~crc, data, len);
#endif
    // zlib takes uInt lengths; feed large inputs in pieces.
    while (len > 0) {
        uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        crc = static_cast<uint32_t>(::crc32(crc, data, n));
        data += n;
        len -= n;
    }
    return crc;
}

#else

// The WebAssembly build has no zlib; the table gives the same values.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) { return ~table_run(~crc, data, len); }

#endif

}  // namespace quorvel::platform
