/*
 * Holds the out-of-line parts of Token: the printed name of each kind, the blob and vector
 * payloads kept behind one shared constant Lists, equality by kind and then payload, and the debug
 * forms. A token without Lists reads as empty bytes and floats, so a BlobLit or VectorLit made
 * with the plain kind constructor acts as an empty literal. tokens_debug and
 * append_float_list_debug build their text the same way append_debug does, with ", " between items
 * inside brackets.
 */
#include "sql/lexer/token.h"

#include "traits/number_format.h"
#include "traits/value.h"

namespace quorvel {
namespace {

// Indexed by kind number, so the names must follow the enum's order: 100 keywords, 6 payload kinds
// and 18 punctuation marks, 124 in all. With too few names, the rest would be empty views rather
// than a compile error.
constexpr std::string_view kKindNames[kTokenKindCount] = {
    "Create", "Table", "If", "Not", "Exists", "Primary", "Key", "Integer", "Real", "Text",
    "Blob", "Vector", "Insert", "Into", "Values", "Select", "From", "Where", "Limit", "Offset",
    "Near", "Top", "Graph", "Node", "Edge", "Match", "Null", "Update", "Set", "Delete",
    "Drop", "Alter", "Add", "Column", "View", "Begin", "Commit", "Rollback", "Transaction", "Savepoint",
    "Release", "Rename", "To", "Index", "On", "Join", "Inner", "Left", "Right", "Full",
    "Outer", "Distinct", "Order", "By", "Asc", "Desc", "Count", "Sum", "Avg", "Min",
    "Max", "Explain", "Plan", "Vacuum", "Like", "And", "Or", "Group", "Having", "In",
    "Is", "Between", "As", "Of", "Timestamp", "With", "Return", "Returning", "Replace", "Conflict",
    "Do", "Nothing", "Ignore", "Analyze", "Pragma", "Over", "Partition", "RowNumber", "Rank", "DenseRank",
    "Ntile", "Lag", "Lead", "Rows", "Unbounded", "Preceding", "Following", "Current", "Row", "Algorithm",
    "Ident", "StringLit", "IntLit", "FloatLit", "BlobLit", "VectorLit",
    "OpenParen", "CloseParen", "OpenBracket", "CloseBracket", "Comma", "Semicolon", "Equals", "NotEquals",
    "GreaterThan", "LessThan", "GreaterOrEqual", "LessOrEqual", "QuestionMark", "Asterisk", "Dot", "Colon",
    "Dash", "Arrow",
};

}  // namespace

Token Token::blob_lit(std::vector<uint8_t> bytes) {
    Token t(TokenKind::BlobLit);
    // Only the bytes half is filled and floats stays empty; the payload is never changed after
    // this.
    t.lists_ = std::make_shared<const Lists>(Lists{std::move(bytes), {}});
    return t;
}

Token Token::vector_lit(std::vector<float> v) {
    Token t(TokenKind::VectorLit);
    t.lists_ = std::make_shared<const Lists>(Lists{{}, std::move(v)});
    return t;
}

const std::vector<uint8_t>& Token::bytes() const {
    // A function-local static lives for the whole program, so the returned reference stays valid.
    // Tokens of any other kind, or made without Lists, read as empty.
    static const std::vector<uint8_t> none;
    return lists_ ? lists_->bytes : none;
}

const std::vector<float>& Token::floats() const {
    static const std::vector<float> none;
    return lists_ ? lists_->floats : none;
}

std::string_view token_kind_name(TokenKind kind) {
    const auto i = static_cast<uint8_t>(kind);
    // A number outside the enum, such as static_cast<TokenKind>(200), prints as "Unknown" instead
    // of reading past the table.
    return i < kTokenKindCount ? kKindNames[i] : std::string_view("Unknown");
}

bool Token::eq(const Token& other) const {
    // Kinds are compared first, so keyword and punctuation tokens are equal on kind alone.
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case TokenKind::Ident:
        case TokenKind::StringLit: return text() == other.text();
        case TokenKind::IntLit: return int_value() == other.int_value();
        // A FloatLit holding NaN is not equal even to itself.
        case TokenKind::FloatLit: return float_value() == other.float_value();
        case TokenKind::BlobLit: return bytes() == other.bytes();
        case TokenKind::VectorLit: return floats() == other.floats();  // element-wise IEEE equality
        default: return true;
    }
}

void Token::append_debug(std::string& out) const {
    out.append(token_kind_name(kind_));
    // Keywords and punctuation print their bare name, such as Select. Payload kinds add
    // parentheses, such as IntLit(-3).
    if (!has_payload(kind_)) return;
    out.push_back('(');
    switch (kind_) {
        case TokenKind::Ident:
        case TokenKind::StringLit: append_debug_text(out, text()); break;
        case TokenKind::IntLit: fmt::format_to(std::back_inserter(out), "{}", int_value()); break;
        case TokenKind::FloatLit: append_debug_f64(out, float_value()); break;
        case TokenKind::BlobLit: {
            out.push_back('[');
            const auto& b = bytes();
            for (size_t i = 0; i < b.size(); ++i) {
                if (i > 0) out.append(", ");
                // Debug bytes are decimal, as in BlobLit([10, 255]), unlike the hex that rendering
                // writes.
                fmt::format_to(std::back_inserter(out), "{}", b[i]);
            }
            out.push_back(']');
            break;
        }
        case TokenKind::VectorLit: append_float_list_debug(out, floats()); break;
        default: break;
    }
    out.push_back(')');
}

std::string Token::debug() const {
    std::string out;
    append_debug(out);
    return out;
}

void append_float_list_debug(std::string& out, const std::vector<float>& values) {
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.append(", ");
        append_debug_f32(out, values[i]);
    }
    out.push_back(']');
}

std::string tokens_debug(const std::vector<Token>& tokens) {
    // An empty list prints as [].
    std::string out = "[";
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out.append(", ");
        tokens[i].append_debug(out);
    }
    out.push_back(']');
    return out;
}

}  // namespace quorvel
