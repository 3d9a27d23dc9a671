#include "sql/executor/system_tables.h"

#include <string>

#include "btree/btree.h"
#include "btree/page.h"
#include "pager/pager.h"
#include "platform/crc32.h"
#include "sql/catalog/catalog.h"

namespace quorvel {

namespace {

ColumnDef column(const char* name, DataType type, bool primary_key = false) {
    return ColumnDef{name, type, primary_key, false};
}

}  // namespace

std::vector<ColumnDef> time_travel_columns() {
    return {column("id", DataType::integer(), true), column("payload", DataType::blob())};
}

std::vector<ColumnDef> graph_record_columns() {
    return {column("id", DataType::integer(), true), column("payload", DataType::text())};
}

std::vector<ColumnDef> vector_snapshot_columns() {
    return {column("id", DataType::integer(), true), column("table_name", DataType::text()),
            column("snapshot", DataType::blob())};
}

namespace {

// Formats an empty table tree and registers it through `create` (the catalog's own check).
template <typename Create>
Result<uint32_t> make_table(Pager& pager, std::string_view name, std::vector<ColumnDef> columns, Create&& create) {
    QV_ASSIGN_OR_RETURN(uint32_t root, pager.allocate_page());
    PageImage page(pager.page_size(), 0);
    QV_TRY(init_table_leaf_page(page, root));
    QV_TRY(pager.write_page(root, page));
    TableDef def;
    def.name = std::string(name);
    def.root_page = root;
    def.columns = std::move(columns);
    def.next_row_id = 1;
    def.system_versioning = false;
    QV_TRY(create(std::move(def)));
    return root;
}

}  // namespace

Result<uint32_t> ensure_system_table(Catalog& catalog, Pager& pager, std::string_view name,
                                     std::vector<ColumnDef> columns) {
    if (const TableDef* existing = catalog.get_table(name)) return existing->root_page;
    return make_table(pager, name, std::move(columns),
                      [&](TableDef def) { return catalog.create_table(pager, std::move(def)); });
}

Result<uint32_t> ensure_memory_table(Catalog& catalog, Pager& pager) {
    if (const TableDef* existing = catalog.get_table(kMemoryTable)) return existing->root_page;
    return make_table(pager, kMemoryTable, graph_record_columns(),
                      [&](TableDef def) { return catalog.create_memory_table(pager, std::move(def)); });
}

Result<uint32_t> table_fingerprint(const Catalog& catalog, Pager& pager, std::string_view table) {
    const TableDef* def = catalog.get_table(table);
    if (!def) return EngineError::table_not_found(std::string(table));
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, def->root_page));
    uint32_t crc = 0;
    for (const LeafCell& cell : cells) {
        uint8_t key[8];
        for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(cell.row_id >> (8 * i));
        crc = platform::crc32_update(crc, key, sizeof key);
        crc = platform::crc32_update(crc, cell.payload.data(), cell.payload.size());
    }
    return crc;
}

}  // namespace quorvel
