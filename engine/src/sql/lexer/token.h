// One lexical unit of SQL. The kind numbers are fixed: the parser and messages rely on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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
    using Payload =
        std::variant<std::monostate, std::string, int64_t, double, std::vector<uint8_t>, std::vector<float>>;

    // A keyword or punctuation token; implicit so that `tok == TokenKind::Comma` and
    // `Token(TokenKind::Select)` read naturally. Payload kinds get an empty/zero payload.
    Token(TokenKind kind = TokenKind::Create) : kind_(kind) {
        if (has_payload(kind)) payload_ = empty_payload(kind);
    }

    static Token ident(std::string text) { return Token(TokenKind::Ident, Payload(std::move(text))); }
    static Token string_lit(std::string text) { return Token(TokenKind::StringLit, Payload(std::move(text))); }
    static Token int_lit(int64_t v) { return Token(TokenKind::IntLit, Payload(v)); }
    static Token float_lit(double v) { return Token(TokenKind::FloatLit, Payload(v)); }
    static Token blob_lit(std::vector<uint8_t> bytes) { return Token(TokenKind::BlobLit, Payload(std::move(bytes))); }
    static Token vector_lit(std::vector<float> v) { return Token(TokenKind::VectorLit, Payload(std::move(v))); }

    TokenKind kind() const { return kind_; }
    bool is(TokenKind k) const { return kind_ == k; }

    // Payload accessors; each requires the matching kind.
    const std::string& text() const { return std::get<std::string>(payload_); }  // Ident, StringLit
    std::string& text() { return std::get<std::string>(payload_); }
    int64_t int_value() const { return std::get<int64_t>(payload_); }
    double float_value() const { return std::get<double>(payload_); }
    const std::vector<uint8_t>& bytes() const { return std::get<std::vector<uint8_t>>(payload_); }
    const std::vector<float>& floats() const { return std::get<std::vector<float>>(payload_); }
    const Payload& payload() const { return payload_; }

    // Kinds equal and payloads equal: texts and bytes exactly, numbers by floating-point
    // equality (NaN equals nothing, 0.0 equals -0.0).
    bool eq(const Token& other) const;
    bool operator==(const Token& other) const { return eq(other); }

    // The debug form that messages show: Select, Ident("price"), IntLit(-3), FloatLit(2.0).
    std::string debug() const;
    void append_debug(std::string& out) const;

private:
    static Payload empty_payload(TokenKind kind);
    Token(TokenKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    TokenKind kind_;
    Payload payload_;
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
