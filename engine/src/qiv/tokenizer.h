// The Qiv tokenizer: WordPiece-style greedy longest-match over a fixed built-in vocabulary of
// special tokens, the printable ASCII characters and a list of decision words with their "##"
// continuation pieces. The vocabulary is part of the embedding: every id must stay where it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::qiv {

class QivTokenizer {
public:
    static constexpr uint32_t kPad = 0, kUnk = 1, kCls = 2, kSep = 3, kMask = 4;

    // The built-in vocabulary (532 tokens).
    QivTokenizer();

    // Appends text with the next id unless it is already present.
    void add_token(std::string_view text);

    // [CLS], the pieces of every word of the lower-cased text, [SEP].
    std::vector<uint32_t> encode(std::string_view text) const;

    size_t vocab_size() const { return tokens.size(); }
    const std::string& token(uint32_t id) const { return tokens[id]; }
    // The id of a token, or -1.
    int64_t find(std::string_view text) const;

    std::vector<std::string> tokens;
    std::unordered_map<std::string, uint32_t> index;
    uint64_t max_piece_bytes = 16;

private:
    void encode_word(std::string_view word, std::string& scratch, std::vector<uint32_t>& out) const;
};

}  // namespace quorvel::qiv
