#include "sql/executor/statement_cache.h"

#include <utility>

#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"

namespace quorvel {

std::optional<Statement> StatementCache::find(std::string_view text) const {
    if (statements_.empty()) return std::nullopt;
    auto it = statements_.find(std::string(text));
    if (it == statements_.end()) return std::nullopt;
    return it->second.clone();
}

void StatementCache::insert(std::string_view text, const Statement& statement) {
    while (statements_.size() >= kCapacity && !insertion_order_.empty()) {
        statements_.erase(insertion_order_.front());
        insertion_order_.pop_front();
    }
    std::string key(text);
    statements_.insert_or_assign(key, statement.clone());
    insertion_order_.push_back(std::move(key));
}

Result<std::optional<Statement>> cached_parse(StatementCache& cache, std::string_view text) {
    if (std::optional<Statement> hit = cache.find(text)) return hit;
    QV_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
    if (tokens.empty()) return std::optional<Statement>();
    QV_ASSIGN_OR_RETURN(Statement statement, parse_statement(tokens));
    if (text.size() <= StatementCache::kMaxCachedTextBytes) cache.insert(text, statement);
    return std::optional<Statement>(std::move(statement));
}

}  // namespace quorvel
