// Float texts built from the shortest round-trip digits. A 32-bit float is formatted as itself:
// widening it to double first would print digits of the double (0.1f as 0.10000000149011612).
#pragma once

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

// The nearest 32-bit float to a double, overflowing to infinity of the same sign (a plain cast
// of an out-of-range double is undefined behaviour).
float nearest_f32(double x);

// Exactly four decimals, the nearest such decimal (ties to even); NaN, inf, -inf.
void append_fixed4_f32(std::string& out, float x);

}  // namespace quorvel
