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
#include "sql/executor/join_select.h"
#include "sql/executor/literal_conversion.h"
#include "sql/executor/planner.h"
#include "sql/executor/select_reads.h"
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

}  // namespace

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

namespace {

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

}  // namespace

Result<std::vector<Row>> scan_table(Pager& pager, const TableDef& def, ColumnList columns,
                                    const ResolvedCondition* where, const FunctionRegistry* reg,
                                    std::optional<uint64_t> stop_after, std::optional<std::vector<bool>> mask,
                                    const KeyAccess& access, HeldBytes* held) {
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

namespace {

Result<StatementResult> select_without_from(const stmt::Select& s, const FunctionRegistry* reg) {
    QV_ASSIGN_OR_RETURN(Row row, project_row(Row(), s.columns, reg));
    StatementResult r;
    r.rows.push_back(std::move(row));
    return r;
}

constexpr std::string_view kHistoryTable = "__sys_time_travel";

}  // namespace

// The versions of a table visible at `t`, in the order they were written, decoded into the
// table's current columns (a column added later reads Null). Names match by full lower case.
Result<std::vector<Row>> read_history(Executor& executor, Pager& pager, std::string_view name,
                                      uint64_t t, const ColumnList& columns, HeldBytes* held) {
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

namespace {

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
    // The view's columns are its definition's, however many rows it gives: the rows' own names
    // when it gives some, else those worked out from its statement.
    ColumnList columns;
    if (!rows.empty()) {
        columns = rows.front().columns;
    } else {
        QV_ASSIGN_OR_RETURN(Statement definition, parse_sql(view.query_sql));
        columns = make_column_list(query_column_names(executor, definition, CteMap()));
    }
    const FunctionRegistry* reg = executor.functions.get();
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> where, resolve(s.where_clause, executor, pager));
    QV_ASSIGN_OR_RETURN(std::optional<ResolvedCondition> having, resolve(s.having, executor, pager));
    if (s.join) {
        // The view's rows stand in the FROM table's place.
        return join_and_finish(executor, pager, s, columns, std::move(rows), where ? &*where : nullptr,
                               having ? &*having : nullptr);
    }
    if (where) rows = keep_matching(std::move(rows), *where, reg);
    SelectStagesInput in{s, having ? &*having : nullptr, columns, reg, false, &executor.statement_memory};
    QV_ASSIGN_OR_RETURN(std::vector<Row> out, finish_select_rows(in, std::move(rows)));
    return StatementResult{0, std::move(out)};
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
