// The ways a database file stores its pages, for tests that run once per way: plain, LZ4-compressed
// and encrypted.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "pager/pager.h"

namespace quorvel::testing {

struct StorageFlavour {
    const char* name;
    bool compressed;
    bool encrypted;
};

inline void PrintTo(const StorageFlavour& f, std::ostream* os) { *os << f.name; }

inline constexpr StorageFlavour kStorageFlavours[] = {
    {"plain", false, false}, {"lz4", true, false}, {"encrypted", false, true}};

// Fixed credentials for the encrypted flavour, nothing for the others.
std::optional<EncryptionCredentials> flavour_credentials(const StorageFlavour& f);

// Makes a new database file of the flavour at `path`, holding page 1 only, and closes it. No engine
// operation turns compression on: the header's flag byte is set in the closed file, as another
// writer of the format would. Returns false (with a test failure) when that fails.
bool create_flavoured_database(const std::string& path, uint16_t page_size, const StorageFlavour& f);

Result<Pager> open_flavoured(const std::string& path, uint16_t page_size, uint64_t cache_pages,
                             const StorageFlavour& f);

}  // namespace quorvel::testing
