/*
 * Checks a MemoryConfig in one pass: the seven count limits must be nonzero, and the graph
 * parameters must lie in their ranges, with ef_construction no lower than hnsw_m.
 */
#include "memory/memory_config.h"

namespace quorvel {

Status MemoryConfig::validate() const {
    const bool counts_set = max_documents != 0 && max_estimated_bytes != 0 && max_document_bytes != 0 &&
                            max_vector_dimensions != 0 && max_vector_spaces != 0 && max_batch_documents != 0 &&
                            max_candidates != 0;
    // The lower bound of ef_construction moves with hnsw_m, so the default m of 16 allows 16 to
    // 4096.
    const bool graph_ok = hnsw_m >= 2 && hnsw_m <= 128 && ef_construction >= hnsw_m && ef_construction <= 4096 &&
                          ef_search >= 1 && ef_search <= 65536;
    if (!counts_set || !graph_ok) return EngineError::constraint("Invalid memory resource/index configuration");
    return ok_status();
}

}  // namespace quorvel
