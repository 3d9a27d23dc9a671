// One agent memory as the store keeps it, fields in the order of its stored JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct MemoryEntry {
    uint64_t id = 0;  // the "__sys_memory" row key; never 0 or 2^64 - 1
    std::string content;
    std::optional<std::vector<float>> vector;
    uint64_t timestamp = 0;
    uint64_t last_accessed = 0;
    float importance = 0.0f;  // 0 to 1
    uint64_t access_count = 0;
    std::vector<std::string> tags;
    std::vector<uint64_t> associations;
    std::optional<std::string> namespace_;  // "namespace" in the stored form
    std::optional<std::string> session_id;
    std::optional<std::string> external_id;  // unique within namespace and session
    std::optional<std::string> source_version;
    std::optional<std::string> embedding_model;  // one model, one dimension count per store
    std::optional<uint64_t> expires_at;
    uint64_t revision = 0;       // 0: not set
    uint64_t updated_at = 0;     // 0: not set
    std::string content_hash;    // SHA-256 of content in lower-case hex; empty: not set

    bool operator==(const MemoryEntry&) const = default;
};

// The resident bytes a memory is budgeted at: 4 per byte of its tags and identifiers, 6 per byte of
// content, 16 per vector component, plus 2048; saturating at 2^64 - 1. A bound, not a measurement.
uint64_t estimate_memory_entry_bytes(const MemoryEntry& entry);

// SHA-256 of the content's bytes as 64 lower-case hexadecimal digits.
std::string memory_content_hash(std::string_view content);

}  // namespace quorvel
