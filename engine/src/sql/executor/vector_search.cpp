/*
 * Answers a vector search over one table and projects each result onto the requested items, or
 * onto every column in table order when none are named. A WHERE clause first becomes a set of
 * permitted row ids, read from the bucket of an equality index when one can answer, otherwise by
 * scanning the table and evaluating the condition. With a cached HNSW index for the table, the
 * index ranks the permitted rows and only the hits are read back by point lookup. Without one, the
 * table is scanned and permitted rows are ranked by cosine distance to the query; a table with no
 * vector column just yields its first top_k permitted rows.
 */
#include "sql/executor/vector_search.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include "btree/btree.h"
#include "btree/walk.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/executor.h"
#include "sql/executor/expression.h"
#include "sql/executor/function_call.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/index_postings.h"
#include "sql/executor/subquery.h"
#include "vector/hnsw/hnsw_index.h"

namespace quorvel {

HnswIndex& insert_new_vector_index(VectorIndexMap& indexes, const std::string& key, uint64_t dimensions) {
    // indexes[key] inserts an empty pointer when the key is new; an index already present is
    // returned unchanged and `dimensions` is then ignored.
    std::shared_ptr<HnswIndex>& index = indexes[key];
    if (!index) index = std::make_shared<HnswIndex>(HnswIndex::create(dimensions, DistanceMetric::Cosine));
    return *index;
}

// Sorts by ascending distance; stable, so equal distances keep their scan order, which is row-id
// order.
void sort_vector_hits(std::vector<std::pair<float, Row>>& hits) {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const std::pair<float, Row>& a, const std::pair<float, Row>& b) { return a.first < b.first; });
}

namespace {

using AllowedSet = std::unordered_set<uint64_t>;

// WHERE column = value on a column with a secondary index: the row ids of the value's bucket
// entry. None whenever the bucket cannot answer, and the caller scans instead.
Result<std::optional<AllowedSet>> allowed_from_index(const Executor& ex, Pager& pager, const TableDef& def,
                                                     const Condition& where) {
    // Only a single comparison leaf using Equals can be answered; AND/OR trees and other operators
    // fall back to the scan.
    if (where.kind() != Condition::Kind::Condition) return std::optional<AllowedSet>();
    const auto& leaf = std::get<WhereCondition>(where.node);
    if (leaf.op != CompareOp::Equals) return std::optional<AllowedSet>();
    const IndexDef* index = ex.catalog.find_index_on_column(def.name, leaf.column);
    if (!index) return std::optional<AllowedSet>();
    // The bucket is keyed by the value's hash, so it can hold several colliding values, and
    // row_ids_for picks out the exact one. A read error is passed up, but an unreadable bucket
    // just falls back to the scan.
    QV_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> stored,
                        btree_get(pager, index->root_page, hash_value(leaf.value)));
    if (!stored) return std::optional<AllowedSet>();
    Result<IndexBucket> bucket =
        IndexBucket::deserialize(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
    if (!bucket.ok()) return std::optional<AllowedSet>();
    const std::vector<uint64_t>* ids = bucket->row_ids_for(leaf.value);
    if (!ids) return std::optional<AllowedSet>();
    return std::optional<AllowedSet>(AllowedSet(ids->begin(), ids->end()));
}

// The columns the items read when every item is a column of the table by its exact name; none
// otherwise, and every column is decoded.
std::optional<std::vector<bool>> plain_item_columns(const TableDef& def, const std::vector<std::string>& items) {
    // The mask is sized to the table's columns; an item that is not a column name spelled exactly
    // (an expression, say) makes the whole mask nullopt.
    std::vector<bool> mask(def.columns.size(), false);
    for (const std::string& item : items) {
        auto it = std::find_if(def.columns.begin(), def.columns.end(), [&](const ColumnDef& c) { return c.name == item; });
        if (it == def.columns.end()) return std::nullopt;
        mask[static_cast<size_t>(it - def.columns.begin())] = true;
    }
    return mask;
}

Result<StatementResult> vector_search(Executor& ex, Pager& pager, Statement statement) {
    const auto& s = std::get<Statement::VectorSearch>(statement.node);
    const TableDef* found = ex.catalog.get_table(s.table);
    if (!found) return EngineError::table_not_found(s.table);
    const TableDef def = *found;
    std::vector<std::string> names;
    for (const ColumnDef& c : def.columns) names.push_back(c.name);
    // No listed columns means every column, in table order.
    const std::vector<std::string>& items = s.columns.empty() ? names : s.columns;
    const FunctionRegistry* reg = ex.functions.get();

    std::optional<AllowedSet> allowed;
    if (s.where_clause) {
        SubqueryRunner run = [&](const Statement& sub) { return execute_query(ex, pager, sub.clone()); };
        // Subqueries are resolved once here for the scan's evaluation; the index path reads the
        // unresolved leaf, whose value is a literal.
        QV_ASSIGN_OR_RETURN(ResolvedCondition where, resolve_subqueries(*s.where_clause, run));
        QV_ASSIGN_OR_RETURN(allowed, allowed_from_index(ex, pager, def, *s.where_clause));
        // In the fallback scan, rows that fail to decode or to match are left out without an
        // error.
        if (!allowed) {
            allowed.emplace();
            QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, def.root_page));
            for (const LeafCell& cell : cells) {
                Result<Row> row = decode_row_values(cell.payload, names);
                if (row.ok() && eval_condition(*row, where, reg)) allowed->insert(cell.row_id);
            }
        }
    }
    // With no WHERE clause there is no set, and every row id is permitted.
    const auto permits = [&](uint64_t id) { return !allowed || allowed->count(id) != 0; };

    StatementResult result;
    auto it = ex.vector_indexes.find(catalog_key(s.table));
    // A null entry in the map counts as no index.
    if (it != ex.vector_indexes.end() && it->second) {
        // The query goes on a cache-line boundary: the distance loops load all of it for every
        // node they measure, and loads that straddle two lines cost more.
        const std::vector<float, SearchStore<float>> query(s.query_vector.begin(), s.query_vector.end());
        // The permitted set goes to the index search itself, so the top_k hits are drawn only from
        // permitted rows.
        QV_ASSIGN_OR_RETURN(std::vector<HnswSearchHit> hits,
                            it->second->search(std::span<const float>(query), s.top_k, DistanceMetric::Cosine,
                                               allowed ? &*allowed : nullptr));
        // Only the hits are read, and of them only the columns the items name (a query vector's
        // own column is seldom selected, and it is the bulk of the record), decoded in place in
        // the leaf cell; the overflow pages, where a long vector goes, are read only when a
        // selected column lies there.
        const ColumnList columns = make_column_list(names);
        const std::optional<std::vector<bool>> mask = plain_item_columns(def, items);
        const std::vector<uint8_t> wanted = mask ? column_mask_bytes(*mask) : std::vector<uint8_t>();
        BtreePointReader table(pager, def.root_page);
        std::vector<Value> values;
        // Returns true when `values` already holds the row, and false when the whole record must
        // be joined: always when there is no mask, and for a record with overflow pages whenever
        // the local part does not hold every wanted column.
        const BtreePointReader::LocalPeek peek = [&](std::span<const uint8_t> local, uint32_t overflow) -> Result<bool> {
            if (!mask) return false;
            values.assign(columns->size(), Value());
            if (overflow != 0) return decode_masked_prefix(local, wanted, values);
            QV_TRY(decode_masked_into(local, wanted, values));
            return true;
        };
        for (const HnswSearchHit& hit : hits) {
            // A hit whose row id is no longer in the table is skipped.
            QV_ASSIGN_OR_RETURN(std::optional<bool> peeked, table.get_local(hit.id, peek));
            if (!peeked) continue;
            std::optional<Row> row;
            if (*peeked) {
                // `values` is moved from here, but the next peek assigns it afresh.
                row.emplace(columns, std::move(values));
            } else {
                // Reads the overflow chain of the record the last get_local found.
                QV_ASSIGN_OR_RETURN(std::span<const uint8_t> record, table.join_chain());
                QV_ASSIGN_OR_RETURN(Row whole, mask ? decode_row_projected(record, columns, *mask)
                                                    : decode_row_padded(record, columns));
                row.emplace(std::move(whole));
            }
            QV_ASSIGN_OR_RETURN(Row projected, project_row(*row, items, reg));
            result.rows.push_back(std::move(projected));
        }
        return result;
    }

    std::optional<size_t> vector_column;
    // Only the first Vector column counts.
    for (size_t i = 0; i < def.columns.size() && !vector_column; ++i)
        if (def.columns[i].data_type.kind == DataType::Kind::Vector) vector_column = i;
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, def.root_page));
    // With no vector column, rows are not ranked: the first top_k permitted rows in row-id order
    // are returned, and a decode failure here is an error.
    if (!vector_column) {
        for (const LeafCell& cell : cells) {
            if (result.rows.size() >= s.top_k) break;
            if (!permits(cell.row_id)) continue;
            QV_ASSIGN_OR_RETURN(Row row, decode_row_values(cell.payload, names));
            QV_ASSIGN_OR_RETURN(Row projected, project_row(row, items, reg));
            result.rows.push_back(std::move(projected));
        }
        return result;
    }
    std::vector<std::pair<float, Row>> candidates;
    for (const LeafCell& cell : cells) {
        if (!permits(cell.row_id)) continue;
        Result<Row> row = decode_row_values(cell.payload, names);
        // The ranked path skips rows that fail to decode, are too short, or hold no vector (such
        // as Null) in that column.
        if (!row.ok() || *vector_column >= row->values.size()) continue;
        const Value::Vector* v = row->values[*vector_column].if_vector();
        if (!v) continue;
        const float distance = vector_cosine_distance(s.query_vector, *v);
        // Every candidate is projected before sorting, so a projection error ends the search even
        // for rows that would fall outside top_k.
        QV_ASSIGN_OR_RETURN(Row projected, project_row(*row, items, reg));
        candidates.emplace_back(distance, std::move(projected));
    }
    sort_vector_hits(candidates);
    // At most top_k rows, nearest first.
    for (size_t i = 0; i < candidates.size() && i < s.top_k; ++i) result.rows.push_back(std::move(candidates[i].second));
    return result;
}

}  // namespace

void install_vector_search_handlers(Executor& executor) {
    executor.handlers[static_cast<size_t>(Statement::Kind::VectorSearch)] = vector_search;
}

}  // namespace quorvel
