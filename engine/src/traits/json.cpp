/*
 * Writes JSON compactly through JsonWriter, whose only state is whether a comma is due before the
 * next value, and reads JSON through nlohmann's SAX parser with a builder that limits nesting
 * depth and refuses non-finite numbers. Values travel as tagged variants: the bare string "Null",
 * or an object with one member whose name is the kind and whose value is the payload; deserialize
 * checks the shape and range of each payload. rows_to_json, json_to_value and json_extract build
 * on these, and extraction parses the text, follows a dotted path through object members and array
 * indices, and converts the node it reaches into a Value.
 */
#include "traits/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "traits/integer_text.h"
#include "traits/number_format.h"

namespace quorvel {

using nlohmann::json;

// ---- writer ----

void append_json_string(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    // Bytes that need no escape are appended as whole runs, one append per run instead of one per
    // byte.
    size_t run = 0;  // start of the pending run of bytes that need no escape
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up pass through unchanged, so multibyte UTF-8 sequences are copied as
        // they are.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    // Appends what follows the last escaped byte; for a string with no escapes this is the whole
    // input.
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

size_t json_string_length(std::string_view s) {
    // Starts at 2 for the quotes and must follow the same cases as append_json_string: "a\n"
    // counts 2 + 1 + 2 = 5.
    size_t n = 2;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') n += 1;
        else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else n += 6;
    }
    return n;
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_ += ':';
    // A member name and its value form one item, so the value after the colon must not get a
    // comma.
    need_comma_ = false;
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

namespace {

template <typename Int>
void append_integer(std::string& out, Int v) {
    // 24 bytes hold any 64-bit integer in decimal: at most 20 digits plus a sign.
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
}

}  // namespace

void JsonWriter::integer(int64_t v) {
    before_value();
    append_integer(out_, v);
}

void JsonWriter::unsigned_integer(uint64_t v) {
    before_value();
    append_integer(out_, v);
}

void JsonWriter::f64(double v) {
    before_value();
    append_json_f64(out_, v);
}

void JsonWriter::f32(float v) {
    before_value();
    append_json_f32(out_, v);
}

void JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}

void JsonWriter::raw(std::string_view text) {
    before_value();
    out_ += text;
}

// Object members come out in the object's iteration order, which is key order for nlohmann::json's
// default map; binary and discarded nodes are written as null.
void write_json(JsonWriter& w, const json& j) {
    switch (j.type()) {
        case json::value_t::object:
            w.begin_object();
            for (const auto& [k, v] : j.get_ref<const json::object_t&>()) {
                w.key(k);
                write_json(w, v);
            }
            w.end_object();
            return;
        case json::value_t::array:
            w.begin_array();
            for (const json& v : j) write_json(w, v);
            w.end_array();
            return;
        case json::value_t::string: w.string(j.get_ref<const std::string&>()); return;
        case json::value_t::boolean: w.boolean(j.get<bool>()); return;
        case json::value_t::number_integer: w.integer(j.get<int64_t>()); return;
        case json::value_t::number_unsigned: w.unsigned_integer(j.get<uint64_t>()); return;
        case json::value_t::number_float: w.f64(j.get<double>()); return;
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded: w.null(); return;
    }
}

// ---- reader ----

namespace {

// Builds the document through nlohmann's DOM builder while bounding the nesting depth, so a
// hostile text cannot make later recursive walks (writing, copying) exhaust the stack.
class BoundedDomBuilder {
public:
    // The DOM parser is built with exceptions off, so its failures come back as false returns
    // instead of throws.
    BoundedDomBuilder(json& root, size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const std::string& text) {
        // A non-finite double comes from number text past the double range, such as 1e400, and is
        // refused with that text in the message.
        if (!std::isfinite(v)) return fail(fmt::format("number out of range: {}", text));
        return dom_.number_float(v, text);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    // The depth is counted before the DOM opens the container, so with max_depth 512 the 513th
    // nested container fails.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() {
        // Closing a container lowers the depth again, so sibling containers at one level do not
        // add up.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Syntax errors found by the parser go through fail, so the error text follows the same
        // first-message rule.
        return fail(ex.what());
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ > max_depth_) return fail(fmt::format("JSON nesting deeper than {} levels", max_depth_));
        return true;
    }
    bool fail(std::string msg) {
        // Only the first message is kept, so a later failure report cannot replace the cause that
        // stopped the parse.
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    size_t max_depth_;
    size_t depth_ = 0;
    std::string error_;
};

}  // namespace

Result<json> parse_json(std::string_view text, size_t max_depth) {
    json root;
    BoundedDomBuilder builder(root, max_depth);
    // The last argument asks for strict parsing, so text left after the document makes the parse
    // fail.
    bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json, true);
    if (!ok) {
        // Used when the parse fails without any message from the builder.
        std::string msg = builder.error().empty() ? std::string("invalid JSON") : builder.error();
        return EngineError::serialization(std::move(msg));
    }
    return root;
}

// ---- values ----

void Value::serialize(JsonWriter& w) const {
    // Null is the bare string "Null"; every other kind is an object with one member, keyed by its
    // kind name, holding the payload.
    if (is_null()) {
        w.string("Null");
        return;
    }
    w.begin_object();
    w.key(value_kind_name(kind()));
    switch (kind()) {
        case ValueKind::Null: break;
        case ValueKind::Integer: w.integer(integer_value()); break;
        case ValueKind::Real: w.f64(real_value()); break;
        case ValueKind::Text: w.string(text_value()); break;
        case ValueKind::Blob:
            w.begin_array();
            // Blob bytes are written as unsigned integers from 0 to 255, the range deserialize
            // accepts back.
            for (uint8_t b : blob_value()) w.unsigned_integer(b);
            w.end_array();
            break;
        case ValueKind::Vector:
            w.begin_array();
            for (float f : vector_value()) w.f32(f);
            w.end_array();
            break;
    }
    w.end_object();
}

Result<ValueKind> value_variant_from_str(std::string_view name) {
    // Tries each tag from 0 through Vector's and returns the first kind whose name matches the
    // text exactly, so case matters.
    for (uint8_t i = 0; i <= static_cast<uint8_t>(ValueKind::Vector); ++i) {
        auto k = static_cast<ValueKind>(i);
        if (value_kind_name(k) == name) return k;
    }
    return EngineError::serialization(fmt::format(
        "unknown variant `{}`, expected one of `Null`, `Integer`, `Real`, `Text`, `Blob`, `Vector`", name));
}

// The float a JSON number denotes, given the double the reader made of it. Going through a
// double rounds twice, which goes wrong only when the double lands exactly halfway between two
// floats (7.038531e-26 is one such shortest float text): then the decimal lay on one side of
// the midpoint, and the float whose own shortest digits read back to this double is the one
// that was written.
float float_from_json_double(double d) {
    float f = nearest_f32(d);
    // An exact or infinite conversion leaves no double rounding to undo.
    if (!std::isfinite(f) || static_cast<double>(f) == d) return f;
    // other is the neighbouring float on d's side of f, the only other float that could be meant.
    float other = std::nextafter(f, d > static_cast<double>(f) ? INFINITY : -INFINITY);
    // Only a double that lies exactly midway between f and other is ambiguous; every other d keeps
    // f.
    if (!std::isfinite(other) || d != (static_cast<double>(f) + static_cast<double>(other)) / 2) return f;
    char buf[64];
    // Writes a float with fmt's shortest {} form and checks that decimal_to_f64 reads that text
    // back to d.
    auto reads_back = [&](float c) {
        const char* end = fmt::format_to(buf, "{}", c);
        return decimal_to_f64(std::string_view(buf, static_cast<size_t>(end - buf))) == d;
    };
    // other wins only when it alone reads back; when both or neither do, f is kept.
    if (!reads_back(f) && reads_back(other)) return other;
    return f;
}

namespace {

EngineError payload_error(ValueKind k, std::string_view expected) {
    return EngineError::serialization(fmt::format("invalid payload for variant `{}`: expected {}", value_kind_name(k), expected));
}

}  // namespace

Result<Value> Value::deserialize(const json& j) {
    // The bare string form is valid only for Null: "Integer" alone fails with a needs-a-payload
    // error.
    if (j.is_string()) {
        QV_ASSIGN_OR_RETURN(ValueKind k, value_variant_from_str(j.get_ref<const std::string&>()));
        if (k != ValueKind::Null)
            return EngineError::serialization(fmt::format("variant `{}` needs a payload", value_kind_name(k)));
        return Value();
    }
    // Exactly one member is required, so {} and objects with two members are both refused.
    if (!j.is_object() || j.size() != 1)
        return EngineError::serialization("expected a variant name or an object with one member");
    const auto& member = *j.get_ref<const json::object_t&>().begin();
    QV_ASSIGN_OR_RETURN(ValueKind k, value_variant_from_str(member.first));
    const json& p = member.second;
    switch (k) {
        case ValueKind::Null:
            if (!p.is_null()) return payload_error(k, "null");
            return Value();
        case ValueKind::Integer:
            // nlohmann stores non-negative integers as unsigned, so positive integers arrive here;
            // values above INT64_MAX, such as 9223372036854775808, are refused.
            if (p.is_number_unsigned()) {
                uint64_t u = p.get<uint64_t>();
                if (u > static_cast<uint64_t>(INT64_MAX)) return payload_error(k, "a signed 64-bit integer");
                return Value::integer(static_cast<int64_t>(u));
            }
            if (p.is_number_integer()) return Value::integer(p.get<int64_t>());
            return payload_error(k, "an integer");
        case ValueKind::Real:
            // Real accepts integer payloads too, converted to double, so {"Real":3} gives 3.0.
            if (!p.is_number()) return payload_error(k, "a number");
            return Value::real(p.get<double>());
        case ValueKind::Text:
            if (!p.is_string()) return payload_error(k, "a string");
            return Value::text(p.get_ref<const std::string&>());
        case ValueKind::Blob: {
            if (!p.is_array()) return payload_error(k, "an array of bytes");
            Blob out;
            out.reserve(p.size());
            for (const json& e : p) {
                // Each element must be an unsigned integer of at most 255; -1 is signed and 256 is
                // too large, so both are refused.
                if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return payload_error(k, "an array of bytes");
                out.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
            }
            return Value::blob(std::move(out));
        }
        case ValueKind::Vector: {
            if (!p.is_array()) return payload_error(k, "an array of numbers");
            Vector out;
            out.reserve(p.size());
            for (const json& e : p) {
                if (e.is_number_unsigned()) {
                    // Integer components are cast to the nearest float, and fractional ones go
                    // through float_from_json_double.
                    out.push_back(static_cast<float>(e.get<uint64_t>()));
                } else if (e.is_number_integer()) {
                    out.push_back(static_cast<float>(e.get<int64_t>()));
                } else if (e.is_number_float()) {
                    out.push_back(float_from_json_double(e.get<double>()));
                } else {
                    return payload_error(k, "an array of numbers");
                }
            }
            return Value::vector(std::move(out));
        }
    }
    // Reached only if k holds a value that none of the cases above list.
    return EngineError::internal("unreachable value kind");
}

Result<Value> Value::deserialize_text(std::string_view json_text) {
    // Uses the default depth limit, so a value text nested more than kMaxJsonDepth levels deep is
    // refused.
    QV_ASSIGN_OR_RETURN(json j, parse_json(json_text));
    return deserialize(j);
}

std::string rows_to_json(std::span<const Row> rows) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const Row& row : rows) {
        w.begin_object();
        w.key("columns");
        w.begin_array();
        // Each row writes its column names and then its values in the same order, for example
        // {"columns":["a"],"values":[{"Integer":1}]}.
        for (const std::string& name : *row.columns) w.string(name);
        w.end_array();
        w.key("values");
        w.begin_array();
        for (const Value& v : row.values) v.serialize(w);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return out;
}

Value json_to_value(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return Value();
        case json::value_t::boolean: return Value::integer(j.get<bool>() ? 1 : 0);
        case json::value_t::number_integer: return Value::integer(j.get<int64_t>());
        case json::value_t::number_unsigned: {
            uint64_t u = j.get<uint64_t>();
            // Unsigned values above INT64_MAX become Real, which can lose precision: 2^64-1 turns
            // into the double 2^64.
            if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::integer(static_cast<int64_t>(u));
            return Value::real(static_cast<double>(u));
        }
        case json::value_t::number_float: return Value::real(j.get<double>());
        case json::value_t::string: return Value::text(j.get_ref<const std::string&>());
        case json::value_t::array:
        // Containers become Text holding their compact JSON, so [1, 2] becomes the text [1,2].
        case json::value_t::object: {
            std::string out;
            JsonWriter w(out);
            write_json(w, j);
            return Value::text(std::move(out));
        }
        case json::value_t::binary:
        case json::value_t::discarded: return Value();
    }
    return Value();
}

std::optional<Value> json_extract(std::string_view text, std::string_view path) {
    // Quotes are removed from both ends, then any leading $ and dots, so '$.a.b', "$.a.b" and a.b
    // follow the same segments.
    auto is_quote = [](char c) { return c == '\'' || c == '"'; };
    while (!path.empty() && is_quote(path.front())) path.remove_prefix(1);
    while (!path.empty() && is_quote(path.back())) path.remove_suffix(1);
    while (!path.empty() && path.front() == '$') path.remove_prefix(1);
    while (!path.empty() && path.front() == '.') path.remove_prefix(1);

    // Text that is not valid JSON gives no value instead of an error.
    Result<json> doc = parse_json(text);
    if (!doc.ok()) return std::nullopt;
    const json* cur = &*doc;
    while (!path.empty()) {
        size_t dot = path.find('.');
        std::string_view seg = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        // Empty segments from doubled dots are skipped, so a..b reads the same as a.b.
        if (seg.empty()) continue;
        if (cur->is_object()) {
            const auto& obj = cur->get_ref<const json::object_t&>();
            auto it = obj.find(seg);
            if (it == obj.end()) return std::nullopt;
            cur = &it->second;
        } else if (cur->is_array()) {
            // On an array the segment must be an index: "1" on [10,20] picks 20, while "2" or "-1"
            // gives no value.
            std::optional<uint64_t> idx = parse_u64_text(seg);  // [+] digits within 64 bits
            if (!idx || *idx >= cur->size()) return std::nullopt;
            cur = &(*cur)[static_cast<size_t>(*idx)];
        } else {
            // A scalar reached before the path ends gives no value.
            return std::nullopt;
        }
    }
    // An empty path after the stripping returns the whole document, converted by json_to_value.
    return json_to_value(*cur);
}

}  // namespace quorvel
