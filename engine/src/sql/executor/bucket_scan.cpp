#include "sql/executor/bucket_scan.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "sql/executor/index_postings.h"
#include "traits/json.h"

namespace quorvel {

namespace {

// End of the JSON value that starts at `at` (strings, objects and arrays matched, escapes
// skipped); npos when the text ends first. Scalars run to the next ',', '}' or ']'.
size_t skip_json_value(std::string_view s, size_t at) {
    size_t depth = 0;
    for (size_t i = at; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\') ++i;
            if (i >= s.size()) return std::string_view::npos;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']' || c == ',') {
            if (depth == 0) return i == at ? std::string_view::npos : i;
            if (c != ',') --depth;
        }
        if (depth == 0 && (c == '"' || c == '}' || c == ']')) return i + 1;
    }
    return depth == 0 && at < s.size() ? s.size() : std::string_view::npos;
}

bool take(std::string_view s, size_t& at, std::string_view expected) {
    if (at > s.size() || s.size() - at < expected.size() || std::memcmp(s.data() + at, expected.data(), expected.size()) != 0)
        return false;
    at += expected.size();
    return true;
}

bool take(std::string_view s, size_t& at, char expected) {
    if (at >= s.size() || s[at] != expected) return false;
    ++at;
    return true;
}

// "[1,2,3]" of plain decimal numbers, as the writer puts them; appended to `out` when wanted.
bool take_row_ids(std::string_view s, size_t& at, std::vector<uint64_t>* out) {
    if (!take(s, at, '[')) return false;
    if (take(s, at, ']')) return true;
    for (;;) {
        if (at >= s.size() || s[at] < '0' || s[at] > '9') return false;
        if (s[at] == '0' && at + 1 < s.size() && s[at + 1] >= '0' && s[at + 1] <= '9') return false;
        uint64_t id = 0;
        const std::from_chars_result r = std::from_chars(s.data() + at, s.data() + s.size(), id);
        if (r.ec != std::errc()) return false;
        at = static_cast<size_t>(r.ptr - s.data());
        if (out) out->push_back(id);
        if (take(s, at, ']')) return true;
        if (!take(s, at, ',')) return false;
    }
}

// The compact bucket read without a JSON tree: the entry whose value is written exactly as the
// writer writes `value`. Nothing when the text strays from that form or no entry has those
// bytes (an equal value written otherwise), which the full parse then settles.
std::optional<std::vector<uint64_t>> scan_compact(std::string_view s, std::string_view value_json) {
    size_t at = 0;
    if (!take(s, at, "{\"entries\":[")) return std::nullopt;
    std::optional<std::vector<uint64_t>> found;
    bool first = true;
    while (!take(s, at, "]}")) {
        if (!first && !take(s, at, ',')) return std::nullopt;
        first = false;
        if (!take(s, at, "{\"value\":")) return std::nullopt;
        const size_t end = skip_json_value(s, at);
        if (end == std::string_view::npos) return std::nullopt;
        const bool match = !found && s.substr(at, end - at) == value_json;
        at = end;
        if (!take(s, at, ",\"row_ids\":")) return std::nullopt;
        std::vector<uint64_t> ids;
        if (!take_row_ids(s, at, match ? &ids : nullptr)) return std::nullopt;
        if (!take(s, at, '}')) return std::nullopt;
        if (match) found = std::move(ids);
    }
    if (at != s.size()) return std::nullopt;
    return found;
}

// The usual bucket, one entry and the value's own, read by matching its text around the value.
std::optional<std::vector<uint64_t>> single_entry(std::string_view s, std::string_view value_json) {
    size_t at = 0;
    if (!take(s, at, "{\"entries\":[{\"value\":") || !take(s, at, value_json) || !take(s, at, ",\"row_ids\":"))
        return std::nullopt;
    std::vector<uint64_t> ids;
    if (!take_row_ids(s, at, &ids) || !take(s, at, "}]}") || at != s.size()) return std::nullopt;
    return ids;
}

}  // namespace

std::vector<uint64_t> bucket_row_ids(std::string_view bucket_json, const Value& value) {
    std::string value_json;
    if (const std::string* text = value.if_text()) {
        // A text, the usual indexed value, in the writer's tagged form without the writer.
        value_json.reserve(text->size() + 12);
        value_json += "{\"Text\":";
        append_json_string(value_json, *text);
        value_json += '}';
    } else {
        JsonWriter w(value_json);
        value.serialize(w);
    }
    if (std::optional<std::vector<uint64_t>> ids = single_entry(bucket_json, value_json)) return std::move(*ids);
    if (std::optional<std::vector<uint64_t>> ids = scan_compact(bucket_json, value_json)) return std::move(*ids);
    Result<IndexBucket> bucket = IndexBucket::deserialize(bucket_json);
    if (!bucket.ok()) return {};
    const std::vector<uint64_t>* ids = bucket->row_ids_for(value);
    return ids ? *ids : std::vector<uint64_t>();
}

}  // namespace quorvel
