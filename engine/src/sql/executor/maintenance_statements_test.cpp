// ANALYZE's statistics and VACUUM INTO's copy, read through the handle's state.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "database/database.h"
#include "platform/platform.h"
#include "platform/temp_dir.h"
#include "sql/catalog/catalog.h"

namespace quorvel {
namespace {

// Copies the statistics out while the state is locked, so the caller holds a value and no pointer
// into the executor's catalog; nullopt when the table has none.
std::optional<TableStats> stats_of(const Database& db, const std::string& table) {
    return db.with_locked_state([&](Pager&, Executor& e) -> std::optional<TableStats> {
        const TableStats* s = e.catalog.table_stats(table);
        return s ? std::optional<TableStats>(*s) : std::nullopt;
    });
}

// The leaf cells of the table's tree, i.e. its stored rows; 0 for an unknown table or a failed
// scan.
size_t stored_rows(const Database& db, const std::string& table) {
    return db.with_locked_state([&](Pager& pager, Executor& e) -> size_t {
        const TableDef* def = e.catalog.get_table(table);
        if (!def) return 0;
        Result<std::vector<LeafCell>> cells = btree_scan(pager, def->root_page);
        return cells.ok() ? cells->size() : 0;
    });
}

// On failure, ASSERT_TRUE ends only this helper; the calling test goes on.
void exec_ok(const Database& db, const std::string& sql) {
    Result<uint64_t> r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

TEST(MaintenanceStatements, AnalyzeCountsRowsDistinctValuesNullsAndPages) {
    Result<Database> opened = Database::open_in_memory();
    ASSERT_TRUE(opened.ok());
    const Database& db = *opened;
    exec_ok(db, "CREATE TABLE Items (id INTEGER PRIMARY KEY, a INTEGER, Label TEXT)");
    exec_ok(db, "CREATE TABLE empty_one (x INTEGER)");
    exec_ok(db, "INSERT INTO Items VALUES (1, 1, 'x'), (2, 1, NULL), (3, 2, 'y'), (4, NULL, 'x'), (5, NULL, NULL)");

    Result<uint64_t> n = db.execute("ANALYZE items");
    ASSERT_TRUE(n.ok());
    // ANALYZE returns the number of tables it analysed.
    EXPECT_EQ(*n, 1u);
    std::optional<TableStats> s = stats_of(db, "ITEMS");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->table_name, "items");  // the name as the statement wrote it
    EXPECT_EQ(s->row_count, 5u);
    // Five short rows fill far less than one page; the count is held at 1.
    EXPECT_EQ(s->page_count, 1u);
    // Keys are the column names as defined, exact bytes.
    EXPECT_EQ(s->distinct_counts, (std::unordered_map<std::string, uint64_t>{{"id", 5}, {"a", 2}, {"Label", 2}}));
    EXPECT_EQ(s->null_counts, (std::unordered_map<std::string, uint64_t>{{"id", 0}, {"a", 2}, {"Label", 2}}));

    ASSERT_TRUE(db.execute("ANALYZE empty_one").ok());
    s = stats_of(db, "empty_one");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->row_count, 0u);
    EXPECT_EQ(s->page_count, 1u);
    // With no rows, new_table_stats assumes 128 bytes a row and stores at least one page.
    EXPECT_EQ(s->avg_row_bytes, 128u);

    // Statistics live in memory only: a ROLLBACK reloads the catalog without them.
    exec_ok(db, "BEGIN");
    exec_ok(db, "ROLLBACK");
    EXPECT_FALSE(stats_of(db, "items").has_value());
}

TEST(MaintenanceStatements, StatisticsAreGoneAfterReopenAndVacuumIntoCopiesTheRows) {
    platform::TempDir dir;
    const std::string path = dir.file("db.quorv");
    const std::string copy = dir.file("copy.quorv");
    {
        Result<Database> opened = Database::open(path);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        const Database& db = *opened;
        exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
        exec_ok(db, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
        exec_ok(db, "ANALYZE");
        EXPECT_TRUE(stats_of(db, "t").has_value());

        // The count is the pages written to the copy.
        Result<uint64_t> pages = db.execute("VACUUM INTO '" + copy + "'");
        ASSERT_TRUE(pages.ok()) << pages.error().message();
        EXPECT_GE(*pages, 2u);

        Result<uint64_t> self = db.execute("VACUUM INTO '" + path + "'");
        ASSERT_FALSE(self.ok());
        EXPECT_EQ(self.error().message(), "SQL syntax error: Cannot VACUUM INTO the currently active database file");

        // A file that is no database of ours is never overwritten.
        const std::string foreign = dir.file("notes.txt");
        std::ofstream(foreign) << "keep me";
        Result<uint64_t> over_foreign = db.execute("VACUUM INTO '" + foreign + "'");
        ASSERT_FALSE(over_foreign.ok());
        EXPECT_EQ(over_foreign.error().message(),
                  "SQL syntax error: Cannot VACUUM INTO '" + foreign + "': the file exists and is not a QuorvelDB database");
        std::ifstream kept(foreign);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

        // Another writer's lock on the destination refuses the copy and is left in place.
        const std::string locked = dir.file("locked.quorv");
        const std::string lock_file = platform::database_lock_path(locked);
        // A lock file at the path platform::database_lock_path gives for the destination stands
        // for another writer.
        std::ofstream(lock_file) << "1";
        Result<uint64_t> over_locked = db.execute("VACUUM INTO '" + locked + "'");
        ASSERT_FALSE(over_locked.ok());
        EXPECT_EQ(over_locked.error().message(), "Database busy: Backup/restore destination is locked");
        EXPECT_TRUE(std::filesystem::exists(lock_file));
        // The refusal comes before any destination file is created.
        EXPECT_FALSE(std::filesystem::exists(locked));
    }
    {
        Result<Database> reopened = Database::open(path);
        ASSERT_TRUE(reopened.ok());
        // A fresh open has no statistics, since ANALYZE keeps them in memory only.
        EXPECT_FALSE(stats_of(*reopened, "t").has_value());
    }
    Result<Database> copied = Database::open(copy);
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    // The copy opens as a database of its own and holds all three rows.
    EXPECT_EQ(stored_rows(*copied, "t"), 3u);
}

}  // namespace
}  // namespace quorvel
