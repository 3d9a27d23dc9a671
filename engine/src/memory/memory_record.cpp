/*
 * Converts memories to and from their stored JSON form and loads stored records into a
 * MemoryStore. memory_entry_to_json writes every field in a fixed order, with absent optionals as
 * null. read_json describes the same order as a field table for the generic record reader, which
 * accepts object or array form. load_memory_record parses a payload, checks its id against the row
 * key, and then hands the entry to the store.
 */
#include "memory/memory_record.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "memory/memory_store.h"
#include "traits/json.h"
#include "traits/record_reader.h"

namespace quorvel {
namespace {

// Keeps the key even when the value is absent, writing null, so the written fields never shift.
void optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

}  // namespace

std::string memory_entry_to_json(const MemoryEntry& entry) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.unsigned_integer(entry.id);
    w.key("content");
    w.string(entry.content);
    w.key("vector");
    // An absent vector is written as null, not an empty array, so none and a zero-length vector
    // stay distinct in the stored text.
    if (entry.vector) {
        w.begin_array();
        for (float f : *entry.vector) w.f32(f);
        w.end_array();
    } else {
        w.null();
    }
    w.key("timestamp");
    w.unsigned_integer(entry.timestamp);
    w.key("last_accessed");
    w.unsigned_integer(entry.last_accessed);
    w.key("importance");
    w.f32(entry.importance);
    w.key("access_count");
    w.unsigned_integer(entry.access_count);
    w.key("tags");
    w.begin_array();
    for (const std::string& tag : entry.tags) w.string(tag);
    w.end_array();
    w.key("associations");
    w.begin_array();
    for (uint64_t id : entry.associations) w.unsigned_integer(id);
    w.end_array();
    optional_string(w, "namespace", entry.namespace_);
    optional_string(w, "session_id", entry.session_id);
    optional_string(w, "external_id", entry.external_id);
    optional_string(w, "source_version", entry.source_version);
    optional_string(w, "embedding_model", entry.embedding_model);
    w.key("expires_at");
    if (entry.expires_at)
        w.unsigned_integer(*entry.expires_at);
    else
        w.null();
    w.key("revision");
    w.unsigned_integer(entry.revision);
    w.key("updated_at");
    w.unsigned_integer(entry.updated_at);
    w.key("content_hash");
    w.string(entry.content_hash);
    w.end_object();
    return out;
}

// Fields are matched by name in object form and by position in array form, so reordering kFields
// would change how stored arrays are read.
Status read_json(RecordReader& r, MemoryEntry& entry) {
    // The stored order. The vector may be left out of an object but has its place in an array;
    // values from the tenth on may be left off an array.
    static constexpr RecordField kFields[] = {
        record_field<&MemoryEntry::id>("id"),
        record_field<&MemoryEntry::content>("content"),
        record_field_or_none<&MemoryEntry::vector>("vector"),
        record_field<&MemoryEntry::timestamp>("timestamp"),
        record_field<&MemoryEntry::last_accessed>("last_accessed"),
        record_field<&MemoryEntry::importance>("importance"),
        record_field<&MemoryEntry::access_count>("access_count"),
        record_field<&MemoryEntry::tags>("tags"),
        record_field<&MemoryEntry::associations>("associations"),
        record_field_or_default<&MemoryEntry::namespace_>("namespace"),
        record_field_or_default<&MemoryEntry::session_id>("session_id"),
        record_field_or_default<&MemoryEntry::external_id>("external_id"),
        record_field_or_default<&MemoryEntry::source_version>("source_version"),
        record_field_or_default<&MemoryEntry::embedding_model>("embedding_model"),
        record_field_or_default<&MemoryEntry::expires_at>("expires_at"),
        record_field_or_default<&MemoryEntry::revision>("revision"),
        record_field_or_default<&MemoryEntry::updated_at>("updated_at"),
        record_field_or_default<&MemoryEntry::content_hash>("content_hash"),
    };
    // The name given here appears in the reader's errors, e.g. "expected struct MemoryEntry with
    // 18 elements".
    return r.read_struct("MemoryEntry", kFields, &entry);
}

Status load_memory_record(MemoryStore& store, uint64_t row_id, std::span<const uint8_t> payload) {
    // The payload is viewed in place as text, not copied.
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    Result<MemoryEntry> read = read_record<MemoryEntry>(text);
    // The reader's error text is wrapped so the message names the row, e.g. "Invalid memory record
    // 1: missing field `tags` ...".
    if (!read.ok()) return EngineError::corrupted(fmt::format("Invalid memory record {}: {}", row_id, read.error().text()));
    MemoryEntry entry = std::move(read).value();
    // An id mismatch is treated as corruption: row 6 holding id 5 is refused before the store sees
    // it.
    if (entry.id != row_id)
        return EngineError::corrupted(
            fmt::format("Memory record key {} does not match payload ID {}", row_id, entry.id));
    // The store makes its own checks, such as refusing id 0 or blank content, and its refusal is
    // returned unchanged.
    return store.load_entry(std::move(entry));
}

}  // namespace quorvel
