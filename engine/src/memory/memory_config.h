// The agent-memory store's limits, fixed when a database is opened.
#pragma once

#include <cstdint>

#include "traits/error.h"

namespace quorvel {

// Ten limits, in this order; every bound is inclusive.
struct MemoryConfig {
    uint64_t max_documents = 1000000;
    uint64_t max_estimated_bytes = 1073741824;  // 1 GiB
    uint64_t max_document_bytes = 1048576;      // 1 MiB
    uint64_t max_vector_dimensions = 4096;
    uint64_t max_vector_spaces = 32;
    uint64_t max_batch_documents = 10000;
    uint64_t max_candidates = 4096;
    uint64_t hnsw_m = 16;              // 2 to 128
    uint64_t ef_construction = 96;     // hnsw_m to 4096
    uint64_t ef_search = 64;           // 1 to 65536

    // Constraint "Invalid memory resource/index configuration" for any limit out of bounds.
    Status validate() const;

    bool operator==(const MemoryConfig&) const = default;
};

}  // namespace quorvel
