#include "traits/number_format.h"

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quorvel {
namespace {

// Lays out the shortest digits of a finite x. The value is digits * 10^exp.
// Plain notation when the decimal exponent of the leading digit lies in [plain_lo, plain_hi).
template <typename F>
void append_shortest(std::string& out, F x, int plain_lo, int plain_hi, bool whole_fraction) {
    if (std::signbit(x)) out += '-';
    if (x == 0) {
        out += whole_fraction ? "0.0" : "0";
        return;
    }
    auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(x));
    char digits[24];
    char* end = fmt::format_to(digits, "{}", dec.significand);
    int n = static_cast<int>(end - digits);
    int exp = dec.exponent;
    int lead = exp + n - 1;
    if (lead < plain_lo || lead >= plain_hi) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        fmt::format_to(std::back_inserter(out), "{}", lead);
        return;
    }
    if (exp >= 0) {
        out.append(digits, n);
        out.append(static_cast<size_t>(exp), '0');
        if (whole_fraction) out += ".0";
        return;
    }
    int point = n + exp;  // digits before the decimal point
    if (point > 0) {
        out.append(digits, point);
        out += '.';
        out.append(digits + point, n - point);
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits, n);
    }
}

template <typename F>
bool append_non_finite(std::string& out, F x) {
    if (std::isnan(x)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// A NUL-terminated copy of a decimal text, its '.' replaced by the locale's decimal point: the C
// library's conversions round correctly but read the point of the current numeric locale.
std::string c_decimal_text(std::string_view text) {
    std::string buf(text);
    const char* point = std::localeconv()->decimal_point;
    if (point != nullptr && std::strcmp(point, ".") != 0) {
        const size_t dot = buf.find('.');
        if (dot != std::string::npos) buf.replace(dot, 1, point);
    }
    return buf;
}

// A text -?[0-9]+(\.[0-9]*)? of at most 15 significant digits and 22 decimals, the common case,
// without the C library: mantissa and power of ten are both exact, so one IEEE division rounds
// correctly. Nothing for any other text.
std::optional<double> short_decimal(std::string_view text) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i >= text.size()) return std::nullopt;
    uint64_t mantissa = 0;
    int significant = 0;
    int scale = 0;  // digits after the point that went into the mantissa
    bool after_point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !after_point) {
            after_point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        if (after_point) ++scale;
        if (mantissa == 0 && c == '0') continue;
        if (++significant > 15) return std::nullopt;
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    }
    if (scale > 22) return std::nullopt;
    const double m = static_cast<double>(mantissa) / kExactPowersOfTen[scale];
    return negative ? -m : m;
}

}  // namespace

double decimal_to_f64(std::string_view text) {
    if (std::optional<double> quick = short_decimal(text)) return *quick;
    return std::strtod(c_decimal_text(text).c_str(), nullptr);
}

// Straight to the nearest float: going through a double would round twice.
float decimal_to_f32(std::string_view text) { return std::strtof(c_decimal_text(text).c_str(), nullptr); }

void append_json_f64(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    append_shortest(out, x, -5, 16, true);
}

void append_json_f32(std::string& out, float x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    append_shortest(out, x, -6, 13, true);
}

void append_debug_f64(std::string& out, double x) {
    if (!append_non_finite(out, x)) append_shortest(out, x, -4, 16, true);
}

void append_debug_f32(std::string& out, float x) {
    if (!append_non_finite(out, x)) append_shortest(out, x, -4, 16, true);
}

void append_display_f64(std::string& out, double x) {
    if (!append_non_finite(out, x)) append_shortest(out, x, INT_MIN, INT_MAX, false);
}

void append_display_f32(std::string& out, float x) {
    if (!append_non_finite(out, x)) append_shortest(out, x, INT_MIN, INT_MAX, false);
}

void append_fixed4_f32(std::string& out, float x) {
    if (!append_non_finite(out, x)) fmt::format_to(std::back_inserter(out), "{:.4f}", x);
}

float nearest_f32(double x) {
    // Halfway between FLT_MAX and 2^128: from here on, round-to-nearest gives infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(x)) return std::nanf("");
    if (std::fabs(x) >= kOverflow) return x < 0 ? -INFINITY : INFINITY;
    if (std::fabs(x) > FLT_MAX) return x < 0 ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(x);
}

}  // namespace quorvel
