// The openCypher subset: CREATE of one node or one relationship, MATCH of one pattern with
// conditions, a projection and a limit. The parser cuts the text at keyword and delimiter
// positions; values stay text wherever the executors read them later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

struct CypherCreateNode {
    std::string label;       // "Entity" when the pattern names none
    std::string properties;  // the map as written, "{}" when there is none
};

struct CypherCreateRel {
    std::string source;  // node id texts, read by the executor
    std::string target;
    std::string type;
    std::string properties;
    float weight = 1.0f;
};

struct CypherNodePattern {
    std::optional<std::string> label;
};

struct CypherRelPattern {
    std::optional<std::string> type;
    uint64_t min_hops = 1;
    uint64_t max_hops = 1;
    Direction direction = Direction::Both;
};

struct CypherCondition {
    Value value;  // Integer, Real or Text
    std::string variable;
    std::string property;
    std::string op;  // "!=", "<=", ">=", "=", "<" or ">"
};

struct CypherReturnItem {
    std::string expression;
    std::optional<std::string> alias;
};

struct CypherCreate {
    std::vector<CypherCreateNode> nodes;
    std::vector<CypherCreateRel> relationships;
};

struct CypherMatch {
    std::optional<uint64_t> limit;
    std::vector<CypherCondition> conditions;
    std::vector<CypherReturnItem> items;
    CypherNodePattern source;
    std::optional<std::pair<CypherRelPattern, CypherNodePattern>> relationship;  // with its target
};

struct CypherQuery {
    std::variant<CypherCreate, CypherMatch> kind;

    // Field-by-field form, as the parser cases record it.
    std::string debug() const;
};

// Parses one Cypher text. Every failure is EngineError::Corrupted.
Result<CypherQuery> parse_cypher(std::string_view text);

}  // namespace quorvel
