#include "sql/executor/join_select.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "btree/btree.h"
#include "btree/walk.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/aggregate.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/executor.h"
#include "sql/executor/expression.h"
#include "sql/executor/join.h"
#include "sql/executor/key_access.h"
#include "sql/executor/planner.h"
#include "sql/executor/select_reads.h"
#include "sql/executor/select_stages.h"
#include "sql/executor/statement_memory.h"
#include "sql/executor/table_walk.h"
#include "traits/text.h"

namespace quorvel {

namespace {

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

bool is_plain_name(std::string_view text) {
    return !text.empty() && text.find('(') == std::string_view::npos && text.find(' ') == std::string_view::npos;
}

// The joined table's column that a WHERE name denotes in the joined rows (`joined`, the FROM
// side's `left_width` columns first), when it denotes the same one among that table's columns
// alone (`right`): so a name that the FROM side answers first, as a bare name both sides have or
// a self join's qualified one, is none.
std::optional<size_t> joined_side_column(std::string_view column, const ColumnList& joined, size_t left_width,
                                         const ColumnList& right) {
    if (!is_plain_name(column)) return std::nullopt;
    const std::optional<size_t> at = column_position(*joined, column);
    if (!at || *at < left_width) return std::nullopt;
    const std::optional<size_t> alone = column_position(*right, column);
    if (alone != *at - left_width) return std::nullopt;
    return alone;
}

// Where each part of a join's WHERE is tested. The whole WHERE runs on the FROM rows before an
// INNER or LEFT join when it names only their columns. Else, for INNER and RIGHT joins, the AND
// parts naming only the joined table's columns run on its rows as they are read, before the join
// holds them: every row of those joins (a RIGHT join's padded ones too) carries a joined row as
// read, and a row that fails a part fails the WHERE in every pair it makes. A LEFT or FULL join
// pads the FROM rows a refused joined row would have met, so there the WHERE runs after, unless
// one such part refuses every padded row: then the join is run as INNER or RIGHT (`type`).
struct JoinWhere {
    JoinType type = JoinType::Inner;  // the join run: the statement's, or the one it answers as
    const ResolvedCondition* from = nullptr;  // on the FROM rows
    // On the joined table's rows, under `joined_names` (its columns as the joined rows name them).
    std::optional<ResolvedCondition> joined;
    ColumnList joined_names;
    std::vector<bool> joined_read;  // the joined table's columns `joined` reads
    const ResolvedCondition* after = nullptr;  // on the joined rows
    std::optional<ResolvedCondition> rest;     // what `after` points to when it is a part

    JoinWhere() = default;
    JoinWhere(const JoinWhere&) = delete;
    JoinWhere& operator=(const JoinWhere&) = delete;
};

bool where_runs_before_join(const ResolvedCondition& where, const stmt::Select& s, const TableDef& left);

// The joined table's columns (positions in `right`) that a WHERE part reads, when it reads some
// and only those; none when it reads a FROM column, a call, or nothing.
std::optional<std::vector<size_t>> joined_side_columns(const ResolvedCondition& part, const ColumnList& joined,
                                                       size_t left_width, const ColumnList& right) {
    const std::vector<std::string_view> columns = part.columns();
    if (columns.empty()) return std::nullopt;
    std::vector<size_t> found;
    for (std::string_view column : columns) {
        const std::optional<size_t> c = joined_side_column(column, joined, left_width, right);
        if (!c) return std::nullopt;
        found.push_back(*c);
    }
    return found;
}

// Whether a part on the joined table alone refuses the rows a LEFT or FULL join pads. Such a part
// is plain columns of that table tested against constants (through AND, OR and IN lists), so
// its answer on a padded row is its answer on a row of Nulls: tested there, it proves itself.
bool refuses_padded_rows(const ResolvedCondition& part, const ColumnList& right) {
    const Row padded(right, std::vector<Value>(right->size()));
    return !eval_condition(padded, part, nullptr);
}

// `left`: the FROM table, when it is one; `keys`: both ON columns were found in their tables;
// `joined_columns`: the joined rows' names, the FROM side's `left_width` first.
void split_join_where(JoinWhere& out, const ResolvedCondition* where, const stmt::Select& s, const TableDef* left,
                      size_t left_width, bool keys, const ColumnList& joined_columns) {
    out.type = s.join->join_type;
    if (!where) return;
    if (left && where_runs_before_join(*where, s, *left)) {
        out.from = where;
        return;
    }
    out.after = where;
    if (!keys) return;
    const ColumnList right = make_column_list(
        std::vector<std::string>(joined_columns->begin() + static_cast<ptrdiff_t>(left_width), joined_columns->end()));
    std::vector<ResolvedCondition::NodeId> pushed, kept;
    std::vector<bool> read(right->size(), false);
    const bool pads_from_rows = out.type == JoinType::Left || out.type == JoinType::Full;
    bool refused = false;
    for (ResolvedCondition::NodeId id : where->and_parts()) {
        const ResolvedCondition one = where->part({id});
        // A part of constants alone stays after the join, where it has always run.
        const std::optional<std::vector<size_t>> found = joined_side_columns(one, joined_columns, left_width, right);
        if (!found) {
            kept.push_back(id);
            continue;
        }
        if (pads_from_rows && !refused) refused = refuses_padded_rows(one, right);
        for (size_t c : *found) read[c] = true;
        pushed.push_back(id);
    }
    if (pads_from_rows) {
        if (!refused) return;
        out.type = out.type == JoinType::Left ? JoinType::Inner : JoinType::Right;
    }
    if (pushed.empty()) return;
    out.joined_names = right;
    out.joined.emplace(where->part(pushed));
    out.joined->bind(out.joined_names);
    out.joined_read = std::move(read);
    out.after = nullptr;
    if (!kept.empty()) {
        out.rest.emplace(where->part(kept));
        out.rest->bind(joined_columns);
        out.after = &*out.rest;
    }
}

// The gathered joined rows that the WHERE part on them lets through, in order; the first one
// read still picks the join's method.
void keep_joined_passing(JoinSides& sides, const JoinWhere& where, std::vector<Row>& right,
                         const FunctionRegistry* reg) {
    if (!where.joined || right.empty()) return;
    const Row& first = right.front();
    sides.right_first_integer = sides.right_key && *sides.right_key < first.values.size() &&
                                first.values[*sides.right_key].is_integer();
    size_t kept = 0;
    for (size_t i = 0; i < right.size(); ++i) {
        Row& r = right[i];
        // Tested under the names the part is bound to, as the streamed read tests it.
        ColumnList own = std::move(r.columns);
        r.columns = where.joined_names;
        const bool pass = eval_condition(r, *where.joined, reg);
        r.columns = std::move(own);
        if (!pass) continue;
        if (kept != i) right[kept] = std::move(r);
        ++kept;
    }
    right.erase(right.begin() + static_cast<ptrdiff_t>(kept), right.end());
}

// The joined table's rows under `columns`, gathered and counted in `held`: those the WHERE part
// on them lets through (the first one read still picks the join's method).
Result<std::vector<Row>> read_joined_rows(Pager& pager, const TableDef& def, const ColumnList& columns,
                                          const JoinWhere& where, JoinSides& sides, const FunctionRegistry* reg,
                                          HeldBytes& held) {
    if (!where.joined)
        return scan_table(pager, def, columns, nullptr, reg, std::nullopt, std::nullopt, KeyAccess(), &held);
    std::vector<Row> out;
    bool first = true;
    QV_ASSIGN_OR_RETURN(WalkFlow flow, btree_walk(pager, def.root_page,
                                                  [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(record, where.joined_names));
        if (first) {
            first = false;
            sides.right_first_integer = sides.right_key && *sides.right_key < row.values.size() &&
                                        row.values[*sides.right_key].is_integer();
        }
        if (!eval_condition(row, *where.joined, reg)) return true;
        row.columns = columns;
        QV_TRY(held.add_row(row));
        out.push_back(std::move(row));
        return true;
    }));
    (void)flow;
    return out;
}

// Where a plain select item of a join comes from: the FROM table (left) or the joined table, and
// the column's position there.
struct JoinedItem {
    bool right = false;
    size_t column = 0;
};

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
    std::vector<bool> right_mask;  // the joined columns decoded: the key, the kept ones, WHERE's
    std::vector<bool> right_kept;  // the joined columns held for the later stages
    const JoinWhere* where = nullptr;  // its `joined` part tests each joined row as it is read
};

// The joined table read once: its keys into `index`, its kept columns into `kept`, counted
// against the statement's bound; a refusal names the rows held so far.
Status build_right_side(Executor& executor, Pager& pager, const stmt::Select& s, const JoinSides& sides,
                        const StreamedJoin& sj, JoinIndex& index, KeptRightRows& kept, HeldBytes& held) {
    const ResolvedCondition* test = sj.where && sj.where->joined ? &*sj.where->joined : nullptr;
    // Under the names the WHERE part is bound to (the key is found by position then).
    Row row(test ? sj.where->joined_names : sj.right_columns, std::vector<Value>(sj.right_columns->size()));
    const FunctionRegistry* reg = executor.functions.get();
    const std::vector<uint8_t> mask = column_mask_bytes(sj.right_mask);
    uint64_t index_bytes = 0;
    auto refused = [&] {
        return executor.statement_memory.refusal(
            fmt::format("the joined table's rows it holds for the join ({} rows of {} so far, their key and the "
                        "columns the statement reads)",
                        index.rows(), s.join->table),
            fmt::format("read fewer of {0}'s columns, or, where the question allows it, add a WHERE part on {0}'s "
                        "columns alone, which is what lets the join test {0}'s rows as it reads them (in a LEFT or "
                        "FULL join, a part that a row padded with Nulls fails)",
                        s.join->table));
    };
    Result<WalkFlow> flow = btree_walk(pager, sj.right_def->root_page,
                                       [&](uint64_t, std::span<const uint8_t> record) -> Result<bool> {
        QV_TRY(decode_masked_into(record, mask, row.values));
        const Value* key = sides.right_key ? (*sides.right_key < row.values.size() ? &row.values[*sides.right_key]
                                                                                   : nullptr)
                                           : row.get(sides.right_col);
        if (test && !eval_condition(row, *test, reg)) {
            index.skip(key);
            return true;
        }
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

// An INNER join through the joined table's INTEGER PRIMARY KEY, its pairs for the stages: the
// joined record under each FROM row's Integer key (the only keys its Integer keys can meet, by
// either method of the hash join) is read by key, tested against the WHERE part on the joined
// rows and paired, in FROM order as the hash join gives them; nothing of the joined side is held.
Result<StatementResult> key_lookups_through_stages(Executor& executor, Pager& pager, const stmt::Select& s,
                                                   const JoinSides& sides, const StreamedJoin& sj,
                                                   const ResolvedCondition* where, const ResolvedCondition* having) {
    const FunctionRegistry* reg = executor.functions.get();
    const ResolvedCondition* test = sj.where && sj.where->joined ? &*sj.where->joined : nullptr;
    const size_t left_key = *sides.left_key, right_key = *sides.right_key;
    const std::vector<uint8_t> mask = column_mask_bytes(sj.right_mask);
    return pairs_through_stages(executor, s, sides, where, having, [&](StagesFeed& feed) -> Status {
        BtreePointReader reader(pager, sj.right_def->root_page);
        // Decoded into again for every FROM row; under the names the WHERE part is bound to.
        Row right(test ? sj.where->joined_names : sj.right_columns, std::vector<Value>(sj.right_columns->size()));
        return walk_left_rows(pager, sj, reg, [&](const Row& l) -> Result<bool> {
            const int64_t* key = left_key < l.values.size() ? l.values[left_key].if_integer() : nullptr;
            if (!key) return true;
            QV_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> record, reader.get(static_cast<uint64_t>(*key)));
            if (!record) return true;
            QV_TRY(decode_masked_into(*record, mask, right.values));
            const int64_t* stored = right_key < right.values.size() ? right.values[right_key].if_integer() : nullptr;
            if (!stored || *stored != *key) return true;
            if (test && !eval_condition(right, *test, reg)) return true;
            return feed.take([&](Row& row, bool) {
                row.values.clear();
                row.values.reserve(sides.left_width + sides.right_width);
                row.values.insert(row.values.end(), l.values.begin(), l.values.end());
                row.values.resize(sides.left_width);
                row.values.insert(row.values.end(), right.values.begin(), right.values.end());
            });
        });
    });
}

// Whether reading the joined table's record by key for each FROM row beats reading the whole
// joined table into the hash join's index, by the planner's row estimates: a lookup descends the
// tree and costs about as much as four joined rows read, indexed and probed (measured over two
// tables of a million rows), so the FROM table must be a quarter of the joined one or smaller.
bool key_lookups_beat_reading(Executor& executor, Pager& pager, const stmt::Select& s) {
    constexpr uint64_t kJoinedRowsPerLookup = 4;
    const TableStats from = planner_stats(executor.catalog, pager, s.table);
    const TableStats joined = planner_stats(executor.catalog, pager, s.join->table);
    return from.row_count <= joined.row_count / kJoinedRowsPerLookup;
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

}  // namespace

// Joins `left` (the FROM source's rows under `left_columns`) with the JOIN table, tests WHERE
// on the joined rows (so `b.y` names the joined table's column; its parts on the joined table
// alone as that table is read), then runs the shared stages.
Result<StatementResult> join_and_finish(Executor& executor, Pager& pager, const stmt::Select& s,
                                        const ColumnList& left_columns, std::vector<Row> left,
                                        const ResolvedCondition* where, const ResolvedCondition* having) {
    const FunctionRegistry* reg = executor.functions.get();
    const JoinClause& join = *s.join;
    const TableDef* right_found = executor.catalog.get_table(join.table);
    if (!right_found) return EngineError::table_not_found(join.table);
    const TableDef right_def = *right_found;
    ColumnList right_columns = make_column_list(column_names(right_def));
    auto [left_col, right_col] = join_on_columns(s.table, join);

    JoinSides sides;
    sides.left_key = column_index_ci(std::span<const std::string>(*left_columns), left_col);
    sides.right_key = column_index_ci(std::span<const ColumnDef>(right_def.columns), right_col);
    sides.left_col = left_col;
    sides.right_col = right_col;
    sides.left_width = left_columns->size();
    sides.right_width = right_def.columns.size();
    sides.columns = joined_column_names(s.table, *left_columns, join.table, *right_columns);
    JoinWhere split;
    split_join_where(split, where, s, nullptr, sides.left_width, sides.left_key && sides.right_key, sides.columns);
    sides.type = split.type;

    HeldBytes held(&executor.statement_memory);
    std::vector<Row> right;
    if (s.as_of_timestamp) {
        // The joined table is read at the same time.
        QV_ASSIGN_OR_RETURN(right, read_history(executor, pager, join.table, *s.as_of_timestamp, right_columns, &held));
        keep_joined_passing(sides, split, right, reg);
    } else {
        QV_ASSIGN_OR_RETURN(right, read_joined_rows(pager, right_def, right_columns, split, sides, reg, held));
    }
    return join_through_stages(executor, s, sides, left, right, split.after, having);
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

    auto [left_col, right_col] = join_on_columns(s.table, join);
    const std::optional<size_t> left_key = column_index_ci(std::span<const ColumnDef>(def.columns), left_col);
    const std::optional<size_t> right_key =
        right_def ? column_index_ci(std::span<const ColumnDef>(right_def->columns), right_col) : std::nullopt;
    ColumnList right_columns = right_def ? make_column_list(column_names(*right_def)) : make_column_list({});
    const ColumnList joined_columns = joined_column_names(s.table, *columns, join.table, *right_columns);

    JoinWhere split;
    split_join_where(split, where, s, &def, def.columns.size(), right_def && left_key && right_key, joined_columns);
    const bool early_where = split.from != nullptr;
    // A WHERE that must see the joined rows needs them whole.
    std::optional<std::vector<JoinedItem>> items;
    if (right_def && !split.after) items = join_projection(s, def, *right_def);

    // The columns decoded on each side (the keys and what later stages read), and of the joined
    // side those held for the later stages; none: every column.
    std::optional<std::vector<bool>> left_mask, right_mask, right_read;
    if (items) {
        left_mask.emplace(def.columns.size(), false);
        right_read.emplace(right_def->columns.size(), false);
        for (const JoinedItem& item : *items) (item.right ? *right_read : *left_mask)[item.column] = true;
        right_mask = right_read;
        if (left_key) (*left_mask)[*left_key] = true;
        if (right_key) (*right_mask)[*right_key] = true;

        if (!s.as_of_timestamp && !where && split.type == JoinType::Inner && left_key && right_key) {
            JoinTable left_side{&def, columns, *left_mask, *left_key};
            JoinTable right_side{&*right_def, right_columns, *right_mask, *right_key};
            if (is_integer_primary_key(def, *left_key)) return key_join(pager, s, right_side, left_side, true, *items, &executor.statement_memory);
            if (is_integer_primary_key(*right_def, *right_key))
                return key_join(pager, s, left_side, right_side, false, *items, &executor.statement_memory);
        }
    }

    if (!items && right_def) {
        // Only the columns the later stages read are decoded (with the keys), so a pair copies
        // little more than it needs.
        std::optional<std::vector<bool>> read;
        if (left_key && right_key) read = joined_columns_read(s, joined_columns, split.after, having);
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
    sides.type = split.type;
    sides.left_key = left_key;
    sides.right_key = right_key;
    sides.left_col = left_col;
    sides.right_col = right_col;
    sides.left_width = def.columns.size();
    sides.right_width = right_def ? right_def->columns.size() : 0;
    sides.columns = joined_columns;
    // The joined columns the WHERE part tested as they are read needs are decoded, not kept.
    if (split.joined && right_mask)
        for (size_t c = 0; c < right_mask->size(); ++c)
            if (split.joined_read[c]) (*right_mask)[c] = true;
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
        sj.where = &split;
        HeldBytes held(&executor.statement_memory);
        std::vector<Row> left;
        // With a WHERE part on the joined rows, those it lets through are few as often as not:
        // they are held rather than the FROM rows.
        // Only an INNER or LEFT join can index its FROM side: the others stream it, as they
        // would hold it beside the joined side's index for nothing.
        if (items && !s.limit && !split.joined && left_key && right_key &&
            (split.type == JoinType::Inner || split.type == JoinType::Left)) {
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
        if (!items && split.type == JoinType::Inner && left_key && right_key &&
            is_integer_primary_key(*right_def, *right_key) && key_lookups_beat_reading(executor, pager, s))
            return key_lookups_through_stages(executor, pager, s, sides, sj, split.after, having);
        return streamed_hash_join(executor, pager, s, sides, sj, items, split.after, having);
    }

    // AS OF: both sides are the versions visible at that time, gathered, and counted while held.
    HeldBytes held(&executor.statement_memory);
    QV_ASSIGN_OR_RETURN(std::vector<Row> left,
                        read_history(executor, pager, s.table, *s.as_of_timestamp, columns, &held));
    if (early_where) left = keep_matching(std::move(left), *where, reg);
    if (!right_def) return EngineError::table_not_found(join.table);
    QV_ASSIGN_OR_RETURN(std::vector<Row> right,
                        read_history(executor, pager, join.table, *s.as_of_timestamp, right_columns, &held));
    if (split.joined) keep_joined_passing(sides, split, right, reg);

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

    return join_through_stages(executor, s, sides, left, right, split.after, having);
}

}  // namespace quorvel
