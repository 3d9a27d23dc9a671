#include "memory/memory_record.h"

#include <optional>

#include "traits/json.h"

namespace quorvel {
namespace {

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

}  // namespace quorvel
