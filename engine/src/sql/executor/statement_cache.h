// Parsed statements kept by their exact SQL text, so a repeated text is lexed and parsed once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer/token.h"
#include "sql/parser/statement.h"
#include "traits/error.h"

namespace quorvel {

class StatementCache {
public:
    static constexpr size_t kCapacity = 256;
    // Longer texts are parsed on every run. They are mostly data (many rows of VALUES), seldom
    // run twice, and parse in little time beside their work, while a cached statement takes
    // several times its text: a full cache of long inserts held megabytes never read again.
    static constexpr size_t kMaxCachedTextBytes = 2 * 1024;

    // A statement holding more literal values than this (a long multi-row INSERT) is cached on
    // the second sight of its text only: most such texts run once, and copying them into the
    // cache would cost as much as parsing them.
    static constexpr size_t kLargeStatementValues = 64;
    static constexpr size_t kSeenLarge = 64;

    // A copy of the statement cached under exactly this text.
    std::optional<Statement> find(std::string_view text) const;
    // Caches a copy under the text, evicting the oldest insertion when full. Hits never refresh
    // an entry, so the eviction order is the insertion order. A text that is already cached gets
    // the new statement and keeps its place.
    void insert(std::string_view text, const Statement& statement);

    size_t size() const { return entries_.size(); }
    bool contains(std::string_view text) const { return lookup(text, hash_of(text)) != nullptr; }
    // Cached texts, oldest first.
    std::deque<std::string> insertion_order() const;

private:
    friend Result<std::optional<Statement>> cached_parse(StatementCache& cache, std::string_view text);

    struct Entry {
        std::string text;
        uint64_t hash = 0;
        Statement statement;
    };

    static uint64_t hash_of(std::string_view text);
    const Statement* lookup(std::string_view text, uint64_t hash) const;
    void insert(std::string_view text, uint64_t hash, const Statement& statement);
    // The slot of the index that holds entry `e`.
    size_t slot_of_entry(uint16_t e) const;
    void unlink(uint16_t e);
    void link(uint16_t e);

    // The entries form a ring: once it is full, the one at oldest_ is the next to go, and its
    // place (with the memory its text and statement already own) takes the new one.
    std::vector<Entry> entries_;
    size_t oldest_ = 0;
    // Open addressing with linear probing over entry numbers plus one (0: a free slot); twice as
    // many slots as entries keeps the probes short.
    static constexpr size_t kSlots = 2 * kCapacity;
    std::vector<uint16_t> index_;
    // Whether a freshly parsed statement goes into the cache now: small ones always, a large
    // one when its text's hash is among the large texts seen lately (else it is noted).
    bool admit(uint64_t hash, const Statement& statement);

    // The token buffer of the texts parsed here, kept between runs.
    std::vector<Token> tokens_;
    // Hashes of large statements' texts parsed once and not cached, newest last.
    std::vector<uint64_t> seen_large_;
};

// The statement of a text: from the cache, else lexed and parsed (and cached when it parses).
// Nothing when the text holds no tokens; lexer and parser errors are returned and never cached.
Result<std::optional<Statement>> cached_parse(StatementCache& cache, std::string_view text);

}  // namespace quorvel
