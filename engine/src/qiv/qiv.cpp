/*
 * Implements the word-set helpers and the four Qiv decisions. Each decision embeds the text
 * through the tokenizer and runtime built in the constructor, takes a dot product with the other
 * side's embedding, and mixes it with word-overlap measures. classify adds fixed keyword bonuses
 * picked from the candidate label and turns the scores into probabilities with the runtime's
 * softmax. score and verify each push one weighted sum through a logistic curve. route is classify
 * with its own timer and error message. Every decision reports its elapsed time from the steady
 * clock.
 */
#include "qiv/qiv.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "qiv/words.h"
#include "unicode/unicode.h"

namespace quorvel::qiv {

namespace {

// qiv_content_words drops these before bigrams are built, so verify's rearrangement check compares
// only the remaining words.
constexpr const char* kStopWords[] = {"the", "a",  "an", "is", "are", "was", "were", "to",
                                      "of",  "in", "on", "at", "by", "for", "with", "about"};

// has_negation matches these as whole lower-cased words. Since "don't" splits into "don" and "t",
// only the apostrophe-free forms here count.
constexpr const char* kNegationWords[] = {"not",   "never", "untrue", "neither", "nor",    "wont", "dont",
                                          "isnt",  "arent", "didnt",  "tidak",   "bukan",  "tak",  "takde",
                                          "jangan", "nunca", "jamas", "jamais",  "nicht",  "kein", "keine"};

// In classify, label_words select a domain from a candidate label, and each keyword found among
// the text's words adds 0.8. A keyword may sit in two domains, as "freeze" and "pricing" do.
struct Domain {
    std::vector<const char*> label_words;
    std::vector<const char*> keywords;
};

// The function-local static is built once on first use; C++ makes that initialisation thread-safe.
const std::vector<Domain>& domains() {
    static const std::vector<Domain> table = {
        {{"bug", "tech", "technical"},
         {"bug", "crash", "crashes", "error", "exception", "freeze", "code", "glitch", "failure", "broken", "app",
          "login", "patch", "stack", "null", "panic", "issue", "version"}},
        {{"fraud", "security"},
         {"breach", "hack", "compromised", "unauthorized", "stolen", "phishing", "takeover", "attacker", "malware",
          "suspicious", "credential"}},
        {{"sales"},
         {"purchase", "pricing", "quote", "buy", "lead", "deal", "enterprise", "discount", "demo", "upgrade",
          "contact", "procurement", "contract"}},
        {{"billing", "finance"},
         {"charge", "charged", "invoice", "payment", "card", "credit", "cost", "price", "refund", "subscription",
          "fee", "receipt", "dollar", "money", "pricing", "bill", "pay"}},
        {{"support"}, {"help", "ticket", "question", "assistance", "inquiry", "agent", "service", "guide", "triage"}},
        {{"weather"},
         {"storm", "hail", "wind", "rain", "flood", "hurricane", "tornado", "snow", "climate", "freeze", "lightning",
          "hailstorm"}},
        {{"infra", "infrastructure"},
         {"server", "disk", "cpu", "memory", "storage", "database", "cluster", "node", "network", "cloud", "host",
          "downtime", "outage", "load", "latency", "hardware", "capacity", "timeout"}},
    };
    return table;
}

// The keyword list of the first piece of the candidate that is a label word, or none.
const Domain* candidate_domain(std::string_view candidate) {
    const std::string lowered = unicode::to_lower(candidate);
    const Domain* found = nullptr;
    // Pieces are tried in order and the first that names any domain decides. "Tech support" gives
    // "tech" before "support", so it selects the bug list; a label with no label word gets no
    // bonus.
    for_each_word(lowered, [&](std::string_view piece) {
        if (found) return;
        for (const Domain& d : domains())
            for (const char* w : d.label_words)
                if (piece == w) {
                    found = &d;
                    return;
                }
    });
    return found;
}

// Bounds a dot product to [-1, 1] before it is weighted, e.g. 1.0000001 becomes 1.
float clamp_unit(float v) { return std::min(1.0f, std::max(-1.0f, v)); }

bool has_negation(const WordSet& words) {
    for (const char* w : kNegationWords)
        if (words.count(w)) return true;
    return false;
}

}  // namespace

// Nanoseconds since the steady clock's epoch; only differences between two readings mean anything.
uint64_t qiv_now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t qiv_elapsed_us(uint64_t start_ns) {
    const uint64_t now = qiv_now_ns();
    // Gives 0 instead of wrapping when start_ns is later than now; the division truncates, so 1999
    // ns report 1 us.
    return now >= start_ns ? (now - start_ns) / 1000 : 0;
}

// The whole text is lower-cased before splitting, so "FRAUD" and "fraud" become one entry.
WordSet qiv_word_set(std::string_view text) {
    WordSet out;
    const std::string lowered = unicode::to_lower(text);
    for_each_word(lowered, [&](std::string_view w) { out.emplace(w); });
    return out;
}

float qiv_token_overlap(const WordSet& a, const WordSet& b) {
    // An empty side gives 0, which also keeps smaller from being zero below.
    if (a.empty() || b.empty()) return 0.0f;
    const float smaller = static_cast<float>(std::min(a.size(), b.size()));
    // Walk the smaller set against the larger one; the credit of a pair does not depend on which
    // side a word is on.
    const WordSet& outer = a.size() <= b.size() ? a : b;
    const WordSet& inner = a.size() <= b.size() ? b : a;
    // Long words of the inner set, sorted, so the words that a given word is a prefix of form one
    // run; and the distinct lengths of those words, so the inner words that are prefixes of a
    // given word are found by a few lookups.
    std::vector<std::string_view> inner_long;
    std::vector<size_t> inner_lengths;
    for (const std::string& w : inner)
        if (w.size() > 3) {
            inner_long.push_back(w);
            inner_lengths.push_back(w.size());
        }
    // lower_bound and partition_point below need this order, and std::unique needs the sorted
    // lengths.
    std::sort(inner_long.begin(), inner_long.end());
    std::sort(inner_lengths.begin(), inner_lengths.end());
    inner_lengths.erase(std::unique(inner_lengths.begin(), inner_lengths.end()), inner_lengths.end());

    float total = 0.0f;
    std::string probe;
    for (const std::string& w : outer) {
        if (total >= smaller) break;  // capped at 1 whatever follows
        // An equal word always earns 1, whatever its length.
        const bool equal = inner.count(w) != 0;
        if (equal) total += 1.0f;
        // Prefix credit needs both words longer than 3 bytes, so {"cat"} against {"cats"} scores
        // 0.
        if (w.size() <= 3) continue;
        // Inner words that w is a proper prefix of.
        auto lo = std::lower_bound(inner_long.begin(), inner_long.end(), std::string_view(w));
        // The predicate holds for the whole run and then fails, which is what partition_point
        // requires.
        auto hi = std::partition_point(lo, inner_long.end(), [&](std::string_view s) {
            return s.size() >= w.size() && s.compare(0, w.size(), w) == 0;
        });
        // If w itself is in inner, it heads the run without being a proper extension.
        // {"refund","refunds","refunding"} gives a run of 3, so longer is 2.
        size_t longer = static_cast<size_t>(hi - lo) - (equal ? 1 : 0);
        // Inner words that are proper prefixes of w.
        size_t shorter = 0;
        // Lengths ascend, so the loop stops at the first one not shorter than w; probe reuses one
        // buffer for each cut.
        for (size_t len : inner_lengths) {
            if (len >= w.size()) break;
            probe.assign(w, 0, len);
            if (inner.count(probe)) ++shorter;
        }
        // Each prefix pair adds 0.7, but adding stops once total reaches smaller. {"refund"}
        // against {"refunds"} gives total 0.7, so the result is 0.7.
        for (size_t i = 0; i < longer + shorter && total < smaller; ++i) total += 0.7f;
    }
    // Example: {"alpha","beta"} against {"alpha","gamma"} gives one equal pair over 2, so 0.5.
    return std::min(1.0f, total / smaller);
}

std::vector<std::string> qiv_content_words(std::string_view text) {
    std::vector<std::string> out;
    // The original text is split and each piece is lower-cased on its own; empty pieces are
    // skipped.
    for_each_word(text, [&](std::string_view piece) {
        std::string w = unicode::to_lower(piece);
        if (w.empty()) return;
        for (const char* stop : kStopWords)
            if (w == stop) return;
        out.push_back(std::move(w));
    });
    return out;
}

std::set<std::pair<std::string, std::string>> qiv_bigram_set(const std::vector<std::string>& words) {
    std::set<std::pair<std::string, std::string>> out;
    // Adjacent pairs only: fewer than two words give an empty set, and the set merges repeats, so
    // {"a","b","a","b"} gives 2 pairs.
    for (size_t i = 1; i < words.size(); ++i) out.emplace(words[i - 1], words[i]);
    return out;
}

Qiv::Qiv(QivConfig cfg) : config(cfg) {
    auto tok = std::make_shared<QivTokenizer>();
    // The table is sized to the tokenizer's vocabulary, and temperature is set while rt is still
    // writable. Once stored in runtime, it is reached only through a pointer to const.
    auto rt = std::make_shared<QivRuntime>(config.dimension, tok->vocab_size());
    rt->temperature = config.temperature;
    tokenizer = std::move(tok);
    runtime = std::move(rt);
}

std::vector<float> Qiv::embed_text(std::string_view text) const { return runtime->embed(tokenizer->encode(text)); }

float Qiv::similarity(const std::vector<float>& a, std::string_view other) const {
    const std::vector<float> b = embed_text(other);
    // The dot product runs over the shorter length. Callers clamp it, since unit vectors give a
    // cosine only up to rounding.
    const size_t n = std::min(a.size(), b.size());
    float dot = 0.0f;
    for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
    return dot;
}

Result<ClassifyDecision> Qiv::classify(std::string_view text, const std::vector<std::string>& candidates) const {
    if (candidates.empty()) return EngineError::internal("Qiv::classify requires at least one candidate choice");
    const uint64_t start = qiv_now_ns();
    const std::vector<float> embedding = embed_text(text);
    const WordSet words = qiv_word_set(text);
    std::vector<float> scores;
    scores.reserve(candidates.size());
    for (const std::string& c : candidates) {
        const float cos = similarity(embedding, c);
        const float ov = qiv_token_overlap(words, qiv_word_set(c));
        float bonus = 0.0f;
        // Keywords match whole words, so "charge" and "charged" are both listed to catch either
        // form.
        if (const Domain* d = candidate_domain(c))
            for (const char* k : d->keywords)
                if (words.count(k)) bonus += 0.8f;
        // For "My card was charged twice, please refund" against "billing", the words card,
        // charged and refund add 2.4. That outweighs the at most 0.2 from similarity.
        float s = clamp_unit(cos) * 0.2f;
        s += ov * config.overlap_weight;
        s += bonus;
        scores.push_back(s);
    }
    // The runtime applies the temperature copied from config in the constructor.
    const std::vector<float> p = runtime->softmax(scores);
    ClassifyDecision d;
    d.ranked.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) d.ranked.emplace_back(candidates[i], p[i]);
    // A stable sort keeps equal probabilities in candidate order; front() is valid because
    // candidates was checked non-empty.
    std::stable_sort(d.ranked.begin(), d.ranked.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    d.label = d.ranked.front().first;
    d.confidence = d.ranked.front().second;
    float sum = 0.0f;
    // Natural-log entropy. Probabilities at or below 1e-9 are skipped so log never sees 0; one
    // candidate gives 0 and two equal ones give ln 2.
    for (float pi : p)
        if (pi > 1e-9f) sum += pi * std::log(pi);
    d.entropy = -sum;
    d.elapsed_us = qiv_elapsed_us(start);
    return d;
}

Result<RouteDecision> Qiv::route(std::string_view text, const std::vector<std::string>& options) const {
    // Checked here so the message names route rather than classify.
    if (options.empty()) return EngineError::internal("Qiv::route requires at least one route option");
    // The timer starts before classify, so elapsed_us includes it.
    const uint64_t start = qiv_now_ns();
    auto c = classify(text, options);
    if (!c) return c.error();
    RouteDecision d;
    d.route = std::move(c->label);
    d.ranked = std::move(c->ranked);
    d.confidence = c->confidence;
    d.elapsed_us = qiv_elapsed_us(start);
    return d;
}

ScoreDecision Qiv::score(std::string_view text, std::string_view reference) const {
    const uint64_t start = qiv_now_ns();
    const float cos = similarity(embed_text(text), reference);
    const WordSet t = qiv_word_set(text);
    const WordSet r = qiv_word_set(reference);
    ScoreDecision d;
    for (const std::string& w : r)
        if (t.count(w)) d.matched_terms.push_back(w);
    // Coverage is the share of distinct reference words also in the text; an empty reference gives
    // 0 instead of dividing by zero.
    const float coverage =
        r.empty() ? 0.0f : static_cast<float>(d.matched_terms.size()) / static_cast<float>(r.size());
    float z = coverage * config.overlap_weight;
    z += clamp_unit(cos) * config.semantic_weight;
    // For identical "the server is up" with weights 1.2 and 0.4, z = 1.2 + 0.4 = 1.6, and the
    // score is 1/(1+e^-5.6) ≈ 0.9963.
    d.score = 1.0f / (1.0f + std::exp(-3.5f * z));
    d.percent = std::min(d.score * 100.0f, 100.0f);
    d.elapsed_us = qiv_elapsed_us(start);
    return d;
}

VerifyDecision Qiv::verify(std::string_view text, std::string_view claim, float threshold) const {
    const uint64_t start = qiv_now_ns();
    const float cos = similarity(embed_text(text), claim);
    const WordSet wt = qiv_word_set(text);
    const WordSet wc = qiv_word_set(claim);
    const float ov = qiv_token_overlap(wt, wc);
    // The two sides agree when both or neither contain a negation word.
    const bool agree = has_negation(wt) == has_negation(wc);
    float p;
    // With agreement, overlap above 0.18 earns (ov - 0.15) times overlap_weight, otherwise -0.4.
    // Disagreement gives -0.6 and a further -1 below.
    if (agree)
        p = ov > 0.18f ? (ov - 0.15f) * config.overlap_weight : -0.4f;
    else
        p = -0.6f;
    bool bigrams_low = false;
    const std::vector<std::string> ct = qiv_content_words(text);
    const std::vector<std::string> cc = qiv_content_words(claim);
    // The bigram check needs at least two content words on each side; "no" against "no" skips it.
    if (ct.size() >= 2 && cc.size() >= 2) {
        const auto bt = qiv_bigram_set(ct);
        const auto bc = qiv_bigram_set(cc);
        size_t shared = 0;
        for (const auto& pair : bt) shared += bc.count(pair);
        const size_t smaller = std::max<size_t>(1, std::min(bt.size(), bc.size()));
        // Fewer than 40% shared bigrams over the smaller set marks the same words in a different
        // order.
        bigrams_low = static_cast<float>(shared) / static_cast<float>(smaller) < 0.4f;
    }
    // "cat chases dog quickly today" against "dog chases cat quickly today" share all five words
    // (ov 1), but only (quickly, today) of four bigrams, 0.25, so the penalty is -2.
    const float penalty = (wt.size() > 3 && wc.size() > 3 && ov > 0.8f && bigrams_low) ? -2.0f : 0.0f;
    // Similarity helps only above 0.3. For identical texts with weights 1.2 and 0.4: p = 0.85 ×
    // 1.2 = 1.02, plus 0.7 × 0.4 = 0.28, so z = 1.3.
    float z = p + (clamp_unit(cos) - 0.3f) * config.semantic_weight;
    if (!agree) z += -1.0f;
    z += penalty;
    VerifyDecision d;
    d.score = 1.0f / (1.0f + std::exp(-3.2f * z));
    d.threshold = threshold;
    d.margin = d.score - threshold;
    // The comparison is inclusive, and margin is negative exactly when the claim is rejected.
    d.verified = d.score >= threshold;
    d.elapsed_us = qiv_elapsed_us(start);
    return d;
}

}  // namespace quorvel::qiv
