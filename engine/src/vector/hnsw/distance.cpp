#include "vector/hnsw/distance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace quorvel {

namespace {

// Eight lanes as two four-wide vector values (lanes 0-3 and 4-7): each lane is its own float sum,
// so the order stays fixed, and four-wide values stay in registers on every x86-64 (a 32-byte
// value without AVX would live on the stack).
typedef float Lanes4 __attribute__((vector_size(16)));

inline void load4(Lanes4& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// Lane sums are added in lane order.
inline float add_lanes(const Lanes4& lo, const Lanes4& hi) {
    float s = lo[0];
    s += lo[1];
    s += lo[2];
    s += lo[3];
    s += hi[0];
    s += hi[1];
    s += hi[2];
    s += hi[3];
    return s;
}

// The threshold below which a norm or a range counts as zero.
constexpr float kTiny = 1e-9f;

inline float nan_to_max(float d) { return std::isnan(d) ? FLT_MAX : d; }

}  // namespace

std::string_view distance_metric_name(DistanceMetric m) {
    switch (m) {
        case DistanceMetric::Cosine: return "Cosine";
        case DistanceMetric::Euclidean: return "Euclidean";
        case DistanceMetric::DotProduct: return "DotProduct";
    }
    return "Cosine";
}

float lane_dot(const float* a, const float* b, size_t n) {
    Lanes4 lo = {}, hi = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        Lanes4 a0, a1, b0, b1;
        load4(a0, a + i);
        load4(a1, a + i + 4);
        load4(b0, b + i);
        load4(b1, b + i + 4);
        lo += a0 * b0;
        hi += a1 * b1;
    }
    float s = add_lanes(lo, hi);
    for (size_t i = blocks; i < n; ++i) s += a[i] * b[i];
    return s;
}

float lane_sum_squares(const float* a, size_t n) {
    Lanes4 lo = {}, hi = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        Lanes4 a0, a1;
        load4(a0, a + i);
        load4(a1, a + i + 4);
        lo += a0 * a0;
        hi += a1 * a1;
    }
    float s = add_lanes(lo, hi);
    for (size_t i = blocks; i < n; ++i) s += a[i] * a[i];
    return s;
}

float lane_sum_squared_diff(const float* a, const float* b, size_t n) {
    Lanes4 lo = {}, hi = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        Lanes4 a0, a1, b0, b1;
        load4(a0, a + i);
        load4(a1, a + i + 4);
        load4(b0, b + i);
        load4(b1, b + i + 4);
        const Lanes4 d0 = a0 - b0, d1 = a1 - b1;
        lo += d0 * d0;
        hi += d1 * d1;
    }
    float s = add_lanes(lo, hi);
    for (size_t i = blocks; i < n; ++i) {
        const float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

VectorRef make_vector_ref(const float* data, size_t n) {
    const float ss = lane_sum_squares(data, n);
    return {data, n, ss, std::sqrt(ss)};
}

float seq_sum_squares(const float* a, size_t n) {
    float s = 0;
    for (size_t i = 0; i < n; ++i) s += a[i] * a[i];
    return s;
}

float full_distance(const VectorRef& a, const VectorRef& b, DistanceMetric metric) {
    switch (metric) {
        case DistanceMetric::Cosine: {
            if (a.size != b.size || a.size == 0) return 1.0f;
            const float sa = a.sum_squares, sb = b.sum_squares;
            if (!(sa > 0 && std::isfinite(sa) && sb > 0 && std::isfinite(sb))) return 1.0f;
            const float dot = lane_dot(a.data, b.data, a.size);
            if (!std::isfinite(dot)) return 1.0f;
            const float p = a.norm * b.norm;
            if (!(p > 0 && std::isfinite(p))) return 1.0f;
            return 1.0f - std::clamp(dot / p, -1.0f, 1.0f);
        }
        case DistanceMetric::Euclidean: {
            const float s = a.size == b.size ? lane_sum_squared_diff(a.data, b.data, a.size) : FLT_MAX;
            return std::isfinite(s) ? std::sqrt(s) : FLT_MAX;
        }
        case DistanceMetric::DotProduct: {
            const size_t n = std::min(a.size, b.size);
            float s = 0;
            for (size_t i = 0; i < n; ++i) s += a.data[i] * b.data[i];
            return std::isfinite(s) ? -s : FLT_MAX;
        }
    }
    return FLT_MAX;
}

float sq8_distance(const float* a, size_t n, float query_seq_sum_squares, const QuantizedVector8& q,
                   DistanceMetric metric) {
    const size_t c = q.quantized.size();
    const uint8_t* code = q.quantized.data();
    auto x = [&](size_t i) { return q.min_val + static_cast<float>(code[i]) * q.step; };
    switch (metric) {
        case DistanceMetric::Cosine: {
            if (n != c || c == 0) return 1.0f;
            float dot = 0, sx = 0;
            for (size_t i = 0; i < c; ++i) {
                const float xi = x(i);
                dot += a[i] * xi;
                sx += xi * xi;
            }
            const float norm = std::sqrt(sx * query_seq_sum_squares);
            if (!(norm > kTiny)) return 1.0f;
            float r = 1.0f - dot / norm;
            if (r < 0.0f) r = 0.0f;
            if (r > 2.0f) r = 2.0f;
            return nan_to_max(r);
        }
        case DistanceMetric::Euclidean: {
            if (n != c) return std::sqrt(FLT_MAX);
            float s = 0;
            for (size_t i = 0; i < c; ++i) {
                const float d = x(i) - a[i];
                s += d * d;
            }
            return nan_to_max(std::sqrt(s));
        }
        case DistanceMetric::DotProduct: {
            float s = 0;
            if (n == c)
                for (size_t i = 0; i < c; ++i) s += x(i) * a[i];
            return std::isfinite(s) ? -s : FLT_MAX;
        }
    }
    return FLT_MAX;
}

QuantizedVector8 quantize_sq8(const float* v, size_t n) {
    QuantizedVector8 q;
    if (n == 0) return q;
    float lo = v[0], hi = v[0];
    for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    q.min_val = lo;
    q.max_val = hi;
    q.quantized.assign(n, 0);
    const double range = static_cast<double>(hi) - static_cast<double>(lo);
    if (range > static_cast<double>(kTiny)) {
        const double step = range / 255.0;
        // The stored step is the float nearest the double one; range / 255 is always within range.
        q.step = static_cast<float>(step);
        for (size_t i = 0; i < n; ++i) {
            const double code = std::round((static_cast<double>(v[i]) - static_cast<double>(lo)) / step);
            // Only non-finite input (which the index refuses) can give NaN here.
            q.quantized[i] = std::isnan(code) ? 0 : static_cast<uint8_t>(std::clamp(code, 0.0, 255.0));
        }
    } else {
        q.step = 1.0f;
    }
    return q;
}

}  // namespace quorvel
