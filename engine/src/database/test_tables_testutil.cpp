#include "database/test_tables_testutil.h"

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/page.h"
#include "sql/catalog/catalog.h"
#include "traits/value.h"

namespace quorvel::testing {

namespace {

// Allocates a fresh page, formats it as an empty table leaf to serve as the root, and registers
// the table with that root in the catalog.
Result<StatementResult> create_table(Executor& executor, Pager& pager, Statement statement) {
    auto& create = std::get<Statement::CreateTable>(statement.node);
    QV_ASSIGN_OR_RETURN(uint32_t root, pager.allocate_page());
    std::vector<uint8_t> page(pager.page_size(), 0);
    QV_TRY(init_table_leaf_page(page, root));
    QV_TRY(pager.write_page(root, page));
    TableDef def;
    def.name = create.name;
    def.columns = create.columns;
    def.root_page = root;
    QV_TRY(executor.catalog.create_table(pager, def));
    // "t_fail" has length 6 and ends in "_fail", so it fails after registering; a name that is
    // exactly "_fail" has length 5 and does not.
    if (create.name.size() > 5 && create.name.substr(create.name.size() - 5) == "_fail") {
        return EngineError::constraint("table creation failed on purpose");
    }
    return StatementResult{1, {}};
}

Result<StatementResult> insert(Executor& executor, Pager& pager, Statement statement) {
    auto& ins = std::get<Statement::Insert>(statement.node);
    const TableDef* def = executor.catalog.get_table(ins.table);
    if (!def) return EngineError::table_not_found(ins.table);
    uint64_t id = 0;
    // An Integer first value is used as the row id. Otherwise the id is one past the largest key
    // in the tree: with keys 1 and 4 it is 5, and on an empty tree it is 1.
    if (!ins.values.empty() && ins.values[0].is_integer()) {
        id = static_cast<uint64_t>(ins.values[0].integer_value());
    } else {
        QV_ASSIGN_OR_RETURN(std::optional<uint64_t> max, btree_max_key(pager, def->root_page));
        id = max ? *max + 1 : 1;
    }
    // The second value becomes the payload only when it is text; any other value stores an empty
    // payload.
    const std::string v = ins.values.size() > 1 && ins.values[1].is_text() ? ins.values[1].text_value() : "";
    QV_TRY(btree_insert(pager, def->root_page, id,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size())));
    // The row is already in the tree when this error is returned.
    if (v == "fail") return EngineError::constraint("row refused on purpose");
    StatementResult r{1, {}};
    // RETURNING always yields a single "id" column, whatever columns the statement lists.
    if (ins.returning) r.rows.push_back(Row({"id"}, {Value::integer(static_cast<int64_t>(id))}));
    return r;
}

Result<StatementResult> select(Executor& executor, Pager& pager, Statement statement) {
    auto& sel = std::get<Statement::Select>(statement.node);
    const TableDef* def = executor.catalog.get_table(sel.table);
    if (!def) return EngineError::table_not_found(sel.table);
    // Scans the whole tree in its key order and turns each payload back into text.
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> cells, btree_scan(pager, def->root_page));
    StatementResult r;
    for (const LeafCell& c : cells) {
        r.rows.push_back(Row({"id", "v"}, {Value::integer(static_cast<int64_t>(c.row_id)),
                                           Value::text(std::string(c.payload.begin(), c.payload.end()))}));
    }
    return r;
}

Result<StatementResult> analyze(Executor& executor, Pager&, Statement statement) {
    auto& a = std::get<Statement::Analyze>(statement.node);
    TableStats stats;
    stats.table_name = a.table.value_or("");
    // A fixed row count, with no scan of the table; with no table named, the statistics go under
    // the empty name.
    stats.row_count = 7;
    executor.catalog.set_table_stats(stats.table_name, stats);
    return StatementResult{1, {}};
}

}  // namespace

// Overwrites only these four slots; handlers for all other kinds are left untouched.
void install_test_tables(Executor& executor) {
    auto& h = executor.handlers;
    h[static_cast<size_t>(Statement::Kind::CreateTable)] = create_table;
    h[static_cast<size_t>(Statement::Kind::Insert)] = insert;
    h[static_cast<size_t>(Statement::Kind::Select)] = select;
    h[static_cast<size_t>(Statement::Kind::Analyze)] = analyze;
}

void install_test_tables(const Database& db) {
    // Installs the handlers while the handle's lock is held.
    db.with_locked_state([](Pager&, Executor& e) { install_test_tables(e); });
}

Database open_with_table_t() {
    Result<Database> db = Database::open_in_memory();
    // Uses EXPECT because gtest's ASSERT macros can only be used in functions that return void.
    EXPECT_TRUE(db.ok());
    install_test_tables(*db);
    EXPECT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
    return *db;
}

uint8_t damage_page_one(Pager& pager) {
    uint8_t old = 0;
    // Goes through the pager's page edit and returns the original byte so repair_page_one can
    // restore it.
    Status s = pager.edit_page(1, [&](std::span<uint8_t> page) -> Status {
        old = page[100];
        page[100] = 0xEE;
        return ok_status();
    });
    EXPECT_TRUE(s.ok());
    return old;
}

void repair_page_one(Pager& pager, uint8_t old) {
    Status s = pager.edit_page(1, [&](std::span<uint8_t> page) -> Status {
        page[100] = old;
        return ok_status();
    });
    EXPECT_TRUE(s.ok());
}

std::vector<std::string> table_rows(const Database& db, const std::string& table) {
    std::vector<std::string> out;
    // On a failed query the helper records a test failure and returns an empty list.
    Result<std::vector<Row>> rows = db.query("SELECT * FROM " + table);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok()) return out;
    // Each row is rendered as its first value, a colon, then its second value, e.g. "1:a".
    for (const Row& r : *rows) out.push_back(display_value(r.values[0]) + ":" + display_value(r.values[1]));
    return out;
}

}  // namespace quorvel::testing
