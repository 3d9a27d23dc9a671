// Readers of one word, number or quoted literal at a place in SQL text. The lexer reads every
// token with them, and so does any reader that takes a text directly, so both read a text alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// ASCII bytes that continue a word: letters, digits and "_". Bytes from 0x80 are decided by
// their code point.
inline constexpr std::array<bool, 128> kWordBytes = [] {
    std::array<bool, 128> t{};
    for (int c = 0; c < 128; ++c) {
        t[c] = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
    }
    return t;
}();

inline bool is_ascii_word_byte(unsigned char c) { return c < 0x80 && kWordBytes[c]; }

// A number: digits and points from digits_start on; `start` is the "-" before them when there is
// one. Without a point it is an integer, refused when it does not fit 64 bits; with one point a
// float; with more it is refused.
struct ScannedNumber {
    enum class Kind : uint8_t { Integer, Float, BadInteger, BadFloat };
    Kind kind = Kind::Integer;
    int64_t integer = 0;
    double real = 0;
    size_t end = 0;  // the first byte after the number
};
ScannedNumber scan_number(std::string_view sql, size_t start, size_t digits_start);

// A literal between quotes `sql[open]`: the quote doubled stands for itself, and backslash
// escapes \0 \n \r \t \\ and \<quote> are decoded (any other backslash stays as written). On
// success `end` is past the closing quote and the text is either the body as it stands (`plain`
// set, `decoded` untouched: sql.substr(open + 1, end - open - 2)) or `decoded`. False when the
// literal is not closed.
bool scan_quoted(std::string_view sql, size_t open, std::string& decoded, bool& plain, size_t& end);

}  // namespace quorvel
