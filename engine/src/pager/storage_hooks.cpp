#include "pager/storage_hooks.h"

namespace quorvel::storage_hooks {

// Page compression and the page cipher live in their own modules; until they are part of the
// build, stored pages are written plain and encrypted databases cannot be opened.

PageImage compress(std::span<const uint8_t> image) { return PageImage(image.begin(), image.end()); }

Result<PageImage> decompress(std::span<const uint8_t> stored, uint32_t page_size) {
    // An unframed image is a page stored uncompressed.
    if (stored.size() >= 4 && stored[0] == 0x51 && (stored[2] | (stored[3] << 8)) == static_cast<int>(page_size)) {
        if (stored[1] == 0) return PageImage(stored.begin() + 4, stored.end());
        if (stored[1] == 1) return EngineError::corrupted("Page compression is not available in this build");
    }
    return PageImage(stored.begin(), stored.end());
}

namespace {
EngineError no_cipher() { return EngineError::internal("Page encryption is not available in this build"); }
}  // namespace

Result<PageImage> seal(const EncryptionCredentials&, uint32_t, const Nonce&, std::span<const uint8_t>) {
    return no_cipher();
}

Result<PageImage> open_sealed(const EncryptionCredentials&, uint32_t, std::span<const uint8_t>) {
    return no_cipher();
}

Result<KeyCheck> make_key_check(const EncryptionCredentials&) { return no_cipher(); }

bool verify_key_check(const EncryptionCredentials&, const KeyCheck&) { return false; }

}  // namespace quorvel::storage_hooks
