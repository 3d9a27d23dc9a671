// Secondary indexes of the agent-memory store: each memory's keys (external id within namespace
// and session, facets, vector space) with maps back to the memories, the store's limits and the
// running total of estimated resident bytes that the budget checks read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "memory/memory_config.h"
#include "memory/memory_entry.h"

namespace quorvel {

// Duplicate-detection key of a memory with an external_id: namespace folded to lower case,
// session and external id as stored. An absent field equals only another absent one.
struct ExternalIdKey {
    std::optional<std::string> namespace_;
    std::optional<std::string> session_id;
    std::string external_id;

    bool operator==(const ExternalIdKey&) const = default;
    bool operator<(const ExternalIdKey& o) const {
        return std::tie(namespace_, session_id, external_id) < std::tie(o.namespace_, o.session_id, o.external_id);
    }
};

// Declared in sort order.
enum class MemoryFacetKind : uint8_t { Namespace, Session, Tag };

// Namespace and Tag texts are lower-cased; a Session text is the session_id as stored.
struct MemoryFacetKey {
    MemoryFacetKind kind = MemoryFacetKind::Namespace;
    std::string text;

    bool operator==(const MemoryFacetKey&) const = default;
    bool operator<(const MemoryFacetKey& o) const { return std::tie(kind, text) < std::tie(o.kind, o.text); }
};

// Memories without a model form spaces by dimension count alone.
struct VectorSpaceKey {
    std::optional<std::string> embedding_model;
    uint64_t dimensions = 0;

    bool operator==(const VectorSpaceKey&) const = default;
    bool operator<(const VectorSpaceKey& o) const {
        return std::tie(embedding_model, dimensions) < std::tie(o.embedding_model, o.dimensions);
    }
};

struct MemoryIndexRecord {
    std::vector<MemoryFacetKey> facets;  // sorted, no duplicates
    std::optional<ExternalIdKey> external_id;
    std::optional<VectorSpaceKey> vector_space;
    uint64_t estimated_bytes = 0;

    bool operator==(const MemoryIndexRecord&) const = default;
};

// None without an external_id.
std::optional<ExternalIdKey> external_id_key(const MemoryEntry& entry);

class MemoryIndexes {
public:
    explicit MemoryIndexes(MemoryConfig config = MemoryConfig{}) : config_(config) {}

    // Indexes a memory, replacing whatever was indexed under the id. The limits are not checked
    // here: the store validates a memory before indexing it.
    void insert_entry(uint64_t id, const MemoryEntry& entry);
    // Drops whatever is indexed under the id.
    void remove_entry(uint64_t id) {
        remove_record(id);
        ids_.erase(id);
    }

    const std::unordered_map<uint64_t, MemoryIndexRecord>& records() const { return records_; }
    const std::map<ExternalIdKey, uint64_t>& external_ids() const { return external_ids_; }
    const std::map<MemoryFacetKey, std::set<uint64_t>>& facets() const { return facets_; }
    const std::map<VectorSpaceKey, uint64_t>& vector_spaces() const { return vector_spaces_; }
    const std::set<uint64_t>& ids() const { return ids_; }
    const MemoryConfig& config() const { return config_; }
    uint64_t estimated_bytes() const { return estimated_bytes_; }

private:
    void remove_record(uint64_t id);

    std::unordered_map<uint64_t, MemoryIndexRecord> records_;
    std::map<ExternalIdKey, uint64_t> external_ids_;
    std::map<MemoryFacetKey, std::set<uint64_t>> facets_;
    std::map<VectorSpaceKey, uint64_t> vector_spaces_;
    std::set<uint64_t> ids_;
    MemoryConfig config_;
    uint64_t estimated_bytes_ = 0;
};

}  // namespace quorvel
