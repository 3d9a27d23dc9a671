// ALTER TABLE on the catalog: one table's definition, its indexes' definitions and, for DROP
// COLUMN, its rows.
#include <fmt/format.h>

#include "btree/btree.h"
#include "btree/tree_pages.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/system_tables.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// The part of an index column before its JSON path.
std::string_view column_head(std::string_view column) { return column.substr(0, column.find('.')); }

// Replaces (or, with `changed` absent, deletes) the stored records of the named indexes, under
// their own keys. The header is refreshed by the table rewrite that follows.
Status rewrite_index_records(Pager& pager, const std::vector<std::pair<std::string, std::optional<IndexDef>>>& edits) {
    // With no edits the catalog tree is not scanned at all, so callers can pass an empty list
    // without cost.
    if (edits.empty()) return ok_status();
    // Every catalog record is read, and any index record named in `edits` is changed, wherever it
    // sits in the tree.
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> records, btree_scan(pager, kCatalogRoot));
    for (const LeafCell& cell : records) {
        std::optional<CatalogRecord> rec =
            read_catalog_record(std::string_view(reinterpret_cast<const char*>(cell.payload.data()), cell.payload.size()));
        // Records that do not read as a definition, and table or view records, are skipped.
        const IndexDef* stored = rec ? std::get_if<IndexDef>(&*rec) : nullptr;
        if (stored == nullptr) continue;
        for (const auto& [name, changed] : edits) {
            // The match ignores ASCII case, so an edit for "IA" reaches a stored index named "ia".
            if (!ascii_iequals(stored->name, name)) continue;
            if (changed) {
                // The new definition is written under the cell's existing row id, so the record
                // keeps its key in the catalog tree.
                QV_TRY(btree_insert(pager, kCatalogRoot, cell.row_id, bytes_of(changed->serialize())));
            } else {
                QV_TRY(btree_delete(pager, kCatalogRoot, cell.row_id));
            }
            // Only the first edit naming this record is applied.
            break;
        }
    }
    return ok_status();
}

// Both add_column and rename_column use this text; the tests expect it as "SQL syntax error:
// Column 'A' already exists in table 't'".
EngineError column_exists(std::string_view column, std::string_view table) {
    return EngineError::sql_syntax(fmt::format("Column '{}' already exists in table '{}'", column, table));
}

}  // namespace

// The name check uses column_index, which the tests show folding only ASCII case ("A" clashes with
// "a", "ä" does not clash with "Ä"). The column is appended, and existing rows are not rewritten,
// so they stay shorter than the column list.
Status Catalog::add_column(Pager& pager, std::string_view table, ColumnDef column) {
    TableDef* def = get_table_mut(table);
    if (def == nullptr) return EngineError::table_not_found(std::string(table));
    if (def->column_index(column.name)) return column_exists(column.name, table);
    def->columns.push_back(std::move(column));
    return rewrite_table(pager, table, *def);
}

Status Catalog::rename_table(Pager& pager, std::string_view old_name, std::string_view new_name) {
    version_.renew();
    auto it = tables_.find(catalog_key(old_name));
    if (it == tables_.end()) return EngineError::table_not_found(std::string(old_name));
    std::string new_key = catalog_key(new_name);
    // This runs while the old key is still in `tables_`, so renaming a table to its own name is
    // refused as already existing.
    if (tables_.count(new_key) || views_.count(new_key)) {
        return EngineError::sentence(EngineError::Kind::TableExists,
                                     fmt::format("Table or view '{}' already exists", new_name));
    }
    if (is_engine_table_key(new_key)) return reserved_table_error(new_name);

    // The definition is taken out and erased here, and put back under the new key only after the
    // writes below succeed.
    TableDef def = std::move(it->second);
    tables_.erase(it);
    const std::string old_key = catalog_key(def.name);
    def.name = std::string(new_name);

    // The indexes keep serving the table under its new name.
    std::vector<std::pair<std::string, std::optional<IndexDef>>> edits;
    // Every index whose table key matches the old one is pointed at the new name and queued for a
    // record rewrite. Index "ia", created for "t", and "ib", created for "T", both end up naming
    // "Uu".
    for (auto& [key, index] : indexes_) {
        if (catalog_key(index.table) != old_key) continue;
        index.table = def.name;
        edits.emplace_back(index.name, index);
    }
    // Statistics move with the table, keyed by the new key.
    if (auto s = stats_.find(old_key); s != stats_.end()) {
        TableStats stats = std::move(s->second);
        stats_.erase(s);
        stats_.insert_or_assign(new_key, std::move(stats));
    }
    // Index records are written first; the table rewrite that follows refreshes the header, and
    // the tests see one schema counter step per rename.
    QV_TRY(rewrite_index_records(pager, edits));
    QV_TRY(rewrite_table(pager, old_name, def));
    tables_.insert_or_assign(std::move(new_key), std::move(def));
    return ok_status();
}

// The target name is checked before the source, so renaming "a" to "A" is refused as an existing
// column.
Status Catalog::rename_column(Pager& pager, std::string_view table, std::string_view old_column,
                              std::string_view new_column) {
    TableDef* def = get_table_mut(table);
    if (def == nullptr) return EngineError::table_not_found(std::string(table));
    if (def->column_index(new_column)) return column_exists(new_column, table);
    std::optional<size_t> at = def->column_index(old_column);
    if (!at) return EngineError::column_not_found(std::string(old_column));
    def->columns[*at].name = std::string(new_column);

    const std::string table_key = catalog_key(def->name);
    std::vector<std::pair<std::string, std::optional<IndexDef>>> edits;
    for (auto& [key, index] : indexes_) {
        // Only indexes of this table whose column head (the text before the first '.') equals the
        // old name, ignoring ASCII case, are changed.
        if (catalog_key(index.table) != table_key || !ascii_iequals(column_head(index.column), old_column)) continue;
        // The JSON path suffix is kept: with "a" renamed to "Doc", index column "A.x" becomes
        // "Doc.x", while "b" is left alone.
        index.column = std::string(new_column) + index.column.substr(column_head(index.column).size());
        edits.emplace_back(index.name, index);
    }
    QV_TRY(rewrite_index_records(pager, edits));
    return rewrite_table(pager, table, *def);
}

Status Catalog::drop_column(Pager& pager, std::string_view table, std::string_view column) {
    TableDef* def = get_table_mut(table);
    if (def == nullptr) return EngineError::table_not_found(std::string(table));
    std::optional<size_t> at = def->column_index(column);
    if (!at) return EngineError::column_not_found(std::string(column));
    // The primary-key check comes before the one-column check, so a lone key column reports the
    // PRIMARY KEY message.
    if (def->columns[*at].primary_key) {
        return EngineError::constraint(fmt::format("Cannot drop PRIMARY KEY column '{}' from table '{}'", column, table));
    }
    if (def->columns.size() == 1) {
        return EngineError::constraint(
            fmt::format("Cannot drop column '{}': table must have at least one column", column));
    }
    // The column count before the erase; rows shorter than this are padded to it before the
    // dropped slot is removed.
    const size_t old_count = def->columns.size();
    def->columns.erase(def->columns.begin() + static_cast<ptrdiff_t>(*at));

    // Indexes over the dropped column would find no value any more.
    const std::string table_key = catalog_key(def->name);
    std::vector<std::pair<std::string, std::optional<IndexDef>>> edits;
    // Index trees on the dropped column have their pages released, their records queued for
    // deletion, and their entries erased through the returned iterator.
    for (auto it = indexes_.begin(); it != indexes_.end();) {
        if (catalog_key(it->second.table) == table_key && ascii_iequals(column_head(it->second.column), column)) {
            QV_TRY(btree_release_tree(pager, it->second.root_page));
            edits.emplace_back(it->second.name, std::nullopt);
            it = indexes_.erase(it);
        } else {
            ++it;
        }
    }

    // Every stored row is rewritten without the dropped column's value.
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, def->root_page));
    std::vector<Value> values;
    std::vector<uint8_t> record;
    for (const LeafCell& cell : cells) {
        // A row that fails to decode is kept byte for byte; the test's raw {9, 9} row still reads
        // as "undecodable".
        if (!decode_row(cell.payload, nullptr, values).ok()) continue;  // left as it is
        // Example: with 3 old columns, row [2] becomes [2, Null, Null], and erasing slot 1 leaves
        // [2, Null].
        if (values.size() < old_count) values.resize(old_count);
        values.erase(values.begin() + static_cast<ptrdiff_t>(*at));
        QV_TRY(encode_row(values, record));
        // The row is put back under its own row id.
        QV_TRY(btree_insert(pager, def->root_page, cell.row_id, record));
    }
    // Index records are deleted after the rows, and the table record comes last.
    QV_TRY(rewrite_index_records(pager, edits));
    return rewrite_table(pager, table, *def);
}

}  // namespace quorvel
