/*
 * Implements the statement cache as a ring of up to 256 entries, indexed by a 512-slot
 * open-addressing hash table, plus cached_parse, which consults the cache before lexing and
 * parsing. Slots hold entry numbers plus one, and link and unlink keep every entry reachable by
 * probing from its home slot. unlink must run while the entry still carries its old hash, because
 * slot_of_entry probes from that hash. Multi-row inserts pass through admit before insertion, and
 * the shared token buffer is reused across calls but dropped after an oversized text.
 */
#include "sql/executor/statement_cache.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"

namespace quorvel {

namespace {

// A buffer grown past this many tokens by one huge text is let go rather than kept.
constexpr size_t kKeptTokenCapacity = 16 * 1024;

}  // namespace

uint64_t StatementCache::hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

const Statement* StatementCache::lookup(std::string_view text, uint64_t hash) const {
    // Before the first insert index_ is empty, so probing it would read out of range.
    if (entries_.empty()) return nullptr;
    // With at most kCapacity entries in twice as many slots, a free slot always exists and ends
    // the probe.
    for (size_t s = hash % kSlots;; s = (s + 1) % kSlots) {
        const uint16_t slot = index_[s];
        if (slot == 0) return nullptr;
        const Entry& e = entries_[slot - 1];
        if (e.hash == hash && e.text == text) return &e.statement;
    }
}

std::optional<Statement> StatementCache::find(std::string_view text) const {
    const Statement* hit = lookup(text, hash_of(text));
    if (hit == nullptr) return std::nullopt;
    return hit->clone();
}

void StatementCache::insert(std::string_view text, const Statement& statement) {
    insert(text, hash_of(text), statement);
}

size_t StatementCache::slot_of_entry(uint16_t e) const {
    // Probes from the entry's home slot until it meets e + 1, so the entry must currently be
    // linked.
    size_t s = entries_[e].hash % kSlots;
    while (index_[s] != e + 1) s = (s + 1) % kSlots;
    return s;
}

void StatementCache::link(uint16_t e) {
    size_t s = entries_[e].hash % kSlots;
    while (index_[s] != 0) s = (s + 1) % kSlots;
    index_[s] = static_cast<uint16_t>(e + 1);
}

void StatementCache::unlink(uint16_t e) {
    // Backward-shift deletion: every later slot of the probe run that may move into the hole
    // does, so that lookups never need markers for removed entries.
    size_t hole = slot_of_entry(e);
    index_[hole] = 0;
    for (size_t s = (hole + 1) % kSlots; index_[s] != 0; s = (s + 1) % kSlots) {
        const size_t home = entries_[index_[s] - 1].hash % kSlots;
        // The entry at s may fill the hole when its home is not in (hole, s] (cyclically).
        const bool home_in_between = hole < s ? (home > hole && home <= s) : (home > hole || home <= s);
        if (home_in_between) continue;
        index_[hole] = index_[s];
        index_[s] = 0;
        hole = s;
    }
}

void StatementCache::insert(std::string_view text, uint64_t hash, const Statement& statement) {
    if (index_.empty()) {
        index_.assign(kSlots, 0);
        entries_.reserve(kCapacity);
    }
    // A text already cached takes the new statement in place, keeping its ring position and its
    // slot.
    for (size_t s = hash % kSlots; index_[s] != 0; s = (s + 1) % kSlots) {
        Entry& e = entries_[index_[s] - 1];
        if (e.hash == hash && e.text == text) {
            e.statement = statement;
            return;
        }
    }
    // Until the ring is full, entries are appended and oldest_ stays 0.
    if (entries_.size() < kCapacity) {
        entries_.push_back(Entry{std::string(text), hash, statement});
        link(static_cast<uint16_t>(entries_.size() - 1));
        return;
    }
    const auto e = static_cast<uint16_t>(oldest_);
    // Unlink before overwriting, since slot_of_entry and the backward shift read the entry's old
    // hash.
    unlink(e);
    Entry& entry = entries_[e];
    entry.text.assign(text);
    entry.hash = hash;
    entry.statement = statement;
    link(e);
    // The next entry around the ring is now the oldest.
    oldest_ = (oldest_ + 1) % kCapacity;
}

bool StatementCache::admit(uint64_t hash, const Statement& statement) {
    const auto* many = statement.get_if<Statement::InsertMany>();
    // Only multi-row INSERTs are weighed; every other statement is admitted at once.
    if (many == nullptr) return true;
    size_t values = 0;
    for (const auto& row : many->rows) values += row.size();
    // Values are counted across all rows: 65 single-value rows give 65, which is over the limit of
    // 64.
    if (values <= kLargeStatementValues) return true;
    auto it = std::find(seen_large_.begin(), seen_large_.end(), hash);
    // Seen before: the hash leaves the list and the statement is cached now.
    if (it != seen_large_.end()) {
        seen_large_.erase(it);
        return true;
    }
    // With 64 hashes remembered, the oldest is dropped before this one is noted.
    if (seen_large_.size() == kSeenLarge) seen_large_.erase(seen_large_.begin());
    seen_large_.push_back(hash);
    return false;
}

std::deque<std::string> StatementCache::insertion_order() const {
    std::deque<std::string> out;
    // Walks the ring from oldest_; before the ring fills, oldest_ is 0 and this is the append
    // order.
    for (size_t k = 0; k < entries_.size(); ++k) out.push_back(entries_[(oldest_ + k) % entries_.size()].text);
    return out;
}

Result<std::optional<Statement>> cached_parse(StatementCache& cache, std::string_view text) {
    const bool cacheable = text.size() <= StatementCache::kMaxCachedTextBytes;
    // An uncacheable text never touches the cache, so its hash is not computed.
    const uint64_t hash = cacheable ? StatementCache::hash_of(text) : 0;
    if (cacheable) {
        if (const Statement* hit = cache.lookup(text, hash)) return std::optional<Statement>(hit->clone());
    }
    // When read_plain_insert gives a statement, lexing and parsing are skipped, and the statement
    // is cached under the same size and admission rules.
    if (std::optional<Statement> plain = read_plain_insert(text)) {
        if (cacheable && cache.admit(hash, *plain)) cache.insert(text, hash, *plain);
        return plain;
    }
    // Tokens go into the cache's kept buffer, so repeated misses reuse its allocation.
    std::vector<Token>& tokens = cache.tokens_;
    Status lexed = tokenize_into(text, tokens);
    // Starts as an empty optional, which stays the answer when the text lexes to no tokens.
    Result<std::optional<Statement>> out = std::optional<Statement>();
    if (!lexed.ok()) {
        out = std::move(lexed).error();
    } else if (!tokens.empty()) {
        Result<Statement> parsed = parse_statement(tokens);
        if (!parsed.ok()) {
            out = std::move(parsed).error();
        } else {
            if (cacheable && cache.admit(hash, *parsed)) cache.insert(text, hash, *parsed);
            out = std::optional<Statement>(std::move(parsed).value());
        }
    }
    // A buffer grown beyond 16384 tokens is freed by swapping it with an empty vector, whether the
    // parse succeeded or not.
    if (tokens.capacity() > kKeptTokenCapacity) std::vector<Token>().swap(tokens);
    return out;
}

}  // namespace quorvel
