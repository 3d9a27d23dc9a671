// The CPU trainer: a word-level next-token model that predicts each token from the two before
// it (two summed embeddings, then a softmax layer), trained by mini-batch SGD with Adam.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataset.h"
#include "traits/error.h"

namespace quorvel::trainer {

inline constexpr uint32_t kUnknownToken = 0;
inline constexpr uint32_t kBeginToken = 1;
inline constexpr uint32_t kSeparatorToken = 2;
inline constexpr uint32_t kEndToken = 3;
inline constexpr size_t kSpecialTokens = 4;
inline constexpr size_t kMaxVocabulary = 8192;
inline constexpr size_t kEmbeddingWidth = 64;
inline constexpr size_t kMaxGeneratedTokens = 1024;

// Words: runs of alphabetic or numeric code points; every other non-space code point is a token
// of its own; white space separates. Invalid UTF-8 bytes become U+FFFD tokens.
std::vector<std::string> split_words(std::string_view text);

// Tokens joined back into text: a space between two tokens unless the second is punctuation.
std::string join_words(const std::vector<std::string>& words);

class Vocabulary {
public:
    // The special tokens, then the training words by falling count (ties in byte order), at most
    // kMaxVocabulary entries in all.
    static Vocabulary build(const std::vector<Example>& examples);
    static Result<Vocabulary> from_words(std::vector<std::string> words);

    uint32_t id(std::string_view word) const;
    const std::string& word(uint32_t id) const { return words_[id]; }
    size_t size() const { return words_.size(); }
    const std::vector<std::string>& words() const { return words_; }

private:
    std::vector<std::string> words_;
    std::unordered_map<std::string, uint32_t> ids_;
};

struct TrainSettings {
    uint32_t epochs = 3;
    uint32_t batch_size = 2;
    double learning_rate = 0.0002;
    uint32_t max_length = 512;
    uint64_t seed = 0;
};

struct EpochLosses {
    double loss = 0;       // mean cross-entropy per token over the epoch's training batches
    double eval_loss = 0;  // the same over the held-out split after the epoch
};

struct TrainProgress {
    double epoch = 0;  // fractional
    double fraction = 0;  // of the whole run, 0..1
    double loss = 0;   // mean over the epoch so far
};

class NgramModel {
public:
    NgramModel() = default;
    NgramModel(Vocabulary vocab, uint64_t seed);

    const Vocabulary& vocabulary() const { return vocab_; }
    uint64_t parameter_count() const { return e1_.size() + e2_.size() + w_.size() + b_.size(); }

    // begin, instruction, separator, output, end; cut to max_length tokens.
    std::vector<uint32_t> encode_example(const Example& ex, uint32_t max_length) const;

    // Mean cross-entropy per predicted token over the sequences.
    double mean_loss(const std::vector<std::vector<uint32_t>>& sequences) const;

    // Samples an answer at temperature 0.7, seeded by the prompt; never the unknown, begin or
    // separator tokens; stops at the end token or after max_new_tokens (at most 1,024).
    struct Generation {
        std::string text;
        size_t tokens = 0;
    };
    Generation generate(std::string_view prompt, size_t max_new_tokens) const;

    // Weights as little-endian 32-bit floats: first embedding, second embedding, output matrix
    // (width x vocabulary), output bias.
    std::string weights_bytes() const;
    static Result<NgramModel> from_bytes(Vocabulary vocab, std::string_view weights);

    friend class NgramTrainer;

private:
    // Logits over the vocabulary for the token after (a, b).
    void forward(uint32_t a, uint32_t b, std::vector<float>& hidden, std::vector<float>& logits) const;

    Vocabulary vocab_;
    std::vector<float> e1_, e2_, w_, b_;
};

// Splits off the held-out tenth (at least one example once there are two), trains, and reports
// progress after every batch. `cancel` stops it between batches with EngineError::Busy.
struct TrainOutcome {
    NgramModel model;
    std::vector<EpochLosses> epochs;
    size_t train_examples = 0;
    size_t eval_examples = 0;
};
Result<TrainOutcome> train_ngram(const std::vector<Example>& examples, const TrainSettings& settings,
                                 const std::function<void(const TrainProgress&)>& on_progress,
                                 const std::atomic<bool>* cancel = nullptr);

// The first 8 bytes of a hex SHA-256 as a seed (0 when the text is not hex).
uint64_t seed_from_hex(std::string_view hex);

}  // namespace quorvel::trainer
