// Transactions larger than the page cache: their pages go to the log before COMMIT and are read
// back from it. Checked against a model of the pages through savepoints, rollbacks, commits,
// reopens, and a writer killed at random points.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/fixed.h"
#include "pager/pager.h"
#include "pager/storage_flavour.h"
#include "platform/crash_harness.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using testing::StorageFlavour;

constexpr uint16_t kSpillPageSize = 4096;
constexpr uint64_t kCachePages = 8;

// Pages a model transaction writes: QUORVEL_SPILL_PAGES when set, else many times the cache.
uint32_t spill_pages() {
    const char* env = std::getenv("QUORVEL_SPILL_PAGES");
    const long n = env ? std::atol(env) : 0;
    return n > 8 ? static_cast<uint32_t>(n) : 120;
}

// A page image with the last 40 bytes zero, where the page cipher keeps its tag.
PageImage stamped(uint32_t page, uint32_t stamp) {
    PageImage img(kSpillPageSize, static_cast<uint8_t>(stamp * 7 + page));
    std::fill(img.end() - 40, img.end(), 0);
    store_u32_le(img.data(), page);
    store_u32_le(img.data() + 4, stamp);
    return img;
}

struct SpillModel {
    std::map<uint32_t, PageImage> pages;  // pages 2..page_count
    uint32_t page_count = 1;
};

Pager open_or_fail(const std::string& path, const StorageFlavour& f) {
    auto p = testing::open_flavoured(path, kSpillPageSize, kCachePages, f);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return std::move(p).value();
}

void expect_matches(Pager& p, const SpillModel& m, const std::string& when) {
    ASSERT_EQ(p.page_count(), m.page_count) << when;
    for (const auto& [page, image] : m.pages) {
        auto got = p.read_page(page);
        ASSERT_TRUE(got.ok()) << when << ": " << got.error().message();
        ASSERT_TRUE(*got == image) << when << ": page " << page << " stamp " << load_u32_le(got->data() + 4)
                                   << " expected " << load_u32_le(image.data() + 4);
    }
}

class PagerSpill : public ::testing::TestWithParam<StorageFlavour> {
protected:
    platform::TempDir dir;
    std::string path = dir.file("spill.quorv");
};

// One transaction of random page writes, ranged edits and allocations over many times the cache,
// with savepoints opened, released and rolled back to in the middle; the cache stays within its
// limit, every read sees the model, and COMMIT or ROLLBACK leaves exactly the model's pages.
TEST_P(PagerSpill, LargeTransactionMatchesTheModelThroughSavepoints) {
    const StorageFlavour& f = GetParam();
    ASSERT_TRUE(testing::create_flavoured_database(path, kSpillPageSize, f));
    const uint32_t n = spill_pages();
    std::mt19937 rng(20261213);
    uint32_t stamp = 1;

    SpillModel committed;
    for (int round = 0; round < 4; ++round) {
        const bool roll_back_all = round == 2;
        Pager p = open_or_fail(path, f);
        expect_matches(p, committed, "after reopen");
        p.set_auto_checkpoint_frames(1000000);
        ASSERT_TRUE(p.begin().ok());
        const uint64_t frames_at_begin = p.wal()->frame_count();
        const uint64_t rewritten_at_begin = p.wal()->frames_rewritten();
        SpillModel m = committed;
        std::set<uint32_t> touched;  // pages the transaction wrote, rolled back or not
        std::vector<std::pair<std::string, SpillModel>> saved;
        uint64_t max_cached = 0;
        for (uint32_t step = 0; step < 3 * n; ++step) {
            const uint32_t op = rng() % 100;
            if (op < 25 || m.page_count < 3) {
                auto page = p.allocate_page();
                ASSERT_TRUE(page.ok()) << page.error().message();
                ASSERT_EQ(*page, m.page_count + 1);
                m.page_count = *page;
                m.pages[*page] = stamped(*page, ++stamp);
                touched.insert(*page);
                ASSERT_TRUE(p.write_page(*page, m.pages[*page]).ok());
            } else if (op < 60) {
                const uint32_t page = 2 + rng() % (m.page_count - 1);
                m.pages[page] = stamped(page, ++stamp);
                touched.insert(page);
                ASSERT_TRUE(p.write_page(page, m.pages[page]).ok());
            } else if (op < 80) {
                const uint32_t page = 2 + rng() % (m.page_count - 1);
                const PageRange range{8 + rng() % 1000, 1 + rng() % 500};
                const uint8_t fill = static_cast<uint8_t>(rng());
                touched.insert(page);
                std::fill_n(m.pages[page].begin() + static_cast<ptrdiff_t>(range.offset), range.length, fill);
                Status st = p.edit_page_ranges(page, std::span<const PageRange>(&range, 1), [&](std::span<uint8_t> img) {
                    std::fill_n(img.begin() + static_cast<ptrdiff_t>(range.offset), range.length, fill);
                    return ok_status();
                });
                ASSERT_TRUE(st.ok()) << st.error().message();
            } else if (op < 86 && saved.size() < 3) {
                const std::string name = "s" + std::to_string(step);
                ASSERT_TRUE(p.savepoint(name).ok());
                saved.emplace_back(name, m);
            } else if (op < 92 && !saved.empty()) {
                const size_t k = rng() % saved.size();
                ASSERT_TRUE(p.release_savepoint(saved[k].first).ok());
                saved.resize(k);
            } else if (!saved.empty()) {
                const size_t k = rng() % saved.size();
                ASSERT_TRUE(p.rollback_to_savepoint(saved[k].first).ok());
                m = saved[k].second;
                saved.resize(k + 1);
                expect_matches(p, m, "after a rollback to savepoint at step " + std::to_string(step));
            } else {
                const uint32_t page = 2 + rng() % (m.page_count - 1);
                auto got = p.read_page(page);
                ASSERT_TRUE(got.ok() && *got == m.pages[page]) << "page " << page << " at step " << step;
            }
            max_cached = std::max<uint64_t>(max_cached, p.cache().size());
        }
        EXPECT_LE(max_cached, kCachePages + 1) << "the transaction's pages left memory for the log";
        ASSERT_GT(p.wal()->frame_count(), 0u) << "pages were spilled before the commit";
        expect_matches(p, m, "before the end of round " + std::to_string(round));
        if (roll_back_all) {
            ASSERT_TRUE(p.rollback().ok());
            expect_matches(p, committed, "after the rollback");
        } else {
            ASSERT_TRUE(p.commit().ok());
            committed = m;
            expect_matches(p, committed, "after the commit");
            // A page spilled and changed again reuses its frame, whatever savepoints came between:
            // the log holds each page of the transaction once, and page 1.
            EXPECT_LE(p.wal()->frame_count() - frames_at_begin, touched.size() + 1);
            EXPECT_GT(p.wal()->frames_rewritten(), rewritten_at_begin) << "no spilled frame was rewritten";
        }
        if (round == 3) {
            ASSERT_TRUE(p.checkpoint().ok());
        }
    }
    Pager p = open_or_fail(path, f);
    expect_matches(p, committed, "at the end");
}

// A transaction that writes each of its pages once logs each once: what went to the log early is
// not written again by COMMIT.
TEST_P(PagerSpill, CommitLogsEachPageOnce) {
    const StorageFlavour& f = GetParam();
    ASSERT_TRUE(testing::create_flavoured_database(path, kSpillPageSize, f));
    Pager p = open_or_fail(path, f);
    p.set_auto_checkpoint_frames(1000000);
    const uint64_t before = p.wal()->frame_count();
    ASSERT_TRUE(p.begin().ok());
    const uint32_t n = spill_pages();
    for (uint32_t i = 0; i < n; ++i) {
        auto page = p.allocate_page();
        ASSERT_TRUE(page.ok());
        ASSERT_TRUE(p.write_page(*page, stamped(*page, 1)).ok());
    }
    EXPECT_LE(p.cache().size(), kCachePages + 1);
    ASSERT_TRUE(p.commit().ok());
    EXPECT_EQ(p.wal()->frame_count() - before, n + 1) << "every page once, and page 1";
}

// Frame checksums do not chain, so a rewritten frame whose earlier image may already be on disk
// must be durable before the commit frame is written: a crash between the two could otherwise
// keep the commit and the earlier image. When that first sync fails, the commit frame is never
// written, and a reopen finds the database as it was.
TEST(PagerSpillRewrite, RewrittenFramesAreSyncedBeforeTheCommitFrame) {
    platform::TempDir dir;
    const std::string path = dir.file("rewrite.quorv");
    const uint32_t last = 40;  // spills of the 8-page cache fill the log's write buffer
    platform::FaultPlatform fp;
    {
        auto opened = Pager::open(path, kSpillPageSize, kCachePages, std::nullopt, fp);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        Pager p = std::move(opened).value();
        p.set_auto_checkpoint_frames(1000000);
        ASSERT_TRUE(p.begin().ok());
        for (uint32_t page = 2; page <= last; ++page) {
            ASSERT_EQ(*p.allocate_page(), page);
            ASSERT_TRUE(p.write_page(page, stamped(page, 1)).ok());
        }
        ASSERT_TRUE(p.commit().ok());
        ASSERT_TRUE(p.begin().ok());
        for (uint32_t stamp : {2u, 3u}) {
            for (uint32_t page = 2; page <= last; ++page) ASSERT_TRUE(p.write_page(page, stamped(page, stamp)).ok());
        }
        ASSERT_GT(p.wal()->frames_rewritten(), 0u);
        // Nothing the commit writes after a failed sync may be cut away again either.
        fp.fail(platform::FaultOp::Sync, ".quorv-wal");
        fp.fail(platform::FaultOp::SetLength, ".quorv-wal");
        EXPECT_FALSE(p.commit().ok());
    }
    fp.clear_faults();
    auto reopened = Pager::open(path, kSpillPageSize, kCachePages, std::nullopt, fp);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    SpillModel before;
    before.page_count = last;
    for (uint32_t page = 2; page <= last; ++page) before.pages[page] = stamped(page, 1);
    expect_matches(*reopened, before, "after the failed commit");
}

// The writer: transactions over many times the cache, each with a savepoint whose changes are
// rolled back halfway; transaction t leaves every page stamped t.
constexpr uint32_t kCrashPages = 40;

Status run_big_transaction(Pager& p, uint32_t txn) {
    QV_TRY(p.begin());
    for (uint32_t page = 2; page <= kCrashPages / 2; ++page) QV_TRY(p.write_page(page, stamped(page, txn)));
    QV_TRY(p.savepoint("half"));
    for (uint32_t page = 2; page <= kCrashPages; ++page) QV_TRY(p.write_page(page, stamped(page, 0xDEAD)));
    QV_TRY(p.rollback_to_savepoint("half"));
    for (uint32_t page = kCrashPages / 2 + 1; page <= kCrashPages; ++page) QV_TRY(p.write_page(page, stamped(page, txn)));
    p.header().set_schema_counter(txn);
    return p.commit();
}

uint32_t verify_big(const std::string& path, const StorageFlavour& f) {
    Pager p = open_or_fail(path, f);
    const uint32_t txn = p.header().schema_counter();
    EXPECT_EQ(p.page_count(), kCrashPages);
    for (uint32_t page = 2; page <= kCrashPages; ++page) {
        auto img = p.read_page(page);
        EXPECT_TRUE(img.ok() && *img == stamped(page, txn)) << "page " << page << " after txn " << txn;
    }
    return txn;
}

TEST_P(PagerSpill, KilledWriterOfLargeTransactionsLeavesOnlyWholeOnes) {
    const StorageFlavour& f = GetParam();
    ASSERT_TRUE(testing::create_flavoured_database(path, kSpillPageSize, f));
    {
        Pager p = open_or_fail(path, f);
        ASSERT_TRUE(p.begin().ok());
        for (uint32_t page = 2; page <= kCrashPages; ++page) {
            ASSERT_EQ(*p.allocate_page(), page);
            ASSERT_TRUE(p.write_page(page, stamped(page, 0)).ok());
        }
        ASSERT_TRUE(p.commit().ok());
    }
    const int rounds = platform::crash_rounds(20);
    const int with_progress = platform::run_kill_rounds(
        rounds, 20261213, 60000,
        [&](const platform::Acknowledge& ack) {
            auto opened = testing::open_flavoured(path, kSpillPageSize, kCachePages, f);
            if (!opened.ok()) ::_exit(2);
            Pager p = std::move(opened).value();
            p.set_auto_checkpoint_frames(200);  // kills land in checkpoints too
            for (uint32_t txn = p.header().schema_counter() + 1;; ++txn) {
                if (!run_big_transaction(p, txn).ok()) ::_exit(3);
                ack(txn);
            }
        },
        [&](uint32_t acked) {
            const uint32_t found = verify_big(path, f);
            EXPECT_GE(found, acked);
            EXPECT_LE(found, acked + 1);
            return found;
        });
    EXPECT_GT(with_progress, rounds / 4) << "the writer rarely got going; the test proves little";
}

INSTANTIATE_TEST_SUITE_P(Flavours, PagerSpill, ::testing::ValuesIn(testing::kStorageFlavours),
                         [](const ::testing::TestParamInfo<StorageFlavour>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
