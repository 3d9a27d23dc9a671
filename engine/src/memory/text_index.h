// The term index over the memories' text: postings with term frequencies, document lengths and
// their total, the figures a BM25 ranking needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

struct MemoryPosting {
    uint64_t id = 0;
    uint32_t frequency = 0;
    bool operator==(const MemoryPosting&) const = default;
};

// Terms of a text in order, repeats kept: the text in Unicode lower case, cut at every character
// that is neither alphabetic nor numeric nor '_' nor '-'; pieces shorter than 2 bytes dropped.
std::vector<std::string> memory_text_terms(std::string_view text);

class MemoryTextIndex {
public:
    // Indexes a memory's content, replacing what was indexed under the id.
    void add_document(uint64_t id, std::string_view content);
    // Drops what is indexed under the id; an unknown id changes nothing.
    void remove_document(uint64_t id);

    uint64_t total_length() const { return total_length_; }
    // Per term, its memories in the order they were added.
    const std::unordered_map<std::string, std::vector<MemoryPosting>>& postings() const { return postings_; }
    const std::unordered_map<uint64_t, uint64_t>& doc_lengths() const { return doc_lengths_; }
    // Distinct terms per memory; a memory without terms has no entry.
    const std::unordered_map<uint64_t, std::vector<std::string>>& doc_terms() const { return doc_terms_; }
    float k1() const { return k1_; }
    float b() const { return b_; }

private:
    uint64_t total_length_ = 0;
    std::unordered_map<std::string, std::vector<MemoryPosting>> postings_;
    std::unordered_map<uint64_t, uint64_t> doc_lengths_;
    std::unordered_map<uint64_t, std::vector<std::string>> doc_terms_;
    float k1_ = 1.2f;
    float b_ = 0.75f;
};

}  // namespace quorvel
