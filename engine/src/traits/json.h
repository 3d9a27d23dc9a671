// JSON: a compact byte-exact writer, a depth-bounded reader, the result-set JSON of rows and
// JSON path extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "traits/error.h"
#include "traits/row.h"
#include "traits/value.h"

namespace quorvel {

// Deeper documents are refused by parse_json, so walks over parsed JSON stay shallow.
inline constexpr size_t kMaxJsonDepth = 512;

// Writes compact JSON (no spaces, no line breaks) to the end of a caller's string.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Member name; the next call writes its value.
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void integer(int64_t v);
    void unsigned_integer(uint64_t v);
    void f64(double v);  // non-finite as null
    void f32(float v);   // non-finite as null
    void string(std::string_view s);
    // Already encoded JSON, written as one value.
    void raw(std::string_view json);

    std::string& out() { return out_; }

private:
    void before_value() {
        if (need_comma_) out_ += ',';
        need_comma_ = true;
    }
    void open(char c) {
        before_value();
        out_ += c;
        need_comma_ = false;
    }
    void close(char c) {
        out_ += c;
        need_comma_ = true;
    }

    std::string& out_;
    bool need_comma_ = false;
};

// A JSON string: quotes, \" \\ \b \f \n \r \t, \u00xx for other control bytes, the rest as is.
void append_json_string(std::string& out, std::string_view s);
// The number of bytes append_json_string writes for s, counted without writing them.
size_t json_string_length(std::string_view s);

// Parses one JSON document (objects keep members sorted by name, the last duplicate wins).
// Fails with EngineError::Serialization carrying the reader's message for malformed input,
// nesting deeper than max_depth, or a number beyond the 64-bit float range.
Result<nlohmann::json> parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The float a JSON number denotes, given the double the reader made of it (the value form's
// vector components).
float float_from_json_double(double d);

// Writes a parsed document compactly, floats in the engine's number form.
void write_json(JsonWriter& w, const nlohmann::json& j);

// Result-set JSON: [{"columns":[...],"values":[...]}, ...].
std::string rows_to_json(std::span<const Row> rows);

// Value of a parsed JSON value: null, true/false as 1/0, integers, other numbers as Real,
// strings as Text, arrays and objects as Text holding their compact JSON.
Value json_to_value(const nlohmann::json& j);

// Member or element at a dotted path ($.a.0.b) of a JSON text; none when the text is not JSON
// or the path leads nowhere.
std::optional<Value> json_extract(std::string_view text, std::string_view path);

}  // namespace quorvel
