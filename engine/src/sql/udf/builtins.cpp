/*
 * Implements the built-in scalar SQL functions. Each reads only the arguments it needs, and most
 * return Null at once when their first argument is missing or Null. Text functions take a Text
 * value's own string, or else the display text of any other value, built into a local scratch
 * string that must outlive the view. SUBSTR, REVERSE and LENGTH count characters by UTF-8
 * decoding, where a byte that fails to decode counts as a character of its own. Errors are
 * returned as constraint errors, not thrown.
 */
#include "sql/udf/builtins.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "unicode/unicode.h"

namespace quorvel {

namespace {

// The first argument when present and not Null.
const Value* subject(std::span<const Value> args) {
    // Both a missing argument and a Null one yield nullptr, which each caller turns into a Null
    // result.
    return args.empty() || args[0].is_null() ? nullptr : &args[0];
}

// The text of a Text value, else its display text (kept in `scratch`).
std::string_view text_of(const Value& v, std::string& scratch) {
    // Text is viewed without copying. Other kinds are rendered into `scratch`, so the returned
    // view is valid only while `scratch` lives and is not reassigned.
    if (const std::string* s = v.if_text()) return *s;
    scratch = display_value(v);
    return scratch;
}

// Byte offsets where the characters of s start. A byte that does not begin valid UTF-8 counts
// as one character, so nothing is lost or read past the end.
std::vector<size_t> char_starts(std::string_view s) {
    std::vector<size_t> starts;
    // Each character is at least one byte, so `s.size()` is an upper bound on the entries.
    starts.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        starts.push_back(i);
        char32_t cp;
        size_t n = unicode::decode_utf8(s, i, cp);
        // A length of 0 means the byte did not decode, so the loop steps one byte and cannot
        // stall.
        i += n == 0 ? 1 : n;
    }
    return starts;
}

// Uses the same stepping as `char_starts`, so the count equals `char_starts(s).size()` without
// building the vector.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        char32_t cp;
        size_t len = unicode::decode_utf8(s, i, cp);
        i += len == 0 ? 1 : len;
    }
    return n;
}

}  // namespace

Result<Value> builtin_upper(std::span<const Value> args) {
    const Value* s = subject(args);
    if (s == nullptr) return Value::null();
    std::string scratch;
    return Value::text(unicode::to_upper(text_of(*s, scratch)));
}

Result<Value> builtin_lower(std::span<const Value> args) {
    const Value* s = subject(args);
    if (s == nullptr) return Value::null();
    std::string scratch;
    return Value::text(unicode::to_lower(text_of(*s, scratch)));
}

Result<Value> builtin_length(std::span<const Value> args) {
    const Value* s = subject(args);
    if (s == nullptr) return Value::null();
    // Blobs are measured in bytes. Every other kind is measured in characters of its text.
    if (const Value::Blob* b = s->if_blob()) return Value::integer(static_cast<int64_t>(b->size()));
    std::string scratch;
    return Value::integer(static_cast<int64_t>(char_count(text_of(*s, scratch))));
}

Result<Value> builtin_abs(std::span<const Value> args) {
    const Value* x = subject(args);
    if (x == nullptr) return Value::null();
    if (const int64_t* i = x->if_integer()) {
        // Wraps: the smallest value stays itself.
        uint64_t u = static_cast<uint64_t>(*i);
        // The negation is done in unsigned arithmetic to avoid signed overflow. For -5, u is 2^64
        // - 5 and 0 - u is 5.
        return Value::integer(static_cast<int64_t>(*i < 0 ? 0 - u : u));
    }
    if (const double* r = x->if_real()) return Value::real(std::fabs(*r));
    return EngineError::constraint("Cannot compute ABS on " + debug_value_ref(*x));
}

Result<Value> builtin_round(std::span<const Value> args) {
    const Value* x = subject(args);
    if (x == nullptr) return Value::null();
    // Integers come back unchanged whatever the digit count.
    if (x->is_integer()) return *x;
    if (!x->is_real()) return EngineError::constraint("Cannot ROUND " + debug_value_ref(*x));
    double v = x->real_value();
    int32_t digits = 0;
    if (args.size() >= 2 && args[1].is_integer()) {
        // Keeps the low 32 bits as a signed count: 2 stays 2 and -1 stays -1.
        digits = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(args[1].integer_value())));
    }
    // Zero or negative digits round to a whole number, halves away from zero: 2.5 gives 3.0 and
    // -2.5 gives -3.0.
    if (digits <= 0) return Value::real(std::round(v));
    // For example, 1.2345 with 2 digits: f = 100, scaled = 123.45, rounds to 123, result 1.23.
    double f = std::pow(10.0, digits);
    double scaled = v * f;
    // Beyond the range of doubles the value keeps all the digits it can hold.
    if (!std::isfinite(f) || !std::isfinite(scaled)) return Value::real(v);
    return Value::real(std::round(scaled) / f);
}

Result<Value> builtin_coalesce(std::span<const Value> args) {
    // Returns the first non-Null argument as it is, and Null when there are none.
    for (const Value& v : args)
        if (!v.is_null()) return v;
    return Value::null();
}

Result<Value> builtin_concat(std::span<const Value> args) {
    std::string out;
    for (const Value& v : args) {
        // Null arguments are skipped rather than making the whole result Null; with no arguments
        // the result is empty text.
        if (v.is_null()) continue;
        if (const std::string* s = v.if_text()) {
            out += *s;
        } else {
            append_display_value(out, v);
        }
    }
    return Value::text(std::move(out));
}

Result<Value> builtin_substr(std::span<const Value> args) {
    const Value* s = subject(args);
    if (s == nullptr) return Value::null();
    std::string scratch;
    std::string_view text = text_of(*s, scratch);
    std::vector<size_t> starts = char_starts(text);
    size_t n = starts.size();
    size_t i = 0;
    // The start position is 1-based. Values below 2, and a non-integer start, all begin at the
    // first character.
    if (args.size() >= 2 && args[1].is_integer() && args[1].integer_value() >= 2) {
        i = static_cast<size_t>(static_cast<uint64_t>(args[1].integer_value()) - 1);
    }
    // A start past the last character gives empty text, not Null.
    if (i >= n) return Value::text("");
    size_t count = n - i;
    if (args.size() >= 3 && args[2].is_integer()) {
        int64_t c = args[2].integer_value();
        // A length of zero or less gives empty text. Without an integer length, the rest of the
        // string is taken.
        count = c > 0 ? static_cast<size_t>(static_cast<uint64_t>(c)) : 0;
    }
    // Clamps the end to the character count. For example, "hello" with start 2 and length 3 gives
    // i = 1 and end = 4, so bytes 1 to 4 yield "ell".
    size_t end = count >= n - i ? n : i + count;
    size_t from = starts[i];
    // `starts` has no entry for n, so an end at n maps to the byte length.
    size_t to = end == n ? text.size() : starts[end];
    return Value::text(text.substr(from, to - from));
}

Result<Value> builtin_trim(std::span<const Value> args) {
    const Value* s = subject(args);
    if (s == nullptr) return Value::null();
    std::string scratch;
    return Value::text(unicode::trim(text_of(*s, scratch)));
}

Result<Value> builtin_reverse(std::span<const Value> args) {
    const Value* s = subject(args);
    if (s == nullptr) return Value::null();
    std::string scratch;
    std::string_view text = text_of(*s, scratch);
    std::vector<size_t> starts = char_starts(text);
    std::string out;
    out.reserve(text.size());
    size_t end = text.size();
    // Walks characters from the last to the first and copies each one's whole byte run, so
    // multi-byte characters keep their byte order.
    for (size_t k = starts.size(); k-- > 0;) {
        out.append(text.substr(starts[k], end - starts[k]));
        end = starts[k];
    }
    return Value::text(std::move(out));
}

}  // namespace quorvel
