// JSON forms of a stored vector-index snapshot: the record kept per indexed table, the snapshot,
// its configuration, nodes, SQ8 forms and metric. Written compactly with keys in a fixed order, so
// the same index always gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "traits/json.h"
#include "traits/record_reader.h"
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

// Readers: each type in its object form (keys in any order, unknown keys skipped) or its array
// form; a metric as its name or as a one-key object {"Name":null}. A refused record fails with
// EngineError::Serialization.
Status read_distance_metric(RecordReader& r, DistanceMetric& m);
Status read_json(RecordReader& r, HnswConfig& c);
Status read_json(RecordReader& r, QuantizedVector8& q);
Status read_json(RecordReader& r, HnswNode& n);
Status read_json(RecordReader& r, HnswSnapshot& s);
Status read_json(RecordReader& r, VectorSnapshotRecord& rec);

Result<HnswSnapshot> read_hnsw_snapshot(std::string_view json);
Result<VectorSnapshotRecord> read_vector_snapshot_record(std::string_view json);

}  // namespace quorvel
