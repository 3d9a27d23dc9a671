// Unicode character classes, case mappings and UTF-8, from tables generated out of the Unicode
// Character Database at build time. The same code serves the native and WebAssembly builds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::unicode {

// The Unicode version of the tables ("15.0.0").
std::string_view version();

bool is_white_space(char32_t cp);  // White_Space property
bool is_alphabetic(char32_t cp);   // Alphabetic property
bool is_numeric(char32_t cp);      // general category Nd, Nl or No

// Full case mappings of one code point (SpecialCasing's unconditional entries included): writes
// 1 to 3 code points into out and returns how many. A code point without a mapping maps to itself.
int to_upper(char32_t cp, char32_t out[3]);
int to_lower(char32_t cp, char32_t out[3]);

// Case mappings of a UTF-8 text; the result may differ in length ("ß" upper-cases to "SS").
// Lower-casing applies the final-sigma rule: a capital sigma that ends a word becomes "ς"
// ("ΟΔΟΣ" gives "οδος"), any other "σ". Bytes that are not valid UTF-8 are
// copied unchanged.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
void append_upper(std::string& out, std::string_view text);
void append_lower(std::string& out, std::string_view text);

// Removes leading and/or trailing White_Space code points.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Decodes the code point that starts at text[pos] (pos < text.size()) into cp and returns its
// length in bytes, or 0 when the bytes there are not a valid UTF-8 sequence. Never reads past
// the end of text.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& cp);

// Appends the UTF-8 form of cp (a scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace quorvel::unicode
