/*
 * Maps upper-case keyword words to token kinds through a 256-slot open-addressing table built at
 * compile time, and maps kinds back to their words. A word is packed into two integers whose top
 * byte holds its length, so a probe compares integers. Lookups either pack an upper-cased word
 * directly or upper-case the ASCII bytes of a packed word in place.
 */
#include "sql/lexer/keywords.h"

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>

namespace quorvel {
namespace {

// Position k is taken as kind k by both build_table and keyword_text, so the order here decides
// which kind each word gets.
constexpr std::string_view kKeywordTexts[100] = {
    "CREATE", "TABLE", "IF", "NOT", "EXISTS", "PRIMARY", "KEY", "INTEGER", "REAL", "TEXT",
    "BLOB", "VECTOR", "INSERT", "INTO", "VALUES", "SELECT", "FROM", "WHERE", "LIMIT", "OFFSET",
    "NEAR", "TOP", "GRAPH", "NODE", "EDGE", "MATCH", "NULL", "UPDATE", "SET", "DELETE",
    "DROP", "ALTER", "ADD", "COLUMN", "VIEW", "BEGIN", "COMMIT", "ROLLBACK", "TRANSACTION", "SAVEPOINT",
    "RELEASE", "RENAME", "TO", "INDEX", "ON", "JOIN", "INNER", "LEFT", "RIGHT", "FULL",
    "OUTER", "DISTINCT", "ORDER", "BY", "ASC", "DESC", "COUNT", "SUM", "AVG", "MIN",
    "MAX", "EXPLAIN", "PLAN", "VACUUM", "LIKE", "AND", "OR", "GROUP", "HAVING", "IN",
    "IS", "BETWEEN", "AS", "OF", "TIMESTAMP", "WITH", "RETURN", "RETURNING", "REPLACE", "CONFLICT",
    "DO", "NOTHING", "IGNORE", "ANALYZE", "PRAGMA", "OVER", "PARTITION", "ROW_NUMBER", "RANK", "DENSE_RANK",
    "NTILE", "LAG", "LEAD", "ROWS", "UNBOUNDED", "PRECEDING", "FOLLOWING", "CURRENT", "ROW", "ALGORITHM",
};

struct Synonym {
    std::string_view text;
    TokenKind kind;
};
// Synonyms reuse kinds already named above, so keyword_text renders them with the main word, for
// example INT as INTEGER.
constexpr Synonym kSynonyms[] = {
    {"INT", TokenKind::Integer}, {"FLOAT", TokenKind::Real},   {"DOUBLE", TokenKind::Real},
    {"STRING", TokenKind::Text}, {"VARCHAR", TokenKind::Text},
};

// Open addressing over 256 slots, filled at compile time. A word of up to 11 bytes is packed
// into two integers (bytes 0-7, then bytes 8-10 and the length), so a probe compares integers.
constexpr size_t kSlots = 256;

struct PackedWord {
    uint64_t lo = 0;
    uint64_t hi = 0;
    bool operator==(const PackedWord&) const = default;
};

constexpr PackedWord pack(std::string_view s) {
    PackedWord p;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint64_t b = static_cast<unsigned char>(s[i]);
        if (i < 8) {
            p.lo |= b << (8 * i);
        } else {
            p.hi |= b << (8 * (i - 8));
        }
    }
    p.hi |= static_cast<uint64_t>(s.size()) << 56;
    return p;
}

constexpr size_t slot_of(const PackedWord& p) {
    // Shifting right by 56 keeps the top eight bits, which is exactly an index from 0 to 255.
    return static_cast<size_t>(((p.lo * 0x9E3779B97F4A7C15ULL) ^ (p.hi * 0xC2B2AE3D27D4EB4FULL)) >> 56);
}

struct Slot {
    PackedWord key;  // hi == 0: unused (every form has a length)
    TokenKind kind = TokenKind::Create;
};

constexpr void insert(std::array<Slot, kSlots>& t, std::string_view text, TokenKind kind) {
    const PackedWord key = pack(text);
    size_t i = slot_of(key);
    while (t[i].key.hi != 0) i = (i + 1) % kSlots;
    t[i] = Slot{key, kind};
}

constexpr std::array<Slot, kSlots> build_table() {
    std::array<Slot, kSlots> t{};
    for (int k = 0; k < 100; ++k) insert(t, kKeywordTexts[k], static_cast<TokenKind>(k));
    for (const auto& s : kSynonyms) insert(t, s.text, s.kind);
    return t;
}

constexpr std::array<Slot, kSlots> kTable = build_table();

constexpr size_t longest_form() {
    size_t m = 0;
    for (auto t : kKeywordTexts) m = t.size() > m ? t.size() : m;
    for (const auto& s : kSynonyms) m = s.text.size() > m ? s.text.size() : m;
    return m;
}
static_assert(longest_form() == kMaxKeywordLength);

}  // namespace

std::string_view keyword_text(TokenKind kind) {
    const auto i = static_cast<uint8_t>(kind);
    return i < 100 ? kKeywordTexts[i] : std::string_view();
}

namespace {

bool lookup_packed(const PackedWord& key, TokenKind& kind) {
    // Nothing is ever removed, so reaching an unused slot proves the word is absent.
    for (size_t i = slot_of(key); kTable[i].key.hi != 0; i = (i + 1) % kSlots) {
        if (kTable[i].key == key) {
            kind = kTable[i].kind;
            return true;
        }
    }
    return false;
}

}  // namespace

bool lookup_keyword(std::string_view upper, TokenKind& kind) {
    // Words longer than 11 bytes would reach the length byte of hi or shift past 64 bits in pack.
    // No form is empty, so an empty word is rejected early.
    if (upper.empty() || upper.size() > kMaxKeywordLength) return false;
    return lookup_packed(pack(upper), kind);
}

bool lookup_ascii_keyword(std::string_view word, TokenKind& kind) {
    if (word.empty() || word.size() > kMaxKeywordLength) return false;
    // The packed form is the bytes in memory order, so it is loaded whole and upper-cased eight
    // bytes at a time: a byte from 'a' to 'z' loses 0x20. ASCII bytes cannot carry into their
    // neighbours in the sums below.
    static_assert(std::endian::native == std::endian::little);
    // The zeroed buffer leaves every byte after the word at 0, matching what pack leaves unset, so
    // the key equals pack of the upper-cased word.
    unsigned char bytes[16] = {};
    std::memcpy(bytes, word.data(), word.size());
    PackedWord key;
    std::memcpy(&key.lo, bytes, 8);
    std::memcpy(&key.hi, bytes + 8, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    // Adding 0x1F to a byte sets its high bit only from 'a' up, and adding 5 sets it only from '{'
    // up. Both masks together mark exactly 'a' to 'z', and shifting 0x80 right by 2 subtracts
    // 0x20: 'a' (0x61) gives 0x80 and 0x66, so it becomes 0x41, 'A'.
    auto fold = [](uint64_t x) {
        const uint64_t at_least_a = x + kOnes * (0x80 - 'a');
        const uint64_t above_z = x + kOnes * (0x80 - 'z' - 1);
        return x - (((at_least_a & ~above_z) & (kOnes * 0x80)) >> 2);
    };
    key.lo = fold(key.lo);
    // Byte 7 of hi is still zero because the word has at most 11 bytes, so the length goes where
    // pack puts it.
    key.hi = fold(key.hi) | (static_cast<uint64_t>(word.size()) << 56);
    return lookup_packed(key, kind);
}

}  // namespace quorvel
