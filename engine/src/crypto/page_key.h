// The page key of an encrypted database, derived from a passphrase and the 16 salt bytes its
// header keeps, so the same passphrase opens the file wherever it goes.
#pragma once

#include <string_view>

#include "crypto/page_cipher.h"
#include "traits/error.h"

namespace quorvel {

// Argon2id (version 1.3) over the passphrase's UTF-8 bytes: ops limit 2, memory 64 MiB, 32 bytes
// out. Internal error when the backend has no Argon2id or cannot get the memory.
Result<PageKey> derive_page_key(std::string_view passphrase, const PageSalt& salt);

}  // namespace quorvel
