/*
 * Creates the engine's own tables on demand, gives their column layouts, refuses user statements
 * that name them, and fingerprints a table's contents. ensure_system_table checks the catalog
 * first. Only when the name is missing does make_table allocate a root page, format it as an empty
 * table leaf, write it, and register the TableDef. Registration goes through a callback that picks
 * the engine-only catalog entry for reserved names. refuse_engine_table_use pulls at most two
 * table names from a statement and checks each against the reserved list.
 */
#include "sql/executor/system_tables.h"

#include <string>
#include <type_traits>
#include <variant>

#include "btree/btree.h"
#include "btree/page.h"
#include "pager/pager.h"
#include "platform/crc32.h"
#include "sql/catalog/catalog.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// The fourth ColumnDef field is always false here; only the name, type and primary-key flag vary.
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
    // The root is formatted and written before the catalog records it, so a registered table never
    // points at an unformatted page.
    QV_ASSIGN_OR_RETURN(uint32_t root, pager.allocate_page());
    PageImage page(pager.page_size(), 0);
    QV_TRY(init_table_leaf_page(page, root));
    QV_TRY(pager.write_page(root, page));
    TableDef def;
    def.name = std::string(name);
    def.root_page = root;
    def.columns = std::move(columns);
    // Row ids start at 1 for a freshly made table.
    def.next_row_id = 1;
    def.system_versioning = false;
    QV_TRY(create(std::move(def)));
    return root;
}

}  // namespace

Result<uint32_t> ensure_system_table(Catalog& catalog, Pager& pager, std::string_view name,
                                     std::vector<ColumnDef> columns) {
    // Because the lookup comes first, repeated calls return the same root and allocate nothing.
    if (const TableDef* existing = catalog.get_table(name)) return existing->root_page;
    return make_table(pager, name, std::move(columns), [&](TableDef def) {
        // The engine's own names pass the reservation that keeps them from statements.
        if (is_engine_table_key(unicode::to_lower(def.name))) return catalog.create_engine_table(pager, std::move(def));
        // Other names, including "__sys_" names outside kEngineTables, go through the ordinary
        // create_table checks.
        return catalog.create_table(pager, std::move(def));
    });
}

Result<uint32_t> ensure_memory_table(Catalog& catalog, Pager& pager) {
    return ensure_system_table(catalog, pager, kMemoryTable, graph_record_columns());
}

namespace {

// The stored table a name stands for is one of the engine's. Their names all begin "__sys_",
// which no other letters fold to, so other names need no catalog lookup.
bool names_engine_table(const Catalog& catalog, std::string_view name) {
    // The prefix test ignores ASCII case, so "__SYS_memory" still reaches the catalog lookup.
    // Names without the prefix in any case return false with no lookup.
    if (!ascii_istarts_with(name, kSystemTablePrefix)) return false;
    const TableDef* def = catalog.get_table(name);
    return def && is_engine_table_key(unicode::to_lower(def->name));
}

}  // namespace

Status refuse_engine_table_use(const Catalog& catalog, const Statement& statement) {
    // Slot 0 holds the FROM table or target, and slot 1 the JOIN table. Empty slots are skipped,
    // and statement kinds not listed leave both empty and pass.
    std::string_view names[2];
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, stmt::Select>) {
                // A FROM subquery leaves slot 0 empty; its inner statement is not looked at here.
                if (!node.from_subquery) names[0] = node.table;
                if (node.join) names[1] = node.join->table;
            } else if constexpr (std::is_same_v<T, stmt::Insert> || std::is_same_v<T, stmt::InsertMany> ||
                                 std::is_same_v<T, stmt::Update> || std::is_same_v<T, stmt::Delete> ||
                                 std::is_same_v<T, stmt::VectorSearch> || std::is_same_v<T, stmt::CreateIndex> ||
                                 std::is_same_v<T, stmt::DropTable> || std::is_same_v<T, stmt::AlterTableAddColumn> ||
                                 std::is_same_v<T, stmt::AlterTableRenameTable> ||
                                 std::is_same_v<T, stmt::AlterTableRenameColumn> ||
                                 std::is_same_v<T, stmt::AlterTableDropColumn>) {
                names[0] = node.table;
            } else if constexpr (std::is_same_v<T, stmt::Analyze>) {
                if (node.table) names[0] = *node.table;
            }
        },
        statement.node);
    for (std::string_view name : names)
        if (!name.empty() && names_engine_table(catalog, name)) return reserved_table_error(name);
    return ok_status();
}

Result<uint32_t> table_fingerprint(const Catalog& catalog, Pager& pager, std::string_view table) {
    const TableDef* def = catalog.get_table(table);
    if (!def) return EngineError::table_not_found(std::string(table));
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, def->root_page));
    uint32_t crc = 0;
    for (const LeafCell& cell : cells) {
        uint8_t key[8];
        // The row id goes in little-endian order: row id 258 gives bytes 02 01 00 00 00 00 00 00.
        for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(cell.row_id >> (8 * i));
        crc = platform::crc32_update(crc, key, sizeof key);
        // One running CRC chains each cell's key and payload, so both row order and content change
        // the result.
        crc = platform::crc32_update(crc, cell.payload.data(), cell.payload.size());
    }
    return crc;
}

}  // namespace quorvel
