/*
 * Maintains the secondary indexes for each memory id: a record of its derived keys, plus maps from
 * external-id key to id, from facet to id set and from vector space to member count, and a running
 * byte total. insert_entry always removes whatever the id held before adding, so the maps reflect
 * only the latest entry. remove_record undoes exactly what the stored record lists rather than
 * reading the entry again.
 */
#include "memory/memory_indexes.h"

#include <algorithm>

#include "memory/saturating.h"
#include "unicode/unicode.h"

namespace quorvel {

std::optional<ExternalIdKey> external_id_key(const MemoryEntry& entry) {
    if (!entry.external_id) return std::nullopt;
    ExternalIdKey key;
    // Only the namespace is case-folded; session and external id compare byte for byte, so "S1"
    // and "s1" are different keys.
    if (entry.namespace_) key.namespace_ = unicode::to_lower(*entry.namespace_);
    key.session_id = entry.session_id;
    key.external_id = *entry.external_id;
    return key;
}

void MemoryIndexes::remove_record(uint64_t id) {
    auto found = records_.find(id);
    if (found == records_.end()) return;
    // The record is moved out before the erase so its keys stay available for the clean-up below.
    const MemoryIndexRecord old = std::move(found->second);
    records_.erase(found);
    estimated_bytes_ = saturating_sub(estimated_bytes_, old.estimated_bytes);
    if (old.external_id) {
        auto key = external_ids_.find(*old.external_id);
        // Erase only if the key still points at this id; another id may have taken it over since.
        if (key != external_ids_.end() && key->second == id) external_ids_.erase(key);
    }
    for (const MemoryFacetKey& facet : old.facets) {
        auto members = facets_.find(facet);
        if (members == facets_.end()) continue;
        members->second.erase(id);
        if (members->second.empty()) facets_.erase(members);
    }
    if (old.vector_space) {
        auto space = vector_spaces_.find(*old.vector_space);
        // A count reaching zero drops the space, so vector_spaces() lists only spaces in use.
        if (space != vector_spaces_.end() && --space->second == 0) vector_spaces_.erase(space);
    }
}

void MemoryIndexes::insert_entry(uint64_t id, const MemoryEntry& entry) {
    remove_record(id);

    MemoryIndexRecord record;
    record.external_id = external_id_key(entry);
    if (entry.namespace_)
        record.facets.push_back({MemoryFacetKind::Namespace, unicode::to_lower(*entry.namespace_)});
    if (entry.session_id) record.facets.push_back({MemoryFacetKind::Session, *entry.session_id});
    for (const std::string& tag : entry.tags) record.facets.push_back({MemoryFacetKind::Tag, unicode::to_lower(tag)});
    // Sorting then unique collapses tags that differ only by case, e.g. "Red" and "RED" become one
    // "red" facet.
    std::sort(record.facets.begin(), record.facets.end());
    record.facets.erase(std::unique(record.facets.begin(), record.facets.end()), record.facets.end());
    if (entry.vector) record.vector_space = VectorSpaceKey{entry.embedding_model, entry.vector->size()};
    record.estimated_bytes = estimate_memory_entry_bytes(entry);

    // An equal key held by another id passes to this one; validation refuses that case first.
    if (record.external_id) external_ids_[*record.external_id] = id;
    for (const MemoryFacetKey& facet : record.facets) facets_[facet].insert(id);
    if (record.vector_space) ++vector_spaces_[*record.vector_space];
    estimated_bytes_ = saturating_add(estimated_bytes_, record.estimated_bytes);
    records_[id] = std::move(record);
    ids_.insert(id);
}

}  // namespace quorvel
