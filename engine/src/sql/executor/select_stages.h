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
    FinalPass(bool distinct, std::optional<uint64_t> offset, std::optional<uint64_t> limit);

    // True once LIMIT rows are held: nothing further can be kept.
    bool full() const { return limit_ && result_.size() >= *limit_; }
    void offer(Row row);
    std::vector<Row> take() { return std::move(result_); }

private:
    bool seen_before(const Row& row) const;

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

    void add(Row row);
    // As add, copying the row only when it starts a group (a caller may reuse it).
    void add_ref(const Row& row);
    Result<std::vector<Row>> finish();

    // Which of `columns` the groups read: the GROUP BY columns, the aggregate arguments and the
    // plain items, as each is looked up in a row; every column under SELECT * or for an item
    // computed by a function. The others may be left undecoded.
    static std::vector<bool> columns_read(const stmt::Select& select, const ColumnList& columns);

private:
    struct Group;
    struct KeyIndex;
    const SelectStagesInput& in_;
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
    void start_group(Row first);
};

Result<std::vector<Row>> group_rows(const SelectStagesInput& in, std::vector<Row> rows);

// Every stage after gathering, over `rows` in their gathered order.
Result<std::vector<Row>> finish_select_rows(const SelectStagesInput& in, std::vector<Row> rows);

}  // namespace quorvel
