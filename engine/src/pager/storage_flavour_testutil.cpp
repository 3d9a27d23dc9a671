/*
 * Creates and opens test databases for each storage flavour. The encrypted flavour gets fixed
 * credentials, and a compressed one starts as a plain database whose header flag byte is then set
 * directly in the closed file.
 */
#include "pager/storage_flavour.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel::testing {

std::optional<EncryptionCredentials> flavour_credentials(const StorageFlavour& f) {
    if (!f.encrypted) return std::nullopt;
    EncryptionCredentials c;
    // Fixed byte patterns give every open of the encrypted flavour the same key and salt, so a
    // reopen can read what an earlier open wrote.
    for (size_t i = 0; i < c.key.size(); ++i) c.key[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < c.salt.size(); ++i) c.salt[i] = static_cast<uint8_t>(i + 0x51);
    return c;
}

Result<Pager> open_flavoured(const std::string& path, uint16_t page_size, uint64_t cache_pages,
                             const StorageFlavour& f) {
    return Pager::open(path, page_size, cache_pages, flavour_credentials(f));
}

bool create_flavoured_database(const std::string& path, uint16_t page_size, const StorageFlavour& f) {
    {
        auto p = open_flavoured(path, page_size, 0, f);
        if (!p.ok()) {
            ADD_FAILURE() << "create " << path << ": " << p.error().message();
            return false;
        }
    }
    if (!f.compressed) return true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot reopen " << path;
        return false;
    }
    const uint8_t one = 1;
    // A short or failed write counts as failure.
    const bool written = ::pwrite(fd, &one, 1, 81) == 1;  // the header's `compressed` byte
    ::close(fd);
    if (!written) ADD_FAILURE() << "cannot mark " << path << " compressed";
    return written;
}

}  // namespace quorvel::testing
