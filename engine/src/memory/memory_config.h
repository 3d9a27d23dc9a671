// Limits of the agent-memory store, carried in the database options.
#pragma once

#include <cstdint>

#include "traits/error.h"

namespace quorvel {

struct MemoryConfig {
    uint64_t max_documents = 1000000;
    uint64_t max_estimated_bytes = 1073741824;  // 1 GiB
    uint64_t max_document_bytes = 1048576;      // 1 MiB
    uint64_t max_vector_dimensions = 4096;
    uint64_t max_vector_spaces = 32;
    // Kept and validated; nothing in the engine reads these five.
    uint64_t max_batch_documents = 10000;
    uint64_t max_candidates = 4096;
    uint64_t hnsw_m = 16;
    uint64_t ef_construction = 96;
    uint64_t ef_search = 64;

    // The first seven limits non-zero, hnsw_m in 2..128, ef_construction in hnsw_m..4096,
    // ef_search in 1..65536; else Constraint "Invalid memory resource/index configuration".
    Status validate() const;

    bool operator==(const MemoryConfig&) const = default;
};

}  // namespace quorvel
