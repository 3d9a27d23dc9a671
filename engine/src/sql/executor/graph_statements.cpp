/*
 * Executes the graph statements against the executor's in-memory graph store. The store is created
 * on first use and persisted through the graph_persist functions. Traversal and MATCH build
 * per-candidate rows whose columns expose node, edge and JSON property values under several names,
 * so WHERE conditions can test them. Subqueries in a WHERE clause are resolved once before any
 * candidate is examined. install_graph_handlers registers each statement kind's handler in the
 * executor's table.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/executor/condition_eval.h"
#include "sql/executor/executor.h"
#include "sql/executor/expression.h"
#include "sql/executor/graph_statements.h"
#include "sql/executor/subquery.h"
#include "traits/json.h"
#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// A node's properties as (key, value) pairs in ascending key order; none when the text is not a
// JSON object. The reader keeps a repeated key's last value.
std::vector<std::pair<std::string, Value>> property_values(const std::string& properties) {
    std::vector<std::pair<std::string, Value>> out;
    Result<nlohmann::json> parsed = parse_json(properties);
    if (!parsed.ok() || !parsed->is_object()) return out;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) out.emplace_back(it.key(), json_to_value(it.value()));
    // Sorting by key fixes the order of the property columns added after the fixed ones.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Creates the store on first use, so statements before any insert see an empty graph.
GraphStore& graph_of(Executor& executor) {
    if (!executor.graph) executor.graph = std::make_shared<GraphStore>();
    return *executor.graph;
}

Result<std::optional<ResolvedCondition>> resolve_where(Executor& executor, Pager& pager,
                                                       const std::optional<Condition>& where) {
    if (!where) return std::optional<ResolvedCondition>();
    // Subqueries run through the same executor and pager, once per statement, not once per
    // candidate row.
    SubqueryRunner run = [&](const Statement& s) { return query_or_savepoint(executor, pager, s); };
    QV_ASSIGN_OR_RETURN(ResolvedCondition resolved, resolve_subqueries(*where, run));
    return std::optional<ResolvedCondition>(std::move(resolved));
}

// The node enters the in-memory store before it is persisted. A persist error is returned after
// the store already holds it.
Result<StatementResult> insert_node(Executor& executor, Pager& pager, Statement statement) {
    auto& s = std::get<Statement::GraphInsertNode>(statement.node);
    Node node{s.id, std::move(s.label), std::move(s.properties), std::nullopt};
    graph_of(executor).insert_node(node);
    QV_TRY(persist_graph_node(executor, pager, node));
    return StatementResult{1, {}};
}

Result<StatementResult> insert_edge(Executor& executor, Pager& pager, Statement statement) {
    auto& s = std::get<Statement::GraphInsertEdge>(statement.node);
    GraphStore& graph = graph_of(executor);
    // add_edge assigns the edge id and can refuse the edge. Its error returns before anything is
    // persisted.
    QV_ASSIGN_OR_RETURN(uint64_t id,
                        graph.add_edge(s.from_id, s.to_id, std::move(s.label), s.weight, std::move(s.properties)));
    if (const Edge* edge = graph.edge(id)) QV_TRY(persist_graph_edge(executor, pager, *edge));
    return StatementResult{1, {}};
}

Row node_row(const Node& node, uint64_t depth) {
    return Row({"node_id", "label", "properties", "depth"},
               {Value::integer(static_cast<int64_t>(node.id)), Value::text(node.label), Value::text(node.properties),
                Value::integer(static_cast<int64_t>(depth))});
}

// The same values appear under several aliases (node_id, id and target.id; weight and
// edge.weight), so a WHERE clause can use any of them. Each JSON property is added both bare and
// with a "target." prefix.
Row evaluation_row(const Node& node, const Edge& edge, uint64_t depth) {
    const Value id = Value::integer(static_cast<int64_t>(node.id));
    const Value weight = Value::real(static_cast<double>(edge.weight));
    std::vector<std::string> names{"node_id", "id", "target.id", "label", "target.label",
                                   "depth", "weight", "edge.weight", "edge.label"};
    std::vector<Value> values{id, id, id, Value::text(node.label), Value::text(node.label),
                              Value::integer(static_cast<int64_t>(depth)), weight, weight, Value::text(edge.label)};
    for (auto& [key, value] : property_values(node.properties)) {
        names.push_back(key);
        values.push_back(value);
        names.push_back("target." + key);
        values.push_back(std::move(value));
    }
    return Row(std::move(names), std::move(values));
}

// Breadth-first search from the start node. The start row always appears at depth 0 without being
// tested by WHERE. A missing start node gives no rows.
Result<StatementResult> traverse(Executor& executor, Pager& pager, Statement statement) {
    auto& s = std::get<Statement::GraphTraverse>(statement.node);
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> where, resolve_where(executor, pager, s.where_clause));
    if (where) where->prefer_exact_names();
    StatementResult result;
    const GraphStore& graph = graph_of(executor);
    const Node* start = graph.node(s.start_id);
    if (!start) return result;
    std::unordered_set<uint64_t> visited{s.start_id};
    // The queue is a vector read from the index head onward, so entries are never removed.
    std::vector<std::pair<uint64_t, uint64_t>> queue{{s.start_id, 0}};  // read from `head` on
    result.rows.push_back(node_row(*start, 0));
    for (size_t head = 0; head < queue.size(); ++head) {
        const auto [id, depth] = queue[head];
        // Nodes at max_depth are reported but not expanded. With max_depth 1, only the start and
        // its direct neighbours appear.
        if (depth >= s.max_depth) continue;
        for (const Neighbor& n : graph.neighbors(id, s.direction, s.label)) {
            if (visited.count(n.node->id)) continue;
            // The condition is tested against the candidate at its new depth, with the edge that
            // reached it.
            if (where && !eval_condition(evaluation_row(*n.node, *n.edge, depth + 1), *where, executor.functions.get())) {
                continue;  // not marked: another edge may still lead here
            }
            visited.insert(n.node->id);
            result.rows.push_back(node_row(*n.node, depth + 1));
            queue.emplace_back(n.node->id, depth + 1);
        }
    }
    return result;
}

// One row per edge on the path, with steps numbered from 1. The path's total cost is repeated on
// every row. No path gives no rows.
Result<StatementResult> shortest_path(Executor& executor, Pager&, Statement statement) {
    auto& s = std::get<Statement::GraphShortestPath>(statement.node);
    StatementResult result;
    std::optional<ShortestPath> path = graph_of(executor).shortest_path(s.start_id, s.end_id);
    if (!path) return result;
    auto names = make_column_list({"step", "from_id", "to_id", "label", "weight", "total_cost"});
    int64_t step = 0;
    for (const Edge& e : path->edges) {
        result.rows.emplace_back(names, std::vector<Value>{Value::integer(++step),
                                                          Value::integer(static_cast<int64_t>(e.from_id)),
                                                          Value::integer(static_cast<int64_t>(e.to_id)),
                                                          Value::text(e.label),
                                                          Value::real(static_cast<double>(e.weight)),
                                                          Value::real(static_cast<double>(path->total_cost))});
    }
    return result;
}

std::string format_node(const Node& node) {
    // Doubled braces are literal braces in fmt, giving for example "(:Person {id: 1, properties:
    // {}})".
    return fmt::format("(:{} {{id: {}, properties: {}}})", node.label, node.id, node.properties);
}

std::string format_edge(const Edge& edge) {
    std::string weight;
    append_display_f32(weight, edge.weight);
    return fmt::format("[:{} {{id: {}, weight: {}}}]", edge.label, edge.id, weight);
}

// The result's column names: the items as written, "*" standing for the names of its five values.
std::vector<std::string> result_column_names(const Statement::GraphMatch& s) {
    std::vector<std::string> names;
    for (const std::string& item : s.return_items) {
        if (item != "*") {
            names.push_back(item);
            continue;
        }
        names.push_back(s.source_var + ".id");
        names.push_back(s.source_var + ".label");
        // Without a relationship variable, the edge's label column is named "edge.label".
        names.push_back(s.rel_var ? *s.rel_var + ".label" : std::string("edge.label"));
        names.push_back(s.target_var + ".id");
        names.push_back(s.target_var + ".label");
    }
    return names;
}

// Scans every edge in ascending id order. An edge is kept only when its own label and both
// endpoint labels match the wanted ones, compared case-insensitively, with a missing wanted label
// matching anything.
Result<StatementResult> match(Executor& executor, Pager& pager, Statement statement) {
    auto& s = std::get<Statement::GraphMatch>(statement.node);
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> where, resolve_where(executor, pager, s.where_clause));
    const GraphStore& graph = graph_of(executor);
    auto fits = [](const std::optional<std::string>& wanted, const std::string& label) {
        return !wanted || ascii_iequals(*wanted, label);
    };
    StatementResult result;
    ColumnList result_names = make_column_list(result_column_names(s));
    for (uint64_t edge_id : graph.edge_ids_ascending()) {
        const Edge& edge = *graph.edge(edge_id);
        if (!fits(s.rel_label, edge.label)) continue;
        const Node* source = graph.node(edge.from_id);
        if (!source || !fits(s.source_label, source->label)) continue;
        const Node* target = graph.node(edge.to_id);
        if (!target || !fits(s.target_label, target->label)) continue;

        const Value weight = Value::real(static_cast<double>(edge.weight));
        const Value edge_id_value = Value::integer(static_cast<int64_t>(edge.id));
        std::vector<std::string> names;
        std::vector<Value> values;
        auto add = [&](std::string name, Value v) {
            names.push_back(std::move(name));
            values.push_back(std::move(v));
        };
        add(s.source_var + ".id", Value::integer(static_cast<int64_t>(source->id)));
        add(s.source_var + ".label", Value::text(source->label));
        add(s.source_var + ".properties", Value::text(source->properties));
        add(s.target_var + ".id", Value::integer(static_cast<int64_t>(target->id)));
        add(s.target_var + ".label", Value::text(target->label));
        add(s.target_var + ".properties", Value::text(target->properties));
        // Relationship columns exist only when the pattern named the edge. The "edge." columns
        // below are always present.
        if (s.rel_var) {
            add(*s.rel_var + ".id", edge_id_value);
            add(*s.rel_var + ".label", Value::text(edge.label));
            add(*s.rel_var + ".weight", weight);
            add(*s.rel_var + ".properties", Value::text(edge.properties));
        }
        add("edge.id", edge_id_value);
        add("edge.label", Value::text(edge.label));
        add("edge.weight", weight);
        for (auto& [key, value] : property_values(source->properties)) add(s.source_var + "." + key, std::move(value));
        for (auto& [key, value] : property_values(target->properties)) add(s.target_var + "." + key, std::move(value));
        Row match_row(std::move(names), std::move(values));
        // WHERE sees every column built above, including property columns, not just the returned
        // ones.
        if (where && !eval_condition(match_row, *where, executor.functions.get())) continue;

        std::vector<Value> out;
        for (const std::string& item : s.return_items) {
            // "*" expands to five values in the same order as result_column_names gives their
            // names.
            if (item == "*") {
                out.push_back(Value::integer(static_cast<int64_t>(source->id)));
                out.push_back(Value::text(source->label));
                out.push_back(Value::text(edge.label));
                out.push_back(Value::integer(static_cast<int64_t>(target->id)));
                out.push_back(Value::text(target->label));
            } else if (item == s.source_var) {
                out.push_back(Value::text(format_node(*source)));
            } else if (item == s.target_var) {
                out.push_back(Value::text(format_node(*target)));
            } else if (s.rel_var && item == *s.rel_var) {
                out.push_back(Value::text(format_edge(edge)));
            } else {
                // Any other item is read from the match row. A name the row lacks gives a default
                // Value.
                const Value* v = match_row.get(item);
                out.push_back(v ? *v : Value());
            }
        }
        result.rows.emplace_back(result_names, std::move(out));
    }
    return result;
}

float option_f32(const std::map<std::string, std::string>& options, const char* name, float fallback) {
    auto it = options.find(name);
    // A missing option, or one that is not a float literal, gives the fallback.
    if (it == options.end() || !is_float_literal(it->second)) return fallback;
    return decimal_to_f32(it->second);
}

// Anything other than exactly "0" or "false" counts as true, so "FALSE" is true.
bool option_is_true(const std::string& text) { return text != "0" && text != "false"; }

Result<StatementResult> algorithm(Executor& executor, Pager&, Statement statement) {
    auto& s = std::get<Statement::GraphAlgorithm>(statement.node);
    const GraphStore& graph = graph_of(executor);
    const std::string& name = s.algorithm;
    std::vector<NodeScore> scores;
    std::vector<NodeGroup> groups;
    const char* column = nullptr;
    if (name == "PAGERANK") {
        column = "pagerank";
        uint64_t iterations = 20;
        if (auto it = s.options.find("iterations"); it != s.options.end()) {
            // An iteration count that does not parse keeps the default of 20. The cap is checked
            // after that.
            if (std::optional<uint64_t> n = parse_u64_text(it->second)) iterations = *n;
        }
        if (iterations > kMaxPageRankIterations)
            return EngineError::sql_syntax(
                fmt::format("PAGERANK iterations {} are too many: at most {}", iterations, kMaxPageRankIterations));
        scores = graph.pagerank(option_f32(s.options, "damping", 0.85f), iterations,
                                option_f32(s.options, "tolerance", 0.0001f));
    } else if (name == "CONNECTED_COMPONENTS" || name == "COMPONENTS" || name == "WCC") {
        column = "component_id";
        groups = graph.connected_components();
    } else if (name == "BETWEENNESS" || name == "BETWEENNESS_CENTRALITY") {
        column = "betweenness";
        auto it = s.options.find("normalized");
        // Betweenness is normalized unless the option says otherwise.
        scores = graph.betweenness_centrality(it == s.options.end() || option_is_true(it->second));
    } else if (name == "LOUVAIN" || name == "COMMUNITIES") {
        column = "community_id";
        groups = graph.louvain();
    } else {
        return EngineError::sql_syntax(fmt::format(
            "Unknown graph algorithm '{}'. Supported: PAGERANK, CONNECTED_COMPONENTS, BETWEENNESS, LOUVAIN", name));
    }
    auto label_of = [&](uint64_t id) {
        const Node* n = graph.node(id);
        return Value::text(n ? n->label : std::string());
    };
    StatementResult result;
    ColumnList names = make_column_list({"node_id", "label", column});
    // Grouping algorithms fill groups and scoring algorithms fill scores. Only the filled list
    // produces rows.
    if (!groups.empty()) {
        // Rows are ordered by group id, then node id within a group.
        std::stable_sort(groups.begin(), groups.end(), [](const NodeGroup& a, const NodeGroup& b) {
            return a.group != b.group ? a.group < b.group : a.node_id < b.node_id;
        });
        for (const NodeGroup& g : groups) {
            result.rows.emplace_back(names, std::vector<Value>{Value::integer(static_cast<int64_t>(g.node_id)),
                                                              label_of(g.node_id),
                                                              Value::integer(static_cast<int64_t>(g.group))});
        }
    } else {
        // Scoring algorithms list the highest score first.
        sort_scores_descending(scores);
        for (const NodeScore& sc : scores) {
            result.rows.emplace_back(names, std::vector<Value>{Value::integer(static_cast<int64_t>(sc.node_id)),
                                                              label_of(sc.node_id),
                                                              Value::real(static_cast<double>(sc.score))});
        }
    }
    return result;
}

}  // namespace

// Handlers are stored in the executor's table at the index of their statement kind, replacing
// whatever was there.
void install_graph_handlers(Executor& executor) {
    auto set = [&](Statement::Kind kind, StatementHandler handler) {
        executor.handlers[static_cast<size_t>(kind)] = std::move(handler);
    };
    set(Statement::Kind::GraphInsertNode, insert_node);
    set(Statement::Kind::GraphInsertEdge, insert_edge);
    set(Statement::Kind::GraphTraverse, traverse);
    set(Statement::Kind::GraphShortestPath, shortest_path);
    set(Statement::Kind::GraphMatch, match);
    set(Statement::Kind::GraphAlgorithm, algorithm);
}

}  // namespace quorvel
