#include "sql/executor/statement_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "database/database.h"

namespace quorvel {
namespace {

constexpr const char* kRefusal =
    "Statement exceeds the memory limit of 1 MiB per statement: the rows it holds at once (its result, groups or "
    "sort buffer) would not fit; narrow it with WHERE, LIMIT or an aggregate, or raise statement_memory_limit in the "
    "database config";
// A statement that aggregates already is not told to use an aggregate.
constexpr const char* kAggregateRefusal =
    "Statement exceeds the memory limit of 1 MiB per statement: the rows it holds at once (its result, groups or "
    "sort buffer) would not fit; narrow it with WHERE, or raise statement_memory_limit in the database config";

// Two tables of 300 rows with one key value (90,000 joined rows), their `big` Integers past 2^53,
// and a table of 200 rows of 10,000 bytes each, under a bound of 1 MiB.
Database small_bound_database() {
    DatabaseConfig config;
    config.statement_memory_limit = uint64_t{1} << 20;
    Result<Database> db = Database::open_in_memory_with_config(config);
    EXPECT_TRUE(db.ok());
    for (const char* table : {"a", "b"}) {
        EXPECT_TRUE(db->execute(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, k INTEGER, w REAL, big INTEGER)").ok());
        std::string sql = std::string("INSERT INTO ") + table + " VALUES ";
        for (int id = 1; id <= 300; ++id)
            sql += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 1, " + std::to_string(id % 7) + ".5, " +
                   std::to_string((int64_t{1} << 62) - id) + ")";
        EXPECT_TRUE(db->execute(sql).ok());
    }
    EXPECT_TRUE(db->execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, body TEXT)").ok());
    for (int id = 1; id <= 200; ++id)
        EXPECT_TRUE(db->execute("INSERT INTO wide VALUES (" + std::to_string(id) + ", '" + std::string(10000, 'x') + "')").ok());
    return std::move(*db);
}

uint64_t held(const Database& db) {
    return db.with_locked_state([](Pager&, Executor& e) { return e.statement_memory.held(); });
}

TEST(StatementMemory, StatementsOverTheBoundAreRefusedAndTheDatabaseGoesOn) {
    Database db = small_bound_database();
    // What the statement holds stays small however many pairs the join makes.
    const std::vector<std::pair<std::string, std::string>> answered = {
        {"SELECT COUNT(*), SUM(b.w) FROM a JOIN b ON a.k = b.k", "90000 | 315900"},
        {"SELECT COUNT(*) FROM a LEFT JOIN b ON a.k = b.k WHERE b.w > 3.0", "51600"},
        {"SELECT a.w, COUNT(*) FROM a JOIN b ON a.k = b.k GROUP BY a.w ORDER BY a.w LIMIT 1", "0.5 | 12600"},
        {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k ORDER BY b.w DESC LIMIT 1 OFFSET 2", "1 | 20"},
        {"SELECT DISTINCT b.w FROM a JOIN b ON a.k = b.k ORDER BY b.w DESC LIMIT 1", "6.5"},
        {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k ORDER BY b.big LIMIT 1", "1 | 300"},
        {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k ORDER BY b.big DESC LIMIT 1 OFFSET 1", "2 | 1"},
        {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE b.w > 6.0 LIMIT 1 OFFSET 12899", "300 | 300"},
        {"SELECT COUNT(*) FROM wide", "200"},
    };
    // Each of these holds more than 1 MiB: a result, gathered rows to sort, groups, distinct rows.
    const std::vector<std::pair<std::string, const char*>> refused = {
        {"SELECT a.id, b.id, COUNT(*) FROM a JOIN b ON a.k = b.k GROUP BY a.id, b.id", kAggregateRefusal},
        {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k GROUP BY a.id, b.id", kAggregateRefusal},
    };
    const std::vector<std::string> refused_plain = {
        "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k",
        "SELECT * FROM a JOIN b ON a.k = b.k WHERE b.w > 1.0",
        "SELECT a.id FROM a JOIN b ON a.k = b.k ORDER BY b.w",
        "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k ORDER BY b.w LIMIT 50000",
        "SELECT DISTINCT a.id, b.id FROM a JOIN b ON a.k = b.k",
        "SELECT DISTINCT a.id, b.id FROM a JOIN b ON a.k = b.k ORDER BY a.w LIMIT 3",
        "SELECT * FROM wide",
        // 300 rows through the key to one row of 10,000 bytes: a copy of its text in each.
        "SELECT a.id, wide.body FROM a JOIN wide ON a.k = wide.id",
        "SELECT body FROM wide ORDER BY id DESC",
        "SELECT COUNT(*) FROM (SELECT a.id, b.id FROM a JOIN b ON a.k = b.k) AS j",
        "SELECT id FROM a WHERE id IN (SELECT a.id FROM a JOIN b ON a.k = b.k)",
    };
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<std::string, const char*>> all = refused;
        for (const std::string& sql : refused_plain) all.emplace_back(sql, kRefusal);
        for (const auto& [sql, message] : all) {
            Result<std::vector<Row>> got = db.query(sql);
            ASSERT_FALSE(got.ok()) << sql;
            EXPECT_EQ(got.error().kind(), EngineError::Kind::Constraint) << sql;
            EXPECT_EQ(got.error().message(), message) << sql;
            EXPECT_EQ(held(db), 0u) << sql;
        }
        for (const auto& [sql, row] : answered) {
            Result<std::vector<Row>> got = db.query(sql);
            ASSERT_TRUE(got.ok()) << sql << ": " << got.error().message();
            ASSERT_EQ(got->size(), 1u) << sql;
            std::string shown;
            for (const Value& v : got->front().values) shown += (shown.empty() ? "" : " | ") + display_value(v);
            EXPECT_EQ(shown, row) << sql;
        }
    }
    // A refusal inside a transaction leaves it open with its work.
    ASSERT_TRUE(db.execute("BEGIN").ok());
    ASSERT_TRUE(db.execute("INSERT INTO a VALUES (301, 2, 0.5, 0)").ok());
    EXPECT_FALSE(db.query(refused_plain.front()).ok());
    EXPECT_TRUE(db.is_in_transaction());
    ASSERT_TRUE(db.execute("COMMIT").ok());
    Result<std::vector<Row>> after = db.query("SELECT COUNT(*) FROM a JOIN b ON a.k = b.k WHERE a.id = 301");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(display_value(after->front().values[0]), "0");
    EXPECT_EQ(display_value(db.query("SELECT COUNT(*) FROM a")->front().values[0]), "301");
}

// A join holds its joined table (the key and the columns the statement reads), never the FROM
// table's rows: 40,000 FROM rows of 120 bytes joined with 100 small rows answer under 1 MiB, in
// the order and with the answers of the gathered join; the other way round the joined side's keys
// alone pass the bound, and the refusal says so.
// big: 40,000 rows (id, k = id % 400, pad: 120 times the letter 'a' + id % 26); small: 100 rows
// (id, k = id, g = id % 3); under a bound of 1 MiB.
Database big_and_small_database() {
    DatabaseConfig config;
    config.statement_memory_limit = uint64_t{1} << 20;
    Result<Database> opened = Database::open_in_memory_with_config(config);
    EXPECT_TRUE(opened.ok());
    Database& db = *opened;
    EXPECT_TRUE(db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER, pad TEXT)").ok());
    EXPECT_TRUE(db.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER)").ok());
    EXPECT_TRUE(db.execute("BEGIN").ok());
    for (int first = 1; first <= 40000; first += 500) {
        std::string sql = "INSERT INTO big VALUES ";
        for (int id = first; id < first + 500; ++id)
            sql += (id > first ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 400) + ", '" +
                   std::string(120, static_cast<char>('a' + id % 26)) + "')";
        EXPECT_TRUE(db.execute(sql).ok());
    }
    std::string sql = "INSERT INTO small VALUES ";
    for (int id = 1; id <= 100; ++id)
        sql += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(id % 3) + ")";
    EXPECT_TRUE(db.execute(sql).ok());
    EXPECT_TRUE(db.execute("COMMIT").ok());
    return std::move(*opened);
}

std::string shown_rows(const std::vector<Row>& rows) {
    std::string shown;
    for (const Row& r : rows) {
        std::string line;
        for (const Value& v : r.values) line += (line.empty() ? "" : " | ") + display_value(v);
        shown += (shown.empty() ? "" : "\n") + line;
    }
    return shown;
}

TEST(StatementMemory, JoinsHoldTheJoinedSideNotTheFromRows) {
    Database db = big_and_small_database();

    // k = 1..100 of every 400 ids meet one small row each: 10,000 pairs.
    const std::vector<std::pair<std::string, std::string>> answered = {
        {"SELECT COUNT(*), SUM(small.g) FROM big JOIN small ON big.k = small.k", "10000 | 10000"},
        {"SELECT COUNT(*) FROM big LEFT JOIN small ON big.k = small.k WHERE small.g IS NULL", "30000"},
        {"SELECT small.g, COUNT(*) FROM big JOIN small ON big.k = small.k GROUP BY small.g", "1 | 3400\n2 | 3300\n0 | 3300"},
        {"SELECT DISTINCT small.g FROM big JOIN small ON big.k = small.k", "1\n2\n0"},
        // LIMIT stops the FROM scan once its rows are out, in FROM order.
        {"SELECT big.id, small.id FROM big JOIN small ON big.k = small.k LIMIT 3 OFFSET 1", "2 | 2\n3 | 3\n4 | 4"},
        {"SELECT big.id, small.g FROM big LEFT JOIN small ON big.k = small.k WHERE big.id > 39998 LIMIT 5",
         "39999 | NULL\n40000 | NULL"},
        {"SELECT big.id FROM big JOIN small ON big.k = small.k ORDER BY big.id DESC LIMIT 2", "39700\n39699"},
        {"SELECT big.pad FROM big JOIN small ON big.k = small.k WHERE small.g = 2 LIMIT 1", std::string(120, 'c')},
    };
    for (const auto& [sql, want] : answered) {
        Result<std::vector<Row>> got = db.query(sql);
        ASSERT_TRUE(got.ok()) << sql << ": " << got.error().message();
        EXPECT_EQ(shown_rows(*got), want) << sql;
        EXPECT_EQ(held(db), 0u) << sql;
    }

    // The joined side of 40,000 rows: its keys alone pass 1 MiB. The refusal names it and does not
    // advise an aggregate to COUNT.
    for (const std::string& sql : {std::string("SELECT COUNT(*) FROM small JOIN big ON small.k = big.k"),
                                   std::string("SELECT small.id, big.pad FROM small JOIN big ON small.k = big.k LIMIT 1")}) {
        Result<std::vector<Row>> got = db.query(sql);
        ASSERT_FALSE(got.ok()) << sql;
        const std::string& message = got.error().message();
        EXPECT_EQ(got.error().kind(), EngineError::Kind::Constraint) << sql;
        EXPECT_TRUE(message.starts_with("Statement exceeds the memory limit of 1 MiB per statement: the joined table's "
                                        "rows it holds for the join (")) << message;
        EXPECT_NE(message.find(" rows of big so far"), std::string::npos) << message;
        EXPECT_EQ(message.find("aggregate"), std::string::npos) << message;
        EXPECT_EQ(held(db), 0u) << sql;
    }
}

// The joined side of 40,000 rows passes 1 MiB, but an INNER or RIGHT join holds only its rows
// that the WHERE parts naming its columns alone let through, tested as they are read; a join
// through its INTEGER PRIMARY KEY that groups or aggregates reads its records by key. A LEFT or
// FULL join does the same when such a part refuses padded rows (it answers as INNER or RIGHT),
// and keeps its WHERE after the join when none does.
TEST(StatementMemory, JoinsHoldOnlyTheJoinedRowsThatCanPass) {
    Database db = big_and_small_database();
    const std::vector<std::pair<std::string, std::string>> answered = {
        {"SELECT small.id, big.id FROM small JOIN big ON small.k = big.k WHERE big.id > 39000 AND big.k <= 2",
         "1 | 39201\n1 | 39601\n2 | 39202\n2 | 39602"},
        {"SELECT small.id, big.id FROM small JOIN big ON small.k = big.k WHERE big.pad LIKE 'c%' AND big.id > 39000",
         "10 | 39210\n26 | 39626\n36 | 39236\n52 | 39652\n62 | 39262\n78 | 39678\n88 | 39288"},
        {"SELECT COUNT(*), MIN(big.id), MAX(small.id) FROM small JOIN big ON small.k = big.k WHERE big.pad LIKE 'C%'",
         "384 | 2 | 100"},
        {"SELECT big.k, COUNT(*) FROM small JOIN big ON small.k = big.k WHERE big.k > 98 AND big.k < 101 GROUP BY big.k",
         "99 | 100\n100 | 100"},
        // Both kinds of WHERE part: the joined table's before the join, the other on the pairs.
        {"SELECT small.id, big.id FROM small JOIN big ON small.k = big.k WHERE big.id > 39000 AND small.g = 1 "
         "AND (big.k = 1 OR small.id = 2)",
         "1 | 39201\n1 | 39601"},
        {"SELECT COUNT(*), COUNT(small.id), MIN(big.id) FROM small RIGHT JOIN big ON small.k = big.k "
         "WHERE big.id > 39590 AND big.id < 39610",
         "19 | 9 | 39591"},
        {"SELECT small.id, big.id FROM small RIGHT JOIN big ON small.k = big.k WHERE big.id >= 39600 AND big.id <= 39602",
         "1 | 39601\n2 | 39602\nNULL | 39600"},
        {"SELECT small.g, COUNT(*), SUM(big.k) FROM small JOIN big ON small.k = big.id GROUP BY small.g",
         "1 | 34 | 1717\n2 | 33 | 1650\n0 | 33 | 1683"},
        {"SELECT COUNT(*), SUM(big.k) FROM small JOIN big ON small.k = big.id WHERE big.pad LIKE 'b%'", "4 | 160"},
        {"SELECT COUNT(*) FROM small LEFT JOIN big ON small.k = big.k WHERE big.id > 39000", "200"},
        {"SELECT small.id, big.id FROM small LEFT JOIN big ON small.k = big.k WHERE big.id > 39000 AND big.k <= 2",
         "1 | 39201\n1 | 39601\n2 | 39202\n2 | 39602"},
        {"SELECT small.id, big.id FROM small FULL JOIN big ON small.k = big.k WHERE big.id >= 39600 AND big.id <= 39602",
         "1 | 39601\n2 | 39602\nNULL | 39600"},
        {"SELECT small.g, COUNT(*) FROM small LEFT OUTER JOIN big ON small.k = big.k "
         "WHERE big.pad LIKE 'c%' AND big.id BETWEEN 39000 AND 39300 GROUP BY small.g",
         "1 | 2\n0 | 1\n2 | 1"},
    };
    for (const auto& [sql, want] : answered) {
        Result<std::vector<Row>> got = db.query(sql);
        ASSERT_TRUE(got.ok()) << sql << ": " << got.error().message();
        EXPECT_EQ(shown_rows(*got), want) << sql;
        EXPECT_EQ(held(db), 0u) << sql;
    }
    // A padded row passes these, so the whole joined table is still held; the advice says what helps.
    for (const std::string& sql :
         {std::string("SELECT COUNT(*) FROM small LEFT JOIN big ON small.k = big.k WHERE big.id > 39000 OR big.id IS NULL"),
          std::string("SELECT COUNT(*) FROM small FULL JOIN big ON small.k = big.k WHERE big.pad IS NULL")}) {
        Result<std::vector<Row>> refused = db.query(sql);
        ASSERT_FALSE(refused.ok()) << sql;
        const std::string& message = refused.error().message();
        EXPECT_NE(message.find("the joined table's rows it holds for the join"), std::string::npos) << message;
        EXPECT_NE(message.find("; read fewer of big's columns, or, where the question allows it, add a WHERE part on "
                               "big's columns alone, which is what lets the join test big's rows as it reads them (in "
                               "a LEFT or FULL join, a part that a row padded with Nulls fails), or raise "
                               "statement_memory_limit"),
                  std::string::npos)
            << message;
        EXPECT_EQ(held(db), 0u) << sql;
    }
}

// The bounded sort's list of kept rows counts its block as it grows. The smallest bound that
// answers ORDER BY ... OFFSET 19990 LIMIT 10 over 30,000 joined rows is at least what that list
// surely holds (a block of 32,768 slots, each a key, an arrival and a row, and 20,000 rows of four
// values), and not wildly more.
TEST(StatementMemory, BoundedSortCountsItsBufferAsItGrows) {
    Result<Database> opened = Database::open_in_memory();
    ASSERT_TRUE(opened.ok());
    Database& db = *opened;
    ASSERT_TRUE(db.execute("CREATE TABLE l (id INTEGER PRIMARY KEY, k INTEGER)").ok());
    ASSERT_TRUE(db.execute("CREATE TABLE r (id INTEGER PRIMARY KEY, k INTEGER)").ok());
    ASSERT_TRUE(db.execute("INSERT INTO r VALUES (1, 7)").ok());
    ASSERT_TRUE(db.execute("BEGIN").ok());
    for (int first = 1; first <= 30000; first += 1000) {
        std::string sql = "INSERT INTO l VALUES ";
        for (int id = first; id < first + 1000; ++id) sql += (id > first ? ", (" : "(") + std::to_string(id) + ", 7)";
        ASSERT_TRUE(db.execute(sql).ok());
    }
    ASSERT_TRUE(db.execute("COMMIT").ok());
    const std::string sql = "SELECT l.id, r.id FROM l JOIN r ON l.k = r.k ORDER BY l.id DESC LIMIT 10 OFFSET 19990";
    auto answers_under = [&](uint64_t bound) {
        db.with_locked_state([bound](Pager&, Executor& e) { e.statement_memory.set_limit(bound); });
        Result<std::vector<Row>> got = db.query(sql);
        if (got.ok()) {
            EXPECT_EQ(got->size(), 10u);
            EXPECT_EQ(display_value(got->back().values[0]), "10001");
        } else {
            EXPECT_EQ(got.error().kind(), EngineError::Kind::Constraint) << got.error().message();
        }
        EXPECT_EQ(held(db), 0u);
        return got.ok();
    };
    uint64_t low = 1 << 16, high = uint64_t{1} << 28;
    ASSERT_FALSE(answers_under(low));
    ASSERT_TRUE(answers_under(high));
    while (high - low > 4096) {
        const uint64_t mid = low + (high - low) / 2;
        (answers_under(mid) ? high : low) = mid;
    }
    const uint64_t surely_held = 32768 * (sizeof(Value) + sizeof(uint64_t) + sizeof(Row)) +
                                 20000 * (4 * sizeof(Value) + kHeapBlockOverhead);
    EXPECT_GE(high, surely_held);
    EXPECT_LE(high, 3 * surely_held);
}

TEST(StatementMemory, DefaultBoundAndNoBound) {
    EXPECT_EQ(DatabaseConfig{}.statement_memory_limit, uint64_t{1} << 30);
    Result<Database> plain = Database::open_in_memory();
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->with_locked_state([](Pager&, Executor& e) { return e.statement_memory.limit(); }),
              uint64_t{1} << 30);

    DatabaseConfig unbounded;
    unbounded.statement_memory_limit = 0;
    Result<Database> db = Database::open_in_memory_with_config(unbounded);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, body TEXT)").ok());
    for (int id = 1; id <= 200; ++id)
        ASSERT_TRUE(db->execute("INSERT INTO wide VALUES (" + std::to_string(id) + ", '" + std::string(10000, 'x') + "')").ok());
    Result<std::vector<Row>> all = db->query("SELECT * FROM wide");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 200u);
}

TEST(StatementMemory, LimitIsNamedInItsUnit) {
    for (const auto& [limit, text] : std::vector<std::pair<uint64_t, std::string>>{
             {uint64_t{1} << 30, "1 GiB"}, {uint64_t{3} << 20, "3 MiB"}, {1536, "1536 bytes"}, {2048, "2 KiB"}}) {
        StatementMemory memory;
        memory.set_limit(limit);
        HeldBytes held(&memory);
        Status over = held.add(limit + 1);
        ASSERT_FALSE(over.ok());
        EXPECT_NE(over.error().message().find("memory limit of " + text + " per statement"), std::string::npos)
            << over.error().message();
    }
}

}  // namespace
}  // namespace quorvel
