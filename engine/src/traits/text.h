// Small text helpers shared by values and rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "unicode/unicode.h"

namespace quorvel {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal once ASCII letters are folded; other bytes must be equal as they are.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// The bytes of a text, as records and pages take them.
inline std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Trims Unicode White_Space characters from both ends of a UTF-8 text.
inline std::string_view trim_white_space(std::string_view s) { return unicode::trim(s); }

}  // namespace quorvel
