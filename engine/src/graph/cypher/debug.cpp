// Debug form of a parsed Cypher query, in the style of the statement tree's debug form.
#include "graph/cypher/cypher.h"

namespace quorvel {
namespace {

// Quoting and escaping are left to append_debug_text, so strings here print the same way as in the
// statement tree's debug form.
void put_text(std::string& o, const std::string& s) { append_debug_text(o, s); }

// Prints an optional string as None, or as Some(...) around the quoted text; an alias of "x" gives
// Some( then the quoted x then ).
void put_optional(std::string& o, const std::optional<std::string>& s) {
    if (!s) {
        o += "None";
        return;
    }
    o += "Some(";
    put_text(o, *s);
    o += ')';
}

void put_node(std::string& o, const CypherNodePattern& n) {
    o += "CypherNodePattern { label: ";
    put_optional(o, n.label);
    o += " }";
}

// Nodes come before relationships, each list comma-separated with no trailing separator, so an
// empty CREATE prints "Create { nodes: [], relationships: [] }".
void put_create(std::string& o, const CypherCreate& c) {
    o += "Create { nodes: [";
    for (size_t i = 0; i < c.nodes.size(); ++i) {
        if (i) o += ", ";
        o += "CypherCreateNode { label: ";
        put_text(o, c.nodes[i].label);
        o += ", properties: ";
        put_text(o, c.nodes[i].properties);
        o += " }";
    }
    o += "], relationships: [";
    for (size_t i = 0; i < c.relationships.size(); ++i) {
        const CypherCreateRel& r = c.relationships[i];
        if (i) o += ", ";
        o += "CypherCreateRel { source: ";
        put_text(o, r.source);
        o += ", target: ";
        put_text(o, r.target);
        o += ", type: ";
        put_text(o, r.type);
        o += ", properties: ";
        put_text(o, r.properties);
        o += ", weight: ";
        o += debug_f32(r.weight);
        o += " }";
    }
    o += "] }";
}

// The fields print in a fixed order (limit, conditions, items, source, relationship), the form the
// parser cases compare against, so reordering or renaming them changes every expected string.
void put_match(std::string& o, const CypherMatch& m) {
    o += "Match { limit: ";
    // A limit of 5 prints as Some(5); no limit prints as None.
    o += m.limit ? "Some(" + std::to_string(*m.limit) + ")" : "None";
    o += ", conditions: [";
    for (size_t i = 0; i < m.conditions.size(); ++i) {
        const CypherCondition& c = m.conditions[i];
        if (i) o += ", ";
        o += "CypherCondition { value: ";
        append_debug_value(o, c.value);
        o += ", variable: ";
        put_text(o, c.variable);
        o += ", property: ";
        put_text(o, c.property);
        // The op member prints under the name "operator".
        o += ", operator: ";
        put_text(o, c.op);
        o += " }";
    }
    o += "], items: [";
    for (size_t i = 0; i < m.items.size(); ++i) {
        if (i) o += ", ";
        o += "CypherReturnItem { expression: ";
        put_text(o, m.items[i].expression);
        o += ", alias: ";
        put_optional(o, m.items[i].alias);
        o += " }";
    }
    o += "], source: ";
    put_node(o, m.source);
    o += ", relationship: ";
    // A relationship prints as a tuple of its pattern and its target node pattern inside
    // Some((...)).
    if (!m.relationship) {
        o += "None";
    } else {
        const CypherRelPattern& r = m.relationship->first;
        o += "Some((CypherRelPattern { type: ";
        put_optional(o, r.type);
        o += ", min_hops: " + std::to_string(r.min_hops) + ", max_hops: " + std::to_string(r.max_hops);
        o += ", direction: ";
        o += direction_name(r.direction);
        o += " }, ";
        put_node(o, m.relationship->second);
        o += "))";
    }
    o += " }";
}

}  // namespace

std::string CypherQuery::debug() const {
    std::string o;
    // Only two alternatives exist, so when get_if finds no CypherCreate, std::get on CypherMatch
    // cannot throw.
    if (const auto* c = std::get_if<CypherCreate>(&kind))
        put_create(o, *c);
    else
        put_match(o, std::get<CypherMatch>(kind));
    return o;
}

}  // namespace quorvel
