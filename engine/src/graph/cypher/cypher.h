// The openCypher subset: CREATE of one node or one relationship, MATCH of one pattern with
// conditions, a projection and a limit. The parser cuts the text at keyword and delimiter
// positions; values stay text wherever the executors read them later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "graph/graph_store.h"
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

// One match before projection: the source node, and for a relationship pattern the edge taken
// last and the node it led to.
struct CypherBinding {
    Node source;
    std::optional<Edge> edge;
    std::optional<Node> target;
};

struct CypherPairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
        return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
    }
};

// The rows of a MATCH: bindings in ascending source id, filtered, projected, cut to the limit.
std::vector<Row> execute_cypher_match(const GraphStore& graph, const CypherMatch& match);
// The variable-length walk from `node_id` at `depth`: appends one binding per accepted hop in
// depth-first order, following each ordered node pair at most once per source.
void cypher_expand_paths(const GraphStore& graph, uint64_t node_id, const CypherRelPattern& rel, uint64_t depth,
                         std::unordered_set<std::pair<uint64_t, uint64_t>, CypherPairHash>& visited,
                         const std::optional<std::string>& target_label, const Node& source,
                         std::vector<CypherBinding>& bindings);
// A named element's field or property; Null for an unknown name or a missing element.
Value cypher_format_property(const CypherBinding& binding, std::string_view variable, std::string_view property);
// A node's field ("id", "label", "properties") or a member of its properties JSON.
Value cypher_format_value(const Node& node, std::string_view property);

}  // namespace quorvel
