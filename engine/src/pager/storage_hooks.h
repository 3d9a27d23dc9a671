// Where the pager meets page compression and the page cipher: every stored page passes through
// these calls on its way to and from storage.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "pager/encryption_credentials.h"
#include "pager/page_cache.h"
#include "traits/error.h"

namespace quorvel::storage_hooks {

inline constexpr size_t kNonceSize = 24;
using Nonce = std::array<uint8_t, kNonceSize>;
using KeyCheck = std::array<uint8_t, 16>;

// The bytes to store for a page above 1 of a compressed database (framed or unchanged).
PageImage compress(std::span<const uint8_t> image);
// The page bytes of a stored image of a compressed database; may be shorter than a page.
Result<PageImage> decompress(std::span<const uint8_t> stored, uint32_t page_size);

// Seals a plain page under the key, bound to its page number, with the given nonce.
Result<PageImage> seal(const EncryptionCredentials& credentials, uint32_t page, const Nonce& nonce,
                       std::span<const uint8_t> plain);
// Opens a sealed page; a wrong key or any damage gives EngineError::DecryptionFailed.
Result<PageImage> open_sealed(const EncryptionCredentials& credentials, uint32_t page,
                              std::span<const uint8_t> stored);
Result<KeyCheck> make_key_check(const EncryptionCredentials& credentials);
bool verify_key_check(const EncryptionCredentials& credentials, const KeyCheck& stored);

}  // namespace quorvel::storage_hooks
