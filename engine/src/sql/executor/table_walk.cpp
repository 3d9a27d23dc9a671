/*
 * Turns each full pass over a table B-tree into a btree_walk callback that gets every record's row
 * id and payload in row-id order. A callback returns true to go on and false to stop the walk
 * (reported as WalkFlow::Stopped), and any error it returns ends the walk and is passed up. Rows
 * go into the context's `out` as they are decoded, so a failure leaves the earlier ones there. Of
 * the six walks, only the temporal one reads a payload as a JSON history record rather than a row
 * record.
 */
#include "sql/executor/table_walk.h"

#include "btree/engine/temporal_record.h"
#include "sql/codec/row_codec.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// With a mask, columns outside it decode as Null; without one, the row is padded with Null up to
// the full column list, as for a column added after the record was written.
Result<Row> decode_for_scan(std::span<const uint8_t> payload, const ColumnList& columns,
                            const std::optional<std::vector<bool>>& mask) {
    if (mask) return decode_row_projected(payload, columns, *mask);
    return decode_row_padded(payload, columns);
}

}  // namespace

Result<WalkFlow> btree_scan_rows(Pager& pager, uint32_t page, ScanRowsContext& ctx) {
    return btree_walk(pager, page, [&](uint64_t, std::span<const uint8_t> payload) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(Row row, decode_for_scan(payload, ctx.columns, ctx.mask));
        ctx.out.push_back(std::move(row));
        return true;
    });
}

Result<WalkFlow> btree_scan_rows_filtered(Pager& pager, uint32_t page, ScanRowsFilteredContext& ctx) {
    return btree_walk(pager, page, [&](uint64_t, std::span<const uint8_t> payload) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(Row row, decode_for_scan(payload, ctx.columns, ctx.mask));
        // Rows that fail the condition are skipped and do not count toward the limit.
        if (ctx.condition && !ctx.condition(row)) return true;
        // If accounting the row against the statement's memory fails, the walk ends before the row
        // is appended.
        if (ctx.held) QV_TRY(ctx.held->add_row(row));
        ctx.out.push_back(std::move(row));
        // A limit of 0 still takes the first matching row before it stops.
        return !(ctx.limit && ctx.out.size() >= *ctx.limit);
    });
}

Result<WalkFlow> btree_scan_rows_keyed(Pager& pager, uint32_t page, ScanRowsKeyedContext& ctx) {
    return btree_walk(pager, page, [&](uint64_t, std::span<const uint8_t> payload) -> Result<bool> {
        // Always decodes with the mask, and drops without an error any row whose key position is
        // out of range or holds anything but an integer: Null, text or a masked-out column.
        QV_ASSIGN_OR_RETURN(Row row, decode_row_projected(payload, ctx.columns, ctx.mask));
        if (ctx.key_position < row.values.size()) {
            if (const int64_t* key = row.values[ctx.key_position].if_integer()) {
                int64_t k = *key;
                ctx.out.emplace_back(k, std::move(row));
            }
        }
        return true;
    });
}

Result<WalkFlow> btree_scan_temporal_rows(Pager& pager, uint32_t page, ScanTemporalContext& ctx) {
    // Names match as the catalog keys tables: by full lower case, so Ärger and ärger are one table.
    const std::string table = unicode::to_lower(ctx.table_name);
    return btree_walk(pager, page, [&](uint64_t, std::span<const uint8_t> payload) -> Result<bool> {
        // Records that are not history records are skipped, but a matching version whose row
        // payload fails to decode ends the walk with that error.
        Result<TemporalRecord> rec = TemporalRecord::from_json(payload);
        if (!rec.ok()) return true;  // not a history record: skipped, not reported
        // The tests show a version is current from valid_from up to, but not including, valid_to.
        if (!rec->current_at(ctx.time) || unicode::to_lower(rec->table_name) != table) return true;
        QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(rec->payload, ctx.columns));
        ctx.out.push_back(std::move(row));
        return true;
    });
}

// Hands the payload through and ignores the row id; the callback's return value decides whether
// the walk continues.
Result<WalkFlow> btree_scan_aggregate(
    Pager& pager, uint32_t page, const std::function<Result<bool>(std::span<const uint8_t>)>& aggregate_scan_row) {
    return btree_walk(pager, page, [&](uint64_t, std::span<const uint8_t> payload) -> Result<bool> {
        return aggregate_scan_row(payload);
    });
}

Result<WalkFlow> btree_scan_memory_entries(
    Pager& pager, uint32_t page,
    const std::function<Result<bool>(uint64_t, std::span<const uint8_t>)>& load_memory_record) {
    // The callback is used as the walk's own leaf action, with row id and payload.
    return btree_walk(pager, page, load_memory_record);
}

}  // namespace quorvel
