/*
 * Seals and opens 4096-byte database pages with XChaCha20-Poly1305 through the cipher backend, and
 * makes and checks the key-check value. seal_page copies page 1's plain header through, encrypts
 * the rest up to the nonce offset with the page number as associated data, then writes the tag and
 * nonce into the tail. encrypt_page only draws a random nonce first. decrypt_page reverses the
 * layout and leaves the tail zero. Both reject any span that is not exactly one page, and both
 * report an Internal error when the backend gives an unavailable reason.
 */
#include "crypto/page_cipher.h"

#include <cstring>

#include <fmt/format.h>

#include "coding/fixed.h"
#include "crypto/cipher_backend.h"

namespace quorvel {

// Ties the page layout constants to the backend's sizes, so the offsets computed from them match
// what the backend reads and writes.
static_assert(kPageKeyBytes == cipher::kKeyBytes && kPageTagBytes == cipher::kTagBytes &&
              kPageNonceBytes == cipher::kExtendedNonceBytes && kKeyCheckBytes == cipher::kTagBytes);
static_assert(kPageSaltBytes >= cipher::kIetfNonceBytes, "the key-check nonce is the salt's first 12 bytes");

// The cipher functions read the caller's key in place and make no copy of it; the backend wipes
// the subkeys it derives. The credentials wipe their own key.

namespace {

// Fixed 21-byte text whose ChaCha20-Poly1305 tag is the key-check value. Changing it makes every
// existing encrypted file refuse its key.
constexpr char kKeyCheckLabel[] = "QuorvelDB keycheck v1";
static_assert(sizeof kKeyCheckLabel - 1 == 21);

using AssociatedData = std::array<uint8_t, 4>;

// Little-endian page number as associated data: page 7 gives 07 00 00 00. A page opened under
// another number fails its tag.
AssociatedData page_number_ad(uint32_t page) {
    AssociatedData ad;
    store_u32_le(ad.data(), page);
    return ad;
}

// Start of the encrypted range: page 1 keeps its file header plain.
size_t sealed_start(uint32_t page) { return page == 1 ? kPlainHeaderBytes : 0; }

// The size is checked before the cipher, so a wrong-sized span reports Corrupted even in a build
// whose backend gives an unavailable reason.
Status check_page_and_cipher(std::span<const uint8_t> bytes) {
    if (bytes.size() != kEncryptedPageSize)
        return EngineError::corrupted(fmt::format("Expected {} byte page, got {}", kEncryptedPageSize, bytes.size()));
    if (const char* why = cipher::unavailable_reason()) return EngineError::internal(why);
    return ok_status();
}

}  // namespace

// Both arrays are wiped, so a copy of the credentials also clears its own key and salt when it
// goes.
EncryptionCredentials::~EncryptionCredentials() {
    cipher::secure_wipe(key.data(), key.size());
    cipher::secure_wipe(salt.data(), salt.size());
}

Result<std::vector<uint8_t>> seal_page(const PageKey& key, uint32_t page, const PageNonce& nonce,
                                       std::span<const uint8_t> plain) {
    QV_TRY(check_page_and_cipher(plain));
    const size_t start = sealed_start(page);
    const AssociatedData ad = page_number_ad(page);
    std::vector<uint8_t> sealed(kEncryptedPageSize);
    // For any page but 1, start is 0 and nothing is copied.
    std::memcpy(sealed.data(), plain.data(), start);
    // Encrypts [start, 4056): 3956 bytes for page 1 and 4056 for any other page. Plain bytes 4056
    // to 4095 are never read, and the tag goes straight to offset 4080.
    if (const char* err = cipher::xchacha20poly1305_encrypt(sealed.data() + start, sealed.data() + kPageTagOffset,
                                                            plain.data() + start, kPageNonceOffset - start, ad.data(),
                                                            ad.size(), nonce.data(), key.data()))
        return EngineError::corrupted(fmt::format("Encryption error: {}", err));
    // The nonce is written after encryption into bytes 4056 to 4079, which sit between the
    // ciphertext and the tag.
    std::memcpy(sealed.data() + kPageNonceOffset, nonce.data(), nonce.size());
    return sealed;
}

Result<std::vector<uint8_t>> encrypt_page(const PageKey& key, uint32_t page, std::span<const uint8_t> plain,
                                          platform::Platform& platform) {
    PageNonce nonce;
    platform::secure_random_or_abort(platform, nonce.data(), nonce.size());
    return seal_page(key, page, nonce, plain);
}

Result<std::vector<uint8_t>> decrypt_page(const PageKey& key, uint32_t page, std::span<const uint8_t> stored) {
    QV_TRY(check_page_and_cipher(stored));
    const size_t start = sealed_start(page);
    const AssociatedData ad = page_number_ad(page);
    // Only [start, 4056) is written by the cipher, so the last 40 bytes stay zero.
    std::vector<uint8_t> plain(kEncryptedPageSize);  // the tail stays zero
    std::memcpy(plain.data(), stored.data(), start);
    // A wrong key, a wrong page number, or any changed byte from start to 4095 fails here, before
    // any plain text is returned.
    if (!cipher::xchacha20poly1305_decrypt(plain.data() + start, stored.data() + start, kPageNonceOffset - start,
                                           stored.data() + kPageTagOffset, ad.data(), ad.size(),
                                           stored.data() + kPageNonceOffset, key.data()))
        return EngineError::decryption_failed(page);
    return plain;
}

Result<KeyCheckValue> make_key_check_value(const EncryptionCredentials& credentials) {
    if (const char* why = cipher::unavailable_reason()) return EngineError::internal(why);
    // Receives the 21-byte label's ciphertext; only the tag is kept.
    uint8_t ciphertext[sizeof kKeyCheckLabel - 1];
    KeyCheckValue tag;
    // The salt is passed as the 12-byte IETF nonce, so only its first 12 bytes count, and no
    // associated data is used.
    const bool ok = cipher::chacha20poly1305_ietf_encrypt(ciphertext, tag.data(),
                                                          reinterpret_cast<const uint8_t*>(kKeyCheckLabel),
                                                          sizeof ciphertext, credentials.salt.data(),
                                                          credentials.key.data());
    // The label is public, so its ciphertext is keystream; do not leave it on the stack.
    cipher::secure_wipe(ciphertext, sizeof ciphertext);
    if (!ok) return EngineError::corrupted("KCV generation failed: ChaCha20-Poly1305 encryption error");
    return tag;
}

bool verify_key_check_value(const EncryptionCredentials& credentials,
                            std::span<const uint8_t, kKeyCheckBytes> stored) {
    const Result<KeyCheckValue> expected = make_key_check_value(credentials);
    if (!expected.ok()) return false;
    // When the value cannot be made, the result is false rather than an error.
    return cipher::constant_time_equal(expected->data(), stored.data(), kKeyCheckBytes);
}

}  // namespace quorvel
