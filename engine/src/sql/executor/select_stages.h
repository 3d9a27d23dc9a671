// The SELECT stages after the rows are gathered: aggregates, GROUP BY and HAVING, windows,
// ORDER BY, projection and the DISTINCT / OFFSET / LIMIT pass. One function over any list of
// rows, so table scans, history reads, view rows and CTE rows all end the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/executor/aggregate.h"
#include "sql/executor/statement_memory.h"
#include "sql/parser/statement.h"
#include "traits/error.h"
#include "traits/row.h"

namespace quorvel {

class FunctionRegistry;
class ResolvedCondition;

// An item cut as a call: the name upper-cased and trimmed, the argument as written, trimmed.
// The first '(' and the last ')' delimit it; an item without such a pair is no call.
struct ItemCall {
    std::string name;
    std::string_view argument;
};
std::optional<ItemCall> cut_item_call(std::string_view item);

// DISTINCT row equality: same column names, same kinds, Real by numeric equality.
bool rows_equal(const Row& a, const Row& b);
bool rows_contain(std::span<const Row> rows, const Row& row);

// Whether some item's upper-cased text holds " OVER " or " OVER(".
bool any_window_item(std::span<const std::string> items);

// Stable sorts by one named column's value under compare_values; a row without the column sorts
// as Null. Ties keep their order in both directions; any mix of kinds keeps every row.
void sort_rows_by_column(std::vector<Row>& rows, std::string_view column, bool ascending);
void sort_rows_by_order_key(std::vector<Row>& rows, const OrderByClause& order_by);

// The DISTINCT, OFFSET and LIMIT pass, fed one projected row at a time. A row equal to any row
// offered before, skipped or kept, is dropped without being counted.
class FinalPass {
public:
    // The rows it keeps count against `memory` when there is one.
    FinalPass(bool distinct, std::optional<uint64_t> offset, std::optional<uint64_t> limit,
              StatementMemory* memory = nullptr);

    // True once LIMIT rows are held: nothing further can be kept.
    bool full() const { return limit_ && result_.size() >= *limit_; }
    // Fails when keeping the row passes the statement's memory bound.
    Status offer(Row row);
    std::vector<Row> take() { return std::move(result_); }

private:
    bool seen_before(const Row& row) const;

    HeldBytes held_;
    bool distinct_;
    uint64_t offset_;
    std::optional<uint64_t> limit_;
    uint64_t skipped_ = 0;
    std::vector<Row> result_;
    std::vector<Row> skipped_rows_;  // kept for DISTINCT only
    // Row hash to (in result_?, index) of every row seen under DISTINCT.
    std::unordered_multimap<uint64_t, std::pair<bool, size_t>> seen_;
};

// The parts of a SELECT the stages read, with HAVING already freed of subqueries.
struct SelectStagesInput {
    const stmt::Select& select;
    const ResolvedCondition* having = nullptr;
    // Output names for "*" when there are no rows: the source's column names.
    ColumnList source_columns;
    const FunctionRegistry* registry = nullptr;
    // The rows handed over are group rows already (grouped while they were read).
    bool grouped = false;
    // The statement's memory count, for the rows, groups and buffers the stages hold.
    StatementMemory* memory = nullptr;
};

// Aggregates without GROUP BY, fed row by row: one slot per aggregate item. finish() gives the
// one row, item by item (plain items a literal's value, else Null).
class AggregateRow {
public:
    explicit AggregateRow(std::span<const std::string> items);
    void add(const Row& row);
    Row finish() const;

private:
    std::vector<std::string> names_;
    std::vector<std::optional<AggregateSlot>> slots_;
    std::vector<Value> literals_;
};

// Aggregates without GROUP BY: one row, item by item (plain items Null).
Row aggregate_rows(std::span<const std::string> items, std::span<const Row> rows);

// GROUP BY with HAVING, fed one row at a time: a group keeps its key, its first row and one
// aggregate slot per aggregate item, not its rows. finish() gives one row per group in
// first-arrival order, HAVING applied: the items' values under their whole texts (any item but an
// aggregate computed on the group's first row), then the expressions, aliases and GROUP BY
// columns; under SELECT * the group's first row. A computed item's error ends it.
class GroupBuilder {
public:
    explicit GroupBuilder(const SelectStagesInput& in);
    ~GroupBuilder();

    // Fails when a new group passes the statement's memory bound.
    Status add(Row row);
    // As add, copying the row only when it starts a group (a caller may reuse it).
    Status add_ref(const Row& row);
    Result<std::vector<Row>> finish();

    // Which of `columns` the groups read: the GROUP BY columns, the aggregate arguments and the
    // plain items, as each is looked up in a row; every column under SELECT * or for an item
    // computed by a function. The others may be left undecoded.
    static std::vector<bool> columns_read(const stmt::Select& select, const ColumnList& columns);

private:
    struct Group;
    struct KeyIndex;
    const SelectStagesInput& in_;
    HeldBytes held_;
    std::vector<std::optional<ItemCall>> calls_;  // per item: aggregate and window calls only
    std::vector<Group> groups_;
    std::unique_ptr<KeyIndex> index_;
    // The GROUP BY columns' positions in rows of the list bound last (-1: not there).
    ColumnList bound_;
    std::vector<ptrdiff_t> by_at_;
    std::vector<Value> scratch_key_;  // the normalised key of the row being added

    // The group of the row's key; nullptr when the key is new (it is then indexed for the group
    // start_group makes next).
    Group* find_group(const Row& row);
    Status start_group(Row first);
};

Result<std::vector<Row>> group_rows(const SelectStagesInput& in, std::vector<Row> rows);

// Every stage after gathering, over `rows` in their gathered order.
Result<std::vector<Row>> finish_select_rows(const SelectStagesInput& in, std::vector<Row> rows);

// The same stages fed one row at a time, as a join makes its rows, holding only what the result
// needs: aggregates their slots, GROUP BY its groups, ORDER BY ... LIMIT its first OFFSET + LIMIT
// rows, ORDER BY with DISTINCT its distinct rows, and rows that go straight to the result are
// projected as they come, until LIMIT. Windows and ORDER BY without LIMIT gather every row. The
// answer is finish_select_rows's over the same rows in the same order.
class StreamedStages {
public:
    // `gather_every_row`: as finish_select_rows, after gathering (the second try below).
    StreamedStages(const SelectStagesInput& in, bool gather_every_row);
    ~StreamedStages();
    StreamedStages(const StreamedStages&) = delete;
    StreamedStages& operator=(const StreamedStages&) = delete;

    // Whether every row given is kept as it is, so a caller may hand over rows made for it.
    bool keeps_rows() const;
    // Takes the next row. False once no later row can change the answer.
    Result<bool> add(const Row& row);
    Result<bool> add(Row&& row);
    // The answer; none when the sort keys turned out to be of kinds without one order between
    // them, so the kept rows are not surely the sort's first ones: the rows must then be given
    // again to stages made with `gather_every_row`.
    Result<std::optional<std::vector<Row>>> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel
