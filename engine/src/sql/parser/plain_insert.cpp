// The direct reading of plain INSERT texts. Bulk loads send thousands of distinct INSERT texts,
// each parsed once; reading them straight from the text skips the token list. Whatever this
// reader does not take is left to the tokens, which also give every error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer/keywords.h"
#include "sql/lexer/scan.h"
#include "sql/parser/parser.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// Reads the text the way the lexer would split it, refusing (false) at anything outside the
// plain form. Every word, number and quoted literal is read with the lexer's own scanners.
class PlainInsertReader {
public:
    explicit PlainInsertReader(std::string_view sql) : s_(sql), n_(sql.size()) {}

    std::optional<Statement> read() {
        if (!keyword(TokenKind::Insert) || !keyword(TokenKind::Into)) return std::nullopt;
        std::string table;
        if (!name(table)) return std::nullopt;

        std::optional<std::vector<std::string>> columns;
        if (punct('(')) {
            columns.emplace();
            do {
                if (!name(columns->emplace_back())) return std::nullopt;
            } while (punct(','));
            if (!punct(')')) return std::nullopt;
        }

        if (!keyword(TokenKind::Values) || !punct('(')) return std::nullopt;
        const size_t first_start = i_;
        std::vector<Value> first;
        if (!row(first, 4)) return std::nullopt;
        std::vector<std::vector<Value>> rows;
        if (punct(',')) {
            // Later rows mostly take as many bytes as the first one.
            const size_t first_bytes = i_ - first_start;
            rows.reserve(1 + (n_ - i_) / (first_bytes + 1));
            rows.push_back(std::move(first));
            do {
                if (!punct('(') || !row(rows.emplace_back(), rows.front().size())) return std::nullopt;
            } while (punct(','));
        }
        // Nothing but semicolons may follow.
        while (punct(';')) {
        }
        skip_space();
        if (i_ != n_) return std::nullopt;

        if (rows.empty()) {
            return Statement(Statement::Insert{std::move(table), std::move(columns), std::move(first), ConflictAction(),
                                               std::nullopt});
        }
        return Statement(Statement::InsertMany{std::move(table), std::move(columns), std::move(rows),
                                               ConflictAction(), std::nullopt});
    }

private:
    static bool is_space(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    void skip_space() {
        while (i_ < n_ && is_space(s_[i_])) ++i_;
    }
    bool punct(char c) {
        skip_space();
        if (i_ < n_ && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    // An ASCII word. A word running into a byte from 0x80 may go on with a letter of another
    // script, which is left to the lexer.
    bool word(std::string_view& w) {
        skip_space();
        if (i_ >= n_) return false;
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (!is_ascii_word_byte(c) || (c >= '0' && c <= '9')) return false;
        const size_t start = i_;
        while (i_ < n_ && is_ascii_word_byte(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ < n_ && static_cast<unsigned char>(s_[i_]) >= 0x80) return false;
        w = s_.substr(start, i_ - start);
        return true;
    }
    // The keyword `wanted`, which has no synonyms: its written form in any case.
    bool keyword(TokenKind wanted) {
        std::string_view w;
        return word(w) && ascii_iequals(w, keyword_text(wanted));
    }
    // A name that the lexer gives as an identifier (keywords that may serve as names are left to
    // the parser).
    bool name(std::string& out) {
        std::string_view w;
        TokenKind kind;
        if (!word(w) || lookup_ascii_keyword(w, kind)) return false;
        out.assign(w);
        return true;
    }

    // One row after its opening parenthesis, through its closing one.
    bool row(std::vector<Value>& out, size_t expected) {
        out.reserve(expected);
        do {
            if (!literal(out)) return false;
        } while (punct(','));
        return punct(')');
    }

    // Appends one literal to `out`.
    bool literal(std::vector<Value>& out) {
        skip_space();
        if (i_ >= n_) return false;
        const char c = s_[i_];
        if ((c >= '0' && c <= '9') || (c == '-' && i_ + 1 < n_ && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9')) {
            const ScannedNumber number = scan_number(s_, i_, c == '-' ? i_ + 1 : i_);
            i_ = number.end;
            switch (number.kind) {
                case ScannedNumber::Kind::Integer: out.push_back(Value::integer(number.integer)); return true;
                case ScannedNumber::Kind::Float: out.push_back(Value::real(number.real)); return true;
                default: return false;
            }
        }
        if (c == '\'' || c == '"') {
            bool plain = false;
            size_t end = 0;
            if (!scan_quoted(s_, i_, decoded_, plain, end)) return false;
            out.push_back(plain ? Value::text(s_.substr(i_ + 1, end - i_ - 2)) : Value::text(decoded_));
            i_ = end;
            return true;
        }
        std::string_view w;
        if (!word(w)) return false;
        TokenKind kind;
        if (lookup_ascii_keyword(w, kind)) {
            if (kind != TokenKind::Null) return false;
            out.emplace_back();
            return true;
        }
        if (ascii_iequals(w, "true")) {
            out.push_back(Value::integer(1));
            return true;
        }
        if (ascii_iequals(w, "false")) {
            out.push_back(Value::integer(0));
            return true;
        }
        return false;
    }

    std::string_view s_;
    size_t n_;
    size_t i_ = 0;
    std::string decoded_;
};

}  // namespace

std::optional<Statement> read_plain_insert(std::string_view sql) {
    // The lexer refuses text that is not UTF-8 before reading anything.
    if (!unicode::is_valid_utf8(sql)) return std::nullopt;
    return PlainInsertReader(sql).read();
}

}  // namespace quorvel
