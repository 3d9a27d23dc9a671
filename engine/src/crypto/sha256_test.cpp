#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/cipher_backend.h"
#include "crypto/sha256_portable.h"

namespace quorvel::cipher {
namespace {

using Digest = void (*)(const uint8_t*, size_t, uint8_t*);

std::string hex_digest(Digest digest, const std::string& message) {
    uint8_t out[kSha256Bytes];
    digest(reinterpret_cast<const uint8_t*>(message.data()), message.size(), out);
    std::string hex;
    char buf[3];
    for (uint8_t b : out) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

class Sha256Test : public ::testing::TestWithParam<Digest> {};

// The examples of FIPS 180-4 (one block, two blocks, 896 bits) and the million-'a' message.
TEST_P(Sha256Test, GivesTheStandardsTestVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstno"
         "pqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_digest(GetParam(), c.message), c.digest) << c.message.size();
}

INSTANTIATE_TEST_SUITE_P(Backends, Sha256Test, ::testing::Values(&sha256, &sha256_portable));

// Lengths around the padding boundaries (the length field fits in the last block or needs a
// second one), checked against the native backend.
TEST(Sha256PortableTest, MatchesTheNativeBackendAroundBlockBoundaries) {
    for (size_t len : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
        std::string message;
        for (size_t i = 0; i < len; ++i) message += static_cast<char>(i * 37 + 11);
        EXPECT_EQ(hex_digest(&sha256_portable, message), hex_digest(&sha256, message)) << len;
    }
}

}  // namespace
}  // namespace quorvel::cipher
