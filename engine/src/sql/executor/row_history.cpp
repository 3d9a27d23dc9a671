/*
 * Keeps row history in the time-travel system table: each version is a JSON record stored under
 * the history table's own row id, appended open and later closed by rewriting its valid_to.
 * Closing one row and closing a whole table both go through close_versions, which scans the entire
 * history tree and matches table names by catalog key. The clock helpers find the largest stored
 * second, so an executor's first reading starts no lower than any bound already stored. Callers
 * take each reading with next_history_timestamp and pass it on as valid_from or valid_to.
 */
#include "sql/executor/row_history.h"

#include <algorithm>
#include <optional>
#include <string>

#include "btree/btree.h"
#include "platform/platform.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/system_tables.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Rewrites the open versions of (table, row id), or of the whole table when row_id is none,
// with valid_to; only the first when a row id is given.
Status close_versions(Catalog& catalog, Pager& pager, std::string_view table, std::optional<uint64_t> row_id,
                      uint64_t valid_to) {
    // System tables never receive records, so there is nothing to close.
    if (is_system_table_name(table)) return ok_status();
    const TableDef* history = catalog.get_table(kTimeTravelTable);
    // Closing never creates the history table; if it is missing, no version was ever opened.
    if (history == nullptr) return ok_status();
    const uint32_t root = history->root_page;
    // Stored names are matched as catalog keys, so a table written in another case is the same.
    const std::string key = catalog_key(table);
    // Records are keyed by their own id, not by table or row, so every record of every table is
    // read on each close.
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, root));
    for (const LeafCell& cell : cells) {
        Result<TemporalRecord> rec = TemporalRecord::from_json(cell.payload);
        // Records that fail to parse are left as they are instead of failing the statement, and
        // closed records are skipped, so a version is closed at most once.
        if (!rec.ok() || !rec->is_open()) continue;
        if (row_id && rec->row_id != *row_id) continue;
        if (catalog_key(rec->table_name) != key) continue;
        rec->valid_to = valid_to;
        std::string json;
        rec->to_json(json);
        // Writing under the cell's existing row id replaces that record, so the record keeps its
        // id and the record count does not change.
        QV_TRY(btree_insert(pager, root, cell.row_id, bytes_of(json)));
        // With a row id, only the first open match is closed; with none, every open version of the
        // table is.
        if (row_id) break;
    }
    return ok_status();
}

}  // namespace

// Integer division truncates to whole seconds, e.g. 1999 ms gives 1.
uint64_t history_clock_seconds() { return platform::default_platform().unix_time_millis() / 1000; }

Status append_temporal_record(Catalog& catalog, Pager& pager, std::string_view table, uint64_t row_id,
                              std::span<const uint8_t> payload, uint64_t valid_from, uint64_t valid_to) {
    if (is_system_table_name(table)) return ok_status();
    // The history table is created lazily, by the first version appended.
    QV_ASSIGN_OR_RETURN(uint32_t root, ensure_system_table(catalog, pager, kTimeTravelTable, time_travel_columns()));
    TemporalRecord rec;
    QV_ASSIGN_OR_RETURN(rec.id, catalog.take_row_id(kTimeTravelTable));
    rec.table_name = std::string(table);
    rec.row_id = row_id;
    rec.valid_from = valid_from;
    rec.valid_to = valid_to;
    rec.payload.assign(payload.begin(), payload.end());
    std::string json;
    // Every payload byte prints as at most three digits plus a comma in the JSON array, hence four
    // per byte; 128 leaves room for the other fields.
    json.reserve(128 + payload.size() * 4);
    rec.to_json(json);
    return btree_insert(pager, root, rec.id, bytes_of(json));
}

Status close_temporal_version(Catalog& catalog, Pager& pager, std::string_view table, uint64_t row_id,
                              uint64_t valid_to) {
    return close_versions(catalog, pager, table, row_id, valid_to);
}

Status close_table_history(Catalog& catalog, Pager& pager, std::string_view table, uint64_t valid_to) {
    return close_versions(catalog, pager, table, std::nullopt, valid_to);
}

Result<uint64_t> latest_history_second(const Catalog& catalog, Pager& pager) {
    const TableDef* history = catalog.get_table(kTimeTravelTable);
    if (history == nullptr) return uint64_t{0};
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, history->root_page));
    uint64_t latest = 0;
    for (const LeafCell& cell : cells) {
        Result<TemporalRecord> rec = TemporalRecord::from_json(cell.payload);
        if (!rec.ok()) continue;
        latest = std::max(latest, rec->valid_from);
        // An open record's valid_to is the open marker, the largest uint64, so only closed bounds
        // count. For records 5–7 closed, 6 open and 7 open, the result is 7.
        if (!rec->is_open()) latest = std::max(latest, rec->valid_to);
    }
    return latest;
}

void catch_up_history_clock(uint64_t& last, const Catalog& catalog, Pager& pager) {
    // Only the first reading catches up; after it, next_history_timestamp alone keeps readings
    // increasing.
    if (last != 0) return;
    Result<uint64_t> latest = latest_history_second(catalog, pager);
    // On a failed scan, last stays 0, so a later call tries again.
    if (latest.ok()) last = *latest;
}

}  // namespace quorvel
