#include "sql/executor/select.h"

#include <fmt/format.h>

#include <limits>

#include "btree/btree.h"
#include "btree/engine/walk.h"
#include "sql/executor/aggregate.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/cte.h"
#include "sql/executor/executor.h"
#include "sql/executor/expression.h"
#include "sql/executor/join.h"
#include "sql/executor/select_stages.h"
#include "sql/executor/subquery.h"
#include "sql/codec/row_codec.h"
#include "sql/parser/parser.h"
#include "btree/engine/temporal_record.h"
#include "unicode/unicode.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// View reads under way on this thread: a view reading itself, directly or not, must end in an
// error rather than a stack overflow.
constexpr int kMaxViewDepth = 32;
thread_local int view_depth = 0;

struct ViewDepthGuard {
    ViewDepthGuard() { ++view_depth; }
    ~ViewDepthGuard() { --view_depth; }
    ViewDepthGuard(const ViewDepthGuard&) = delete;
    ViewDepthGuard& operator=(const ViewDepthGuard&) = delete;
};

SubqueryRunner runner_for(Executor& executor, Pager& pager) {
    return [&executor, &pager](const Statement& s) { return execute_query(executor, pager, s); };
}

Result<std::optional<ResolvedCondition>> resolve(const std::optional<Condition>& c, Executor& executor, Pager& pager) {
    if (!c) return std::optional<ResolvedCondition>();
    QV_ASSIGN_OR_RETURN(ResolvedCondition r, resolve_subqueries(*c, runner_for(executor, pager)));
    return std::optional<ResolvedCondition>(std::move(r));
}

std::vector<Row> keep_matching(std::vector<Row> rows, const ResolvedCondition& where, const FunctionRegistry* reg) {
    std::vector<Row> kept;
    for (Row& r : rows)
        if (eval_condition(r, where, reg)) kept.push_back(std::move(r));
    return kept;
}

std::vector<std::string> column_names(const TableDef& def) {
    std::vector<std::string> names;
    names.reserve(def.columns.size());
    for (const ColumnDef& c : def.columns) names.push_back(c.name);
    return names;
}

Result<std::vector<Row>> scan_table(Pager& pager, const TableDef& def, ColumnList columns,
                                    const ResolvedCondition* where, const FunctionRegistry* reg,
                                    std::optional<uint64_t> stop_after) {
    ScanRowsFilteredContext ctx;
    ctx.columns = std::move(columns);
    if (where) ctx.condition = [where, reg](const Row& r) { return eval_condition(r, *where, reg); };
    ctx.limit = stop_after;
    QV_ASSIGN_OR_RETURN(WalkFlow flow, btree_scan_rows_filtered(pager, def.root_page, ctx));
    (void)flow;
    return std::move(ctx.out);
}

Result<StatementResult> select_without_from(const stmt::Select& s, const FunctionRegistry* reg) {
    QV_ASSIGN_OR_RETURN(Row row, project_row(Row(), s.columns, reg));
    StatementResult r;
    r.rows.push_back(std::move(row));
    return r;
}

constexpr std::string_view kHistoryTable = "__sys_time_travel";

// The versions of a table visible at `t`, in the order they were written, decoded into the
// table's current columns (a column added later reads Null). Names match by full lower case.
Result<std::vector<Row>> read_history(Executor& executor, Pager& pager, std::string_view name,
                                      uint64_t t, const ColumnList& columns) {
    std::vector<Row> rows;
    const TableDef* history = executor.catalog.get_table(kHistoryTable);
    if (!history) return rows;
    const std::string wanted = unicode::to_lower(name);
    QV_ASSIGN_OR_RETURN(WalkFlow flow, btree_walk(pager, history->root_page,
                                                  [&](uint64_t, std::span<const uint8_t> bytes) -> Result<bool> {
        Result<TemporalRecord> record = TemporalRecord::from_json(bytes);
        if (!record.ok() || !record->current_at(t)) return true;
        if (unicode::to_lower(record->table_name) != wanted) return true;
        QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(record->payload, columns));
        rows.push_back(std::move(row));
        return true;
    }));
    (void)flow;
    return rows;
}

// AS OF is allowed on a table that keeps history, under the session switch, or once any history
// was written.
Status check_history_permission(const Executor& executor, const TableDef& def, std::string_view name) {
    if (def.system_versioning || executor.versioning_all_tables || executor.catalog.get_table(kHistoryTable))
        return ok_status();
    return EngineError::sql_syntax(fmt::format(
        "Table '{}' does not have SYSTEM_VERSIONING enabled. Enable with PRAGMA time_travel = ON or CREATE TABLE "
        "... WITH (SYSTEM_VERSIONING = TRUE)",
        name));
}

// Joins `left` (the FROM source's rows under `left_columns`) with the JOIN table, tests WHERE
// on the joined rows (so `b.y` names the joined table's column), then runs the shared stages.
Result<StatementResult> join_and_finish(Executor& executor, Pager& pager, const stmt::Select& s,
                                        const ColumnList& left_columns, std::vector<Row> left,
                                        const ResolvedCondition* where, const ResolvedCondition* having) {
    const FunctionRegistry* reg = executor.functions.get();
    const JoinClause& join = *s.join;
    const TableDef* right_found = executor.catalog.get_table(join.table);
    if (!right_found) return EngineError::table_not_found(join.table);
    const TableDef right_def = *right_found;
    ColumnList right_columns = make_column_list(column_names(right_def));
    std::vector<Row> right;
    if (s.as_of_timestamp) {
        // The joined table is read at the same time.
        QV_ASSIGN_OR_RETURN(right, read_history(executor, pager, join.table, *s.as_of_timestamp, right_columns));
    } else {
        QV_ASSIGN_OR_RETURN(right, scan_table(pager, right_def, right_columns, nullptr, reg, std::nullopt));
    }

    auto [left_col, right_col] = join_on_columns(s.table, join);

    JoinSides sides;
    sides.type = join.join_type;
    sides.left_key = column_index_ci(std::span<const std::string>(*left_columns), left_col);
    sides.right_key = column_index_ci(std::span<const ColumnDef>(right_def.columns), right_col);
    sides.left_col = left_col;
    sides.right_col = right_col;
    sides.left_width = left_columns->size();
    sides.right_width = right_def.columns.size();
    sides.columns = joined_column_names(s.table, *left_columns, join.table, *right_columns);
    std::vector<Row> rows = hash_join(sides, left, right);
    if (where) rows = keep_matching(std::move(rows), *where, reg);
    SelectStagesInput in{s, having, sides.columns, reg};
    QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(rows)));
    return StatementResult{0, std::move(out)};
}

// The single Equals leaf of a WHERE that an access path can answer, when the statement lets one.
const WhereCondition* access_path_leaf(const stmt::Select& s) {
    if (s.as_of_timestamp || s.join || s.order_by || s.group_by || !s.where_clause) return nullptr;
    if (s.where_clause->kind() != Condition::Kind::Condition) return nullptr;
    // Aggregate and window items need every matching row, which the lookup does not gather.
    if (has_aggregate_item(s.columns) || any_window_item(s.columns)) return nullptr;
    const auto& leaf = std::get<WhereCondition>(s.where_clause->node);
    return leaf.op == CompareOp::Equals ? &leaf : nullptr;
}

// WHERE id = <Integer> on an INTEGER primary key: the one record stored under that row id, used
// only when its decoded key is the value asked for.
Result<std::optional<StatementResult>> primary_key_lookup(Executor& executor, Pager& pager, const stmt::Select& s,
                                                          const TableDef& def, const ColumnList& columns) {
    const WhereCondition* leaf = access_path_leaf(s);
    if (!leaf || !leaf->value.is_integer()) return std::optional<StatementResult>();
    std::optional<size_t> pk;
    for (size_t i = 0; i < def.columns.size() && !pk; ++i)
        if (def.columns[i].primary_key) pk = i;
    if (!pk || def.columns[*pk].data_type.kind != DataType::Kind::Integer) return std::optional<StatementResult>();
    if (!ascii_iequals(leaf->column, def.columns[*pk].name)) return std::optional<StatementResult>();

    StatementResult result;
    if ((s.limit && *s.limit == 0) || s.offset.value_or(0) != 0) return std::optional<StatementResult>(std::move(result));
    const int64_t key = leaf->value.integer_value();
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> record,
                        btree_get(pager, def.root_page, static_cast<uint64_t>(key)));
    if (!record) return std::optional<StatementResult>(std::move(result));
    QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(*record, columns));
    const Value& stored = row.values[*pk];
    if (!stored.is_integer() || stored.integer_value() != key) return std::optional<StatementResult>(std::move(result));
    const std::vector<std::string>& items = s.columns.empty() ? *columns : s.columns;
    QV_ASSIGN_OR_RETURN(Row projected, project_row(row, items, executor.functions.get()));
    result.rows.push_back(std::move(projected));
    return std::optional<StatementResult>(std::move(result));
}

Result<StatementResult> select_from_view(Executor& executor, Pager& pager, const stmt::Select& s, const ViewDef& view) {
    if (view_depth >= kMaxViewDepth) return EngineError::sql_syntax(fmt::format("View '{}' is nested too deeply", s.table));
    ViewDepthGuard guard;
    QV_ASSIGN_OR_RETURN(Statement inner, parse_sql(view.query_sql));
    if (auto* sel = std::get_if<stmt::Select>(&inner.node)) sel->as_of_timestamp = s.as_of_timestamp;
    QV_ASSIGN_OR_RETURN(std::vector<Row> rows, query_or_savepoint(executor, pager, std::move(inner)));
    const FunctionRegistry* reg = executor.functions.get();
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> where, resolve(s.where_clause, executor, pager));
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> having, resolve(s.having, executor, pager));
    if (s.join) {
        // The view's rows stand in the FROM table's place; its columns are those of its first row.
        ColumnList left_columns = rows.empty() ? make_column_list({}) : rows.front().columns;
        return join_and_finish(executor, pager, s, left_columns, std::move(rows), where ? &*where : nullptr,
                               having ? &*having : nullptr);
    }
    if (where) rows = keep_matching(std::move(rows), *where, reg);
    ColumnList source = rows.empty() ? make_column_list({}) : rows.front().columns;
    SelectStagesInput in{s, having ? &*having : nullptr, source, reg};
    QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(rows)));
    return StatementResult{0, std::move(out)};
}

Result<StatementResult> select_from_table(Executor& executor, Pager& pager, const stmt::Select& s) {
    const TableDef* found = executor.catalog.get_table(s.table);
    if (!found) return EngineError::table_not_found(s.table);
    const TableDef def = *found;
    ColumnList columns = make_column_list(column_names(def));
    const FunctionRegistry* reg = executor.functions.get();
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> where, resolve(s.where_clause, executor, pager));
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> having, resolve(s.having, executor, pager));
    if (s.as_of_timestamp) QV_TRY(check_history_permission(executor, def, s.table));
    QV_ASSIGN_OR_RETURN(std::optional<StatementResult> by_key, primary_key_lookup(executor, pager, s, def, columns));
    if (by_key) return std::move(*by_key);

    if (!s.join) {
        // Only the first LIMIT + OFFSET matching rows can reach the result when nothing reorders,
        // groups or dedups them; a window item needs every row.
        std::optional<uint64_t> stop_after;
        if (s.limit && !s.order_by && !s.group_by && !s.distinct && !has_aggregate_item(s.columns) &&
            !any_window_item(s.columns)) {
            uint64_t off = s.offset.value_or(0);
            stop_after = off > std::numeric_limits<uint64_t>::max() - *s.limit ? std::numeric_limits<uint64_t>::max()
                                                                                : *s.limit + off;
        }
        std::vector<Row> rows;
        if (s.as_of_timestamp) {
            QV_ASSIGN_OR_RETURN(rows, read_history(executor, pager, s.table, *s.as_of_timestamp, columns));
            if (where) rows = keep_matching(std::move(rows), *where, reg);
        } else {
            QV_ASSIGN_OR_RETURN(rows, scan_table(pager, def, columns, where ? &*where : nullptr, reg, stop_after));
        }
        SelectStagesInput in{s, having ? &*having : nullptr, columns, reg};
        QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(rows)));
        return StatementResult{0, std::move(out)};
    }

    std::vector<Row> left;
    if (s.as_of_timestamp) {
        QV_ASSIGN_OR_RETURN(left, read_history(executor, pager, s.table, *s.as_of_timestamp, columns));
    } else {
        QV_ASSIGN_OR_RETURN(left, scan_table(pager, def, columns, nullptr, reg, std::nullopt));
    }
    return join_and_finish(executor, pager, s, columns, std::move(left), where ? &*where : nullptr,
                           having ? &*having : nullptr);
}

// FROM (subquery) AS alias: the subquery's rows under the alias, read by the CTE path.
Result<StatementResult> select_from_subquery(Executor& executor, Pager& pager, Statement statement) {
    auto& s = std::get<stmt::Select>(statement.node);
    SubquerySource source = std::move(*s.from_subquery);
    s.from_subquery.reset();
    s.table = source.second;
    CteMap ctes;
    QV_ASSIGN_OR_RETURN(ctes[source.second], query_or_savepoint(executor, pager, std::move(*source.first)));
    QV_ASSIGN_OR_RETURN(std::vector<Row> rows, execute_with_cte(executor, pager, std::move(statement), ctes));
    return StatementResult{0, std::move(rows)};
}

Result<StatementResult> run_select(Executor& executor, Pager& pager, Statement statement) {
    const auto& s = std::get<stmt::Select>(statement.node);
    if (s.table.empty() && !s.from_subquery) return select_without_from(s, executor.functions.get());
    if (s.from_subquery) return select_from_subquery(executor, pager, std::move(statement));
    if (const ViewDef* view = executor.catalog.get_view(s.table)) {
        const ViewDef copy = *view;
        return select_from_view(executor, pager, s, copy);
    }
    return select_from_table(executor, pager, s);
}

}  // namespace

void install_select_handlers(Executor& executor) {
    executor.handlers[static_cast<size_t>(Statement::Kind::Select)] = run_select;
}

}  // namespace quorvel
