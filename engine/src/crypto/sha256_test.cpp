/*
 * Checks cipher::sha256 against published vectors and lengths around the padding boundaries,
 * comparing lowercase hex digests built by hex_digest.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/cipher_backend.h"

namespace quorvel::cipher {
namespace {

// Each output byte becomes two lowercase hex digits; buf holds both digits and the terminator that
// snprintf writes.
std::string hex_digest(const std::string& message) {
    uint8_t out[kSha256Bytes];
    sha256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), out);
    std::string hex;
    char buf[3];
    for (uint8_t b : out) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

// The examples of FIPS 180-4 (one block, two blocks, 896 bits) and the million-'a' message.
TEST(Sha256Test, GivesTheStandardsTestVectors) {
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
    // Streams the message size rather than the message, since one case is a million bytes.
    for (const Case& c : cases) EXPECT_EQ(hex_digest(c.message), c.digest) << c.message.size();
}

// Lengths around the padding boundaries (the length field fits in the last block or needs a
// second one); digests from Python's hashlib.
TEST(Sha256Test, PadsCorrectlyAroundBlockBoundaries) {
    struct Case {
        size_t len;
        const char* digest;
    };
    // A 64-byte block holds at most 55 message bytes plus the 0x80 byte and the 8-byte length (55
    // + 1 + 8 = 64), so 56 needs a second block; 119 and 120 are the same edge one block later.
    const Case cases[] = {
        {1u, "e7cf46a078fed4fafd0b5e3aff144802b853f8ae459a4f0c14add3314b7cc3a6"},
        {55u, "2900465fcb533e05a158fd2b3be0e5e3b03740d83060aa3580e0d98a96bf2384"},
        {56u, "31454ff48ef36af2f08fd511bdc37d9d5855ac23e992e5ff5445cb6b7674a674"},
        {57u, "bcc0a5d3791b985b7550e04ca660a6c63a589ba1edd2283c8e110e5b515df124"},
        {63u, "5f6401b96532c36de4e65beec0409b69b1d181864c8009b7a04f43e5d56350d1"},
        {64u, "94eb5de4943613fd048dc93393ab06877405faa39c11f53e9386083339833e7e"},
        {65u, "fc518669b6eb4b4dd91827ecacef86689c725bd5bab888fd3b26dbb196eec954"},
        {119u, "b0dc41b1a384e2f1203f0351b38fbeaafceef577ce1191d5bfc25da39f721eae"},
        {120u, "5df24dd802ac26132ce608dcb5f09841eef039ee0f152acf98d26d17fe4e88e6"},
        {127u, "0fe729ff19257bd6fec853acc2ea355f6b34b58e6c0f684c3e188fcdfcd9baae"},
        {128u, "0aedd4856f8eba0963627336ad5144a9a7dbe12498e6066f0165fc97d8ddee4c"},
        {129u, "4f1757ae4bffbae86d775b831765b75af154d52f7deaa46dd378051a2d3ad57f"},
    };
    for (const Case& c : cases) {
        std::string message;
        // Byte i is the low byte of i*37 + 11: 11, 48, 85, and so on. This gives mixed bytes
        // rather than one repeated value.
        for (size_t i = 0; i < c.len; ++i) message += static_cast<char>(i * 37 + 11);
        EXPECT_EQ(hex_digest(message), c.digest) << c.len;
    }
}

}  // namespace
}  // namespace quorvel::cipher
