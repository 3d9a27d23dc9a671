/*
 * Checks the varint coding against fixed byte strings and the lengths at each 7-bit boundary, then
 * random round trips. It also checks that decoding accepts padded forms, ignores bytes after the
 * varint, and gives the two corruption texts. Random short inputs must never be read past their
 * end.
 */
#include "coding/varint.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Keeps only the bytes encode_varint reports, so comparing sizes also checks its returned length.
std::vector<uint8_t> enc(uint64_t v) {
    uint8_t buf[kMaxVarintLen];
    size_t n = encode_varint(v, buf);
    return std::vector<uint8_t>(buf, buf + n);
}

TEST(Varint, EncodesKnownNumbers) {
    struct Case {
        uint64_t v;
        std::vector<uint8_t> bytes;
    };
    // Boundary values on both sides of each length step: 1<<56 takes nine bytes with a leading
    // 0x80 for the empty bits 63..57, then 0xC0 holding bit 56 with its continuation bit.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {300, {0x82, 0x2C}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {(1ULL << 56) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {1ULL << 56, {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enc(c.v), c.bytes) << c.v;
        EXPECT_EQ(varint_len(c.v), c.bytes.size()) << c.v;
        auto d = decode_varint(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(d.ok()) << c.v;
        EXPECT_EQ(d->value, c.v);
        EXPECT_EQ(d->used, c.bytes.size());
    }
}

// Each all-ones value of `bits` bits: 7 bits give 1 byte, 8 give 2, 56 give (56+6)/7 = 8, and 57
// or more give 9.
TEST(Varint, LengthGrowsEverySevenBits) {
    for (int bits = 1; bits <= 64; ++bits) {
        uint64_t v = bits == 64 ? UINT64_MAX : (1ULL << bits) - 1;
        size_t want = bits > 56 ? 9 : static_cast<size_t>((bits + 6) / 7);
        EXPECT_EQ(enc(v).size(), want) << bits;
    }
}

// 0x80 0x00 is zero written in two bytes; decoding takes it and stops before 0x55, so used is 2.
TEST(Varint, DecodeAcceptsLongerEncodingsAndStopsAtTheEnd) {
    const uint8_t padded_zero[] = {0x80, 0x00, 0x55};
    auto d = decode_varint(padded_zero, sizeof padded_zero);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->value, 0u);
    EXPECT_EQ(d->used, 2u);
}

// message() carries the corruption prefix, while text() is the bare reason given to varint_error.
TEST(Varint, EmptyAndUnterminatedInputsAreCorruption) {
    const uint8_t cont[] = {0x81, 0x82, 0x83};
    auto eof = decode_varint(cont, 0);
    ASSERT_FALSE(eof.ok());
    EXPECT_EQ(eof.error().message(), "Database corrupted: Unexpected EOF decoding varint");
    auto unterminated = decode_varint(cont, 3);
    ASSERT_FALSE(unterminated.ok());
    EXPECT_EQ(unterminated.error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(unterminated.error().text(), "Unterminated varint sequence");
    // Eight continuation bytes with the ninth missing.
    const uint8_t eight[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Only 8 bytes are available, so this takes the bounded loop and runs out before the ninth
    // byte.
    EXPECT_EQ(decode_varint(eight, 8).error().text(), "Unterminated varint sequence");
}

TEST(Varint, RandomRoundTrip) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // A random shift spreads the values over every length instead of leaving nearly all of
        // them nine bytes long.
        uint64_t v = rng() >> (rng() % 64);
        auto bytes = enc(v);
        auto d = decode_varint(bytes.data(), bytes.size());
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d->value, v);
        ASSERT_EQ(d->used, bytes.size());
    }
}

// With room for the longest form after it (the B-tree's usual case) a varint decodes exactly as
// from a buffer that ends with it, whatever bytes follow.
TEST(Varint, TrailingBytesChangeNothing) {
    std::mt19937_64 rng(13);
    for (int i = 0; i < 20000; ++i) {
        uint64_t v = rng() >> (rng() % 64);
        auto bytes = enc(v);
        const size_t used = bytes.size();
        // Nine extra bytes, with the continuation bit set on every other one, make read_varint
        // take its unbounded path. A decoder that read past the varint would then come out wrong.
        for (int k = 0; k < 9; ++k) bytes.push_back(static_cast<uint8_t>(rng() | ((k & 1) ? 0x80 : 0)));
        uint64_t got = 0;
        ASSERT_EQ(read_varint(bytes.data(), bytes.size(), got), used) << v;
        ASSERT_EQ(got, v);
    }
    // Ten bytes in all, so the unbounded path reads the padded zero. `zero` starts at 1, so a
    // value left unwritten would fail the check.
    const uint8_t padded_zero[] = {0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint64_t zero = 1;
    EXPECT_EQ(read_varint(padded_zero, sizeof padded_zero, zero), 2u);
    EXPECT_EQ(zero, 0u);
}

TEST(Varint, RandomBytesNeverReadPastTheInput) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        // Lengths 0 to 11 cover the empty case, the bounded loop below nine bytes and the
        // unbounded one above.
        size_t n = rng() % 12;
        // Exactly-sized heap buffer so the sanitizer sees any overread.
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() | ((rng() & 1) ? 0x80 : 0));
        auto d = decode_varint(bytes.data(), n);
        // Failures are allowed here; a success must not claim more bytes than it was given.
        if (d.ok()) {
            ASSERT_LE(d->used, n);
        }
    }
}

}  // namespace
}  // namespace quorvel
