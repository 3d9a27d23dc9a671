/*
 * Builds a fixed vocabulary in a set order and encodes text into ids by greedy longest match. The
 * constructor adds the five special tokens (ids 0 to 4), then the printable ASCII characters, then
 * each built-in word with its "##" continuation piece. add_token skips text already present, so
 * ids stay dense. encode lower-cases the text and splits it with for_each_word; encode_word then
 * covers each word left to right with the longest known piece, falling back to a bare character or
 * [UNK].
 */
#include "qiv/tokenizer.h"

#include "qiv/words.h"
#include "unicode/unicode.h"

namespace quorvel::qiv {

namespace {

// Decision words first, then common English words, then Malay, Spanish, French and German ones.
// Duplicates (no, urgent) are intended: they add nothing the second time.
constexpr const char* kBuiltinWords[] = {
    "true", "false", "yes", "no", "valid", "invalid", "high", "low", "medium", "urgent", "normal",
    "critical", "fraud", "legit", "approve", "reject", "pending", "escalate", "resolve", "triage",
    "error", "success", "fail", "cancel", "refund", "policy", "active", "expired", "verified",
    "unverified", "positive", "negative", "neutral", "risk", "safe", "violation", "compliant",
    "support", "billing", "technical", "account", "security", "sales", "general",
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i", "it", "for", "not", "on", "with",
    "he", "as", "you", "do", "at", "this", "but", "his", "by", "from", "they", "we", "say", "her",
    "she", "or", "an", "will", "my", "one", "all", "would", "there", "their", "what", "so", "up",
    "out", "if", "about", "who", "get", "which", "go", "me", "when", "make", "can", "like", "time",
    "no", "just", "him", "know", "take", "people", "into", "year", "your", "good", "some", "could",
    "them", "see", "other", "than", "then", "now", "look", "only", "come", "its", "over", "think",
    "also", "back", "after", "use", "two", "how", "our", "work", "first", "well", "way", "even",
    "new", "want", "because", "any", "these", "give", "day", "most", "us", "is", "are", "was",
    "were", "has", "had", "should", "must", "claim",
    "sah", "batal", "palsu", "rosak", "pulang", "duit", "bayar", "kecemasan", "bahaya", "lulus",
    "tolak", "tuntut", "aduan", "betul", "salah", "penting", "akaun", "henti", "bantuan", "maklum",
    "hantar", "terima", "layak", "rugi", "untung", "daftar", "selesai",
    "reembolso", "cancelar", "valido", "invalido", "fraude", "urgente", "aprobado", "rechazado",
    "peligro", "correcto", "falso", "soporte", "cuenta", "pagar", "seguro",
    "remboursement", "annuler", "valide", "urgent", "approuver", "rejeter", "danger", "erreur",
    "succes", "compte", "payer", "securite",
    "erstattung", "abbrechen", "gultig", "ungultig", "betrug", "dringend", "ablehnen", "fehler",
    "erfolg", "konto", "zahlen", "sicher",
};
// Ids follow list order, so the entry count is pinned at compile time.
static_assert(sizeof(kBuiltinWords) / sizeof(kBuiltinWords[0]) == 219);

// UTF-8 continuation bytes have the form 10xxxxxx; a piece must not end just before one.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the character starting at word[pos] (1 for a byte that starts no valid sequence).
size_t char_length(std::string_view word, size_t pos) {
    char32_t cp = 0;
    const size_t n = unicode::decode_utf8(word, pos, cp);
    // An invalid byte counts as one character, so the scan always moves forward.
    return n == 0 ? 1 : n;
}

}  // namespace

QivTokenizer::QivTokenizer() {
    for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) add_token(special);
    // Characters 32 to 126 take ids 5 to 99.
    for (int c = 32; c <= 126; ++c) add_token(std::string(1, static_cast<char>(c)));
    for (const char* word : kBuiltinWords) {
        add_token(word);
        // The words "a" and "i" already exist as single characters, so only their "##" pieces are
        // new.
        add_token(std::string("##") + word);
    }
}

void QivTokenizer::add_token(std::string_view text) {
    std::string key(text);
    // A repeated text keeps its first id and takes no new one.
    if (index.count(key) != 0) return;
    index.emplace(key, static_cast<uint32_t>(tokens.size()));
    tokens.push_back(std::move(key));
}

int64_t QivTokenizer::find(std::string_view text) const {
    auto it = index.find(std::string(text));
    return it == index.end() ? -1 : static_cast<int64_t>(it->second);
}

std::vector<uint32_t> QivTokenizer::encode(std::string_view text) const {
    std::vector<uint32_t> out;
    out.push_back(kCls);
    const std::string lowered = unicode::to_lower(text);
    std::string scratch;
    // One scratch string serves every piece lookup of every word.
    for_each_word(lowered, [&](std::string_view word) { encode_word(word, scratch, out); });
    out.push_back(kSep);
    return out;
}

void QivTokenizer::encode_word(std::string_view word, std::string& scratch, std::vector<uint32_t>& out) const {
    size_t pos = 0;
    while (pos < word.size()) {
        // Longest piece first: at most max_piece_bytes, ending on a character boundary.
        size_t end = pos + static_cast<size_t>(std::min<uint64_t>(max_piece_bytes, word.size() - pos));
        while (end > pos && end < word.size() && is_continuation_byte(word[end])) --end;
        const size_t first_char_end = pos + char_length(word, pos);
        // When max_piece_bytes is shorter than the first character, the piece still spans that
        // whole character.
        if (end < first_char_end) end = first_char_end;
        bool found = false;
        while (end > pos) {
            scratch.clear();
            // Pieces after the start of a word carry the "##" prefix: in "refunds", "refund"
            // matches first, then "##s" is tried for the rest.
            if (pos > 0) scratch += "##";
            scratch.append(word.substr(pos, end - pos));
            auto it = index.find(scratch);
            if (it != index.end()) {
                out.push_back(it->second);
                pos = end;
                found = true;
                break;
            }
            // The single-character piece has been tried; any shorter piece would split the
            // character.
            if (end == first_char_end) break;
            // One character shorter.
            --end;
            while (end > pos && is_continuation_byte(word[end])) --end;
            if (end < first_char_end) end = first_char_end;
        }
        if (found) continue;
        // No piece matched: the single character, without prefix, else [UNK].
        scratch.assign(word.substr(pos, first_char_end - pos));
        // Continuing "refunds": "##s" is not in the vocabulary, so the bare "s" id is used. With
        // only the built-in vocabulary, a non-ASCII character becomes [UNK].
        auto it = index.find(scratch);
        out.push_back(it != index.end() ? it->second : kUnk);
        pos = first_char_end;
    }
}

}  // namespace quorvel::qiv
