// openCypher MATCH and CREATE against the in-memory graph store.
#include <fmt/format.h>

#include <unordered_set>

#include "graph/cypher/cypher.h"
#include "graph/graph_store.h"
#include "traits/integer_text.h"
#include "traits/json.h"
#include "traits/text.h"

namespace quorvel {

namespace {

enum class Element { Source, Target, Edge, None };

// The names are compared exactly, so "A" or "x" give None, and every property read through them
// yields Null.
Element element_named(std::string_view name) {
    if (name == "a" || name == "n" || name == "source") return Element::Source;
    if (name == "b" || name == "m" || name == "target") return Element::Target;
    if (name == "e" || name == "r" || name == "edge") return Element::Edge;
    return Element::None;
}

// A member of a properties text. A node reads true/false as Integer 1/0, an edge as the Text of
// the word; null, arrays and objects come back as their compact JSON text.
Value json_member(const std::string& properties, std::string_view name, bool booleans_as_text) {
    // Properties that fail to parse, or that parse to something other than an object, read as Null
    // rather than raising an error.
    Result<nlohmann::json> parsed = parse_json(properties);
    if (!parsed.ok() || !parsed->is_object()) return Value();
    auto it = parsed->find(std::string(name));
    if (it == parsed->end()) return Value();
    if (it->is_boolean()) {
        if (booleans_as_text) return Value::text(it->get<bool>() ? "true" : "false");
        return Value::integer(it->get<bool>() ? 1 : 0);
    }
    // A JSON null member becomes the Text "null", not a Null value, so it never equals a Null
    // operand.
    if (it->is_null()) return Value::text("null");
    return json_to_value(*it);
}

// The built-in fields are checked first, so a JSON property named "id" or "weight" is never
// reached; the float weight is widened to a Real.
Value edge_field(const Edge& edge, std::string_view property) {
    if (property == "id") return Value::integer(static_cast<int64_t>(edge.id));
    if (property == "label") return Value::text(edge.label);
    if (property == "properties") return Value::text(edge.properties);
    if (property == "from_id") return Value::integer(static_cast<int64_t>(edge.from_id));
    if (property == "to_id") return Value::integer(static_cast<int64_t>(edge.to_id));
    if (property == "weight") return Value::real(static_cast<double>(edge.weight));
    return json_member(edge.properties, property, true);
}

// With no label wanted every element fits; otherwise the labels are compared ASCII
// case-insensitively.
bool label_fits(const std::optional<std::string>& wanted, const std::string& label) {
    return !wanted || ascii_iequals(*wanted, label);
}

// Equality never crosses types: Integer 1 against Real 1.0 is not equal, so "=" fails and "!="
// holds.
bool condition_holds(const Value& actual, const std::string& op, const Value& literal) {
    auto equal = [&] {
        if (actual.is_null() && literal.is_null()) return true;
        if (actual.is_integer() && literal.is_integer()) return actual.integer_value() == literal.integer_value();
        if (actual.is_real() && literal.is_real()) return actual.real_value() == literal.real_value();
        if (actual.is_text() && literal.is_text()) return actual.text_value() == literal.text_value();
        return false;
    };
    if (op == "=") return equal();
    if (op == "!=") return !equal();
    // "<" and ">" allow Integer against Integer, or a Real value against an Integer or Real
    // literal; an Integer value against a Real literal is false both ways, e.g. 3 against 2.5.
    if (op == "<" || op == ">") {
        double a = 0, b = 0;
        if (actual.is_integer() && literal.is_integer()) {
            int64_t x = actual.integer_value(), y = literal.integer_value();
            return op == "<" ? x < y : x > y;
        }
        if (!actual.is_real()) return false;
        a = actual.real_value();
        if (literal.is_integer()) {
            b = static_cast<double>(literal.integer_value());
        } else if (literal.is_real()) {
            b = literal.real_value();
        } else {
            return false;
        }
        return op == "<" ? a < b : a > b;
    }
    // "<=" and ">=": both Integer or both Real only.
    const bool less = op == "<=";
    if (actual.is_integer() && literal.is_integer()) {
        return less ? actual.integer_value() <= literal.integer_value() : actual.integer_value() >= literal.integer_value();
    }
    if (actual.is_real() && literal.is_real()) {
        return less ? actual.real_value() <= literal.real_value() : actual.real_value() >= literal.real_value();
    }
    return false;
}

}  // namespace

// Fields win over same-named JSON members; booleans read as Integer 1 or 0 here.
Value cypher_format_value(const Node& node, std::string_view property) {
    if (property == "id") return Value::integer(static_cast<int64_t>(node.id));
    if (property == "label") return Value::text(node.label);
    if (property == "properties") return Value::text(node.properties);
    return json_member(node.properties, property, false);
}

Value cypher_format_property(const CypherBinding& binding, std::string_view variable, std::string_view property) {
    switch (element_named(variable)) {
        case Element::Source: return cypher_format_value(binding.source, property);
        // Target and Edge read as Null when the binding has none, as with a pattern that has no
        // relationship.
        case Element::Target: return binding.target ? cypher_format_value(*binding.target, property) : Value();
        case Element::Edge: return binding.edge ? edge_field(*binding.edge, property) : Value();
        case Element::None: break;
    }
    return Value();
}

void cypher_expand_paths(const GraphStore& graph, uint64_t node_id, const CypherRelPattern& rel, uint64_t depth,
                         std::unordered_set<std::pair<uint64_t, uint64_t>, CypherPairHash>& visited,
                         const std::optional<std::string>& target_label, const Node& source,
                         std::vector<CypherBinding>& bindings) {
    // An explicit stack of neighbour lists, so the walk's depth costs heap, not call stack; each
    // frame resumes where it left off, which keeps the depth-first order of the recursive form.
    struct Frame {
        std::vector<Neighbor> neighbors;
        size_t next = 0;
        uint64_t node_id;
        uint64_t depth;
    };
    std::vector<Frame> stack;
    // A starting depth above max_hops yields no bindings at all.
    if (depth > rel.max_hops) return;
    stack.push_back({graph.neighbors(node_id, rel.direction, rel.type), 0, node_id, depth});
    while (!stack.empty()) {
        // n and d are copied out of top before any push_back, because growing the stack can move
        // the frame top refers to.
        Frame& top = stack.back();
        if (top.next == top.neighbors.size()) {
            stack.pop_back();
            continue;
        }
        const Neighbor n = top.neighbors[top.next++];
        const uint64_t d = top.depth;
        // The visited set holds ordered (from, to) pairs for the whole walk from one source, so a
        // second parallel edge, or the same pair reached again by another route, gives no binding
        // and is not expanded again.
        if (!visited.insert({top.node_id, n.node->id}).second) continue;
        // Hops shallower than min_hops are still walked through but emit nothing, and the target
        // label filters only the emitted bindings, never the walk itself.
        if (d >= rel.min_hops && label_fits(target_label, n.node->label)) {
            // A binding keeps only the last edge and the node it reached, not the whole path.
            bindings.push_back({source, *n.edge, *n.node});
        }
        // Each frame's depth is the hop count of the edges it lists; the children of a hop at
        // depth d are listed at d + 1.
        if (d + 1 <= rel.max_hops) {
            stack.push_back({graph.neighbors(n.node->id, rel.direction, rel.type), 0, n.node->id, d + 1});
        }
    }
}

std::vector<Row> execute_cypher_match(const GraphStore& graph, const CypherMatch& match) {
    std::vector<CypherBinding> bindings;
    // Sources are visited in ascending id, which fixes the order of the rows.
    for (uint64_t id : graph.node_ids_ascending()) {
        const Node& s = *graph.node(id);
        if (!label_fits(match.source.label, s.label)) continue;
        if (!match.relationship) {
            bindings.push_back({s, std::nullopt, std::nullopt});
            continue;
        }
        const auto& [rel, target] = *match.relationship;
        // A single hop uses no visited set, so each parallel edge gives its own binding, and
        // min_hops is not consulted.
        if (rel.max_hops <= 1) {
            for (const Neighbor& n : graph.neighbors(s.id, rel.direction, rel.type)) {
                if (label_fits(target.label, n.node->label)) bindings.push_back({s, *n.edge, *n.node});
            }
        } else {
            // A fresh visited set for each source, so a pair followed from one source can still be
            // followed from the next.
            std::unordered_set<std::pair<uint64_t, uint64_t>, CypherPairHash> visited;
            cypher_expand_paths(graph, s.id, rel, 1, visited, target.label, s, bindings);
        }
    }

    // These pointers stay valid only because bindings is not changed after this point.
    std::vector<const CypherBinding*> passing;
    for (const CypherBinding& b : bindings) {
        bool ok = true;
        // Conditions are joined by AND, and checking stops at the first that fails.
        for (const CypherCondition& c : match.conditions) {
            if (!condition_holds(cypher_format_property(b, c.variable, c.property), c.op, c.value)) {
                ok = false;
                break;
            }
        }
        if (ok) passing.push_back(&b);
    }

    std::vector<Row> rows;
    for (const CypherReturnItem& item : match.items) {
        // A count(*) item anywhere, in any case, turns the result into one row holding the number
        // of passing bindings. That column takes the first item's alias, or else "count(*)", and
        // the limit is not applied.
        if (item.expression.size() == 8 && ascii_iequals(item.expression, "count(*)")) {
            const CypherReturnItem& first = match.items.front();
            rows.emplace_back(std::vector<std::string>{first.alias.value_or("count(*)")},
                              std::vector<Value>{Value::integer(static_cast<int64_t>(passing.size()))});
            return rows;
        }
    }
    std::vector<std::string> names;
    // A column is named by its alias, or else by the expression text as written.
    for (const CypherReturnItem& item : match.items) names.push_back(item.alias.value_or(item.expression));
    ColumnList columns = make_column_list(std::move(names));
    for (const CypherBinding* b : passing) {
        std::vector<Value> values;
        for (const CypherReturnItem& item : match.items) {
            std::string_view e = item.expression;
            size_t dot = e.find('.');
            // Only expressions with exactly one dot project; "n" or "a.b.c" give Null, while " n .
            // name " trims to variable n and property name.
            if (dot == std::string_view::npos || e.find('.', dot + 1) != std::string_view::npos) {
                values.emplace_back();
                continue;
            }
            values.push_back(cypher_format_property(*b, trim_white_space(e.substr(0, dot)),
                                                    trim_white_space(e.substr(dot + 1))));
        }
        rows.emplace_back(columns, std::move(values));
    }
    // The limit cuts the projected rows, so a limit of 0 returns no rows.
    if (match.limit && *match.limit < rows.size()) rows.resize(static_cast<size_t>(*match.limit));
    return rows;
}

Result<std::vector<Row>> GraphStore::query_cypher(std::string_view text) const {
    // Parse failures come back as the parser's Corrupted error, and CREATE is refused here, so
    // this path never changes the store.
    QV_ASSIGN_OR_RETURN(CypherQuery query, parse_cypher(text));
    if (std::holds_alternative<CypherCreate>(query.kind)) {
        return EngineError::corrupted(
            "Read-only query execution cannot execute Cypher CREATE statement. Use execute_mutation.");
    }
    return execute_cypher_match(*this, std::get<CypherMatch>(query.kind));
}

Result<std::vector<Row>> GraphStore::execute_cypher(std::string_view text, CypherCreated* created) {
    QV_ASSIGN_OR_RETURN(CypherQuery query, parse_cypher(text));
    // A MATCH given here runs exactly as it does through query_cypher.
    if (auto* match = std::get_if<CypherMatch>(&query.kind)) return execute_cypher_match(*this, *match);
    const CypherCreate& create = std::get<CypherCreate>(query.kind);
    int64_t nodes_created = 0;
    int64_t edges_created = 0;
    for (const CypherCreateNode& n : create.nodes) {
        // Never replaces: from count + 1 up to the first free id.
        uint64_t id = static_cast<uint64_t>(node_count_) + 1;
        while (node(id)) ++id;
        // The first failure returns at once; nodes already added stay in the store and stay listed
        // in created.
        QV_TRY(add_node(id, n.label, n.properties, std::nullopt));
        if (created) created->nodes.push_back(id);
        ++nodes_created;
    }
    for (const CypherCreateRel& r : create.relationships) {
        // A source text that does not parse falls back to id 1, and a target text to id 2.
        const uint64_t from = parse_u64_text(r.source).value_or(1);
        const uint64_t to = parse_u64_text(r.target).value_or(2);
        QV_ASSIGN_OR_RETURN(uint64_t id, create_edge(from, to, r.type, r.weight, r.properties));
        if (created) created->edges.push_back(id);
        ++edges_created;
    }
    // The result is one row with the two counts, in the order the statement listed its items.
    std::vector<Row> rows;
    rows.emplace_back(std::vector<std::string>{"nodes_created", "edges_created"},
                      std::vector<Value>{Value::integer(nodes_created), Value::integer(edges_created)});
    return rows;
}

}  // namespace quorvel
