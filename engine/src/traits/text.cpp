/*
 * Trims Unicode White_Space from both ends of UTF-8 text by narrowing a view, without allocating.
 * At each end it tests windows of 1, 2 and 3 bytes with white_space_len, steps over the first that
 * encodes white space, and stops at the first position where none does.
 */
#include "traits/text.h"

#include <cstdint>

namespace quorvel {
namespace {

// Byte length of the White_Space character encoded in s[0..n), or 0 when it is not one.
size_t white_space_len(const unsigned char* s, size_t n) {
    // A single byte counts as white space if it is a space or tab through carriage return
    // (0x09..0x0D).
    if (n == 1) return (s[0] == ' ' || (s[0] >= 0x09 && s[0] <= 0x0D)) ? 1 : 0;
    // These are the two-byte encodings of U+0085 and U+00A0.
    if (n == 2) return (s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0)) ? 2 : 0;
    if (n != 3) return 0;
    // The code point is assembled before the lead and continuation bits are checked, but it is
    // used only after that check passes.
    uint32_t cp = (uint32_t(s[0] & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    if ((s[0] & 0xF0) != 0xE0 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
              cp == 0x205F || cp == 0x3000;
    return ws ? 3 : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t b = 0, e = s.size();
    for (;;) {
        size_t k = 0;
        // b + n <= e keeps each window inside the part not yet trimmed.
        for (size_t n = 1; n <= 3 && k == 0 && b + n <= e; ++n) k = white_space_len(p + b, n);
        if (k == 0) break;
        b += k;
    }
    for (;;) {
        size_t k = 0;
        // e >= b + n keeps the window ending at e from reaching below b, so the two ends never
        // cross.
        for (size_t n = 1; n <= 3 && k == 0 && e >= b + n; ++n) k = white_space_len(p + e - n, n);
        if (k == 0) break;
        e -= k;
    }
    return s.substr(b, e - b);
}

}  // namespace quorvel
