/*
 * Tests grounded decisions against corpora whose vectors sit at chosen cosine distances from a
 * text's embedding. The checks cover per-hit support, mean grounding, the fixed blend weights and
 * the limits on k. They also cover case-insensitive registry lookup, the SQL bridge's fallback
 * when no corpus is registered, and identical results when threads search one shared index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "qiv/grounding.h"
#include "qiv/sql_bridge.h"

namespace quorvel::qiv {
namespace {

const Qiv& grounding_qiv() { return qiv_instance(); }

// A corpus whose vectors sit at chosen cosine distances from the embedding of `text`.
std::shared_ptr<HnswIndex> corpus_around(std::string_view text, const std::vector<float>& distances) {
    const std::vector<float> e = grounding_qiv().embed_text(text);
    auto index = std::make_shared<HnswIndex>(HnswIndex::create_with_seed(e.size(), DistanceMetric::Cosine, 7));
    // Vectors in the plane of e and one unit vector orthogonal to it, at angle acos(1 - d).
    std::vector<float> o(e.size(), 0.0f);
    // Takes e's first two coordinates turned a quarter turn, which makes the dot product of o and
    // e zero; the division below then makes o unit length.
    o[0] = -e[1];
    o[1] = e[0];
    float n = std::sqrt(o[0] * o[0] + o[1] * o[1]);
    for (float& x : o) x /= n;
    uint64_t id = 1;
    for (float d : distances) {
        // For a unit-length e, c·e + s·o has cosine c with e: d 1 gives c 0 (orthogonal), and d 2
        // gives c -1 (the opposite of e). max keeps rounding from making the square root's
        // argument negative.
        const double c = 1.0 - d;
        const double s = std::sqrt(std::max(0.0, 1.0 - c * c));
        std::vector<float> v(e.size());
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(c * e[i] + s * o[i]);
        EXPECT_TRUE(index->insert(id++, v));
    }
    return index;
}

TEST(QivGrounding, SupportFollowsDistance) {
    const std::string text = "refund my card";
    // The supports expected are 1, 0.5 and 0, whose mean gives grounding 0.5.
    auto index = corpus_around(text, {0.0f, 1.0f, 2.0f});
    auto d = grounding_qiv().verify_grounded(text, "refund", *index, 3);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->evidence.size(), 3u);
    EXPECT_NEAR(d->evidence[0].support, 1.0f, 1e-4);
    EXPECT_NEAR(d->evidence[1].support, 0.5f, 1e-4);
    EXPECT_NEAR(d->evidence[2].support, 0.0f, 1e-4);
    EXPECT_NEAR(d->grounding, 0.5f, 1e-4);
    const VerifyDecision plain = grounding_qiv().verify(text, "refund", 0.5f);
    EXPECT_NEAR(d->score, 0.6f * plain.score + 0.4f * d->grounding, 1e-6);
}

TEST(QivGrounding, EmptyCorpusGroundsAtOneHalf) {
    auto empty = std::make_shared<HnswIndex>(HnswIndex::create_with_seed(64, DistanceMetric::Cosine, 1));
    auto v = grounding_qiv().verify_grounded("the server is up", "the server is up", *empty, 5);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->evidence.empty());
    EXPECT_FLOAT_EQ(v->grounding, 0.5f);
    const VerifyDecision plain = grounding_qiv().verify("the server is up", "the server is up", 0.5f);
    // With no hits grounding stays 0.5, so verify adds 0.4 × 0.5 = 0.2 and classify adds 0.35 ×
    // 0.5 = 0.175 to the plain values.
    EXPECT_FLOAT_EQ(v->score, std::min(1.0f, 0.6f * plain.score + 0.2f));
    auto c = grounding_qiv().classify_grounded("card charged", {"billing", "support"}, *empty, 5);
    ASSERT_TRUE(c);
    auto plain_c = grounding_qiv().classify("card charged", {"billing", "support"});
    // Grounding must leave the label and ranking exactly as the plain classify gives them.
    EXPECT_EQ(c->label, plain_c->label);
    EXPECT_EQ(c->ranked, plain_c->ranked);
    EXPECT_FLOAT_EQ(c->confidence, 0.65f * plain_c->confidence + 0.175f);
}

TEST(QivGrounding, KZeroSearchesOneAndHugeKSearchesAll) {
    auto index = corpus_around("text", {0.1f, 0.2f, 0.3f, 0.4f});
    // k 0 is raised to one hit; UINT64_MAX returns all 4 vectors, since the search yields no more
    // than the corpus holds.
    auto one = grounding_qiv().verify_grounded("text", "x", *index, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->evidence.size(), 1u);
    auto all = grounding_qiv().verify_grounded("text", "x", *index, UINT64_MAX);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->evidence.size(), 4u);
}

TEST(QivGrounding, RegistryFindsNamesInAnyCaseAndSqlFallsBackWithoutOne) {
    EXPECT_EQ(find_grounding_corpus("nothing-registered"), nullptr);
    // The bridge results must equal the ungrounded ones when the name finds no corpus.
    EXPECT_EQ(*qiv_verify_grounded_sql("a b c", "a b", "nothing-registered", 5), *qiv_verify_sql("a b c", "a b"));
    EXPECT_EQ(*qiv_classify_grounded_sql("card charged", "billing, support", "nothing-registered", 5),
              *qiv_classify_sql("card charged", "billing, support"));
    // An empty candidate list yields the text "unknown".
    EXPECT_EQ(*qiv_classify_grounded_sql("x", "[]", "nothing-registered", 5), Value::text("unknown"));

    auto index = corpus_around("docs text", {0.0f});
    // Stored under the key "docs", so all three spellings below find the same shared pointer.
    register_grounding_corpus("Docs", index);
    for (const char* name : {"docs", "DOCS", "Docs"}) EXPECT_EQ(find_grounding_corpus(name), index) << name;
    // Grounded through the bridge: a perfect match lifts the score by 0.4.
    EXPECT_TRUE(qiv_verify_grounded_sql("docs text", "docs text", "DOCS", 1)->is_integer());
}

TEST(QivGrounding, ConcurrentSearchesMatchSequentialOnes) {
    std::vector<float> distances;
    // Distances run 0.00, 0.01, up to 1.99, giving 200 vectors with distinct supports.
    for (int i = 0; i < 200; ++i) distances.push_back(static_cast<float>(i) / 100.0f);
    auto index = corpus_around("shared corpus", distances);
    // Computed once in sequence first; each of 8 threads then repeats the search 20 times and
    // compares ids and supports exactly.
    auto expected = grounding_qiv().verify_grounded("shared corpus", "claim", *index, 10);
    ASSERT_TRUE(expected);
    std::vector<std::thread> threads;
    std::vector<int> same(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto d = grounding_qiv().verify_grounded("shared corpus", "claim", *index, 10);
                bool eq = d && d->evidence.size() == expected->evidence.size();
                for (size_t j = 0; eq && j < d->evidence.size(); ++j)
                    eq = d->evidence[j].id == expected->evidence[j].id &&
                         d->evidence[j].support == expected->evidence[j].support;
                // Each thread writes only its own slot, so the counts need no lock, and the joins
                // make them visible below.
                same[t] += eq;
            }
        });
    for (auto& th : threads) th.join();
    // Every one of a thread's 20 searches must have matched.
    for (int s : same) EXPECT_EQ(s, 20);
}

}  // namespace
}  // namespace quorvel::qiv
