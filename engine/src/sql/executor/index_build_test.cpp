#include "sql/executor/index_build.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "database/database.h"
#include "platform/crash_harness.h"
#include "platform/fault_platform.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/executor.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/index_postings.h"

namespace quorvel {
namespace {

using btree_test::Bytes;
using btree_test::TempDir;
using KeyOf = std::function<uint64_t(const Value&)>;


// The index as writing the rows one by one makes it: every row in row-id order added to its
// bucket, the buckets then written out. Key -> bucket bytes.
std::map<uint64_t, Bytes> row_by_row_buckets(Pager& pager, const TableDef& table, const std::string& column,
                                             const KeyOf& key_of) {
    std::vector<std::string> names;
    for (const ColumnDef& c : table.columns) names.push_back(c.name);
    const ColumnList columns = make_column_list(std::move(names));
    std::unordered_map<uint64_t, IndexBucket> buckets;
    Result<std::vector<LeafCell>> cells = btree_scan(pager, table.root_page);
    EXPECT_TRUE(cells.ok());
    if (!cells.ok()) return {};
    for (const LeafCell& cell : *cells) {
        Result<Row> row = decode_row_padded(cell.payload, columns);
        EXPECT_TRUE(row.ok());
        if (!row.ok()) return {};
        std::optional<Value> v = row->resolve(column);
        if (!v || !is_indexable(*v)) continue;
        const uint64_t key = key_of(*v);
        buckets[key].add_row_id(std::move(*v), cell.row_id);
    }
    std::map<uint64_t, Bytes> out;
    for (const auto& [key, bucket] : buckets) {
        const std::string json = bucket.to_json();
        out[key] = Bytes(json.begin(), json.end());
    }
    return out;
}

enum class Values { DistinctText, DistinctInteger, FewValues, MixedKinds, JsonPath };

struct Case {
    const char* name;
    Values values;
    uint32_t rows;
    uint64_t budget;  // bytes of postings in memory; small ones spill runs
    bool spill_file;  // file-backed pager with a run file; else nothing spills
    int keys;         // 0: hash_value; n > 0: every key one of n, so values collide
    uint64_t min_runs;  // sorted runs the build must have written (merge passes included)
};

// Row ids spread over the whole unsigned range, in random order.
std::vector<uint64_t> row_ids(std::mt19937_64& rng, uint32_t n) {
    std::set<uint64_t> seen;
    std::vector<uint64_t> out;
    while (out.size() < n) {
        uint64_t id = rng();
        if (out.size() % 3 == 0) id %= 100000;  // dense ones too
        if (id != 0 && seen.insert(id).second) out.push_back(id);
    }
    return out;
}

Value value_for(Values kind, std::mt19937_64& rng, uint32_t i) {
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    switch (kind) {
        case Values::DistinctText: {
            static const char* const kTails[] = {"", "\xc3\xa4", "\"q\"", "a\\b", "\n\x01", " "};
            return Value::text("name" + std::to_string(i) + kTails[pick(6)]);
        }
        case Values::DistinctInteger: {
            const int64_t edges[] = {INT64_MIN, INT64_MAX, 0, -1};
            if (i < 4) return Value::integer(edges[i]);
            return Value::integer(static_cast<int64_t>(i) * (i % 2 ? -7919 : 104729));
        }
        case Values::FewValues: {
            if (pick(20) == 0) return Value::null();
            static const char* const kStatus[] = {"open", "closed", "waiting on a reply from the customer"};
            return Value::text(kStatus[pick(3)]);
        }
        case Values::MixedKinds: {
            const double inf = std::numeric_limits<double>::infinity();
            switch (pick(9)) {
                case 0: return Value::integer(static_cast<int64_t>(pick(5)));
                case 1: {
                    const double reals[] = {0.0, -0.0, 1.0, 0.1, -2.5e300, std::nan(""), inf};
                    return Value::real(reals[pick(7)]);
                }
                case 2: return Value::text(pick(2) ? "red" : "");
                case 3: return Value::blob({static_cast<uint8_t>(pick(3)), 0, 255});
                case 4: return pick(2) ? Value::vector({0.0f, 1.5f}) : Value::vector({-0.0f, 1.5f});
                case 5: return Value::vector({});
                case 6: return Value::null();
                case 7: return Value::blob({});
                default:
                    // Now and then a value longer than a run file's read buffer and the budget.
                    if (pick(300) == 0) return Value::text(std::string(70000 + pick(3), 'x'));
                    return Value::text("t" + std::to_string(pick(50)));
            }
        }
        case Values::JsonPath: {
            switch (pick(4)) {
                case 0: return Value::text(R"({"k":)" + std::to_string(pick(30)) + "}");
                case 1: return Value::text(R"({"k":"s)" + std::to_string(pick(30)) + R"("})");
                case 2: return Value::text(R"({"j":1})");
                default: return Value::text("not json");
            }
        }
    }
    return Value::null();
}

// A table (id, v) whose v values follow `kind`, its rows stored under random row ids; the
// column to index.
std::string make_table(Pager& pager, TableDef& table, Values kind, uint32_t rows, uint32_t seed) {
    std::mt19937_64 rng(seed);
    table.name = "t";
    table.root_page = btree_test::new_tree(pager);
    table.columns = {ColumnDef{}, ColumnDef{}};
    table.columns[0].name = "id";
    table.columns[1].name = "v";
    const std::vector<uint64_t> ids = row_ids(rng, rows);
    std::vector<uint8_t> record;
    for (uint32_t i = 0; i < rows; ++i) {
        const Value values[] = {Value::integer(static_cast<int64_t>(i)), value_for(kind, rng, i)};
        EXPECT_TRUE(encode_row(values, record).ok());
        EXPECT_TRUE(btree_insert(pager, table.root_page, ids[i], record).ok());
    }
    return kind == Values::JsonPath ? "v.k" : "v";
}

KeyOf key_function(int keys) {
    if (keys == 0) return [](const Value& v) { return hash_value(v); };
    return [keys](const Value& v) { return hash_value(v) % static_cast<uint64_t>(keys) + 1; };
}

class IndexBuildDifferential : public ::testing::TestWithParam<Case> {};

// The key-ordered build writes exactly the buckets of the row-by-row build: same keys, same
// entries in the same order, same row ids in the same order, byte for byte; the tree is whole.
TEST_P(IndexBuildDifferential, BucketsEqualTheRowByRowBuild) {
    const Case& c = GetParam();
    const uint32_t scale = static_cast<uint32_t>(platform::size_from_env("QUORVEL_INDEX_BUILD_SCALE", 1));
    TempDir dir;
    Result<Pager> opened = c.spill_file ? Pager::open(dir.file("t.quorv"), 4096, 16, std::nullopt)
                                        : Pager::open_in_memory(4096, 256, std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Pager& pager = *opened;
    TableDef table;
    ASSERT_TRUE(pager.begin().ok());
    const std::string column = make_table(pager, table, c.values, c.rows * scale, 90 + c.rows + c.keys);
    ASSERT_TRUE(pager.commit().ok());

    const KeyOf key_of = key_function(c.keys);
    const std::map<uint64_t, Bytes> want = row_by_row_buckets(pager, table, column, key_of);
    ASSERT_FALSE(want.empty());

    IndexBuildOptions options;
    options.memory_budget = c.budget;
    if (c.spill_file) options.spill_beside = dir.file("t.quorv");
    options.key_of = key_of;
    ASSERT_TRUE(pager.begin().ok());
    const uint32_t root = btree_test::new_tree(pager);
    Result<IndexBuildStats> stats = fill_index_in_key_order(pager, table, column, root, options);
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    ASSERT_TRUE(pager.commit().ok());

    EXPECT_EQ(btree_test::compare_with_model(pager, root, want), "");
    EXPECT_EQ(btree_test::check_tree_shape(pager, root, true), "");
    EXPECT_EQ(stats->buckets, want.size());
    EXPECT_GE(stats->runs_spilled, c.min_runs) << "the run path was not taken as far as meant";
    if (!c.spill_file) EXPECT_EQ(stats->runs_spilled, 0u);
    // The run file was unlinked at once: nothing but the database's own files stays.
    Result<std::vector<std::string>> left = platform::names_in_folder(dir.path(), [](std::string_view name) {
        return name.find("index-sort") != std::string_view::npos;
    });
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());
}

constexpr uint64_t kLarge = uint64_t{16} << 20;
constexpr uint64_t kSmall = 2048;

// Tiny budgets on 3,000 rows merge in passes (more than 64 runs, what one merge takes); runs of
// 256 KiB are read back through several fills of a reader's buffer.
const Case kCases[] = {
    {"DistinctText", Values::DistinctText, 3000, kLarge, false, 0, 0},
    {"DistinctTextSpilled", Values::DistinctText, 3000, kSmall, true, 0, 65},
    {"DistinctTextLongRuns", Values::DistinctText, 20000, 256 * 1024, true, 0, 4},
    {"DistinctIntegerSpilled", Values::DistinctInteger, 3000, kSmall, true, 0, 65},
    // Buckets of about a thousand row ids: overflow chains, in memory and through runs.
    {"FewValuesLongBuckets", Values::FewValues, 3000, kLarge, true, 0, 0},
    {"FewValuesLongBucketsSpilled", Values::FewValues, 3000, kSmall, true, 0, 65},
    // Every kind, 0.0 and -0.0, NaN and the infinities (never indexed), empty text/blob/vector.
    {"MixedKinds", Values::MixedKinds, 2000, kLarge, false, 0, 0},
    // Forced collisions: a bucket holds several values, entries in the order rows brought them.
    {"MixedKindsColliding", Values::MixedKinds, 2000, kSmall, true, 3, 2},
    {"MixedKindsAllInOneBucket", Values::MixedKinds, 800, kLarge, false, 1, 0},
    {"DistinctTextColliding", Values::DistinctText, 2000, kSmall, true, 7, 2},
    {"JsonPath", Values::JsonPath, 2000, kSmall, true, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Tables, IndexBuildDifferential, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Through SQL: an index made before the rows went in (kept by INSERT row by row) and one made
// after (CREATE INDEX, sorting through runs) hold the same bytes, and equality lookups through
// the new one give the rows a scan gives.
TEST(CreateIndex, MatchesTheIndexKeptRowByRowAndAnswersLookups) {
    TempDir dir;
    DatabaseConfig config;
    config.cache_pages = 16;
    config.statement_memory_limit = 64 * 1024;  // spills runs, and queries still fit
    auto opened = Database::open_with_config(dir.file("db.quorv"), config);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Database& db = *opened;
    ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)").ok());
    ASSERT_TRUE(db.execute("CREATE INDEX early_name ON t (name)").ok());
    ASSERT_TRUE(db.execute("CREATE INDEX early_n ON t (n)").ok());
    ASSERT_TRUE(db.execute("BEGIN").ok());
    const uint32_t rows = static_cast<uint32_t>(3000 * platform::size_from_env("QUORVEL_INDEX_BUILD_SCALE", 1));
    for (uint32_t i = 1; i <= rows; ++i) {
        const std::string name = i % 5 == 0 ? "NULL" : "'n" + std::to_string(i % 40) + "'";
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (" + std::to_string(i) + ", " + name + ", " +
                               std::to_string(static_cast<int64_t>(i) * 7919 % 100003) + ")")
                        .ok());
    }
    ASSERT_TRUE(db.execute("COMMIT").ok());
    ASSERT_TRUE(db.execute("CREATE INDEX late_name ON t (name)").ok());
    ASSERT_TRUE(db.execute("BEGIN").ok());
    ASSERT_TRUE(db.execute("CREATE INDEX late_n ON t (n)").ok());  // inside a transaction too
    ASSERT_TRUE(db.execute("COMMIT").ok());

    db.with_locked_state([&](Pager& pager, Executor& ex) {
        for (const auto& [early, late] : {std::pair{"early_name", "late_name"}, std::pair{"early_n", "late_n"}}) {
            Result<std::vector<LeafCell>> a = btree_scan(pager, ex.catalog.get_index(early)->root_page);
            Result<std::vector<LeafCell>> b = btree_scan(pager, ex.catalog.get_index(late)->root_page);
            ASSERT_TRUE(a.ok() && b.ok());
            ASSERT_EQ(a->size(), b->size()) << late;
            for (size_t i = 0; i < a->size(); ++i) {
                ASSERT_EQ((*a)[i].row_id, (*b)[i].row_id) << late;
                ASSERT_TRUE((*a)[i].payload == (*b)[i].payload) << late << " key " << (*a)[i].row_id;
            }
        }
    });
    ASSERT_TRUE(db.execute("DROP INDEX early_name").ok());
    ASSERT_TRUE(db.execute("DROP INDEX early_n").ok());
    for (uint32_t k = 0; k < 40; k += 3) {
        auto found = db.query("SELECT id FROM t WHERE name = 'n" + std::to_string(k) + "' ORDER BY id");
        ASSERT_TRUE(found.ok()) << found.error().message();
        std::vector<Value> want;
        for (uint32_t i = 1; i <= rows; ++i) {
            if (i % 5 != 0 && i % 40 == k) want.push_back(Value::integer(i));
        }
        std::vector<Value> got;
        for (const Row& r : *found) got.push_back(r.values.at(0));
        EXPECT_EQ(got, want) << "name n" << k;
    }
    auto by_n = db.query("SELECT id FROM t WHERE n = " + std::to_string(int64_t{77} * 7919 % 100003));
    ASSERT_TRUE(by_n.ok());
    ASSERT_EQ(by_n->size(), 1u);
    EXPECT_EQ(by_n->at(0).values.at(0), Value::integer(77));
}

// Over a table many times the cache, the index pages reach the log once each: the leaves are
// filled left to right, so only the few interior pages on the right edge are sent again.
TEST(CreateIndex, SendsEachIndexPageToTheLogAboutOnce) {
    TempDir dir;
    DatabaseConfig config;
    config.cache_pages = 16;
    config.auto_checkpoint = false;
    auto opened = Database::open_with_config(dir.file("db.quorv"), config);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Database& db = *opened;
    ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").ok());
    ASSERT_TRUE(db.execute("BEGIN").ok());
    for (uint32_t i = 1; i <= 20000; i += 200) {
        std::string sql = "INSERT INTO t VALUES ";
        for (uint32_t j = i; j < i + 200; ++j) {
            if (j > i) sql += ", ";
            sql += "(" + std::to_string(j) + ", 'someone " + std::to_string(j * 7919u) + "')";
        }
        ASSERT_TRUE(db.execute(sql).ok());
    }
    ASSERT_TRUE(db.execute("COMMIT").ok());
    uint64_t frames_before = 0, rewritten_before = 0;
    db.with_locked_state([&](Pager& pager, Executor&) {
        frames_before = pager.wal()->frame_count();
        rewritten_before = pager.wal()->frames_rewritten();
    });
    ASSERT_TRUE(db.execute("CREATE INDEX by_name ON t (name)").ok());
    db.with_locked_state([&](Pager& pager, Executor& ex) {
        const uint64_t frames = pager.wal()->frame_count() - frames_before;
        const uint64_t rewritten = pager.wal()->frames_rewritten() - rewritten_before;
        const uint64_t index_pages = btree_test::tree_pages(pager, ex.catalog.get_index("by_name")->root_page).size();
        ASSERT_GT(index_pages, 10 * config.cache_pages);
        EXPECT_LE(frames, index_pages + 2) << "pages besides the index's and page 1 were logged";
        EXPECT_LE(rewritten * 10, frames) << rewritten << " of " << frames << " frames were written again";
    });
}

// Runs go to a file beside a plain database only: an encrypted one would leave the column's
// values in the clear on disk, so it sorts in memory; where the file cannot be made, the build
// sorts in memory too rather than fail.
TEST(CreateIndex, RunFileOnlyBesideAPlainDatabase) {
    const std::string run_file_tail = "-" + std::to_string(::getpid());
    struct Setting {
        const char* name;
        bool encrypted;
        bool refuse_run_file;
        bool run_file_opened;
    };
    const Setting settings[] = {
        {"plain", false, false, true},
        {"encrypted", true, false, false},
        {"plain, run file refused", false, true, true},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        platform::FaultPlatform fp;
        if (s.refuse_run_file) fp.fail(platform::FaultOp::Open, run_file_tail);
        DatabaseConfig config;
        config.statement_memory_limit = 16 * 1024;
        if (s.encrypted) config.passphrase = "a passphrase";
        auto opened = Database::open_with_config(dir.file("db.quorv"), config, fp);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Database& db = *opened;
        ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").ok());
        std::string sql = "INSERT INTO t VALUES ";
        for (uint32_t i = 1; i <= 400; ++i) sql += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'v" + std::to_string(i % 7) + "')";
        ASSERT_TRUE(db.execute(sql).ok());
        auto created = db.execute("CREATE INDEX by_name ON t (name)");
        ASSERT_TRUE(created.ok()) << created.error().message();
        EXPECT_EQ(fp.count(platform::FaultOp::Open, run_file_tail) > 0, s.run_file_opened);
        auto found = db.query("SELECT COUNT(*) FROM t WHERE name = 'v3'");
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found->at(0).values.at(0), Value::integer(57));
        db.with_locked_state([&](Pager& pager, Executor& ex) {
            EXPECT_EQ(btree_test::compare_with_model(pager, ex.catalog.get_index("by_name")->root_page,
                                                     row_by_row_buckets(pager, *ex.catalog.get_table("t"), "name",
                                                                        [](const Value& v) { return hash_value(v); })),
                      "");
        });
    }
}

// CREATE INDEX over a table many times the cache, the writer killed at random moments: the
// database opens, the table is whole, and the index is either absent or complete (every bucket
// byte for byte), present whenever the statement returned. No run file stays behind.
TEST(CreateIndexCrash, KilledBuildLeavesNoIndexOrAWholeOne) {
    TempDir dir;
    const std::string pristine = dir.file("pristine.quorv");
    const std::string path = dir.file("db.quorv");
    const uint32_t rows = static_cast<uint32_t>(platform::size_from_env("QUORVEL_INDEX_CRASH_ROWS", 20000));
    DatabaseConfig config;
    config.cache_pages = 32;
    config.statement_memory_limit = 256 * 1024;
    {
        auto db = Database::open_with_config(pristine, config);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").ok());
        ASSERT_TRUE(db->execute("BEGIN").ok());
        for (uint32_t i = 1; i <= rows; i += 100) {
            std::string sql = "INSERT INTO t VALUES ";
            for (uint32_t j = i; j < i + 100 && j <= rows; ++j) {
                if (j > i) sql += ", ";
                sql += "(" + std::to_string(j) + ", 'customer name " + std::to_string(j % (rows / 2 + 1)) + "')";
            }
            ASSERT_TRUE(db->execute(sql).ok());
        }
        ASSERT_TRUE(db->execute("COMMIT").ok());
        ASSERT_TRUE(db->close().ok());
    }
    auto fresh_copy = [&] {
        for (const char* tail : {"", "-wal"}) std::filesystem::remove(path + tail);
        std::filesystem::copy_file(pristine, path);
    };
    fresh_copy();

    const int rounds = platform::crash_rounds(12);
    bool saw_whole = false, saw_none = false;
    const int with_progress = platform::run_kill_rounds(
        rounds, 90, 400000,
        [&](const platform::Acknowledge& ack) {
            auto db = Database::open_with_config(path, config);
            if (!db.ok() || !db->execute("CREATE INDEX by_name ON t (name)").ok()) ::_exit(3);
            ack(1);
            for (;;) ::pause();
        },
        [&](uint32_t acknowledged) -> uint32_t {
            {
                auto db = Database::open_with_config(path, config);
                EXPECT_TRUE(db.ok()) << db.error().message();
                if (!db.ok()) return 0;
                auto count = db->query("SELECT COUNT(*) FROM t");
                EXPECT_TRUE(count.ok());
                if (count.ok()) EXPECT_EQ((*count)[0].values[0], Value::integer(rows));
                db->with_locked_state([&](Pager& pager, Executor& ex) {
                    const IndexDef* index = ex.catalog.get_index("by_name");
                    if (acknowledged > 0) EXPECT_NE(index, nullptr) << "a returned CREATE INDEX was lost";
                    if (index == nullptr) {
                        saw_none = true;
                        return;
                    }
                    saw_whole = true;
                    const std::map<uint64_t, Bytes> want = row_by_row_buckets(
                        pager, *ex.catalog.get_table("t"), "name", [](const Value& v) { return hash_value(v); });
                    EXPECT_EQ(btree_test::compare_with_model(pager, index->root_page, want), "");
                });
                EXPECT_TRUE(db->close().ok());
            }
            Result<std::vector<std::string>> left = platform::names_in_folder(
                dir.path(), [](std::string_view name) { return name.find("index-sort") != std::string_view::npos; });
            EXPECT_TRUE(left.ok() && left->empty()) << "a run file outlived its process";
            fresh_copy();
            return 0;
        });
    EXPECT_GT(with_progress, 0) << "no build ever finished; the delays are too short";
    EXPECT_TRUE(saw_none) << "no kill landed inside the build; the delays are too long";
    (void)saw_whole;
}

}  // namespace
}  // namespace quorvel
