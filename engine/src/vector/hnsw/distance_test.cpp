#include "vector/hnsw/distance.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace quorvel {
namespace {

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kSqrtFltMax = from_bits(0x5F7FFFFF);

constexpr DistanceKernel kAllKernels[] = {DistanceKernel::Portable, DistanceKernel::Avx, DistanceKernel::Fma,
                                          DistanceKernel::Avx512};

std::vector<DistanceKernel> available_kernels() {
    std::vector<DistanceKernel> out;
    for (DistanceKernel k : kAllKernels)
        if (distance_kernel_available(k)) out.push_back(k);
    return out;
}

bool fused(DistanceKernel k) { return k == DistanceKernel::Fma || k == DistanceKernel::Avx512; }

// Makes a kernel the one in use for a scope, and the previous one again after it.
class KernelScope {
public:
    explicit KernelScope(DistanceKernel k) : saved_(distance_kernel()) { EXPECT_TRUE(use_distance_kernel(k)); }
    ~KernelScope() { use_distance_kernel(saved_); }
    KernelScope(const KernelScope&) = delete;
    KernelScope& operator=(const KernelScope&) = delete;

private:
    DistanceKernel saved_;
};

struct KernelCase {
    const char* name;
    DistanceMetric metric;
    std::vector<float> a, b;
    float expected;
};

TEST(DistanceKernel, FullPrecisionFixedResults) {
    const KernelCase cases[] = {
        {"cosine same direction", DistanceMetric::Cosine, {1, 0}, {2, 0}, 0.0f},
        {"cosine opposite", DistanceMetric::Cosine, {1, 0}, {-3, 0}, 2.0f},
        {"cosine orthogonal", DistanceMetric::Cosine, {1, 0}, {0, 5}, 1.0f},
        {"cosine zero vector", DistanceMetric::Cosine, {1, 2}, {0, 0}, 1.0f},
        {"cosine mismatched", DistanceMetric::Cosine, {1, 2}, {1, 2, 3}, 1.0f},
        {"cosine empty", DistanceMetric::Cosine, {}, {}, 1.0f},
        {"cosine infinite", DistanceMetric::Cosine, {1, kInf}, {1, 1}, 1.0f},
        {"cosine NaN", DistanceMetric::Cosine, {1, kNaN}, {1, 1}, 1.0f},
        {"cosine overflowing norm", DistanceMetric::Cosine, {3e38f, 3e38f}, {1, 1}, 1.0f},
        {"euclidean", DistanceMetric::Euclidean, {0, 0}, {3, 4}, 5.0f},
        {"euclidean mismatched", DistanceMetric::Euclidean, {1}, {1, 2}, kSqrtFltMax},
        {"euclidean empty", DistanceMetric::Euclidean, {}, {}, 0.0f},
        {"euclidean overflow", DistanceMetric::Euclidean, {-3e38f}, {3e38f}, FLT_MAX},
        {"euclidean NaN", DistanceMetric::Euclidean, {kNaN}, {1}, FLT_MAX},
        {"dot", DistanceMetric::DotProduct, {1, 2}, {3, 4}, -11.0f},
        {"dot mismatched uses the shorter", DistanceMetric::DotProduct, {1, 2, 100}, {3, 4}, -11.0f},
        {"dot empty", DistanceMetric::DotProduct, {}, {1, 2}, -0.0f},
        {"dot infinite", DistanceMetric::DotProduct, {kInf}, {1}, FLT_MAX},
        {"dot overflow", DistanceMetric::DotProduct, {3e38f, 3e38f}, {1, 1}, FLT_MAX},
    };
    for (DistanceKernel kernel : available_kernels()) {
        const KernelScope scope(kernel);
        for (const auto& c : cases) {
            EXPECT_EQ(bits(full_distance(c.a, c.b, c.metric)), bits(c.expected))
                << c.name << " " << distance_kernel_name(kernel);
        }
    }
    EXPECT_EQ(bits(kSqrtFltMax), bits(std::sqrt(FLT_MAX)));
    // A vector against itself: zero up to rounding.
    std::vector<float> v = {0.3f, -1.7f, 2.2f, 9.1f, 0.01f, 4, 5, 6, 7, 8, 9};
    EXPECT_NEAR(full_distance(v, v, DistanceMetric::Cosine), 0.0f, 1e-6f);
}

QuantizedVector8 sq8(std::vector<uint8_t> codes, float min_val, float max_val, float step) {
    return QuantizedVector8{std::move(codes), min_val, max_val, step};
}

float sq8_dist(const std::vector<float>& a, const QuantizedVector8& q, DistanceMetric m) {
    return sq8_distance(a.data(), a.size(), seq_sum_squares(a.data(), a.size()), q, m);
}

TEST(DistanceKernel, Sq8FixedResults) {
    // Codes 0 and 2 with min -1 and step 1 stand for (-1, 1).
    const QuantizedVector8 q = sq8({0, 2}, -1, 1, 1);
    const QuantizedVector8 empty = sq8({}, 0, 0, 0);
    // Decodes to +inf: min FLT_MAX plus one step of FLT_MAX.
    const QuantizedVector8 huge = sq8({1, 1}, FLT_MAX, FLT_MAX, FLT_MAX);
    struct Case {
        const char* name;
        DistanceMetric metric;
        std::vector<float> a;
        const QuantizedVector8* q;
        float expected;
    };
    const Case cases[] = {
        {"cosine same", DistanceMetric::Cosine, {-2, 2}, &q, 0.0f},
        {"cosine opposite", DistanceMetric::Cosine, {1, -1}, &q, 2.0f},
        {"cosine zero query", DistanceMetric::Cosine, {0, 0}, &q, 1.0f},
        {"cosine mismatched", DistanceMetric::Cosine, {1}, &q, 1.0f},
        {"cosine empty", DistanceMetric::Cosine, {}, &empty, 1.0f},
        {"cosine NaN formula", DistanceMetric::Cosine, {1, 1}, &huge, FLT_MAX},
        {"euclidean", DistanceMetric::Euclidean, {2, 5}, &q, 5.0f},
        {"euclidean mismatched", DistanceMetric::Euclidean, {1}, &q, kSqrtFltMax},
        {"euclidean empty", DistanceMetric::Euclidean, {}, &empty, 0.0f},
        {"euclidean unguarded infinity", DistanceMetric::Euclidean, {1, 1}, &huge, kInf},
        {"dot", DistanceMetric::DotProduct, {3, 4}, &q, -1.0f},
        {"dot mismatched", DistanceMetric::DotProduct, {3}, &q, -0.0f},
        {"dot empty", DistanceMetric::DotProduct, {}, &empty, -0.0f},
        {"dot infinite", DistanceMetric::DotProduct, {1, 1}, &huge, FLT_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(sq8_dist(c.a, *c.q, c.metric)), bits(c.expected)) << c.name;
    }
}

// Reference sums written out lane by lane: lanes over the complete blocks of eight, added in lane
// order, then the rest one by one.
template <typename Term>
float reference_lane_sum(size_t n, Term term) {
    float lanes[8] = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; ++i) lanes[i % 8] += term(i);
    float s = lanes[0];
    for (int j = 1; j < 8; ++j) s += lanes[j];
    for (size_t i = blocks; i < n; ++i) s += term(i);
    return s;
}

// The fused order written out the same way: sixteen lanes of fused products over the complete
// blocks of sixteen, folded pairwise (lane j plus lane j + 8, then j + 4, j + 2, j + 1), then the
// rest fused one by one.
template <typename X, typename Y>
float reference_fused_sum(size_t n, X x, Y y) {
    float lanes[16] = {};
    const size_t blocks = n - n % 16;
    for (size_t i = 0; i < blocks; ++i) lanes[i % 16] = std::fma(x(i), y(i), lanes[i % 16]);
    for (int width = 8; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j) lanes[j] += lanes[j + width];
    float s = lanes[0];
    for (size_t i = blocks; i < n; ++i) s = std::fma(x(i), y(i), s);
    return s;
}

// Unless something chooses otherwise, distances run on the fastest kernel the processor has.
TEST(DistanceKernel, FastestKernelIsInUse) { EXPECT_EQ(distance_kernel(), available_kernels().back()); }

// Each kernel sums in its own order exactly: the eight-lane one, or the fused one.
TEST(DistanceKernel, SummationOrderBitForBit) {
    for (DistanceKernel kernel : available_kernels()) {
        SCOPED_TRACE(distance_kernel_name(kernel));
        const KernelScope scope(kernel);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
        std::uniform_int_distribution<int> expo(-12, 12);
        int differs_from_other_order = 0;
        for (size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 64u, 131u}) {
            for (int round = 0; round < 20; ++round) {
                std::vector<float> a(n), b(n);
                for (size_t i = 0; i < n; ++i) {
                    a[i] = std::ldexp(mant(rng), expo(rng));
                    b[i] = std::ldexp(mant(rng), expo(rng));
                }
                auto ai = [&](size_t i) { return a[i]; };
                auto bi = [&](size_t i) { return b[i]; };
                auto di = [&](size_t i) { return a[i] - b[i]; };
                auto eight = [&](auto x, auto y) { return reference_lane_sum(n, [&](size_t i) { return x(i) * y(i); }); };
                auto sum = [&](auto x, auto y) { return fused(kernel) ? reference_fused_sum(n, x, y) : eight(x, y); };
                // The eight-lane functions keep their order whichever kernel is in use.
                ASSERT_EQ(bits(lane_dot(a.data(), b.data(), n)), bits(eight(ai, bi)));
                ASSERT_EQ(bits(lane_sum_squares(a.data(), n)), bits(eight(ai, ai)));
                ASSERT_EQ(bits(lane_sum_squared_diff(a.data(), b.data(), n)), bits(eight(di, di)));

                const float dot = sum(ai, bi), sa = sum(ai, ai), sb = sum(bi, bi), sd = sum(di, di);
                ASSERT_EQ(bits(make_vector_ref(a.data(), n).sum_squares), bits(sa));
                const float cosine = 1.0f - std::clamp(dot / (std::sqrt(sa) * std::sqrt(sb)), -1.0f, 1.0f);
                ASSERT_EQ(bits(full_distance(a, b, DistanceMetric::Cosine)), bits(cosine));
                ASSERT_EQ(bits(full_distance(a, b, DistanceMetric::Euclidean)), bits(std::sqrt(sd)));
                float seq = 0;
                for (size_t i = 0; i < n; ++i) seq += a[i] * b[i];
                ASSERT_EQ(bits(full_distance(a, b, DistanceMetric::DotProduct)), bits(-seq));
                // The other order: component order for the eight-lane kernels, eight lanes for the
                // fused ones.
                const float other = fused(kernel) ? eight(ai, bi) : seq;
                if (bits(other) != bits(dot)) ++differs_from_other_order;
            }
        }
        // The data must be able to tell the orders apart, or the test would show nothing.
        EXPECT_GT(differs_from_other_order, 10);
    }
}

// The four-at-once kernel must give each distance exactly as the single one does, including the
// fixed results for zero, non-finite and mismatched vectors, and whether the base stands first or
// second (the index relies on that symmetry), under every kernel.
void four_at_once_equals_single(DistanceKernel kernel) {
    SCOPED_TRACE(distance_kernel_name(kernel));
    const KernelScope scope(kernel);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-12, 12);
    auto random_vector = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = std::ldexp(mant(rng), expo(rng));
        return v;
    };
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 128u, 131u, 769u}) {
            for (int round = 0; round < 10; ++round) {
                std::vector<float> a = random_vector(n);
                std::vector<std::vector<float>> b = {random_vector(n), random_vector(n), random_vector(n),
                                                     random_vector(n)};
                if (round == 5) a.assign(n, 0.0f);  // a base without a direction
                if (round == 6) {
                    // Quotients at and beyond the clamp: parallel, opposite, and a product of
                    // norms so small that the quotient overflows.
                    for (size_t i = 0; i < n; ++i) {
                        b[0][i] = a[i] * 3.0f;
                        b[1][i] = -a[i];
                        b[2][i] = std::ldexp(a[i], -140);
                    }
                }
                if (round == 1 && n > 0) b[1].assign(n, 0.0f);
                if (round == 2 && n > 0) b[2][n / 2] = kInf;
                if (round == 3 && n > 0) b[3][0] = kNaN;
                if (round == 4) b[0].push_back(1.0f);  // one of another length
                VectorRef refs[4];
                for (int k = 0; k < 4; ++k) refs[k] = make_vector_ref(b[k].data(), b[k].size());
                const VectorRef base = make_vector_ref(a.data(), a.size());
                float out[4];
                full_distance4(base, refs, metric, out);
                for (int k = 0; k < 4; ++k) {
                    SCOPED_TRACE(testing::Message() << distance_metric_name(metric) << " n=" << n << " round=" << round
                                                    << " k=" << k);
                    ASSERT_EQ(bits(out[k]), bits(full_distance(base, refs[k], metric)));
                    ASSERT_EQ(bits(out[k]), bits(full_distance(refs[k], base, metric)));
                }
                // Vectors given by data and norm alone.
                if (round == 4) continue;
                const float* plain[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
                const float norms[4] = {refs[0].norm, refs[1].norm, refs[2].norm, refs[3].norm};
                float out_plain[4];
                full_distance4(base, plain, norms, metric, out_plain);
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(bits(out_plain[k]), bits(out[k]))
                        << distance_metric_name(metric) << " plain n=" << n << " round=" << round << " k=" << k;
            }
        }
    }
}

TEST(DistanceKernel, FourAtOnceEqualsSingleBitForBit) {
    for (DistanceKernel kernel : available_kernels()) four_at_once_equals_single(kernel);
}

// Every kernel the processor runs agrees with the portable one within float rounding, alone and
// four at a time, at widths that leave every length of remainder; the component-order DotProduct
// is the same everywhere. A sum of m terms taken in any order along chains of at most L additions
// is within L * u * (sum of |terms|) of the exact one (u = 2^-24), so two orders are within twice
// that; a missed or doubled component would be off by a whole term.
TEST(DistanceKernel, KernelsAgreeWithPortableWithinRounding) {
    const float u = std::ldexp(1.0f, -24);
    std::mt19937 rng(13);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 127u, 128u, 768u, 769u}) {
        std::vector<std::vector<float>> v(5, std::vector<float>(n));
        for (auto& x : v)
            for (float& c : x) c = g(rng);
        const float* rows[4] = {v[1].data(), v[2].data(), v[3].data(), v[4].data()};
        // Longest chain of either order: a lane's blocks, the lane folds and the remainder.
        const float chain = static_cast<float>(n / 8 + 16);
        for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
            float want[4];
            {
                const KernelScope scope(DistanceKernel::Portable);
                for (int k = 0; k < 4; ++k) want[k] = full_distance(v[0], v[k + 1], metric);
            }
            for (DistanceKernel kernel : available_kernels()) {
                const KernelScope scope(kernel);
                const VectorRef base = make_vector_ref(v[0].data(), n);
                float norms[4], four[4];
                for (int k = 0; k < 4; ++k) norms[k] = make_vector_ref(rows[k], n).norm;
                full_distance4(base, rows, norms, metric, four);
                for (int k = 0; k < 4; ++k) {
                    SCOPED_TRACE(testing::Message() << distance_kernel_name(kernel) << " "
                                                    << distance_metric_name(metric) << " n=" << n << " k=" << k);
                    const float got = full_distance(v[0], v[k + 1], metric);
                    ASSERT_EQ(bits(four[k]), bits(got));
                    if (metric == DistanceMetric::DotProduct || !fused(kernel)) {
                        ASSERT_EQ(bits(got), bits(want[k]));
                        continue;
                    }
                    float tolerance;
                    if (metric == DistanceMetric::Cosine) {
                        // The dot product's error over |a| |b| (at most its terms' |a_i b_i| sum
                        // over |a| |b|, which is at most 1), the norms' and a few roundings more.
                        tolerance = (4 * chain + 8) * u;
                    } else {
                        // Every term is positive: a relative error of the sum, halved by the root.
                        tolerance = (2 * chain + 4) * u * want[k];
                    }
                    EXPECT_NEAR(got, want[k], tolerance);
                }
            }
        }
    }
}

TEST(Quantize, EdgeVectors) {
    struct Case {
        const char* name;
        std::vector<float> v;
        std::vector<uint8_t> codes;
        float min_val, max_val, step;
    };
    const Case cases[] = {
        {"empty", {}, {}, 0, 0, 0},
        {"constant", {2.5f, 2.5f, 2.5f}, {0, 0, 0}, 2.5f, 2.5f, 1.0f},
        {"range below 1e-9", {0, 1e-10f}, {0, 0}, 0, 1e-10f, 1.0f},
        {"zero and one", {0, 1}, {0, 255}, 0, 1, 1.0f / 255},
        {"two-valued", {-3, 5, -3, 5}, {0, 255, 0, 255}, -3, 5, static_cast<float>(8.0 / 255)},
        {"middle rounds to nearest", {0, 255, 100.4f, 100.6f}, {0, 255, 100, 101}, 0, 255, 1.0f},
        {"extreme", {-FLT_MAX, FLT_MAX}, {0, 255}, -FLT_MAX, FLT_MAX,
         static_cast<float>(2.0 * static_cast<double>(FLT_MAX) / 255)},
    };
    for (const auto& c : cases) {
        const QuantizedVector8 q = quantize_sq8(c.v);
        EXPECT_EQ(q.quantized, c.codes) << c.name;
        EXPECT_EQ(bits(q.min_val), bits(c.min_val)) << c.name;
        EXPECT_EQ(bits(q.max_val), bits(c.max_val)) << c.name;
        EXPECT_EQ(bits(q.step), bits(c.step)) << c.name;
    }
    // The extreme range would overflow a float step; its SQ8 form still measures finite distances.
    const QuantizedVector8 q = quantize_sq8({-FLT_MAX, FLT_MAX, 0.0f});
    EXPECT_TRUE(std::isfinite(q.step));
    EXPECT_TRUE(q.quantized[2] == 127 || q.quantized[2] == 128);
    std::vector<float> query = {1, 1, 1};
    EXPECT_TRUE(std::isfinite(sq8_dist(query, q, DistanceMetric::Cosine)));
}

}  // namespace
}  // namespace quorvel
