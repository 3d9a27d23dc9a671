/*
 * GoogleTest cases pin the tokenizer's fixed ids and longest-piece encoding, the runtime's hashed
 * table, unit-length embeddings and tempered softmax, and the word helpers. They also check the
 * classify, route, score and verify decisions of the shared instance, down to exact scores for
 * simple inputs. Several expected values are written with the weights 1.2 and 0.4 folded in, so
 * they move with those weights. The bridge cases cover option-list parsing, the SQL value each
 * function returns, and that concurrent first calls see one instance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "qiv/qiv.h"
#include "qiv/runtime.h"
#include "qiv/sql_bridge.h"
#include "qiv/tokenizer.h"

namespace quorvel::qiv {
namespace {

using Ids = std::vector<uint32_t>;

TEST(QivTokenizer, VocabularyHoldsItsFixedIds) {
    QivTokenizer t;
    // Printable ASCII takes ids 5 to 99 at its code minus 27: space 32 gives 5, '~' 126 gives 99
    // and 'a' 97 gives 70. Words start at 100 with their "##" form next, as true/##true and
    // sicher/##sicher show.
    EXPECT_EQ(t.vocab_size(), 532u);
    EXPECT_EQ(t.find("[MASK]"), 4);
    EXPECT_EQ(t.find(" "), 5);
    EXPECT_EQ(t.find("~"), 99);
    EXPECT_EQ(t.find("true"), 100);
    EXPECT_EQ(t.find("##true"), 101);
    EXPECT_EQ(t.find("fraud"), 124);
    EXPECT_EQ(t.find("refund"), 148);
    EXPECT_EQ(t.find("invalid"), 110);
    EXPECT_EQ(t.find("##at"), 225);
    // The last word of the list owns the last two ids.
    EXPECT_EQ(t.find("sicher"), 530);
    EXPECT_EQ(t.find("##sicher"), 531);
    // Single letters come from the ASCII block; only their "##" pieces are new.
    EXPECT_EQ(t.find("a"), 'a' - 32 + 5);
    EXPECT_GE(t.find("##a"), 100);
}

TEST(QivTokenizer, AddTokenKeepsExistingIds) {
    QivTokenizer t;
    // Adding a known word changes nothing; a new word is appended at the next id.
    t.add_token("fraud");
    EXPECT_EQ(t.vocab_size(), 532u);
    t.add_token("zebra");
    EXPECT_EQ(t.find("zebra"), 532);
}

TEST(QivTokenizer, EncodesWordsByLongestKnownPiece) {
    QivTokenizer t;
    struct Case {
        const char* text;
        Ids ids;
    };
    // Every encoding is wrapped in 2 and 3. "refunds" takes refund (148), then s as 88 = 115 - 27.
    // "invalidated" takes invalid, ##at, then e (74) and d (73). Punctuation and whitespace yield
    // nothing.
    const Case cases[] = {
        {"Fraud!", {2, 124, 3}},
        {"refunds", {2, 148, 88, 3}},
        {"invalidated", {2, 110, 225, 74, 73, 3}},
        {"", {2, 3}},
        {"!!!", {2, 3}},
        {"   \t\u2003 ", {2, 3}},
        {"\xC3\xA9", {2, 1, 3}},           // é: no piece, no one-character token
        {"FRAUD fraud", {2, 124, 124, 3}},  // lower-cased first
        {"x", {2, 'x' - 32 + 5, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
}

TEST(QivTokenizer, LongWordsAreMatchedInPiecesOfAtMostSixteenBytes) {
    QivTokenizer t;
    // 17 letters: no piece can span the whole word, and every id is a known token.
    const Ids ids = t.encode("remboursementxyz");
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[1], static_cast<uint32_t>(t.find("remboursement")));
    for (uint32_t id : ids) {
        ASSERT_LT(id, t.vocab_size());
        // Each emitted token is at most 16 bytes, plus the two bytes of a "##" mark.
        EXPECT_LE(t.token(id).size(), 16u + 2u);
    }
    // A character after a non-ASCII one inside a word falls back to its own token, not "##".
    const Ids mixed = t.encode("\xC3\xA9z");
    EXPECT_EQ(mixed, (Ids{2, 1, static_cast<uint32_t>(t.find("z")), 3}));
}

TEST(QivRuntime, TableFollowsItsFormula) {
    QivRuntime r(64, 532);
    ASSERT_EQ(r.embeddings.size(), 64u * 532u);
    // The upper 32 hash bits are scaled to [0, 1), centred and multiplied by 0.2, so every entry
    // lies within ±0.1, as the loop over all 34048 entries checks.
    const float first = (static_cast<float>(0xBF58476Du) * 0x1p-32f - 0.5f) * 0.2f;
    EXPECT_EQ(r.embeddings[0], first);
    EXPECT_NEAR(r.embeddings[0], 0.049488, 1e-6);
    const uint64_t h1 = 0x9E3779B97F4A7C15ull + 0xBF58476D1CE4E5B9ull;
    EXPECT_EQ(r.embeddings[1], (static_cast<float>(static_cast<uint32_t>(h1 >> 32)) * 0x1p-32f - 0.5f) * 0.2f);
    const uint64_t last = 64 * 532 - 1;
    EXPECT_EQ(r.embeddings[last], qiv_table_value(last));
    for (float v : r.embeddings) ASSERT_TRUE(v >= -0.1f && v <= 0.1f);
}

TEST(QivRuntime, EmbeddingsAreNormalisedMeansOfRows) {
    QivRuntime r(64, 532);
    // No ids give the zero vector, while a non-empty list gives unit length, as the squared-norm
    // check shows.
    EXPECT_EQ(r.embed({}), std::vector<float>(64, 0.0f));
    // The same multiset in another order: equal up to the rounding of the sums.
    const std::vector<float> x = r.embed({2, 100, 3}), y = r.embed({3, 2, 100});
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 1e-6);
    EXPECT_EQ(r.embed({2, 100, 3}), r.embed({2, 100, 3}));
    // Ids past the vocabulary wrap.
    EXPECT_EQ(r.embed({100 + 532}), r.embed({100}));
    const std::vector<float> e = r.embed({2, 124, 3});
    float sq = 0;
    for (float v : e) sq += v * v;
    EXPECT_NEAR(sq, 1.0f, 1e-5);
}

TEST(QivRuntime, SoftmaxUsesTemperatureAboveOneHundredth) {
    QivRuntime r(4, 10);
    r.temperature = 0.7f;
    EXPECT_TRUE(r.softmax({}).empty());
    // Equal scores split evenly. At temperature 0.7, {1, 0} gives e^(1/0.7) ≈ 4.17 against 1, so
    // p[0] ≈ 0.807; at 0.01 the plain form gives e/(e+1) ≈ 0.731.
    EXPECT_EQ(r.softmax({0, 0}), (std::vector<float>{0.5f, 0.5f}));
    const auto p = r.softmax({1, 0});
    const double e = std::exp(1.0 / 0.7);
    EXPECT_NEAR(p[0], e / (e + 1), 1e-5);
    EXPECT_NEAR(p[1], 1 / (e + 1), 1e-5);
    r.temperature = 0.01f;  // not above 0.01: plain softmax
    const auto q = r.softmax({1, 0});
    EXPECT_NEAR(q[0], std::exp(1.0) / (std::exp(1.0) + 1), 1e-5);
}

TEST(QivWords, TokenOverlapCreditsEqualWordsAndLongPrefixes) {
    struct Case {
        WordSet a, b;
        float expected;
    };
    // {"refund"} against its three forms hits the cap of 1 from the equal pair alone, and {"cat"}
    // is too short for prefix credit against {"cats"}.
    const Case cases[] = {
        {{"refund"}, {"refunds", "refunding", "refund"}, 1.0f},
        {{"cat"}, {"cats"}, 0.0f},
        {{"refund"}, {"refunds"}, 0.7f},
        {{"refunds"}, {"refund"}, 0.7f},
        {{"alpha", "beta"}, {"alpha", "gamma"}, 0.5f},
        {{"alpha", "beta"}, {}, 0.0f},
        {{"server", "is", "up"}, {"server", "is", "up"}, 1.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(qiv_token_overlap(c.a, c.b), c.expected);
}

TEST(QivWords, TokenOverlapOfLargeSetsMatchesThePairwiseDefinition) {
    WordSet a, b;
    // a holds word0, word7 … word2093 and b holds word0 … word897. Prefix pairs such as word21 and
    // word210 occur, so the 90000-pair brute force checks the sorted-run method.
    for (int i = 0; i < 300; ++i) {
        a.insert("word" + std::to_string(i * 7));
        b.insert("word" + std::to_string(i * 3));
    }
    float pairs = 0;
    for (const auto& x : a)
        for (const auto& y : b) {
            if (x == y)
                pairs += 1;
            else if (x.size() > 3 && y.size() > 3 &&
                     (x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0))
                pairs += 0.7f;
        }
    EXPECT_NEAR(qiv_token_overlap(a, b), std::min(1.0f, pairs / 300.0f), 1e-4);
}

TEST(QivWords, WordSetsAndContentWords) {
    // The apostrophe splits "don't" into "don" and "t", and the repeat collapses.
    EXPECT_EQ(qiv_word_set("Don't STOP, don't!"), (WordSet{"don", "t", "stop"}));
    EXPECT_EQ(qiv_content_words("The server is UP at the edge"),
              (std::vector<std::string>{"server", "up", "edge"}));
    EXPECT_TRUE(qiv_bigram_set({"one"}).empty());
    // The repeats collapse to (a, b) and (b, a).
    EXPECT_EQ(qiv_bigram_set({"a", "b", "a", "b"}).size(), 2u);
}

const Qiv& q() { return qiv_instance(); }

TEST(QivClassify, PicksTheDomainOfTheFirstLabelWord) {
    // With one candidate the softmax gives 1 and the entropy 0, whatever the text.
    auto one = q().classify("anything at all", {"billing"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->label, "billing");
    EXPECT_FLOAT_EQ(one->confidence, 1.0f);
    EXPECT_FLOAT_EQ(one->entropy, 0.0f);

    // card, charged and refund are billing keywords, adding 2.4 to that candidate alone.
    auto bill = q().classify("My card was charged twice, please refund", {"support", "billing"});
    ASSERT_TRUE(bill);
    EXPECT_EQ(bill->label, "billing");
    EXPECT_EQ(bill->ranked[0].first, "billing");
    EXPECT_GT(bill->confidence, 0.9f);

    // "Billing / Payments" takes the billing list from its first label word; "Tech support" the
    // technical list, not the support list.
    auto slash = q().classify("invoice payment receipt", {"Payments", "Billing / Payments"});
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->label, "Billing / Payments");
    auto tech = q().classify("the app crashes with a null exception", {"support", "Tech support"});
    ASSERT_TRUE(tech);
    EXPECT_EQ(tech->label, "Tech support");
}

TEST(QivClassify, EqualScoresKeepCandidateOrder) {
    // Identical candidates get 0.5 each, and the entropy is ln 2 ≈ 0.693.
    auto d = q().classify("zzz", {"same", "same"});
    ASSERT_TRUE(d);
    EXPECT_FLOAT_EQ(d->ranked[0].second, d->ranked[1].second);
    EXPECT_FLOAT_EQ(d->confidence, 0.5f);
    EXPECT_NEAR(d->entropy, std::log(2.0f), 1e-6);
}

TEST(QivClassify, EmptyListsAreInternalErrors) {
    auto c = q().classify("x", {});
    ASSERT_FALSE(c);
    // The message text carries the "Internal error: " prefix ahead of the text given to
    // EngineError::internal.
    EXPECT_EQ(c.error().message(), "Internal error: Qiv::classify requires at least one candidate choice");
    auto r = q().route("x", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Internal error: Qiv::route requires at least one route option");
    auto ok = q().route("refund my card charge", {"support", "billing"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->route, "billing");
}

TEST(QivScore, CoverageAndSimilarityDecideTheScore) {
    const auto self = q().score("the server is up", "the server is up");
    // Coverage 1 × 1.2 plus cosine 1 × 0.4 gives z = 1.6, and 3.5 × 1.6 = 5.6.
    EXPECT_NEAR(self.score, 1.0 / (1.0 + std::exp(-5.6)), 1e-5);
    EXPECT_NEAR(self.percent, 99.63, 0.01);
    EXPECT_EQ(self.matched_terms.size(), 4u);

    // Coverage is 0, so only the similarity to the embedding of "" remains; "" still encodes to
    // ids 2 and 3.
    const auto empty = q().score("the server is up", "");
    EXPECT_TRUE(empty.matched_terms.empty());
    const std::vector<float> e = q().embed_text("the server is up");
    const std::vector<float> z = q().embed_text("");
    float cos = 0;
    for (size_t i = 0; i < e.size(); ++i) cos += e[i] * z[i];
    EXPECT_FLOAT_EQ(empty.score, 1.0f / (1.0f + std::exp(-3.5f * (std::clamp(cos, -1.0f, 1.0f) * 0.4f))));
}

TEST(QivVerify, OverlapNegationAndRearrangementDecide) {
    struct Case {
        const char* text;
        const char* claim;
        bool verified;
    };
    // The reordered pair fails through the bigram penalty. "no" against "no" passes on overlap 1
    // alone, with the bigram check skipped.
    const Case cases[] = {
        {"the server is up", "the server is up", true},
        {"the server is up", "the server is not up", false},
        {"cat chases dog quickly today", "dog chases cat quickly today", false},
        {"no", "no", true},
        {"the server is up", "", false},
        {"the server dont respond", "the server dont respond", true},
        // "don't" splits into don and t: no negation, so it agrees with an un-negated text.
        {"the server responds", "the server don't responds", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(q().verify(c.text, c.claim, 0.5f).verified, c.verified) << c.text << " / " << c.claim;

    const auto same = q().verify("the server is up", "the server is up", 0.5f);
    // z = (1 - 0.15) × 1.2 + (1 - 0.3) × 0.4 = 1.3.
    EXPECT_NEAR(same.score, 1.0 / (1.0 + std::exp(-3.2 * 1.3)), 1e-4);
    EXPECT_FLOAT_EQ(same.margin, same.score - 0.5f);
    const auto neg = q().verify("the server is up", "the server is not up", 0.5f);
    // Disagreement gives -0.6 and -1. The similarity adds at most 0.28, and the bigrams (server,
    // up) against (server, not) and (not, up) share none, adding -2. That puts z at or below
    // -3.32.
    EXPECT_LT(neg.score, 1.0 / (1.0 + std::exp(-3.2 * -3.0)));
}

TEST(QivBridge, OptionListsParseInEveryWrittenForm) {
    using L = std::vector<std::string>;
    struct Case {
        const char* text;
        L expected;
    };
    // Bare, bracketed, single-quoted and double-quoted lists all parse. Blank items and
    // surrounding spaces are dropped, and case is kept.
    const Case cases[] = {
        {"billing, support", {"billing", "support"}},
        {"[billing, support]", {"billing", "support"}},
        {"['billing','support']", {"billing", "support"}},
        {"[\"billing\", \"support\"]", {"billing", "support"}},
        {"", {}},
        {"[]", {}},
        {" , ", {}},
        {"  Billing  ", {"Billing"}},
        {"[ a ,, b ]", {"a", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_qiv_option_list(c.text), c.expected) << c.text;
}

TEST(QivBridge, SqlValuesForEachFunction) {
    // Lists that are empty after parsing give fixed text values, not errors.
    EXPECT_EQ(*qiv_route_sql("msg", ""), Value::text("default"));
    EXPECT_EQ(*qiv_route_sql("msg", "[]"), Value::text("default"));
    EXPECT_EQ(*qiv_classify_sql("msg", " , "), Value::text("unknown"));
    EXPECT_EQ(*qiv_classify_sql("anything", "billing"), Value::text("billing"));
    const Value v = *qiv_verify_sql("a b", "c d");
    ASSERT_TRUE(v.is_integer());
    const Value s = *qiv_score_sql("a b", "a c");
    ASSERT_TRUE(s.is_real());
    // The score is a logistic value, so it is strictly between 0 and 1.
    EXPECT_GT(*s.if_real(), 0.0);
    EXPECT_LT(*s.if_real(), 1.0);
}

TEST(QivBridge, ConcurrentFirstCallsShareOneInstance) {
    std::vector<std::thread> threads;
    std::vector<const Qiv*> seen(8);
    // Each thread stores the address it got, and all the addresses must match the first.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &qiv_instance(); });
    for (auto& t : threads) t.join();
    for (const Qiv* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace quorvel::qiv
