// Qiv: small deterministic text decisions (classify, route, score, verify) that mix embedding
// similarity, word overlap and fixed domain keyword lists.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qiv/runtime.h"
#include "qiv/tokenizer.h"
#include "traits/error.h"

namespace quorvel {
class HnswIndex;
}

namespace quorvel::qiv {

struct QivConfig {
    uint64_t dimension = 64;
    float verify_threshold = 0.5f;
    float temperature = 0.7f;
    float overlap_weight = 1.2f;
    float semantic_weight = 0.4f;
};

struct ClassifyDecision {
    std::string label;
    std::vector<std::pair<std::string, float>> ranked;
    uint64_t elapsed_us = 0;
    float confidence = 0.0f;
    float entropy = 0.0f;
};

struct RouteDecision {
    std::string route;
    std::vector<std::pair<std::string, float>> ranked;
    uint64_t elapsed_us = 0;
    float confidence = 0.0f;
};

struct ScoreDecision {
    std::vector<std::string> matched_terms;
    uint64_t elapsed_us = 0;
    float score = 0.0f;
    float percent = 0.0f;
};

struct VerifyDecision {
    uint64_t elapsed_us = 0;
    float score = 0.0f;
    float threshold = 0.0f;
    float margin = 0.0f;
    bool verified = false;
};

struct GroundingHit {
    uint64_t id = 0;
    float support = 0.0f;
};

struct GroundedVerifyDecision {
    std::vector<GroundingHit> evidence;
    uint64_t elapsed_us = 0;
    float score = 0.0f;
    float threshold = 0.0f;
    float margin = 0.0f;
    float grounding = 0.0f;
    bool verified = false;
};

struct GroundedClassifyDecision {
    std::string label;
    std::vector<std::pair<std::string, float>> ranked;
    std::vector<GroundingHit> evidence;
    uint64_t elapsed_us = 0;
    float confidence = 0.0f;
    float grounding = 0.0f;
    float entropy = 0.0f;
};

using WordSet = std::unordered_set<std::string>;

// Distinct words of the lower-cased text.
WordSet qiv_word_set(std::string_view text);
// Sum of pair credits (1 for equal words, 0.7 when both are longer than 3 bytes and one is a
// byte prefix of the other) over the smaller set's size, capped at 1. Costs about the sizes of
// the two sets, not their product.
float qiv_token_overlap(const WordSet& a, const WordSet& b);
// Lower-cased words in text order, stop words dropped, repetitions kept.
std::vector<std::string> qiv_content_words(std::string_view text);
std::set<std::pair<std::string, std::string>> qiv_bigram_set(const std::vector<std::string>& words);

class Qiv {
public:
    explicit Qiv(QivConfig config);

    Result<ClassifyDecision> classify(std::string_view text, const std::vector<std::string>& candidates) const;
    Result<RouteDecision> route(std::string_view text, const std::vector<std::string>& options) const;
    ScoreDecision score(std::string_view text, std::string_view reference) const;
    VerifyDecision verify(std::string_view text, std::string_view claim, float threshold) const;
    // The same decisions blended with the closeness of the text's k nearest vectors in a corpus.
    Result<GroundedVerifyDecision> verify_grounded(std::string_view text, std::string_view claim,
                                                   const HnswIndex& corpus, uint64_t k) const;
    Result<GroundedClassifyDecision> classify_grounded(std::string_view text,
                                                       const std::vector<std::string>& candidates,
                                                       const HnswIndex& corpus, uint64_t k) const;

    // encode then embed.
    std::vector<float> embed_text(std::string_view text) const;

    std::shared_ptr<const QivTokenizer> tokenizer;
    std::shared_ptr<const QivRuntime> runtime;
    QivConfig config;

private:
    float similarity(const std::vector<float>& a, std::string_view other) const;
};

// Whole microseconds since start on the monotonic clock.
uint64_t qiv_elapsed_us(uint64_t start_ns);
uint64_t qiv_now_ns();

}  // namespace quorvel::qiv
