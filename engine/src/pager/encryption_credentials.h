#pragma once

#include <array>
#include <cstdint>

namespace quorvel {

// A page key with the salt a new encrypted file records in its header.
struct EncryptionCredentials {
    std::array<uint8_t, 32> key = {};
    std::array<uint8_t, 16> salt = {};
};

}  // namespace quorvel
