// Dropped tables and indexes give their pages back: a table replaced again and again keeps the
// file near two copies of it, VACUUM INTO copies only live pages, and a rolled-back drop loses
// nothing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/page.h"
#include "btree/tree_pages.h"
#include "coding/fixed.h"
#include "database/database.h"
#include "pager/pager.h"
#include "platform/crash_harness.h"
#include "platform/temp_dir.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/executor.h"
#include "sql/executor/state_hooks.h"
#include "sql/executor/system_tables.h"

namespace quorvel {
namespace {

Database open_replaced_db(const std::string& path) {
    Result<Database> db = Database::open(path);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return std::move(*db);
}

void execute_ok(const Database& db, const std::string& sql) {
    Result<uint64_t> r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << sql.substr(0, 200) << ": " << r.error().message();
}

std::string single_value(const Database& db, const std::string& sql) {
    Result<std::vector<Row>> rows = db.query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    if (!rows.ok() || rows->size() != 1 || rows->at(0).values.empty()) return "<none>";
    return display_value(rows->at(0).values.at(0));
}

// Every page of the live trees (catalog, tables, indexes) and of the freelist, each counted
// once: no page is both live and free, none is listed twice, none lies past the page count.
// Returns the live and free counts.
std::pair<size_t, size_t> check_page_accounting(const Database& db) {
    std::pair<size_t, size_t> counts;
    db.with_locked_state([&](Pager& p, Executor& e) {
        std::vector<TreePage> live;
        Status st = btree_tree_pages(p, kCatalogRoot, live);
        ASSERT_TRUE(st.ok()) << st.error().message();
        for (const TableDef& t : e.catalog.all_tables()) {
            st = btree_tree_pages(p, t.root_page, live);
            ASSERT_TRUE(st.ok()) << t.name << ": " << st.error().message();
        }
        for (const IndexDef& i : e.catalog.all_indexes()) {
            st = btree_tree_pages(p, i.root_page, live);
            ASSERT_TRUE(st.ok()) << i.name << ": " << st.error().message();
        }
        std::set<uint32_t> seen;
        for (const TreePage& tp : live) ASSERT_TRUE(seen.insert(tp.page).second) << "page " << tp.page << " twice";
        size_t free_pages = 0;
        for (uint32_t trunk = p.header().freelist_head; trunk != 0;) {
            Result<PageImage> img = p.read_page(trunk);
            ASSERT_TRUE(img.ok());
            const uint32_t n = load_u32_le(img->data() + 4);
            ASSERT_LE(8 + 4 * size_t{n}, img->size());
            std::vector<uint32_t> listed{trunk};
            for (uint32_t i = 0; i < n; ++i) listed.push_back(load_u32_le(img->data() + 8 + 4 * i));
            for (uint32_t page : listed) {
                ASSERT_TRUE(page > 1 && page <= p.page_count()) << page;
                ASSERT_TRUE(seen.insert(page).second) << "free page " << page << " is live or free twice";
                ++free_pages;
            }
            trunk = load_u32_le(img->data());
        }
        EXPECT_EQ(free_pages, p.header().freelist_count);
        counts = {live.size(), free_pages};
    });
    return counts;
}

// The summed lengths of a text column (the statement forms take no nested aggregate argument).
std::string total_length(const Database& db, const std::string& table, const std::string& column) {
    Result<std::vector<Row>> rows = db.query("SELECT length(" + column + ") FROM " + table);
    EXPECT_TRUE(rows.ok()) << table.substr(0, 40) << ": " << rows.error().message();
    if (!rows.ok()) return "<none>";
    int64_t sum = 0;
    for (const Row& r : *rows) sum += r.values.at(0).if_integer() ? *r.values.at(0).if_integer() : -1;
    return std::to_string(sum);
}

uint64_t bytes_on_disk(const std::string& path) { return std::filesystem::file_size(path); }

// Rows with a name every row shares with a few others (an index with real buckets), and a body
// that every fourth row carries past the local limit into an overflow chain.
void fill_table(const Database& db, int rows, int round) {
    for (int first = 1; first <= rows; first += 50) {
        std::string sql = "INSERT INTO t VALUES ";
        for (int id = first; id < first + 50 && id <= rows; ++id) {
            if (id != first) sql += ", ";
            const size_t body = id % 4 == 0 ? 2500 + (id * 131) % 4000 : 200 + id % 500;
            sql += "(" + std::to_string(id) + ", 'name" + std::to_string(id % 97) + "', '" +
                   std::string(body, static_cast<char>('a' + (id + round) % 26)) + "')";
        }
        execute_ok(db, sql);
    }
}

// One replace as an import does it: the old table dropped and a new one filled, in one
// transaction, then the log folded into the file.
void replace_table(const Database& db, int rows, int round) {
    execute_ok(db, "BEGIN");
    execute_ok(db, "DROP TABLE IF EXISTS t");
    execute_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, body TEXT)");
    execute_ok(db, "CREATE INDEX t_name ON t (name)");
    fill_table(db, rows, round);
    execute_ok(db, "COMMIT");
    execute_ok(db, "VACUUM");
}

int replace_rows() {
    const char* env = std::getenv("QUORVEL_REPLACE_ROWS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 2000;
}

TEST(DroppedTrees, ReplacedTableStaysNearTwoCopiesAndVacuumIntoCopiesOne) {
    platform::TempDir dir;
    const std::string path = dir.file("replace.quorv");
    const std::string copy = dir.file("copy.quorv");
    const int rows = replace_rows();
    uint64_t first = 0;
    {
        const Database db = open_replaced_db(path);
        replace_table(db, rows, 0);
        first = bytes_on_disk(path);
        for (int round = 1; round < 10; ++round) {
            replace_table(db, rows, round);
            check_page_accounting(db);
        }
        const uint64_t tenth = bytes_on_disk(path);
        std::cout << "[ sizes    ] " << rows << " rows: after the first round " << first << " bytes, after the tenth "
                  << tenth << " bytes\n";
        EXPECT_LT(tenth, first * 5 / 2);

        execute_ok(db, "VACUUM INTO '" + copy + "'");
        std::cout << "[ sizes    ] VACUUM INTO copy " << bytes_on_disk(copy) << " bytes\n";
        EXPECT_LE(bytes_on_disk(copy), first + first / 10);
        EXPECT_GE(bytes_on_disk(copy), first - first / 10);
        EXPECT_EQ(single_value(db, "SELECT count(*) FROM t"), std::to_string(rows));
    }
    // The copy is a database of its own with every row and a working index, and its pages are
    // all live.
    const Database db = open_replaced_db(copy);
    EXPECT_EQ(single_value(db, "SELECT count(*) FROM t"), std::to_string(rows));
    EXPECT_EQ(total_length(db, "t", "body"), total_length(open_replaced_db(path), "t", "body"));
    EXPECT_EQ(single_value(db, "SELECT count(*) FROM t WHERE name = 'name5'"), std::to_string(rows / 97 + (rows % 97 >= 5)));
    EXPECT_EQ(single_value(db, "SELECT body FROM t WHERE id = 8").size(), size_t{2500 + (8 * 131) % 4000});
    const std::pair<size_t, size_t> counts = check_page_accounting(db);
    EXPECT_EQ(counts.second, 0u);
    db.with_locked_state([&](Pager& p, Executor&) { EXPECT_EQ(counts.first, p.page_count()); });
    // And it takes changes like any other.
    execute_ok(db, "DROP INDEX t_name");
    execute_ok(db, "INSERT INTO t VALUES (" + std::to_string(rows + 1) + ", 'x', '" + std::string(5000, 'z') + "')");
    check_page_accounting(db);
}

TEST(DroppedTrees, RolledBackDropKeepsEveryRowAndCommittedDropFreesIndexesToo) {
    platform::TempDir dir;
    const std::string path = dir.file("rollback.quorv");
    const Database db = open_replaced_db(path);
    execute_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, body TEXT)");
    execute_ok(db, "CREATE INDEX t_name ON t (name)");
    execute_ok(db, "BEGIN");
    fill_table(db, 600, 0);
    execute_ok(db, "COMMIT");
    const std::string sum = total_length(db, "t", "body");
    const auto [live, free_before] = check_page_accounting(db);
    EXPECT_EQ(free_before, 0u);

    for (const char* drop : {"DROP TABLE t", "DROP INDEX t_name"}) {
        SCOPED_TRACE(drop);
        execute_ok(db, "BEGIN");
        execute_ok(db, drop);
        execute_ok(db, "ROLLBACK");
        EXPECT_EQ(total_length(db, "t", "body"), sum);
        EXPECT_EQ(single_value(db, "SELECT count(*) FROM t WHERE name = 'name3'"), "7");
        EXPECT_EQ(check_page_accounting(db), std::make_pair(live, size_t{0}));
    }

    // Committed, every page but the two emptied roots is free, and a new table reuses them.
    execute_ok(db, "DROP TABLE t");
    const auto [live_after, free_after] = check_page_accounting(db);
    EXPECT_EQ(live_after, 1u);  // the catalog's page 1
    EXPECT_EQ(free_after, live - 3);
    uint32_t page_count = 0;
    db.with_locked_state([&](Pager& p, Executor&) { page_count = p.page_count(); });
    execute_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, body TEXT)");
    execute_ok(db, "BEGIN");
    fill_table(db, 600, 1);
    execute_ok(db, "COMMIT");
    db.with_locked_state([&](Pager& p, Executor&) { EXPECT_EQ(p.page_count(), page_count); });
    check_page_accounting(db);
}

TEST(DroppedTrees, DropTableTakesItsVectorSnapshotAlong) {
    platform::TempDir dir;
    const Database db = open_replaced_db(dir.file("vectors.quorv"));
    execute_ok(db, "CREATE TABLE docs (id INTEGER PRIMARY KEY, v VECTOR(3))");
    execute_ok(db, "CREATE TABLE keep (id INTEGER PRIMARY KEY, v VECTOR(2))");
    execute_ok(db, "BEGIN");
    for (int i = 0; i < 300; ++i) {
        execute_ok(db, "INSERT INTO docs (v) VALUES ('[" + std::to_string(i % 7) + "," + std::to_string(i % 5) + ",1]')");
        execute_ok(db, "INSERT INTO keep (v) VALUES ('[" + std::to_string(i % 3) + ",1]')");
    }
    execute_ok(db, "COMMIT");
    auto snapshot_keys = [&] {
        std::set<uint64_t> keys;
        db.with_locked_state([&](Pager& p, Executor& e) {
            const TableDef* def = e.catalog.get_table(kVectorSnapshotsTable);
            ASSERT_NE(def, nullptr);
            Result<std::vector<LeafCell>> cells = btree_scan(p, def->root_page);
            ASSERT_TRUE(cells.ok());
            for (const LeafCell& c : *cells) keys.insert(c.row_id);
        });
        return keys;
    };
    EXPECT_EQ(snapshot_keys(), (std::set<uint64_t>{vector_snapshot_key("docs"), vector_snapshot_key("keep")}));
    execute_ok(db, "DROP TABLE docs");
    EXPECT_EQ(snapshot_keys(), (std::set<uint64_t>{vector_snapshot_key("keep")}));
    check_page_accounting(db);
}

// Many trees, a catalog of several pages and records whose root page number lies in their
// overflow chain: the copy renumbers every reference, and a damaged tree makes it fall back to a
// copy of every page.
TEST(DroppedTrees, VacuumIntoRenumbersEveryTreeTheCatalogNames) {
    platform::TempDir dir;
    const std::string path = dir.file("many.quorv");
    auto name_of = [](int i) { return "t" + std::to_string(i) + std::string(i % 3 == 0 ? 1500 : 10, 'x'); };
    {
        const Database db = open_replaced_db(path);
        execute_ok(db, "BEGIN");
        for (int i = 0; i < 60; ++i) {
            execute_ok(db, "CREATE TABLE " + name_of(i) + " (id INTEGER PRIMARY KEY, v TEXT)");
            if (i % 4 == 1) execute_ok(db, "CREATE INDEX i" + std::to_string(i) + " ON " + name_of(i) + " (v)");
            for (int r = 1; r <= 30; ++r) {
                execute_ok(db, "INSERT INTO " + name_of(i) + " VALUES (" + std::to_string(r) + ", '" +
                                   std::string(r % 5 == 0 ? 3000 : 100, static_cast<char>('a' + i % 26)) + "')");
            }
        }
        execute_ok(db, "COMMIT");
        for (int i = 0; i < 60; i += 2) execute_ok(db, "DROP TABLE " + name_of(i));
        execute_ok(db, "VACUUM");
        execute_ok(db, "VACUUM INTO '" + dir.file("copy.quorv") + "'");
        EXPECT_LT(bytes_on_disk(dir.file("copy.quorv")) * 3 / 2, bytes_on_disk(path));
    }
    {
        const Database copy = open_replaced_db(dir.file("copy.quorv"));
        for (int i = 1; i < 60; i += 2) {
            SCOPED_TRACE(i);
            EXPECT_EQ(total_length(copy, name_of(i), "v"), std::to_string(6 * 3000 + 24 * 100));
        }
        EXPECT_EQ(single_value(copy, "SELECT count(*) FROM " + name_of(5) + " WHERE v = '" + std::string(100, 'f') + "'"),
                  "24");
        const std::pair<size_t, size_t> counts = check_page_accounting(copy);
        EXPECT_EQ(counts.second, 0u);
        copy.with_locked_state([&](Pager& p, Executor&) { EXPECT_EQ(counts.first, p.page_count()); });
    }

    // A table whose tree loops: the copy keeps every page, as the database has them.
    const Database db = open_replaced_db(path);
    uint32_t page_count = 0;
    db.with_locked_state([&](Pager& p, Executor& e) {
        page_count = p.page_count();
        const uint32_t root = e.catalog.get_table(name_of(1))->root_page;
        Result<PageImage> img = p.read_page(root);
        ASSERT_TRUE(img.ok());
        ASSERT_EQ((*img)[0], static_cast<uint8_t>(PageType::TableInterior));
        store_u32_le(img->data() + 8, root);  // the right child is the root itself
        ASSERT_TRUE(p.atomically([&] { return p.write_page(root, *img); }).ok());
    });
    execute_ok(db, "VACUUM INTO '" + dir.file("whole.quorv") + "'");
    EXPECT_EQ(bytes_on_disk(dir.file("whole.quorv")), uint64_t{page_count} * 4096);
    // Dropping the damaged table still goes through; its pages stay where they are.
    execute_ok(db, "DROP TABLE " + name_of(1));
    EXPECT_EQ(single_value(db, "SELECT count(*) FROM " + name_of(3)), "30");
}

// A process replacing a table again and again, killed at random: the reopened file holds the
// table of the last acknowledged replace (or the one in flight), whole, and every page is live or
// free exactly once.
TEST(DroppedTrees, KilledReplacesLeaveOneWholeTableAndSoundPages) {
    platform::TempDir dir;
    const std::string path = dir.file("killed.quorv");
    constexpr int kRows = 200;
    auto writer = [&](const platform::Acknowledge& ack) {
        Result<Database> opened = Database::open(path);
        if (!opened.ok()) ::_exit(2);
        const Database& db = *opened;
        Result<std::vector<Row>> last = db.query("SELECT name FROM t WHERE id = 1");
        uint32_t round = 1;
        if (last.ok() && last->size() == 1) round = static_cast<uint32_t>(std::stoul(display_value(last->at(0).values.at(0)).substr(1))) + 1;
        for (;; ++round) {
            if (!db.execute("BEGIN").ok() || !db.execute("DROP TABLE IF EXISTS t").ok() ||
                !db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, body TEXT)").ok() ||
                !db.execute("CREATE INDEX t_name ON t (name)").ok()) {
                ::_exit(3);
            }
            for (int id = 1; id <= kRows; ++id) {
                const std::string body(id % 4 == 0 ? 3000 + id * 7 : 100, static_cast<char>('a' + round % 26));
                if (!db.execute("INSERT INTO t VALUES (" + std::to_string(id) + ", 'r" + std::to_string(round) + "', '" + body + "')").ok()) ::_exit(4);
            }
            if (!db.execute("COMMIT").ok()) ::_exit(5);
            ack(round);
        }
    };
    uint64_t one_copy = 0;
    const int rounds = platform::crash_rounds(12);
    const int with_progress = platform::run_kill_rounds(rounds, 20261214, 1500000, writer, [&](uint32_t acked) -> uint32_t {
        const Database db = open_replaced_db(path);
        Result<std::vector<Row>> first = db.query("SELECT name FROM t WHERE id = 1");
        if (!first.ok() || first->empty()) {
            // Killed before its first replace was committed.
            EXPECT_EQ(acked, 0u) << (first.ok() ? "no row 1" : first.error().message());
            return 0;
        }
        const std::string name = display_value(first->at(0).values.at(0));
        const uint32_t found = static_cast<uint32_t>(std::stoul(name.substr(1)));
        EXPECT_GE(found, acked);
        EXPECT_LE(found, acked + 1);
        EXPECT_EQ(single_value(db, "SELECT count(*) FROM t"), std::to_string(kRows));
        EXPECT_EQ(single_value(db, "SELECT count(*) FROM t WHERE name = '" + name + "'"), std::to_string(kRows));
        const std::pair<size_t, size_t> counts = check_page_accounting(db);
        db.with_locked_state([&](Pager& p, Executor&) {
            if (one_copy == 0) one_copy = counts.first;
            // The live copy, the one a killed replace was writing, and the two roots (table and
            // index) each replace leaves emptied.
            EXPECT_LT(p.page_count(), one_copy * 5 / 2 + 2 * found + 16);
        });
        return found;
    });
    EXPECT_GT(with_progress, rounds / 4) << "the writer rarely got going; the test proves little";
}

// An encrypted database's compact copy is sealed page by page under the copy's page numbers and
// opens with the same passphrase.
TEST(DroppedTrees, CompactCopyOfAnEncryptedDatabaseOpensWithItsPassphrase) {
    platform::TempDir dir;
    Result<Database> made = Database::open_image({}, std::string("correct horse"));
    ASSERT_TRUE(made.ok()) << made.error().message();
    const Database& db = *made;
    execute_ok(db, "CREATE TABLE gone (id INTEGER PRIMARY KEY, body TEXT)");
    execute_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, body TEXT)");
    execute_ok(db, "CREATE INDEX t_name ON t (name)");
    execute_ok(db, "BEGIN");
    for (int id = 1; id <= 200; ++id) {
        execute_ok(db, "INSERT INTO gone VALUES (" + std::to_string(id) + ", '" + std::string(3000, 'g') + "')");
    }
    fill_table(db, 400, 0);
    execute_ok(db, "COMMIT");
    execute_ok(db, "DROP TABLE gone");
    const std::string copy = dir.file("sealed.quorv");
    execute_ok(db, "VACUUM INTO '" + copy + "'");
    uint32_t page_count = 0;
    db.with_locked_state([&](Pager& p, Executor&) { page_count = p.page_count(); });
    EXPECT_LT(bytes_on_disk(copy), uint64_t{page_count} * 4096 / 2);

    std::ifstream in(copy, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(Database::open_image(bytes, std::nullopt).ok());
    Result<Database> opened = Database::open_image(bytes, std::string("correct horse"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(total_length(*opened, "t", "body"), total_length(db, "t", "body"));
    EXPECT_EQ(single_value(*opened, "SELECT count(*) FROM t WHERE name = 'name3'"), "5");
    const std::pair<size_t, size_t> counts = check_page_accounting(*opened);
    EXPECT_EQ(counts.second, 0u);
}

}  // namespace
}  // namespace quorvel
