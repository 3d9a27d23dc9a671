// A small portable SHA-256 (FIPS 180-4) for builds without libsodium. Native builds compile it too,
// so its tests run beside the libsodium backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cipher_backend.h"

namespace quorvel::cipher {

void sha256_portable(const uint8_t* in, size_t len, uint8_t out[kSha256Bytes]);

}  // namespace quorvel::cipher
