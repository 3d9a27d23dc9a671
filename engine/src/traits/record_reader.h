// The one reader of the JSON records that the engine stores (catalog definitions, row history,
// index buckets, graph records, vector snapshots, memories).
//
// A record type declares its fields once, as a table, and gets a strict reader:
//
//   Status read_json(RecordReader& r, ColumnDef& c) {
//       static constexpr RecordField kFields[] = {
//           record_field<&ColumnDef::name>("name"),
//           record_field<&ColumnDef::data_type>("data_type"),
//           ...
//           record_field_or_default<&ColumnDef::not_null>("not_null"),
//       };
//       return r.read_struct("ColumnDef", kFields, &c);
//   }
//   Result<ColumnDef> c = read_record<ColumnDef>(payload);
//
// What every record accepts: the object form (keys in any order, unknown keys skipped with
// whatever they hold) or the array form (the values in field order; fields with defaults may
// be left off the end); white space around tokens and nothing else after the value. Refused,
// with EngineError::Serialization: a key twice, a required key missing, a value of another JSON
// type, an integer written with a fraction or exponent or out of the field's range, invalid
// UTF-8, nesting of kMaxRecordDepth levels or more. Refusal texts end with " at line {} column
// {}" (1-based; columns count bytes): "duplicate field `{}`", "missing field `{}`",
// "invalid length {}, expected {}", "invalid type: {}, expected {}", "invalid value: {},
// expected {}", "unknown variant `{}`, expected {}", "recursion limit exceeded", or the JSON
// parser's own description of a syntax fault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "traits/error.h"

namespace quorvel {

inline constexpr size_t kMaxRecordDepth = 128;

class RecordReader;

// One field of a record type: its key, whether the record must carry it (an optional field
// keeps the value the record was built with), and how its value is read. In the array form the
// values after the last one that must be there may be left off.
struct RecordField {
    std::string_view key;
    bool required;
    Status (*read)(RecordReader& r, void* record);
    bool required_in_array = required;
};

// One variant of an externally tagged enum: "Name" or {"Name": payload}. A unit variant has no
// payload; in the object form it carries null.
struct RecordVariant {
    std::string_view name;
    bool unit;
};

namespace record_detail {
template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
    using Class = C;
};
template <auto Member>
Status read_member(RecordReader& r, void* record);
}  // namespace record_detail

template <auto Member>
constexpr RecordField record_field(std::string_view key) {
    return {key, true, &record_detail::read_member<Member>};
}
template <auto Member>
constexpr RecordField record_field_or_default(std::string_view key) {
    return {key, false, &record_detail::read_member<Member>};
}
// A nullable field that an object may leave out (it stays none) but whose place in the array
// form must be filled.
template <auto Member>
constexpr RecordField record_field_or_none(std::string_view key) {
    return {key, false, &record_detail::read_member<Member>, true};
}

class RecordReader {
public:
    // Parses one JSON text. Syntax faults, invalid UTF-8, a value followed by anything but white
    // space and too deep a nesting are refused here; the types are checked by the reads.
    static Result<RecordReader> parse(std::string_view json);

    Status read(bool& out);
    Status read(std::string& out);
    Status read(uint8_t& out);
    Status read(uint16_t& out);
    Status read(uint32_t& out);
    Status read(uint64_t& out);
    Status read(int32_t& out);
    Status read(int64_t& out);
    Status read(double& out);  // any JSON number, to the nearest double
    Status read(float& out);   // any JSON number, to the nearest float

    template <typename T>
    Status read(std::vector<T>& out);
    // null reads as none.
    template <typename T>
    Status read(std::optional<T>& out);
    // Record types: through their read_json(RecordReader&, T&).
    template <typename T>
        requires std::is_class_v<T>
    Status read(T& out) {
        return read_json(*this, out);
    }

    // A struct in either form, its fields as the table declares them.
    Status read_struct(std::string_view type_name, std::span<const RecordField> fields, void* record);

    // An externally tagged enum: sets `index` to the variant's position in `variants`, then for a
    // variant with a payload calls read_payload(index), which reads the payload value.
    template <typename F>
    Status read_variant(std::string_view type_name, std::span<const RecordVariant> variants, size_t& index,
                        F&& read_payload) {
        bool object_form = false;
        QV_TRY(begin_variant(type_name, variants, index, object_form));
        if (!variants[index].unit) QV_TRY(read_payload(index));
        if (object_form) ++pos_;  // the closing brace
        return ok_status();
    }

    // Passes over the next value, whatever it holds.
    void skip_value();

private:
    enum class Tok : uint8_t { Null, False, True, Int, Uint, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray };
    struct Token {
        Tok tok;
        uint32_t end;    // byte offset just past the token in the text
        uint32_t count;  // Begin*: members or elements; String, Key, Float: text length
        uint32_t str;    // String, Key, Float: offset of the text in strings_
        uint32_t skip;   // Begin*: index of the token after the matching End*
        uint64_t bits;   // Int, Uint: the value; Float: the double's bits
    };
    class TapeBuilder;

    RecordReader() = default;

    Status begin_variant(std::string_view type_name, std::span<const RecordVariant> variants, size_t& index,
                         bool& object_form);
    Status read_unsigned(uint64_t max, std::string_view expected, uint64_t& out);
    Status read_signed(int64_t min, int64_t max, std::string_view expected, int64_t& out);
    template <typename U>
    Status read_narrow(std::string_view expected, U& out);
    Status begin_array(std::string_view expected, uint32_t& count);
    bool next_is_null() const { return tokens_[pos_].tok == Tok::Null; }

    std::string_view string_of(const Token& t) const { return std::string_view(strings_).substr(t.str, t.count); }
    double float_of(const Token& t) const;
    std::string describe(const Token& t) const;
    EngineError error_at(const Token& t, std::string what) const;
    EngineError invalid_type(const Token& t, std::string_view expected) const;

    std::string_view text_;
    std::vector<Token> tokens_;
    std::string strings_;
    size_t pos_ = 0;
};

// Reads a whole text as one T.
template <typename T>
Result<T> read_record(std::string_view json) {
    QV_ASSIGN_OR_RETURN(RecordReader r, RecordReader::parse(json));
    T value{};
    QV_TRY(r.read(value));
    return value;
}

template <typename T>
Status RecordReader::read(std::vector<T>& out) {
    uint32_t count = 0;
    QV_TRY(begin_array("a sequence", count));
    out.clear();
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        T v{};
        QV_TRY(read(v));
        out.push_back(std::move(v));
    }
    ++pos_;  // the closing bracket
    return ok_status();
}

template <typename T>
Status RecordReader::read(std::optional<T>& out) {
    if (next_is_null()) {
        ++pos_;
        out.reset();
        return ok_status();
    }
    T v{};
    QV_TRY(read(v));
    out = std::move(v);
    return ok_status();
}

template <auto Member>
Status record_detail::read_member(RecordReader& r, void* record) {
    using C = typename MemberOf<decltype(Member)>::Class;
    return r.read(static_cast<C*>(record)->*Member);
}

}  // namespace quorvel
