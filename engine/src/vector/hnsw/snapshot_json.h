// JSON forms of a stored vector-index snapshot: the record kept per indexed table, the snapshot,
// its configuration, nodes, SQ8 forms and metric. Written compactly with keys in a fixed order, so
// the same index always gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "traits/json.h"
#include "vector/hnsw/hnsw_index.h"

namespace quorvel {

struct VectorSnapshotRecord {
    std::string table_name;  // lower-cased
    HnswSnapshot snapshot;
    // The table's fingerprint when the snapshot was taken; a record without one is never trusted.
    std::optional<uint32_t> table_fingerprint;

    bool operator==(const VectorSnapshotRecord&) const = default;
};

void write_hnsw_config(JsonWriter& w, const HnswConfig& c);
void write_quantized_vector8(JsonWriter& w, const QuantizedVector8& q);
void write_hnsw_node(JsonWriter& w, const HnswNode& n);
void write_hnsw_snapshot(JsonWriter& w, const HnswSnapshot& s);

std::string hnsw_snapshot_to_json(const HnswSnapshot& s);
std::string vector_snapshot_record_to_json(const VectorSnapshotRecord& r);

}  // namespace quorvel
