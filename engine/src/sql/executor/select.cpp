#include "sql/executor/select.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "btree/btree.h"
#include "sql/executor/table_walk.h"
#include "btree/walk.h"
#include "sql/executor/aggregate.h"
#include "sql/executor/bound_statement.h"
#include "sql/executor/bucket_scan.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/cte.h"
#include "sql/executor/executor.h"
#include "sql/executor/expression.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/index_postings.h"
#include "sql/executor/key_access.h"
#include "sql/executor/join.h"
#include "sql/executor/literal_conversion.h"
#include "sql/executor/planner.h"
#include "sql/executor/select_stages.h"
#include "sql/executor/subquery.h"
#include "sql/executor/system_tables.h"
#include "sql/catalog/catalog.h"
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

// What a SELECT over one stored table works out from its statement and the catalog before it
// reads a record. A statement run once makes it and lets it go; a bound statement keeps it with
// its plan and runs it call after call, its WHERE values set anew for each.
struct TableSelect {
    TableDef def;
    ColumnList columns;                      // the table's, shared by the rows it decodes
    std::optional<ResolvedCondition> where;  // bound to `columns`
    std::optional<ResolvedCondition> having;
    bool aggregate_items = false;  // an item is an aggregate call
    bool window_items = false;     // an item is a window call
    // Kept from the first call that needs them.
    std::optional<Projection> projection;  // the items over the table's rows
    std::vector<uint8_t> every_column;     // a decode mask of all the table's columns
    // The index of an equality access path: looked up at first use, then kept when it beats the
    // scan or when ANALYZE's figures decided; otherwise asked again, since the estimates follow
    // the table's size.
    bool index_decided = false;
    bool index_kept = false;
    std::optional<IndexDef> index;  // when it beats the scan
    // The streamed read of plain items (stream_table_rows): made once per statement.
    struct Stream {
        bool applies = false;
        ColumnList out_columns;
        std::vector<size_t> positions;  // each item's column
        std::vector<bool> moved;        // whether the item is its column's last use (moved out)
        bool in_order = false;          // the items are every column, in the table's order
        std::vector<uint8_t> mask;      // the columns WHERE and the items read
        std::vector<Value> scratch;     // one record's values, decoded into again and again
    };
    std::optional<Stream> stream;
};

Result<std::vector<Row>> scan_table(Pager& pager, const TableDef& def, ColumnList columns,
                                    const ResolvedCondition* where, const FunctionRegistry* reg,
                                    std::optional<uint64_t> stop_after,
                                    std::optional<std::vector<bool>> mask = std::nullopt,
                                    const KeyAccess& access = KeyAccess(), HeldBytes* held = nullptr) {
    if (!access.all()) {
        // Only the records under the keys WHERE can accept; each is tested against it still.
        std::vector<Row> out;
        QV_ASSIGN_OR_RETURN(WalkFlow flow, walk_key_access(pager, def.root_page, access,
                                                           [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
            QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(record, columns));
            if (where && !eval_condition(row, *where, reg)) return true;
            if (held) QV_TRY(held->add_row(row));
            out.push_back(std::move(row));
            return !(stop_after && out.size() >= *stop_after);
        }));
        (void)flow;
        return out;
    }
    ScanRowsFilteredContext ctx;
    ctx.columns = std::move(columns);
    ctx.mask = std::move(mask);
    if (where) ctx.condition = [where, reg](const Row& r) { return eval_condition(r, *where, reg); };
    ctx.held = held;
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
                                      uint64_t t, const ColumnList& columns, HeldBytes* held = nullptr) {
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
        if (held) QV_TRY(held->add_row(row));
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

// The stages fed joined rows one at a time, each written by the caller into a row: a row made
// for stages that keep every row, else one buffer read again and again. WHERE is tested first.
class StagesFeed {
public:
    StagesFeed(StreamedStages& stages, const ColumnList& columns, const ResolvedCondition* where,
               const FunctionRegistry* reg)
        : stages_(stages), columns_(columns), where_(where), reg_(reg), scratch_(columns, {}) {}
    // `fill(row, reused)` writes the joined row's values; `reused`: the row is the buffer, which
    // still holds what the last fill of it wrote (the stages only read it). False once the stages
    // want no more rows.
    template <typename Fill>
    bool take(Fill&& fill) {
        const bool keeps = stages_.keeps_rows();
        std::optional<Row> made;
        if (keeps) made.emplace(columns_, std::vector<Value>());
        Row& row = keeps ? *made : scratch_;
        fill(row, !keeps);
        if (where_ && !eval_condition(row, *where_, reg_)) return true;
        Result<bool> more = keeps ? stages_.add(std::move(row)) : stages_.add(row);
        if (!more.ok()) {
            failed_ = std::move(more).error();
            return false;
        }
        return *more;
    }
    Status status() { return std::move(failed_); }

private:
    StreamedStages& stages_;
    const ColumnList& columns_;
    const ResolvedCondition* where_;
    const FunctionRegistry* reg_;
    Row scratch_;
    Status failed_ = ok_status();
};

// The joined rows of a join (`run_pairs` runs it, handing each pair to the feed) that pass WHERE,
// fed to the stages after gathering as the join makes them, so that the statement holds its
// groups or kept rows rather than every pair. When the stages give up on a bounded sort (keys
// without one order), the join runs again and the stages gather.
Result<StatementResult> pairs_through_stages(Executor& executor, const stmt::Select& s, const JoinSides& sides,
                                             const ResolvedCondition* where, const ResolvedCondition* having,
                                             const std::function<Status(StagesFeed&)>& run_pairs) {
    const FunctionRegistry* reg = executor.functions.get();
    SelectStagesInput in{s, having, sides.columns, reg};
    in.memory = &executor.statement_memory;
    for (const bool gather : {false, true}) {
        StreamedStages stages(in, gather);
        StagesFeed feed(stages, sides.columns, where, reg);
        QV_TRY(run_pairs(feed));
        QV_TRY(feed.status());
        QV_ASSIGN_OR_RETURN(std::optional<std::vector<Row>> out, stages.finish());
        if (out) return StatementResult{0, std::move(*out)};
    }
    return EngineError::internal("the gathered stages gave no answer");
}

// pairs_through_stages over two gathered lists.
Result<StatementResult> join_through_stages(Executor& executor, const stmt::Select& s, const JoinSides& sides,
                                            std::span<const Row> left, std::span<const Row> right,
                                            const ResolvedCondition* where, const ResolvedCondition* having) {
    return pairs_through_stages(executor, s, sides, where, having, [&](StagesFeed& feed) {
        hash_join_pairs(sides, left, right, [&](const Row* l, const Row* r) {
            return feed.take([&](Row& row, bool) { fill_joined_row(sides, l, r, row); });
        });
        return ok_status();
    });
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
    HeldBytes held(&executor.statement_memory);
    std::vector<Row> right;
    if (s.as_of_timestamp) {
        // The joined table is read at the same time.
        QV_ASSIGN_OR_RETURN(right, read_history(executor, pager, join.table, *s.as_of_timestamp, right_columns, &held));
    } else {
        QV_ASSIGN_OR_RETURN(right, scan_table(pager, right_def, right_columns, nullptr, reg, std::nullopt, std::nullopt,
                                              KeyAccess(), &held));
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
    return join_through_stages(executor, s, sides, left, right, where, having);
}

// The single Equals leaf of a WHERE that an access path can answer, when the statement lets one.
const WhereCondition* access_path_leaf(const stmt::Select& s, const TableSelect& ts) {
    if (s.as_of_timestamp || s.join || s.order_by || s.group_by || !s.where_clause) return nullptr;
    if (s.where_clause->kind() != Condition::Kind::Condition) return nullptr;
    // Aggregate and window items need every matching row, which the lookup does not gather.
    if (ts.aggregate_items || ts.window_items) return nullptr;
    const auto& leaf = std::get<WhereCondition>(s.where_clause->node);
    return leaf.op == CompareOp::Equals ? &leaf : nullptr;
}

// The position of the table's primary key when it is an INTEGER column of that name.
std::optional<size_t> integer_primary_key_named(const TableDef& def, std::string_view column) {
    for (size_t i = 0; i < def.columns.size(); ++i) {
        if (!def.columns[i].primary_key) continue;
        if (def.columns[i].data_type.kind != DataType::Kind::Integer || !ascii_iequals(column, def.columns[i].name))
            return std::nullopt;
        return i;
    }
    return std::nullopt;
}

const Projection& table_projection(const stmt::Select& s, TableSelect& ts) {
    if (!ts.projection) {
        ts.projection = Projection::prepare(s.columns.empty() ? *ts.columns : s.columns);
        ts.projection->bind(ts.columns);
    }
    return *ts.projection;
}

// The record under `row_id` decoded into `values` (one per column): a record held whole in its
// leaf cell is decoded there, without a copy. False when there is none.
Result<bool> read_record_into(BtreePointReader& table, uint64_t row_id, std::span<const uint8_t> mask,
                              std::vector<Value>& values) {
    QV_ASSIGN_OR_RETURN(std::optional<bool> found,
                        table.get_local(row_id, [&](std::span<const uint8_t> local, uint32_t overflow) -> Result<bool> {
        if (overflow != 0) return false;
        QV_TRY(decode_masked_into(local, mask, values));
        return true;
    }));
    if (!found) return false;
    if (!*found) {
        QV_ASSIGN_OR_RETURN(std::span<const uint8_t> record, table.join_chain());
        QV_TRY(decode_masked_into(record, mask, values));
    }
    return true;
}

// The mask that decodes every column of the table.
std::span<const uint8_t> every_column(TableSelect& ts) {
    if (ts.every_column.size() != ts.columns->size()) ts.every_column.assign(ts.columns->size(), 1);
    return ts.every_column;
}

// WHERE id = <Integer> on an INTEGER primary key: the one record stored under that row id, used
// only when its decoded key is the value asked for.
Result<std::optional<StatementResult>> primary_key_lookup(Executor& executor, Pager& pager, const stmt::Select& s,
                                                          TableSelect& ts) {
    const WhereCondition* leaf = access_path_leaf(s, ts);
    if (!leaf || !leaf->value.is_integer()) return std::optional<StatementResult>();
    const std::optional<size_t> pk = integer_primary_key_named(ts.def, leaf->column);
    if (!pk) return std::optional<StatementResult>();

    StatementResult result;
    if ((s.limit && *s.limit == 0) || s.offset.value_or(0) != 0) return std::optional<StatementResult>(std::move(result));
    const int64_t key = leaf->value.integer_value();
    // A record held whole in its leaf cell is decoded there, without a copy.
    BtreePointReader table(pager, ts.def.root_page);
    std::optional<Row> decoded;
    QV_ASSIGN_OR_RETURN(std::optional<bool> found,
                        table.get_local(static_cast<uint64_t>(key), [&](std::span<const uint8_t> local,
                                                                        uint32_t overflow) -> Result<bool> {
        if (overflow != 0) return false;
        QV_ASSIGN_OR_RETURN(decoded, decode_row_padded(local, ts.columns));
        return true;
    }));
    if (!found) return std::optional<StatementResult>(std::move(result));
    if (!*found) {
        QV_ASSIGN_OR_RETURN(std::span<const uint8_t> record, table.join_chain());
        QV_ASSIGN_OR_RETURN(decoded, decode_row_padded(record, ts.columns));
    }
    Row& row = *decoded;
    const Value& stored = row.values[*pk];
    if (!stored.is_integer() || stored.integer_value() != key) return std::optional<StatementResult>(std::move(result));
    // A statement run once projects through the projection kept on this thread for its items.
    const FunctionRegistry* reg = executor.functions.get();
    Result<Row> projected = ts.projection ? ts.projection->apply(std::move(row), reg)
                                          : project_row(row, s.columns.empty() ? *ts.columns : s.columns, reg);
    if (!projected.ok()) return std::move(projected).error();
    result.rows.push_back(std::move(*projected));
    return std::optional<StatementResult>(std::move(result));
}

// The index that answers an equality on `column`, when its cost beats the scan's.
const IndexDef* equality_index(Executor& executor, Pager& pager, std::string_view table, std::string_view column,
                               TableSelect& ts) {
    if (ts.index_decided && ts.index_kept) return ts.index ? &*ts.index : nullptr;
    ts.index.reset();
    ts.index_decided = true;
    const IndexDef* found = executor.catalog.find_index_on_column(table, column);
    if (found && index_beats_scan(executor.catalog, pager, table, column)) ts.index = *found;
    ts.index_kept = ts.index || executor.catalog.table_stats(table) != nullptr;
    return ts.index ? &*ts.index : nullptr;
}

// WHERE col = <value> on a column with a secondary index, when the cost estimates favour the
// index. Each row the bucket lists is tested against WHERE again, so a stale posting returns
// nothing, and the rows are read in row-id order, the order a scan gives them.
Result<std::optional<StatementResult>> index_lookup(Executor& executor, Pager& pager, const stmt::Select& s,
                                                    TableSelect& ts) {
    const WhereCondition* leaf = access_path_leaf(s, ts);
    if (!leaf || !is_indexable(leaf->value) || has_signed_zero(leaf->value)) return std::optional<StatementResult>();
    const IndexDef* index = equality_index(executor, pager, s.table, leaf->column, ts);
    if (!index) return std::optional<StatementResult>();

    StatementResult result;
    FinalPass pass(s.distinct, s.offset, s.limit, &executor.statement_memory);
    if (pass.full()) return std::optional<StatementResult>(std::move(result));
    QV_ASSIGN_OR_RETURN(const std::vector<uint64_t> row_ids, index_row_ids(pager, *index, leaf->value));
    if (row_ids.empty()) return std::optional<StatementResult>(std::move(result));

    const FunctionRegistry* reg = executor.functions.get();
    const Projection& projection = table_projection(s, ts);
    const size_t width = ts.columns->size();
    const std::span<const uint8_t> mask = every_column(ts);
    Row row(ts.columns, std::vector<Value>(width));
    BtreePointReader table(pager, ts.def.root_page);
    for (uint64_t row_id : row_ids) {
        QV_ASSIGN_OR_RETURN(bool found, read_record_into(table, row_id, mask, row.values));
        if (!found) continue;
        if (!eval_condition(row, *ts.where, reg)) continue;
        QV_ASSIGN_OR_RETURN(Row projected, projection.apply(row, reg));
        QV_TRY(pass.offer(std::move(projected)));
        if (pass.full()) break;
    }
    result.rows = pass.take();
    return std::optional<StatementResult>(std::move(result));
}

// Aggregates of a table without gathering its rows: one slot per item, fed record by record.
// Without WHERE only the columns the slots read are decoded.
Result<StatementResult> aggregate_scan(Executor& executor, Pager& pager, const stmt::Select& s, const TableDef& def,
                                       const ColumnList& columns, const ResolvedCondition* where,
                                       const KeyAccess& access) {
    const FunctionRegistry* reg = executor.functions.get();
    const Row shape(columns, {});
    std::vector<std::optional<AggregateSlot>> slots;
    std::vector<std::string> names;
    std::vector<bool> mask(columns->size(), false);
    std::vector<Value> literals(s.columns.size());  // plain items: a literal gives itself, else Null
    for (const std::string& item : s.columns) {
        const std::string_view expression = split_select_alias(item).first;
        names.push_back(item_column_name(item));
        std::optional<ItemCall> call = cut_item_call(item);
        if (!call) {
            literals[slots.size()] = projection_literal(expression).value_or(Value::null());
            slots.emplace_back();
            continue;
        }
        AggregateSlot& slot = slots.emplace_back(std::in_place, std::move(call->name), call->argument).value();
        slot.bind(shape);
        if (slot.column() && *slot.column() < mask.size()) mask[*slot.column()] = true;
    }

    std::vector<Value> values(columns->size());
    const std::vector<uint8_t> wanted = column_mask_bytes(mask);
    auto feed = [&](std::span<const Value> row_values) {
        for (std::optional<AggregateSlot>& slot : slots)
            if (slot) slot->add(row_values);
    };
    // Inline in the loop over a leaf's records (the WebAssembly build otherwise calls it per record).
    auto on_record = [&](uint64_t, std::span<const uint8_t> record) __attribute__((always_inline)) -> Result<bool> {
        if (where) {
            QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(record, columns));
            if (eval_condition(row, *where, reg)) feed(row.values);
            return true;
        }
        QV_TRY(decode_masked_into(record, wanted, values));
        feed(values);
        return true;
    };
    if (access.kind == KeyAccess::Kind::All) {
        // A whole leaf per call, its records fed in the loop here rather than one call each.
        QV_TRY(btree_walk_leaves(pager, def.root_page, [&](LeafRecords& leaf) { return leaf.for_each(on_record); }));
    } else {
        QV_TRY(walk_key_access(pager, def.root_page, access, on_record));
    }

    std::vector<Value> out;
    out.reserve(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) out.push_back(slots[i] ? slots[i]->finish() : literals[i]);
    StatementResult result;
    result.rows.emplace_back(std::move(names), std::move(out));
    return result;
}

// ORDER BY with LIMIT over a table: only the first OFFSET + LIMIT rows of the stable sort can
// reach the result, so the scan keeps just those, in sorted order, instead of every row. The sort
// key is decoded first and the rest of a record only when it enters the kept rows. Keys must be
// of one kind besides Null (a total order, so the kept rows are the stable sort's first ones);
// on a second kind it gives up and the caller sorts every row.
constexpr uint64_t kMaxKeptSortRows = 1024;

Result<std::optional<std::vector<Row>>> sorted_prefix_scan(Executor& executor, Pager& pager, const stmt::Select& s,
                                                           const TableDef& def, const ColumnList& columns,
                                                           const ResolvedCondition* where, const KeyAccess& access) {
    const uint64_t offset = s.offset.value_or(0);
    if (offset > kMaxKeptSortRows || *s.limit > kMaxKeptSortRows - offset) return std::optional<std::vector<Row>>();
    const size_t keep = static_cast<size_t>(offset + *s.limit);
    const FunctionRegistry* reg = executor.functions.get();
    const bool ascending = s.order_by->is_ascending;
    const ptrdiff_t key_at = Row(columns, {}).find_column(s.order_by->column);

    std::vector<Row> kept;
    std::vector<Value> keys;  // kept rows' keys, in step with `kept`
    std::optional<ValueKind> kind;
    bool mixed = false;
    std::vector<bool> key_mask(columns->size(), false);
    if (key_at >= 0) key_mask[static_cast<size_t>(key_at)] = true;
    std::vector<Value> decoded(columns->size());
    const std::vector<uint8_t> key_wanted = column_mask_bytes(key_mask);
    static const Value null_value;
    // Whether `a` sorts strictly before `b`; Reals that differ settle it without the general
    // comparison (equal ones may be zeros of both signs, which it orders).
    auto before = [&](const Value& a, const Value& b) {
        if (a.is_real() && b.is_real()) {
            const double x = a.real_value(), y = b.real_value();
            if (x < y) return ascending;
            if (x > y) return !ascending;
        }
        auto c = compare_values(a, b);
        return ascending ? c < 0 : c > 0;
    };
    // Position after every kept row whose key sorts before or with `key` (stable).
    auto position_of = [&](const Value& key) {
        // Once full, most keys sort with or after the last kept one: one comparison drops them.
        if (!keys.empty() && keys.size() >= keep && !before(key, keys.back())) return keep;
        return static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), key, before) - keys.begin());
    };
    QV_ASSIGN_OR_RETURN(WalkFlow flow, walk_key_access(pager, def.root_page, access,
                                                       [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
        std::optional<Row> row;
        const Value* key = &null_value;
        if (where) {
            QV_ASSIGN_OR_RETURN(Row full, decode_row_padded(record, columns));
            if (!eval_condition(full, *where, reg)) return true;
            row.emplace(std::move(full));
            if (key_at >= 0) key = &row->values[static_cast<size_t>(key_at)];
        } else if (key_at >= 0) {
            QV_TRY(decode_masked_into(record, key_wanted, decoded));
            key = &decoded[static_cast<size_t>(key_at)];
        }
        if (!key->is_null()) {
            if (kind && *kind != key->kind()) {
                mixed = true;
                return false;
            }
            kind = key->kind();
        }
        const size_t at = position_of(*key);
        if (at >= keep) return true;
        if (!row) {
            QV_ASSIGN_OR_RETURN(Row full, decode_row_padded(record, columns));
            row.emplace(std::move(full));
        }
        keys.insert(keys.begin() + static_cast<ptrdiff_t>(at), *key);
        kept.insert(kept.begin() + static_cast<ptrdiff_t>(at), std::move(*row));
        if (kept.size() > keep) {
            kept.pop_back();
            keys.pop_back();
        }
        return true;
    }));
    (void)flow;
    if (mixed) return std::optional<std::vector<Row>>();
    return std::optional<std::vector<Row>>(std::move(kept));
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
    SelectStagesInput in{s, having ? &*having : nullptr, source, reg, false, &executor.statement_memory};
    QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(rows)));
    return StatementResult{0, std::move(out)};
}

// Where a plain select item of a join comes from: the FROM table (left) or the joined table, and
// the column's position there.
struct JoinedItem {
    bool right = false;
    size_t column = 0;
};

bool is_plain_name(std::string_view text) {
    return !text.empty() && text.find('(') == std::string_view::npos && text.find(' ') == std::string_view::npos;
}

std::optional<size_t> bare_column(const TableDef& def, std::string_view name) {
    if (name.find('.') != std::string_view::npos) return std::nullopt;
    return column_index_ci(std::span<const ColumnDef>(def.columns), name);
}

// The projection list of a join: every item a column of exactly one side ("t.c" names its side,
// a bare name the one table that has it). None when the statement reorders, groups, dedups or
// aggregates, selects "*", or when an item is anything else.
std::optional<std::vector<JoinedItem>> join_projection(const stmt::Select& s, const TableDef& left,
                                                       const TableDef& right) {
    if (s.order_by || s.group_by || s.distinct || s.columns.empty() || has_aggregate_item(s.columns)) return std::nullopt;
    std::vector<JoinedItem> out;
    for (const std::string& item : s.columns) {
        if (!is_plain_name(item)) return std::nullopt;
        const size_t dot = item.find('.');
        if (dot != std::string::npos) {
            const std::string_view qualifier = std::string_view(item).substr(0, dot);
            const std::string_view name = std::string_view(item).substr(dot + 1);
            if (ascii_iequals(qualifier, s.table)) {
                if (std::optional<size_t> c = bare_column(left, name)) {
                    out.push_back({false, *c});
                    continue;
                }
            }
            if (ascii_iequals(qualifier, s.join->table)) {
                if (std::optional<size_t> c = bare_column(right, name)) {
                    out.push_back({true, *c});
                    continue;
                }
            }
            return std::nullopt;
        }
        std::optional<size_t> l = bare_column(left, item), r = bare_column(right, item);
        if (l.has_value() == r.has_value()) return std::nullopt;
        out.push_back(l ? JoinedItem{false, *l} : JoinedItem{true, *r});
    }
    return out;
}

// Whether WHERE can test the FROM rows before an INNER or LEFT join: every column it names is
// a plain column of the FROM table, which is what it would resolve to in the joined rows.
bool where_runs_before_join(const ResolvedCondition& where, const stmt::Select& s, const TableDef& left) {
    if (s.join->join_type != JoinType::Inner && s.join->join_type != JoinType::Left) return false;
    for (std::string_view column : where.columns()) {
        if (!is_plain_name(column)) return false;
        const size_t dot = column.find('.');
        if (dot != std::string_view::npos) {
            if (!ascii_iequals(column.substr(0, dot), s.table) || !bare_column(left, column.substr(dot + 1)))
                return false;
        } else if (!bare_column(left, column)) {
            return false;
        }
    }
    return true;
}

// The key join's probe side: a table whose INTEGER primary key the other side's key names.
bool is_integer_primary_key(const TableDef& def, size_t column) {
    for (size_t i = 0; i < def.columns.size(); ++i) {
        if (def.columns[i].primary_key)
            return i == column && def.columns[i].data_type.kind == DataType::Kind::Integer;
    }
    return false;
}

struct JoinTable {
    const TableDef* def = nullptr;
    ColumnList columns;
    std::vector<bool> mask;
    size_t key = 0;
};

// key_join without LIMIT: every scanned row is read first, then the probed table in key order,
// so each of its leaves is reached once (a lookup in the leaf reached last needs no descent) and
// the pages are read in file order, however the keys fall. The pairs go out in the scanned
// table's order as before.
Result<StatementResult> key_join_in_key_order(Pager& pager, const stmt::Select& s, const JoinTable& scanned,
                                              const JoinTable& probed, bool scanned_is_right,
                                              const std::vector<JoinedItem>& items, StatementMemory* memory) {
    HeldBytes held(memory);
    // Each item's side (the scanned one or not) and its place among that side's kept values.
    std::vector<size_t> scanned_columns, probed_columns, place(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        std::vector<size_t>& side = items[i].right == scanned_is_right ? scanned_columns : probed_columns;
        place[i] = side.size();
        side.push_back(items[i].column);
    }
    struct Probe {
        int64_t key;
        uint32_t row;  // position among the scanned rows with a key
    };
    std::vector<Probe> probes;
    std::vector<Value> scanned_kept, row(scanned.columns->size());
    const std::vector<uint8_t> scanned_wanted = column_mask_bytes(scanned.mask);
    QV_ASSIGN_OR_RETURN(WalkFlow flow, btree_walk(pager, scanned.def->root_page,
                                                  [&](uint64_t, std::span<const uint8_t> bytes) -> Result<bool> {
        QV_TRY(decode_masked_into(bytes, scanned_wanted, row));
        const int64_t* key = scanned.key < row.size() ? row[scanned.key].if_integer() : nullptr;
        if (!key) return true;
        probes.push_back({*key, static_cast<uint32_t>(probes.size())});
        uint64_t kept_bytes = sizeof(Probe) + sizeof(bool);
        for (size_t c : scanned_columns) {
            scanned_kept.push_back(row[c]);
            kept_bytes += held_bytes_of(scanned_kept.back());
        }
        QV_TRY(held.add(kept_bytes));
        return true;
    }));
    (void)flow;
    std::sort(probes.begin(), probes.end(),
              [](const Probe& a, const Probe& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; });

    // The probed side's values per scanned row, in place once its record is found.
    const size_t probed_width = probed_columns.size();
    std::vector<Value> probed_kept(probes.size() * probed_width);
    std::vector<bool> matched(probes.size(), false);
    BtreePointReader reader(pager, probed.def->root_page);
    std::vector<Value> other(probed.columns->size());
    const std::vector<uint8_t> probed_wanted = column_mask_bytes(probed.mask);
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& p = probes[i];
        if (i > 0 && probes[i - 1].key == p.key) {
            // The same record again.
            const uint32_t first = probes[i - 1].row;
            if (!matched[first]) continue;
            matched[p.row] = true;
            // Copies, each with its own Text or Blob: counted as the first were.
            uint64_t bytes = 0;
            for (size_t c = 0; c < probed_width; ++c) {
                Value& kept = probed_kept[size_t{p.row} * probed_width + c];
                kept = probed_kept[size_t{first} * probed_width + c];
                bytes += held_bytes_of(kept);
            }
            QV_TRY(held.add(bytes));
            continue;
        }
        QV_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> record, reader.get(static_cast<uint64_t>(p.key)));
        if (!record) continue;
        QV_TRY(decode_masked_into(*record, probed_wanted, other));
        const int64_t* stored = probed.key < other.size() ? other[probed.key].if_integer() : nullptr;
        if (!stored || *stored != p.key) continue;
        matched[p.row] = true;
        uint64_t bytes = 0;
        for (size_t c = 0; c < probed_width; ++c) {
            Value& kept = probed_kept[size_t{p.row} * probed_width + c];
            kept = other[probed_columns[c]];
            bytes += held_bytes_of(kept);
        }
        QV_TRY(held.add(bytes));
    }

    // Each kept value goes to one output row: it is moved there, into a result sized once.
    StatementResult result;
    const uint64_t offset = s.offset.value_or(0);
    const auto matches = static_cast<uint64_t>(std::count(matched.begin(), matched.end(), true));
    if (matches <= offset) return result;
    result.rows.reserve(static_cast<size_t>(matches - offset));
    const ColumnList out_columns = make_column_list(s.columns);
    const size_t scanned_width = scanned_columns.size();
    uint64_t skipped = 0;
    for (size_t r = 0; r < probes.size(); ++r) {
        if (!matched[r]) continue;
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        std::vector<Value> values;
        values.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].right == scanned_is_right) {
                values.push_back(std::move(scanned_kept[r * scanned_width + place[i]]));
            } else {
                values.push_back(std::move(probed_kept[r * probed_width + place[i]]));
            }
        }
        result.rows.emplace_back(out_columns, std::move(values));
        // The values moved over were counted where they were kept: the row's own parts only.
        QV_TRY(held.add(sizeof(Row) + kHeapBlockOverhead + items.size() * sizeof(Value)));
    }
    return result;
}

// INNER JOIN through a primary key: each scanned row whose key is an Integer reads the probed
// table's record under that key, kept only when the record's decoded key is that Integer. Output
// in the scanned table's order, OFFSET counting matches, stopping at LIMIT.
Result<StatementResult> key_join(Pager& pager, const stmt::Select& s, const JoinTable& scanned, const JoinTable& probed,
                                 bool scanned_is_right, const std::vector<JoinedItem>& items, StatementMemory* memory) {
    if (!s.limit) return key_join_in_key_order(pager, s, scanned, probed, scanned_is_right, items, memory);
    HeldBytes held(memory);
    StatementResult result;
    const uint64_t offset = s.offset.value_or(0);
    if (s.limit && *s.limit == 0) return result;
    const ColumnList out_columns = make_column_list(s.columns);
    uint64_t skipped = 0;
    BtreePointReader probe(pager, probed.def->root_page);
    // Both sides' values, decoded into again for every pair.
    std::vector<Value> row(scanned.columns->size()), other(probed.columns->size());
    const std::vector<uint8_t> scanned_wanted = column_mask_bytes(scanned.mask);
    const std::vector<uint8_t> probed_wanted = column_mask_bytes(probed.mask);
    QV_ASSIGN_OR_RETURN(WalkFlow flow, btree_walk(pager, scanned.def->root_page,
                                                  [&](uint64_t, std::span<const uint8_t> bytes) -> Result<bool> {
        QV_TRY(decode_masked_into(bytes, scanned_wanted, row));
        const int64_t* key = scanned.key < row.size() ? row[scanned.key].if_integer() : nullptr;
        if (!key) return true;
        QV_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> record, probe.get(static_cast<uint64_t>(*key)));
        if (!record) return true;
        QV_TRY(decode_masked_into(*record, probed_wanted, other));
        const int64_t* stored = probed.key < other.size() ? other[probed.key].if_integer() : nullptr;
        if (!stored || *stored != *key) return true;
        if (skipped < offset) {
            ++skipped;
            return true;
        }
        const std::vector<Value>& left = scanned_is_right ? other : row;
        const std::vector<Value>& right = scanned_is_right ? row : other;
        std::vector<Value> values;
        values.reserve(items.size());
        for (const JoinedItem& item : items) {
            const std::vector<Value>& from = item.right ? right : left;
            values.push_back(item.column < from.size() ? from[item.column] : Value::null());
        }
        result.rows.emplace_back(out_columns, std::move(values));
        QV_TRY(held.add_row(result.rows.back()));
        return !(s.limit && result.rows.size() >= *s.limit);
    }));
    (void)flow;
    return result;
}

// The result rows of a join projected by plain items, made as its pairs come: the first OFFSET
// pairs are skipped, then rows are kept until LIMIT rows are held.
class ProjectedJoinRows {
public:
    ProjectedJoinRows(const stmt::Select& s, StatementMemory* memory)
        : s_(s), offset_(s.offset.value_or(0)), columns_(make_column_list(s.columns)), held_(memory) {}
    // LIMIT 0: no pair can give a row.
    bool none() const { return s_.limit && *s_.limit == 0; }
    // The next pair, its item values given by `value_of(i)`; false once no more rows are wanted.
    template <typename F>
    bool add(F&& value_of) {
        if (skipped_ < offset_) {
            ++skipped_;
            return true;
        }
        std::vector<Value> values;
        values.reserve(s_.columns.size());
        for (size_t i = 0; i < s_.columns.size(); ++i) values.push_back(value_of(i));
        result_.rows.emplace_back(columns_, std::move(values));
        failed_ = held_.add_row(result_.rows.back());
        return failed_.ok() && !(s_.limit && result_.rows.size() >= *s_.limit);
    }
    Result<StatementResult> finish() {
        QV_TRY(failed_);
        return std::move(result_);
    }

private:
    const stmt::Select& s_;
    uint64_t offset_, skipped_ = 0;
    ColumnList columns_;
    HeldBytes held_;
    Status failed_ = ok_status();
    StatementResult result_;
};

// The joined table's rows as a hash join holds them: of each row only the columns flagged in
// `kept` (what the later stages read), in one flat list; the keys live in the JoinIndex.
class KeptRightRows {
public:
    KeptRightRows(const std::vector<bool>& kept, size_t width) : width_(width), slot_(width, kNone) {
        for (size_t c = 0; c < width; ++c) {
            if (!kept[c]) continue;
            slot_[c] = columns_.size();
            columns_.push_back(c);
        }
    }
    // Keeps the flagged values of the next row, counted in `held`: the list's block as it grows
    // (the new one while the old one is still held), and what each value keeps outside it.
    Status add(const std::vector<Value>& values, HeldBytes& held) {
        if (columns_.empty()) return ok_status();
        if (values_.size() + columns_.size() > values_.capacity()) {
            const size_t before = values_.capacity();
            const size_t after = std::max(2 * before, values_.size() + columns_.size());
            QV_TRY(held.add(after * sizeof(Value)));
            values_.reserve(after);
            held.give_back(before * sizeof(Value));
        }
        uint64_t bytes = 0;
        for (size_t c : columns_) {
            values_.push_back(c < values.size() ? values[c] : Value());
            bytes += held_bytes_of(values_.back()) - sizeof(Value);
        }
        return held.add(bytes);
    }
    // The value of row `r`'s column `c`: Null when the row is none or the column not kept.
    const Value& get(uint32_t r, size_t c) const {
        static const Value null_value;
        if (r == kNoRightRow || c >= width_ || slot_[c] == kNone) return null_value;
        return values_[size_t{r} * columns_.size() + slot_[c]];
    }
    // Row `r`'s values (or Nulls for none), one per column of the table, after `out`'s values.
    void append_row(uint32_t r, std::vector<Value>& out) const {
        if (r == kNoRightRow) {
            out.resize(out.size() + width_);
            return;
        }
        const Value* row = values_.data() + size_t{r} * columns_.size();
        for (size_t c = 0; c < width_; ++c) {
            if (slot_[c] == kNone) {
                out.emplace_back();
            } else {
                out.push_back(row[slot_[c]]);
            }
        }
    }
    // Row `r`'s kept values (or Nulls for none) written over their columns in `out`, a row's
    // values for this table whose other columns are Null already.
    void assign_kept(uint32_t r, Value* out) const {
        if (r == kNoRightRow) {
            for (size_t c : columns_) out[c] = Value();
            return;
        }
        const Value* row = values_.data() + size_t{r} * columns_.size();
        for (size_t k = 0; k < columns_.size(); ++k) out[columns_[k]] = row[k];
    }
    size_t width() const { return width_; }

private:
    static constexpr size_t kNone = SIZE_MAX;
    size_t width_;
    std::vector<size_t> slot_;     // per column: its place among the kept ones, or kNone
    std::vector<size_t> columns_;  // the kept columns in table order
    std::vector<Value> values_;
};

// What a hash join over two stored tables reads and holds.
struct StreamedJoin {
    const TableDef* left_def = nullptr;
    ColumnList left_columns;
    std::vector<uint8_t> left_mask;  // the FROM columns decoded (all when WHERE tests them first)
    const ResolvedCondition* left_where = nullptr;  // WHERE tested on each FROM row before the join
    const std::vector<Row>* left_rows = nullptr;     // the FROM rows when gathered already (WHERE passed)
    const TableDef* right_def = nullptr;
    ColumnList right_columns;
    std::vector<bool> right_mask;  // the joined columns decoded: the key and the kept ones
    std::vector<bool> right_kept;  // the joined columns held for the later stages
};

// The joined table read once: its keys into `index`, its kept columns into `kept`, counted
// against the statement's bound; a refusal names the rows held so far.
Status build_right_side(Executor& executor, Pager& pager, const stmt::Select& s, const JoinSides& sides,
                        const StreamedJoin& sj, JoinIndex& index, KeptRightRows& kept, HeldBytes& held) {
    Row row(sj.right_columns, std::vector<Value>(sj.right_columns->size()));
    const std::vector<uint8_t> mask = column_mask_bytes(sj.right_mask);
    uint64_t index_bytes = 0;
    auto refused = [&] {
        return executor.statement_memory.refusal(
            fmt::format("the joined table's rows it holds for the join ({} rows of {} so far, their key and the "
                        "columns the statement reads)",
                        index.rows(), s.join->table),
            "put the larger table in FROM or read fewer columns of the joined one");
    };
    Result<WalkFlow> flow = btree_walk(pager, sj.right_def->root_page,
                                       [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
        QV_TRY(decode_masked_into(record, mask, row.values));
        const Value* key = sides.right_key ? (*sides.right_key < row.values.size() ? &row.values[*sides.right_key]
                                                                                   : nullptr)
                                           : row.get(sides.right_col);
        if (const uint64_t grown = index.next_growth_bytes()) {
            // Both blocks of the key list while it moves.
            if (!held.add(grown).ok()) return refused();
            index_bytes += grown;
            index.grow();
        }
        index.add(key);
        const uint64_t now = index.bytes();
        if (now > index_bytes) {
            if (!held.add(now - index_bytes).ok()) return refused();
            index_bytes = now;
        } else if (now < index_bytes) {
            held.give_back(index_bytes - now);
            index_bytes = now;
        }
        if (!kept.add(row.values, held).ok()) return refused();
        return true;
    }, WalkPages::InPlace);
    if (!flow.ok()) return std::move(flow).error();
    // The Integer table is built next to the keys, which go once it is whole.
    const uint64_t peak = index.bytes_while_finishing();
    if (peak > index_bytes && !held.add(peak - index_bytes).ok()) return refused();
    index.finish();
    held.give_back(peak - std::min(peak, index.bytes()));
    return ok_status();
}

// The FROM table's rows that pass the early WHERE, read one at a time into one buffer and handed
// to `each` in table order; `each` returns false to stop.
Status walk_left_rows(Pager& pager, const StreamedJoin& sj, const FunctionRegistry* reg,
                      const std::function<Result<bool>(const Row&)>& each) {
    if (sj.left_rows) {
        for (const Row& l : *sj.left_rows) {
            QV_ASSIGN_OR_RETURN(bool more, each(l));
            if (!more) break;
        }
        return ok_status();
    }
    Row row(sj.left_columns, std::vector<Value>(sj.left_columns->size()));
    Result<WalkFlow> flow = btree_walk(pager, sj.left_def->root_page,
                                       [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
        QV_TRY(decode_masked_into(record, sj.left_mask, row.values));
        if (sj.left_where && !eval_condition(row, *sj.left_where, reg)) return true;
        return each(row);
    }, WalkPages::InPlace);
    if (!flow.ok()) return std::move(flow).error();
    return ok_status();
}

// A hash join of two stored tables: the joined table held as its keys and the columns the later
// stages read, the FROM table's rows streamed from its scan through the probe and on, pair by
// pair, into the projection (`items`, cut by OFFSET and LIMIT) or the shared stages. So a LIMIT
// stops the scan once its rows are out, and the rows held are those of the joined side only.
Result<StatementResult> streamed_hash_join(Executor& executor, Pager& pager, const stmt::Select& s,
                                           const JoinSides& sides, const StreamedJoin& sj,
                                           const std::optional<std::vector<JoinedItem>>& items,
                                           const ResolvedCondition* where, const ResolvedCondition* having) {
    const FunctionRegistry* reg = executor.functions.get();
    HeldBytes held(&executor.statement_memory);
    JoinIndex index;
    KeptRightRows kept(sj.right_kept, sj.right_columns->size());
    QV_TRY(build_right_side(executor, pager, s, sides, sj, index, kept, held));

    if (items) {
        ProjectedJoinRows out(s, &executor.statement_memory);
        if (out.none()) return out.finish();
        JoinProbe probe(sides, index);
        const auto emit = [&](const Row* l, uint32_t r) {
            return out.add([&](size_t i) -> Value {
                const JoinedItem& item = (*items)[i];
                if (item.right) return kept.get(r, item.column);
                return l && item.column < l->values.size() ? l->values[item.column] : Value();
            });
        };
        bool more = true;
        QV_TRY(walk_left_rows(pager, sj, reg, [&](const Row& l) -> Result<bool> { return more = probe.add(l, emit); }));
        if (more) probe.finish(emit);
        return out.finish();
    }

    return pairs_through_stages(executor, s, sides, where, having, [&](StagesFeed& feed) -> Status {
        JoinProbe probe(sides, index);
        // The reused buffer gets its FROM part once per FROM row (`left_turn` counts them, the
        // unmatched joined rows last as one more) and per pair only the kept joined columns: its
        // other joined columns stay Null. A row made for stages that keep it is written whole.
        const size_t width = sides.left_width + kept.width();
        uint64_t left_turn = 0, buffer_turn = UINT64_MAX;
        const auto emit = [&](const Row* l, uint32_t r) {
            return feed.take([&](Row& row, bool reused) {
                if (reused && (!l || l->values.size() == sides.left_width)) {
                    if (row.values.size() != width) {
                        row.values.assign(width, Value());
                        buffer_turn = UINT64_MAX;
                    }
                    if (buffer_turn != left_turn) {
                        if (l) {
                            std::copy(l->values.begin(), l->values.end(), row.values.begin());
                        } else {
                            std::fill_n(row.values.begin(), sides.left_width, Value());
                        }
                        buffer_turn = left_turn;
                    }
                    kept.assign_kept(r, row.values.data() + sides.left_width);
                    return;
                }
                if (reused) buffer_turn = UINT64_MAX;
                row.values.clear();
                row.values.reserve(sides.left_width + sides.right_width);
                if (l) {
                    row.values.insert(row.values.end(), l->values.begin(), l->values.end());
                } else {
                    row.values.resize(sides.left_width);
                }
                kept.append_row(r, row.values);
            });
        };
        bool more = true;
        QV_TRY(walk_left_rows(pager, sj, reg, [&](const Row& l) -> Result<bool> {
            ++left_turn;
            return more = probe.add(l, emit);
        }));
        ++left_turn;
        if (more) probe.finish(emit);
        return ok_status();
    });
}

// The projected Integer hash join with the joined table read record by record instead of
// gathered: each record's key is looked up among the FROM rows' keys and a match keeps only the
// joined side's selected values. The pairs are then put in the FROM rows' order (within one FROM
// row in the joined table's order), as the gathered join gives them, and OFFSET and LIMIT cut
// them. None when the gathered join would not be the Integer one (an empty side, or a first row
// whose key is no Integer): the caller then joins as before. Without LIMIT the whole result is
// held anyway, and a FROM side smaller than the joined one is the cheaper one to index.
Result<std::optional<StatementResult>> streamed_integer_join(Pager& pager, const stmt::Select& s,
                                                             const JoinSides& sides, const std::vector<Row>& left,
                                                             const TableDef& right_def,
                                                             const std::vector<bool>& right_mask,
                                                             const std::vector<JoinedItem>& items,
                                                             StatementMemory* memory) {
    using Out = std::optional<StatementResult>;
    HeldBytes held(memory);
    if (sides.type != JoinType::Inner && sides.type != JoinType::Left) return Out();
    if (!sides.left_key || !sides.right_key || left.empty()) return Out();
    const size_t left_key = *sides.left_key, right_key = *sides.right_key;
    if (left_key >= left.front().values.size() || !left.front().values[left_key].is_integer()) return Out();

    // The joined side's selected columns, in item order; each item's place among them.
    std::vector<size_t> right_columns;
    std::vector<size_t> place(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].right) continue;
        place[i] = right_columns.size();
        right_columns.push_back(items[i].column);
    }
    const IntegerKeyIndex index(left, sides.left_key);
    struct Match {
        uint32_t left;
        uint32_t block;  // the matched record's values: kept[block * width ...]
    };
    const size_t width = right_columns.size();
    std::vector<Match> matches;
    std::vector<Value> kept;
    uint32_t blocks = 0;
    std::vector<Value> values(right_def.columns.size());
    const std::vector<uint8_t> wanted = column_mask_bytes(right_mask);
    bool seen = false, integer_first = false;
    QV_ASSIGN_OR_RETURN(WalkFlow flow, btree_walk(pager, right_def.root_page,
                                                  [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
        QV_TRY(decode_masked_into(record, wanted, values));
        const int64_t* key = right_key < values.size() ? values[right_key].if_integer() : nullptr;
        if (!seen) {
            seen = true;
            integer_first = key != nullptr;
            if (!integer_first) return false;
        }
        if (!key) return true;
        std::span<const uint32_t> hits = index.find(*key);
        if (hits.empty()) return true;
        uint64_t bytes = 2 * hits.size() * sizeof(Match);  // with the list's room to grow
        for (size_t c : right_columns) {
            kept.push_back(values[c]);
            bytes += held_bytes_of(kept.back());
        }
        for (uint32_t l : hits) matches.push_back({l, blocks});
        ++blocks;
        QV_TRY(held.add(bytes));
        return true;
    }));
    (void)flow;
    if (!seen || !integer_first) return Out();
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.left < b.left; });

    ProjectedJoinRows out(s, memory);
    if (out.none()) return Out(StatementResult{});
    auto emit = [&](const Row& l, const Value* right) {
        return out.add([&](size_t i) -> Value {
            const JoinedItem& item = items[i];
            if (item.right) return right ? right[place[i]] : Value();
            return item.column < l.values.size() ? l.values[item.column] : Value();
        });
    };
    size_t m = 0;
    for (uint32_t l = 0; l < left.size(); ++l) {
        if (m == matches.size() || matches[m].left != l) {
            if (sides.type == JoinType::Left && !emit(left[l], nullptr)) break;
            continue;
        }
        bool go_on = true;
        for (; go_on && m < matches.size() && matches[m].left == l; ++m)
            go_on = emit(left[l], kept.data() + size_t{matches[m].block} * width);
        if (!go_on) break;
    }
    QV_ASSIGN_OR_RETURN(StatementResult result, out.finish());
    return Out(std::move(result));
}

// The columns of joined rows (`joined`) that the stages after the join and WHERE read, or none
// when that is not sure: a window, SELECT *, or a name that is no column (an expression, a call,
// a JSON path) may read any of them. A name found in no column reads nothing wherever it is.
std::optional<std::vector<bool>> joined_columns_read(const stmt::Select& s, const ColumnList& joined,
                                                     const ResolvedCondition* where, const ResolvedCondition* having) {
    if (s.columns.empty() || any_window_item(s.columns)) return std::nullopt;
    const Row shape(joined, {});
    std::vector<bool> read(joined->size(), false);
    auto mark = [&](std::string_view name) {
        const ptrdiff_t i = shape.find_column(name);
        if (i >= 0) read[static_cast<size_t>(i)] = true;
        return i >= 0;
    };
    for (const std::string& item : s.columns) {
        if (is_aggregate_item(item)) {
            // The argument's column, when it names one (COUNT(*) and SUM(1) read none).
            if (std::optional<ItemCall> call = cut_item_call(item)) mark(call->argument);
            continue;
        }
        if (!mark(split_select_alias(item).first)) return std::nullopt;
    }
    if (s.group_by)
        for (const std::string& column : *s.group_by) mark(column);
    if (s.order_by) mark(s.order_by->column);
    if (where)
        for (std::string_view column : where->columns())
            if (column.find('(') != std::string_view::npos || !mark(column)) return std::nullopt;
    // HAVING reads the group rows: an item's text, or a column of the group's first row.
    if (having) {
        for (std::string_view column : having->columns()) {
            const bool item = std::find(s.columns.begin(), s.columns.end(), column) != s.columns.end();
            if (!mark(column) && !item && column.find('(') != std::string_view::npos) return std::nullopt;
        }
    }
    return read;
}

// A SELECT over a table JOIN table: key join when it applies, else a hash join whose joined
// rows go through WHERE (unless it ran on the FROM rows) and the projection or shared stages.
Result<StatementResult> select_with_join(Executor& executor, Pager& pager, const stmt::Select& s,
                                         const TableDef& def, const ColumnList& columns,
                                         const ResolvedCondition* where, const ResolvedCondition* having) {
    const FunctionRegistry* reg = executor.functions.get();
    const JoinClause& join = *s.join;
    const AggregatingStatement aggregating(executor.statement_memory,
                                           s.group_by.has_value() || has_aggregate_item(s.columns));
    std::optional<TableDef> right_def;
    if (const TableDef* found = executor.catalog.get_table(join.table)) right_def = *found;

    const bool early_where = where && where_runs_before_join(*where, s, def);
    // A WHERE that must see the joined rows needs them whole.
    std::optional<std::vector<JoinedItem>> items;
    if (right_def && (!where || early_where)) items = join_projection(s, def, *right_def);

    auto [left_col, right_col] = join_on_columns(s.table, join);
    const std::optional<size_t> left_key = column_index_ci(std::span<const ColumnDef>(def.columns), left_col);
    const std::optional<size_t> right_key =
        right_def ? column_index_ci(std::span<const ColumnDef>(right_def->columns), right_col) : std::nullopt;

    // The columns decoded on each side (the keys and what later stages read), and of the joined
    // side those held for the later stages; none: every column.
    std::optional<std::vector<bool>> left_mask, right_mask, right_read;
    ColumnList right_columns = right_def ? make_column_list(column_names(*right_def)) : make_column_list({});
    if (items) {
        left_mask.emplace(def.columns.size(), false);
        right_read.emplace(right_def->columns.size(), false);
        for (const JoinedItem& item : *items) (item.right ? *right_read : *left_mask)[item.column] = true;
        right_mask = right_read;
        if (left_key) (*left_mask)[*left_key] = true;
        if (right_key) (*right_mask)[*right_key] = true;

        if (!s.as_of_timestamp && !where && join.join_type == JoinType::Inner && left_key && right_key) {
            JoinTable left_side{&def, columns, *left_mask, *left_key};
            JoinTable right_side{&*right_def, right_columns, *right_mask, *right_key};
            if (is_integer_primary_key(def, *left_key)) return key_join(pager, s, right_side, left_side, true, *items, &executor.statement_memory);
            if (is_integer_primary_key(*right_def, *right_key))
                return key_join(pager, s, left_side, right_side, false, *items, &executor.statement_memory);
        }
    }

    const ColumnList joined_columns = joined_column_names(s.table, *columns, join.table, *right_columns);
    if (!items && right_def) {
        // Only the columns the later stages read are decoded (with the keys), so a pair copies
        // little more than it needs.
        std::optional<std::vector<bool>> read;
        if (left_key && right_key) read = joined_columns_read(s, joined_columns, where, having);
        if (read) {
            const size_t width = def.columns.size();
            left_mask.emplace(read->begin(), read->begin() + static_cast<ptrdiff_t>(width));
            right_read.emplace(read->begin() + static_cast<ptrdiff_t>(width), read->end());
            right_mask = right_read;
            (*left_mask)[*left_key] = true;
            (*right_mask)[*right_key] = true;
        }
    }

    JoinSides sides;
    sides.type = join.join_type;
    sides.left_key = left_key;
    sides.right_key = right_key;
    sides.left_col = left_col;
    sides.right_col = right_col;
    sides.left_width = def.columns.size();
    sides.right_width = right_def ? right_def->columns.size() : 0;
    sides.columns = joined_columns;
    if (!s.as_of_timestamp) {
        if (!right_def) return EngineError::table_not_found(join.table);
        StreamedJoin sj;
        sj.left_def = &def;
        sj.left_columns = columns;
        // FROM rows that WHERE tests are decoded whole.
        sj.left_mask = column_mask_bytes(left_mask && !early_where ? *left_mask
                                                                   : std::vector<bool>(def.columns.size(), true));
        sj.left_where = early_where ? where : nullptr;
        sj.right_def = &*right_def;
        sj.right_columns = right_columns;
        sj.right_mask = right_mask.value_or(std::vector<bool>(right_def->columns.size(), true));
        sj.right_kept = right_read.value_or(std::vector<bool>(right_def->columns.size(), true));
        HeldBytes held(&executor.statement_memory);
        std::vector<Row> left;
        if (items && !s.limit) {
            // A FROM side of a few rows is indexed instead (the result holds every pair anyway);
            // past them it streams as any other.
            constexpr uint64_t kFewFromRows = 262144;
            QV_ASSIGN_OR_RETURN(left, scan_table(pager, def, columns, early_where ? where : nullptr, reg,
                                                 kFewFromRows + 1, early_where ? std::nullopt : left_mask,
                                                 KeyAccess(), &held));
            if (left.size() <= kFewFromRows) {
                QV_ASSIGN_OR_RETURN(std::optional<StatementResult> streamed,
                                    streamed_integer_join(pager, s, sides, left, *right_def, *right_mask, *items,
                                                          &executor.statement_memory));
                if (streamed) return std::move(*streamed);
                sj.left_rows = &left;
            } else {
                left = {};
                held.release();
            }
        }
        return streamed_hash_join(executor, pager, s, sides, sj, items, early_where ? nullptr : where, having);
    }

    // AS OF: both sides are the versions visible at that time, gathered, and counted while held.
    HeldBytes held(&executor.statement_memory);
    QV_ASSIGN_OR_RETURN(std::vector<Row> left,
                        read_history(executor, pager, s.table, *s.as_of_timestamp, columns, &held));
    if (early_where) left = keep_matching(std::move(left), *where, reg);
    if (!right_def) return EngineError::table_not_found(join.table);
    QV_ASSIGN_OR_RETURN(std::vector<Row> right,
                        read_history(executor, pager, join.table, *s.as_of_timestamp, right_columns, &held));

    if (items && integer_join_applies(sides, left, right)) {
        // The projected rows are the result: OFFSET and LIMIT cut them, and the join stops once
        // LIMIT rows are held.
        ProjectedJoinRows out(s, &executor.statement_memory);
        if (out.none()) return out.finish();
        integer_hash_join_pairs(sides, left, right, [&](const Row& l, const Row* r) {
            return out.add([&](size_t i) -> Value {
                const JoinedItem& item = (*items)[i];
                const Row* from = item.right ? r : &l;
                return from && item.column < from->values.size() ? from->values[item.column] : Value();
            });
        });
        return out.finish();
    }

    return join_through_stages(executor, s, sides, left, right, early_where ? nullptr : where, having);
}

// The plain-item SELECT of a table (no ordering, grouping, DISTINCT, aggregate, window or
// HAVING), read as the records come: each is decoded into one buffer, in the columns WHERE and
// the items read only, tested, and its items moved into a result row, until OFFSET + LIMIT rows
// matched. The rows and errors of the gathered road (scan, then finish_select_rows); none when
// an item is not a plain column of the table.
TableSelect::Stream make_stream(const stmt::Select& s, const TableSelect& ts) {
    TableSelect::Stream st;
    const std::vector<std::string>& names = *ts.columns;
    const std::vector<std::string>& items = s.columns.empty() ? names : s.columns;
    st.mask.assign(names.size(), 0);
    for (const std::string& item : items) {
        if (item.find('(') != std::string::npos || item.find(' ') != std::string::npos) return st;
        const std::optional<size_t> p = column_position(names, item);
        if (!p) return st;
        st.positions.push_back(*p);
        st.mask[*p] = 1;
    }
    if (ts.where) {
        for (std::string_view column : ts.where->columns()) {
            // A call, or a name that is no column (a JSON path, say), may read any column.
            const std::optional<size_t> p =
                column.find('(') == std::string_view::npos ? column_position(names, column) : std::nullopt;
            if (!p) {
                st.mask.assign(names.size(), 1);
                break;
            }
            st.mask[*p] = 1;
        }
    }
    st.moved.resize(st.positions.size());
    for (size_t i = 0; i < st.positions.size(); ++i)
        st.moved[i] = std::find(st.positions.begin() + static_cast<ptrdiff_t>(i) + 1, st.positions.end(),
                                st.positions[i]) == st.positions.end();
    st.in_order = st.positions.size() == names.size();
    for (size_t i = 0; st.in_order && i < st.positions.size(); ++i) st.in_order = st.positions[i] == i;
    st.out_columns = make_column_list(items);
    st.scratch.assign(names.size(), Value());
    st.applies = true;
    return st;
}

Result<std::optional<StatementResult>> stream_table_rows(Executor& executor, Pager& pager, const stmt::Select& s,
                                                         TableSelect& ts, const KeyAccess& access,
                                                         std::optional<uint64_t> stop_after) {
    if (!ts.stream) ts.stream = make_stream(s, ts);
    TableSelect::Stream& st = *ts.stream;
    if (!st.applies) return std::optional<StatementResult>();
    const FunctionRegistry* reg = executor.functions.get();
    const ResolvedCondition* where = ts.where ? &*ts.where : nullptr;
    const uint64_t offset = s.offset.value_or(0);
    // The buffer goes back to the plan after the walk, whatever its end.
    Row row(ts.columns, std::move(st.scratch));
    StatementResult result;
    if (access.kind == KeyAccess::Kind::Ranges) {
        // A key range holds at most one row per key: room for a short range's rows up front.
        uint64_t keys = 0;
        for (const auto& [first, last] : access.ranges) keys += std::min<uint64_t>(last - first, 256) + 1;
        result.rows.reserve(static_cast<size_t>(std::min<uint64_t>({keys, 256, stop_after.value_or(256)})));
    }
    // Under key ranges that decide WHERE, a row whose key is its row id is not tested again.
    const std::optional<size_t> decided =
        where && access.kind == KeyAccess::Kind::Ranges ? key_ranges_decide(*where, ts.def) : std::nullopt;
    // Every column in its own order, and nothing to test but the key: each record is decoded
    // straight into its result row.
    const bool direct = st.in_order && (!where || decided) && offset == 0;
    auto key_decides = [&](const std::vector<Value>& values, uint64_t row_id) {
        const Value* key = decided && *decided < values.size() ? &values[*decided] : nullptr;
        return key && key->is_integer() && static_cast<uint64_t>(key->integer_value()) == row_id;
    };
    uint64_t matched = 0;
    HeldBytes held(&executor.statement_memory);  // the result's rows
    Result<WalkFlow> flow = walk_key_access(pager, ts.def.root_page, access,
                                            [&](uint64_t row_id, std::span<const uint8_t> record) -> Result<bool> {
        if (direct) {
            std::vector<Value> values(row.values.size());
            QV_TRY(decode_masked_into(record, st.mask, values));
            if (where && !key_decides(values, row_id)) {
                row.values.swap(values);
                const bool keep = eval_condition(row, *where, reg);
                row.values.swap(values);
                if (!keep) return true;
            }
            ++matched;
            if (!(s.limit && result.rows.size() >= *s.limit)) {
                result.rows.emplace_back(st.out_columns, std::move(values));
                QV_TRY(held.add_row(result.rows.back()));
            }
            return !(stop_after && matched >= *stop_after);
        }
        QV_TRY(decode_masked_into(record, st.mask, row.values));
        if (where && !key_decides(row.values, row_id) && !eval_condition(row, *where, reg)) return true;
        ++matched;
        if (matched > offset && !(s.limit && result.rows.size() >= *s.limit)) {
            std::vector<Value> values;
            values.reserve(st.positions.size());
            for (size_t i = 0; i < st.positions.size(); ++i) {
                Value& v = row.values[st.positions[i]];
                values.push_back(st.moved[i] ? std::move(v) : v);
            }
            result.rows.emplace_back(st.out_columns, std::move(values));
            QV_TRY(held.add_row(result.rows.back()));
        }
        return !(stop_after && matched >= *stop_after);
    });
    st.scratch = std::move(row.values);
    if (!flow.ok()) return std::move(flow).error();
    return std::optional<StatementResult>(std::move(result));
}

// select_from_table once the statement's table, conditions and columns are worked out.
Result<StatementResult> run_table_select(Executor& executor, Pager& pager, const stmt::Select& s, TableSelect& ts) {
    const TableDef& def = ts.def;
    const ColumnList& columns = ts.columns;
    const std::optional<ResolvedCondition>& where = ts.where;
    const std::optional<ResolvedCondition>& having = ts.having;
    const FunctionRegistry* reg = executor.functions.get();
    QV_ASSIGN_OR_RETURN(std::optional<StatementResult> by_key, primary_key_lookup(executor, pager, s, ts));
    if (by_key) return std::move(*by_key);
    if (where && !s.as_of_timestamp) {
        QV_ASSIGN_OR_RETURN(std::optional<StatementResult> by_index, index_lookup(executor, pager, s, ts));
        if (by_index) return std::move(*by_index);
    }
    // The records a scan of the table's own rows need visit: those under the primary keys WHERE
    // can accept.
    KeyAccess access;
    if (where && !s.as_of_timestamp && !s.join) access = primary_key_access(*where, def);

    if (!s.join && !s.order_by && !s.group_by && !s.as_of_timestamp && !s.distinct && ts.aggregate_items)
        return aggregate_scan(executor, pager, s, def, columns, where ? &*where : nullptr, access);

    if (!s.join) {
        // Only the first LIMIT + OFFSET matching rows can reach the result when nothing reorders,
        // groups or dedups them; a window item needs every row.
        std::optional<uint64_t> stop_after;
        if (s.limit && !s.order_by && !s.group_by && !s.distinct && !ts.aggregate_items &&
            !ts.window_items) {
            uint64_t off = s.offset.value_or(0);
            stop_after = off > std::numeric_limits<uint64_t>::max() - *s.limit ? std::numeric_limits<uint64_t>::max()
                                                                                : *s.limit + off;
        }
        if (!s.as_of_timestamp && !s.order_by && !s.group_by && !s.distinct && !having &&
            !ts.window_items) {
            QV_ASSIGN_OR_RETURN(std::optional<StatementResult> streamed,
                                stream_table_rows(executor, pager, s, ts, access, stop_after));
            if (streamed) return std::move(*streamed);
        }
        if (s.group_by && !s.as_of_timestamp) {
            // Grouped as the records are read; without WHERE only the columns the groups read
            // are decoded.
            SelectStagesInput in{s, having ? &*having : nullptr, columns, reg, false, &executor.statement_memory};
            GroupBuilder groups(in);
            const std::vector<uint8_t> mask = column_mask_bytes(GroupBuilder::columns_read(s, columns));
            Row scratch(columns, std::vector<Value>(columns->size()));  // decoded into again and again
            QV_ASSIGN_OR_RETURN(WalkFlow flow, walk_key_access(pager, def.root_page, access,
                                                               [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
                if (where) {
                    QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(record, columns));
                    if (eval_condition(row, *where, reg)) QV_TRY(groups.add(std::move(row)));
                    return true;
                }
                QV_TRY(decode_masked_into(record, mask, scratch.values));
                QV_TRY(groups.add_ref(scratch));
                return true;
            }));
            (void)flow;
            QV_ASSIGN_OR_RETURN(std::vector<Row> grouped, groups.finish());
            in.grouped = true;
            QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(grouped)));
            return StatementResult{0, std::move(out)};
        }
        std::vector<Row> rows;
        if (s.order_by && s.limit && !s.as_of_timestamp && !s.group_by && !s.distinct &&
            !ts.aggregate_items && !ts.window_items) {
            QV_ASSIGN_OR_RETURN(std::optional<std::vector<Row>> prefix,
                                sorted_prefix_scan(executor, pager, s, def, columns, where ? &*where : nullptr, access));
            if (prefix) {
                SelectStagesInput in{s, having ? &*having : nullptr, columns, reg, false, &executor.statement_memory};
                QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(*prefix)));
                return StatementResult{0, std::move(out)};
            }
        }
        HeldBytes held(&executor.statement_memory);  // the gathered rows
        if (s.as_of_timestamp) {
            QV_ASSIGN_OR_RETURN(rows, read_history(executor, pager, s.table, *s.as_of_timestamp, columns, &held));
            if (where) rows = keep_matching(std::move(rows), *where, reg);
        } else {
            QV_ASSIGN_OR_RETURN(rows, scan_table(pager, def, columns, where ? &*where : nullptr, reg, stop_after,
                                                 std::nullopt, access, &held));
        }
        SelectStagesInput in{s, having ? &*having : nullptr, columns, reg, false, &executor.statement_memory};
        QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(rows)));
        return StatementResult{0, std::move(out)};
    }

    return select_with_join(executor, pager, s, def, columns, where ? &*where : nullptr, having ? &*having : nullptr);
}

// The table's definition and columns, the conditions resolved (their subqueries run) and bound to
// the table's rows, and what the items are.
Result<TableSelect> prepare_table_select(Executor& executor, Pager& pager, const stmt::Select& s, const TableDef& def) {
    TableSelect ts;
    ts.def = def;
    ts.columns = make_column_list(column_names(ts.def));
    QV_ASSIGN_OR_RETURN(ts.where, resolve(s.where_clause, executor, pager));
    if (ts.where) ts.where->bind(ts.columns);  // the table's own rows come in this column list
    QV_ASSIGN_OR_RETURN(ts.having, resolve(s.having, executor, pager));
    ts.aggregate_items = has_aggregate_item(s.columns);
    ts.window_items = any_window_item(s.columns);
    return ts;
}

Result<StatementResult> select_from_table(Executor& executor, Pager& pager, const stmt::Select& s) {
    const TableDef* found = executor.catalog.get_table(s.table);
    if (!found) return EngineError::table_not_found(s.table);
    QV_ASSIGN_OR_RETURN(TableSelect ts, prepare_table_select(executor, pager, s, *found));
    if (s.as_of_timestamp) QV_TRY(check_history_permission(executor, ts.def, s.table));
    return run_table_select(executor, pager, s, ts);
}

// FROM (subquery) AS alias: the subquery's rows under the alias, read by the CTE path.
Result<StatementResult> select_from_subquery(Executor& executor, Pager& pager, Statement statement) {
    auto& s = std::get<stmt::Select>(statement.node);
    SubquerySource source = std::move(*s.from_subquery);
    s.from_subquery.reset();
    s.table = source.second;
    CteMap ctes;
    QV_ASSIGN_OR_RETURN(ctes[source.second], run_cte_query(executor, pager, std::move(*source.first), CteMap()));
    QV_ASSIGN_OR_RETURN(std::vector<Row> rows, execute_with_cte(executor, pager, std::move(statement), ctes));
    return StatementResult{0, std::move(rows)};
}

Result<StatementResult> run_select(Executor& executor, Pager& pager, Statement statement) {
    auto& s = std::get<stmt::Select>(statement.node);
    if (s.table.empty() && !s.from_subquery) return select_without_from(s, executor.functions.get());
    if (s.from_subquery) return select_from_subquery(executor, pager, std::move(statement));
    if (const ViewDef* view = executor.catalog.get_view(s.table)) {
        const ViewDef copy = *view;
        return select_from_view(executor, pager, s, copy);
    }
    // Before any access path takes its key from WHERE.
    convert_where_literals(executor.catalog, s.where_clause, s.table, s.join ? std::string_view(s.join->table) : "");
    return select_from_table(executor, pager, s);
}

}  // namespace

// A bound SELECT over one stored table, as run_select and select_from_table run it: what they
// work out from the statement and the catalog, made once and kept with the bound statement while
// the catalog keeps its version. Each call writes its values into the kept statement's WHERE,
// converts them as run_select converts literals, and sets them into the resolved condition.
struct BoundPlan {
    const Catalog* catalog = nullptr;
    uint64_t version = 0;
    bool applies = false;  // false: the statement takes the usual road
    std::optional<Statement> statement;  // a copy of the kept statement; its WHERE takes the values
    TableSelect table;
    // A WHERE leaf or IN list that holds bound values.
    struct BoundNode {
        Condition* node = nullptr;  // in `statement`'s WHERE
        Condition parsed;           // as parsed (stand-ins in place), before any conversion
        size_t resolved = 0;        // its number among the resolved leaves, or lists
        // (position in the IN list, or 0 for a leaf; the bound value's number)
        std::vector<std::pair<size_t, size_t>> values;
        // The column of `table.def` whose type the values are converted to, as run_select
        // converts literals; none when they are compared as they are.
        std::optional<size_t> target;
    };
    std::vector<BoundNode> nodes;
    // The statement reads one key through the INTEGER primary key, which primary_key_lookup
    // answers from the WHERE leaf alone (while the call's value is an Integer).
    bool point = false;
};

namespace {

// Finds the WHERE nodes that hold the bound values' places, numbering leaves and IN lists in
// the order resolve_subqueries adds them (left to right). False when a place lies elsewhere or
// the WHERE runs a subquery (its rows would change from call to call).
bool find_bound_nodes(Condition& where, const std::vector<Value*>& places, std::vector<BoundPlan::BoundNode>& out,
                      size_t& leaves, size_t& lists) {
    size_t found = 0;
    auto place_of = [&](const Value* v) -> size_t {
        for (size_t j = 0; j < places.size(); ++j)
            if (places[j] == v) return j;
        return SIZE_MAX;
    };
    std::vector<Condition*> stack{&where};
    while (!stack.empty()) {
        Condition* c = stack.back();
        stack.pop_back();
        if (auto* leaf = c->get_if<WhereCondition>()) {
            const size_t j = place_of(&leaf->value);
            if (j != SIZE_MAX) {
                out.push_back({c, *c, leaves, {{0, j}}, std::nullopt});
                ++found;
            }
            ++leaves;
        } else if (auto* list = c->get_if<Condition::InList>()) {
            BoundPlan::BoundNode node{c, *c, lists, {}, std::nullopt};
            for (size_t k = 0; k < list->values.size(); ++k) {
                const size_t j = place_of(&list->values[k]);
                if (j != SIZE_MAX) node.values.emplace_back(k, j);
            }
            found += node.values.size();
            if (!node.values.empty()) out.push_back(std::move(node));
            ++lists;
        } else if (auto* a = c->get_if<Condition::And>()) {
            if (!a->left || !a->right) return false;
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
        } else if (auto* o = c->get_if<Condition::Or>()) {
            if (!o->left || !o->right) return false;
            stack.push_back(o->right.get());
            stack.push_back(o->left.get());
        } else {
            return false;
        }
    }
    size_t wanted = 0;
    for (const Value* v : places) wanted += v != nullptr ? 1 : 0;
    return found == wanted;
}

// The plan of `kept` (a kept statement, stand-ins in place of the values; `slots` as the bound
// statement cache numbers them).
std::shared_ptr<BoundPlan> make_select_plan(Executor& executor, Pager& pager, const Statement& kept,
                                            const std::vector<uint32_t>& slots) {
    auto plan = std::make_shared<BoundPlan>();
    plan->catalog = &executor.catalog;
    plan->version = executor.catalog.version();
    const auto* ks = kept.get_if<stmt::Select>();
    if (!ks || ks->table.empty() || ks->from_subquery || ks->join || ks->as_of_timestamp || ks->having ||
        !ks->where_clause)
        return plan;
    if (!refuse_engine_table_use(executor.catalog, kept).ok()) return plan;
    if (executor.catalog.get_view(ks->table)) return plan;
    const TableDef* def = executor.catalog.get_table(ks->table);
    if (!def) return plan;

    plan->statement = kept.clone();
    auto& s = std::get<stmt::Select>(plan->statement->node);
    const std::vector<Value*> places = bound_value_places(*plan->statement, slots);
    size_t leaves = 0, lists = 0;
    if (!find_bound_nodes(*s.where_clause, places, plan->nodes, leaves, lists)) return plan;
    // The literals written in the text are converted once, as run_select converts them.
    convert_where_literals(executor.catalog, s.where_clause, s.table);
    for (const BoundPlan::BoundNode& b : plan->nodes)
        if (b.node->kind() != b.parsed.kind()) return plan;

    Result<TableSelect> prepared = prepare_table_select(executor, pager, s, *def);
    if (!prepared.ok()) return plan;
    const std::optional<ResolvedCondition>& where = prepared->where;
    if (!where || where->leaf_count() != leaves || where->list_count() != lists) return plan;
    plan->table = std::move(*prepared);
    const ConditionTable tables[1] = {{s.table, &plan->table.def}};
    for (BoundPlan::BoundNode& b : plan->nodes)
        if (const ColumnDef* column = literal_target(b.parsed, tables))
            b.target = static_cast<size_t>(column - plan->table.def.columns.data());
    table_projection(s, plan->table);
    const WhereCondition* leaf = access_path_leaf(s, plan->table);
    plan->point = leaf && integer_primary_key_named(plan->table.def, leaf->column);
    plan->applies = true;
    return plan;
}

// Writes the call's values into the plan's WHERE, converted as run_select converts literals.
void place_bound_values(BoundPlan& plan, const std::vector<Value>& values) {
    for (BoundPlan::BoundNode& b : plan.nodes) {
        Condition& node = *b.node;
        if (node.kind() != b.parsed.kind()) node = b.parsed;
        const ColumnDef* target = b.target ? &plan.table.def.columns[*b.target] : nullptr;
        if (auto* leaf = node.get_if<WhereCondition>()) {
            const auto& parsed = std::get<WhereCondition>(b.parsed.node);
            if (leaf->column != parsed.column) leaf->column = parsed.column;
            leaf->op = parsed.op;
            leaf->value = values[b.values[0].second];
            if (target) convert_literal(*target, leaf->value);
        } else {
            auto& list = std::get<Condition::InList>(node.node);
            const auto& parsed = std::get<Condition::InList>(b.parsed.node);
            if (list.column != parsed.column) list.column = parsed.column;
            list.values = parsed.values;
            list.negated = parsed.negated;
            for (const auto& [k, j] : b.values) list.values[k] = values[j];
            if (target)
                for (Value& v : list.values) convert_literal(*target, v);
        }
    }
}

// The plan's resolved condition takes the values place_bound_values wrote.
void resolve_bound_values(BoundPlan& plan) {
    ResolvedCondition& where = *plan.table.where;
    for (const BoundPlan::BoundNode& b : plan.nodes) {
        if (const auto* leaf = b.node->get_if<WhereCondition>()) {
            where.set_leaf(b.resolved, leaf->op, leaf->value);
        } else {
            where.set_list_values(b.resolved, std::get<Condition::InList>(b.node->node).values);
        }
    }
}

}  // namespace

Result<std::optional<std::vector<Row>>> query_bound_by_plan(Executor& executor, Pager& pager, std::string_view text,
                                                            const std::vector<Value>& values) {
    using Out = std::optional<std::vector<Row>>;
    QV_ASSIGN_OR_RETURN(BoundStatementCache::Kept kept, executor.bound_statements.kept(text, values));
    if (!kept.statement || kept.statement->kind() != Statement::Kind::Select) return Out();
    QV_TRY(ensure_current_state(executor, pager));
    if (!*kept.plan || (*kept.plan)->catalog != &executor.catalog || (*kept.plan)->version != executor.catalog.version())
        *kept.plan = make_select_plan(executor, pager, *kept.statement, *kept.slots);
    // Nothing the call runs reaches the cache (the executor lock is held throughout), so the plan
    // stays where it is until the call returns.
    BoundPlan& plan = **kept.plan;
    if (!plan.applies) return Out();
    place_bound_values(plan, values);
    const auto& s = std::get<stmt::Select>(plan.statement->node);
    if (plan.point) {
        QV_ASSIGN_OR_RETURN(std::optional<StatementResult> by_key, primary_key_lookup(executor, pager, s, plan.table));
        if (by_key) return Out(std::move(by_key->rows));
    }
    resolve_bound_values(plan);
    QV_ASSIGN_OR_RETURN(StatementResult result, run_table_select(executor, pager, s, plan.table));
    return Out(std::move(result.rows));
}

void install_select_handlers(Executor& executor) {
    executor.handlers[static_cast<size_t>(Statement::Kind::Select)] = run_select;
}

}  // namespace quorvel
