#include "sql/lexer/lexer.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "sql/lexer/keywords.h"
#include "sql/lexer/scan.h"
#include "traits/number_format.h"
#include "unicode/unicode.h"

namespace quorvel {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

class Lexer {
public:
    Lexer(std::string_view sql, std::vector<Token>& out) : s_(sql), n_(sql.size()), tokens_(out) {}

    Status run() {
        // Tokens average well over three bytes with their separators; short texts get a margin.
        tokens_.reserve(n_ / 3 + 8);
        while (i_ < n_) {
            const unsigned char c = byte(i_);
            if (c >= 0x80) {
                char32_t cp = 0;
                const size_t len = unicode::decode_utf8(s_, i_, cp);  // the text is valid UTF-8
                if (unicode::is_white_space(cp)) {
                    i_ += len;
                } else if (unicode::is_alphabetic(cp)) {
                    read_word();
                } else {
                    return unexpected(len);
                }
                continue;
            }
            switch (c) {
                case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
                    ++i_;
                    break;
                case '\'': case '"':
                    if (!read_string()) return std::move(*error_);
                    break;
                case '0': case '1': case '2': case '3': case '4':
                case '5': case '6': case '7': case '8': case '9':
                    if (!read_number_list(i_, i_)) return std::move(*error_);
                    break;
                case '-':
                    if (next_is('>')) {
                        emit(TokenKind::Arrow, 2);
                    } else if (next_is('-')) {
                        // Line comment; the line feed itself is then skipped as white space.
                        const size_t lf = s_.find('\n', i_ + 2);
                        i_ = lf == std::string_view::npos ? n_ : lf;
                    } else if (i_ + 1 < n_ && is_digit(byte(i_ + 1))) {
                        if (!read_number_list(i_, i_ + 1)) return std::move(*error_);
                    } else {
                        emit(TokenKind::Dash, 1);
                    }
                    break;
                case '/': {
                    if (!next_is('*')) return unexpected(1);
                    // The closing "*/" must start after the opening "/*", so "/*/" stays open.
                    const size_t close = s_.find("*/", i_ + 2);
                    i_ = close == std::string_view::npos ? n_ : close + 2;
                    break;
                }
                case '!':
                    if (!next_is('=')) return unexpected(1);
                    emit(TokenKind::NotEquals, 2);
                    break;
                case '<':
                    if (next_is('>')) {
                        emit(TokenKind::NotEquals, 2);
                    } else if (next_is('=')) {
                        emit(TokenKind::LessOrEqual, 2);
                    } else {
                        emit(TokenKind::LessThan, 1);
                    }
                    break;
                case '>':
                    if (next_is('=')) {
                        emit(TokenKind::GreaterOrEqual, 2);
                    } else {
                        emit(TokenKind::GreaterThan, 1);
                    }
                    break;
                case '(': emit(TokenKind::OpenParen, 1); break;
                case ')': emit(TokenKind::CloseParen, 1); break;
                case '[': emit(TokenKind::OpenBracket, 1); break;
                case ']': emit(TokenKind::CloseBracket, 1); break;
                case ',': emit(TokenKind::Comma, 1); break;
                case ';': emit(TokenKind::Semicolon, 1); break;
                case '=': emit(TokenKind::Equals, 1); break;
                case '?': emit(TokenKind::QuestionMark, 1); break;
                case '*': emit(TokenKind::Asterisk, 1); break;
                case '.': emit(TokenKind::Dot, 1); break;
                case ':': emit(TokenKind::Colon, 1); break;
                default:
                    if (is_ascii_letter(c) || c == '_') {
                        read_word();
                    } else {
                        return unexpected(1);
                    }
                    break;
            }
        }
        return ok_status();
    }

private:
    unsigned char byte(size_t i) const { return static_cast<unsigned char>(s_[i]); }
    bool next_is(char c) const { return i_ + 1 < n_ && s_[i_ + 1] == c; }

    void emit(TokenKind kind, size_t width) {
        tokens_.emplace_back(kind);
        i_ += width;
    }

    EngineError unexpected(size_t len) const {
        return EngineError::sql_syntax(fmt::format("Unexpected character in SQL input: '{}'", s_.substr(i_, len)));
    }

    // Letters, digits, "_" and code points that are Alphabetic or Numeric.
    void read_word() {
        const size_t start = i_;
        size_t i = i_;
        while (i < n_ && byte(i) < 0x80 && kWordBytes[byte(i)]) ++i;
        bool ascii = true;
        while (i < n_) {
            const unsigned char c = byte(i);
            if (c < 0x80) {
                if (!kWordBytes[c]) break;
                ++i;
                continue;
            }
            char32_t cp = 0;
            const size_t len = unicode::decode_utf8(s_, i, cp);
            if (!unicode::is_alphabetic(cp) && !unicode::is_numeric(cp)) break;
            ascii = false;
            i += len;
        }
        i_ = i;
        const std::string_view word = s_.substr(start, i - start);
        TokenKind kind;
        if (ascii ? lookup_ascii_keyword(word, kind) : keyword_kind(word, kind)) {
            tokens_.emplace_back(kind);
        } else {
            tokens_.emplace_back(TokenKind::Ident, word);
        }
    }

    // Full Unicode upper-casing of a word with non-ASCII letters compared with the keyword
    // forms. The forms are short and ASCII, so the upper-cased copy lives on the stack and stops
    // at the first mapped code point that could not match.
    static bool keyword_kind(std::string_view word, TokenKind& kind) {
        char upper[kMaxKeywordLength];
        size_t len = 0;
        for (size_t i = 0; i < word.size();) {
            char32_t cp = 0;
            const size_t w = unicode::decode_utf8(word, i, cp);
            i += w;
            char32_t mapped[3];
            const int m = unicode::to_upper(cp, mapped);
            for (int k = 0; k < m; ++k) {
                if (mapped[k] >= 0x80 || len == kMaxKeywordLength) return false;
                upper[len++] = static_cast<char>(mapped[k]);
            }
        }
        return lookup_keyword(std::string_view(upper, len), kind);
    }

    // The readers return false after storing their error in error_ (no Status on the hot path).
    bool fail(std::string message) {
        error_ = EngineError::sql_syntax(std::move(message));
        return false;
    }

    bool read_string() {
        std::string decoded;
        bool plain = false;
        size_t end = 0;
        if (!scan_quoted(s_, i_, decoded, plain, end)) return fail("Unterminated string literal");
        if (plain) {
            tokens_.emplace_back(TokenKind::StringLit, s_.substr(i_ + 1, end - i_ - 2));
        } else {
            tokens_.push_back(Token::string_lit(std::move(decoded)));
        }
        i_ = end;
        return true;
    }

    // A number, and after it any further numbers that follow each behind a comma and spaces (the
    // components of a vector): the tokens the main loop would make, without a pass through its
    // switch for every separator. Anything else after a comma is left to the main loop.
    bool read_number_list(size_t start, size_t digits_start) {
        if (!read_number(start, digits_start)) return false;
        while (i_ < n_ && s_[i_] == ',') {
            size_t next = i_ + 1;
            while (next < n_ && s_[next] == ' ') ++next;
            if (next == n_) break;
            size_t digits = next;
            if (byte(next) == '-' && next + 1 < n_ && is_digit(byte(next + 1))) ++digits;
            else if (!is_digit(byte(next))) break;
            emit(TokenKind::Comma, 1);
            if (!read_number(next, digits)) return false;
        }
        return true;
    }

    // Reads a number whose digits start at digits_start; start is the "-" when there is one.
    bool read_number(size_t start, size_t digits_start) {
        const ScannedNumber n = scan_number(s_, start, digits_start);
        i_ = n.end;
        switch (n.kind) {
            case ScannedNumber::Kind::Integer: tokens_.push_back(Token::int_lit(n.integer)); return true;
            case ScannedNumber::Kind::Float: tokens_.push_back(Token::float_lit(n.real)); return true;
            case ScannedNumber::Kind::BadInteger:
                return fail(fmt::format("Invalid integer literal: {}", s_.substr(start, n.end - start)));
            case ScannedNumber::Kind::BadFloat:
                return fail(fmt::format("Invalid float literal: {}", s_.substr(start, n.end - start)));
        }
        return false;
    }

    std::string_view s_;
    size_t n_;
    size_t i_ = 0;
    std::vector<Token>& tokens_;
    std::optional<EngineError> error_;
};

}  // namespace

ScannedNumber scan_number(std::string_view sql, size_t start, size_t digits_start) {
    ScannedNumber out;
    const bool negative = start != digits_start;
    const size_t n = sql.size();
    uint64_t v = 0;  // every digit read, the fraction's too
    size_t i = read_decimal_digits(sql, digits_start, v);
    const size_t whole_digits = i - digits_start;
    if (i < n && sql[i] == '.') {
        const size_t fraction_start = i + 1;
        i = read_decimal_digits(sql, fraction_start, v);
        const size_t scale = i - fraction_start;
        if (i < n && sql[i] == '.') {
            // A second point: the whole run of digits and points is one bad literal.
            while (i < n && (sql[i] == '.' || is_digit(static_cast<unsigned char>(sql[i])))) ++i;
            out.end = i;
            out.kind = ScannedNumber::Kind::BadFloat;
            return out;
        }
        out.end = i;
        out.kind = ScannedNumber::Kind::Float;
        // The digits are read already; the text is read again only when it is long.
        if (!exact_short_decimal(v, whole_digits + scale, scale, negative, out.real))
            out.real = decimal_to_f64(sql.substr(start, i - start));
        return out;
    }
    out.end = i;
    // Eighteen digits always fit; a longer run is checked against the magnitude limit, 2^63 - 1,
    // or 2^63 with a minus sign.
    if (whole_digits > 18) {
        const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        v = 0;
        for (size_t j = digits_start; j < i; ++j) {
            const uint64_t d = static_cast<unsigned char>(sql[j]) - '0';
            if (v > (limit - d) / 10) {
                out.kind = ScannedNumber::Kind::BadInteger;
                return out;
            }
            v = v * 10 + d;
        }
    }
    // Negate in unsigned arithmetic: -2^63 has no positive counterpart.
    out.integer = negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return out;
}

bool scan_quoted(std::string_view sql, size_t open, std::string& decoded, bool& plain, size_t& end) {
    const size_t n = sql.size();
    const char q = sql[open];
    // Most literals hold neither an escape nor a doubled quote: they are taken as they stand.
    size_t i = open + 1;
    while (i < n && sql[i] != q && sql[i] != '\\') ++i;
    if (i < n && sql[i] == q && (i + 1 == n || sql[i + 1] != q)) {
        plain = true;
        end = i + 1;
        return true;
    }
    plain = false;
    decoded.assign(sql, open + 1, i - open - 1);
    size_t run = i;  // start of the bytes not yet copied
    // The quote characters and the backslash are ASCII, so they never occur inside a
    // multi-byte sequence and the walk can go byte by byte.
    while (i < n) {
        const char c = sql[i];
        if (c == q) {
            decoded.append(sql, run, i - run);
            if (i + 1 < n && sql[i + 1] == q) {
                decoded.push_back(q);
                i += 2;
                run = i;
                continue;
            }
            end = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < n) {
            const char x = sql[i + 1];
            char d = x;
            switch (x) {
                case '0': d = '\0'; break;
                case 'n': d = '\n'; break;
                case 'r': d = '\r'; break;
                case 't': d = '\t'; break;
                case '\\': break;
                default:
                    if (x != q) {
                        // Any other escape keeps the backslash and what follows, which the
                        // walk then copies as ordinary text.
                        ++i;
                        continue;
                    }
                    break;
            }
            decoded.append(sql, run, i - run);
            decoded.push_back(d);
            i += 2;
            run = i;
            continue;
        }
        ++i;
    }
    return false;
}

Status tokenize_into(std::string_view sql, std::vector<Token>& out) {
    out.clear();
    if (!unicode::is_valid_utf8(sql)) return EngineError::sql_syntax("Invalid UTF-8 in SQL input");
    return Lexer(sql, out).run();
}

Result<std::vector<Token>> tokenize(std::string_view sql) {
    std::vector<Token> tokens;
    QV_TRY(tokenize_into(sql, tokens));
    return tokens;
}

}  // namespace quorvel
