#include "vector/hnsw/distance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace quorvel {

namespace {

// Eight lanes as one vector value: each lane is its own float sum, so the order stays fixed while
// the compiler may use whatever vector width the target has.
typedef float Lanes8 __attribute__((vector_size(32)));

// Loads through an out parameter: returning a 32-byte vector by value would depend on the ABI.
inline void load8(Lanes8& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// Lane sums are added in lane order.
inline float add_lanes(const Lanes8& acc) {
    float s = acc[0];
    for (int j = 1; j < 8; ++j) s += acc[j];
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
    Lanes8 acc = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        Lanes8 va, vb;
        load8(va, a + i);
        load8(vb, b + i);
        acc += va * vb;
    }
    float s = add_lanes(acc);
    for (size_t i = blocks; i < n; ++i) s += a[i] * b[i];
    return s;
}

float lane_sum_squares(const float* a, size_t n) {
    Lanes8 acc = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        Lanes8 v;
        load8(v, a + i);
        acc += v * v;
    }
    float s = add_lanes(acc);
    for (size_t i = blocks; i < n; ++i) s += a[i] * a[i];
    return s;
}

float lane_sum_squared_diff(const float* a, const float* b, size_t n) {
    Lanes8 acc = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        Lanes8 va, vb;
        load8(va, a + i);
        load8(vb, b + i);
        const Lanes8 d = va - vb;
        acc += d * d;
    }
    float s = add_lanes(acc);
    for (size_t i = blocks; i < n; ++i) {
        float d = a[i] - b[i];
        s += d * d;
    }
    return s;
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
            const float p = std::sqrt(sa) * std::sqrt(sb);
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
