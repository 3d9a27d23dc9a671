// The agent-memory store of one open database: the memories loaded from "__sys_memory", checked
// against the store's limits, with their term index and secondary indexes. It changes only by
// loading and through the database's memory operations, which write the table first.
#pragma once

#include <cstdint>
#include <map>

#include "memory/memory_config.h"
#include "memory/memory_entry.h"
#include "memory/memory_indexes.h"
#include "memory/text_index.h"
#include "traits/error.h"

namespace quorvel {

class MemoryStore {
public:
    // An empty store with the default limits.
    MemoryStore() = default;
    // An empty store with the given limits, or the error of MemoryConfig::validate.
    static Result<MemoryStore> with_config(const MemoryConfig& config);

    // Completes a persisted memory (missing hash, revision and updated_at), validates it and
    // indexes it, replacing a memory of the same id. A refused memory leaves the store unchanged.
    Status load_entry(MemoryEntry entry);
    // Drops a memory with its term and index entries; false when no memory has the id.
    bool remove_entry(uint64_t id);

    const MemoryTextIndex& text_index() const { return text_index_; }
    const std::map<uint64_t, MemoryEntry>& entries() const { return entries_; }
    const MemoryIndexes& indexes() const { return indexes_; }
    const MemoryConfig& config() const { return indexes_.config(); }
    // One above the highest id loaded; 1 in an empty store.
    uint64_t next_id() const { return next_id_; }

private:
    MemoryTextIndex text_index_;
    std::map<uint64_t, MemoryEntry> entries_;
    MemoryIndexes indexes_;
    uint64_t next_id_ = 1;
};

// The store's checks of one memory, in a fixed order; the first failure is returned. All are
// Constraint errors except a vector whose model the store knows with another dimension count
// (VectorDimensionMismatch).
Status validate_memory_entry(const MemoryStore& store, const MemoryEntry& entry);

}  // namespace quorvel
