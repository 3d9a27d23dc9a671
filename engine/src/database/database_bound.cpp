// Bound parameters: the values of a JSON array take the places of the statement's ? markers, in
// order. Values never pass through SQL text, so a string that reads like SQL stays a string.
#include <fmt/format.h>

#include <algorithm>

#include "database.h"
#include "sql/executor/bound_statement.h"
#include "sql/lexer/lexer.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

bool is_cypher_text(std::string_view text, bool query) {
    std::string_view t = trim_white_space(text);
    const std::string_view head = t.substr(0, std::min<size_t>(t.size(), 8));
    // An ASCII start (nearly every text) needs no Unicode case mapping.
    const bool ascii = std::all_of(head.begin(), head.end(), [](char c) { return (static_cast<uint8_t>(c) & 0x80) == 0; });
    const std::string upper = ascii ? std::string() : unicode::to_upper(head);
    auto starts = [&](std::string_view p) {
        return ascii ? ascii_istarts_with(head, p) : upper.substr(0, p.size()) == p;
    };
    if (query) return starts("MATCH") || starts("CYPHER");
    return starts("CREATE (") || starts("CREATE(");
}

// The values to bind, or none when nothing is bound and the plain road (with its statement
// cache) serves.
Result<std::optional<std::vector<Value>>> bind_values(std::string_view sql, std::string_view params_json, bool query) {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<Value>> values, read_bound_values(params_json));
    if (!values) return values;
    if (is_cypher_text(sql, query)) {
        if (values->empty()) return std::optional<std::vector<Value>>();
        return EngineError::sql_syntax("Bound parameters are not supported for openCypher statements");
    }
    if (!values->empty()) {
        // A blank text holds no markers; the handle would otherwise answer it before binding.
        if (trim_white_space(sql).empty()) {
            return EngineError::sql_syntax(
                fmt::format("Statement has 0 parameter markers but {} values were bound", values->size()));
        }
        return values;
    }
    // An empty array runs the plain road, once the text is known to have no markers.
    QV_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(trim_white_space(sql)));
    size_t markers = 0;
    for (const Token& t : tokens) markers += t.is(TokenKind::QuestionMark) ? 1 : 0;
    if (markers != 0) {
        return EngineError::sql_syntax(
            fmt::format("Statement has {} parameter markers but 0 values were bound", markers));
    }
    return std::optional<std::vector<Value>>();
}

}  // namespace

Result<uint64_t> Database::execute_bound(std::string_view sql, std::string_view params_json) const {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<Value>> values, bind_values(sql, params_json, false));
    return execute_tokens(sql, values ? &*values : nullptr);
}

Result<std::vector<Row>> Database::query_bound(std::string_view sql, std::string_view params_json) const {
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<Value>> values, bind_values(sql, params_json, true));
    return query_tokens(sql, values ? &*values : nullptr);
}

}  // namespace quorvel
