/*
 * Computes a memory's budgeted size from the lengths of its strings and vector, and the SHA-256
 * hex of its content. Every sum and product in the estimate saturates, so a huge entry yields 2^64
 * - 1 rather than wrapping.
 */
#include "memory/memory_entry.h"

#include "crypto/cipher_backend.h"
#include "memory/saturating.h"

namespace quorvel {

uint64_t estimate_memory_entry_bytes(const MemoryEntry& entry) {
    uint64_t text_bytes = 0;
    for (const std::string& tag : entry.tags) text_bytes = saturating_add(text_bytes, tag.size());
    for (const std::optional<std::string>* id : {&entry.namespace_, &entry.session_id, &entry.external_id,
                                                 &entry.source_version, &entry.embedding_model})
        if (*id) text_bytes = saturating_add(text_bytes, (*id)->size());
    const uint64_t components = entry.vector ? entry.vector->size() : 0;
    // Example: content "abc" with no tags, identifiers or vector gives 6*3 + 2048 = 2066.
    uint64_t estimate = saturating_mul(4, text_bytes);
    estimate = saturating_add(estimate, saturating_mul(6, entry.content.size()));
    estimate = saturating_add(estimate, saturating_mul(16, components));
    return saturating_add(estimate, 2048);
}

std::string memory_content_hash(std::string_view content) {
    uint8_t digest[cipher::kSha256Bytes];
    cipher::sha256(reinterpret_cast<const uint8_t*>(content.data()), content.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    // High nibble first, so byte 0xA5 becomes "a5".
    for (uint8_t b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

}  // namespace quorvel
