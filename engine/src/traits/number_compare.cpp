/*
 * Orders an int64 against a double exactly, without converting the integer: NaN and values outside
 * the int64 range are settled first, then the integral parts are compared as int64, and the
 * fraction breaks a tie. Integer 0 sorts above -0.0, yet integer_equals_real treats 0 as equal to
 * either zero.
 */
#include "traits/number_compare.h"

#include <cmath>

namespace quorvel {

std::weak_ordering compare_integer_real(int64_t i, double x) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(x)) return std::signbit(x) ? std::weak_ordering::greater : std::weak_ordering::less;
    if (x >= kTwo63) return std::weak_ordering::less;
    if (x < -kTwo63) return std::weak_ordering::greater;
    // In [-2^63, 2^63) the whole part of x is an int64 exactly: compare it, then the fraction.
    const double whole = std::trunc(x);
    const int64_t w = static_cast<int64_t>(whole);
    if (i != w) return i < w ? std::weak_ordering::less : std::weak_ordering::greater;
    if (x > whole) return std::weak_ordering::less;
    if (x < whole) return std::weak_ordering::greater;
    if (i == 0 && std::signbit(x)) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

bool integer_equals_real(int64_t i, double x) {
    return (i == 0 && x == 0.0) || compare_integer_real(i, x) == std::weak_ordering::equivalent;
}

}  // namespace quorvel
