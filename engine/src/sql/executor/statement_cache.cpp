#include "sql/executor/statement_cache.h"

#include <utility>

#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"

namespace quorvel {

std::optional<Statement> StatementCache::find(std::string_view text) const {
    if (statements_.empty()) return std::nullopt;
    auto it = statements_.find(text);
    if (it == statements_.end()) return std::nullopt;
    return it->second.clone();
}

void StatementCache::insert(std::string_view text, const Statement& statement) {
    while (statements_.size() >= kCapacity && !insertion_order_.empty()) {
        // A text cached twice keeps the view of its first copy, so its entry goes with that one.
        statements_.erase(std::string_view(insertion_order_.front()));
        insertion_order_.pop_front();
    }
    insertion_order_.emplace_back(text);
    statements_.insert_or_assign(std::string_view(insertion_order_.back()), statement.clone());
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
