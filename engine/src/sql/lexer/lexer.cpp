#include "sql/lexer/lexer.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "sql/lexer/keywords.h"
#include "traits/number_format.h"
#include "unicode/unicode.h"

namespace quorvel {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Nearest double to a text of the form -?[0-9]+\.[0-9]* (already checked).
double parse_decimal(std::string_view text) {
    // With at most 15 significant digits and a power of ten up to 1e22, both operands are exact
    // and one IEEE operation rounds correctly.
    bool negative = false;
    size_t i = 0;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    uint64_t mantissa = 0;
    int significant = 0;
    int scale = 0;  // digits after the point that went into the mantissa
    bool after_point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        if (mantissa == 0 && c == '0') {
            if (after_point) ++scale;
            continue;
        }
        if (++significant > 15) break;
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
        if (after_point) ++scale;
    }
    if (significant <= 15 && scale <= 22) {
        const double m = static_cast<double>(mantissa) / kExactPowers[scale];
        return negative ? -m : m;
    }
    return decimal_to_f64(text);
}

class Lexer {
public:
    explicit Lexer(std::string_view sql) : s_(sql), n_(sql.size()) {}

    Result<std::vector<Token>> run() {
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
                    if (!read_string(static_cast<char>(c))) return std::move(*error_);
                    break;
                case '0': case '1': case '2': case '3': case '4':
                case '5': case '6': case '7': case '8': case '9':
                    if (!read_number(i_, i_)) return std::move(*error_);
                    break;
                case '-':
                    if (next_is('>')) {
                        emit(TokenKind::Arrow, 2);
                    } else if (next_is('-')) {
                        // Line comment; the line feed itself is then skipped as white space.
                        const size_t lf = s_.find('\n', i_ + 2);
                        i_ = lf == std::string_view::npos ? n_ : lf;
                    } else if (i_ + 1 < n_ && is_digit(byte(i_ + 1))) {
                        if (!read_number(i_, i_ + 1)) return std::move(*error_);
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
        return std::move(tokens_);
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
        bool ascii = true;
        while (i_ < n_) {
            const unsigned char c = byte(i_);
            if (c < 0x80) {
                if (!is_ascii_letter(c) && !is_digit(c) && c != '_') break;
                ++i_;
                continue;
            }
            char32_t cp = 0;
            const size_t len = unicode::decode_utf8(s_, i_, cp);
            if (!unicode::is_alphabetic(cp) && !unicode::is_numeric(cp)) break;
            ascii = false;
            i_ += len;
        }
        const std::string_view word = s_.substr(start, i_ - start);
        TokenKind kind;
        if (keyword_kind(word, ascii, kind)) {
            tokens_.emplace_back(kind);
        } else {
            tokens_.push_back(Token::ident(std::string(word)));
        }
    }

    // Full Unicode upper-casing of the word compared with the keyword forms. The forms are short
    // and ASCII, so the upper-cased copy lives on the stack and stops at the first mapped code
    // point that could not match.
    static bool keyword_kind(std::string_view word, bool ascii, TokenKind& kind) {
        char upper[kMaxKeywordLength];
        size_t len = 0;
        if (ascii) {
            if (word.size() > kMaxKeywordLength) return false;
            for (char c : word) upper[len++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
            return lookup_keyword(std::string_view(upper, len), kind);
        }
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

    bool read_string(char q) {
        std::string text;
        size_t i = i_ + 1;
        size_t run = i;  // start of the bytes not yet copied
        // The quote characters and the backslash are ASCII, so they never occur inside a
        // multi-byte sequence and the walk can go byte by byte.
        while (i < n_) {
            const char c = s_[i];
            if (c == q) {
                text.append(s_, run, i - run);
                if (i + 1 < n_ && s_[i + 1] == q) {
                    text.push_back(q);
                    i += 2;
                    run = i;
                    continue;
                }
                tokens_.push_back(Token::string_lit(std::move(text)));
                i_ = i + 1;
                return true;
            }
            if (c == '\\' && i + 1 < n_) {
                const char x = s_[i + 1];
                char decoded = x;
                switch (x) {
                    case '0': decoded = '\0'; break;
                    case 'n': decoded = '\n'; break;
                    case 'r': decoded = '\r'; break;
                    case 't': decoded = '\t'; break;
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
                text.append(s_, run, i - run);
                text.push_back(decoded);
                i += 2;
                run = i;
                continue;
            }
            ++i;
        }
        return fail("Unterminated string literal");
    }

    // Reads a number whose digits start at digits_start; start is the "-" when there is one.
    bool read_number(size_t start, size_t digits_start) {
        size_t i = digits_start;
        size_t points = 0;
        while (i < n_) {
            const unsigned char c = byte(i);
            if (c == '.') {
                ++points;
            } else if (!is_digit(c)) {
                break;
            }
            ++i;
        }
        const std::string_view text = s_.substr(start, i - start);
        i_ = i;
        if (points > 0) {
            // The run starts with a digit, so it is a valid decimal exactly when it has one point.
            if (points > 1) return fail(fmt::format("Invalid float literal: {}", text));
            tokens_.push_back(Token::float_lit(parse_decimal(text)));
            return true;
        }
        const bool negative = start != digits_start;
        // Magnitude limit: 2^63 - 1, or 2^63 with a minus sign.
        const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        uint64_t v = 0;
        for (size_t k = digits_start; k < i; ++k) {
            const uint64_t d = byte(k) - '0';
            if (v > (limit - d) / 10) return fail(fmt::format("Invalid integer literal: {}", text));
            v = v * 10 + d;
        }
        // Negate in unsigned arithmetic: -2^63 has no positive counterpart.
        tokens_.push_back(Token::int_lit(negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v)));
        return true;
    }

    std::string_view s_;
    size_t n_;
    size_t i_ = 0;
    std::vector<Token> tokens_;
    std::optional<EngineError> error_;
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view sql) {
    if (!unicode::is_valid_utf8(sql)) return EngineError::sql_syntax("Invalid UTF-8 in SQL input");
    return Lexer(sql).run();
}

}  // namespace quorvel
