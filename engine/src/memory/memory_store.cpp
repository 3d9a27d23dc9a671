/*
 * Checks memory entries against the store's configured limits and current indexes, and loads or
 * removes entries while keeping the entry map, the text index and the secondary indexes in step.
 * validate_memory_entry only reads the store. load_entry fills persisted defaults and validates
 * before it touches next_id_ or any of the three structures, so a rejected entry leaves the store
 * as it was. remove_entry takes an entry out of all three structures.
 */
#include "memory/memory_store.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "memory/saturating.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {
namespace {

// Each memory may have at most 256 tags, each at most 256 bytes.
constexpr size_t kMaxTags = 256;
constexpr size_t kMaxTagBytes = 256;
// Applies to namespace, session id, external id, source version and embedding model.
constexpr size_t kMaxIdentifierBytes = 512;

// C0 controls, DEL and the C1 controls.
bool has_control_character(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        // Bytes that do not decode are skipped one at a time and never count as control
        // characters.
        const size_t len = unicode::decode_utf8(text, pos, cp);
        if (len == 0) {
            ++pos;
            continue;
        }
        // Tab and newline also count as control characters, since they are below 0x20.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
        pos += len;
    }
    return false;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

Result<MemoryStore> MemoryStore::with_config(const MemoryConfig& config) {
    // An invalid config's error is returned before any store is built.
    QV_TRY(config.validate());
    MemoryStore store;
    store.indexes_ = MemoryIndexes(config);
    return store;
}

Status validate_memory_entry(const MemoryStore& store, const MemoryEntry& entry) {
    const MemoryConfig& config = store.config();
    const MemoryIndexes& indexes = store.indexes();

    // Blank means empty after trimming whitespace.
    if (is_blank(entry.content) || entry.content.size() > config.max_document_bytes)
        return EngineError::constraint("Memory content is empty or exceeds max_document_bytes");

    if (!(entry.importance >= 0.0f && entry.importance <= 1.0f))  // NaN fails both
        return EngineError::constraint("Memory importance must be between zero and one");

    bool tags_ok = entry.tags.size() <= kMaxTags;
    for (size_t i = 0; tags_ok && i < entry.tags.size(); ++i) {
        const std::string& tag = entry.tags[i];
        // Tags are checked for emptiness only, so a whitespace-only tag passes.
        tags_ok = !tag.empty() && tag.size() <= kMaxTagBytes && !has_control_character(tag);
    }
    if (!tags_ok)
        return EngineError::constraint("Memory tags must be nonempty, at most 256 bytes each and 256 per document");

    for (const std::optional<std::string>* id : {&entry.namespace_, &entry.session_id, &entry.external_id,
                                                 &entry.source_version, &entry.embedding_model}) {
        // Absent identifiers pass; present ones must be non-blank.
        if (*id && (is_blank(**id) || (*id)->size() > kMaxIdentifierBytes || has_control_character(**id)))
            return EngineError::constraint(
                "Memory identifiers must be nonempty, at most 512 bytes and contain no control characters");
    }

    if (entry.embedding_model && !entry.vector)
        return EngineError::constraint("embedding_model requires an embedding");

    if (entry.vector) {
        const std::vector<float>& v = *entry.vector;
        bool vector_ok = !v.empty() && v.size() <= config.max_vector_dimensions;
        for (size_t i = 0; vector_ok && i < v.size(); ++i) vector_ok = std::isfinite(v[i]);
        if (!vector_ok) return EngineError::constraint("Embedding dimensions/components exceed memory limits");

        const auto& spaces = indexes.vector_spaces();
        if (entry.embedding_model) {
            // Spaces of one model sit together in the ordered map.
            for (auto it = spaces.lower_bound(VectorSpaceKey{entry.embedding_model, 0});
                 it != spaces.end() && it->first.embedding_model == entry.embedding_model; ++it) {
                if (it->first.dimensions != v.size())
                    return EngineError::vector_dimension_mismatch(it->first.dimensions, v.size());
            }
        }
        // A new (model, dimension) pair counts against max_vector_spaces; a pair that already
        // exists always passes.
        if (spaces.count(VectorSpaceKey{entry.embedding_model, v.size()}) == 0 &&
            spaces.size() >= config.max_vector_spaces)
            return EngineError::constraint("Memory vector-space budget exceeded");
    }

    if (std::optional<ExternalIdKey> key = external_id_key(entry)) {
        auto holder = indexes.external_ids().find(*key);
        // If the same id already holds the key, this is a replacement, not a duplicate.
        if (holder != indexes.external_ids().end() && holder->second != entry.id)
            return EngineError::constraint("Duplicate external_id within namespace/session");
    }

    const bool replaces = store.entries().count(entry.id) != 0;
    // Replacing an existing id does not grow the count.
    if (store.entries().size() + (replaces ? 0 : 1) > config.max_documents)
        return EngineError::constraint("Memory document budget exceeded");

    uint64_t resident = indexes.estimated_bytes();
    auto old = indexes.records().find(entry.id);
    // The replaced entry's estimate is subtracted first; e.g. 1000 resident, old 200 and new 300
    // give 1100. Saturation keeps a mismatched estimate from wrapping around.
    if (old != indexes.records().end()) resident = saturating_sub(resident, old->second.estimated_bytes);
    resident = saturating_add(resident, estimate_memory_entry_bytes(entry));
    if (resident > config.max_estimated_bytes)
        return EngineError::constraint("Memory estimated-resident-byte budget exceeded");

    return ok_status();
}

Status MemoryStore::load_entry(MemoryEntry entry) {
    // 0 and the largest uint64 are rejected as ids.
    if (entry.id == 0 || entry.id == std::numeric_limits<uint64_t>::max())
        return EngineError::corrupted("Invalid persisted memory ID");
    // Defaults are filled before validation, so the checks and the indexes see the final entry.
    if (entry.content_hash.empty()) entry.content_hash = memory_content_hash(entry.content);
    if (entry.revision == 0) entry.revision = 1;
    if (entry.updated_at == 0) entry.updated_at = entry.timestamp;
    QV_TRY(validate_memory_entry(*this, entry));

    // Keeps next_id_ past every loaded id.
    if (entry.id >= next_id_) next_id_ = entry.id + 1;
    text_index_.add_document(entry.id, entry.content);
    indexes_.insert_entry(entry.id, entry);
    // The id is read out before entry is moved into the map.
    const uint64_t id = entry.id;
    entries_.insert_or_assign(id, std::move(entry));
    return ok_status();
}

bool MemoryStore::remove_entry(uint64_t id) {
    // An unknown id returns false and leaves the indexes untouched.
    if (entries_.erase(id) == 0) return false;
    text_index_.remove_document(id);
    indexes_.remove_entry(id);
    return true;
}

}  // namespace quorvel
