// Handlers of VACUUM (and VACUUM INTO), ANALYZE and PRAGMA. None runs in a statement savepoint.
#include <string>
#include <unordered_set>
#include <vector>

#include "btree/btree.h"
#include "btree/page.h"
#include "pager/pager.h"
#include "pager/vacuum.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/catalog_pages.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/executor.h"
#include "sql/executor/planner.h"
#include "sql/executor/state_hooks.h"
#include "traits/text.h"
#include "traits/value.h"
#include "unicode/unicode.h"
#include "vector/hnsw/hnsw_index.h"

namespace quorvel {

namespace {

// Folds the log into the file and drops tombstoned nodes from the vector indexes; the count is
// the pages the checkpoint copied.
Result<StatementResult> vacuum(Executor& executor, Pager& pager, Statement statement) {
    auto& node = std::get<Statement::Vacuum>(statement.node);
    if (node.into) {
        // The copy keeps the live trees' pages alone, so free pages and dropped trees stay behind.
        QV_TRY(ensure_exportable(pager));
        QV_ASSIGN_OR_RETURN(std::optional<PagePlan> plan, compact_copy_plan(pager));
        QV_ASSIGN_OR_RETURN(uint32_t written, vacuum_into(pager, *node.into, plan ? &*plan : nullptr));
        return StatementResult{written, {}};
    }
    QV_ASSIGN_OR_RETURN(uint64_t copied, pager.checkpoint());
    for (auto& [name, index] : executor.vector_indexes) {
        // A failed rebuild leaves that index as it was; the others still get theirs.
        if (index && !index->tombstones().empty() && index->rebuild().ok()) executor.vector_changes.insert(name);
    }
    // Snapshots are a cache of the indexes, so a failed save costs only a slower next open.
    (void)pager.atomically([&] { return save_vector_snapshots(executor, pager); });
    // An in-memory database's log is folded into its cache, which copies nothing to a file.
    return StatementResult{pager.has_local_file() ? copied : 0, {}};
}

// Distinct values are told apart by kind and printed form, so Integer 5 and Real 5.0 are two.
std::string distinct_key(const Value& v) {
    std::string key(1, static_cast<char>(v.kind()));
    append_display_value(key, v);
    return key;
}

Result<StatementResult> analyze(Executor& executor, Pager& pager, Statement statement) {
    auto& node = std::get<Statement::Analyze>(statement.node);
    std::vector<std::string> names;
    if (node.table) {
        names.push_back(*node.table);
    } else {
        for (const TableDef& def : executor.catalog.all_tables()) names.push_back(def.name);
    }

    uint64_t analysed = 0;
    for (const std::string& name : names) {
        const TableDef* def = executor.catalog.get_table(name);
        if (!def) continue;
        QV_ASSIGN_OR_RETURN(std::vector<LeafCell> records, btree_scan(pager, def->root_page));

        std::vector<std::string> column_names;
        for (const ColumnDef& c : def->columns) column_names.push_back(c.name);
        std::vector<std::unordered_set<std::string>> distinct(column_names.size());
        std::vector<uint64_t> nulls(column_names.size(), 0);
        uint64_t bytes = 0;
        for (const LeafCell& record : records) {
            bytes += record.payload.size();
            Result<Row> row = decode_row_values(record.payload, column_names);
            if (!row.ok()) continue;
            for (size_t i = 0; i < column_names.size(); ++i) {
                const std::optional<Value> v = row.value().resolve(column_names[i]);
                if (!v) continue;
                if (v->is_null()) {
                    ++nulls[i];
                } else {
                    distinct[i].insert(distinct_key(*v));
                }
            }
        }
        const uint64_t pages = std::max<uint64_t>(bytes / pager.page_size(), 1);
        TableStats stats = new_table_stats(name, records.size(), pages);
        for (size_t i = 0; i < column_names.size(); ++i) {
            stats.distinct_counts[column_names[i]] = distinct[i].size();
            stats.null_counts[column_names[i]] = nulls[i];
        }
        executor.catalog.set_table_stats(name, std::move(stats));
        ++analysed;
    }
    return StatementResult{analysed, {}};
}

Result<StatementResult> pragma(Executor& executor, Pager&, Statement statement) {
    auto& node = std::get<Statement::Pragma>(statement.node);
    const std::string key = unicode::to_lower(node.key);
    if (key != "temporal" && key != "system_versioning" && key != "time_travel") return StatementResult{0, {}};
    if (node.value) {
        const std::string value = unicode::to_lower(trim_white_space(*node.value));
        executor.versioning_all_tables = value == "true" || value == "on" || value == "1";
    }
    return StatementResult{executor.versioning_all_tables ? 1u : 0u, {}};
}

}  // namespace

void install_maintenance_handlers(Executor& executor) {
    executor.handlers[static_cast<size_t>(Statement::Kind::Vacuum)] = vacuum;
    executor.handlers[static_cast<size_t>(Statement::Kind::Analyze)] = analyze;
    executor.handlers[static_cast<size_t>(Statement::Kind::Pragma)] = pragma;
}

}  // namespace quorvel
