// Bound parameters: each ? marker of a statement replaced, in order, by the literal token of a
// value given in a JSON array, the token list parsed afresh (never cached), then run as usual.
// Values never pass through SQL text, so a string that reads like SQL stays a string.
#include <fmt/format.h>

#include "database.h"
#include "sql/lexer/lexer.h"
#include "traits/json.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

EngineError unsupported_parameter(size_t index) {
    return EngineError::sql_syntax(fmt::format("Unsupported value for parameter {}", index + 1));
}

// For each element of the top-level array: whether it is a number written without fraction or
// exponent. The reader turns an integer beyond 64 bits into a float, and only the text tells.
std::vector<bool> integer_form_elements(std::string_view text) {
    std::vector<bool> out;
    size_t depth = 0;
    bool in_string = false, escaped = false, started = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        const bool element_start = depth == 1 && !started && c != ' ' && c != '\t' && c != '\n' && c != '\r' &&
                                   c != ',' && c != ']';
        if (element_start) {
            started = true;
            if (c == '-' || (c >= '0' && c <= '9')) {
                bool integer = true;
                size_t j = i;
                for (; j < text.size() && std::string_view("0123456789+-.eE").find(text[j]) != std::string_view::npos; ++j)
                    if (text[j] == '.' || text[j] == 'e' || text[j] == 'E') integer = false;
                out.push_back(integer);
                i = j - 1;
                continue;
            }
            out.push_back(false);
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if ((c == ']' || c == '}') && depth > 0) --depth;
        else if (c == ',' && depth == 1) started = false;
    }
    return out;
}

Result<Token> parameter_token(const nlohmann::json& v, size_t index, bool integer_form) {
    if (v.is_null()) return Token(TokenKind::Null);
    if (v.is_boolean()) return Token::int_lit(v.get<bool>() ? 1 : 0);
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return unsupported_parameter(index);
        return Token::int_lit(static_cast<int64_t>(u));
    }
    if (v.is_number_integer()) return Token::int_lit(v.get<int64_t>());
    if (v.is_number_float()) {
        if (integer_form) return unsupported_parameter(index);
        return Token::float_lit(v.get<double>());
    }
    if (v.is_string()) return Token::string_lit(v.get<std::string>());
    if (v.is_array()) {
        if (v.empty()) return unsupported_parameter(index);
        for (const auto& e : v)
            if (!e.is_number()) return unsupported_parameter(index);
        Result<Value> vector = Value::deserialize(nlohmann::json{{"Vector", v}});
        if (!vector.ok()) return unsupported_parameter(index);
        return Token::vector_lit(vector->vector_value());
    }
    Result<Value> value = Value::deserialize(v);
    if (!value.ok()) return unsupported_parameter(index);
    switch (value->kind()) {
        case ValueKind::Null: return Token(TokenKind::Null);
        case ValueKind::Integer: return Token::int_lit(value->integer_value());
        case ValueKind::Real: return Token::float_lit(value->real_value());
        case ValueKind::Text: return Token::string_lit(value->text_value());
        case ValueKind::Blob: return Token::blob_lit(value->blob_value());
        case ValueKind::Vector: return Token::vector_lit(value->vector_value());
    }
    return unsupported_parameter(index);
}

// The values' tokens, or none when the text is blank (the plain road).
Result<std::optional<std::vector<Token>>> parameter_tokens(std::string_view params_json) {
    if (trim_white_space(params_json).empty()) return std::optional<std::vector<Token>>();
    Result<nlohmann::json> parsed = parse_json(params_json);
    if (!parsed.ok() || !parsed->is_array()) return EngineError::sql_syntax("Bound parameters must be a JSON array");
    const std::vector<bool> integer_form = integer_form_elements(params_json);
    std::vector<Token> tokens;
    tokens.reserve(parsed->size());
    for (size_t i = 0; i < parsed->size(); ++i) {
        QV_ASSIGN_OR_RETURN(Token t, parameter_token((*parsed)[i], i, i < integer_form.size() && integer_form[i]));
        tokens.push_back(std::move(t));
    }
    return std::optional<std::vector<Token>>(std::move(tokens));
}

bool is_cypher_text(std::string_view text, bool query) {
    std::string_view t = trim_white_space(text);
    std::string upper = unicode::to_upper(t.substr(0, std::min<size_t>(t.size(), 8)));
    auto starts = [&](std::string_view p) { return upper.substr(0, p.size()) == p; };
    if (query) return starts("MATCH") || starts("CYPHER");
    return starts("CREATE (") || starts("CREATE(");
}

// The statement's tokens with each marker replaced, or none when nothing is bound and the plain
// road (with its statement cache) serves.
Result<std::optional<std::vector<Token>>> bind_statement(std::string_view sql, std::string_view params_json,
                                                          bool query) {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<Token>> values, parameter_tokens(params_json));
    if (!values) return std::optional<std::vector<Token>>();
    if (is_cypher_text(sql, query)) {
        if (values->empty()) return std::optional<std::vector<Token>>();
        return EngineError::sql_syntax("Bound parameters are not supported for openCypher statements");
    }
    QV_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(trim_white_space(sql)));
    size_t markers = 0;
    for (const Token& t : tokens) markers += t.is(TokenKind::QuestionMark) ? 1 : 0;
    if (markers != values->size()) {
        return EngineError::sql_syntax(
            fmt::format("Statement has {} parameter markers but {} values were bound", markers, values->size()));
    }
    if (markers == 0) return std::optional<std::vector<Token>>();
    size_t next = 0;
    for (Token& t : tokens) {
        if (t.is(TokenKind::QuestionMark)) t = std::move((*values)[next++]);
    }
    return std::optional<std::vector<Token>>(std::move(tokens));
}

}  // namespace

Result<uint64_t> Database::execute_bound(std::string_view sql, std::string_view params_json) const {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<Token>> tokens, bind_statement(sql, params_json, false));
    return execute_tokens(sql, tokens ? &*tokens : nullptr);
}

Result<std::vector<Row>> Database::query_bound(std::string_view sql, std::string_view params_json) const {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<Token>> tokens, bind_statement(sql, params_json, true));
    return query_tokens(sql, tokens ? &*tokens : nullptr);
}

}  // namespace quorvel
