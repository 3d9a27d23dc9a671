// One lexical unit of SQL. The kind numbers are fixed: the parser and messages rely on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel {

enum class TokenKind : uint8_t {
    // Keywords (0-99): no payload.
    Create = 0, Table, If, Not, Exists, Primary, Key, Integer, Real, Text,
    Blob = 10, Vector, Insert, Into, Values, Select, From, Where, Limit, Offset,
    Near = 20, Top, Graph, Node, Edge, Match, Null, Update, Set, Delete,
    Drop = 30, Alter, Add, Column, View, Begin, Commit, Rollback, Transaction, Savepoint,
    Release = 40, Rename, To, Index, On, Join, Inner, Left, Right, Full,
    Outer = 50, Distinct, Order, By, Asc, Desc, Count, Sum, Avg, Min,
    Max = 60, Explain, Plan, Vacuum, Like, And, Or, Group, Having, In,
    Is = 70, Between, As, Of, Timestamp, With, Return, Returning, Replace, Conflict,
    Do = 80, Nothing, Ignore, Analyze, Pragma, Over, Partition, RowNumber, Rank, DenseRank,
    Ntile = 90, Lag, Lead, Rows, Unbounded, Preceding, Following, Current, Row, Algorithm,
    // Kinds with a payload (100-105).
    Ident = 100,  // std::string: the word as written
    StringLit,    // std::string: the quoted text after escapes
    IntLit,       // int64_t
    FloatLit,     // double
    BlobLit,      // std::vector<uint8_t> (never produced by the lexer)
    VectorLit,    // std::vector<float> (never produced by the lexer)
    // Punctuation and operators (106-123): no payload.
    OpenParen = 106, CloseParen, OpenBracket, CloseBracket, Comma, Semicolon, Equals, NotEquals,
    GreaterThan, LessThan, GreaterOrEqual, LessOrEqual, QuestionMark, Asterisk, Dot, Colon, Dash,
    Arrow = 123,
};

inline constexpr int kTokenKindCount = 124;

// The kind's name as the debug form prints it ("Select", "RowNumber", "IntLit", "Comma").
std::string_view token_kind_name(TokenKind kind);

inline constexpr bool is_keyword(TokenKind k) { return static_cast<uint8_t>(k) < 100; }
inline constexpr bool has_payload(TokenKind k) {
    return static_cast<uint8_t>(k) >= 100 && static_cast<uint8_t>(k) <= 105;
}

class Token {
public:
    // A keyword or punctuation token; implicit so that `tok == TokenKind::Comma` and
    // `Token(TokenKind::Select)` read naturally. Payload kinds get an empty/zero payload.
    Token(TokenKind kind = TokenKind::Create) : kind_(kind) {}
    // An Ident or StringLit made in place (the lexer's tokens); `kind` must be one of the two.
    Token(TokenKind kind, std::string_view text) : kind_(kind), text_(text) {}

    static Token ident(std::string text) { return Token(TokenKind::Ident, std::move(text)); }
    static Token string_lit(std::string text) { return Token(TokenKind::StringLit, std::move(text)); }
    static Token int_lit(int64_t v) {
        Token t(TokenKind::IntLit);
        t.int_ = v;
        return t;
    }
    static Token float_lit(double v) {
        Token t(TokenKind::FloatLit);
        t.float_ = v;
        return t;
    }
    static Token blob_lit(std::vector<uint8_t> bytes);
    static Token vector_lit(std::vector<float> v);

    TokenKind kind() const { return kind_; }
    bool is(TokenKind k) const { return kind_ == k; }

    // Payload accessors; each requires the matching kind.
    const std::string& text() const { return text_; }  // Ident, StringLit
    std::string& text() { return text_; }
    int64_t int_value() const { return int_; }
    double float_value() const { return float_; }
    const std::vector<uint8_t>& bytes() const;
    const std::vector<float>& floats() const;

    // Kinds equal and payloads equal: texts and bytes exactly, numbers by floating-point
    // equality (NaN equals nothing, 0.0 equals -0.0).
    bool eq(const Token& other) const;
    bool operator==(const Token& other) const { return eq(other); }

    // The debug form that messages show: Select, Ident("price"), IntLit(-3), FloatLit(2.0).
    std::string debug() const;
    void append_debug(std::string& out) const;

private:
    // Blob and vector payloads only come from bound parameters; they sit behind one pointer
    // (shared, never changed) so that the tokens the lexer makes stay small and cheap to move.
    struct Lists {
        std::vector<uint8_t> bytes;
        std::vector<float> floats;
    };

    Token(TokenKind kind, std::string&& text) : kind_(kind), text_(std::move(text)) {}

    // Plain members rather than a variant: making, moving and dropping a token costs no dispatch
    // on its kind.
    TokenKind kind_;
    union {
        int64_t int_ = 0;  // IntLit
        double float_;     // FloatLit
    };
    std::string text_;                    // Ident, StringLit
    std::shared_ptr<const Lists> lists_;  // BlobLit, VectorLit
};

// Debug form of a list of 32-bit floats, as a VectorLit shows it: [1.0, 2.5].
void append_float_list_debug(std::string& out, const std::vector<float>& values);

// Debug form of a list of tokens: [Select, Ident("a")].
std::string tokens_debug(const std::vector<Token>& tokens);

}  // namespace quorvel

// `fmt::format("{}", token)` writes the debug form.
template <>
struct fmt::formatter<quorvel::Token> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const quorvel::Token& t, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(t.debug(), ctx);
    }
};
