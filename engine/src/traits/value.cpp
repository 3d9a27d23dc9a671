/*
 * Implements Value behaviour beyond storage: SQL equality, an ordering across kinds, canonical
 * keys for grouping and hashing, display and debug texts, and parsing of vector literal pieces.
 * compare_values puts Null first, compares Integer with Real numerically, and compares texts and
 * blobs bytewise. normalize_value_key pairs with value_key_eq and the header's hash, which both
 * work on raw float bits, so keys need normalising before both hashing and comparing.
 */
#include "traits/value.h"

#include <cmath>

#include <fmt/format.h>

#include "traits/number_compare.h"
#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {

std::string_view value_kind_name(ValueKind k) {
    switch (k) {
        case ValueKind::Null: return "Null";
        case ValueKind::Integer: return "Integer";
        case ValueKind::Real: return "Real";
        case ValueKind::Text: return "Text";
        case ValueKind::Blob: return "Blob";
        case ValueKind::Vector: return "Vector";
    }
    // Reached only for a kind outside the enumeration.
    return "";
}

Result<std::string> Value::as_text() const {
    if (const std::string* s = if_text()) return *s;
    return EngineError::corrupted("Type mismatch: expected Text");
}

bool Value::partial_eq(const Value& o) const {
    // The kind must match first, so Integer 1 and Real 1.0 are never equal here.
    if (v_.index() != o.v_.index()) return false;
    switch (kind()) {
        case ValueKind::Null: return true;
        case ValueKind::Integer: return integer_value() == o.integer_value();
        // IEEE comparison: NaN never equals itself, while -0.0 equals 0.0.
        case ValueKind::Real: return real_value() == o.real_value();
        case ValueKind::Text: return text_value() == o.text_value();
        case ValueKind::Blob: return blob_value() == o.blob_value();
        case ValueKind::Vector: return vector_value() == o.vector_value();  // element-wise IEEE equality
    }
    return false;
}

namespace {

// IEEE 754 total order key: negative magnitudes inverted so that a signed compare sorts
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
int64_t total_order_key(double x) {
    int64_t bits;
    // memcpy reads the bits without breaking aliasing rules.
    std::memcpy(&bits, &x, sizeof bits);
    // With the sign bit set, flipping every other bit reverses the order of magnitudes, so -2.0
    // gets a smaller key than -1.0. Positive patterns already grow with magnitude and stay as they
    // are.
    if (bits < 0) bits ^= INT64_MAX;
    return bits;
}

template <typename T>
std::weak_ordering order_of(const T& a, const T& b) {
    if (a < b) return std::weak_ordering::less;
    if (b < a) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

std::weak_ordering compare_bytes(const void* a, size_t na, const void* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    // memcmp is skipped for n == 0 because an empty container's data pointer may be null.
    int c = n == 0 ? 0 : std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    // Equal prefixes order by length, so "ab" sorts before "abc".
    return order_of(na, nb);
}

}  // namespace

std::weak_ordering compare_values(const Value& a, const Value& b) {
    // Null sorts before every other value and is equivalent to Null.
    if (a.is_null()) return b.is_null() ? std::weak_ordering::equivalent : std::weak_ordering::less;
    if (b.is_null()) return std::weak_ordering::greater;
    if (a.is_integer() && b.is_integer()) return order_of(a.integer_value(), b.integer_value());
    // The total-order keys give NaN and -0.0 fixed places; unlike partial_eq, -0.0 sorts before
    // +0.0 here.
    if (a.is_real() && b.is_real()) return order_of(total_order_key(a.real_value()), total_order_key(b.real_value()));
    if (a.is_integer() && b.is_real()) return compare_integer_real(a.integer_value(), b.real_value());
    if (a.is_real() && b.is_integer()) {
        // compare_integer_real takes the integer first, so the arguments are swapped and the
        // result inverted.
        const std::weak_ordering c = compare_integer_real(b.integer_value(), a.real_value());
        if (c < 0) return std::weak_ordering::greater;
        return c > 0 ? std::weak_ordering::less : std::weak_ordering::equivalent;
    }
    if (a.is_text() && b.is_text()) {
        const std::string& s = a.text_value();
        const std::string& t = b.text_value();
        return compare_bytes(s.data(), s.size(), t.data(), t.size());
    }
    if (a.is_blob() && b.is_blob()) {
        const auto& s = a.blob_value();
        const auto& t = b.blob_value();
        return compare_bytes(s.data(), s.size(), t.data(), t.size());
    }
    // Vectors are ordered only by dimension count; two of the same length are equivalent whatever
    // their components.
    if (a.is_vector() && b.is_vector()) return order_of(a.vector_value().size(), b.vector_value().size());
    // Any other pair of kinds, such as Text against Integer, compares as equivalent.
    return std::weak_ordering::equivalent;
}

Value normalize_value_key(const Value& v) {
    Value out(v);
    if (out.is_real()) {
        double& x = out.real_value();
        if (std::isnan(x)) {
            // Every NaN, whatever its sign or payload, becomes one quiet NaN bit pattern so that
            // keys compare and hash alike.
            const uint64_t bits = 0x7FF8000000000000ULL;
            std::memcpy(&x, &bits, sizeof x);
        } else if (x == 0) {
            // x == 0 also holds for -0.0, so assigning 0.0 folds both zeros into +0.0.
            x = 0.0;
        }
    } else if (out.is_vector()) {
        for (float& f : out.vector_value()) {
            if (std::isnan(f)) {
                // Float components get the same treatment: one NaN pattern and one zero.
                const uint32_t bits = 0x7FC00000U;
                std::memcpy(&f, &bits, sizeof f);
            } else if (f == 0) {
                f = 0.0f;
            }
        }
    }
    return out;
}

bool value_key_eq(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ValueKind::Null: return true;
        case ValueKind::Integer: return a.integer_value() == b.integer_value();
        case ValueKind::Real: {
            double x = a.real_value(), y = b.real_value();
            // The comparison is bitwise, so equal NaN patterns match and -0.0 differs from 0.0;
            // normalising first makes this agree with grouping intent.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case ValueKind::Text: return a.text_value() == b.text_value();
        case ValueKind::Blob: return a.blob_value() == b.blob_value();
        case ValueKind::Vector: {
            const auto& x = a.vector_value();
            const auto& y = b.vector_value();
            // memcmp is guarded for empty vectors because their data pointer may be null.
            return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
        }
    }
    return false;
}

bool value_keys_eq(std::span<const Value> a, std::span<const Value> b) {
    // Lists of different lengths are never equal, matching the length that hash_value_keys feeds
    // first.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!value_key_eq(a[i], b[i])) return false;
    return true;
}

// ---- display and debug texts ----

namespace {

template <typename T, typename F>
void append_list(std::string& out, const T& items, F&& each) {
    // Produces "[a, b, c]": the separator goes before every item except the first.
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        each(item);
    }
    out += ']';
}

void append_debug_vector(std::string& out, const Value::Vector& v) {
    append_list(out, v, [&out](float f) { append_debug_f32(out, f); });
}

}  // namespace

void append_display_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null: out += "NULL"; return;
        case ValueKind::Integer: fmt::format_to(std::back_inserter(out), "{}", v.integer_value()); return;
        case ValueKind::Real: append_display_f64(out, v.real_value()); return;
        case ValueKind::Text: out += v.text_value(); return;
        // Only the size is shown, for example "<BLOB 3 B>".
        case ValueKind::Blob: fmt::format_to(std::back_inserter(out), "<BLOB {} B>", v.blob_value().size()); return;
        case ValueKind::Vector: {
            const auto& vec = v.vector_value();
            // Vectors shorter than 5 are shown in full. Longer ones show the first two components
            // through append_fixed4_f32 and then the count, for example "[x, y, ... (8 dims)]".
            if (vec.size() < 5) {
                append_debug_vector(out, vec);
                return;
            }
            out += '[';
            append_fixed4_f32(out, vec[0]);
            out += ", ";
            append_fixed4_f32(out, vec[1]);
            fmt::format_to(std::back_inserter(out), ", ... ({} dims)]", vec.size());
            return;
        }
    }
}

std::string display_value(const Value& v) {
    // Text is returned as it is, with no quotes, without going through the append path.
    if (const std::string* s = v.if_text()) return *s;
    std::string out;
    append_display_value(out, v);
    return out;
}

void append_debug_text(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control characters U+0080..U+009F.
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            // Every other byte, including the rest of a multi-byte UTF-8 sequence, is copied
            // unchanged.
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string debug_text(std::string_view s) {
    std::string out;
    append_debug_text(out, s);
    return out;
}

std::string debug_f64(double x) {
    std::string out;
    append_debug_f64(out, x);
    return out;
}

std::string debug_f32(float x) {
    std::string out;
    append_debug_f32(out, x);
    return out;
}

void append_debug_value(std::string& out, const Value& v) {
    out += value_kind_name(v.kind());
    // Null prints as the bare name "Null", with no parentheses.
    if (v.is_null()) return;
    out += '(';
    switch (v.kind()) {
        case ValueKind::Null: break;
        case ValueKind::Integer: fmt::format_to(std::back_inserter(out), "{}", v.integer_value()); break;
        case ValueKind::Real: append_debug_f64(out, v.real_value()); break;
        case ValueKind::Text: append_debug_text(out, v.text_value()); break;
        case ValueKind::Blob:
            // Blob bytes are printed in decimal, as in Blob([1, 2]).
            append_list(out, v.blob_value(), [&out](uint8_t b) { fmt::format_to(std::back_inserter(out), "{}", b); });
            break;
        case ValueKind::Vector: append_debug_vector(out, v.vector_value()); break;
    }
    out += ')';
}

std::string debug_value_ref(const Value& v) {
    std::string out;
    append_debug_value(out, v);
    return out;
}

std::string debug_values(std::span<const Value> vs) {
    std::string out;
    append_list(out, vs, [&out](const Value& v) { append_debug_value(out, v); });
    return out;
}

std::string debug_pair(std::string_view name, const Value& v) {
    std::string out = "(";
    // The name is escaped and quoted like text, giving ("id", Integer(1)).
    append_debug_text(out, name);
    out += ", ";
    append_debug_value(out, v);
    out += ')';
    return out;
}

// ---- list helpers ----

std::vector<Value> values_from_elem(const Value& v, size_t n) { return std::vector<Value>(n, v); }

// assign discards whatever out held before.
void clone_values_into(std::span<const Value> src, std::vector<Value>& out) { out.assign(src.begin(), src.end()); }

std::vector<uint8_t> zeroed_buffer(size_t n) { return std::vector<uint8_t>(n, 0); }

// ---- vector literals ----

// Whether s is a decimal float literal: [+-] (digits [. digits?] | . digits) [(e|E) [+-] digits],
// or [+-] inf / infinity / nan in any case. Hex floats and other C library extensions are refused.
bool is_float_literal(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view rest = s.substr(i);
    // The special names must make up the whole remainder after the sign, so "-INF" and "+nan" pass
    // but "infx" does not.
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
    auto digits = [&] {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    // The mantissa counts digits on both sides of the dot, so "5." and ".5" pass and a lone "."
    // fails.
    size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent needs at least one digit, so "1e" and "1e+" are refused.
        if (digits() == 0) return false;
    }
    // Anything left over is refused, for example "1.5f" or a space.
    return i == s.size();
}

std::optional<std::vector<float>> collect_vector_components(std::span<const std::string_view> pieces) {
    std::vector<float> out;
    out.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        // Each piece is trimmed first because is_float_literal refuses surrounding white space.
        std::string_view t = trim_white_space(piece);
        // The first bad piece ends parsing with nullopt; an empty span yields an empty vector.
        if (!is_float_literal(t)) return std::nullopt;
        // decimal_to_f32 converts each validated piece to a 32-bit float.
        out.push_back(decimal_to_f32(t));
    }
    return out;
}

}  // namespace quorvel
