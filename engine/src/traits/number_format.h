// Float texts built from the shortest round-trip digits. A 32-bit float is formatted as itself:
// widening it to double first would print digits of the double (0.1f as 0.10000000149011612).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel {

// JSON numbers: plain decimal with ".0" on whole numbers when 1e-5 <= |x| < 1e16, else exponent
// form (1e16, 1.5e-7); zero as 0.0 / -0.0; NaN and infinities as null.
void append_json_f64(std::string& out, double x);
// The same for vector components, with the plain range 1e-6 <= |x| < 1e13.
void append_json_f32(std::string& out, float x);

// Debug form: plain with at least one fractional digit when |x| is zero or in [1e-4, 1e16),
// else exponent form; NaN, inf, -inf.
void append_debug_f64(std::string& out, double x);
void append_debug_f32(std::string& out, float x);

// Display form of a Real: never exponent notation, no fraction on whole numbers (2, -0, 1e21
// as 1 and 21 zeros); NaN, inf, -inf.
void append_display_f64(std::string& out, double x);
void append_display_f32(std::string& out, float x);

// The nearest double / float to a decimal text in C syntax that the caller has checked (digits
// with an optional '.', exponent and sign, or inf / infinity / nan). Independent of the host's
// numeric locale, whose decimal point the C library would otherwise expect.
double decimal_to_f64(std::string_view text);
float decimal_to_f32(std::string_view text);

// Powers of ten that a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal of `digits` digits in all (leading zeros included), `scale` of them after the point,
// whose digits make `mantissa`: when it has at most 15 digits and 22 decimals, mantissa and power
// of ten are both exact, so one IEEE division gives the nearest double, which `out` receives.
// False otherwise (decimal_to_f64 on the text then answers, with the same value wherever both do).
inline bool exact_short_decimal(uint64_t mantissa, size_t digits, size_t scale, bool negative, double& out) {
    if (digits > 15 || scale > 22) return false;
    const double m = static_cast<double>(mantissa) / kExactPowersOfTen[scale];
    out = negative ? -m : m;
    return true;
}

// The ASCII digits of `text` from `at` on, added to `mantissa` (which wraps past 2^64: the caller
// bounds the count); the index after the last digit. Long runs of digits (the components of a
// vector) are taken eight bytes at a time.
inline size_t read_decimal_digits(std::string_view text, size_t at, uint64_t& mantissa) {
    if constexpr (std::endian::native == std::endian::little) {
        while (text.size() - at >= 8) {
            uint64_t word;
            std::memcpy(&word, text.data() + at, 8);
            // Every byte is '0'..'9' exactly when its high nibble is 3 and adding 6 keeps it so.
            constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
            if (((word & kHigh) | (((word + 0x0606060606060606u) & kHigh) >> 4)) != 0x3333333333333333u) break;
            // Pairs, then fours, then all eight digits, the first byte the most significant.
            word -= 0x3030303030303030u;
            word = word * 10 + (word >> 8);
            constexpr uint64_t kPairs = 0x000000FF000000FFu;
            word = (((word & kPairs) * 0x000F424000000064u) + (((word >> 16) & kPairs) * 0x0000271000000001u)) >> 32;
            mantissa = mantissa * 100000000u + static_cast<uint32_t>(word);
            at += 8;
        }
    }
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        mantissa = mantissa * 10 + static_cast<uint64_t>(text[at] - '0');
    return at;
}

// The nearest 32-bit float to a double, overflowing to infinity of the same sign (a plain cast
// of an out-of-range double is undefined behaviour).
float nearest_f32(double x);

// Exactly four decimals, the nearest such decimal (ties to even); NaN, inf, -inf.
void append_fixed4_f32(std::string& out, float x);

}  // namespace quorvel
