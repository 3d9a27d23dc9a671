#include "vector/hnsw/distance.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
#include <immintrin.h>
#define QUORVEL_X86_KERNELS 1
#else
#define QUORVEL_X86_KERNELS 0
#endif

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

namespace {

// Lane j sums term(i) for the components i with i mod 8 == j over the complete blocks of eight;
// `block(i)` gives the four terms of components i..i+3 at once, `one(i)` a single term.
template <typename Block, typename One>
inline float lane_sum(size_t n, Block block, One one) {
    Lanes4 lo = {}, hi = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        lo += block(i);
        hi += block(i + 4);
    }
    float s = add_lanes(lo, hi);
    for (size_t i = blocks; i < n; ++i) s += one(i);
    return s;
}

}  // namespace

float lane_dot(const float* a, const float* b, size_t n) {
    return lane_sum(
        n,
        [&](size_t i) {
            Lanes4 x, y;
            load4(x, a + i);
            load4(y, b + i);
            return x * y;
        },
        [&](size_t i) { return a[i] * b[i]; });
}

float lane_sum_squares(const float* a, size_t n) {
    return lane_sum(
        n,
        [&](size_t i) {
            Lanes4 x;
            load4(x, a + i);
            return x * x;
        },
        [&](size_t i) { return a[i] * a[i]; });
}

float lane_sum_squared_diff(const float* a, const float* b, size_t n) {
    return lane_sum(
        n,
        [&](size_t i) {
            Lanes4 x, y;
            load4(x, a + i);
            load4(y, b + i);
            const Lanes4 d = x - y;
            return d * d;
        },
        [&](size_t i) {
            const float d = a[i] - b[i];
            return d * d;
        });
}

namespace {

// lane_sum over four vectors at once: vector k's lanes are its own accumulators, summed in the
// same order as lane_sum sums them, so each result is bit for bit the single one. Four
// independent chains keep the adder busy where one chain would wait on each addition.
template <typename Block, typename One>
inline void lane_sum4(size_t n, Block block, One one, float (&out)[4]) {
    Lanes4 lo0 = {}, hi0 = {}, lo1 = {}, hi1 = {}, lo2 = {}, hi2 = {}, lo3 = {}, hi3 = {};
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        lo0 += block(0, i);
        hi0 += block(0, i + 4);
        lo1 += block(1, i);
        hi1 += block(1, i + 4);
        lo2 += block(2, i);
        hi2 += block(2, i + 4);
        lo3 += block(3, i);
        hi3 += block(3, i + 4);
    }
    out[0] = add_lanes(lo0, hi0);
    out[1] = add_lanes(lo1, hi1);
    out[2] = add_lanes(lo2, hi2);
    out[3] = add_lanes(lo3, hi3);
    for (int k = 0; k < 4; ++k)
        for (size_t i = blocks; i < n; ++i) out[k] += one(k, i);
}

// Dot products (kind 0) or sums of squared differences (kind 1) of `x` with four vectors, each
// summed in the eight-lane order.
template <int Kind>
void lane_sums4_sse(const float* x, const float* const (&y)[4], size_t n, float (&out)[4]) {
    lane_sum4(
        n,
        [&](int k, size_t i) {
            Lanes4 u, v;
            load4(u, x + i);
            load4(v, y[k] + i);
            if constexpr (Kind == 0) {
                return u * v;
            } else {
                const Lanes4 d = u - v;
                return d * d;
            }
        },
        [&](int k, size_t i) {
            if constexpr (Kind == 0) {
                return x[i] * y[k][i];
            } else {
                const float d = x[i] - y[k][i];
                return d * d;
            }
        },
        out);
}

#if QUORVEL_X86_KERNELS
#define QV_AVX __attribute__((target("avx")))
#define QV_FMA __attribute__((target("avx2,fma")))
#define QV_AVX512 __attribute__((target("avx512f,avx2,fma")))

// The same sums with eight-wide registers where the processor has them: one register holds the
// eight lanes exactly, and multiplications and additions stay separate (no fused multiply-add),
// so every result is bit for bit the four-wide one. The four vectors' lanes are then transposed
// so that the four lane-order additions run side by side, each lane of a four-wide register
// adding one vector's lanes 0 to 7 in turn, and so are the remaining components.
QV_AVX inline __m128 add_lanes4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    __m128 l0 = _mm256_castps256_ps128(a0), l1 = _mm256_castps256_ps128(a1), l2 = _mm256_castps256_ps128(a2),
           l3 = _mm256_castps256_ps128(a3);
    __m128 h0 = _mm256_extractf128_ps(a0, 1), h1 = _mm256_extractf128_ps(a1, 1), h2 = _mm256_extractf128_ps(a2, 1),
           h3 = _mm256_extractf128_ps(a3, 1);
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);  // l_j = lane j of each vector
    _MM_TRANSPOSE4_PS(h0, h1, h2, h3);  // h_j = lane 4 + j
    __m128 s = _mm_add_ps(l0, l1);
    s = _mm_add_ps(s, l2);
    s = _mm_add_ps(s, l3);
    s = _mm_add_ps(s, h0);
    s = _mm_add_ps(s, h1);
    s = _mm_add_ps(s, h2);
    return _mm_add_ps(s, h3);
}

QV_AVX inline __m128 gather4(const float* const (&y)[4], size_t i) {
    return _mm_set_ps(y[3][i], y[2][i], y[1][i], y[0][i]);
}

template <int Kind>
QV_AVX __attribute__((always_inline)) inline void lane_sums4_avx_body(const float* x, const float* const (&y)[4],
                                                                      size_t n, float (&out)[4]) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const size_t blocks = n - n % 8;
    for (size_t i = 0; i < blocks; i += 8) {
        const __m256 u = _mm256_loadu_ps(x + i);
        __m256 v0 = _mm256_loadu_ps(y[0] + i), v1 = _mm256_loadu_ps(y[1] + i), v2 = _mm256_loadu_ps(y[2] + i),
               v3 = _mm256_loadu_ps(y[3] + i);
        if constexpr (Kind == 1) {
            v0 = _mm256_sub_ps(u, v0);
            v1 = _mm256_sub_ps(u, v1);
            v2 = _mm256_sub_ps(u, v2);
            v3 = _mm256_sub_ps(u, v3);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(v0, v0));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(v1, v1));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(v2, v2));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(v3, v3));
        } else {
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(u, v0));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(u, v1));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(u, v2));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(u, v3));
        }
    }
    __m128 s = add_lanes4(a0, a1, a2, a3);
    for (size_t i = blocks; i < n; ++i) {
        const __m128 xi = _mm_set1_ps(x[i]);
        __m128 t = gather4(y, i);
        if constexpr (Kind == 1) {
            t = _mm_sub_ps(xi, t);
            s = _mm_add_ps(s, _mm_mul_ps(t, t));
        } else {
            s = _mm_add_ps(s, _mm_mul_ps(xi, t));
        }
    }
    _mm_storeu_ps(out, s);
}

// At 128 dimensions, the common width, the loop has a known length and unrolls fully.
template <int Kind>
QV_AVX void lane_sums4_avx(const float* x, const float* const (&y)[4], size_t n, float (&out)[4]) {
    if (n == 128) return lane_sums4_avx_body<Kind>(x, y, 128, out);
    lane_sums4_avx_body<Kind>(x, y, n, out);
}

// The fused order: sixteen lanes, lane j gathering fma(a_i, b_i, lane) for the components i with
// i mod 16 == j over the complete blocks of sixteen; the lanes folded pairwise (lane j with lane
// j + 8, then j + 4, j + 2 and j + 1); the remaining components fused into the sum one by one.
// The two fused kernels below (eight-wide and sixteen-wide registers) both sum in exactly this
// order, so they give the same bits.

// Lanes 0-7 already added to lanes 8-15, folded to one sum.
QV_FMA inline float fold8(__m256 u) {
    const __m128 w = _mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1));
    const __m128 z = _mm_add_ps(w, _mm_movehl_ps(w, w));
    return _mm_cvtss_f32(_mm_add_ss(z, _mm_movehdup_ps(z)));
}

// fold8 of four vectors, one per lane of the result: the same additions, transposed.
QV_FMA inline __m128 fold8x4(__m256 u0, __m256 u1, __m256 u2, __m256 u3) {
    __m128 w0 = _mm_add_ps(_mm256_castps256_ps128(u0), _mm256_extractf128_ps(u0, 1));
    __m128 w1 = _mm_add_ps(_mm256_castps256_ps128(u1), _mm256_extractf128_ps(u1, 1));
    __m128 w2 = _mm_add_ps(_mm256_castps256_ps128(u2), _mm256_extractf128_ps(u2, 1));
    __m128 w3 = _mm_add_ps(_mm256_castps256_ps128(u3), _mm256_extractf128_ps(u3, 1));
    _MM_TRANSPOSE4_PS(w0, w1, w2, w3);  // w_j = the j-th partial sum of each vector
    return _mm_add_ps(_mm_add_ps(w0, w2), _mm_add_ps(w1, w3));
}

QV_FMA inline float fma1(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// The remaining components of one sum (Kind 0: products, 1: squared differences).
template <int Kind>
QV_FMA inline float fused_tail(const float* a, const float* b, size_t from, size_t n, float s) {
    for (size_t i = from; i < n; ++i) {
        if constexpr (Kind == 1) {
            const float d = a[i] - b[i];
            s = fma1(d, d, s);
        } else {
            s = fma1(a[i], b[i], s);
        }
    }
    return s;
}

template <int Kind>
QV_FMA inline void fused_tail4(const float* x, const float* const (&y)[4], size_t from, size_t n, __m128 s,
                               float (&out)[4]) {
    for (size_t i = from; i < n; ++i) {
        const __m128 xi = _mm_set1_ps(x[i]);
        __m128 t = gather4(y, i);
        if constexpr (Kind == 1) {
            t = _mm_sub_ps(xi, t);
            s = _mm_fmadd_ps(t, t, s);
        } else {
            s = _mm_fmadd_ps(xi, t, s);
        }
    }
    _mm_storeu_ps(out, s);
}

// One block's term fused into a lane accumulator.
template <int Kind>
QV_FMA inline __m256 fused_step(__m256 acc, __m256 u, __m256 v) {
    if constexpr (Kind == 1) {
        const __m256 d = _mm256_sub_ps(u, v);
        return _mm256_fmadd_ps(d, d, acc);
    } else {
        return _mm256_fmadd_ps(u, v, acc);
    }
}

template <int Kind>
QV_AVX512 inline __m512 fused_step(__m512 acc, __m512 u, __m512 v) {
    if constexpr (Kind == 1) {
        const __m512 d = _mm512_sub_ps(u, v);
        return _mm512_fmadd_ps(d, d, acc);
    } else {
        return _mm512_fmadd_ps(u, v, acc);
    }
}

template <int Kind>
QV_FMA float fused_sum_fma(const float* a, const float* b, size_t n) {
    __m256 lo = _mm256_setzero_ps(), hi = lo;
    const size_t blocks = n - n % 16;
    for (size_t i = 0; i < blocks; i += 16) {
        lo = fused_step<Kind>(lo, _mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        hi = fused_step<Kind>(hi, _mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    }
    return fused_tail<Kind>(a, b, blocks, n, fold8(_mm256_add_ps(lo, hi)));
}

// Eight chains of eight-wide fused multiply-adds (two per vector) keep both multiply-add units busy.
template <int Kind>
QV_FMA __attribute__((always_inline)) inline void fused_sums4_fma_body(const float* x, const float* const (&y)[4],
                                                                       size_t n, float (&out)[4]) {
    __m256 lo0 = _mm256_setzero_ps(), lo1 = lo0, lo2 = lo0, lo3 = lo0, hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
    const size_t blocks = n - n % 16;
    for (size_t i = 0; i < blocks; i += 16) {
        const __m256 u = _mm256_loadu_ps(x + i), w = _mm256_loadu_ps(x + i + 8);
        lo0 = fused_step<Kind>(lo0, u, _mm256_loadu_ps(y[0] + i));
        lo1 = fused_step<Kind>(lo1, u, _mm256_loadu_ps(y[1] + i));
        lo2 = fused_step<Kind>(lo2, u, _mm256_loadu_ps(y[2] + i));
        lo3 = fused_step<Kind>(lo3, u, _mm256_loadu_ps(y[3] + i));
        hi0 = fused_step<Kind>(hi0, w, _mm256_loadu_ps(y[0] + i + 8));
        hi1 = fused_step<Kind>(hi1, w, _mm256_loadu_ps(y[1] + i + 8));
        hi2 = fused_step<Kind>(hi2, w, _mm256_loadu_ps(y[2] + i + 8));
        hi3 = fused_step<Kind>(hi3, w, _mm256_loadu_ps(y[3] + i + 8));
    }
    const __m128 s = fold8x4(_mm256_add_ps(lo0, hi0), _mm256_add_ps(lo1, hi1), _mm256_add_ps(lo2, hi2),
                             _mm256_add_ps(lo3, hi3));
    fused_tail4<Kind>(x, y, blocks, n, s, out);
}

template <int Kind>
QV_FMA void fused_sums4_fma(const float* x, const float* const (&y)[4], size_t n, float (&out)[4]) {
    if (n == 128) return fused_sums4_fma_body<Kind>(x, y, 128, out);
    fused_sums4_fma_body<Kind>(x, y, n, out);
}

// A sixteen-wide register's lanes 0-7 plus its lanes 8-15. (The halves are taken by a shuffle: the
// compiler's extract intrinsics set off false uninitialized-value warnings.)
QV_AVX512 inline __m256 add_halves(__m512 v) {
    typedef float Lanes16 __attribute__((vector_size(64)));
    const Lanes16 f = (Lanes16)v;
    const __m256 lo = (__m256)__builtin_shufflevector(f, f, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 hi = (__m256)__builtin_shufflevector(f, f, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_add_ps(lo, hi);
}

template <int Kind>
QV_AVX512 float fused_sum_avx512(const float* a, const float* b, size_t n) {
    __m512 acc = _mm512_setzero_ps();
    const size_t blocks = n - n % 16;
    for (size_t i = 0; i < blocks; i += 16) acc = fused_step<Kind>(acc, _mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    return fused_tail<Kind>(a, b, blocks, n, fold8(add_halves(acc)));
}

template <int Kind>
QV_AVX512 __attribute__((always_inline)) inline void fused_sums4_avx512_body(const float* x,
                                                                             const float* const (&y)[4], size_t n,
                                                                             float (&out)[4]) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const size_t blocks = n - n % 16;
    for (size_t i = 0; i < blocks; i += 16) {
        const __m512 u = _mm512_loadu_ps(x + i);
        a0 = fused_step<Kind>(a0, u, _mm512_loadu_ps(y[0] + i));
        a1 = fused_step<Kind>(a1, u, _mm512_loadu_ps(y[1] + i));
        a2 = fused_step<Kind>(a2, u, _mm512_loadu_ps(y[2] + i));
        a3 = fused_step<Kind>(a3, u, _mm512_loadu_ps(y[3] + i));
    }
    const __m128 s = fold8x4(add_halves(a0), add_halves(a1), add_halves(a2), add_halves(a3));
    fused_tail4<Kind>(x, y, blocks, n, s, out);
}

template <int Kind>
QV_AVX512 void fused_sums4_avx512(const float* x, const float* const (&y)[4], size_t n, float (&out)[4]) {
    if (n == 128) return fused_sums4_avx512_body<Kind>(x, y, 128, out);
    fused_sums4_avx512_body<Kind>(x, y, n, out);
}
// A unity build goes on into other files.
#undef QV_AVX
#undef QV_FMA
#undef QV_AVX512
#endif

// The sums a distance needs, as one implementation of them computes them. Every distance of a
// process goes through one of these, so that a distance measured four at a time and one measured
// alone still agree bit for bit.
struct Kernel {
    DistanceKernel kind;
    bool (*available)();
    float (*dot)(const float* a, const float* b, size_t n);
    float (*sum_squared_diff)(const float* a, const float* b, size_t n);
    void (*dot4)(const float* x, const float* const (&y)[4], size_t n, float (&out)[4]);
    void (*sum_squared_diff4)(const float* x, const float* const (&y)[4], size_t n, float (&out)[4]);
};

bool runs_everywhere() { return true; }

#if QUORVEL_X86_KERNELS
bool cpu_has_avx() {
    __builtin_cpu_init();  // the first distance may come from another file's static initializer
    return __builtin_cpu_supports("avx");
}
bool cpu_has_fma() { return cpu_has_avx() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool cpu_has_avx512() { return cpu_has_fma() && __builtin_cpu_supports("avx512f"); }
#endif

// Fastest last.
constexpr Kernel kKernels[] = {
    {DistanceKernel::Portable, runs_everywhere, lane_dot, lane_sum_squared_diff, lane_sums4_sse<0>, lane_sums4_sse<1>},
#if QUORVEL_X86_KERNELS
    {DistanceKernel::Avx, cpu_has_avx, lane_dot, lane_sum_squared_diff, lane_sums4_avx<0>, lane_sums4_avx<1>},
    {DistanceKernel::Fma, cpu_has_fma, fused_sum_fma<0>, fused_sum_fma<1>, fused_sums4_fma<0>, fused_sums4_fma<1>},
    {DistanceKernel::Avx512, cpu_has_avx512, fused_sum_avx512<0>, fused_sum_avx512<1>, fused_sums4_avx512<0>,
     fused_sums4_avx512<1>},
#endif
};

const Kernel* find_kernel(DistanceKernel kind) {
    for (const Kernel& k : kKernels)
        if (k.kind == kind) return &k;
    return nullptr;
}

// Chosen on first use; a race between two first uses stores the same choice twice.
std::atomic<const Kernel*> active_kernel{nullptr};

const Kernel& kernel() {
    const Kernel* k = active_kernel.load(std::memory_order_relaxed);
    if (__builtin_expect(k == nullptr, 0)) {
        for (const Kernel& c : kKernels)
            if (c.available()) k = &c;
        active_kernel.store(k, std::memory_order_relaxed);
    }
    return *k;
}

inline float cosine_from_dot(const VectorRef& a, const VectorRef& b, float dot) {
    if (!std::isfinite(dot)) return 1.0f;
    const float p = a.norm * b.norm;
    if (!(p > 0 && std::isfinite(p))) return 1.0f;
    return 1.0f - std::clamp(dot / p, -1.0f, 1.0f);
}

inline bool cosine_norms_usable(const VectorRef& a, const VectorRef& b) {
    const float sa = a.sum_squares, sb = b.sum_squares;
    return sa > 0 && std::isfinite(sa) && sb > 0 && std::isfinite(sb);
}

typedef int32_t Mask4 __attribute__((vector_size(16)));

inline Lanes4 select4(Mask4 m, Lanes4 a, Lanes4 b) { return (Lanes4)((m & (Mask4)a) | (~m & (Mask4)b)); }
inline Mask4 finite4(Lanes4 x) { return ((Mask4)x & 0x7fffffff) < 0x7f800000; }

// Four Cosine results from their dot products: the single formula on each, its checks as masks
// and its steps four-wide (the same float operations, so the same bits), so the four divisions
// run as one.
inline void cosine4(const VectorRef& a, const float (&sb)[4], const float (&nb)[4], const float (&dot)[4],
                    float (&out)[4]) {
    const bool a_ok = a.sum_squares > 0 && std::isfinite(a.sum_squares);
    Lanes4 s, n, d;
    load4(s, sb);
    load4(n, nb);
    load4(d, dot);
    const Lanes4 zero = {0, 0, 0, 0}, one = {1, 1, 1, 1}, minus_one = {-1, -1, -1, -1};
    const Lanes4 an = {a.norm, a.norm, a.norm, a.norm};
    const Lanes4 p = an * n;
    Mask4 ok = (s > zero) & finite4(s) & finite4(d) & (p > zero) & finite4(p);
    if (!a_ok) ok = Mask4{0, 0, 0, 0};
    // std::clamp(q, -1, 1): below the low bound, else above the high one, else q (a NaN stays).
    const Lanes4 q = d / select4(ok, p, one);
    Lanes4 c = select4(q < minus_one, minus_one, q);
    c = select4(one < c, one, c);
    const Lanes4 r = select4(ok, one - c, one);
    std::memcpy(out, &r, sizeof r);
}

// Four Cosine distances from `a` to rows of its length (more than none) with their sums of squares
// and norms.
void cosine_rows4(const VectorRef& a, const float* const (&y)[4], const float (&sum_squares)[4],
                  const float (&norm)[4], float (&out)[4]) {
    float dot[4];
    kernel().dot4(a.data, y, a.size, dot);
    cosine4(a, sum_squares, norm, dot, out);
}

}  // namespace

std::string_view distance_kernel_name(DistanceKernel k) {
    switch (k) {
        case DistanceKernel::Portable: return "portable";
        case DistanceKernel::Avx: return "avx";
        case DistanceKernel::Fma: return "avx2+fma";
        case DistanceKernel::Avx512: return "avx512f+fma";
    }
    return "portable";
}

bool distance_kernel_available(DistanceKernel k) {
    const Kernel* found = find_kernel(k);
    return found && found->available();
}

DistanceKernel distance_kernel() { return kernel().kind; }

bool use_distance_kernel(DistanceKernel k) {
    const Kernel* found = find_kernel(k);
    if (!found || !found->available()) return false;
    active_kernel.store(found, std::memory_order_relaxed);
    return true;
}

VectorRef make_vector_ref(const float* data, size_t n) {
    const float ss = kernel().dot(data, data, n);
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
            if (!cosine_norms_usable(a, b)) return 1.0f;
            return cosine_from_dot(a, b, kernel().dot(a.data, b.data, a.size));
        }
        case DistanceMetric::Euclidean: {
            const float s = a.size == b.size ? kernel().sum_squared_diff(a.data, b.data, a.size) : FLT_MAX;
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

void full_distance4(const VectorRef& a, const VectorRef (&b)[4], DistanceMetric metric, float (&out)[4]) {
    const size_t n = a.size;
    if (n == 0 || b[0].size != n || b[1].size != n || b[2].size != n || b[3].size != n) {
        for (int k = 0; k < 4; ++k) out[k] = full_distance(a, b[k], metric);
        return;
    }
    const float* const x = a.data;
    const float* const y[4] = {b[0].data, b[1].data, b[2].data, b[3].data};
    switch (metric) {
        case DistanceMetric::Cosine: {
            const float sb[4] = {b[0].sum_squares, b[1].sum_squares, b[2].sum_squares, b[3].sum_squares};
            const float nb[4] = {b[0].norm, b[1].norm, b[2].norm, b[3].norm};
            cosine_rows4(a, y, sb, nb, out);
            return;
        }
        case DistanceMetric::Euclidean: {
            float sum[4];
            kernel().sum_squared_diff4(x, y, n, sum);
            for (int k = 0; k < 4; ++k) out[k] = std::isfinite(sum[k]) ? std::sqrt(sum[k]) : FLT_MAX;
            return;
        }
        case DistanceMetric::DotProduct: {
            // Component order: four sequential sums side by side.
            float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (size_t i = 0; i < n; ++i) {
                s0 += x[i] * y[0][i];
                s1 += x[i] * y[1][i];
                s2 += x[i] * y[2][i];
                s3 += x[i] * y[3][i];
            }
            const float sum[4] = {s0, s1, s2, s3};
            for (int k = 0; k < 4; ++k) out[k] = std::isfinite(sum[k]) ? -sum[k] : FLT_MAX;
            return;
        }
    }
    for (int k = 0; k < 4; ++k) out[k] = FLT_MAX;
}

void full_distance4(const VectorRef& a, const float* const (&b)[4], const float (&b_norm)[4], DistanceMetric metric,
                    float (&out)[4]) {
    const size_t n = a.size;
    // The norm stands in for the sum of squares too: it is read only by the positive-and-finite
    // check, which gives the same answer on either.
    if (metric == DistanceMetric::Cosine && n > 0) return cosine_rows4(a, b, b_norm, b_norm, out);
    const VectorRef refs[4] = {{b[0], n, b_norm[0], b_norm[0]},
                               {b[1], n, b_norm[1], b_norm[1]},
                               {b[2], n, b_norm[2], b_norm[2]},
                               {b[3], n, b_norm[3], b_norm[3]}};
    full_distance4(a, refs, metric, out);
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
