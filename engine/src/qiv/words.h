// Splitting text into words the way every Qiv decision sees it: Unicode White_Space and ASCII
// punctuation separate words; separators are dropped and empty pieces skipped.
#pragma once

#include <string_view>

#include "unicode/unicode.h"

namespace quorvel::qiv {

// The printable ASCII characters that are neither letters, digits nor space.
inline bool is_ascii_punctuation(unsigned char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Calls f(word) for every non-empty word of text, in order. Bytes that are not valid UTF-8 are
// word bytes like any other.
template <typename F>
void for_each_word(std::string_view text, F&& f) {
    size_t start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        size_t len = 1;
        bool separator;
        if (c < 0x80) {
            separator = is_ascii_punctuation(c) || unicode::is_white_space(c);
        } else {
            char32_t cp = 0;
            len = unicode::decode_utf8(text, pos, cp);
            if (len == 0) {
                len = 1;
                separator = false;
            } else {
                separator = unicode::is_white_space(cp);
            }
        }
        if (separator) {
            if (pos > start) f(text.substr(start, pos - start));
            start = pos + len;
        }
        pos += len;
    }
    if (pos > start) f(text.substr(start, pos - start));
}

}  // namespace quorvel::qiv
