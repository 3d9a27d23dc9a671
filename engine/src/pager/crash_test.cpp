// A writer process killed at random points: after every kill the database must reopen holding
// exactly the transactions whose commit returned (and possibly the one in flight), never part
// of one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "coding/fixed.h"
#include "pager/pager.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

constexpr uint32_t kFirstPage = 2;
constexpr uint32_t kLastPage = 9;
constexpr uint16_t kPageSize = 1024;

// The image transaction `txn` gives `page`; page 2 also records the page allocated last.
PageImage pattern(uint32_t txn, uint32_t page, uint32_t allocated) {
    PageImage img(kPageSize, static_cast<uint8_t>(txn * 31 + page));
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

[[noreturn]] void writer(const std::string& path, int ack_fd) {
    auto opened = Pager::open(path, kPageSize, 8, std::nullopt);
    if (!opened.ok()) ::_exit(2);
    Pager p = std::move(opened).value();
    p.set_auto_checkpoint_frames(25);  // checkpoints every few commits, so kills land in them too
    for (uint32_t txn = p.header().schema_counter() + 1;; ++txn) {
        if (!run_transaction(p, txn).ok()) ::_exit(3);
        if (::write(ack_fd, &txn, sizeof txn) != sizeof txn) ::_exit(4);
    }
}

// Checks the reopened database against the pattern of its last transaction; returns it.
uint32_t verify(const std::string& path) {
    auto opened = Pager::open(path, kPageSize, 8, std::nullopt);
    if (!opened.ok() && opened.error().kind() == EngineError::Kind::Busy) {
        // A writer killed between creating its lock file and writing its pid into it leaves an
        // empty lock that names no owner; only the user can clear it, as done here.
        const std::string lock = platform::with_extension(path, "quorv-lock");
        auto text = platform::read_small_file(platform::default_platform(), lock);
        if (text.ok() && text->empty() && ::unlink(lock.c_str()) == 0) {
            opened = Pager::open(path, kPageSize, 8, std::nullopt);
        }
    }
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

TEST(PagerCrash, KilledWriterLeavesOnlyWholeTransactions) {
    platform::TempDir dir;
    const std::string path = dir.file("crash.quorv");
    {
        auto p = Pager::open(path, kPageSize, 8, std::nullopt);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p->begin().ok());
        for (uint32_t page = kFirstPage; page <= kLastPage; ++page) {
            ASSERT_EQ(*p->allocate_page(), page);
            ASSERT_TRUE(p->write_page(page, pattern(0, page, 0)).ok());
        }
        ASSERT_TRUE(p->commit().ok());
    }

    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    uint32_t last = 0;
    int kills_after_commits = 0;
    for (int round = 0; round < 60; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writer(path, fds[1]);
        }
        ::close(fds[1]);
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);

        uint32_t acked = last, txn = 0;
        while (::read(fds[0], &txn, sizeof txn) == static_cast<ssize_t>(sizeof txn)) acked = txn;
        ::close(fds[0]);
        if (acked > last) ++kills_after_commits;

        const uint32_t found = verify(path);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round;
        // Every acknowledged commit is there; the one in flight may or may not be.
        EXPECT_GE(found, acked);
        EXPECT_LE(found, acked + 1);
        last = found;
    }
    EXPECT_GT(kills_after_commits, 15) << "the writer rarely got going; the test proves little";
}

}  // namespace
}  // namespace quorvel
