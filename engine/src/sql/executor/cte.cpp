#include "sql/executor/cte.h"

#include <utility>

#include "sql/executor/condition_eval.h"
#include "sql/executor/executor.h"
#include "sql/executor/expression.h"
#include "sql/executor/join.h"
#include "sql/executor/select_stages.h"
#include "sql/executor/subquery.h"
#include "sql/parser/parser.h"

namespace quorvel {

std::vector<Row> project_rows(std::vector<Row> rows, std::span<const std::string> names) {
    const ColumnList columns = make_column_list(std::vector<std::string>(names.begin(), names.end()));
    for (Row& row : rows) {
        std::vector<Value> values;
        values.reserve(names.size());
        for (const std::string& name : names) {
            const Value* v = row.get(name);
            values.push_back(v ? *v : Value());
        }
        row = Row(columns, std::move(values));
    }
    return rows;
}

std::vector<Row> project_cte_rows(std::vector<Row> rows, std::span<const std::string> names) {
    return project_rows(std::move(rows), names);
}

namespace {

SubqueryRunner runner_for(Executor& executor, Pager& pager) {
    return [&executor, &pager](const Statement& s) { return execute_query(executor, pager, s); };
}

// The rows the JOIN table stands for: a CTE of that exact name, else the stored table.
Result<std::vector<Row>> join_source_rows(Executor& executor, Pager& pager, const std::string& table,
                                          const CteMap& ctes) {
    if (auto it = ctes.find(table); it != ctes.end()) return it->second.rows;
    if (!executor.catalog.has_table(table)) return EngineError::table_not_found(table);
    stmt::Select all;
    all.table = table;
    return execute_query(executor, pager, Statement(std::move(all)));
}

// A joined row: the left names and values (or Nulls under `left_names` when there is no left
// row), then each right column under "{join}.{col}" and, when no name so far answers to "col",
// again under its plain name (a plain name shared with the left side stays the left side's).
Row joined_row(const std::vector<std::string>& left_names, const std::vector<Value>* left_values,
               const std::string& join_table, const std::vector<std::string>& right_names,
               const std::vector<Value>* right_values) {
    std::vector<std::string> names = left_names;
    std::vector<Value> values;
    if (left_values) {
        values = *left_values;
    } else {
        values.assign(left_names.size(), Value::null());
    }
    values.resize(names.size());
    for (size_t i = 0; i < right_names.size(); ++i) {
        const Value v = right_values && i < right_values->size() ? (*right_values)[i] : Value::null();
        const std::string& plain = right_names[i];
        bool plain_taken = false;
        for (const std::string& n : names) plain_taken = plain_taken || column_name_matches(n, plain);
        names.push_back(join_table + "." + plain);
        values.push_back(v);
        if (!plain_taken) {
            names.push_back(plain);
            values.push_back(v);
        }
    }
    return Row(std::move(names), std::move(values));
}

const Value* key_of(const Row& row, std::string_view column) {
    const ptrdiff_t p = row.find_column(column);
    if (p < 0 || static_cast<size_t>(p) >= row.values.size()) return nullptr;
    return &row.values[static_cast<size_t>(p)];
}

// Nested-loop equality join. Keys meet by Value equality (same kind; NaN never); Null never
// joins. LEFT and FULL keep unmatched left rows, RIGHT and FULL unmatched right rows, each
// padded under the other side's column names (`left_names`, `right_names`), which stand even
// when that side has no rows.
std::vector<Row> join_rows(const stmt::Select& s, const std::vector<Row>& left, const std::vector<std::string>& left_names,
                           const std::vector<Row>& right, const std::vector<std::string>& right_names) {
    const JoinClause& join = *s.join;
    auto [left_col, right_col] = join_on_columns(s.table, join);

    const bool keep_left = join.is_left || join.join_type == JoinType::Left || join.join_type == JoinType::Full;
    const bool keep_right = join.join_type == JoinType::Right || join.join_type == JoinType::Full;
    const std::vector<std::string>& first_right_names = right.empty() ? right_names : right.front().column_names();
    const std::vector<std::string>& first_left_names = left.empty() ? left_names : left.front().column_names();

    std::vector<bool> right_matched(right.size(), false);
    std::vector<Row> out;
    for (const Row& l : left) {
        bool matched = false;
        const Value* lk = key_of(l, left_col);
        for (size_t j = 0; j < right.size(); ++j) {
            const Value* rk = key_of(right[j], right_col);
            if (!lk || !rk || lk->is_null() || rk->is_null() || !lk->partial_eq(*rk)) continue;
            matched = true;
            right_matched[j] = true;
            out.push_back(joined_row(l.column_names(), &l.values, join.table, right[j].column_names(), &right[j].values));
        }
        if (!matched && keep_left) {
            out.push_back(first_right_names.empty()
                              ? l
                              : joined_row(l.column_names(), &l.values, join.table, first_right_names, nullptr));
        }
    }
    if (keep_right) {
        for (size_t j = 0; j < right.size(); ++j) {
            if (right_matched[j]) continue;
            out.push_back(joined_row(first_left_names, nullptr, join.table, right[j].column_names(), &right[j].values));
        }
    }
    return out;
}

// A CTE or main query: an in-memory SELECT when its FROM names a CTE already made, else an
// ordinary query (writing kinds in their own nested savepoint).
Result<std::vector<Row>> run_part(Executor& executor, Pager& pager, Statement statement, const CteMap& ctes) {
    if (const auto* s = std::get_if<stmt::Select>(&statement.node); s && ctes.count(s->table)) {
        return execute_with_cte(executor, pager, std::move(statement), ctes);
    }
    return query_or_savepoint(executor, pager, std::move(statement));
}

// Views within views, and FROM subqueries within them, are followed this deep for names.
constexpr int kMaxNameDepth = 16;

std::vector<std::string> column_names_at(const Executor& executor, const Statement& statement, const CteMap& ctes,
                                         int depth);

// The names of the rows a source of a FROM or JOIN gives: a CTE's, else a view's, else a
// stored table's columns.
std::vector<std::string> source_column_names(const Executor& executor, const std::string& name, const CteMap& ctes,
                                             int depth) {
    if (auto it = ctes.find(name); it != ctes.end()) {
        return it->second.rows.empty() ? it->second.names : it->second.rows.front().column_names();
    }
    if (const ViewDef* view = executor.catalog.get_view(name)) {
        Result<Statement> parsed = parse_sql(view->query_sql);
        return parsed.ok() ? column_names_at(executor, *parsed, {}, depth + 1) : std::vector<std::string>{};
    }
    std::vector<std::string> names;
    if (const TableDef* def = executor.catalog.get_table(name))
        for (const ColumnDef& c : def->columns) names.push_back(c.name);
    return names;
}

// query_column_names, `depth` views or FROM subqueries down.
std::vector<std::string> column_names_at(const Executor& executor, const Statement& statement, const CteMap& ctes,
                                         int depth) {
    if (depth > kMaxNameDepth) return {};
    const auto* s = std::get_if<stmt::Select>(&statement.node);
    if (!s) return {};
    if (!s->columns.empty() && s->columns.front() != "*") {
        std::vector<std::string> names;
        for (const std::string& item : s->columns) names.push_back(item_column_name(item));
        return names;
    }
    std::vector<std::string> left;
    if (s->from_subquery) {
        left = column_names_at(executor, *s->from_subquery->first, {}, depth + 1);
    } else {
        left = source_column_names(executor, s->table, ctes, depth);
    }
    if (!s->join) return left;
    // "*" over a join: the joined rows' names. Over CTE rows (a FROM subquery's too) the nested
    // loop names them; over a table or view, each column under its side's name.
    const std::vector<std::string> right = source_column_names(executor, s->join->table, ctes, depth);
    if (s->from_subquery || ctes.count(s->table)) {
        return joined_row(left, nullptr, s->join->table, right, nullptr).column_names();
    }
    const ColumnList joined = joined_column_names(s->table, left, s->join->table, right);
    return *joined;
}

Result<std::vector<Row>> run_with(Executor& executor, Pager& pager, stmt::WithCte& with) {
    CteMap ctes;
    for (CteClause& cte : with.ctes) {
        QV_ASSIGN_OR_RETURN(CteRows made, run_cte_query(executor, pager, std::move(*cte.query), ctes));
        if (cte.columns) {
            made.rows = project_rows(std::move(made.rows), *cte.columns);
            made.names = *cte.columns;
        }
        ctes[cte.name] = std::move(made);
    }
    return run_part(executor, pager, std::move(*with.main_query), ctes);
}

}  // namespace

std::vector<std::string> query_column_names(const Executor& executor, const Statement& statement, const CteMap& ctes) {
    return column_names_at(executor, statement, ctes, 0);
}

Result<CteRows> run_cte_query(Executor& executor, Pager& pager, Statement statement, const CteMap& ctes) {
    CteRows made;
    // Worked out before the run, which takes the statement over; cheap next to the run itself.
    made.names = query_column_names(executor, statement, ctes);
    QV_ASSIGN_OR_RETURN(made.rows, run_part(executor, pager, std::move(statement), ctes));
    if (!made.rows.empty()) made.names = made.rows.front().column_names();
    return made;
}

Result<std::vector<Row>> execute_with_cte(Executor& executor, Pager& pager, Statement statement, const CteMap& ctes) {
    auto* sp = std::get_if<stmt::Select>(&statement.node);
    if (!sp) return EngineError::sql_syntax("Expected SELECT in CTE main query");
    stmt::Select& s = *sp;
    auto found = ctes.find(s.table);
    if (found == ctes.end()) return EngineError::table_not_found(s.table);
    std::vector<Row> rows = found->second.rows;

    if (s.join) {
        QV_ASSIGN_OR_RETURN(std::vector<Row> right, join_source_rows(executor, pager, s.join->table, ctes));
        // A joined CTE without rows still names its columns, so the padding stays addressable.
        std::vector<std::string> right_names;
        if (auto joined = ctes.find(s.join->table); joined != ctes.end()) {
            right_names = joined->second.names;
        } else if (const TableDef* def = executor.catalog.get_table(s.join->table)) {
            for (const ColumnDef& c : def->columns) right_names.push_back(c.name);
        }
        rows = join_rows(s, rows, found->second.names, right, right_names);
    }
    if (s.where_clause) {
        QV_ASSIGN_OR_RETURN(ResolvedCondition where, resolve_subqueries(*s.where_clause, runner_for(executor, pager)));
        std::vector<Row> kept;
        for (Row& r : rows)
            if (eval_condition(r, where, nullptr)) kept.push_back(std::move(r));
        rows = std::move(kept);
    }
    std::optional<ResolvedCondition> having;
    if (s.having) {
        QV_ASSIGN_OR_RETURN(ResolvedCondition h, resolve_subqueries(*s.having, runner_for(executor, pager)));
        having = std::move(h);
    }
    // A list led by "*" keeps every column, whatever follows it.
    if (!s.columns.empty() && s.columns.front() == "*") s.columns.clear();
    ColumnList source = rows.empty() ? make_column_list({}) : rows.front().columns;
    SelectStagesInput in{s, having ? &*having : nullptr, source, executor.functions.get(), false,
                         &executor.statement_memory};
    return finish_select_rows(in, std::move(rows));
}

bool statement_writes(const Statement& statement) {
    // Iterative: a CTE body may itself be a WITH, nested as deep as the parser allows.
    std::vector<const Statement*> pending{&statement};
    while (!pending.empty()) {
        const Statement& s = *pending.back();
        pending.pop_back();
        if (is_mutating_kind(s.kind())) return true;
        const auto* with = s.get_if<stmt::WithCte>();
        if (with == nullptr) continue;
        pending.push_back(&*with->main_query);
        for (const CteClause& cte : with->ctes) pending.push_back(&*cte.query);
    }
    return false;
}

Result<StatementResult> run_with_cte(Executor& executor, Pager& pager, Statement statement) {
    auto& with = std::get<stmt::WithCte>(statement.node);
    StatementResult result;
    if (!statement_writes(statement)) {
        QV_ASSIGN_OR_RETURN(result.rows, run_with(executor, pager, with));
        return result;
    }
    // One statement: a later failure undoes the writes of the CTEs before it.
    QV_ASSIGN_OR_RETURN(result.rows,
                        rows_in_statement_savepoint(executor, pager, [&] { return run_with(executor, pager, with); }));
    return result;
}

}  // namespace quorvel
