// Parsed statements kept by their exact SQL text, so a repeated text is lexed and parsed once.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/parser/statement.h"
#include "traits/error.h"

namespace quorvel {

class StatementCache {
public:
    static constexpr size_t kCapacity = 256;
    // Longer texts are parsed on every run: caching them would let a few huge texts pin memory.
    static constexpr size_t kMaxCachedTextBytes = 64 * 1024;

    // A copy of the statement cached under exactly this text.
    std::optional<Statement> find(std::string_view text) const;
    // Caches a copy under the text, evicting the oldest insertion when full. Hits never refresh
    // an entry, so the eviction order is the insertion order.
    void insert(std::string_view text, const Statement& statement);

    size_t size() const { return statements_.size(); }
    bool contains(std::string_view text) const { return statements_.count(text) != 0; }
    // Cached texts, oldest first.
    const std::deque<std::string>& insertion_order() const { return insertion_order_; }

private:
    // The texts live in insertion_order_ (a deque keeps its elements in place at both ends);
    // the map's keys view them, so a lookup needs no copy of the text.
    std::deque<std::string> insertion_order_;
    std::unordered_map<std::string_view, Statement> statements_;
};

// The statement of a text: from the cache, else lexed and parsed (and cached when it parses).
// Nothing when the text holds no tokens; lexer and parser errors are returned and never cached.
Result<std::optional<Statement>> cached_parse(StatementCache& cache, std::string_view text);

}  // namespace quorvel
