/*
 * Parses a JSON record once into a flat token tape with nlohmann's SAX parser, then lets typed
 * read calls walk that tape by position. TapeBuilder appends one Token per parser event and keeps
 * string and number text in a shared strings buffer. It also counts each container's members and
 * records the index just past its end, so skip_value can jump over it. A CountingIterator tracks
 * the furthest byte the parser has read, which gives tokens and errors a line and column. Each
 * read checks the token at pos_, converts it and advances; read_struct and begin_variant map
 * objects or arrays onto field and variant tables.
 */
#include "traits/record_reader.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "traits/number_format.h"

namespace quorvel {

namespace {

// Walks the text for the JSON parser and remembers how far it has read, so that every token can
// be given its position. (The parser reads one byte past a number, never more.)
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        // Every copy of the iterator writes through the same furthest pointer, so it holds the
        // furthest position any of them has reached.
        if (p_ > *furthest_) *furthest_ = p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Equality compares positions only, so the end iterator matches whatever its furthest pointer
    // is.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_;
    const char** furthest_;
};

std::string with_position(std::string_view text, size_t offset, std::string_view what) {
    if (offset > text.size()) offset = text.size();
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", what, line, offset - line_start);
}

// These are the bytes that can continue a JSON number; they tell whether the parser's look-ahead
// byte belonged to the number.
bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

// Turns the parser's events into the token list, bounding the nesting and counting the members
// and elements of every object and array.
class RecordReader::TapeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    // begin_ and furthest_ give the parser's read position as an offset into the text, and error_
    // keeps only the first failure.
    TapeBuilder(RecordReader& r, const char* begin, const char** furthest)
        : r_(r), begin_(begin), furthest_(furthest) {}

    bool null() override { return scalar(Tok::Null, 0); }
    bool boolean(bool v) override { return scalar(v ? Tok::True : Tok::False, 0); }
    // A signed value is stored as its two's-complement bits, and the Int or Uint kind tells
    // readers how to reinterpret them.
    bool number_integer(number_integer_t v) override { return scalar(Tok::Int, static_cast<uint64_t>(v), true); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Tok::Uint, v, true); }
    bool number_float(number_float_t, const string_t& text) override {
        // The engine's own conversion, so that no locale can change the value.
        const double v = decimal_to_f64(text);
        // A non-finite result means the text overflowed a double, such as 1e400; refusing it keeps
        // every Float token finite.
        if (!std::isfinite(v)) return fail(consumed(true), "number out of range");
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // The double's bits go into the token, and the original text is kept as well, so that
        // read(float) can round once straight from it.
        if (!scalar(Tok::Float, bits, true)) return false;
        set_text(r_.tokens_.back(), text);
        return true;
    }
    bool string(string_t& v) override {
        if (!scalar(Tok::String, 0)) return false;
        set_text(r_.tokens_.back(), v);
        return true;
    }
    // The JSON text parser emits no binary event, so this refusal is only a guard.
    bool binary(binary_t&) override { return fail(consumed(false), "invalid type: binary"); }
    // A key raises the enclosing object's count, which makes an object's count its member count.
    // The value that follows is not counted again, because count_element counts only inside
    // arrays.
    bool key(string_t& k) override {
        ++r_.tokens_[open_.back()].count;
        push(Tok::Key, 0, false);
        set_text(r_.tokens_.back(), k);
        return true;
    }
    bool start_object(std::size_t) override { return open(Tok::BeginObject); }
    bool end_object() override { return close(Tok::EndObject); }
    bool start_array(std::size_t) override { return open(Tok::BeginArray); }
    bool end_array() override { return close(Tok::EndArray); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // Keep the parser's description, without its "[json.exception...] parse error at ...: "
        // head, since the position is added in the engine's own form.
        std::string_view what = ex.what();
        if (!what.empty() && what[0] == '[') {
            const size_t cut = what.find("] ");
            if (cut != std::string_view::npos) what.remove_prefix(cut + 2);
        }
        if (what.substr(0, 11) == "parse error") {
            const size_t cut = what.find(": ");
            if (cut != std::string_view::npos) what.remove_prefix(cut + 2);
        }
        // The parser's own byte position becomes the offset for the line and column.
        return fail(position, what);
    }

    const std::string& error() const { return error_; }

private:
    size_t consumed(bool number) const {
        size_t n = static_cast<size_t>(*furthest_ - begin_);
        // A number is known to have ended only once the byte after it was read.
        if (number && n > 0 && !is_number_byte(begin_[n - 1])) --n;
        return n;
    }
    // end records the offset reached when the token was completed, and errors about this token
    // report that offset.
    void push(Tok tok, uint64_t bits, bool number) {
        Token t{};
        t.tok = tok;
        t.end = static_cast<uint32_t>(consumed(number));
        t.bits = bits;
        r_.tokens_.push_back(t);
    }
    // All texts share one buffer: str is the offset and count the length, so on String, Key and
    // Float tokens count is a length, not a member count.
    void set_text(Token& t, std::string_view s) {
        t.str = static_cast<uint32_t>(r_.strings_.size());
        t.count = static_cast<uint32_t>(s.size());
        r_.strings_.append(s);
    }
    // Only children of an array raise its count, because object members are already counted at
    // their keys.
    void count_element() {
        if (!open_.empty() && r_.tokens_[open_.back()].tok == Tok::BeginArray) ++r_.tokens_[open_.back()].count;
    }
    bool scalar(Tok tok, uint64_t bits, bool number = false) {
        count_element();
        push(tok, bits, number);
        return true;
    }
    // Because the limit is checked before the push, kMaxRecordDepth 4 would allow three nested
    // containers. The container's index goes onto open_ before its token is pushed, so
    // open_.back() always names the Begin token.
    bool open(Tok tok) {
        if (open_.size() + 1 >= kMaxRecordDepth) return fail(consumed(false), "recursion limit exceeded");
        count_element();
        open_.push_back(r_.tokens_.size());
        push(tok, 0, false);
        return true;
    }
    bool close(Tok tok) {
        push(tok, 0, false);
        // skip is the index just past the End token, so skip_value from a Begin lands on the next
        // sibling, and tokens_[skip - 1] is the closing token that length errors point at.
        r_.tokens_[open_.back()].skip = static_cast<uint32_t>(r_.tokens_.size());
        open_.pop_back();
        return true;
    }
    // Returning false stops the SAX parse, and only the first message is kept because later
    // failures would follow from it.
    bool fail(size_t offset, std::string_view what) {
        if (error_.empty()) error_ = with_position(r_.text_, offset, what);
        return false;
    }

    RecordReader& r_;
    const char* begin_;
    const char** furthest_;
    std::vector<size_t> open_;
    std::string error_;
};

// Texts of UINT32_MAX bytes or more are refused because token offsets and string indices are
// 32-bit. Strict parsing makes trailing text an error. A failure that left no builder message is
// reported at the end of the text.
Result<RecordReader> RecordReader::parse(std::string_view json) {
    RecordReader r;
    r.text_ = json;
    if (json.size() >= std::numeric_limits<uint32_t>::max()) {
        return EngineError::serialization("record too long");
    }
    // The parser would skip a byte-order mark; a stored record never starts with one.
    if (json.substr(0, 3) == "\xEF\xBB\xBF") {
        return EngineError::serialization(with_position(json, 1, "expected value"));
    }
    const char* furthest = json.data();
    TapeBuilder builder(r, json.data(), &furthest);
    const bool ok = nlohmann::json::sax_parse(CountingIterator(json.data(), &furthest),
                                              CountingIterator(json.data() + json.size(), &furthest), &builder,
                                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!ok) {
        return EngineError::serialization(builder.error().empty() ? with_position(json, json.size(), "invalid JSON")
                                                                  : builder.error());
    }
    return r;
}

// Int bits are reinterpreted as signed before widening; for a Float token the bits are the stored
// double.
double RecordReader::float_of(const Token& t) const {
    switch (t.tok) {
        case Tok::Int: return static_cast<double>(static_cast<int64_t>(t.bits));
        case Tok::Uint: return static_cast<double>(t.bits);
        default: {
            double d;
            std::memcpy(&d, &t.bits, sizeof d);
            return d;
        }
    }
}

// Key and closing tokens describe as "end of value", which is what a read sees when it meets a
// closing bracket where it expected a value.
std::string RecordReader::describe(const Token& t) const {
    switch (t.tok) {
        case Tok::Null: return "null";
        case Tok::False: return "boolean `false`";
        case Tok::True: return "boolean `true`";
        case Tok::Int: return fmt::format("integer `{}`", static_cast<int64_t>(t.bits));
        case Tok::Uint: return fmt::format("integer `{}`", t.bits);
        case Tok::Float: return fmt::format("floating point `{}`", string_of(t));
        case Tok::String: return fmt::format("string \"{}\"", string_of(t));
        case Tok::BeginObject: return "map";
        case Tok::BeginArray: return "sequence";
        case Tok::Key:
        case Tok::EndObject:
        case Tok::EndArray: break;
    }
    return "end of value";
}

EngineError RecordReader::error_at(const Token& t, std::string what) const {
    return EngineError::serialization(with_position(text_, t.end, what));
}

EngineError RecordReader::invalid_type(const Token& t, std::string_view expected) const {
    return error_at(t, fmt::format("invalid type: {}, expected {}", describe(t), expected));
}

// pos_ must sit at the start of a value; a scalar takes one token, and a container takes
// everything up to its skip index.
void RecordReader::skip_value() {
    const Token& t = tokens_[pos_];
    pos_ = (t.tok == Tok::BeginObject || t.tok == Tok::BeginArray) ? t.skip : pos_ + 1;
}

// Each read expects pos_ at a value token and advances only on success, so on error pos_ still
// names the token that was refused.
Status RecordReader::read(bool& out) {
    const Token& t = tokens_[pos_];
    if (t.tok != Tok::True && t.tok != Tok::False) return invalid_type(t, "a boolean");
    out = t.tok == Tok::True;
    ++pos_;
    return ok_status();
}

Status RecordReader::read(std::string& out) {
    const Token& t = tokens_[pos_];
    if (t.tok != Tok::String) return invalid_type(t, "a string");
    out.assign(string_of(t));
    ++pos_;
    return ok_status();
}

// A non-number fails as an invalid type, and a number out of range fails as an invalid value: -1
// read as u8 gives "invalid value: integer `-1`, expected u8". Non-negative Int tokens pass,
// because their bits equal their value.
Status RecordReader::read_unsigned(uint64_t max, std::string_view expected, uint64_t& out) {
    const Token& t = tokens_[pos_];
    const bool negative = t.tok == Tok::Int && static_cast<int64_t>(t.bits) < 0;
    if (t.tok != Tok::Uint && t.tok != Tok::Int) return invalid_type(t, expected);
    if (negative || t.bits > max) {
        return error_at(t, fmt::format("invalid value: {}, expected {}", describe(t), expected));
    }
    out = t.bits;
    ++pos_;
    return ok_status();
}

// An Int is checked against both bounds as a signed value, and a Uint is checked against max
// alone, since it cannot be negative.
Status RecordReader::read_signed(int64_t min, int64_t max, std::string_view expected, int64_t& out) {
    const Token& t = tokens_[pos_];
    if (t.tok != Tok::Uint && t.tok != Tok::Int) return invalid_type(t, expected);
    const bool fits = t.tok == Tok::Int ? static_cast<int64_t>(t.bits) >= min && static_cast<int64_t>(t.bits) <= max
                                        : t.bits <= static_cast<uint64_t>(max);
    if (!fits) return error_at(t, fmt::format("invalid value: {}, expected {}", describe(t), expected));
    out = static_cast<int64_t>(t.bits);
    ++pos_;
    return ok_status();
}

// The 64-bit readers check the value against U's own limits first, so the narrowing cast
// afterwards keeps the value.
template <typename U>
Status RecordReader::read_narrow(std::string_view expected, U& out) {
    if constexpr (std::is_signed_v<U>) {
        int64_t v = 0;
        QV_TRY(read_signed(std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), expected, v));
        out = static_cast<U>(v);
    } else {
        uint64_t v = 0;
        QV_TRY(read_unsigned(std::numeric_limits<U>::max(), expected, v));
        out = static_cast<U>(v);
    }
    return ok_status();
}

Status RecordReader::read(uint8_t& out) { return read_narrow("u8", out); }
Status RecordReader::read(uint16_t& out) { return read_narrow("u16", out); }
Status RecordReader::read(uint32_t& out) { return read_narrow("u32", out); }
Status RecordReader::read(uint64_t& out) { return read_unsigned(UINT64_MAX, "u64", out); }
Status RecordReader::read(int32_t& out) { return read_narrow("i32", out); }
Status RecordReader::read(int64_t& out) { return read_signed(INT64_MIN, INT64_MAX, "i64", out); }

// Integer tokens widen to double, so values past 2^53 round to the nearest double.
Status RecordReader::read(double& out) {
    const Token& t = tokens_[pos_];
    if (t.tok != Tok::Uint && t.tok != Tok::Int && t.tok != Tok::Float) return invalid_type(t, "f64");
    out = float_of(t);
    ++pos_;
    return ok_status();
}

Status RecordReader::read(float& out) {
    const Token& t = tokens_[pos_];
    if (t.tok != Tok::Uint && t.tok != Tok::Int && t.tok != Tok::Float) return invalid_type(t, "f32");
    // Rounded once, from the text or the integer, never through a double.
    switch (t.tok) {
        case Tok::Int: out = static_cast<float>(static_cast<int64_t>(t.bits)); break;
        case Tok::Uint: out = static_cast<float>(t.bits); break;
        default: out = decimal_to_f32(string_of(t)); break;
    }
    ++pos_;
    return ok_status();
}

// count is the element count the builder recorded for this array, and pos_ moves to its first
// element.
Status RecordReader::begin_array(std::string_view expected, uint32_t& count) {
    const Token& t = tokens_[pos_];
    if (t.tok != Tok::BeginArray) return invalid_type(t, expected);
    count = t.count;
    ++pos_;
    return ok_status();
}

// In array form the values come in field order, and trailing fields whose required_in_array is
// false may be left off; required ends up as one past the last field that must appear. With fields
// A (required in array), B and C (not), required is 1, so arrays of 1 to 3 elements pass.
Status RecordReader::read_struct(std::string_view type_name, std::span<const RecordField> fields, void* record) {
    const Token& t = tokens_[pos_];
    if (t.tok == Tok::BeginArray) {
        size_t required = fields.size();
        while (required > 0 && !fields[required - 1].required_in_array) --required;
        const Token& end = tokens_[t.skip - 1];
        if (t.count < required || t.count > fields.size()) {
            // Names the whole field count even where trailing values may be left off, as the
            // stored records' documented refusals do.
            return error_at(end, fmt::format("invalid length {}, expected struct {} with {} elements", t.count,
                                             type_name, fields.size()));
        }
        const uint32_t count = t.count;
        ++pos_;
        // Only the first count fields are read, and the first failing field ends the read.
        for (uint32_t i = 0; i < count; ++i) QV_TRY(fields[i].read(*this, record));
        ++pos_;  // the closing bracket
        return ok_status();
    }
    // In object form keys may come in any order. Unknown keys are skipped together with their
    // value, a known key seen twice is refused, and missing required fields are reported at the
    // closing brace.
    if (t.tok != Tok::BeginObject) return invalid_type(t, fmt::format("struct {}", type_name));
    // Fields seen so far, one flag each (records have few fields).
    std::vector<bool> seen(fields.size(), false);
    ++pos_;
    // The loop ends at EndObject, which relies on each field reader consuming exactly one value.
    while (tokens_[pos_].tok == Tok::Key) {
        const Token& key = tokens_[pos_];
        const std::string_view name = string_of(key);
        ++pos_;
        size_t i = 0;
        while (i < fields.size() && fields[i].key != name) ++i;
        if (i == fields.size()) {
            skip_value();
            continue;
        }
        if (seen[i]) return error_at(key, fmt::format("duplicate field `{}`", name));
        seen[i] = true;
        QV_TRY(fields[i].read(*this, record));
    }
    const Token& end = tokens_[pos_];
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return error_at(end, fmt::format("missing field `{}`", fields[i].key));
    }
    ++pos_;  // the closing brace
    return ok_status();
}

// A unit variant is accepted either as a bare string or as a one-key object with a null payload. A
// variant with a value is accepted only as a one-key object, and pos_ is left at its payload for
// the caller. object_form tells the caller whether a closing brace still follows.
Status RecordReader::begin_variant(std::string_view type_name, std::span<const RecordVariant> variants,
                                   size_t& index, bool& object_form) {
    auto find = [&](const Token& name_token) -> Status {
        const std::string_view name = string_of(name_token);
        for (index = 0; index < variants.size(); ++index) {
            if (variants[index].name == name) return ok_status();
        }
        // The list reads like "`A`, `B` or `C`", with "or" before the last name.
        std::string names;
        for (size_t i = 0; i < variants.size(); ++i) {
            if (i > 0) names += i + 1 == variants.size() ? " or " : ", ";
            names += fmt::format("`{}`", variants[i].name);
        }
        return error_at(name_token, fmt::format("unknown variant `{}`, expected one of {}", name, names));
    };
    const Token& t = tokens_[pos_];
    if (t.tok == Tok::String) {
        QV_TRY(find(t));
        if (!variants[index].unit) {
            return error_at(t, fmt::format("invalid type: unit variant, expected variant {}::{} with a value",
                                           type_name, variants[index].name));
        }
        ++pos_;
        object_form = false;
        return ok_status();
    }
    if (t.tok != Tok::BeginObject) return invalid_type(t, fmt::format("enum {}", type_name));
    // A wrong member count is reported at the object's closing brace.
    if (t.count != 1) {
        return error_at(tokens_[t.skip - 1], fmt::format("invalid length {}, expected map with a single key", t.count));
    }
    ++pos_;
    QV_TRY(find(tokens_[pos_]));
    ++pos_;
    object_form = true;
    if (variants[index].unit) {
        const Token& payload = tokens_[pos_];
        if (payload.tok != Tok::Null) return invalid_type(payload, "unit variant");
        ++pos_;
    }
    return ok_status();
}

}  // namespace quorvel
