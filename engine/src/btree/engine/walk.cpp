/*
 * Visits every leaf cell of a table B-tree in key order, depth first, calling a visitor with the
 * row id and the full payload. Payloads with an overflow chain are joined first. A visitor
 * returning false stops the walk, and WalkFlow::Stopped travels back up unchanged. Errors from
 * reads, page checks or the visitor end the walk the same way. The page budget starts at the
 * database's page count, so a cycle of child links is reported as corruption instead of looping.
 * The scan functions are thin visitors over btree_walk that decode, filter or hand on payloads.
 */
#include "btree/engine/walk.h"

#include <fmt/format.h>

#include "btree/btree.h"
#include "btree/engine/temporal_record.h"
#include "btree/overflow.h"
#include "pager/pager.h"
#include "sql/codec/row_codec.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

struct WalkState {
    Pager& pager;
    const RecordVisitor& visit;
    uint32_t budget;  // pages a walk may still visit: a real tree holds each page once
    // A payload span that points here is only valid during that visit. The next cell with a chain
    // overwrites it, so visitors that keep payloads must copy them.
    std::vector<uint8_t> joined;  // reused buffer for payloads with a chain
};

// Declared ahead because walk_interior and walk_page call each other.
Result<WalkFlow> walk_page(WalkState& st, uint32_t page, uint32_t depth);

Result<WalkFlow> walk_interior(WalkState& st, uint32_t page, std::span<const uint8_t> image, const PageHeader& h,
                               uint32_t depth) {
    // Children are walked in cell order and the right child last, which keeps row ids ascending
    // across the walk.
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        QV_ASSIGN_OR_RETURN(InteriorCell c, read_interior_cell(image, page, h, i));
        QV_ASSIGN_OR_RETURN(WalkFlow f, walk_page(st, c.child, depth + 1));
        if (f == WalkFlow::Stopped) return f;
    }
    // The right child's result is returned as it is. A header without a right child ends the page
    // as Completed.
    if (std::optional<uint32_t> right = right_child_of(h)) return walk_page(st, *right, depth + 1);
    return WalkFlow::Completed;
}

Result<WalkFlow> walk_leaf(WalkState& st, uint32_t page, std::span<const uint8_t> image, const PageHeader& h) {
    for (uint16_t i = 0; i < h.num_cells; ++i) {
        QV_ASSIGN_OR_RETURN(LeafCellRef c, read_leaf_cell_ref(image, page, h, i));
        // Without a chain the payload points straight into this page's copied image.
        std::span<const uint8_t> payload = c.local;
        if (c.overflow_page != 0) {
            // The local part comes first and the chain's bytes are appended after it.
            st.joined.assign(c.local.begin(), c.local.end());
            QV_TRY(append_overflow_chain(st.pager, c.overflow_page, st.joined));
            payload = st.joined;
        }
        QV_ASSIGN_OR_RETURN(bool go_on, st.visit(c.row_id, payload));
        if (!go_on) return WalkFlow::Stopped;
    }
    return WalkFlow::Completed;
}

Result<WalkFlow> walk_page(WalkState& st, uint32_t page, uint32_t depth) {
    // The depth check comes before the budget is spent, so an overly deep tree is reported as
    // such.
    QV_TRY(check_btree_depth(st.pager, depth, page));
    if (st.budget == 0) {
        return EngineError::corrupted(
            fmt::format("B-tree walk visits more pages than the database holds at page {}", page));
    }
    --st.budget;
    // A copy: leaf actions and chain reads go back to the pager, which may evict the cached image.
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> image, st.pager.read_page(page));
    QV_ASSIGN_OR_RETURN(PageHeader h, read_page_header(image, page));
    // Only table interior and leaf pages can be walked. Any other type means the tree is corrupt.
    switch (h.page_type) {
        case PageType::TableInterior: return walk_interior(st, page, image, h, depth);
        case PageType::TableLeaf: return walk_leaf(st, page, image, h);
        default:
            return EngineError::corrupted(
                fmt::format("Invalid page type during scan: {}", page_type_name(h.page_type)));
    }
}

Result<Row> decode_for_scan(std::span<const uint8_t> payload, const ColumnList& columns,
                            const std::optional<std::vector<bool>>& mask) {
    // With a column mask, the projected decoder is used. Without one, the row is decoded with
    // padding.
    if (mask) return decode_row_projected(payload, columns, *mask);
    return decode_row_padded(payload, columns);
}

}  // namespace

Result<WalkFlow> btree_walk(Pager& pager, uint32_t page, const RecordVisitor& visit) {
    // Every call gets a fresh budget and an empty join buffer.
    WalkState st{pager, visit, pager.page_count(), {}};
    return walk_page(st, page, 0);
}

Result<WalkFlow> btree_collect_cells(Pager& pager, uint32_t page, std::vector<LeafCell>& out) {
    return btree_walk(pager, page, [&](uint64_t row_id, std::span<const uint8_t> payload) -> Result<bool> {
        // The payload is copied out of the shared buffer. The overflow page is left empty because
        // the chain is already joined in.
        out.push_back(LeafCell{row_id, std::vector<uint8_t>(payload.begin(), payload.end()), std::nullopt});
        return true;
    });
}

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
        // Without a condition every row matches. Rows that fail are skipped but the walk
        // continues.
        if (ctx.condition && !ctx.condition(row)) return true;
        ctx.out.push_back(std::move(row));
        // A limit of 0 still takes the first matching row before it stops.
        return !(ctx.limit && ctx.out.size() >= *ctx.limit);
    });
}

Result<WalkFlow> btree_scan_rows_keyed(Pager& pager, uint32_t page, ScanRowsKeyedContext& ctx) {
    return btree_walk(pager, page, [&](uint64_t, std::span<const uint8_t> payload) -> Result<bool> {
        QV_ASSIGN_OR_RETURN(Row row, decode_row_projected(payload, ctx.columns, ctx.mask));
        // A row whose key column is missing or not an integer is left out without any error.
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
        Result<TemporalRecord> rec = TemporalRecord::from_json(payload);
        if (!rec.ok()) return true;  // not a history record: skipped, not reported
        // Example: a version with valid_from 5 and valid_to 18 is returned for times 5 through 17.
        // Records for other tables are skipped.
        if (!rec->current_at(ctx.time) || unicode::to_lower(rec->table_name) != table) return true;
        // A history record whose row does not decode ends the walk with that error.
        QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(rec->payload, ctx.columns));
        ctx.out.push_back(std::move(row));
        return true;
    });
}

Result<WalkFlow> btree_scan_aggregate(
    Pager& pager, uint32_t page, const std::function<Result<bool>(std::span<const uint8_t>)>& aggregate_scan_row) {
    return btree_walk(pager, page, [&](uint64_t, std::span<const uint8_t> payload) -> Result<bool> {
        // The callback gets only the payload. Its true or false answer decides whether the walk
        // goes on.
        return aggregate_scan_row(payload);
    });
}

Result<WalkFlow> btree_scan_memory_entries(
    Pager& pager, uint32_t page,
    const std::function<Result<bool>(uint64_t, std::span<const uint8_t>)>& load_memory_record) {
    // The callback is used as the visitor directly, with the row id and the joined payload.
    return btree_walk(pager, page, load_memory_record);
}

}  // namespace quorvel
