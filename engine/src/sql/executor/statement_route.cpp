#include "statement_route.h"

#include "sql/executor/executor.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "traits/text.h"

namespace quorvel {

namespace {

template <typename T>
bool has_returning(const Statement& statement) {
    const T* node = statement.get_if<T>();
    return node != nullptr && node->returning.has_value();
}

}  // namespace

bool statement_answers_rows(std::string_view sql) {
    const std::string_view text = trim_white_space(sql);
    if (text.empty()) return false;
    // The handle sends these to the openCypher reader before any SQL parsing.
    if (ascii_istarts_with(text, "MATCH") || ascii_istarts_with(text, "CYPHER")) return true;
    // A statement written for bound parameters is judged with each ? marker standing for a value.
    Result<std::vector<Token>> tokens = tokenize(text);
    if (!tokens.ok()) return false;
    for (Token& t : *tokens)
        if (t.is(TokenKind::QuestionMark)) t = Token(TokenKind::Null);
    if (tokens->empty()) return false;
    Result<Statement> parsed = parse_statement(*tokens);
    if (!parsed.ok()) return false;
    const Statement& statement = *parsed;
    return is_query_kind(statement.kind()) || has_returning<Statement::Insert>(statement) ||
           has_returning<Statement::InsertMany>(statement) || has_returning<Statement::Update>(statement) ||
           has_returning<Statement::Delete>(statement);
}

}  // namespace quorvel
