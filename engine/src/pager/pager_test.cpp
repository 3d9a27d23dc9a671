// The pager's page paths, allocation and transactions, on an in-memory database.
#include "pager/pager.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/fixed.h"

namespace quorvel {
namespace {

PageImage filled(uint16_t size, uint8_t byte) { return PageImage(size, byte); }

// Opens a fresh in-memory pager. EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's
// ASSERT macros only work in functions returning void. A cache_pages of 0 asks for the default
// capacity, which the next test expects to be 256.
Pager memory_pager(uint16_t page_size = 4096, uint64_t cache_pages = 0) {
    auto p = Pager::open_in_memory(page_size, cache_pages, std::nullopt);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
}

// Reads the first byte after any header: byte 100 of page 1, because the pager stamps its header
// over page 1's first 100 bytes, and byte 0 of any other page. On a failed read it returns 0xEE,
// so the caller's comparison against a fill value fails as well as this EXPECT.
uint8_t first_body_byte(Pager& p, uint32_t page) {
    auto img = p.read_page(page);
    EXPECT_TRUE(img.ok()) << img.error().message();
    return img.ok() ? (*img)[page == 1 ? 100 : 0] : 0xEE;
}

// A new pager holds one page. Page 1 is cached and begins with the serialized header, with zeros
// after byte 100. The log exists without a file and takes the pager's page size.
TEST(PagerMemory, OpensWithPageOneCachedAndListed) {
    Pager p = memory_pager(4096, 0);
    EXPECT_EQ(p.page_count(), 1u);
    EXPECT_EQ(p.cache_capacity(), 256u);
    EXPECT_EQ(p.auto_checkpoint_frames(), 1000u);
    EXPECT_FALSE(p.has_local_file());
    EXPECT_EQ(p.cache().lru_order(), std::vector<uint32_t>{1});
    auto page1 = p.read_page(1);
    ASSERT_TRUE(page1.ok());
    ASSERT_EQ(page1->size(), 4096u);
    auto h = FileHeader::from_pager(p.header());
    // from_pager serializes the header, and page 1 must begin with exactly those bytes.
    EXPECT_TRUE(std::equal(h.begin(), h.end(), page1->begin()));
    EXPECT_TRUE(std::all_of(page1->begin() + 100, page1->end(), [](uint8_t b) { return b == 0; }));
    ASSERT_NE(p.wal(), nullptr);
    EXPECT_FALSE(p.wal()->has_file());
    EXPECT_EQ(p.wal()->header().page_size, 4096u);
}

TEST(PagerMemory, PageZeroPagesPastTheCountAndShortImagesAreRefused) {
    Pager p = memory_pager();
    // Page 0 is never valid, and page 2 is one past a page count of 1. Reads and writes of either
    // must both fail with page_not_found.
    for (uint32_t page : {0u, 2u}) {
        auto r = p.read_page(page);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), EngineError::page_not_found(page));
        EXPECT_EQ(p.write_page(page, filled(4096, 1)).error(), EngineError::page_not_found(page));
    }
    // A 4095-byte image for a 4096-byte page is refused as corruption, with both lengths named in
    // the message.
    auto st = p.write_page(1, filled(4095, 0));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Database corrupted: Invalid page data length: expected 4096, got 4095");
}

TEST(PagerMemory, PageOneAlwaysCarriesThePagersHeader) {
    Pager p = memory_pager();
    PageImage junk = filled(4096, 0xAB);
    // Whole-page junk is written to page 1. Only bytes from 100 on keep it, because the header is
    // stamped back over the front.
    ASSERT_TRUE(p.write_page(1, junk).ok());
    auto img = p.read_page(1);
    ASSERT_TRUE(img.ok());
    auto h = FileHeader::from_pager(p.header());
    EXPECT_TRUE(std::equal(h.begin(), h.end(), img->begin()));
    EXPECT_TRUE(std::all_of(img->begin() + 100, img->end(), [](uint8_t b) { return b == 0xAB; }));
    // The log got the stamped image too.
    ASSERT_EQ(p.wal()->frame_count(), 1u);
    EXPECT_EQ(p.wal()->frames()[0].image, *img);

    // Changing header fields in memory and then calling write_header_page puts them on page 1. The
    // test expects the schema counter at byte 28, the vector snapshot root at 36 and the header
    // checksum at 44, all little-endian, and parse accepts the result.
    p.header().set_schema_counter(5);
    p.header().set_vector_snapshot_root(9);
    ASSERT_TRUE(p.write_header_page().ok());
    img = p.read_page(1);
    EXPECT_EQ(load_u32_le(img->data() + 28), 5u);
    EXPECT_EQ(load_u32_le(img->data() + 36), 9u);
    EXPECT_EQ(p.header().crc32, load_u32_le(img->data() + 44));
    EXPECT_TRUE(FileHeader::parse(*img).ok());
}

TEST(PagerMemory, WritesOutsideATransactionAreCommitFrames) {
    Pager p = memory_pager();
    // With no transaction open, allocating page 2 commits at once by logging page 1, which holds
    // the grown page count.
    auto page = p.allocate_page();
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(*page, 2u);
    EXPECT_EQ(p.page_count(), 2u);
    // The allocation made the header durable through page 1.
    ASSERT_EQ(p.wal()->frame_count(), 1u);
    EXPECT_EQ(p.wal()->frames()[0].page_number, 1u);
    // The commit marker on a commit's last frame equals the page count after that commit: 2 here,
    // 1 for an empty database, 6 and 4 in later tests.
    EXPECT_EQ(p.wal()->frames()[0].commit_marker, 2u);

    // A single write outside a transaction becomes its own commit. It is the second commit, so
    // commit_sequence reaches 2.
    ASSERT_TRUE(p.write_page(2, filled(4096, 7)).ok());
    ASSERT_EQ(p.wal()->frame_count(), 2u);
    EXPECT_EQ(p.wal()->frames()[1].page_number, 2u);
    EXPECT_TRUE(p.wal()->frames()[1].is_commit());
    EXPECT_EQ(p.wal()->commit_sequence(), 2u);
    EXPECT_EQ(first_body_byte(p, 2), 7);
}

TEST(PagerMemory, EmptyCommitAppendsOneFrameOfPageOne) {
    Pager p = memory_pager();
    // Even an empty transaction logs page 1, because commit raises commit_sequence in the header.
    // Byte 12 of the logged image carries the new value.
    ASSERT_TRUE(p.begin().ok());
    ASSERT_TRUE(p.commit().ok());
    ASSERT_EQ(p.wal()->frame_count(), 1u);
    const WalFrame& f = p.wal()->frames()[0];
    EXPECT_EQ(f.page_number, 1u);
    EXPECT_EQ(f.commit_marker, 1u);
    EXPECT_EQ(p.header().commit_sequence, 1u);
    EXPECT_EQ(load_u32_le(f.image.data() + 12), 1u) << "the logged page 1 carries the new commit sequence";
}

TEST(PagerMemory, CommitLogsPagesInAscendingOrder) {
    Pager p = memory_pager();
    // Each allocation outside a transaction is its own commit, so the frames counted in before are
    // excluded from the check below.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.allocate_page().ok());  // pages 2..5
    const uint64_t before = p.wal()->frame_count();
    ASSERT_TRUE(p.begin().ok());
    // Pages are written out of order (5, 3, 2) so that commit has to sort them.
    for (uint32_t page : {5u, 3u, 2u}) ASSERT_TRUE(p.write_page(page, filled(4096, static_cast<uint8_t>(page))).ok());
    auto fresh = p.allocate_page();
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(*fresh, 6u);
    ASSERT_TRUE(p.commit().ok());

    std::vector<uint32_t> pages;
    std::vector<uint32_t> markers;
    for (uint64_t i = before; i < p.wal()->frame_count(); ++i) {
        pages.push_back(p.wal()->frames()[i].page_number);
        markers.push_back(p.wal()->frames()[i].commit_marker);
    }
    // Page 1 comes first, then the written pages in ascending order; untouched page 4 is not
    // logged. Only the last frame carries a marker, 6, the page count after the allocation.
    EXPECT_EQ(pages, (std::vector<uint32_t>{1, 2, 3, 5, 6}));
    EXPECT_EQ(markers, (std::vector<uint32_t>{0, 0, 0, 0, 6}));
}

TEST(PagerMemory, AtomicWorkLandsWholeOrNotAtAll) {
    Pager p = memory_pager();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(p.allocate_page().ok());  // pages 2 and 3
    // These snapshots let the failed attempt below be checked for leaving no trace.
    const FileHeader header = p.header();
    const uint64_t frames = p.wal()->frame_count();
    // Writes page 2, allocates one page and fills it. QV_TRY and QV_ASSIGN_OR_RETURN return the
    // first error early. The failed attempt's allocation is undone, so the successful one is given
    // page 4 again after pages 2 and 3.
    auto write_both = [&](uint8_t fill) -> Status {
        QV_TRY(p.write_page(2, filled(4096, fill)));
        QV_ASSIGN_OR_RETURN(uint32_t added, p.allocate_page());
        return p.write_page(added, filled(4096, fill));
    };

    // A failure after some writes leaves nothing: no frame, no page, no header change.
    Status failed = p.atomically([&]() -> Status {
        // The work returns an error after writing. atomically must roll everything back and hand
        // that error out unchanged.
        QV_TRY(write_both(7));
        return EngineError::corrupted("stop");
    });
    EXPECT_EQ(failed.error().message(), "Database corrupted: stop");
    EXPECT_FALSE(p.in_transaction());
    EXPECT_EQ(p.wal()->frame_count(), frames);
    EXPECT_EQ(p.header(), header);
    EXPECT_EQ(first_body_byte(p, 2), 0);

    // Success is one commit, whose frames end in the only commit marker.
    Result<int> done = p.atomically([&]() -> Result<int> {
        QV_TRY(write_both(8));
        return 42;
    });
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, 42);
    // Success raises commit_sequence by exactly one, so the work became a single commit.
    EXPECT_EQ(p.header().commit_sequence, header.commit_sequence + 1);
    std::vector<uint32_t> markers;
    for (uint64_t i = frames; i < p.wal()->frame_count(); ++i) markers.push_back(p.wal()->frames()[i].commit_marker);
    // Three frames are expected: page 1, page 2 and new page 4. Only the last carries a marker, 4,
    // the new page count.
    EXPECT_EQ(markers, (std::vector<uint32_t>{0, 0, 4})) << "pages 1, 2 and the new page 4";
    EXPECT_EQ(first_body_byte(p, 4), 8);

    // Work that writes nothing logs nothing; inside an open transaction the work joins it.
    const uint64_t after = p.wal()->frame_count();
    // Work that writes nothing leaves the frame count at after; this is checked at the frame-count
    // check below.
    ASSERT_TRUE(p.atomically([] { return ok_status(); }).ok());
    ASSERT_TRUE(p.begin().ok());
    // With a transaction already open, atomically neither commits nor ends it. The write stays
    // pending, and the rollback below removes it.
    ASSERT_TRUE(p.atomically([&] { return p.write_page(3, filled(4096, 9)); }).ok());
    EXPECT_TRUE(p.in_transaction());
    EXPECT_EQ(p.wal()->frame_count(), after);
    ASSERT_TRUE(p.rollback().ok());
    EXPECT_EQ(first_body_byte(p, 3), 0);
}

TEST(PagerMemory, CommitRollbackAndBeginRefuseTheWrongTransactionState) {
    Pager p = memory_pager();
    // Commit and rollback with no transaction open fail with distinct messages.
    EXPECT_EQ(p.commit().error().message(), "Transaction error: No active transaction to commit");
    EXPECT_EQ(p.rollback().error().message(), "Transaction error: No active transaction to rollback");
    ASSERT_TRUE(p.allocate_page().ok());
    ASSERT_TRUE(p.begin().ok());
    ASSERT_TRUE(p.write_page(2, filled(4096, 3)).ok());
    // A second begin fails but keeps the open transaction and its write intact.
    EXPECT_EQ(p.begin().error().message(), "Transaction error: Transaction already in progress");
    EXPECT_TRUE(p.in_transaction());
    EXPECT_EQ(first_body_byte(p, 2), 3);
    ASSERT_TRUE(p.commit().ok());
    EXPECT_EQ(first_body_byte(p, 2), 3);

    // This sets commit_sequence to the largest 32-bit value, so commit has no next number. Commit
    // refuses and leaves the transaction open, so rollback still succeeds.
    p.header().commit_sequence = 0xFFFFFFFFu;
    ASSERT_TRUE(p.begin().ok());
    EXPECT_EQ(p.commit().error().message(), "Transaction error: Commit sequence exhausted");
    EXPECT_TRUE(p.in_transaction());
    EXPECT_TRUE(p.rollback().ok());
}

TEST(PagerMemory, RollbackRestoresPagesAndHeader) {
    Pager p = memory_pager();
    // Pages 2 to 4 are created. Page 4 is then freed before begin, so the transaction starts with
    // a one-page freelist.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.allocate_page().ok());
    ASSERT_TRUE(p.write_page(2, filled(4096, 2)).ok());
    ASSERT_TRUE(p.free_page(4).ok());
    const FileHeader at_begin = p.header();
    const uint64_t frames = p.wal()->frame_count();

    ASSERT_TRUE(p.begin().ok());
    ASSERT_TRUE(p.write_page(2, filled(4096, 20)).ok());
    ASSERT_TRUE(p.free_page(3).ok());
    // Freeing 3 and then allocating twice drains the freelist (3, then 4, by the last-freed-first
    // order tested below). The third allocation has to grow the file to page 5.
    auto a = p.allocate_page();  // from the freelist
    auto b = p.allocate_page();
    auto c = p.allocate_page();  // grows the file
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(*c, 5u);
    p.header().set_schema_counter(11);
    ASSERT_TRUE(p.rollback().ok());

    // Rollback restores every header field, including the freelist and the schema counter set in
    // memory. It appends no frames, drops the grown page from the cache and page count, and
    // restamps page 1 with the restored header.
    EXPECT_EQ(p.header(), at_begin);
    EXPECT_EQ(p.wal()->frame_count(), frames);
    EXPECT_EQ(first_body_byte(p, 2), 2);
    EXPECT_FALSE(p.cache().contains(5));
    EXPECT_EQ(p.read_page(5).error(), EngineError::page_not_found(5));
    auto page1 = p.read_page(1);
    auto h = FileHeader::from_pager(at_begin);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), page1->begin()));
}

TEST(PagerMemory, SavepointsReleaseAndRollBack) {
    Pager p = memory_pager();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.allocate_page().ok());  // 2, 3, 4
    // With no transaction open, a savepoint opens one.
    ASSERT_TRUE(p.savepoint("a").ok());  // opens the transaction
    EXPECT_TRUE(p.in_transaction());
    ASSERT_TRUE(p.write_page(2, filled(4096, 1)).ok());
    ASSERT_TRUE(p.savepoint("b").ok());
    ASSERT_TRUE(p.write_page(3, filled(4096, 1)).ok());
    ASSERT_TRUE(p.write_page(2, filled(4096, 2)).ok());
    ASSERT_TRUE(p.savepoint("c").ok());
    ASSERT_TRUE(p.write_page(4, filled(4096, 1)).ok());
    auto grown = p.allocate_page();
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(*grown, 5u);

    // Names match ignoring ASCII case, so "B" releases b together with the newer c and leaves only
    // a. Their changes stay in the transaction.
    ASSERT_TRUE(p.release_savepoint("B").ok());
    ASSERT_EQ(p.savepoints().size(), 1u);
    EXPECT_EQ(first_body_byte(p, 3), 1) << "released changes stay";

    // Rolling back to a undoes everything after it: the pages, the allocation of page 5 and the
    // page count. The savepoint itself stays open, now under the name "A".
    ASSERT_TRUE(p.rollback_to_savepoint("A").ok());
    ASSERT_EQ(p.savepoints().size(), 1u);
    EXPECT_EQ(p.savepoints()[0].name, "A") << "set again under the name given";
    for (uint32_t page : {2u, 3u, 4u}) EXPECT_EQ(first_body_byte(p, page), 0) << page;
    EXPECT_EQ(p.page_count(), 4u);
    EXPECT_FALSE(p.cache().contains(5));

    ASSERT_TRUE(p.write_page(2, filled(4096, 9)).ok());
    // A savepoint survives its rollback, so it can be rolled back to repeatedly.
    ASSERT_TRUE(p.rollback_to_savepoint("a").ok()) << "a can be rolled back to again";
    EXPECT_EQ(first_body_byte(p, 2), 0);
    ASSERT_TRUE(p.write_page(3, filled(4096, 8)).ok());
    // Releasing the last savepoint only ends savepoint tracking; the transaction stays open until
    // commit.
    ASSERT_TRUE(p.release_savepoint("a").ok());
    EXPECT_TRUE(p.in_transaction()) << "releasing the outermost savepoint does not commit";
    const uint64_t before = p.wal()->frame_count();
    ASSERT_TRUE(p.commit().ok());
    std::vector<uint32_t> logged;
    for (uint64_t i = before; i < p.wal()->frame_count(); ++i) logged.push_back(p.wal()->frames()[i].page_number);
    // Page 4 is still logged even though its write was rolled back, because it was written in this
    // transaction. Page 5 no longer exists.
    EXPECT_EQ(logged, (std::vector<uint32_t>{1, 2, 3, 4})) << "page 5 was rolled away and is not committed";
    EXPECT_EQ(first_body_byte(p, 3), 8);
}

// The buffers of released statement images are reused for later ones; each rollback still
// brings back exactly the bytes its savepoint began with, nested savepoints included.
TEST(PagerMemory, ReusedImageBuffersRestoreTheirOwnPages) {
    Pager p = memory_pager();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(p.allocate_page().ok());  // 2..7
    ASSERT_TRUE(p.begin().ok());
    // Setting both the first and the last byte makes a restore that covers only part of the image
    // detectable.
    auto edit = [&](uint32_t page, uint8_t byte) {
        return p.edit_page(page, [&](std::span<uint8_t> image) -> Status {
            image[0] = byte;
            image[image.size() - 1] = byte;
            return ok_status();
        });
    };
    // Twenty released statement savepoints leave every page 2 to 7 with 20 at both ends. Their
    // image buffers become available for reuse by the savepoints below.
    for (uint8_t round = 1; round <= 20; ++round) {
        ASSERT_TRUE(p.savepoint("statement").ok());
        for (uint32_t page = 2; page <= 7; ++page) ASSERT_TRUE(edit(page, round).ok());
        ASSERT_TRUE(p.release_savepoint("statement").ok());
    }
    ASSERT_TRUE(p.savepoint("outer").ok());
    ASSERT_TRUE(edit(2, 100).ok());
    ASSERT_TRUE(p.savepoint("inner").ok());
    for (uint32_t page = 2; page <= 7; ++page) ASSERT_TRUE(edit(page, 200).ok());
    // Rolling back inner keeps outer's edit of page 2 (100) and returns pages 3 to 7 to round 20's
    // bytes.
    ASSERT_TRUE(p.rollback_to_savepoint("inner").ok());
    EXPECT_EQ(first_body_byte(p, 2), 100);
    for (uint32_t page = 3; page <= 7; ++page) EXPECT_EQ(first_body_byte(p, page), 20) << page;
    // inner still exists after its rollback; releasing it folds later changes into outer.
    ASSERT_TRUE(p.release_savepoint("inner").ok());
    ASSERT_TRUE(edit(3, 150).ok());
    // The outer rollback must undo both the edit of page 2 made before inner and the edit of page
    // 3 made after inner was released.
    ASSERT_TRUE(p.rollback_to_savepoint("outer").ok());
    for (uint32_t page = 2; page <= 7; ++page) {
        auto image = p.read_page(page);
        ASSERT_TRUE(image.ok());
        EXPECT_EQ((*image)[0], 20) << page;
        EXPECT_EQ(image->back(), 20) << page;
    }
    ASSERT_TRUE(p.commit().ok());

    // A new transaction takes its images from the buffers the commit left; its rollback too
    // gives back the committed bytes.
    ASSERT_TRUE(p.begin().ok());
    // Each page is edited again in a new transaction. Rollback must give back the committed
    // round-20 bytes, not bytes left behind in reused buffers.
    for (uint32_t page = 2; page <= 7; ++page) ASSERT_TRUE(edit(page, 33).ok());
    ASSERT_TRUE(p.rollback().ok());
    for (uint32_t page = 2; page <= 7; ++page) EXPECT_EQ(first_body_byte(p, page), 20) << page;
}

// Ranged edits keep only the earlier bytes of their ranges in the savepoint. Mixed with whole
// images of the same pages, across a nested release and on a page the transaction first touches
// inside the savepoint, each rollback still brings back exactly the bytes its savepoint began with.
TEST(PagerMemory, RangedEditsRollBackExactlyAmongWholeImages) {
    Pager p = memory_pager();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.allocate_page().ok());  // 2, 3, 4
    ASSERT_TRUE(p.begin().ok());
    for (uint32_t page = 2; page <= 4; ++page) {
        PageImage image(4096);
        // Each byte depends on both page and offset, so bytes restored at the wrong offset or onto
        // the wrong page differ from the snapshots.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 7 + page) % 251);
        ASSERT_TRUE(p.write_page(page, image).ok());
    }
    auto ranged = [&](uint32_t page, size_t offset, std::vector<uint8_t> bytes) {
        // An empty range is passed next to the real one; edit_page_ranges must accept it.
        const PageRange ranges[] = {{offset, bytes.size()}, {0, 0}};
        return p.edit_page_ranges(page, ranges, [&](std::span<uint8_t> image) -> Status {
            std::memcpy(image.data() + offset, bytes.data(), bytes.size());
            return ok_status();
        });
    };
    auto whole = [&](uint32_t page, size_t offset, uint8_t byte) {
        return p.edit_page(page, [&](std::span<uint8_t> image) -> Status {
            image[offset] = byte;
            return ok_status();
        });
    };
    // Copies pages 2 through last so that whole states can be compared at once.
    auto pages = [&](uint32_t last) {
        std::vector<PageImage> out;
        for (uint32_t page = 2; page <= last; ++page) out.push_back(*p.read_page(page));
        return out;
    };
    const std::vector<PageImage> at_outer = pages(4);
    ASSERT_TRUE(p.savepoint("outer").ok());
    ASSERT_TRUE(ranged(2, 10, {1, 2, 3}).ok());
    ASSERT_TRUE(whole(3, 500, 7).ok());
    ASSERT_TRUE(ranged(3, 20, {4, 5}).ok());  // page 3 has its whole image here already
    const std::vector<PageImage> at_inner = pages(4);

    // Runs twice: once to be rolled back, once to be released into outer. Together the edits cover
    // an overlapping range, a whole-image edit among ranges on page 2, and a range ending at the
    // last byte (4090 + 6 = 4096).
    auto inner_edits = [&] {
        ASSERT_TRUE(p.savepoint("inner").ok());
        ASSERT_TRUE(ranged(2, 11, {9, 9, 9, 9}).ok());  // overlaps the outer range
        ASSERT_TRUE(whole(2, 4000, 9).ok());
        ASSERT_TRUE(ranged(2, 30, {8}).ok());
        ASSERT_TRUE(ranged(3, 21, {6, 6}).ok());
        ASSERT_TRUE(ranged(4, 4090, {1, 2, 3, 4, 5, 6}).ok());
    };
    inner_edits();
    ASSERT_TRUE(p.rollback_to_savepoint("inner").ok());
    // Rolling back inner restores the state taken just before it was opened.
    EXPECT_EQ(pages(4), at_inner);
    // inner outlives its rollback, so it is released here; otherwise the second run would stack a
    // second inner on top of it.
    ASSERT_TRUE(p.release_savepoint("inner").ok());
    inner_edits();
    ASSERT_TRUE(p.release_savepoint("inner").ok());
    // An edit made directly under outer after inner's changes were folded into it.
    ASSERT_TRUE(ranged(4, 0, {7, 7}).ok());
    auto fresh = p.allocate_page();  // 5: first touched inside the savepoint
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(ranged(*fresh, 100, {1}).ok());
    // Outer's rollback must restore pages 2 to 4 byte for byte, and undo page 5 so that the count
    // is 4 again.
    ASSERT_TRUE(p.rollback_to_savepoint("outer").ok());
    EXPECT_EQ(pages(4), at_outer);
    EXPECT_EQ(p.page_count(), 4u);
    // Committing the rolled-back state leaves the same bytes.
    ASSERT_TRUE(p.commit().ok());
    EXPECT_EQ(pages(4), at_outer);
}

TEST(PagerMemory, SavepointNamesMatchTheNewestIgnoringAsciiCaseOnly) {
    Pager p = memory_pager();
    ASSERT_TRUE(p.allocate_page().ok());
    // Naming an unknown savepoint fails, and the message echoes the name given.
    EXPECT_EQ(p.release_savepoint("x").error().message(), "Transaction error: Savepoint 'x' does not exist");
    ASSERT_TRUE(p.savepoint("s").ok());
    ASSERT_TRUE(p.write_page(2, filled(4096, 1)).ok());
    ASSERT_TRUE(p.savepoint("S").ok());
    ASSERT_TRUE(p.write_page(2, filled(4096, 2)).ok());
    // "s" and "S" compare equal, so the newer "S" is chosen. Both stay open, and page 2 returns to
    // the byte written before "S" was set.
    ASSERT_TRUE(p.rollback_to_savepoint("s").ok()) << "the newer of two equal names";
    EXPECT_EQ(p.savepoints().size(), 2u);
    EXPECT_EQ(first_body_byte(p, 2), 1);

    // Only ASCII letters fold. "É" and "é" differ, so the rollback fails. The release succeeds
    // because only "t" against "T" differs.
    ASSERT_TRUE(p.savepoint("\xC3\x89t\xC3\xA9").ok());  // "Été"
    EXPECT_EQ(p.rollback_to_savepoint("\xC3\xA9t\xC3\xA9").error().message(),
              "Transaction error: Savepoint '\xC3\xA9t\xC3\xA9' does not exist");
    EXPECT_TRUE(p.release_savepoint("\xC3\x89T\xC3\xA9").ok());
    // A rollback ends the transaction and clears every savepoint, so none can be found afterwards.
    ASSERT_TRUE(p.rollback().ok());
    EXPECT_EQ(p.savepoints().size(), 0u);
    EXPECT_EQ(p.rollback_to_savepoint("s").error().message(), "Transaction error: Savepoint 's' does not exist");
}

TEST(PagerMemory, FreelistHandsOutLastFreedFirst) {
    Pager p = memory_pager();
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.allocate_page().ok());  // 2..10
    // Freeing into an empty freelist makes page 5 the head trunk. The count includes the trunk
    // itself.
    ASSERT_TRUE(p.free_page(5).ok());
    EXPECT_EQ(p.header().freelist_head, 5u);
    EXPECT_EQ(p.header().freelist_count, 1u);
    ASSERT_TRUE(p.free_page(7).ok());
    ASSERT_TRUE(p.free_page(9).ok());
    EXPECT_EQ(p.header().freelist_count, 3u);
    // Trunk layout: bytes 0 to 3 link to the next trunk (0 means none), bytes 4 to 7 hold the slot
    // count, and slots start at byte 8. Pages 7 and 9 fill the first two slots.
    auto trunk = p.read_page(5);
    EXPECT_EQ(load_u32_le(trunk->data()), 0u);
    EXPECT_EQ(load_u32_le(trunk->data() + 4), 2u);
    EXPECT_EQ(load_u32_le(trunk->data() + 8), 7u);
    EXPECT_EQ(load_u32_le(trunk->data() + 12), 9u);

    // A freed page is written with 0x99 while free; once allocated again it must read as zeros.
    ASSERT_TRUE(p.write_page(9, filled(4096, 0x99)).ok());
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; ++i) got.push_back(*p.allocate_page());
    // The newest slot is handed out first (9, then 7), then the emptied trunk 5 itself. Only then
    // does the file grow, to 11.
    EXPECT_EQ(got, (std::vector<uint32_t>{9, 7, 5, 11}));
    EXPECT_EQ(p.header().freelist_head, 0u);
    EXPECT_EQ(p.header().freelist_count, 0u);
    EXPECT_EQ(first_body_byte(p, 9), 0) << "an allocated page reads as zeros";

    // Page 0 and the header page 1 can never be freed, and 12 is past the page count of 11.
    for (uint32_t bad : {0u, 1u, 12u}) {
        EXPECT_EQ(p.free_page(bad).error().message(), "Database corrupted: Invalid page " + std::to_string(bad) + " to free");
    }
}

TEST(PagerMemory, FullTrunkMakesTheFreedPageTheNewFirstTrunk) {
    Pager p = memory_pager();
    const uint32_t n = 1014;
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(p.allocate_page().ok());  // 2..1015
    // Page 2 becomes the trunk. Pages 3 to 1014 fill its 1012 slots, which the test expects to be
    // a full trunk at this page size.
    for (uint32_t page = 2; page <= 1014; ++page) ASSERT_TRUE(p.free_page(page).ok());  // trunk 2 + 1012 slots
    EXPECT_EQ(p.header().freelist_head, 2u);
    EXPECT_EQ(load_u32_le(p.read_page(2)->data() + 4), 1012u);
    // With the trunk full, freed page 1015 becomes a new, empty head trunk that links to trunk 2.
    // The count is 1013 + 1 = 1014.
    ASSERT_TRUE(p.free_page(1015).ok());
    EXPECT_EQ(p.header().freelist_head, 1015u);
    EXPECT_EQ(p.header().freelist_count, 1014u);
    auto t = p.read_page(1015);
    EXPECT_EQ(load_u32_le(t->data()), 2u);
    EXPECT_EQ(load_u32_le(t->data() + 4), 0u);
    // The empty new trunk goes first, then the old trunk's slots.
    EXPECT_EQ(*p.allocate_page(), 1015u);
    // After the empty trunk 1015, allocation pops trunk 2's newest slot, 1014.
    EXPECT_EQ(*p.allocate_page(), 1014u);
}

TEST(PagerMemory, TrunkSlotCountBeyondThePageIsCorrupted) {
    Pager p = memory_pager();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.allocate_page().ok());  // 2..4
    PageImage trunk(4096, 0);
    // Builds trunk page 2 by hand. The slot count goes at byte 4, and every slot names page 3,
    // stopping at the page end. The header is then pointed at the trunk.
    auto make_trunk = [&](uint32_t count) {
        store_u32_le(trunk.data() + 4, count);
        for (uint32_t i = 0; i < count && 8 + 4 * i < 4096; ++i) store_u32_le(trunk.data() + 8 + 4 * i, 3);
        ASSERT_TRUE(p.write_page(2, trunk).ok());
        p.header().freelist_head = 2;
        p.header().freelist_count = 5;
    };
    // 1023 slots would need 8 + 4 * 1023 = 4100 bytes, more than 4096. Allocation fails and leaves
    // the header exactly as it was.
    make_trunk(1023);
    FileHeader before = p.header();
    EXPECT_EQ(p.allocate_page().error().message(), "Database corrupted: Freelist slot count exceeds page capacity");
    EXPECT_EQ(p.header(), before);
    // 1022 slots end exactly at byte 4096, so the count is accepted and the newest slot, page 3,
    // is handed out.
    make_trunk(1022);
    EXPECT_EQ(*p.allocate_page(), 3u);

    // Only both fields together mean a freelist.
    p.header().freelist_count = 0;
    EXPECT_EQ(*p.allocate_page(), 5u);
    EXPECT_EQ(p.header().freelist_head, 2u);
}

TEST(PagerMemory, CheckpointsAtTheFrameThreshold) {
    Pager p = memory_pager();
    // A threshold of 5 lets the frame arithmetic below reach it after four small commits.
    p.set_auto_checkpoint_frames(5);
    ASSERT_TRUE(p.allocate_page().ok());  // frame 1
    ASSERT_TRUE(p.begin().ok());
    ASSERT_TRUE(p.write_page(2, filled(4096, 4)).ok());
    // This commit logs page 1 and page 2, two frames.
    ASSERT_TRUE(p.commit().ok());  // frames 2, 3
    ASSERT_TRUE(p.begin().ok());
    ASSERT_TRUE(p.commit().ok());  // frame 4
    EXPECT_EQ(p.wal()->frame_count(), 4u);
    ASSERT_TRUE(p.begin().ok());
    // The fifth frame reaches the threshold. The commit checkpoints, emptying the log and raising
    // checkpoint_sequence, and page 2's bytes survive.
    ASSERT_TRUE(p.commit().ok());  // frame 5 reaches the threshold
    EXPECT_EQ(p.wal()->frame_count(), 0u);
    EXPECT_EQ(p.wal()->header().checkpoint_sequence, 2u);
    EXPECT_EQ(first_body_byte(p, 2), 4);
    // A checkpoint of an empty log copies 0 and leaves checkpoint_sequence unchanged.
    auto empty = p.checkpoint();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(p.wal()->header().checkpoint_sequence, 2u);
}

TEST(PagerMemory, InMemoryCacheKeepsEveryPageAfterACheckpoint) {
    // Pages are 512 bytes and the cache capacity is 1.
    Pager p = memory_pager(512, 1);
    for (uint32_t i = 2; i <= 40; ++i) {
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.write_page(i, filled(512, static_cast<uint8_t>(i))).ok());
    }
    // The loop logged 78 frames (a page 1 frame for each allocation plus one per write), below the
    // default threshold of 1000. The checkpoint reports 40, the distinct pages 1 to 40.
    auto copied = p.checkpoint();
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(*copied, 40u);
    // Despite a capacity of 1, all 40 pages stay cached, and each still reads back the byte it was
    // given.
    EXPECT_EQ(p.cache().size(), 40u);
    for (uint32_t i = 2; i <= 40; ++i) EXPECT_EQ(first_body_byte(p, i), i);
}

TEST(PagerMemory, EditInPlaceWritesThroughOutsideATransactionAndRollsBackInside) {
    Pager p = memory_pager();
    ASSERT_TRUE(p.allocate_page().ok());
    const uint64_t frames = p.wal()->frame_count();
    // edit_page hands the callback the page's bytes and returns the callback's result, 7 here.
    auto edited = p.edit_page(2, [](std::span<uint8_t> b) -> Result<int> {
        b[10] = 42;
        return 7;
    });
    ASSERT_TRUE(edited.ok());
    EXPECT_EQ(*edited, 7);
    EXPECT_EQ(p.wal()->frame_count(), frames + 1) << "outside a transaction an edit is written through";
    auto seen = p.view_page(2, [](std::span<const uint8_t> b) -> Result<uint8_t> { return b[10]; });
    EXPECT_EQ(*seen, 42);

    ASSERT_TRUE(p.begin().ok());
    // A callback that changes a byte and then fails leaves the page in the transaction's written
    // set. That is what lets rollback below restore 42.
    auto failed = p.edit_page(2, [](std::span<uint8_t> b) -> Status {
        b[10] = 1;
        return EngineError::corrupted("stop");
    });
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(p.transaction()->written_pages.count(2)) << "recorded before the edit ran";
    ASSERT_TRUE(p.rollback().ok());
    EXPECT_EQ(*p.view_page(2, [](std::span<const uint8_t> b) -> Result<uint8_t> { return b[10]; }), 42);
    // view_page fails with page_not_found for a page past the count, as read_page does.
    EXPECT_EQ(p.view_page(3, [](std::span<const uint8_t>) -> Status { return ok_status(); }).error(),
              EngineError::page_not_found(3));
}

// A remote source that serves byte ranges from a vector.
struct BytesSource : RemotePageSource {
    std::vector<uint8_t> bytes;
    Result<PageImage> read_at(uint64_t offset, size_t length) override {
        // offset > size is checked first, so size - offset cannot underflow. Comparing that
        // difference with length avoids adding offset + length, which could overflow.
        if (offset > bytes.size() || bytes.size() - offset < length) return EngineError::io_text("out of range");
        return PageImage(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
    }
};

TEST(PagerMemory, ReadOnlyRemoteSourceRefusesWritesAWritableOneKeepsThemCached) {
    auto source = std::make_shared<BytesSource>();
    source->bytes.assign(3 * 512, 0);
    // Byte 1024 is the start of page 3 at 512 bytes a page ((3 - 1) * 512).
    source->bytes[1024] = 0x33;
    Pager p = memory_pager(512);
    // The count is raised to 3 so that pages 2 and 3 count as existing and are read from the
    // source.
    p.header().page_count = 3;
    p.set_remote_source(source, false);
    EXPECT_EQ(first_body_byte(p, 3), 0x33);
    // A read-only source refuses writes, begin and allocation, each with its own message.
    EXPECT_EQ(p.write_page(2, filled(512, 1)).error().message(),
              "Database corrupted: Cannot write to read-only remote storage connection (HTTP Range reader is read-only)");
    EXPECT_EQ(p.begin().error().message(), "Database corrupted: Cannot mutate a read-only remote storage connection");
    EXPECT_EQ(p.allocate_page().error().message(),
              "Database corrupted: Cannot allocate pages on read-only remote storage connection");

    p.set_remote_source(source, true);
    ASSERT_TRUE(p.write_page(2, filled(512, 1)).ok());
    EXPECT_EQ(first_body_byte(p, 2), 1);
    // Once the source is writable, writes stay in the cache and append no log frames.
    EXPECT_EQ(p.wal()->frame_count(), 0u) << "a writable remote pager keeps writes in its cache";
}

// Random sequences of whole-page edits, ranged edits (empty ranges, ranges at the page end,
// edits that fail after writing), page additions, nested savepoints, releases, rollbacks and
// commits: every page always holds the bytes a copy of each page taken at each savepoint gives.
TEST(PagerMemory, RangedEditsMatchWholeImagesOverRandomSequences) {
    // Each seed replays a fixed sequence of 300 operations against a model. current holds the
    // expected bytes of each page, committed holds the state at the last commit or begin, and
    // stack holds a copy of current for each open savepoint.
    for (uint64_t seed = 1; seed <= 250; ++seed) {
        std::mt19937_64 rng(seed);
        const uint16_t ps = 512;
        Pager p = memory_pager(ps);
        const uint32_t kPages = 6;
        ASSERT_TRUE(p.begin().ok());
        // Allocating inside one transaction gives pages 2 to 7, committed together.
        for (uint32_t i = 0; i < kPages; ++i) ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.commit().ok());
        std::vector<PageImage> current;  // index = page; page 1 compared from byte 100
        current.push_back({});
        for (uint32_t pg = 1; pg <= p.page_count(); ++pg) current.push_back(*p.read_page(pg));
        std::vector<PageImage> committed = current;
        bool txn = false;
        std::vector<std::pair<std::string, std::vector<PageImage>>> stack;
        // The newest open savepoint of that name, or -1.
        auto newest_named = [&stack](const std::string& n) {
            for (int i = static_cast<int>(stack.size()) - 1; i >= 0; --i) {
                if (stack[i].first == n) return i;
            }
            return -1;
        };
        const char* names[] = {"a", "b", "c"};
        std::string log;
        for (int op = 0; op < 300; ++op) {
            // k chooses the operation: 0 to 2 whole edit, 3 to 6 ranged edit, 7 allocate, 8 begin,
            // 9 and 10 savepoint, 11 release, 12 and 13 rollback to, 14 commit, 15 rollback.
            const int k = rng() % 16;
            std::string what;
            const uint32_t count = static_cast<uint32_t>(current.size() - 1);
            const uint32_t pg = 1 + rng() % count;
            if (k <= 2) {
                // Offsets on page 1 start at 100, so the stamped header bytes are never edited.
                const size_t at = (pg == 1 ? 100 : 0) + rng() % (ps - (pg == 1 ? 100 : 0));
                const uint8_t byte = static_cast<uint8_t>(rng());
                what = "whole " + std::to_string(pg) + " " + std::to_string(at);
                // Whole edits alternate between edit_page and a read-modify-write through
                // write_page, and both must match the model.
                if (rng() % 2) {
                    ASSERT_TRUE(p.edit_page(pg, [&](std::span<uint8_t> image) -> Status {
                        image[at] = byte;
                        return ok_status();
                    }).ok());
                } else {
                    PageImage img = *p.read_page(pg);
                    img[at] = byte;
                    ASSERT_TRUE(p.write_page(pg, img).ok());
                }
                current[pg][at] = byte;
            } else if (k <= 6) {
                const size_t lo = pg == 1 ? 100 : 0;
                std::vector<PageRange> ranges;
                const int n = 1 + rng() % 3;
                for (int i = 0; i < n; ++i) {
                    // Range shapes: 0 is empty, 1 ends at the last byte, 2 is empty at offset ps,
                    // and the rest are random. Random ranges that run past the page are clipped to
                    // its end.
                    const int shape = rng() % 5;
                    size_t off = lo + rng() % (ps - lo);
                    size_t len = 1 + rng() % 40;
                    if (shape == 0) len = 0;
                    if (shape == 1) off = ps - std::min<size_t>(len, ps - lo);
                    if (shape == 2) off = ps, len = 0;
                    if (off + len > ps) len = ps - off;
                    ranges.push_back({off, len});
                }
                // Failing edits are only drawn inside a transaction.
                const bool fail = txn && rng() % 6 == 0;
                std::vector<std::pair<size_t, uint8_t>> writes;
                for (const PageRange& r : ranges) {
                    for (size_t i = 0; i < r.length; ++i) {
                        // About two thirds of each range's bytes are written, so ranges also
                        // declare bytes they leave unchanged.
                        if (rng() % 3) writes.push_back({r.offset + i, static_cast<uint8_t>(rng())});
                    }
                }
                what = "ranged " + std::to_string(pg) + (fail ? " failing" : "");
                auto r = p.edit_page_ranges(pg, std::span<const PageRange>(ranges), [&](std::span<uint8_t> image) -> Status {
                    for (auto [o, b] : writes) image[o] = b;
                    if (fail) return EngineError::internal("failed edit");
                    return ok_status();
                });
                ASSERT_EQ(r.ok(), !fail);
                // The model keeps a failed edit's bytes, because the pager is expected to leave
                // them in the page until a rollback.
                for (auto [o, b] : writes) current[pg][o] = b;
            } else if (k == 7) {
                what = "allocate";
                // Allocation happens only inside a transaction and below 12 pages. It must return
                // the next page number and a zeroed page.
                if (count < 12 && txn) {
                    auto a = p.allocate_page();
                    ASSERT_TRUE(a.ok());
                    ASSERT_EQ(*a, count + 1);
                    current.push_back(PageImage(ps, 0));
                }
            } else if (k == 8) {
                what = "begin";
                if (!txn) { ASSERT_TRUE(p.begin().ok()); txn = true; committed = current; }
            } else if (k <= 10) {
                const std::string n = names[rng() % 3];
                what = "savepoint " + n;
                // A savepoint with no transaction open starts one, so the model records the
                // committed state first.
                if (!txn) { committed = current; txn = true; }
                ASSERT_TRUE(p.savepoint(n).ok());
                stack.push_back({n, current});
            } else if (k == 11) {
                const std::string n = names[rng() % 3];
                what = "release " + n;
                const int idx = newest_named(n);
                Status s = p.release_savepoint(n);
                ASSERT_EQ(s.ok(), idx >= 0);
                // Release drops the named savepoint and every newer one.
                if (idx >= 0) stack.resize(idx);
            } else if (k == 12 || k == 13) {
                const std::string n = names[rng() % 3];
                what = "rollback to " + n;
                const int idx = newest_named(n);
                Status s = p.rollback_to_savepoint(n);
                ASSERT_EQ(s.ok(), idx >= 0);
                // Rollback restores that savepoint's copy and keeps the savepoint itself on the
                // stack.
                if (idx >= 0) { current = stack[idx].second; stack.resize(idx + 1); }
            } else if (k == 14) {
                what = "commit";
                // Without a transaction, commit is skipped and sometimes replaced by a checkpoint,
                // which must change no page.
                if (txn) { ASSERT_TRUE(p.commit().ok()); txn = false; stack.clear(); committed = current; }
                else if (rng() % 2) { what = "checkpoint"; ASSERT_TRUE(p.checkpoint().ok()); }
            } else {
                what = "rollback";
                if (txn) { ASSERT_TRUE(p.rollback().ok()); txn = false; stack.clear(); current = committed; }
            }
            // Outside a transaction each change is already durable, so committed follows current.
            if (!txn) committed = current;
            log += what + "\n";
            // The page count must match the model. On failure, the seed, the operation index and
            // the operation log are printed so the failing sequence can be replayed.
            ASSERT_EQ(p.page_count() + 1, current.size()) << "seed " << seed << " op " << op << "\n" << log;
            for (uint32_t q = 1; q < current.size(); ++q) {
                auto img = p.read_page(q);
                ASSERT_TRUE(img.ok());
                // Page 1 is compared from byte 100, because the model does not track header bytes.
                const size_t from = q == 1 ? 100 : 0;
                ASSERT_TRUE(std::equal(img->begin() + from, img->end(), current[q].begin() + from))
                    << "seed " << seed << " op " << op << " page " << q << "\n" << log;
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
