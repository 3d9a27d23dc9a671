// The page key from a passphrase: pinned against the reference Argon2id (v1.3, t 2, m 64 MiB,
// p 1, 32 bytes), so a key made here opens a file anywhere else.
#include <string>

#include <gtest/gtest.h>

#include "crypto/page_key.h"

namespace quorvel {
namespace {

PageSalt salt_of(std::string_view text) {
    PageSalt salt{};
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(text[i]);
    return salt;
}

std::string hex(const PageKey& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : key) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

TEST(PageKeyTest, MatchesPinnedArgon2idOutputs) {
    struct Case {
        std::string passphrase;
        std::string salt;
        std::string key;
    };
    const Case cases[] = {
        {"correct horse", "saltsaltsaltsalt", "abed2c28045c6bfa6e6dabcc81adf507599a44ab71b387e54aab03235b563bce"},
        {"correct horse", "QuorvelSalt_0123", "4bc2b3459472d8e2d13adec649a508d18982e59ab53f4560cc6b49143a927e30"},
        // The passphrase's UTF-8 bytes, not any other encoding of it.
        {"p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93", "QuorvelSalt_0123",
         "615ee548d3123c5af3a0736de3e2225e06b22048de2514f15c043e1c8f3d46de"},
    };
    for (const Case& c : cases) {
        Result<PageKey> key = derive_page_key(c.passphrase, salt_of(c.salt));
        ASSERT_TRUE(key.ok()) << key.error().message();
        EXPECT_EQ(hex(*key), c.key) << c.passphrase << " / " << c.salt;
    }
}

TEST(PageKeyTest, EmptyPassphraseStillDerivesAKeyThatDependsOnTheSalt) {
    Result<PageKey> a = derive_page_key("", salt_of("saltsaltsaltsalt"));
    Result<PageKey> b = derive_page_key("", salt_of("QuorvelSalt_0123"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quorvel
