// Handlers of CREATE/DROP TABLE, INDEX and VIEW and the ALTER TABLE forms.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "btree/btree.h"
#include "btree/page.h"
#include "btree/tree_pages.h"
#include "pager/pager.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/executor.h"
#include "sql/executor/index_build.h"
#include "sql/executor/index_postings.h"
#include "sql/executor/row_changes.h"
#include "sql/executor/row_history.h"
#include "sql/executor/state_hooks.h"
#include "sql/executor/system_tables.h"
#include "vector/hnsw/hnsw_index.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Writes an empty table leaf, so the new tree can be scanned before any insert. New tables and new
// indexes both start from one.
Result<uint32_t> fresh_root_page(Pager& pager) {
    QV_ASSIGN_OR_RETURN(uint32_t root, pager.allocate_page());
    PageImage page(pager.page_size(), 0);
    QV_TRY(init_table_leaf_page(page, root));
    QV_TRY(pager.write_page(root, page));
    return root;
}

// Reports the count of affected objects: 0 when IF [NOT] EXISTS turned the statement into a no-op,
// 1 otherwise.
StatementResult count(uint64_t n) { return StatementResult{n, {}}; }

// Columns are found by name ignoring ASCII case (TableDef::column_index), so two names equal that
// way would make the second column unreachable: its values would read as the first one's.
Status refuse_duplicate_columns(const std::vector<ColumnDef>& columns) {
    std::unordered_set<std::string> seen;
    for (const ColumnDef& c : columns) {
        std::string key(c.name);
        // Folding is ASCII-only, like column_index, so "Name" and "NAME" collide.
        for (char& ch : key) ch = ascii_lower(ch);
        if (!seen.insert(std::move(key)).second) {
            return EngineError::sql_syntax(fmt::format("Duplicate column name: {}", c.name));
        }
    }
    return ok_status();
}

Result<StatementResult> create_table(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::CreateTable>(s.node);
    // This runs before the existence check, so a duplicate column list fails even under IF NOT
    // EXISTS on an existing table.
    QV_TRY(refuse_duplicate_columns(st.columns));
    if (ex.catalog.has_table(st.name)) {
        if (st.if_not_exists) return count(0);
        return EngineError::table_exists(st.name);
    }
    TableDef def;
    def.name = st.name;
    QV_ASSIGN_OR_RETURN(def.root_page, fresh_root_page(pager));
    def.columns = std::move(st.columns);
    // The executor-wide flag turns versioning on for every new table.
    def.system_versioning = st.system_versioning || ex.versioning_all_tables;
    for (const ColumnDef& c : def.columns) {
        // Only the first vector column gets an HNSW index, with its declared dimensions and the
        // cosine metric, because the loop breaks after it. The index is keyed by catalog key.
        if (c.data_type.kind == DataType::Kind::Vector) {
            ex.vector_indexes[catalog_key(def.name)] =
                std::make_shared<HnswIndex>(HnswIndex::create(c.data_type.dimensions, DistanceMetric::Cosine));
            ex.vector_changes.insert(catalog_key(def.name));
            break;
        }
    }
    QV_TRY(ex.catalog.create_table(pager, std::move(def)));
    return count(1);
}

Result<StatementResult> create_index(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::CreateIndex>(s.node);
    if (ex.catalog.has_index(st.name)) {
        if (st.if_not_exists) return count(0);
        // A clashing index name is reported with the TableExists kind.
        return EngineError::sentence(EngineError::Kind::TableExists, fmt::format("Index '{}' already exists", st.name));
    }
    const TableDef* found = ex.catalog.get_table(st.table);
    if (found == nullptr) return EngineError::table_not_found(st.table);
    const TableDef def = *found;
    // A column such as "meta.author" is accepted when the part before the first dot names a
    // column; otherwise the whole string must name one.
    const size_t dot = st.column.find('.');
    if (!(dot != std::string::npos && def.column_index(std::string_view(st.column).substr(0, dot))) &&
        !def.column_index(st.column)) {
        return EngineError::corrupted(
            fmt::format("Column '{}' not found in table '{}' for index '{}'", st.column, st.table, st.name));
    }
    QV_ASSIGN_OR_RETURN(uint32_t root, fresh_root_page(pager));

    // The buckets go in in key order from rows sorted by key (in runs on disk past the budget),
    // so each index page is written once, however large the table.
    IndexBuildOptions options;
    const uint64_t limit = ex.statement_memory.limit();
    // A limit of 0 leaves the default budget as it is; any other limit wins when it is smaller.
    if (limit != 0) options.memory_budget = std::min(options.memory_budget, limit);
    // Runs hold the column's values in the clear: an encrypted database keeps them in memory.
    if (pager.has_local_file() && !pager.credentials()) options.spill_beside = pager.path();
    options.platform = &pager.platform();
    QV_TRY(fill_index_in_key_order(pager, def, st.column, root, options));
    // The index is registered only after its tree is filled, so a failed build adds no catalog
    // entry.
    QV_TRY(ex.catalog.create_index(pager, IndexDef{st.name, st.table, st.column, root, false}));
    return count(1);
}

Result<StatementResult> drop_table(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::DropTable>(s.node);
    const TableDef* found = ex.catalog.get_table(st.table);
    if (found == nullptr) {
        if (st.if_exists) return count(0);
        return EngineError::table_not_found(st.table);
    }
    // The definition is copied because def.name is still used after the catalog drops the table.
    const TableDef def = *found;
    // The table's pages are released first, then each index's tree and catalog entry.
    QV_TRY(btree_release_tree(pager, def.root_page));
    for (const IndexDef& index : indexes_of_table(ex.catalog, def.name)) {
        QV_TRY(btree_release_tree(pager, index.root_page));
        QV_TRY(ex.catalog.drop_index(pager, index.name));
    }
    // The table's versions end now; a later table of that name starts a history of its own.
    catch_up_history_clock(ex.last_history_timestamp, ex.catalog, pager);
    const uint64_t reading = next_history_timestamp(ex.last_history_timestamp, history_clock_seconds());
    // History is matched by name, so it is closed under the table's name before the catalog
    // forgets it.
    QV_TRY(close_table_history(ex.catalog, pager, def.name, reading));
    QV_TRY(ex.catalog.drop_table(pager, def.name));
    // The table's vector-index snapshot (a large record) would only ever be skipped as stale.
    if (const TableDef* snapshots = ex.catalog.get_table(kVectorSnapshotsTable)) {
        // The snapshots table may not exist; when it does, the table's record is removed by
        // vector_snapshot_key.
        QV_TRY(btree_delete(pager, snapshots->root_page, vector_snapshot_key(def.name)));
    }
    ex.vector_indexes.erase(catalog_key(def.name));
    return count(1);
}

Result<StatementResult> drop_index(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::DropIndex>(s.node);
    const IndexDef* found = ex.catalog.get_index(st.name);
    if (found == nullptr) {
        if (st.if_exists) return count(0);
        // A missing index is reported with the TableNotFound kind.
        return EngineError::sentence(EngineError::Kind::TableNotFound, fmt::format("Index '{}' not found", st.name));
    }
    QV_TRY(btree_release_tree(pager, found->root_page));
    QV_TRY(ex.catalog.drop_index(pager, st.name));
    return count(1);
}

Result<StatementResult> create_view(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::CreateView>(s.node);
    if (ex.catalog.has_view(st.name)) {
        if (st.if_not_exists) return count(0);
        return EngineError::sentence(EngineError::Kind::TableExists, fmt::format("View '{}' already exists", st.name));
    }
    // A view may not share a table's name. IF NOT EXISTS covers only an existing view, so a clash
    // with a table always errors.
    if (ex.catalog.has_table(st.name)) {
        return EngineError::sentence(EngineError::Kind::TableExists,
                                     fmt::format("Table with name '{}' already exists", st.name));
    }
    QV_TRY(ex.catalog.create_view(pager, ViewDef{st.name, std::move(st.query_sql)}));
    return count(1);
}

Result<StatementResult> drop_view(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::DropView>(s.node);
    // drop_view reports whether a view existed, so no separate lookup is needed.
    QV_ASSIGN_OR_RETURN(bool dropped, ex.catalog.drop_view(pager, st.name));
    if (dropped) return count(1);
    if (st.if_exists) return count(0);
    return EngineError::sentence(EngineError::Kind::TableNotFound, fmt::format("View '{}' not found", st.name));
}

Result<StatementResult> add_column(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::AlterTableAddColumn>(s.node);
    QV_TRY(ex.catalog.add_column(pager, st.table, std::move(st.column)));
    return count(1);
}

Result<StatementResult> rename_table(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::AlterTableRenameTable>(s.node);
    // The catalog is renamed first; if that fails, the vector-index map stays untouched.
    QV_TRY(ex.catalog.rename_table(pager, st.table, st.new_name));
    // The vector index follows the table, so snapshots and lookups find it by the new name.
    auto it = ex.vector_indexes.find(catalog_key(st.table));
    if (it != ex.vector_indexes.end()) {
        // The index is moved out before erase destroys the entry, so the same HNSW object lives on
        // under the new key.
        std::shared_ptr<HnswIndex> index = std::move(it->second);
        ex.vector_indexes.erase(it);
        ex.vector_indexes[catalog_key(st.new_name)] = std::move(index);
        ex.vector_changes.insert(catalog_key(st.new_name));
    }
    return count(1);
}

Result<StatementResult> rename_column(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::AlterTableRenameColumn>(s.node);
    QV_TRY(ex.catalog.rename_column(pager, st.table, st.old_name, st.new_name));
    return count(1);
}

Result<StatementResult> drop_column(Executor& ex, Pager& pager, Statement s) {
    auto& st = std::get<Statement::AlterTableDropColumn>(s.node);
    const TableDef* before = ex.catalog.get_table(st.table);
    std::optional<size_t> vector_column;
    if (before) {
        // The first vector column's position is taken before the drop, while the column still
        // exists. For columns (id, emb VECTOR, note), dropping "emb" matches position 1 and
        // triggers a rebuild; dropping "note" does not.
        for (size_t i = 0; i < before->columns.size() && !vector_column; ++i) {
            if (before->columns[i].data_type.kind == DataType::Kind::Vector) vector_column = i;
        }
    }
    const bool drops_vector_column =
        before && vector_column && before->column_index(st.column) == vector_column;
    QV_TRY(ex.catalog.drop_column(pager, st.table, st.column));
    // The rebuild reads the table as already altered.
    if (drops_vector_column) QV_TRY(rebuild_vector_index(ex.catalog, ex.vector_indexes, pager, st.table));
    ex.vector_changes.insert(catalog_key(st.table));  // the rows were rewritten
    return count(1);
}

}  // namespace

// Fills the executor's handler table, indexed by Statement::Kind, with the schema statement
// handlers; each handler receives its statement by value.
void install_schema_handlers(Executor& executor) {
    // Setting the same kind again replaces the handler stored earlier.
    auto set = [&](Statement::Kind k, StatementHandler h) { executor.handlers[static_cast<size_t>(k)] = std::move(h); };
    set(Statement::Kind::CreateTable, create_table);
    set(Statement::Kind::CreateIndex, create_index);
    set(Statement::Kind::DropTable, drop_table);
    set(Statement::Kind::DropIndex, drop_index);
    set(Statement::Kind::CreateView, create_view);
    set(Statement::Kind::DropView, drop_view);
    set(Statement::Kind::AlterTableAddColumn, add_column);
    set(Statement::Kind::AlterTableRenameTable, rename_table);
    set(Statement::Kind::AlterTableRenameColumn, rename_column);
    set(Statement::Kind::AlterTableDropColumn, drop_column);
}

}  // namespace quorvel
