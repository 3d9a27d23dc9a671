// WebAssembly stand-in for the cipher interface: the browser build brings its own cipher, so
// this one refuses to seal or open anything (callers report an Internal error) while keeping
// SHA-256, wiping and constant-time comparison real.
#ifdef QUORVEL_WASM

#include "crypto/cipher_backend.h"
#include "crypto/sha256_portable.h"

namespace quorvel::cipher {

namespace {
constexpr const char* kNoCipher = "no authenticated cipher in this build";
}

const char* unavailable_reason() { return kNoCipher; }

const char* xchacha20poly1305_encrypt(uint8_t*, uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t,
                                      const uint8_t*, const uint8_t*) {
    return kNoCipher;
}

bool xchacha20poly1305_decrypt(uint8_t*, const uint8_t*, size_t, const uint8_t*, const uint8_t*, size_t,
                               const uint8_t*, const uint8_t*) {
    return false;
}

bool chacha20poly1305_ietf_encrypt(uint8_t*, uint8_t*, const uint8_t*, size_t, const uint8_t*, const uint8_t*) {
    return false;
}

const char* argon2id(uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, uint64_t, size_t) { return kNoCipher; }

void sha256(const uint8_t* in, size_t len, uint8_t out[kSha256Bytes]) { sha256_portable(in, len, out); }

void secure_wipe(void* p, size_t len) {
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < len; ++i) bytes[i] = 0;
}

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t len) {
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < len; ++i) diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace quorvel::cipher

#endif  // QUORVEL_WASM
