/*
 * Serializes an HNSW index snapshot to JSON text and parses it back. The writers walk the
 * snapshot: config, then each node with its vector, per-layer neighbor ids and optional 8-bit
 * quantized copy, then the tombstone ids. They append keys through one JsonWriter bound to a local
 * string. Optional members are written as JSON null when absent. Each reader describes its struct
 * as a static table of RecordField entries that RecordReader::read_struct fills, and read_record
 * drives the top level.
 */
#include "vector/hnsw/snapshot_json.h"

namespace quorvel {

namespace {

// Writes a flat JSON array of ids; it serves both for one layer's neighbor list and for the
// snapshot's tombstones.
void write_ids(JsonWriter& w, const std::vector<uint64_t>& ids) {
    w.begin_array();
    for (uint64_t id : ids) w.unsigned_integer(id);
    w.end_array();
}

}  // namespace

void write_hnsw_config(JsonWriter& w, const HnswConfig& c) {
    w.begin_object();
    w.key("m");
    w.unsigned_integer(c.m);
    w.key("m0");
    w.unsigned_integer(c.m0);
    w.key("ef_construction");
    w.unsigned_integer(c.ef_construction);
    w.key("ef_search");
    w.unsigned_integer(c.ef_search);
    w.key("quantize_sq8");
    w.boolean(c.quantize_sq8);
    w.end_object();
}

void write_quantized_vector8(JsonWriter& w, const QuantizedVector8& q) {
    w.begin_object();
    w.key("quantized");
    w.begin_array();
    // Each code is written as its own JSON integer from 0 to 255, so a 128-dimension vector
    // becomes a 128-element array of numbers rather than packed bytes.
    for (uint8_t c : q.quantized) w.unsigned_integer(c);
    w.end_array();
    w.key("min_val");
    w.f32(q.min_val);
    w.key("max_val");
    w.f32(q.max_val);
    w.key("step");
    w.f32(q.step);
    w.end_object();
}

void write_hnsw_node(JsonWriter& w, const HnswNode& n) {
    w.begin_object();
    w.key("id");
    w.unsigned_integer(n.id);
    w.key("vector");
    w.begin_array();
    for (float x : n.vector) w.f32(x);
    w.end_array();
    w.key("top_layer");
    w.unsigned_integer(n.top_layer);
    w.key("layer_neighbors");
    w.begin_array();
    // Writes one inner array per layer, in layer order, so element i of the output lists the
    // neighbor ids at layer i.
    for (const auto& l : n.layer_neighbors) write_ids(w, l);
    w.end_array();
    w.key("quantized");
    // An absent quantized copy is written as null rather than by leaving out the key, so every
    // node carries the same set of keys.
    if (n.quantized)
        write_quantized_vector8(w, *n.quantized);
    else
        w.null();
    w.end_object();
}

void write_hnsw_snapshot(JsonWriter& w, const HnswSnapshot& s) {
    w.begin_object();
    w.key("dimensions");
    w.unsigned_integer(s.dimensions);
    w.key("metric");
    // The metric is written as its name rather than as the enum's number.
    w.string(distance_metric_name(s.metric));
    w.key("config");
    write_hnsw_config(w, s.config);
    w.key("entry_point");
    if (s.entry_point)
        w.unsigned_integer(*s.entry_point);
    else
        w.null();
    w.key("max_level");
    w.unsigned_integer(s.max_level);
    w.key("nodes");
    w.begin_array();
    for (const HnswNode& n : s.nodes) write_hnsw_node(w, n);
    w.end_array();
    w.key("tombstones");
    write_ids(w, s.tombstones);
    w.end_object();
}

std::string hnsw_snapshot_to_json(const HnswSnapshot& s) {
    std::string out;
    out.reserve(128);
    JsonWriter w(out);
    write_hnsw_snapshot(w, s);
    return out;
}

// Wraps a snapshot with its table name. The nested snapshot object is produced by the same
// function that hnsw_snapshot_to_json uses.
std::string vector_snapshot_record_to_json(const VectorSnapshotRecord& r) {
    std::string out;
    out.reserve(128);
    JsonWriter w(out);
    w.begin_object();
    w.key("table_name");
    w.string(r.table_name);
    w.key("snapshot");
    write_hnsw_snapshot(w, r.snapshot);
    w.key("table_fingerprint");
    if (r.table_fingerprint)
        w.unsigned_integer(*r.table_fingerprint);
    else
        w.null();
    w.end_object();
    return out;
}

Status read_distance_metric(RecordReader& r, DistanceMetric& m) {
    // A variant's position in this array becomes the enum value through the cast below. For
    // example, reading "Euclidean" yields index 1 and so DistanceMetric(1). Reordering the entries
    // would change which metric is restored.
    static constexpr RecordVariant kVariants[] = {{"Cosine", true}, {"Euclidean", true}, {"DotProduct", true}};
    size_t index = 0;
    // The callback accepts every index without reading anything further.
    QV_TRY(r.read_variant("DistanceMetric", kVariants, index, [](size_t) { return ok_status(); }));
    m = static_cast<DistanceMetric>(index);
    return ok_status();
}

namespace {

// Adapter with the function signature that RecordField takes for custom readers. read_struct
// passes the struct being filled as void*, so this function fits only HnswSnapshot's field table.
Status read_snapshot_metric(RecordReader& r, void* record) {
    return read_distance_metric(r, static_cast<HnswSnapshot*>(record)->metric);
}

}  // namespace

Status read_json(RecordReader& r, HnswConfig& c) {
    // The key strings here must match the keys that write_hnsw_config emits.
    static constexpr RecordField kFields[] = {
        record_field<&HnswConfig::m>("m"),
        record_field<&HnswConfig::m0>("m0"),
        record_field<&HnswConfig::ef_construction>("ef_construction"),
        record_field<&HnswConfig::ef_search>("ef_search"),
        record_field<&HnswConfig::quantize_sq8>("quantize_sq8"),
    };
    return r.read_struct("HnswConfig", kFields, &c);
}

Status read_json(RecordReader& r, QuantizedVector8& q) {
    static constexpr RecordField kFields[] = {
        record_field<&QuantizedVector8::quantized>("quantized"),
        record_field<&QuantizedVector8::min_val>("min_val"),
        record_field<&QuantizedVector8::max_val>("max_val"),
        record_field<&QuantizedVector8::step>("step"),
    };
    return r.read_struct("QuantizedVector8", kFields, &q);
}

Status read_json(RecordReader& r, HnswNode& n) {
    // Only the optional members use record_field_or_default: quantized here, and entry_point and
    // table_fingerprint below. They correspond to the values the writers emit as null.
    static constexpr RecordField kFields[] = {
        record_field<&HnswNode::id>("id"),
        record_field<&HnswNode::vector>("vector"),
        record_field<&HnswNode::top_layer>("top_layer"),
        record_field<&HnswNode::layer_neighbors>("layer_neighbors"),
        record_field_or_default<&HnswNode::quantized>("quantized"),
    };
    return r.read_struct("HnswNode", kFields, &n);
}

Status read_json(RecordReader& r, HnswSnapshot& s) {
    // metric has no record_field entry; it is read through read_snapshot_metric.
    static constexpr RecordField kFields[] = {
        record_field<&HnswSnapshot::dimensions>("dimensions"),
        RecordField{"metric", true, &read_snapshot_metric},
        record_field<&HnswSnapshot::config>("config"),
        record_field_or_default<&HnswSnapshot::entry_point>("entry_point"),
        record_field<&HnswSnapshot::max_level>("max_level"),
        record_field<&HnswSnapshot::nodes>("nodes"),
        record_field<&HnswSnapshot::tombstones>("tombstones"),
    };
    return r.read_struct("HnswSnapshot", kFields, &s);
}

Status read_json(RecordReader& r, VectorSnapshotRecord& rec) {
    static constexpr RecordField kFields[] = {
        record_field<&VectorSnapshotRecord::table_name>("table_name"),
        record_field<&VectorSnapshotRecord::snapshot>("snapshot"),
        record_field_or_default<&VectorSnapshotRecord::table_fingerprint>("table_fingerprint"),
    };
    return r.read_struct("VectorSnapshotRecord", kFields, &rec);
}

// Both entry points parse a complete JSON text with read_record, which uses the read_json overload
// for the target type.
Result<HnswSnapshot> read_hnsw_snapshot(std::string_view json) { return read_record<HnswSnapshot>(json); }

Result<VectorSnapshotRecord> read_vector_snapshot_record(std::string_view json) {
    return read_record<VectorSnapshotRecord>(json);
}

}  // namespace quorvel
