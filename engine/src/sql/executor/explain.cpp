// EXPLAIN and EXPLAIN QUERY PLAN: plan lines for SELECT and vector searches, one fixed line for
// anything else. The described statement is never run. The lines follow their own rules rather
// than the SELECT path's choice: the key line is printed for any value kind and the index line
// without a cost test.
#include <fmt/format.h>

#include "sql/catalog/catalog.h"
#include "sql/executor/executor.h"
#include "sql/executor/key_access.h"
#include "sql/executor/planner.h"
#include "traits/text.h"
#include "traits/value.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {


// The single equality of a WHERE that is one comparison, or nothing.
const WhereCondition* key_comparison(const std::optional<Condition>& where) {
    if (!where) return nullptr;
    const WhereCondition* c = where->get_if<WhereCondition>();
    return c && c->op == CompareOp::Equals ? c : nullptr;
}

// Builds the plan lines in a fixed order: one access line, then a join line, an ORDER BY line and
// a LIMIT line, each only when the clause is present.
std::vector<std::string> select_plan(const Executor& executor, Pager& pager, const Statement::Select& select) {
    const CostParams params;
    const std::string& table = select.table;
    const TableDef* def = executor.catalog.get_table(table);
    // Key access is considered only without a join and without ORDER BY, so with either of them
    // even an equality on the primary key is shown as a table scan.
    const bool plain = !select.join && !select.order_by;
    const WhereCondition* key = plain ? key_comparison(select.where_clause) : nullptr;
    // The statistics the query's own plan is costed with.
    const TableStats stats = planner_stats(executor.catalog, pager, table, key ? std::string_view(key->column) : "");

    std::vector<std::string> lines;
    // The primary key is the first column flagged primary_key; for a table the catalog does not
    // know, it stays null and no primary-key line can be chosen.
    const ColumnDef* pk = nullptr;
    if (def) {
        for (const ColumnDef& c : def->columns) {
            if (c.primary_key) {
                pk = &c;
                break;
            }
        }
    }
    const IndexDef* index = key ? executor.catalog.find_index_on_column(table, key->column) : nullptr;
    // Names are compared ignoring ASCII case, so WHERE ID = 1 matches a column declared id. The
    // primary key wins over an index on the same column.
    if (key && pk && ascii_iequals(key->column, pk->name)) {
        lines.push_back(fmt::format("SEARCH TABLE {} USING PRIMARY KEY ({} = {}) {}", table, key->column,
                                    debug_value_ref(key->value), plan_pk_lookup(params, stats).fmt()));
    } else if (key && index) {
        // The selectivity from the same statistics feeds the index-scan estimate printed at the
        // end of the line.
        const double s = selectivity_estimate(stats, key->column, true);
        lines.push_back(fmt::format("SEARCH TABLE {} USING INDEX {} ({} = {}) {}", table, index->name, key->column,
                                    debug_value_ref(key->value),
                                    plan_index_scan(params, stats, index->name, key->column, s).fmt()));
    } else {
        // The filter shows the whole WHERE, so a compound condition or a single non-equality
        // comparison appears here in its debug form.
        const std::string filter =
            select.where_clause ? fmt::format(" WITH FILTER ({})", select.where_clause->debug()) : std::string();
        lines.push_back(fmt::format("SCAN TABLE {}{} {}", table, filter, plan_seq_scan(params, stats, 1.0).fmt()));
    }
    if (select.join) {
        const JoinClause& j = *select.join;
        // A column the ON clause already qualified keeps its own prefix rather than gaining a second.
        auto qualified = [](std::string_view owner, const std::string& column) {
            // For FROM t JOIN u ON a.x = y, the left side stays a.x and the right side becomes
            // u.y.
            return column.find('.') != std::string::npos ? column : fmt::format("{}.{}", owner, column);
        };
        lines.push_back(fmt::format("SEARCH SUBQUERY / JOIN TABLE {} ON {} = {}", j.table, qualified(table, j.left_col),
                                    qualified(j.table, j.right_col)));
    }
    if (select.order_by) {
        lines.push_back(fmt::format("USE TEMP B-TREE FOR ORDER BY {} {}", select.order_by->column,
                                    select.order_by->is_ascending ? "ASC" : "DESC"));
    }
    // LIMIT comes last and has no cost figure of its own.
    if (select.limit) lines.push_back(fmt::format("LIMIT {}", *select.limit));
    return lines;
}

std::string vector_plan(const Executor& executor, Pager& pager, const Statement::VectorSearch& search) {
    const CostParams params;
    // The vector index is looked up under the lowercased table name, and the result picks both the
    // cost model and the wording of the line.
    const bool has_index = executor.vector_indexes.count(unicode::to_lower(search.table)) > 0;
    // The query vector's length is passed as the dimension the scan is costed for.
    const PlanEstimate est = plan_vector_scan(params, planner_stats(executor.catalog, pager, search.table), search.top_k,
                                              search.query_vector.size(), has_index);
    return fmt::format("SEARCH TABLE {} USING {} ON {} (TOP {}) {}", search.table,
                       has_index ? "HNSW VECTOR INDEX" : "BRUTE-FORCE SCAN", search.vector_col, search.top_k,
                       est.fmt());
}

Result<StatementResult> explain(Executor& executor, Pager& pager, Statement statement) {
    auto& node = std::get<Statement::Explain>(statement.node);
    std::vector<std::string> lines;
    // An EXPLAIN whose inner statement is null falls through to the fixed line, like any statement
    // that is neither a SELECT nor a vector search.
    if (const auto* select = node.statement ? std::get_if<Statement::Select>(&node.statement->node) : nullptr) {
        lines = select_plan(executor, pager, *select);
    } else if (const auto* search =
                   node.statement ? std::get_if<Statement::VectorSearch>(&node.statement->node) : nullptr) {
        lines.push_back(vector_plan(executor, pager, *search));
    } else {
        lines.push_back("EXECUTE STATEMENT (DIRECT B-TREE ENGINE)");
    }
    StatementResult result;
    // Each line becomes one row: id is its position counted from 0, parent is always 0, and detail
    // holds the text.
    const ColumnList columns = make_column_list({"id", "parent", "detail"});
    for (size_t i = 0; i < lines.size(); ++i) {
        result.rows.emplace_back(columns, std::vector<Value>{Value::integer(static_cast<int64_t>(i)),
                                                             Value::integer(0), Value::text(std::move(lines[i]))});
    }
    return result;
}

}  // namespace

void install_explain_handler(Executor& executor) {
    // The handler table is indexed by statement kind, so this slot replaces any handler installed
    // there before.
    executor.handlers[static_cast<size_t>(Statement::Kind::Explain)] = explain;
}

}  // namespace quorvel
