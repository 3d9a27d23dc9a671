#include "sql/lexer/float_text.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace quorvel {
namespace {

// The shortest digits of a finite value: value = 0.DIGITS x 10^point, DIGITS without leading
// or trailing zeros ("0" for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
    int point = 0;  // number of digits before the decimal point (may be <= 0 or > digits)
};

// fmt writes the shortest round-trip digits either positionally ("0.30000000000000004",
// "17179870000") or in exponent form ("1e+16", "1.5e-05"); read them back into a Decimal.
template <typename F>
Decimal shortest(F v) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "{}", v);
    Decimal d;
    size_t i = 0;
    const size_t n = buf.size();
    if (i < n && buf[i] == '-') {
        d.negative = true;
        ++i;
    }
    int before_point = 0;
    bool seen_point = false;
    for (; i < n && buf[i] != 'e'; ++i) {
        char c = buf[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        d.digits.push_back(c);
        if (!seen_point) ++before_point;
    }
    int exp = 0;
    if (i < n && buf[i] == 'e') exp = std::atoi(std::string(buf.data() + i + 1, n - i - 1).c_str());
    d.point = before_point + exp;
    // Strip leading zeros (0.001 -> digits "1", point -2) and trailing zeros (17179870000).
    size_t lead = 0;
    while (lead + 1 < d.digits.size() && d.digits[lead] == '0') ++lead;
    if (lead > 0) {
        d.digits.erase(0, lead);
        d.point -= static_cast<int>(lead);
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits == "0") d.point = 1;
    return d;
}

void append_positional(std::string& out, const Decimal& d) {
    if (d.negative) out.push_back('-');
    const int len = static_cast<int>(d.digits.size());
    if (d.point <= 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-d.point), '0');
        out.append(d.digits);
    } else if (d.point >= len) {
        out.append(d.digits);
        out.append(static_cast<size_t>(d.point - len), '0');
        out.append(".0");
    } else {
        out.append(d.digits, 0, static_cast<size_t>(d.point));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(d.point), std::string::npos);
    }
}

void append_exponent(std::string& out, const Decimal& d) {
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1, std::string::npos);
    }
    fmt::format_to(std::back_inserter(out), "e{}", d.point - 1);
}

template <typename F>
void append_debug(std::string& out, F v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    const Decimal d = shortest(v);
    const F mag = std::fabs(v);
    if (mag == 0 || (mag >= F(1e-4) && mag < F(1e16))) {
        append_positional(out, d);
    } else {
        append_exponent(out, d);
    }
}

}  // namespace

void append_float_debug(std::string& out, double v) { append_debug(out, v); }
void append_float_debug(std::string& out, float v) { append_debug(out, v); }

void append_float_list_debug(std::string& out, const std::vector<float>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.append(", ");
        append_float_debug(out, v[i]);
    }
    out.push_back(']');
}

void append_float_sql(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        // 1e309 lies beyond the largest double, so it reads back as the infinity.
        if (v < 0) out.push_back('-');
        out.push_back('1');
        out.append(309, '0');
        out.append(".0");
        return;
    }
    append_positional(out, shortest(v));
}

}  // namespace quorvel
