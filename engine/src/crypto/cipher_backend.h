// The narrow interface over the platform's authenticated cipher, SHA-256, memory wiping and
// constant-time comparison. Both builds implement it with libsodium (the WebAssembly
// build compiles its sources). Nothing outside this folder reaches the cipher library directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::cipher {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kExtendedNonceBytes = 24;  // XChaCha20-Poly1305
inline constexpr size_t kIetfNonceBytes = 12;      // ChaCha20-Poly1305 of RFC 8439
inline constexpr size_t kSha256Bytes = 32;

// Null when this build has a working cipher, else the reason it has none.
const char* unavailable_reason();

// XChaCha20-Poly1305 with a detached tag; `out` (len bytes) may be `in`. Returns null on success,
// else the cipher's error text.
const char* xchacha20poly1305_encrypt(uint8_t* out, uint8_t* tag, const uint8_t* in, size_t len, const uint8_t* ad,
                                      size_t ad_len, const uint8_t* nonce, const uint8_t* key);

// Checks all 16 tag bytes over the associated data and the ciphertext in constant time and only
// then decrypts into `out`; false when the tag does not match.
bool xchacha20poly1305_decrypt(uint8_t* out, const uint8_t* in, size_t len, const uint8_t* tag, const uint8_t* ad,
                               size_t ad_len, const uint8_t* nonce, const uint8_t* key);

// ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) without associated data, detached tag; false when
// the cipher fails.
bool chacha20poly1305_ietf_encrypt(uint8_t* out, uint8_t* tag, const uint8_t* in, size_t len, const uint8_t* nonce,
                                   const uint8_t* key);

// Argon2id v1.3 with the given limits into out (out_len bytes); null on success, else the reason.
const char* argon2id(uint8_t* out, size_t out_len, const uint8_t* password, size_t password_len, const uint8_t* salt,
                     uint64_t ops_limit, size_t memory_limit);
inline constexpr size_t kArgon2SaltBytes = 16;

// SHA-256 (FIPS 180-4) of len bytes. Every build has it: loading memories fills in missing digests.
void sha256(const uint8_t* in, size_t len, uint8_t out[kSha256Bytes]);

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_wipe(void* p, size_t len);

// Compares every byte whatever the earlier ones held.
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t len);

}  // namespace quorvel::cipher
