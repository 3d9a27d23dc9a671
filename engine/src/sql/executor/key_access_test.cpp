#include "sql/executor/key_access.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "database/database.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/executor.h"
#include "sql/executor/row_changes.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;
using btree_test::new_tree;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

uint64_t env_count(const char* name, uint64_t fallback) {
    const char* env = std::getenv(name);
    return env != nullptr ? std::strtoull(env, nullptr, 10) : fallback;
}

// A table (id INTEGER PRIMARY KEY, v INTEGER) in a memory pager, for comparing the rows a key
// path visits with those of the full walk.
class KeyAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        Result<Catalog> c = Catalog::load(pager);
        ASSERT_TRUE(c.ok());
        catalog = std::move(*c);
        TableDef t;
        t.name = "k";
        t.root_page = new_tree(pager);
        t.columns = {ColumnDef{"id", DataType::integer(), true, false}, ColumnDef{"v", DataType::integer(), false, false}};
        ASSERT_TRUE(catalog.create_table(pager, t).ok());
    }
    void insert(int64_t key) {
        RowChangeState state{catalog, vectors, clock, false, nullptr, nullptr, nullptr, nullptr};
        Result<RowChangeResult> r = execute_insert(state, pager, "k", std::nullopt,
                                                   {Value::integer(key), Value::integer(key % 7)}, {}, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // The row ids of accepted rows: through the key path, or the whole walk.
    std::vector<uint64_t> accepted(const ResolvedCondition& where, bool by_key) {
        const TableDef& def = *catalog.get_table("k");
        const KeyAccess access = by_key ? primary_key_access(where, def) : KeyAccess();
        ColumnList columns = make_column_list({"id", "v"});
        std::vector<uint64_t> out;
        Result<WalkFlow> flow = walk_key_access(pager, def.root_page, access,
                                                [&](uint64_t id, std::span<const uint8_t> record) -> Result<bool> {
            QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(record, columns));
            if (eval_condition(row, where, nullptr)) out.push_back(id);
            return true;
        });
        EXPECT_TRUE(flow.ok());
        return out;
    }

    Pager pager = memory_pager();
    Catalog catalog;
    VectorIndexMap vectors;
    uint64_t clock = 0;
};

// Bounds of every kind a comparison can hold: Integers at and beside the stored keys and at the
// ends of the range, Reals with and without a fraction, signed zeros, infinities, NaN and values
// past the Integer range, and kinds that order against no Integer.
Value random_bound(std::mt19937_64& rng, const std::vector<int64_t>& keys) {
    const int64_t key = keys[rng() % keys.size()];
    const int64_t step = static_cast<int64_t>(rng() % 3) - 1;
    const int64_t near = (step < 0 && key == kMin) || (step > 0 && key == kMax) ? key : key + step;
    switch (rng() % 12) {
        case 0: return Value::integer(kMin);
        case 1: return Value::integer(kMax);
        case 2: return Value::real(static_cast<double>(near) + 0.5);
        case 3: return Value::real(static_cast<double>(near));
        case 4: return Value::real(rng() % 2 ? 0.0 : -0.0);
        case 5: return Value::real(rng() % 2 ? INFINITY : -INFINITY);
        case 6: return Value::real(rng() % 2 ? NAN : -NAN);
        case 7: return Value::real(rng() % 2 ? 9.3e18 : -9.3e18);
        case 8: return Value::real(9223372036854775808.0);
        case 9: return rng() % 2 ? Value::text(std::to_string(near)) : Value::null();
        default: return Value::integer(near);
    }
}

TEST_F(KeyAccessTest, KeyPathsVisitTheRowsOfTheFullWalkInItsOrder) {
    std::mt19937_64 rng(36);
    std::vector<int64_t> keys = {kMin, kMin + 1, -2, -1, 0, 1, 2, kMax - 1, kMax};
    for (int i = 0; i < 400; ++i) keys.push_back(static_cast<int64_t>(rng() % 200) - 100);
    for (int i = 0; i < 50; ++i) keys.push_back(static_cast<int64_t>(rng()));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (int64_t k : keys) insert(k);

    const CompareOp ops[] = {CompareOp::LessThan, CompareOp::LessOrEqual, CompareOp::GreaterThan,
                             CompareOp::GreaterOrEqual, CompareOp::Equals, CompareOp::NotEquals};
    const uint64_t cases = env_count("QUORVEL_KEY_RANGE_CASES", 400);
    for (uint64_t c = 0; c < cases; ++c) {
        ResolvedCondition where;
        std::string shown;
        const size_t leaves = 1 + rng() % 3;
        ResolvedCondition::NodeId root = 0;
        for (size_t l = 0; l < leaves; ++l) {
            ResolvedCondition::NodeId leaf;
            if (rng() % 8 == 0) {
                std::vector<Value> list;
                for (size_t n = rng() % 4; n > 0; --n) list.push_back(rng() % 4 ? Value::integer(keys[rng() % keys.size()]) : random_bound(rng, keys));
                shown += " IN(" + std::to_string(list.size()) + ")";
                leaf = where.add_in_list("id", std::move(list), false);
            } else {
                const CompareOp op = ops[rng() % 6];
                Value bound = random_bound(rng, keys);
                shown += std::string(" ") + compare_op_name(op) + " " + debug_value_ref(bound);
                // A leaf on another column rides along now and then.
                leaf = where.add_leaf(WhereCondition{rng() % 10 ? "id" : "v", op, std::move(bound)});
            }
            root = l == 0 ? leaf : where.add_and(root, leaf);
        }
        ASSERT_EQ(accepted(where, true), accepted(where, false)) << "case " << c << ":" << shown;
    }
}

// Ranges that span zero visit the non-negative keys first, as the walk does (row ids are the keys
// as unsigned numbers).
TEST_F(KeyAccessTest, RangesAcrossZeroFollowTheRowIdOrder) {
    for (int64_t k : {-3, -2, -1, 0, 1, 2, 3}) insert(k);
    ResolvedCondition where;
    where.add_and(where.add_leaf(WhereCondition{"id", CompareOp::GreaterOrEqual, Value::integer(-2)}),
                  where.add_leaf(WhereCondition{"id", CompareOp::LessThan, Value::real(2.5)}));
    const KeyAccess access = primary_key_access(where, *catalog.get_table("k"));
    ASSERT_EQ(access.kind, KeyAccess::Kind::Ranges);
    EXPECT_EQ(accepted(where, true), (std::vector<uint64_t>{0, 1, 2, static_cast<uint64_t>(-2), static_cast<uint64_t>(-1)}));
}

// A statement by key on a 100,000-row table reads a few pages of a cold database, where a walk
// of the table reads every one.
TEST(KeyAccessPages, ChangesByKeyReadFewPages) {
    platform::TempDir dir;
    platform::FaultPlatform faults;
    const std::string path = dir.file("keys.quorv");
    const uint64_t rows = env_count("QUORVEL_KEY_PAGES_ROWS", 100000);
    {
        Result<Database> db = Database::open(path, faults);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)").ok());
        ASSERT_TRUE(db->execute("CREATE INDEX t_name ON t (name)").ok());
        ASSERT_TRUE(db->execute("BEGIN").ok());
        std::string sql;
        for (uint64_t i = 1; i <= rows; ++i) {
            sql += sql.empty() ? "INSERT INTO t VALUES " : ", ";
            sql += "(" + std::to_string(i) + ", 'name" + std::to_string(i) + "', " + std::to_string(i % 10) + ")";
            if (i % 1000 == 0 || i == rows) {
                ASSERT_TRUE(db->execute(sql).ok());
                sql.clear();
            }
        }
        ASSERT_TRUE(db->execute("COMMIT").ok());
    }
    Result<Database> db = Database::open(path, faults);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto reads = [&] { return faults.count(platform::FaultOp::Read, ".quorv") + faults.count(platform::FaultOp::Read, ".quorv-wal"); };
    struct Case {
        const char* sql;
        uint64_t changed;
    };
    const Case by_key[] = {
        {"UPDATE t SET n = 11 WHERE id = 5", 1},
        {"DELETE FROM t WHERE id = 77", 1},
        {"UPDATE t SET n = 12 WHERE id IN (40000, 40001, 99999)", 3},
        {"DELETE FROM t WHERE id BETWEEN 50000 AND 50009", 10},
        {"UPDATE t SET n = 13 WHERE id > 99990", 10},
        {"DELETE FROM t WHERE name = 'name60000'", 1},
        {"UPDATE t SET n = 15 WHERE name = 'name70000' AND n = 0", 1},
    };
    for (const Case& c : by_key) {
        const uint64_t before = reads();
        Result<uint64_t> changed = db->execute(c.sql);
        ASSERT_TRUE(changed.ok()) << c.sql << ": " << changed.error().message();
        EXPECT_EQ(*changed, c.changed) << c.sql;
        EXPECT_LT(reads() - before, 40u) << c.sql;
    }
    // The control: a condition no path answers walks the table.
    const uint64_t before = reads();
    Result<uint64_t> changed = db->execute("UPDATE t SET n = 14 WHERE n = 99");
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_GT(reads() - before, rows / 200);
}

// Without ANALYZE the planner keeps the default record for a small table and otherwise judges the
// table and an index by their trees, so an equality on a column of many distinct values takes the
// index whether it was made before the rows or after them, and one of few values does not.
TEST(PlannerStats, FreshIndexesServeEqualityOnLargeTables) {
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("CREATE TABLE small (id INTEGER PRIMARY KEY, name TEXT)").ok());
    ASSERT_TRUE(db->execute("CREATE INDEX small_name ON small (name)").ok());
    ASSERT_TRUE(db->execute("INSERT INTO small VALUES (1, 'a'), (2, 'b')").ok());
    ASSERT_TRUE(db->execute("CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT, few INTEGER)").ok());
    ASSERT_TRUE(db->execute("CREATE INDEX big_name ON big (name)").ok());
    std::string sql;
    for (int i = 1; i <= 5000; ++i) {
        sql += sql.empty() ? "INSERT INTO big VALUES " : ", ";
        sql += "(" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " + std::to_string(i % 4) + ")";
        if (i % 500 == 0) {
            ASSERT_TRUE(db->execute(sql).ok());
            sql.clear();
        }
    }
    ASSERT_TRUE(db->execute("CREATE INDEX big_few ON big (few)").ok());
    db->with_locked_state([](Pager& pager, Executor& ex) {
        const TableStats small = planner_stats(ex.catalog, pager, "small", "name");
        EXPECT_EQ(small.row_count, 100u);
        EXPECT_EQ(small.page_count, 10u);
        EXPECT_TRUE(small.distinct_counts.empty());
        EXPECT_FALSE(index_beats_scan(ex.catalog, pager, "small", "name"));

        const TableStats big = planner_stats(ex.catalog, pager, "big", "name");
        EXPECT_GT(big.row_count, 2500u);
        EXPECT_LT(big.row_count, 10000u);
        EXPECT_GT(big.distinct_counts.at("name"), 1000u);
        EXPECT_TRUE(index_beats_scan(ex.catalog, pager, "big", "name"));
        EXPECT_FALSE(index_beats_scan(ex.catalog, pager, "big", "few"));
    });
    Result<std::vector<Row>> rows = db->query("SELECT id FROM big WHERE name = 'n4321'");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).values.at(0).integer_value(), 4321);
    // ANALYZE's record is used as it is.
    ASSERT_TRUE(db->execute("ANALYZE small").ok());
    db->with_locked_state([](Pager& pager, Executor& ex) {
        EXPECT_EQ(planner_stats(ex.catalog, pager, "small").row_count, 2u);
    });
}

// Without ANALYZE, a table's row estimate follows deletes of its oldest rows, its newest and a
// stretch in the middle (each leaves empty leaves behind), and a table emptied and filled again,
// as EXPLAIN shows it: within a factor of 1.5 of the rows there are.
TEST(PlannerStats, RowEstimateFollowsDeletes) {
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, t TEXT)").ok());
    // 30,000 rows of about 170 bytes: some 1,300 leaves, three levels.
    auto fill = [&](bool with_ids) {
        const std::string t(160, 'x');
        std::string sql;
        for (int i = 1; i <= 30000; ++i) {
            sql += sql.empty() ? (with_ids ? "INSERT INTO a VALUES " : "INSERT INTO a (k, t) VALUES ") : ", ";
            sql += "(" + (with_ids ? std::to_string(i) + ", " : std::string()) + std::to_string(i % 97) + ", '" + t + "')";
            if (i % 500 == 0) {
                ASSERT_TRUE(db->execute(sql).ok());
                sql.clear();
            }
        }
    };
    auto count = [&]() -> uint64_t {
        Result<std::vector<Row>> rows = db->query("SELECT COUNT(*) FROM a");
        EXPECT_TRUE(rows.ok() && rows->size() == 1);
        return rows.ok() && rows->size() == 1 ? static_cast<uint64_t>(rows->at(0).values.at(0).integer_value()) : 0;
    };
    auto explained_rows = [&]() -> uint64_t {
        Result<std::vector<Row>> plan = db->query("EXPLAIN SELECT * FROM a");
        EXPECT_TRUE(plan.ok() && plan->size() == 1);
        if (!plan.ok() || plan->size() != 1) return 0;
        const std::string line = display_value(plan->at(0).values.back());
        const size_t at = line.find("rows=");
        EXPECT_NE(at, std::string::npos) << line;
        return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 5, nullptr, 10);
    };
    fill(true);
    const char* steps[] = {
        "",
        "DELETE FROM a WHERE id <= 2000",
        "DELETE FROM a WHERE id > 28000",
        "DELETE FROM a WHERE id BETWEEN 12001 AND 18000",
        "DELETE FROM a",  // then filled again, the row ids chosen by the table
    };
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        if (*step != 0) ASSERT_TRUE(db->execute(step).ok());
        if (std::string_view(step) == "DELETE FROM a") fill(false);
        const uint64_t rows = count();
        const uint64_t estimate = explained_rows();
        EXPECT_GE(estimate, rows * 2 / 3) << estimate << " of " << rows;
        EXPECT_LE(estimate, rows * 3 / 2) << estimate << " of " << rows;
    }
}

// Without ANALYZE, an equality on an indexed column of a large table goes through its index after
// deletes of any run of rows, the file opened again: the row estimate follows the rows left where
// it can see them (deletes leave runs of empty leaves that may cover the points the estimate looks
// at first) and otherwise keeps the tree's page count, so a table of many pages is never costed as
// a 100-row one and scanned.
TEST(PlannerStats, IndexedEqualityUsesItsIndexAfterDeletes) {
    platform::TempDir dir;
    platform::FaultPlatform faults;
    const std::string loaded = dir.file("loaded.quorv");
    // 30,000 rows of about 190 bytes: some 1,300 leaves under two levels of interior pages.
    constexpr uint64_t kRows = 30000;
    auto c1_of = [](uint64_t id) { return id * 7919 % kRows + 1; };
    {
        Result<Database> db = Database::open(loaded, faults);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->execute("CREATE TABLE a (id INTEGER PRIMARY KEY, c1 INTEGER, g INTEGER, t TEXT)").ok());
        ASSERT_TRUE(db->execute("CREATE INDEX a_c1 ON a (c1)").ok());
        ASSERT_TRUE(db->execute("BEGIN").ok());
        const std::string t(160, 'x');
        std::string sql;
        for (uint64_t id = 1; id <= kRows; ++id) {
            sql += sql.empty() ? "INSERT INTO a VALUES " : ", ";
            sql += "(" + std::to_string(id) + ", " + std::to_string(c1_of(id)) + ", " + std::to_string(id % 7) + ", '" + t + "')";
            if (id % 1000 == 0) {
                ASSERT_TRUE(db->execute(sql).ok());
                sql.clear();
            }
        }
        ASSERT_TRUE(db->execute("COMMIT").ok());
    }
    struct Case {
        const char* name;
        uint64_t first, last;  // the row ids kept, inclusive; all others deleted
        uint64_t first2 = 1, last2 = 0;  // a second run kept (none when first2 > last2)
    };
    const Case cases[] = {
        {"untouched", 1, kRows},
        {"middle 60 % deleted", 1, 6000, 24001, kRows},
        {"newest 80 % deleted", 1, 6000},
        {"oldest 80 % deleted", 24001, kRows},
        {"oldest 95 % deleted", 28501, kRows},
        {"all but 30 rows in the middle deleted", 15001, 15030},
        {"every row deleted", 1, 0},
    };
    auto kept = [](const Case& c, uint64_t id) {
        return (id >= c.first && id <= c.last) || (id >= c.first2 && id <= c.last2);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("case") + std::to_string(&c - cases) + ".quorv");
        std::filesystem::copy_file(loaded, path);
        uint64_t rows = 0, kept_id = 0;
        for (uint64_t id = 1; id <= kRows; ++id) {
            if (!kept(c, id)) continue;
            ++rows;
            if (rows == 1 || id % 97 == 0) kept_id = id;
        }
        {
            Result<Database> db = Database::open(path, faults);
            ASSERT_TRUE(db.ok()) << db.error().message();
            const std::string del = "DELETE FROM a WHERE (id < " + std::to_string(c.first) + " OR id > " +
                                    std::to_string(c.last) + ") AND (id < " + std::to_string(c.first2) + " OR id > " +
                                    std::to_string(c.last2) + ")";
            Result<uint64_t> gone = db->execute(del);
            ASSERT_TRUE(gone.ok()) << gone.error().message();
            ASSERT_EQ(*gone, kRows - rows);
        }
        // Opened again, cold: a query plans with what the file holds.
        Result<Database> db = Database::open(path, faults);
        ASSERT_TRUE(db.ok()) << db.error().message();
        auto reads = [&] { return faults.count(platform::FaultOp::Read, ".quorv") + faults.count(platform::FaultOp::Read, ".quorv-wal"); };
        uint64_t most_reads = 0, pages = 0;
        // A row that is there, and one that (bar the untouched table) is not.
        for (uint64_t id : {kept_id, c.first == 15001 ? uint64_t{7} : uint64_t{kRows / 2}}) {
            if (id == 0) continue;
            const uint64_t before = reads();
            Result<std::vector<Row>> found = db->query("SELECT id, g FROM a WHERE c1 = " + std::to_string(c1_of(id)));
            ASSERT_TRUE(found.ok()) << found.error().message();
            if (kept(c, id)) {
                ASSERT_EQ(found->size(), 1u) << id;
                EXPECT_EQ(found->at(0).values.at(0).integer_value(), static_cast<int64_t>(id));
                EXPECT_EQ(found->at(0).values.at(1).integer_value(), static_cast<int64_t>(id % 7));
            } else {
                EXPECT_TRUE(found->empty()) << id;
            }
            most_reads = std::max(most_reads, reads() - before);
        }
        db->with_locked_state([&](Pager& pager, Executor& ex) {
            pages = pager.page_count();
            ASSERT_GT(pages, 1500u);
            const TableStats stats = planner_stats(ex.catalog, pager, "a", "c1");
            if (rows >= 1000) {
                EXPECT_GE(stats.row_count, rows / 2) << stats.row_count << " of " << rows;
                EXPECT_LE(stats.row_count, rows * 2) << stats.row_count << " of " << rows;
            } else {  // the few rows left, if the estimate saw them, or the default count
                EXPECT_GE(stats.row_count, 100u);
                EXPECT_LE(stats.row_count, 1000u);
            }
            // Deletes never shrink the tree: its page count (the file holds it and the index) stands.
            EXPECT_GE(stats.page_count, pages / 2) << stats.page_count << " of " << pages;
            EXPECT_LE(stats.page_count, pages) << stats.page_count << " of " << pages;
            EXPECT_TRUE(index_beats_scan(ex.catalog, pager, "a", "c1"));
        });
        // Planning included (a tree emptied whole costs the most to judge: some 160 reads), a point
        // query reads a few pages of the file, where the walk it took before read hundreds.
        EXPECT_LT(most_reads, pages / 8);
    }
}

}  // namespace
}  // namespace quorvel
