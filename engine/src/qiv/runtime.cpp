/*
 * Builds a fixed table of values with one row per token id from a hash of each flat index, plus an
 * identity projection and a zero bias. embed averages the ids' rows, applies projection and bias,
 * and scales the result to unit length. softmax turns scores into probabilities at the object's
 * temperature.
 */
#include "qiv/runtime.h"

#include <cmath>
#include <limits>

namespace quorvel::qiv {

float qiv_table_value(uint64_t flat_index) {
    const uint64_t h = flat_index * 0x9E3779B97F4A7C15ull + 0xBF58476D1CE4E5B9ull;
    // Only the top 32 bits of the hash are kept. Scaling by 2^-32 gives [0, 1), and centring then
    // multiplying by 0.2 gives [-0.1, 0.1): top bits 0 give -0.1, and top bits 2^31 give 0.
    const float u = static_cast<float>(static_cast<uint32_t>(h >> 32));
    const float scaled = u * 0x1p-32f;
    const float centred = scaled - 0.5f;
    return centred * 0.2f;
}

QivRuntime::QivRuntime(uint64_t dim_, uint64_t vocab_size_) : dim(dim_), vocab_size(vocab_size_) {
    embeddings.resize(dim * vocab_size);
    for (uint64_t i = 0; i < embeddings.size(); ++i) embeddings[i] = qiv_table_value(i);
    projection.assign(dim * dim, 0.0f);
    for (uint64_t i = 0; i < dim; ++i) projection[i * dim + i] = 1.0f;
    bias.assign(dim, 0.0f);
}

std::vector<float> QivRuntime::embed(const std::vector<uint32_t>& token_ids) const {
    std::vector<float> acc(dim, 0.0f);
    if (token_ids.empty() || vocab_size == 0) return acc;
    uint64_t count = 0;
    for (uint32_t id : token_ids) {
        // Ids past the table wrap around: with vocab_size 532, id 540 reads row 8.
        const uint64_t row = id % vocab_size;
        const float* src = &embeddings[row * dim];
        for (uint64_t k = 0; k < dim; ++k) acc[k] += src[k];
        ++count;
    }
    const float n = static_cast<float>(count);
    for (float& a : acc) a /= n;
    std::vector<float> out(dim);
    for (uint64_t i = 0; i < dim; ++i) {
        float v = bias[i];
        const float* prow = &projection[i * dim];
        for (uint64_t k = 0; k < dim; ++k) v += acc[k] * prow[k];
        out[i] = v;
    }
    float sum_sq = 0.0f;
    for (float v : out) sum_sq += v * v;
    const float norm = std::sqrt(sum_sq);
    if (norm > 1e-12f)
        for (float& v : out) v /= norm;
    return out;
}

std::vector<float> QivRuntime::softmax(const std::vector<float>& scores) const {
    std::vector<float> out;
    if (scores.empty()) return out;
    const float t = temperature > 0.01f ? temperature : 1.0f;
    float m = -std::numeric_limits<float>::infinity();
    // Subtracting the largest scaled score keeps every exponent at or below 0. Scores {1, 0} at
    // temperature 0.85 give exp(0)=1 and exp(-1.176)=0.308, so the probabilities are 0.764 and
    // 0.236.
    for (float s : scores) m = std::max(m, s / t);
    out.reserve(scores.size());
    float sum = 0.0f;
    for (float s : scores) {
        const float e = std::exp(s / t - m);
        out.push_back(e);
        sum += e;
    }
    if (sum > 0.0f)
        for (float& p : out) p /= sum;
    return out;
}

}  // namespace quorvel::qiv
