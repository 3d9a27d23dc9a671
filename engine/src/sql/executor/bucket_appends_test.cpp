// Row ids appended to the end of a large one-value bucket: every bucket must end byte for byte as
// the row-by-row writer (read, parse, change, rewrite whole) leaves it, whatever the order of
// additions, removals, collisions, rollbacks and savepoints; the appended rows are seen by the
// statement's own reads, go back with a rollback, and survive a kill as their commit does.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "btree/overflow.h"
#include "coding/fixed.h"
#include "database/database.h"
#include "pager/pager.h"
#include "platform/crash_harness.h"
#include "platform/temp_dir.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/executor.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/index_postings.h"
#include "sql/executor/row_changes.h"
#include "traits/text.h"
#include "traits/value.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;
using btree_test::new_tree;


std::optional<std::string> record_text(Pager& p, uint32_t root, uint64_t key) {
    Result<std::optional<std::vector<uint8_t>>> r = btree_get(p, root, key);
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) return std::nullopt;
    return std::string((*r)->begin(), (*r)->end());
}

// A chain as write_overflow_chain lays it out: every page full but the last, which holds bytes.
std::string chain_layout_fault(Pager& p, uint32_t root, uint64_t key) {
    Result<std::optional<uint32_t>> first = btree_overflow_page(p, root, key);
    if (!first.ok()) return first.error().message();
    if (!*first) return "";
    const std::vector<uint32_t> pages = btree_test::chain_pages(p, **first);
    const size_t capacity = overflow_capacity(p.page_size());
    for (size_t i = 0; i < pages.size(); ++i) {
        const btree_test::Bytes image = btree_test::page_of(p, pages[i]);
        const size_t chunk = load_u16_le(image.data() + 4);
        const bool last = i + 1 == pages.size();
        if (last ? chunk == 0 : chunk != capacity) return "page " + std::to_string(i) + " holds " + std::to_string(chunk);
        for (size_t b = kOverflowHeaderBytes + chunk; b < image.size(); ++b) {
            if (image[b] != 0) return "page " + std::to_string(i) + " has bytes past its chunk";
        }
    }
    return "";
}

// The posting functions with bucket ends known, against the parsed bucket changed row by row
// (the writer's own model), through transactions, savepoints and rollbacks of the pager. Values
// are few, so buckets grow through overflow chains; row ids mostly rise (the appending case) but
// also come listed, lower, or removed; some keys hold a planted second value, as a hash
// collision leaves them.
TEST(BucketAppends, RandomPostingChangesMatchTheParsedBucket) {
    const size_t cases = platform::size_from_env("QUORVEL_BUCKET_APPEND_CASES", 40);
    std::mt19937_64 rng(90);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    const std::vector<Value> values = {Value::text("hot"), Value::integer(7), Value::text(std::string(300, 'w')),
                                       Value::real(0.5), Value::text("cold")};
    size_t appended_cases = 0;
    for (size_t c = 0; c < cases; ++c) {
        Pager p = memory_pager();
        IndexDef idx{"i", "t", "v", new_tree(p), false};
        BucketTails tails;
        using Model = std::map<uint64_t, IndexBucket>;
        Model model;
        std::vector<Model> saved;  // the model at each open savepoint
        Model at_begin;
        ASSERT_TRUE(p.begin().ok());
        uint64_t next_id = 1 + pick(3) * 1000000;  // short and long row ids
        bool used_tails = false;
        const bool collide = pick(4) == 0;
        const size_t steps = 200 + pick(2000);
        for (size_t s = 0; s < steps; ++s) {
            // Now and then a memory bound too small for any bucket end: every change then takes
            // the row-by-row path.
            tails.check(p, 1, pick(8) == 0 ? 64 : 0);
            const Value& v = values[pick(4) == 0 ? pick(values.size()) : 0];
            const uint64_t key = hash_value(v);
            const uint64_t r = pick(100);
            if (r < 70) {
                uint64_t id = next_id++;
                if (r < 6) id = 1 + pick(next_id);  // often listed, or below the largest
                model[key].add_row_id(v, id);
                ASSERT_TRUE(add_posting(p, idx, v, id, &tails).ok());
            } else if (r < 82) {
                const std::vector<uint64_t>* ids = model[key].row_ids_for(v);
                const uint64_t id = ids != nullptr && !ids->empty() && pick(4) != 0 ? (*ids)[pick(ids->size())] : 1 + pick(next_id);
                model[key].remove_row_id(v, id);
                if (pick(2) == 0) {
                    ASSERT_TRUE(remove_posting(p, idx, v, id, &tails).ok());
                } else {
                    PostingRemovals gathered;
                    gathered.add(v, id);
                    ASSERT_TRUE(gathered.apply(p, idx, &tails).ok());
                }
            } else if (r < 84) {
                // A value of another kind under this key, as a colliding addition through the
                // row-by-row path leaves it (that path forgets the bucket's end). Rare, and only
                // in some cases: such a bucket is never appended to again.
                if (!collide || pick(10) != 0) continue;
                const Value other = Value::blob({static_cast<uint8_t>(pick(256))});
                model[key].add_row_id(other, next_id);
                tails.forget(idx.root_page, key);
                const std::string json = model[key].to_json();
                ASSERT_TRUE(btree_insert(p, idx.root_page, key, bytes_of(json)).ok());
                ++next_id;
            } else if (r < 89) {
                ASSERT_TRUE(p.savepoint("s").ok());
                saved.push_back(model);
            } else if (r < 93 && !saved.empty()) {
                ASSERT_TRUE(p.rollback_to_savepoint("s").ok());
                model = saved.back();
            } else if (r < 95 && !saved.empty()) {
                ASSERT_TRUE(p.release_savepoint("s").ok());
                saved.pop_back();
            } else if (r < 97) {
                ASSERT_TRUE(p.rollback().ok());
                model = at_begin;
                saved.clear();
                ASSERT_TRUE(p.begin().ok());
            } else {
                ASSERT_TRUE(p.commit().ok());
                at_begin = model;
                saved.clear();
                ASSERT_TRUE(p.begin().ok());
            }
            for (auto it = model.begin(); it != model.end();) {
                it = it->second.entries.empty() ? model.erase(it) : std::next(it);
            }
            used_tails = used_tails || tails.size() > 0;
            for (const Value& each : values) {
                const uint64_t k = hash_value(each);
                auto m = model.find(k);
                const std::optional<std::string> want =
                    m == model.end() ? std::nullopt : std::optional<std::string>(m->second.to_json());
                ASSERT_EQ(record_text(p, idx.root_page, k), want) << "case " << c << " step " << s;
                ASSERT_EQ(chain_layout_fault(p, idx.root_page, k), "") << "case " << c << " step " << s;
            }
        }
        if (used_tails) ++appended_cases;
    }
    EXPECT_GT(appended_cases, cases / 2) << "the appending path was rarely taken; the test proves little";
}

// An addition to a known bucket end writes the chain's last page (and the one before it when
// the closing bytes straddle them, and a new one when it grows), not the bucket.
TEST(BucketAppends, AnAppendWritesOnlyTheEndOfTheChain) {
    Pager p = memory_pager();
    IndexDef idx{"i", "t", "v", new_tree(p), false};
    BucketTails tails;
    const Value hot = Value::text("hot");
    IndexBucket model;
    tails.check(p, 1, 0);
    ASSERT_TRUE(p.begin().ok());
    uint64_t id = 1000000;
    for (; id < 1003000; ++id) {
        model.add_row_id(hot, id);
        ASSERT_TRUE(add_posting(p, idx, hot, id, &tails).ok());
    }
    ASSERT_TRUE(p.commit().ok());
    const uint64_t key = hash_value(hot);
    Result<std::optional<uint32_t>> first = btree_overflow_page(p, idx.root_page, key);
    ASSERT_TRUE(first.ok() && first->has_value());
    const size_t chain = btree_test::chain_pages(p, **first).size();
    ASSERT_GT(chain, 4u);
    for (int k = 0; k < 600; ++k, ++id) {
        tails.check(p, 1, 0);
        ASSERT_TRUE(p.begin().ok());
        model.add_row_id(hot, id);
        ASSERT_TRUE(add_posting(p, idx, hot, id, &tails).ok());
        ASSERT_NE(tails.find(p, idx.root_page, key), nullptr);
        const auto& written = p.transaction()->written_pages;
        const std::vector<uint32_t> pages = btree_test::chain_pages(p, **first);
        std::set<uint32_t> allowed(pages.end() - std::min<size_t>(3, pages.size()), pages.end());
        allowed.insert(1);
        for (uint32_t w : written) EXPECT_TRUE(allowed.count(w)) << "append " << k << " wrote page " << w;
        EXPECT_LE(written.size(), 3u);
        ASSERT_TRUE(p.commit().ok());
    }
    EXPECT_EQ(record_text(p, idx.root_page, key), model.to_json());
    EXPECT_EQ(chain_layout_fault(p, idx.root_page, key), "");
}

// ---- through SQL ----

Database open_memory() {
    Result<Database> db = Database::open_in_memory();
    EXPECT_TRUE(db.ok());
    return std::move(*db);
}

// Every record of every index tree, by index name and key.
std::map<std::pair<std::string, uint64_t>, std::string> index_records(const Database& db) {
    std::map<std::pair<std::string, uint64_t>, std::string> out;
    db.with_locked_state([&](Pager& p, Executor& ex) {
        for (const IndexDef& idx : ex.catalog.all_indexes()) {
            Result<std::vector<LeafCell>> cells = btree_scan(p, idx.root_page);
            EXPECT_TRUE(cells.ok());
            if (!cells.ok()) continue;
            for (const LeafCell& cell : *cells) {
                out[{idx.name, cell.row_id}] = std::string(cell.payload.begin(), cell.payload.end());
            }
        }
    });
    return out;
}

std::string outcome(const Result<uint64_t>& r) { return r.ok() ? std::to_string(*r) : "error: " + r.error().message(); }

std::string rows_text(const Database& db, const std::string& sql) {
    Result<std::vector<Row>> r = db.query(sql);
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    for (const Row& row : *r) {
        for (const Value& v : row.values) out += display_value(v) + "|";
        out += "\n";
    }
    return out;
}

// Random statements run on two databases, one appending to bucket ends and one rewriting every
// bucket row by row as before: after every statement both agree on its outcome, and every index
// record is the same bytes.
TEST(BucketAppends, RandomStatementsLeaveTheRowByRowWritersBuckets) {
    const size_t sequences = platform::size_from_env("QUORVEL_BUCKET_DIFF_SEQUENCES", 60);
    std::mt19937_64 rng(2026);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    const char* texts[] = {"'hot'", "'hot'", "'hot'", "'warm'", "'a fairly long value that fills a bucket faster'", "NULL"};
    size_t appended = 0;
    for (size_t seq = 0; seq < sequences; ++seq) {
        Database fast = open_memory(), oracle = open_memory();
        oracle.with_locked_state([](Pager&, Executor& ex) { set_bucket_appends_for_testing(ex, false); });
        std::vector<std::string> log;
        auto both = [&](const std::string& sql) {
            log.push_back(sql);
            const std::string a = outcome(fast.execute(sql)), b = outcome(oracle.execute(sql));
            ASSERT_EQ(a, b) << sql;
        };
        both("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER)");
        both("CREATE INDEX t_v ON t (v)");
        both("CREATE INDEX t_n ON t (n)");
        uint64_t next = 1;
        // A start large enough for chains, in one transaction or row by row.
        const uint64_t start = pick(3) * 150;
        if (pick(2) == 0) both("BEGIN");
        for (uint64_t i = 0; i < start; ++i, ++next) {
            both("INSERT INTO t VALUES (" + std::to_string(next) + ", " + texts[pick(3)] + ", " + std::to_string(pick(3)) + ")");
        }
        (void)fast.execute("COMMIT");
        (void)oracle.execute("COMMIT");
        const size_t steps = 30 + pick(60);
        for (size_t s = 0; s < steps && !HasFatalFailure(); ++s) {
            const uint64_t r = pick(100);
            const std::string v = texts[pick(std::size(texts))];
            const std::string n = pick(5) == 0 ? "NULL" : std::to_string(pick(4));
            if (r < 40) {
                // Single or multi-row; now and then a taken key fails the statement part way.
                std::string sql = "INSERT INTO t VALUES ";
                const uint64_t rows = pick(3) == 0 ? 1 + pick(30) : 1;
                for (uint64_t k = 0; k < rows; ++k) {
                    const uint64_t id = pick(25) == 0 ? 1 + pick(next) : next++;
                    sql += (k ? ", (" : "(") + std::to_string(id) + ", " + (pick(4) ? "'hot'" : v) + ", " + n + ")";
                }
                both(sql);
            } else if (r < 45) {
                both("INSERT OR REPLACE INTO t VALUES (" + std::to_string(1 + pick(next)) + ", " + v + ", " + n + ")");
            } else if (r < 55) {
                const uint64_t from = 1 + pick(next);
                both("UPDATE t SET v = " + v + " WHERE id BETWEEN " + std::to_string(from) + " AND " +
                     std::to_string(from + pick(40)));
            } else if (r < 60) {
                both("UPDATE t SET n = " + n + " WHERE v = " + v);
            } else if (r < 63) {
                // Moves a row to a new key, its postings with it.
                both("UPDATE t SET id = " + std::to_string(next++) + " WHERE id = " + std::to_string(1 + pick(next)));
            } else if (r < 70) {
                const uint64_t from = 1 + pick(next);
                both("DELETE FROM t WHERE id BETWEEN " + std::to_string(from) + " AND " + std::to_string(from + pick(20)));
            } else if (r < 72) {
                both("DELETE FROM t WHERE v = " + v);
            } else if (r < 78) {
                both("BEGIN");
            } else if (r < 82) {
                both("COMMIT");
            } else if (r < 86) {
                both("ROLLBACK");
            } else if (r < 91) {
                both("SAVEPOINT sp");
            } else if (r < 95) {
                both("ROLLBACK TO sp");
            } else if (r < 97) {
                both("RELEASE sp");
            } else {
                // A read through the index inside whatever is open.
                const std::string q = "SELECT id FROM t WHERE v = " + v + " ORDER BY id";
                ASSERT_EQ(rows_text(fast, q), rows_text(oracle, q)) << q;
            }
            fast.with_locked_state([&](Pager&, Executor& ex) { appended += known_bucket_tails_for_testing(ex) > 0; });
            ASSERT_EQ(index_records(fast), index_records(oracle)) << "after " << log.back() << " (statement " << s << ")";
        }
        if (HasFatalFailure()) {
            std::string all;
            for (const std::string& sql : log) all += sql + ";\n";
            ADD_FAILURE() << "sequence " << seq << ":\n" << all;
            return;
        }
    }
    EXPECT_GT(appended, sequences) << "bucket ends were rarely known; the test proves little";
}

std::string one_value(const Database& db, const std::string& sql) {
    Result<std::vector<Row>> r = db.query(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok() || r->size() != 1 || r->at(0).values.empty()) return "?";
    return display_value(r->at(0).values.at(0));
}

// Rows appended inside a transaction are found through the index by the transaction's own
// reads, leave with ROLLBACK TO and ROLLBACK, and stay after COMMIT.
TEST(BucketAppends, AppendedRowsAreReadBackAndRolledBack) {
    Database db = open_memory();
    ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
    ASSERT_TRUE(db.execute("CREATE INDEX t_v ON t (v)").ok());
    const std::string count = "SELECT COUNT(*) FROM t WHERE v = 'hot'";
    auto insert = [&](uint64_t from, uint64_t to) {
        for (uint64_t id = from; id <= to; ++id) {
            ASSERT_TRUE(db.execute("INSERT INTO t VALUES (" + std::to_string(id) + ", 'hot')").ok());
        }
    };
    insert(1, 400);
    ASSERT_TRUE(db.execute("BEGIN").ok());
    insert(401, 600);
    db.with_locked_state([](Pager&, Executor& ex) { EXPECT_GT(known_bucket_tails_for_testing(ex), 0u); });
    EXPECT_EQ(one_value(db, count), "600");
    EXPECT_EQ(one_value(db, "SELECT id FROM t WHERE v = 'hot' AND id = 600"), "600");
    ASSERT_TRUE(db.execute("SAVEPOINT a").ok());
    insert(601, 900);
    EXPECT_EQ(one_value(db, count), "900");
    ASSERT_TRUE(db.execute("ROLLBACK TO a").ok());
    EXPECT_EQ(one_value(db, count), "600");
    // Appending again after the rollback puts the rows where the rolled-back ones were.
    insert(601, 700);
    EXPECT_EQ(one_value(db, count), "700");
    // A statement failing part way takes its own appended rows back with it.
    EXPECT_FALSE(db.execute("INSERT INTO t VALUES (701, 'hot'), (702, 'hot'), (5, 'hot')").ok());
    EXPECT_EQ(one_value(db, count), "700");
    ASSERT_TRUE(db.execute("ROLLBACK").ok());
    EXPECT_EQ(one_value(db, count), "400");
    insert(401, 450);
    EXPECT_EQ(one_value(db, count), "450");
    // An update moving rows to the value appends them; they are read back in the same statement
    // order and the bucket lists each row once.
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (451, 'cold'), (452, 'cold')").ok());
    ASSERT_TRUE(db.execute("UPDATE t SET v = 'hot' WHERE v = 'cold'").ok());
    EXPECT_EQ(one_value(db, count), "452");
    EXPECT_EQ(one_value(db, "SELECT COUNT(*) FROM t WHERE v = 'cold'"), "0");
}

// A writer appending rows of one value, in transactions and one by one, killed at random: the
// reopened bucket lists exactly the rows the table holds, in order, and those are the committed
// ones (and perhaps the one in flight).
TEST(BucketAppends, KilledAppendsLeaveTheBucketOfTheCommittedRows) {
    platform::TempDir dir;
    const std::string path = dir.file("appends.quorv");
    constexpr uint64_t kFirst = 1000000;  // seven-digit row ids, so a chain grows fast
    constexpr uint64_t kStart = 300;
    {
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(db->execute("CREATE INDEX t_v ON t (v)").ok());
        ASSERT_TRUE(db->execute("BEGIN").ok());
        for (uint64_t id = kFirst; id < kFirst + kStart; ++id) {
            ASSERT_TRUE(db->execute("INSERT INTO t VALUES (" + std::to_string(id) + ", 'hot')").ok());
        }
        ASSERT_TRUE(db->execute("COMMIT").ok());
    }
    auto writer = [&](const platform::Acknowledge& ack) {
        Result<Database> opened = Database::open(path);
        if (!opened.ok()) ::_exit(2);
        const Database& db = *opened;
        Result<std::vector<Row>> top = db.query("SELECT MAX(id) FROM t");
        if (!top.ok() || top->size() != 1) ::_exit(3);
        const int64_t* max = top->at(0).values.at(0).if_integer();
        if (max == nullptr) ::_exit(3);
        uint64_t id = static_cast<uint64_t>(*max) + 1;
        for (uint32_t round = 0;; ++round) {
            // Every other round is a transaction of a few rows, the rest one row each.
            const uint64_t rows = round % 2 == 0 ? 1 : 3;
            if (rows > 1 && !db.execute("BEGIN").ok()) ::_exit(4);
            for (uint64_t k = 0; k < rows; ++k, ++id) {
                if (!db.execute("INSERT INTO t VALUES (" + std::to_string(id) + ", 'hot')").ok()) ::_exit(5);
            }
            if (rows > 1 && !db.execute("COMMIT").ok()) ::_exit(6);
            ack(static_cast<uint32_t>(id - 1 - kFirst));
        }
    };
    const int rounds = platform::crash_rounds(10);
    const int with_progress = platform::run_kill_rounds(rounds, 9090, 800000, writer, [&](uint32_t acked) -> uint32_t {
        Result<Database> db = Database::open(path);
        EXPECT_TRUE(db.ok()) << db.error().message();
        if (!db.ok()) return 0;
        const std::string max = one_value(*db, "SELECT MAX(id) FROM t");
        const uint64_t found = std::strtoull(max.c_str(), nullptr, 10) - kFirst;
        EXPECT_GE(found, std::max<uint64_t>(acked, kStart - 1));
        EXPECT_LE(found, std::max<uint64_t>(acked, kStart - 1) + 3);
        const uint64_t rows = found + 1;
        EXPECT_EQ(one_value(*db, "SELECT COUNT(*) FROM t"), std::to_string(rows));
        EXPECT_EQ(one_value(*db, "SELECT COUNT(*) FROM t WHERE v = 'hot'"), std::to_string(rows));
        std::string want = R"({"entries":[{"value":{"Text":"hot"},"row_ids":[)";
        for (uint64_t i = 0; i < rows; ++i) want += (i ? "," : "") + std::to_string(kFirst + i);
        want += "]}]}";
        const auto records = index_records(*db);
        EXPECT_EQ(records.size(), 1u);
        if (!records.empty()) EXPECT_EQ(records.begin()->second, want);
        return static_cast<uint32_t>(found);
    });
    EXPECT_GT(with_progress, rounds / 4) << "the writer rarely got going; the test proves little";
}

}  // namespace
}  // namespace quorvel
