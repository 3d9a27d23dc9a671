/*
 * Tests the page cipher against a second sealing built straight from libsodium primitives, then
 * checks round trips, page-number binding, the plain page-1 header, tag coverage of every byte
 * from the seal start to the page end, size checks, the key-check value, wiping of credentials,
 * and abort on a failing random source. key_from, credentials_from and page_with_pattern give
 * fixed inputs from a seed, so every expected value can be recomputed.
 */
#include "crypto/page_cipher.h"
#include "platform/fault_platform.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <new>
#include <random>

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

PageKey key_from(uint8_t seed) {
    PageKey k;
    // Byte i is seed*31 + i*7 modulo 256; seed 3 starts 93, 100, 107.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return k;
}

EncryptionCredentials credentials_from(uint8_t key_seed, uint8_t salt_seed) {
    EncryptionCredentials c;
    c.key = key_from(key_seed);
    for (size_t i = 0; i < c.salt.size(); ++i) c.salt[i] = static_cast<uint8_t>(salt_seed + i);
    return c;
}

// Bytes are the low byte of each mt19937 output, so each seed gives the same page every run and
// the tail is almost never all zero.
Bytes page_with_pattern(uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes page(kEncryptedPageSize);
    for (auto& b : page) b = static_cast<uint8_t>(rng());
    return page;
}

// The sealed layout built independently from the primitives: HChaCha20 subkey from the nonce's
// first 16 bytes, then RFC 8439 with the nonce 00 00 00 00 || nonce[16..24) — keystream block 0
// keys Poly1305, blocks 1.. encrypt, the tag covers ad, ciphertext (each padded to 16) and their
// two lengths.
void rfc8439_seal(const uint8_t* key, const uint8_t* nonce12, const uint8_t* ad, size_t ad_len, const uint8_t* in,
                  size_t len, uint8_t* out, uint8_t* tag) {
    // Keystream block 0 under counter 0; its first 32 bytes key Poly1305.
    uint8_t block0[64] = {};
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce12, key);
    // Encryption starts at counter 1, so block 0 is never used as keystream.
    crypto_stream_chacha20_ietf_xor_ic(out, in, len, nonce12, 1, key);
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, block0);
    const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_update(&st, ad, ad_len);
    // Pads the associated data to 16 bytes: 4 bytes of page number get 12 zeros, and empty data
    // gets none.
    crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ad_len % 16) % 16);
    crypto_onetimeauth_poly1305_update(&st, out, len);
    // For 4056 bytes this pads 8 zeros, for 3956 it pads 12, and for the 21-byte label it pads 11.
    crypto_onetimeauth_poly1305_update(&st, zeros, (16 - len % 16) % 16);
    uint8_t lengths[16];
    // Both lengths are 64-bit little-endian; for a page other than 1, this gives 4 in the first
    // half and 4056 (D8 0F) in the second.
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<uint8_t>(uint64_t(ad_len) >> (8 * i));
        lengths[8 + i] = static_cast<uint8_t>(uint64_t(len) >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&st, tag);
}

Bytes independently_sealed(const PageKey& key, uint32_t page, const PageNonce& nonce, const Bytes& plain) {
    uint8_t subkey[32];
    // HChaCha20 reads the nonce's first 16 bytes and gives the 32-byte subkey.
    crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
    uint8_t nonce12[12] = {};
    // The 12-byte nonce is four zero bytes and then nonce bytes 16 to 23.
    std::memcpy(nonce12 + 4, nonce.data() + 16, 8);
    const uint8_t ad[4] = {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8),
                           static_cast<uint8_t>(page >> 16), static_cast<uint8_t>(page >> 24)};
    // Literal offsets rather than the header's constants, so a change to those constants shows up
    // here as a mismatch.
    const size_t start = page == 1 ? 100 : 0;
    Bytes sealed(4096, 0);
    std::memcpy(sealed.data(), plain.data(), start);
    rfc8439_seal(subkey, nonce12, ad, 4, plain.data() + start, 4056 - start, sealed.data() + start,
                 sealed.data() + 4080);
    std::memcpy(sealed.data() + 4056, nonce.data(), 24);
    return sealed;
}

TEST(PageCipher, SealedLayoutIsXChaChaPoly1305BoundToThePageNumber) {
    PageNonce nonce;
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
    // 0x01020304 has a different value in each byte, so a byte-order slip in the associated data
    // would break the match.
    for (uint32_t page : {1u, 2u, 7u, 0x01020304u}) {
        const Bytes plain = page_with_pattern(page);
        const Result<Bytes> sealed = seal_page(key_from(3), page, nonce, plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error().message();
        EXPECT_TRUE(*sealed == independently_sealed(key_from(3), page, nonce, plain)) << "page " << page;
    }
}

TEST(PageCipher, OpensToThePlainPageWithAZeroTailAndPageOneHeaderPlain) {
    for (uint32_t page : {1u, 5u}) {
        const Bytes plain = page_with_pattern(page);  // its tail is not zero
        const Result<Bytes> sealed = encrypt_page(key_from(1), page, plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error().message();
        const size_t start = page == 1 ? 100 : 0;
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + start, sealed->begin()));
        // Shows the covered range really changed, not only that the page round-trips.
        EXPECT_FALSE(std::equal(plain.begin() + start, plain.begin() + 4056, sealed->begin() + start));

        const Result<Bytes> opened = decrypt_page(key_from(1), page, *sealed);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Bytes expected = plain;
        // Opened pages read zero from 4056 on, whatever the plain tail held.
        std::fill(expected.begin() + 4056, expected.end(), 0);
        EXPECT_TRUE(*opened == expected) << "page " << page;
    }
}

TEST(PageCipher, PageOneHeaderBytesAreNotCoveredByTheTag) {
    const Bytes plain = page_with_pattern(9);
    Result<Bytes> sealed = encrypt_page(key_from(1), 1, plain);
    ASSERT_TRUE(sealed.ok());
    // Flips all 100 header bytes; the tag still passes, and the opened header is these changed
    // bytes copied through.
    for (size_t i = 0; i < 100; ++i) (*sealed)[i] ^= 0x5A;
    const Result<Bytes> opened = decrypt_page(key_from(1), 1, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(std::equal(sealed->begin(), sealed->begin() + 100, opened->begin()));
    EXPECT_TRUE(std::equal(plain.begin() + 100, plain.begin() + 4056, opened->begin() + 100));
}

TEST(PageCipher, FreshNoncesGiveDifferentSealsOfOnePage) {
    const Bytes plain = page_with_pattern(4);
    const Result<Bytes> a = encrypt_page(key_from(2), 4, plain);
    const Result<Bytes> b = encrypt_page(key_from(2), 4, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    // Compares the 24 nonce bytes of two seals of the same page.
    EXPECT_FALSE(std::equal(a->begin() + 4056, a->begin() + 4080, b->begin() + 4056)) << "nonces repeat";
    EXPECT_FALSE(*a == *b);
    const Result<Bytes> pa = decrypt_page(key_from(2), 4, *a);
    const Result<Bytes> pb = decrypt_page(key_from(2), 4, *b);
    ASSERT_TRUE(pa.ok() && pb.ok());
    EXPECT_TRUE(*pa == *pb);
}

void expect_decryption_failed(const Result<Bytes>& r, uint32_t page) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DecryptionFailed);
    EXPECT_EQ(r.error().message(), "Decryption failed for page " + std::to_string(page) +
                                       ": invalid encryption key or corrupted ciphertext");
}

TEST(PageCipher, WrongPageNumberOrKeyFails) {
    const Result<Bytes> sealed = encrypt_page(key_from(1), 7, page_with_pattern(7));
    ASSERT_TRUE(sealed.ok());
    expect_decryption_failed(decrypt_page(key_from(1), 8, *sealed), 8);
    // Page 1 fails both on its associated data and on its seal start of 100.
    expect_decryption_failed(decrypt_page(key_from(1), 1, *sealed), 1);
    expect_decryption_failed(decrypt_page(key_from(2), 7, *sealed), 7);
    PageKey one_bit = key_from(1);
    // Flips only the top bit of the last key byte.
    one_bit[31] ^= 0x80;
    expect_decryption_failed(decrypt_page(one_bit, 7, *sealed), 7);
}

TEST(PageCipher, EveryCoveredByteIsAuthenticated) {
    for (uint32_t page : {1u, 6u}) {
        const Result<Bytes> sealed = encrypt_page(key_from(5), page, page_with_pattern(page));
        ASSERT_TRUE(sealed.ok());
        // Runs through the nonce and the tag too: a changed nonce byte alters the subkey or the
        // IETF nonce, and a changed tag byte fails the comparison.
        for (size_t i = page == 1 ? 100 : 0; i < 4096; ++i) {
            Bytes damaged = *sealed;
            // Byte i flips bit i % 8, so every bit position is tried across the page.
            damaged[i] ^= static_cast<uint8_t>(1u << (i % 8));
            expect_decryption_failed(decrypt_page(key_from(5), page, damaged), page);
            // Stops at the first fatal failure instead of reporting one for each of about 8000
            // damaged pages.
            if (HasFatalFailure()) return;
        }
    }
}

TEST(PageCipher, OnlyWholeFourKilobytePages) {
    PageNonce nonce{};
    // Empty, one short, one over, and two pages.
    for (size_t size : {0u, 4095u, 4097u, 8192u}) {
        const Bytes page(size, 1);
        const std::string text = "Database corrupted: Expected 4096 byte page, got " + std::to_string(size);
        const Result<Bytes> sealed = seal_page(key_from(1), 2, nonce, page);
        ASSERT_FALSE(sealed.ok());
        EXPECT_EQ(sealed.error().kind(), EngineError::Kind::Corrupted);
        EXPECT_EQ(sealed.error().message(), text);
        // Opening runs the same size check and gives the same message.
        const Result<Bytes> opened = decrypt_page(key_from(1), 2, page);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), text);
    }
}

// RFC 8439 tag of the label under the key and the salt's first 12 bytes.
KeyCheckValue independent_key_check(const EncryptionCredentials& c) {
    // Uses the label's 21 bytes without the terminator, and salt.data() as the 12-byte nonce with
    // no associated data.
    const char label[] = "QuorvelDB keycheck v1";
    uint8_t ct[21];
    KeyCheckValue tag;
    rfc8439_seal(c.key.data(), c.salt.data(), nullptr, 0, reinterpret_cast<const uint8_t*>(label), 21, ct,
                 tag.data());
    return tag;
}

TEST(KeyCheckValue, IsTheTagOfTheLabelUnderKeyAndFirstTwelveSaltBytes) {
    const EncryptionCredentials base = credentials_from(1, 0x10);
    const Result<KeyCheckValue> kcv = make_key_check_value(base);
    ASSERT_TRUE(kcv.ok());
    EXPECT_TRUE(*kcv == independent_key_check(base));

    EncryptionCredentials late_salt = credentials_from(1, 0x10);
    // Changing salt bytes 12 to 15 must leave the value unchanged, while each of bytes 0 to 11
    // below must change it.
    for (size_t i = 12; i < 16; ++i) late_salt.salt[i] ^= 0xFF;
    EXPECT_TRUE(*make_key_check_value(late_salt) == *kcv) << "salt bytes 12 to 15 play no part";

    for (size_t i = 0; i < 12; ++i) {
        EncryptionCredentials other = credentials_from(1, 0x10);
        other.salt[i] ^= 1;
        EXPECT_FALSE(*make_key_check_value(other) == *kcv) << "salt byte " << i;
    }
    EXPECT_FALSE(*make_key_check_value(credentials_from(2, 0x10)) == *kcv);
}

TEST(KeyCheckValue, VerifiesOnlyTheExactValue) {
    const EncryptionCredentials c = credentials_from(4, 0x33);
    const KeyCheckValue kcv = *make_key_check_value(c);
    EXPECT_TRUE(verify_key_check_value(c, kcv));
    EXPECT_FALSE(verify_key_check_value(credentials_from(5, 0x33), kcv));
    for (size_t i = 0; i < kcv.size(); ++i) {
        KeyCheckValue changed = kcv;
        changed[i] ^= 0x01;
        EXPECT_FALSE(verify_key_check_value(c, changed)) << "byte " << i;
    }
}

TEST(EncryptionCredentialsTest, KeyAndSaltAreWipedWhenDropped) {
    // Placement new into raw storage, so the bytes can be read after the destructor runs and
    // before anything else reuses them.
    alignas(EncryptionCredentials) unsigned char storage[sizeof(EncryptionCredentials)];
    auto* c = new (storage) EncryptionCredentials(credentials_from(9, 0x44));
    c->~EncryptionCredentials();
    for (unsigned char b : storage) ASSERT_EQ(b, 0);
}

TEST(EncryptPageDeathTest, AFailingRandomSourceStopsTheProcess) {
    // Runs the death test in a freshly started child process, so other threads cannot affect the
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::FaultPlatform no_random;
    // Asks the fault platform to fail its random operations.
    no_random.fail(platform::FaultOp::Random, "");
    const Bytes plain = page_with_pattern(1);
    // The expected text is the abort message of platform::secure_random_or_abort, so no page is
    // returned at all.
    EXPECT_DEATH((void)encrypt_page(key_from(1), 2, plain, no_random),
                 "OS CSPRNG unavailable — cannot generate secure nonce");
}

}  // namespace
}  // namespace quorvel
