// Value: the engine's one SQL value. Ordering, equality, hash keys, display and debug texts.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "traits/error.h"

namespace quorvel {

class JsonWriter;

// The index is part of the formats (key hash, JSON and debug names): never reorder.
enum class ValueKind : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4, Vector = 5 };

// The variant name ("Null", "Integer", ...).
std::string_view value_kind_name(ValueKind k);

class Value {
public:
    using Blob = std::vector<uint8_t>;
    using Vector = std::vector<float>;

    Value() = default;  // Null

    static Value null() { return Value(); }
    static Value integer(int64_t v) { return Value(std::in_place_index<1>, v); }
    static Value real(double v) { return Value(std::in_place_index<2>, v); }
    static Value text(std::string v) { return Value(std::in_place_index<3>, std::move(v)); }
    static Value text(std::string_view v) { return Value(std::in_place_index<3>, v); }
    static Value text(const char* v) { return Value(std::in_place_index<3>, v); }
    static Value blob(Blob v) { return Value(std::in_place_index<4>, std::move(v)); }
    static Value vector(Vector v) { return Value(std::in_place_index<5>, std::move(v)); }

    ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
    bool is_null() const { return v_.index() == 0; }
    bool is_integer() const { return v_.index() == 1; }
    bool is_real() const { return v_.index() == 2; }
    bool is_text() const { return v_.index() == 3; }
    bool is_blob() const { return v_.index() == 4; }
    bool is_vector() const { return v_.index() == 5; }

    // Unchecked payload access: the caller has tested the kind.
    int64_t integer_value() const { return *std::get_if<1>(&v_); }
    double real_value() const { return *std::get_if<2>(&v_); }
    double& real_value() { return *std::get_if<2>(&v_); }
    const std::string& text_value() const { return *std::get_if<3>(&v_); }
    std::string& text_value() { return *std::get_if<3>(&v_); }
    const Blob& blob_value() const { return *std::get_if<4>(&v_); }
    Blob& blob_value() { return *std::get_if<4>(&v_); }
    const Vector& vector_value() const { return *std::get_if<5>(&v_); }
    Vector& vector_value() { return *std::get_if<5>(&v_); }

    // Checked payload access: nullptr when the value is of another kind.
    const int64_t* if_integer() const { return std::get_if<1>(&v_); }
    const double* if_real() const { return std::get_if<2>(&v_); }
    const std::string* if_text() const { return std::get_if<3>(&v_); }
    const Blob* if_blob() const { return std::get_if<4>(&v_); }
    const Vector* if_vector() const { return std::get_if<5>(&v_); }

    // A copy of the text of a Text value; Corrupted "Type mismatch: expected Text" otherwise.
    Result<std::string> as_text() const;

    // SQL value equality: same kind; Real and Vector components by IEEE equality (NaN != NaN).
    bool partial_eq(const Value& o) const;
    bool operator==(const Value& o) const { return partial_eq(o); }

    // JSON form ("Null", {"Integer":5}, {"Real":1.5}, ...).
    void serialize(JsonWriter& w) const;
    static Result<Value> deserialize(const nlohmann::json& j);
    static Result<Value> deserialize_text(std::string_view json_text);  // parses, then deserialize

private:
    using Storage = std::variant<std::monostate, int64_t, double, std::string, Blob, Vector>;
    template <size_t I, typename... A>
    explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}
    Storage v_;
};

// Maps a variant name (exact case) to its kind; Serialization error for any other name.
Result<ValueKind> value_variant_from_str(std::string_view name);

// Ordering used by ORDER BY and comparisons. Not a strict weak order across kinds (Integer vs
// Text is "equal"), so sorts over mixed kinds must not rely on transitivity.
std::weak_ordering compare_values(const Value& a, const Value& b);

// Grouping / hash-join keys: floats canonicalised (one NaN, one zero).
Value normalize_value_key(const Value& v);
bool value_key_eq(const Value& a, const Value& b);
bool value_keys_eq(std::span<const Value> a, std::span<const Value> b);

// Feeds one key value to a hasher with `void write(const void* data, size_t n)`.
template <typename Hasher>
void hash_value_key(const Value& v, Hasher& h) {
    auto u64 = [&h](uint64_t x) { h.write(&x, sizeof x); };
    u64(static_cast<uint64_t>(v.kind()));
    switch (v.kind()) {
        case ValueKind::Null: break;
        case ValueKind::Integer: {
            int64_t x = v.integer_value();
            h.write(&x, 8);
            break;
        }
        case ValueKind::Real: {
            double x = v.real_value();
            h.write(&x, 8);
            break;
        }
        case ValueKind::Text: {
            const std::string& s = v.text_value();
            h.write(s.data(), s.size());
            static const uint8_t end = 0xFF;  // keeps ("ab","c") apart from ("a","bc")
            h.write(&end, 1);
            break;
        }
        case ValueKind::Blob: {
            const auto& b = v.blob_value();
            u64(b.size());
            h.write(b.data(), b.size());
            break;
        }
        case ValueKind::Vector: {
            const auto& f = v.vector_value();
            u64(f.size());
            h.write(f.data(), f.size() * sizeof(float));
            break;
        }
    }
}

// Feeds a key list: its length, then each value. Consistent with value_keys_eq.
template <typename Hasher>
void hash_value_keys(std::span<const Value> keys, Hasher& h) {
    uint64_t n = keys.size();
    h.write(&n, sizeof n);
    for (const Value& v : keys) hash_value_key(v, h);
}

// A small streaming 64-bit hasher (FNV-1a) for hash_value_keys.
class ValueKeyHasher {
public:
    void write(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001b3ULL;
    }
    uint64_t finish() const {
        // Final mix so that low bits (bucket indices) depend on every input byte.
        uint64_t x = h_;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return x;
    }

private:
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Hash functor and equality for maps keyed by normalised key lists.
struct ValueKeysHash {
    size_t operator()(const std::vector<Value>& keys) const {
        ValueKeyHasher h;
        hash_value_keys(keys, h);
        return static_cast<size_t>(h.finish());
    }
};
struct ValueKeysEq {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const { return value_keys_eq(a, b); }
};

// Display text (what the SQL text functions and the studio show).
std::string display_value(const Value& v);
void append_display_value(std::string& out, const Value& v);

// Debug texts used inside messages: Null, Integer(5), Real(2.0), Text("a\"b"), Blob([1, 2]), Vector([0.5]).
std::string debug_value_ref(const Value& v);
void append_debug_value(std::string& out, const Value& v);
std::string debug_values(std::span<const Value> vs);
std::string debug_pair(std::string_view name, const Value& v);  // ("name", Integer(1))
// Pieces of the debug forms, shared with other types' debug texts.
std::string debug_text(std::string_view s);  // "..." with backslash escapes
void append_debug_text(std::string& out, std::string_view s);
std::string debug_f64(double x);  // 1.0, 0.5, 1e16, 1e-5, NaN, inf, -inf
std::string debug_f32(float x);

// List helpers.
std::vector<Value> values_from_elem(const Value& v, size_t n);
void clone_values_into(std::span<const Value> src, std::vector<Value>& out);  // out = deep copy of src
std::vector<uint8_t> zeroed_buffer(size_t n);

// Whether s is a decimal float text: [+-] (digits [. digits?] | . digits) [(e|E) [+-] digits], or
// [+-] inf / infinity / nan in any case; nothing else (no spaces, no hex floats).
bool is_float_literal(std::string_view s);

// Reads each piece (trimmed of white space) as a 32-bit float: decimal with optional sign,
// fraction and exponent, or inf / infinity / nan in any case. Nothing at the first bad piece.
std::optional<std::vector<float>> collect_vector_components(std::span<const std::string_view> pieces);

}  // namespace quorvel
