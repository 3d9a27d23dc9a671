// The operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Fills `out` with `len` bytes from getrandom(2); false when the source fails.
bool os_random_bytes(uint8_t* out, size_t len);

}  // namespace quorvel
