/*
 * Derives the 32-byte page key from the passphrase and the 16-byte salt with the backend's
 * Argon2id. On failure, the partly written key is wiped and an Internal error is returned.
 */
#include "crypto/page_key.h"

#include <fmt/format.h>

#include "crypto/cipher_backend.h"

namespace quorvel {

namespace {
constexpr uint64_t kOpsLimit = 2;
// 64 shifted left by 20 bytes is 64 MiB.
constexpr size_t kMemoryLimit = size_t{64} << 20;
}  // namespace

Result<PageKey> derive_page_key(std::string_view passphrase, const PageSalt& salt) {
    static_assert(kPageSaltBytes == cipher::kArgon2SaltBytes);
    PageKey key{};
    if (const char* failure =
            cipher::argon2id(key.data(), key.size(), reinterpret_cast<const uint8_t*>(passphrase.data()),
                             passphrase.size(), salt.data(), kOpsLimit, kMemoryLimit)) {
        cipher::secure_wipe(key.data(), key.size());
        return EngineError::internal(fmt::format("Page key derivation failed: {}", failure));
    }
    return key;
}

}  // namespace quorvel
