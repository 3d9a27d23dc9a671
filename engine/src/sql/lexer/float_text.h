// Shortest round-trip decimal texts of floats, laid out the ways tokens need them.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Debug form: fewest digits that read back to the same value; positional with at least one
// fraction digit when the value is zero or its magnitude is in [1e-4, 1e16), else exponent form
// with a lower-case e and no plus sign (2.0, 0.25, 1e16, 1.5e-5, inf, -inf, NaN).
void append_float_debug(std::string& out, double v);
void append_float_debug(std::string& out, float v);  // 32-bit digits, never widened
// A list of 32-bit floats in debug form: [1.0, 2.5].
void append_float_list_debug(std::string& out, const std::vector<float>& v);

// SQL literal form: fewest digits, never an exponent, whole values keep ".0" (2.0, -0.0, 0.001).
// Non-finite values have no literal; they are written as a decimal that reads back as the
// infinity (out of range) or, for NaN, as the word NaN.
void append_float_sql(std::string& out, double v);

}  // namespace quorvel
