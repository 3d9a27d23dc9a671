// The Qiv embedding runtime: a fixed pseudo-random row of numbers per token id, generated from
// the token's flat index so every process and machine computes the same embeddings, a linear
// projection (the identity) and a temperature softmax.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::qiv {

class QivRuntime {
public:
    QivRuntime(uint64_t dim, uint64_t vocab_size);

    // Normalised mean of the ids' rows through the projection; dim zeros for no ids.
    std::vector<float> embed(const std::vector<uint32_t>& token_ids) const;
    std::vector<float> softmax(const std::vector<float>& scores) const;

    std::vector<float> embeddings;
    std::vector<float> projection;
    std::vector<float> bias;
    uint64_t dim;
    uint64_t vocab_size;
    float temperature = 0.85f;
};

// The table value at a flat index (row = index / dim, column = index % dim).
float qiv_table_value(uint64_t flat_index);

}  // namespace quorvel::qiv
