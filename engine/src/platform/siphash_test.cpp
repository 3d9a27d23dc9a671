/*
 * Checks siphash against fixed expected outputs for both round settings, at lengths that reach the
 * empty, partial-block and whole-block paths.
 */
#include "platform/siphash.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// The published reference vectors: key bytes 00..0f, message bytes 00 01 .. n-1.
TEST(SipHash, MatchesPublishedVectors) {
    const uint64_t k0 = 0x0706050403020100ULL;
    const uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    std::vector<uint8_t> msg(64);
    // Each byte equals its index; shorter cases hash a prefix of the same 64-byte buffer.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
    const struct {
        unsigned c, d;
        size_t n;
        uint64_t want;
    } cases[] = {
        {2, 4, 0, 0x726fdb47dd0e0e31ULL},  {2, 4, 15, 0xa129ca6149be45e5ULL}, {2, 4, 63, 0x958a324ceb064572ULL},
        {1, 3, 0, 0xabac0158050fc4dcULL},  {1, 3, 1, 0xc9f49bf37d57ca93ULL},  {1, 3, 8, 0x369095118d299a8eULL},
        {1, 3, 63, 0x9d199062b7bbb3a8ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(siphash(c.c, c.d, k0, k1, msg.data(), c.n), c.want)
            << "SipHash-" << c.c << "-" << c.d << " n=" << c.n;
    }
    // With len 0 both block loops run zero times, so the null data pointer is never read.
    EXPECT_EQ(siphash13(0, 0, nullptr, 0), 0xd1fba762150c532cULL);
}

}  // namespace
}  // namespace quorvel::platform
