/*
 * Splits memory text into lowercase terms and keeps an inverted index of them. add_document stores
 * each document's term count, its distinct terms and one posting per distinct term, and replaces
 * any earlier version of the same id. remove_document undoes that bookkeeping, and total_length
 * sums the term counts of every document. Posting lists grow by appending, so they keep the order
 * documents were added in.
 */
#include "memory/text_index.h"

#include <algorithm>
#include <limits>

#include "unicode/unicode.h"

namespace quorvel {
namespace {

bool is_term_character(char32_t cp) {
    return cp == U'_' || cp == U'-' || unicode::is_alphabetic(cp) || unicode::is_numeric(cp);
}

// Removes every posting of the id, not just the first one.
void erase_postings_of(std::vector<MemoryPosting>& list, uint64_t id) {
    list.erase(std::remove_if(list.begin(), list.end(), [id](const MemoryPosting& p) { return p.id == id; }),
               list.end());
}

}  // namespace

// Text is lowercased first, then cut at each character that is not a term character. Pieces
// shorter than two bytes are dropped, and length is counted in bytes of the lowercased text. So
// "g" is dropped but a lone two-byte "é" is kept, and "x_y, a-b" yields "x_y" and "a-b".
std::vector<std::string> memory_text_terms(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    std::vector<std::string> terms;
    size_t start = 0;  // first byte of the current piece
    size_t pos = 0;
    auto cut = [&](size_t end) {
        if (end - start >= 2) terms.emplace_back(lower, start, end - start);
    };
    while (pos < lower.size()) {
        char32_t cp = 0;
        size_t len = unicode::decode_utf8(lower, pos, cp);
        const bool keep = len != 0 && is_term_character(cp);
        // Skipping one byte after an undecodable position moves the scan forward, so the loop
        // always ends.
        if (len == 0) len = 1;  // a byte that is not UTF-8 cuts like any other separator
        if (!keep) {
            cut(pos);
            start = pos + len;
        }
        pos += len;
    }
    // The final cut keeps a term that runs up to the end of the text.
    cut(lower.size());
    return terms;
}

void MemoryTextIndex::add_document(uint64_t id, std::string_view content) {
    // Reloading an id first removes its old terms, so a replacement never leaves postings or
    // length from the previous content.
    if (doc_lengths_.count(id) != 0) remove_document(id);
    std::vector<std::string> terms = memory_text_terms(content);
    const uint64_t n = terms.size();
    // The length is recorded even when there are no terms, so remove_document still finds the id.
    doc_lengths_[id] = n;
    if (n == 0) return;
    total_length_ = n > std::numeric_limits<uint64_t>::max() - total_length_ ? std::numeric_limits<uint64_t>::max()
                                                                             : total_length_ + n;

    // Distinct terms in order of first appearance, with their counts.
    std::unordered_map<std::string, uint32_t> counts;
    std::vector<std::string> distinct;
    for (std::string& term : terms) {
        auto [it, fresh] = counts.try_emplace(term, 0);
        // The count saturates at the uint32 maximum instead of wrapping to zero.
        if (it->second != std::numeric_limits<uint32_t>::max()) ++it->second;
        if (fresh) distinct.push_back(std::move(term));
    }
    for (const std::string& term : distinct) postings_[term].push_back(MemoryPosting{id, counts[term]});
    doc_terms_[id] = std::move(distinct);
}

void MemoryTextIndex::remove_document(uint64_t id) {
    auto length = doc_lengths_.find(id);
    if (length == doc_lengths_.end()) return;
    // Clamped so that a total which saturated on the way up cannot wrap below zero.
    total_length_ -= std::min(total_length_, length->second);
    doc_lengths_.erase(length);

    auto terms = doc_terms_.find(id);
    if (terms != doc_terms_.end()) {
        for (const std::string& term : terms->second) {
            auto list = postings_.find(term);
            if (list == postings_.end()) continue;
            erase_postings_of(list->second, id);
            if (list->second.empty()) postings_.erase(list);
        }
        doc_terms_.erase(terms);
        return;
    }
    // Without its term list the id's pairs may sit under any term.
    for (auto it = postings_.begin(); it != postings_.end();) {
        erase_postings_of(it->second, id);
        it = it->second.empty() ? postings_.erase(it) : std::next(it);
    }
}

}  // namespace quorvel
