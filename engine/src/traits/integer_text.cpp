/*
 * Reads decimal text with an optional sign into 64-bit integers, refusing empty text, any
 * non-digit and any value beyond the range; both entry points remove the sign and pass the digits
 * to read_digits with the largest magnitude allowed.
 */
#include "traits/integer_text.h"

namespace quorvel {

namespace {

// Digits only, at least one, accumulated without overflow into at most `limit`.
std::optional<uint64_t> read_digits(std::string_view s, uint64_t limit) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests v*10+d <= limit without overflowing: with v at 2^63/10 and d = 9, the product
        // would pass 2^63, so the text is refused.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<int64_t> parse_integer_form(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A negative value may reach 2^63, one more than INT64_MAX, so INT64_MIN can be read.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    std::optional<uint64_t> v = read_digits(text, limit);
    if (!v) return std::nullopt;
    // 0 - v wraps in unsigned arithmetic, so 2^63 becomes the bit pattern of INT64_MIN before the
    // cast.
    return static_cast<int64_t>(negative ? 0 - *v : *v);
}

std::optional<uint64_t> parse_u64_text(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return read_digits(text, UINT64_MAX);
}

}  // namespace quorvel
