// A writer process killed at random points: after every kill the database must reopen holding
// exactly the transactions whose commit returned (and possibly the one in flight), never part
// of one.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "coding/fixed.h"
#include "pager/pager.h"
#include "pager/storage_flavour.h"
#include "platform/crash_harness.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

constexpr uint32_t kFirstPage = 2;
constexpr uint32_t kLastPage = 9;
constexpr uint16_t kPageSize = 4096;  // the page cipher seals 4096-byte pages only

// The image transaction `txn` gives `page`; page 2 also records the page allocated last. The last
// 40 bytes stay zero, as on every page the engine writes: the page cipher keeps its tag there.
PageImage pattern(uint32_t txn, uint32_t page, uint32_t allocated) {
    PageImage img(kPageSize, static_cast<uint8_t>(txn * 31 + page));
    std::fill(img.end() - 40, img.end(), 0);
    store_u32_le(img.data(), txn);
    store_u32_le(img.data() + 4, page);
    if (page == kFirstPage) store_u32_le(img.data() + 8, allocated);
    return img;
}

// One transaction of the writer: rewrite every page; every third transaction takes a page (from
// the freelist when the previous one freed it) and the next one frees it again.
Status run_transaction(Pager& p, uint32_t txn) {
    QV_TRY(p.begin());
    QV_ASSIGN_OR_RETURN(PageImage first, p.read_page(kFirstPage));
    uint32_t allocated = load_u32_le(first.data() + 8);
    if (txn % 3 == 0) {
        QV_ASSIGN_OR_RETURN(allocated, p.allocate_page());
        QV_TRY(p.write_page(allocated, pattern(txn, allocated, 0)));
    } else if (txn % 3 == 1 && allocated != 0) {
        QV_TRY(p.free_page(allocated));
        allocated = 0;
    }
    for (uint32_t page = kFirstPage; page <= kLastPage; ++page) QV_TRY(p.write_page(page, pattern(txn, page, allocated)));
    p.header().set_schema_counter(txn);
    return p.commit();
}

using testing::StorageFlavour;

Result<Pager> open_flavoured(const std::string& path, const StorageFlavour& f) {
    return testing::open_flavoured(path, kPageSize, 8, f);
}

[[noreturn]] void writer(const std::string& path, const StorageFlavour& f, const platform::Acknowledge& ack) {
    auto opened = open_flavoured(path, f);
    if (!opened.ok()) ::_exit(2);
    Pager p = std::move(opened).value();
    p.set_auto_checkpoint_frames(25);  // checkpoints every few commits, so kills land in them too
    for (uint32_t txn = p.header().schema_counter() + 1;; ++txn) {
        if (!run_transaction(p, txn).ok()) ::_exit(3);
        ack(txn);
    }
}

// Checks the reopened database against the pattern of its last transaction; returns it.
uint32_t verify(const std::string& path, const StorageFlavour& f) {
    auto opened = open_flavoured(path, f);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return 0;
    Pager& p = *opened;
    const uint32_t txn = p.header().schema_counter();
    EXPECT_EQ(p.header().commit_sequence, txn + 1) << "one commit per transaction after the setup";
    auto first = p.read_page(kFirstPage);
    EXPECT_TRUE(first.ok());
    if (!first.ok()) return 0;
    const uint32_t allocated = load_u32_le(first->data() + 8);
    for (uint32_t page = kFirstPage; page <= kLastPage; ++page) {
        auto img = p.read_page(page);
        EXPECT_TRUE(img.ok() && *img == pattern(txn, page, allocated)) << "page " << page << " after txn " << txn;
    }
    if (txn % 3 == 0 && txn > 0) {
        EXPECT_NE(allocated, 0u);
        EXPECT_EQ(p.header().freelist_count, 0u);
        auto img = p.read_page(allocated);
        EXPECT_TRUE(img.ok() && *img == pattern(txn, allocated, 0)) << "allocated page after txn " << txn;
    } else {
        EXPECT_EQ(allocated, 0u);
        EXPECT_EQ(p.header().freelist_count, txn >= 4 ? 1u : 0u) << txn;
    }
    EXPECT_EQ(p.page_count(), txn >= 3 ? kLastPage + 1 : kLastPage);
    return txn;
}

class PagerCrash : public ::testing::TestWithParam<StorageFlavour> {};

TEST_P(PagerCrash, KilledWriterLeavesOnlyWholeTransactions) {
    const StorageFlavour& f = GetParam();
    platform::TempDir dir;
    const std::string path = dir.file("crash.quorv");
    ASSERT_TRUE(testing::create_flavoured_database(path, kPageSize, f));
    {
        auto p = open_flavoured(path, f);
        ASSERT_TRUE(p.ok()) << p.error().message();
        ASSERT_TRUE(p->begin().ok());
        for (uint32_t page = kFirstPage; page <= kLastPage; ++page) {
            ASSERT_EQ(*p->allocate_page(), page);
            ASSERT_TRUE(p->write_page(page, pattern(0, page, 0)).ok());
        }
        ASSERT_TRUE(p->commit().ok());
    }

    const int with_progress = platform::run_kill_rounds(
        platform::crash_rounds(60), 20240611, 30000,
        [&](const platform::Acknowledge& ack) { writer(path, f, ack); },
        [&](uint32_t acked) {
            const uint32_t found = verify(path, f);
            // Every acknowledged commit is there; the one in flight may or may not be.
            EXPECT_GE(found, acked);
            EXPECT_LE(found, acked + 1);
            return found;
        });
    EXPECT_GT(with_progress, platform::crash_rounds(60) / 4) << "the writer rarely got going; the test proves little";
}

INSTANTIATE_TEST_SUITE_P(Flavours, PagerCrash,
                         ::testing::ValuesIn(testing::kStorageFlavours),
                         [](const ::testing::TestParamInfo<StorageFlavour>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
