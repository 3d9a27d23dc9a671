// Distance kernels of the vector index and the SQ8 quantizer. Every result is a 32-bit float,
// smaller meaning nearer; degenerate inputs give fixed values instead of errors.
//
// The summation orders are part of the results: the full-precision Cosine and Euclidean sums run
// in eight lanes (lane j gathers components i with i mod 8 == j over the complete blocks of eight),
// the lanes are then added in lane order and the remaining components one by one; the
// full-precision dot product of DotProduct and every SQ8 sum run in component order. Where the
// processor has fused multiply-add, the Cosine and Euclidean sums take the fused order instead
// (see DistanceKernel), which differs from the eight-lane one by float rounding only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel {

enum class DistanceMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

std::string_view distance_metric_name(DistanceMetric m);

// The SQ8 form of a vector: component i stands for min_val + quantized[i] * step.
struct QuantizedVector8 {
    std::vector<uint8_t> quantized;
    float min_val = 0;
    float max_val = 0;
    float step = 0;

    bool operator==(const QuantizedVector8&) const = default;
};

// Range, step and codes are computed in doubles, so a range near the float limits gives a finite
// step and no NaN reaches the conversion to a code.
QuantizedVector8 quantize_sq8(const float* v, size_t n);
inline QuantizedVector8 quantize_sq8(const std::vector<float>& v) { return quantize_sq8(v.data(), v.size()); }

// The machine code of the full-precision Cosine and Euclidean sums, chosen once per process: the
// fastest the processor runs.
// - Portable and Avx sum in the eight-lane order above, with the same bits.
// - Fma (eight-wide registers) and Avx512 (sixteen-wide) sum in the fused order: sixteen lanes,
//   lane j gathering fma(a_i, b_i, lane) for the components i with i mod 16 == j over the
//   complete blocks of sixteen; the lanes folded pairwise (lane j plus lane j + 8, then j + 4,
//   j + 2, j + 1); the remaining components fused into the sum one by one. The two give the same
//   bits, which differ from the eight-lane ones by float rounding only.
// Within one kernel a distance is the same whether measured alone or four at a time, and whichever
// of its two vectors comes first.
enum class DistanceKernel : uint8_t { Portable, Avx, Fma, Avx512 };

DistanceKernel distance_kernel();
std::string_view distance_kernel_name(DistanceKernel k);
bool distance_kernel_available(DistanceKernel k);
// Makes `k` the kernel of every later distance, when the processor runs it (false otherwise), so
// that tests and benchmarks can compare kernels. Norms measured before stay as they were, which
// moves distances by float rounding only.
bool use_distance_kernel(DistanceKernel k);

// Eight-lane sums (the order described above), whichever kernel is in use.
float lane_dot(const float* a, const float* b, size_t n);
float lane_sum_squares(const float* a, size_t n);
float lane_sum_squared_diff(const float* a, const float* b, size_t n);

// A full-precision vector with its sum of squares (in the kernel's order) and that sum's square root, which
// Cosine reuses (the root of the same float is the same float, so nothing changes but the cost).
struct VectorRef {
    const float* data = nullptr;
    size_t size = 0;
    float sum_squares = 0;
    float norm = 0;
};

VectorRef make_vector_ref(const float* data, size_t n);

// Full-precision distance between two plain vectors.
float full_distance(const VectorRef& a, const VectorRef& b, DistanceMetric metric);
// Four full-precision distances from `a` at once, each equal bit for bit to full_distance(a, b[k]).
void full_distance4(const VectorRef& a, const VectorRef (&b)[4], DistanceMetric metric, float (&out)[4]);
// The same for four vectors of a's length given by their data and norms (the square roots of their
// sums of squares): out[k] equals full_distance(a, make_vector_ref(b[k], a.size)) bit
// for bit. A norm is positive and finite exactly when its sum of squares is, so the sums
// themselves are not needed.
void full_distance4(const VectorRef& a, const float* const (&b)[4], const float (&b_norm)[4], DistanceMetric metric,
                    float (&out)[4]);
inline float full_distance(const std::vector<float>& a, const std::vector<float>& b, DistanceMetric metric) {
    return full_distance(make_vector_ref(a.data(), a.size()), make_vector_ref(b.data(), b.size()), metric);
}

// Distance from a query to an SQ8 form. `query_seq_sum_squares` is the query's sum of squares in
// component order (the SQ8 Cosine needs that order, not the lane order). A NaN result is FLT_MAX.
float sq8_distance(const float* query, size_t n, float query_seq_sum_squares, const QuantizedVector8& q,
                   DistanceMetric metric);
float seq_sum_squares(const float* a, size_t n);

}  // namespace quorvel
