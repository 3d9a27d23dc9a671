// Page encryption: every page of an encrypted database is sealed with XChaCha20-Poly1305 under a
// 32-byte key, bound to its page number, with a fresh random nonce each time it is written. The
// nonce and tag live in the page's last 40 bytes, which every page format keeps free; page 1's
// 100-byte file header stays plain so the header can be read before the key is known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

inline constexpr size_t kEncryptedPageSize = 4096;
inline constexpr size_t kPageKeyBytes = 32;
inline constexpr size_t kPageSaltBytes = 16;
inline constexpr size_t kPageNonceBytes = 24;
inline constexpr size_t kPageTagBytes = 16;
inline constexpr size_t kKeyCheckBytes = 16;
// The tail of every page that carries the nonce and then the tag.
inline constexpr size_t kPageCipherTailBytes = kPageNonceBytes + kPageTagBytes;
inline constexpr size_t kPageNonceOffset = kEncryptedPageSize - kPageCipherTailBytes;  // 4056
inline constexpr size_t kPageTagOffset = kPageNonceOffset + kPageNonceBytes;            // 4080
// Page 1 begins with the file header, which is neither encrypted nor covered by the tag.
inline constexpr size_t kPlainHeaderBytes = 100;

using PageKey = std::array<uint8_t, kPageKeyBytes>;
using PageSalt = std::array<uint8_t, kPageSaltBytes>;
using PageNonce = std::array<uint8_t, kPageNonceBytes>;
using KeyCheckValue = std::array<uint8_t, kKeyCheckBytes>;

// The page key and the salt stored in a new encrypted file's header. The key is used as it is;
// it is wiped when the credentials go. Deliberately has no printable or comparable form.
struct EncryptionCredentials {
    PageKey key{};
    PageSalt salt{};
    ~EncryptionCredentials();
};

// Seals a 4096-byte plain page as page `page` under `nonce`. The plain page's last 40 bytes are
// not stored.
Result<std::vector<uint8_t>> seal_page(const PageKey& key, uint32_t page, const PageNonce& nonce,
                                       std::span<const uint8_t> plain);

// Seals with a fresh nonce from the platform's secure random source; a failing source stops the
// process (platform::secure_random_or_abort), so no page is ever sealed under a weaker nonce.
Result<std::vector<uint8_t>> encrypt_page(const PageKey& key, uint32_t page, std::span<const uint8_t> plain,
                                          platform::Platform& platform = platform::default_platform());

// Opens a sealed 4096-byte page stored as page `page`. The tag is checked before anything is
// decrypted; the plain page's last 40 bytes read as zero.
Result<std::vector<uint8_t>> decrypt_page(const PageKey& key, uint32_t page, std::span<const uint8_t> stored);

// The value stored in the header's key_check: lets an opener tell a wrong key from damaged pages.
Result<KeyCheckValue> make_key_check_value(const EncryptionCredentials& credentials);

// True when `stored` equals the key-check value of `credentials` (false when it cannot be made);
// all 16 bytes are compared whatever the earlier ones held.
bool verify_key_check_value(const EncryptionCredentials& credentials, std::span<const uint8_t, kKeyCheckBytes> stored);

}  // namespace quorvel
