/*
 * Implements a small word-level language model that predicts each token from the two before it.
 * The two previous tokens' embeddings are summed into a hidden vector, which a linear layer with
 * bias turns into vocabulary logits. Text is split into words and single punctuation marks, and
 * the vocabulary is built from training examples by frequency, after four special tokens.
 * NgramTrainer shuffles the examples, holds out about a tenth for evaluation and trains with
 * minibatch Adam, reporting progress and honouring cancellation. Generation is seeded from the
 * prompt's SHA-256, so one model answers a given prompt the same way each time, and weights
 * round-trip as little-endian floats.
 */
#include "ngram_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include "crypto/cipher_backend.h"
#include "unicode/unicode.h"

namespace quorvel::trainer {

namespace {

// Logits are divided by this before sampling in generate, so a value below 1 sharpens the
// distribution toward likely tokens.
constexpr double kTemperature = 0.7;
// Initial weights are drawn uniformly from [-0.1, 0.1).
constexpr float kInitScale = 0.1f;
// Adam's moment decay rates and the denominator guard used by adam_step.
constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kAdamEpsilon = 1e-8;

// Each next() advances the state by a fixed odd constant and mixes the result, so one seed always
// yields one sequence. That keeps the split, initial weights and sampling reproducible.
struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // n must be nonzero because of the modulo; the shuffles only call it with n of 2 or more.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Letters and digits build words; any other code point ends the current word.
bool is_word_code_point(char32_t cp) { return unicode::is_alphabetic(cp) || unicode::is_numeric(cp); }

// A single closing or trailing punctuation mark is written against the preceding word by
// join_words.
bool attaches_left(const std::string& w) {
    return w.size() == 1 && std::string_view(".,!?;:)]}%").find(w[0]) != std::string_view::npos;
}
// Opening brackets are written against the following word.
bool attaches_right(const std::string& w) { return w == "(" || w == "[" || w == "{"; }

// Subtracting the largest logit before exp prevents overflow, and -infinity entries become exactly
// 0. For example, {1, 1, -inf} becomes {0.5, 0.5, 0}.
void softmax_in_place(std::vector<float>& logits) {
    float top = -std::numeric_limits<float>::infinity();
    for (float v : logits) top = std::max(top, v);
    double sum = 0;
    for (float& v : logits) {
        v = std::isinf(v) ? 0.0f : std::exp(v - top);
        sum += v;
    }
    for (float& v : logits) v = static_cast<float>(v / sum);
}

// Writes the IEEE bit pattern least significant byte first whatever the host byte order, matching
// get_f32.
void put_f32(std::string& out, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}
// The caller must ensure that four bytes exist at at; from_bytes checks the total length first.
float get_f32(std::string_view in, size_t at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

}  // namespace

// Runs of letters and digits become one word, each other non-space code point becomes its own
// word, and whitespace only separates. For example, "Hi, 2 cats!" gives "Hi", ",", "2", "cats",
// "!".
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t len = unicode::decode_utf8(text, i, cp);
        // A zero length marks bytes that do not decode; treating one byte as U+FFFD keeps the loop
        // advancing.
        if (len == 0) {
            cp = U'\uFFFD';
            len = 1;
        }
        if (is_word_code_point(cp)) {
            unicode::append_utf8(current, cp);
        } else {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
            if (!unicode::is_white_space(cp)) {
                std::string single;
                unicode::append_utf8(single, cp);
                words.push_back(std::move(single));
            }
        }
        i += len;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Puts a space between tokens except before closing punctuation and after an opening bracket. For
// example, "f", "(", "x", ")" joins to "f (x)".
std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0 && !attaches_left(words[i]) && !attaches_right(words[i - 1])) out += ' ';
        out += words[i];
    }
    return out;
}

// The std::map yields words alphabetically, and stable_sort by descending count keeps that order
// among ties. Ids therefore follow frequency, then spelling, after the special tokens, and the
// list stops at kMaxVocabulary.
Vocabulary Vocabulary::build(const std::vector<Example>& examples) {
    std::map<std::string, uint64_t> counts;
    for (const Example& ex : examples) {
        for (auto& w : split_words(ex.instruction)) ++counts[w];
        for (auto& w : split_words(ex.output)) ++counts[w];
    }
    std::vector<std::pair<std::string, uint64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> words = {"<unk>", "<s>", "<sep>", "</s>"};
    for (auto& [w, n] : ranked) {
        if (words.size() >= kMaxVocabulary) break;
        words.push_back(w);
    }
    // The loop above keeps the size within bounds. Words from split_words never contain '<' beside
    // letters, so they cannot repeat a special token's spelling.
    return *from_words(std::move(words));
}

// Ids are positions in the list. Loading rejects a list that is too short, too long or has
// repeated entries.
Result<Vocabulary> Vocabulary::from_words(std::vector<std::string> words) {
    if (words.size() < kSpecialTokens || words.size() > kMaxVocabulary)
        return EngineError::corrupted("Damaged model bundle: vocabulary size out of range");
    Vocabulary v;
    v.words_ = std::move(words);
    for (uint32_t i = 0; i < v.words_.size(); ++i)
        if (!v.ids_.emplace(v.words_[i], i).second)
            return EngineError::corrupted("Damaged model bundle: repeated vocabulary entry");
    return v;
}

// Any id in the special range maps to unknown, so text spelled like a special token can never
// produce that token.
uint32_t Vocabulary::id(std::string_view word) const {
    auto it = ids_.find(std::string(word));
    if (it == ids_.end() || it->second < kSpecialTokens) return kUnknownToken;
    return it->second;
}

// All four arrays come from one generator, so the seed fixes the starting weights. e1_ and e2_
// hold one row per word, w_ holds one row of v entries per hidden dimension, and the bias starts
// at zero.
NgramModel::NgramModel(Vocabulary vocab, uint64_t seed) : vocab_(std::move(vocab)) {
    const size_t v = vocab_.size();
    SplitMix64 rng{seed};
    auto fill = [&](std::vector<float>& m, size_t n) {
        m.resize(n);
        for (float& x : m) x = static_cast<float>((rng.unit() * 2 - 1) * kInitScale);
    };
    fill(e1_, v * kEmbeddingWidth);
    fill(e2_, v * kEmbeddingWidth);
    fill(w_, kEmbeddingWidth * v);
    b_.assign(v, 0.0f);
}

// The layout is begin, instruction, separator, output, end. Truncating to max_length can drop the
// end token and the tail of the output.
std::vector<uint32_t> NgramModel::encode_example(const Example& ex, uint32_t max_length) const {
    std::vector<uint32_t> seq = {kBeginToken};
    for (auto& w : split_words(ex.instruction)) seq.push_back(vocab_.id(w));
    seq.push_back(kSeparatorToken);
    for (auto& w : split_words(ex.output)) seq.push_back(vocab_.id(w));
    seq.push_back(kEndToken);
    if (seq.size() > max_length) seq.resize(max_length);
    return seq;
}

// Produces raw logits, not probabilities. w_ is stored by hidden dimension, so the inner loop
// reads a contiguous row.
void NgramModel::forward(uint32_t a, uint32_t b, std::vector<float>& hidden, std::vector<float>& logits) const {
    const size_t v = vocab_.size();
    hidden.resize(kEmbeddingWidth);
    for (size_t k = 0; k < kEmbeddingWidth; ++k) hidden[k] = e1_[a * kEmbeddingWidth + k] + e2_[b * kEmbeddingWidth + k];
    logits.assign(b_.begin(), b_.end());
    for (size_t k = 0; k < kEmbeddingWidth; ++k) {
        const float h = hidden[k];
        const float* row = &w_[k * v];
        for (size_t j = 0; j < v; ++j) logits[j] += h * row[j];
    }
}

// Returns the mean negative log-likelihood per predicted token, using the begin token as the older
// context for the first prediction. It returns NaN when there are no tokens, as with an empty
// evaluation set.
double NgramModel::mean_loss(const std::vector<std::vector<uint32_t>>& sequences) const {
    std::vector<float> hidden, probs;
    double total = 0;
    size_t count = 0;
    for (const auto& seq : sequences) {
        for (size_t i = 1; i < seq.size(); ++i) {
            forward(i >= 2 ? seq[i - 2] : kBeginToken, seq[i - 1], hidden, probs);
            softmax_in_place(probs);
            // The floor keeps a zero probability from giving an infinite log.
            total += -std::log(std::max(probs[seq[i]], 1e-30f));
            ++count;
        }
    }
    return count == 0 ? std::numeric_limits<double>::quiet_NaN() : total / static_cast<double>(count);
}

// The first eight digest bytes, read big-endian, seed the sampler. The context mirrors
// encode_example up to the separator.
NgramModel::Generation NgramModel::generate(std::string_view prompt, size_t max_new_tokens) const {
    uint8_t digest[cipher::kSha256Bytes];
    cipher::sha256(reinterpret_cast<const uint8_t*>(prompt.data()), prompt.size(), digest);
    uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
    SplitMix64 rng{seed};

    std::vector<uint32_t> context = {kBeginToken};
    for (auto& w : split_words(prompt)) context.push_back(vocab_.id(w));
    context.push_back(kSeparatorToken);

    std::vector<std::string> words;
    std::vector<float> hidden, logits;
    const size_t limit = std::min(max_new_tokens, kMaxGeneratedTokens);
    Generation gen;
    while (gen.tokens < limit) {
        // The context always holds at least begin and separator, so both indices are valid.
        forward(context[context.size() - 2], context.back(), hidden, logits);
        for (float& l : logits) l = static_cast<float>(l / kTemperature);
        // Only the end token among the special tokens stays eligible, and picking it stops
        // generation.
        for (uint32_t banned : {kUnknownToken, kBeginToken, kSeparatorToken})
            logits[banned] = -std::numeric_limits<float>::infinity();
        softmax_in_place(logits);
        // Sampling walks ids in order and subtracts probabilities until r goes negative. With
        // probabilities {0, 0.2, 0.5, 0.3} and r = 0.6, id 1 leaves 0.4 and id 2 leaves -0.1, so
        // id 2 is picked.
        double r = rng.unit();
        uint32_t pick = kEndToken;
        for (uint32_t j = 0; j < logits.size(); ++j) {
            // Zero-probability entries, including the banned ones, are never picked. If rounding
            // leaves r non-negative, the last positive entry wins.
            if (logits[j] <= 0) continue;
            pick = j;
            r -= logits[j];
            if (r < 0) break;
        }
        if (pick == kEndToken) break;
        context.push_back(pick);
        words.push_back(vocab_.word(pick));
        ++gen.tokens;
    }
    gen.text = join_words(words);
    return gen;
}

// The order e1, e2, w, b with four bytes per float is the layout from_bytes expects.
std::string NgramModel::weights_bytes() const {
    std::string out;
    out.reserve(4 * parameter_count());
    for (const auto* m : {&e1_, &e2_, &w_, &b_})
        for (float f : *m) put_f32(out, f);
    return out;
}

// The length must be exactly 4 × (3·v·kEmbeddingWidth + v); a longer or shorter buffer is rejected
// before any read, and non-finite values fail the load.
Result<NgramModel> NgramModel::from_bytes(Vocabulary vocab, std::string_view weights) {
    NgramModel m;
    const size_t v = vocab.size();
    m.vocab_ = std::move(vocab);
    const size_t expected = 4 * (3 * v * kEmbeddingWidth + v);
    if (weights.size() != expected) return EngineError::corrupted("Damaged model bundle: weights do not fit the vocabulary");
    size_t at = 0;
    for (auto* mat : {&m.e1_, &m.e2_, &m.w_, &m.b_}) {
        // Three arrays have v·kEmbeddingWidth entries; only the bias has v.
        mat->resize(mat == &m.b_ ? v : v * kEmbeddingWidth);
        for (float& f : *mat) {
            f = get_f32(weights, at);
            at += 4;
            if (!std::isfinite(f)) return EngineError::corrupted("Damaged model bundle: non-finite weight");
        }
    }
    return m;
}

class NgramTrainer {
public:
    // Adam moments for one parameter array.
    struct Slot {
        // param points into the model's arrays. grad is cleared each batch, while m and v persist
        // across steps.
        std::vector<float>* param;
        std::vector<float> grad, m, v;
    };

    static Result<TrainOutcome> run(const std::vector<Example>& examples, const TrainSettings& s,
                                    const std::function<void(const TrainProgress&)>& on_progress,
                                    const std::atomic<bool>* cancel) {
        SplitMix64 rng{s.seed};
        std::vector<size_t> order(examples.size());
        std::iota(order.begin(), order.end(), 0);
        // A Fisher–Yates shuffle, so the held-out set depends only on the seed.
        for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
        // For example, 25 examples give 2 for evaluation and 23 for training. A single example
        // leaves the evaluation set empty.
        const size_t eval_n = examples.size() >= 2 ? std::max<size_t>(1, examples.size() / 10) : 0;
        std::vector<Example> train_set, eval_set;
        for (size_t i = 0; i < order.size(); ++i)
            (i < eval_n ? eval_set : train_set).push_back(examples[order[i]]);

        TrainOutcome out;
        out.train_examples = train_set.size();
        out.eval_examples = eval_set.size();
        // The vocabulary comes from training examples only, so words seen only in evaluation
        // encode as unknown.
        out.model = NgramModel(Vocabulary::build(train_set), rng.next());
        NgramModel& model = out.model;
        std::vector<std::vector<uint32_t>> train_seqs, eval_seqs;
        for (const auto& ex : train_set) train_seqs.push_back(model.encode_example(ex, s.max_length));
        for (const auto& ex : eval_set) eval_seqs.push_back(model.encode_example(ex, s.max_length));

        std::vector<Slot> slots;
        for (auto* p : {&model.e1_, &model.e2_, &model.w_, &model.b_})
            slots.push_back({p, std::vector<float>(p->size()), std::vector<float>(p->size()), std::vector<float>(p->size())});

        // This is ceiling division: 23 sequences in batches of 8 make 3 batches, the last with 7.
        const size_t batches = (train_seqs.size() + s.batch_size - 1) / s.batch_size;
        const size_t v = model.vocab_.size();
        std::vector<float> hidden, probs, dh(kEmbeddingWidth);
        uint64_t step = 0;
        std::vector<size_t> batch_order(train_seqs.size());
        std::iota(batch_order.begin(), batch_order.end(), 0);
        for (uint32_t epoch = 0; epoch < s.epochs; ++epoch) {
            for (size_t i = batch_order.size(); i > 1; --i) std::swap(batch_order[i - 1], batch_order[rng.below(i)]);
            double epoch_loss = 0;
            size_t epoch_tokens = 0;
            for (size_t bi = 0; bi < batches; ++bi) {
                // Cancellation is checked before each batch and discards the partly trained model.
                if (cancel != nullptr && cancel->load()) return EngineError::busy("Training cancelled");
                for (auto& slot : slots) std::fill(slot.grad.begin(), slot.grad.end(), 0.0f);
                size_t tokens = 0;
                const size_t end = std::min(train_seqs.size(), (bi + 1) * s.batch_size);
                for (size_t n = bi * s.batch_size; n < end; ++n) {
                    const auto& seq = train_seqs[batch_order[n]];
                    for (size_t i = 1; i < seq.size(); ++i) {
                        const uint32_t a = i >= 2 ? seq[i - 2] : kBeginToken, b = seq[i - 1], y = seq[i];
                        model.forward(a, b, hidden, probs);
                        softmax_in_place(probs);
                        epoch_loss += -std::log(std::max(probs[y], 1e-30f));
                        ++tokens;
                        // For softmax with cross-entropy, the logit gradient is the probabilities
                        // minus one at the target.
                        probs[y] -= 1.0f;  // now d(loss)/d(logits)
                        auto& gw = slots[2].grad;
                        auto& gb = slots[3].grad;
                        for (size_t j = 0; j < v; ++j) gb[j] += probs[j];
                        // dh is computed from the weights before this batch's update, alongside
                        // the outer-product gradient of w.
                        for (size_t k = 0; k < kEmbeddingWidth; ++k) {
                            const float h = hidden[k];
                            const float* wrow = &model.w_[k * v];
                            float* grow = &gw[k * v];
                            float acc = 0;
                            for (size_t j = 0; j < v; ++j) {
                                grow[j] += h * probs[j];
                                acc += wrow[j] * probs[j];
                            }
                            dh[k] = acc;
                        }
                        // Both embedding rows get the same dh because the hidden vector is their
                        // sum. When a equals b, that row collects it twice.
                        for (size_t k = 0; k < kEmbeddingWidth; ++k) {
                            slots[0].grad[a * kEmbeddingWidth + k] += dh[k];
                            slots[1].grad[b * kEmbeddingWidth + k] += dh[k];
                        }
                    }
                }
                epoch_tokens += tokens;
                // Scaling averages the gradient over the batch's tokens. The step counter starts
                // at 1 for Adam's bias correction.
                if (tokens > 0) adam_step(slots, ++step, s.learning_rate, 1.0f / static_cast<float>(tokens));
                if (on_progress) {
                    TrainProgress p;
                    // With 3 batches, the second batch of epoch 0 reports epoch 0.667. fraction is
                    // progress across all epochs.
                    p.epoch = epoch + static_cast<double>(bi + 1) / static_cast<double>(batches);
                    p.fraction = (static_cast<double>(epoch) * batches + bi + 1) / (static_cast<double>(s.epochs) * batches);
                    // This is the running mean over the tokens seen so far in this epoch.
                    p.loss = epoch_tokens == 0 ? 0 : epoch_loss / static_cast<double>(epoch_tokens);
                    on_progress(p);
                }
            }
            EpochLosses losses;
            losses.loss = epoch_tokens == 0 ? std::numeric_limits<double>::quiet_NaN()
                                            : epoch_loss / static_cast<double>(epoch_tokens);
            losses.eval_loss = model.mean_loss(eval_seqs);
            out.epochs.push_back(losses);
        }
        return out;
    }

private:
    // Moments are bias-corrected by 1 − β^t, so early steps are not shrunk toward zero.
    static void adam_step(std::vector<Slot>& slots, uint64_t t, double lr, float scale) {
        const double c1 = 1 - std::pow(kBeta1, static_cast<double>(t));
        const double c2 = 1 - std::pow(kBeta2, static_cast<double>(t));
        for (auto& slot : slots) {
            auto& p = *slot.param;
            for (size_t i = 0; i < p.size(); ++i) {
                const float g = slot.grad[i] * scale;
                slot.m[i] = static_cast<float>(kBeta1 * slot.m[i] + (1 - kBeta1) * g);
                slot.v[i] = static_cast<float>(kBeta2 * slot.v[i] + (1 - kBeta2) * g * g);
                const double mh = slot.m[i] / c1, vh = slot.v[i] / c2;
                p[i] = static_cast<float>(p[i] - lr * mh / (std::sqrt(vh) + kAdamEpsilon));
            }
        }
    }
};

// max_length below 2 is rejected because a sequence needs its begin token and at least one target.
Result<TrainOutcome> train_ngram(const std::vector<Example>& examples, const TrainSettings& settings,
                                 const std::function<void(const TrainProgress&)>& on_progress,
                                 const std::atomic<bool>* cancel) {
    if (examples.empty()) return EngineError::corrupted("The dataset has no examples");
    if (settings.epochs == 0 || settings.batch_size == 0 || settings.max_length < 2)
        return EngineError::corrupted("Training settings out of range");
    return NgramTrainer::run(examples, settings, on_progress, cancel);
}

// Reads at most 16 lowercase hex digits, so "ff" gives 255. Any other character, including an
// uppercase digit, makes the result 0.
uint64_t seed_from_hex(std::string_view hex) {
    uint64_t seed = 0;
    for (size_t i = 0; i < 16 && i < hex.size(); ++i) {
        const char c = hex[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) return 0;
        seed = (seed << 4) | static_cast<uint64_t>(d);
    }
    return seed;
}

}  // namespace quorvel::trainer
