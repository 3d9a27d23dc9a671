/*
 * Backs the text verifier and classifier with evidence from a vector corpus. The text is embedded,
 * and its k nearest corpus vectors by cosine distance become hits whose support falls linearly
 * with distance. The mean support, called grounding, is blended with the ungrounded score. A
 * process-wide registry guarded by a shared mutex maps lower-cased names to shared const corpora,
 * so lookups can run in parallel while a registration takes the lock exclusively.
 */
#include "qiv/grounding.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "unicode/unicode.h"

namespace quorvel::qiv {

namespace {

struct Registry {
    std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<const HnswIndex>, std::less<>> corpora;
};

Registry& registry() {
    static Registry r;
    return r;
}

struct Evidence {
    std::vector<GroundingHit> hits;
    // The neutral value kept when the search returns no hits, as for an empty corpus.
    float grounding = 0.5f;
};

Result<Evidence> collect_evidence(const Qiv& qiv, std::string_view text, const HnswIndex& corpus, uint64_t k) {
    std::vector<float> query = qiv.embed_text(text);
    // Pads with zeros or truncates so the query has the corpus's width, whatever the embedding
    // length.
    query.resize(corpus.dimensions(), 0.0f);
    // A k of 0 would ask for nothing, so it is raised to 1.
    if (k == 0) k = 1;
    auto hits = corpus.search(query, k, DistanceMetric::Cosine);
    if (!hits) return hits.error();
    Evidence e;
    e.hits.reserve(hits->size());
    float sum = 0.0f;
    for (const HnswSearchHit& h : *hits) {
        const float d = std::min(2.0f, std::max(0.0f, h.distance));
        // Distance is clamped to [0, 2], and support is 1 - d/2: d 0 gives 1, d 1 gives 0.5, d 2
        // gives 0.
        const float support = std::min(1.0f, std::max(0.0f, 1.0f - 0.5f * d));
        e.hits.push_back({h.id, support});
        sum += support;
    }
    if (!e.hits.empty()) e.grounding = sum / static_cast<float>(e.hits.size());
    return e;
}

float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

}  // namespace

void register_grounding_corpus(std::string_view name, std::shared_ptr<const HnswIndex> index) {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    // Assignment replaces any corpus already held under the same lower-cased name.
    r.corpora[unicode::to_lower(name)] = std::move(index);
}

std::shared_ptr<const HnswIndex> find_grounding_corpus(std::string_view name) {
    const std::string key = unicode::to_lower(name);
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    auto it = r.corpora.find(key);
    return it == r.corpora.end() ? nullptr : it->second;
}

Result<GroundedVerifyDecision> Qiv::verify_grounded(std::string_view text, std::string_view claim,
                                                    const HnswIndex& corpus, uint64_t k) const {
    const Qiv& qiv = *this;
    const uint64_t start = qiv_now_ns();
    const VerifyDecision v = qiv.verify(text, claim, qiv.config.verify_threshold);
    auto e = collect_evidence(qiv, text, corpus, k);
    if (!e) return e.error();
    GroundedVerifyDecision d;
    d.evidence = std::move(e->hits);
    d.grounding = e->grounding;
    // Blends 0.6 of the plain score with 0.4 of the grounding: score 0.8 and grounding 0.5 give
    // 0.68. The plain threshold is kept, so grounding alone can flip verified.
    d.score = clamp01(0.6f * v.score + 0.4f * d.grounding);
    d.threshold = v.threshold;
    d.margin = d.score - d.threshold;
    d.verified = d.score >= d.threshold;
    d.elapsed_us = qiv_elapsed_us(start);
    return d;
}

Result<GroundedClassifyDecision> Qiv::classify_grounded(std::string_view text,
                                                        const std::vector<std::string>& candidates,
                                                        const HnswIndex& corpus, uint64_t k) const {
    const Qiv& qiv = *this;
    const uint64_t start = qiv_now_ns();
    auto c = qiv.classify(text, candidates);
    if (!c) return c.error();
    auto e = collect_evidence(qiv, text, corpus, k);
    if (!e) return e.error();
    GroundedClassifyDecision d;
    d.label = std::move(c->label);
    d.ranked = std::move(c->ranked);
    d.entropy = c->entropy;
    d.evidence = std::move(e->hits);
    d.grounding = e->grounding;
    // Only confidence is blended (0.65 and 0.35); the label, ranking and entropy come unchanged
    // from the plain classify.
    d.confidence = clamp01(0.65f * c->confidence + 0.35f * d.grounding);
    d.elapsed_us = qiv_elapsed_us(start);
    return d;
}

}  // namespace quorvel::qiv
