// libsodium backend of the cipher interface. Native builds link the system library; the
// WebAssembly build compiles libsodium's sources into the module.

#include <sodium.h>

#include "crypto/cipher_backend.h"

namespace quorvel::cipher {

// Callers size keys, nonces, tags and digests by the interface's constants, so a libsodium whose
// sizes differ fails to build.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kExtendedNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kIetfNonceBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_hash_sha256_BYTES == kSha256Bytes);

namespace {
// sodium_init picks the fastest implementations; it is idempotent and thread-safe, and the
// static makes it run once.
bool sodium_ready() {
    // sodium_init returns 1 when already initialised, so only a negative result counts as failure.
    // That result is cached and never retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}
}  // namespace

const char* unavailable_reason() { return sodium_ready() ? nullptr : "libsodium could not be initialised"; }

const char* xchacha20poly1305_encrypt(uint8_t* out, uint8_t* tag, const uint8_t* in, size_t len, const uint8_t* ad,
                                      size_t ad_len, const uint8_t* nonce, const uint8_t* key) {
    // The nulls are the unused ciphertext-length output and secret nonce; the tag is written
    // separately, kTagBytes long.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, tag, nullptr, in, len, ad, ad_len, nullptr, nonce,
                                                            key) != 0)
        return "XChaCha20-Poly1305 refused the message";
    return nullptr;
}

bool xchacha20poly1305_decrypt(uint8_t* out, const uint8_t* in, size_t len, const uint8_t* tag, const uint8_t* ad,
                               size_t ad_len, const uint8_t* nonce, const uint8_t* key) {
    // Any failure, a wrong tag or otherwise, comes back as false.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len, tag, ad, ad_len, nonce, key) ==
           0;
}

bool chacha20poly1305_ietf_encrypt(uint8_t* out, uint8_t* tag, const uint8_t* in, size_t len, const uint8_t* nonce,
                                   const uint8_t* key) {
    // The null pointer with length 0 is the absent associated data.
    return crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag, nullptr, in, len, nullptr, 0, nullptr, nonce,
                                                              key) == 0;
}

const char* argon2id(uint8_t* out, size_t out_len, const uint8_t* password, size_t password_len, const uint8_t* salt,
                     uint64_t ops_limit, size_t memory_limit) {
    static_assert(crypto_pwhash_SALTBYTES == kArgon2SaltBytes);
    if (!sodium_ready()) return "libsodium could not be initialised";
    // Any nonzero result is reported with the one text.
    if (crypto_pwhash(out, out_len, reinterpret_cast<const char*>(password), password_len, salt, ops_limit,
                      memory_limit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return "Argon2id could not run (out of memory)";
    return nullptr;
}

void sha256(const uint8_t* in, size_t len, uint8_t out[kSha256Bytes]) {
    // Called only so the library is set up first; sha256 has no failure to report.
    sodium_ready();
    crypto_hash_sha256(out, in, len);
}

void secure_wipe(void* p, size_t len) { sodium_memzero(p, len); }

// sodium_memcmp gives 0 only when all len bytes match.
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t len) { return sodium_memcmp(a, b, len) == 0; }

}  // namespace quorvel::cipher
