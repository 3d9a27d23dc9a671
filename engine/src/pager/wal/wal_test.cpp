/*
 * Tests the write-ahead log: header parsing and encoding, the index from page to newest frame, the
 * in-memory log, and the file-backed log run through a FaultPlatform that counts syncs and can
 * fail chosen operations. The WalFile fixture writes a fresh header only when the file is shorter
 * than one, then parses it back and loads the log, so a second open of the same path replays
 * whatever reached the file. The expected file sizes come from a 32-byte log header followed by
 * 536-byte frames: a 24-byte frame header and a 512-byte image.
 */
#include "pager/wal/wal.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/fixed.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using PageImage = std::vector<uint8_t>;

using platform::FaultOp;
using platform::FaultPlatform;
using platform::OpenMode;

std::vector<uint8_t> header_bytes(uint32_t page_size) {
    // WalHeader::encode returns a fixed array; copying it into a vector lets tests corrupt single
    // bytes and pass it to parse.
    auto a = WalHeader::encode(page_size);
    return std::vector<uint8_t>(a.begin(), a.end());
}

// Recomputes the CRC over the first 28 bytes and stores it little-endian at offset 28, so a header
// with a changed field is judged on that field rather than refused as a checksum mismatch.
void reseal(std::vector<uint8_t>& h) { store_u32_le(&h[28], static_cast<uint32_t>(::crc32(0, h.data(), 28))); }

// The order the checks expect is slice length (31 bytes is too short), then magic, then version
// and page size, then checksum. The version sits at offset 8 and the page size at offset 12.
TEST(WalHeader, ParseChecksInOrder) {
    auto good = header_bytes(4096);
    auto r = WalHeader::parse(std::vector<uint8_t>(good.begin(), good.begin() + 31));
    EXPECT_EQ(r.error().message(), "Database corrupted: WAL header slice too short (<32 bytes)");

    auto magic = good;
    magic[3] = 'X';
    EXPECT_EQ(WalHeader::parse(magic).error().kind(), EngineError::Kind::InvalidMagic);

    // 512 and 65536 are accepted as the two ends of the range. The next loop's sizes are refused:
    // one step past each end, 3000 (not a power of two), and zero.
    for (uint32_t size : {512u, 65536u}) {
        auto h = good;
        store_u32_le(&h[12], size);
        reseal(h);
        ASSERT_TRUE(WalHeader::parse(h).ok()) << size;
        EXPECT_EQ(WalHeader::parse(h)->page_size, size);
    }
    for (uint32_t size : {256u, 131072u, 3000u, 0u}) {
        auto h = good;
        store_u32_le(&h[12], size);
        reseal(h);
        EXPECT_EQ(WalHeader::parse(h).error().message(), "Database corrupted: Unsupported WAL version or page size")
            << size;
    }
    auto v2 = good;
    store_u32_le(&v2[8], 2);  // CRC now wrong too: the version is reported
    EXPECT_EQ(WalHeader::parse(v2).error().message(), "Database corrupted: Unsupported WAL version or page size");

    // Bytes 16 to 27 are covered by the CRC. The expected error carries 0, the CRC of the damaged
    // bytes, and the CRC stored from the undamaged header.
    for (int offset : {16, 20, 24}) {
        auto h = good;
        h[offset] ^= 1;
        auto e = WalHeader::parse(h);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error(), EngineError::checksum_mismatch(0, static_cast<uint32_t>(::crc32(0, h.data(), 28)),
                                                           load_u32_le(&good[28])));
    }
    // A freshly encoded header starts at checkpoint sequence 1 with the unmarked salts, and it
    // survives parse and to_bytes byte for byte.
    auto parsed = WalHeader::parse(good);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->checkpoint_sequence, 1u);
    EXPECT_EQ(parsed->salt1, kWalUnmarkedSalt1);
    EXPECT_EQ(parsed->salt2, kWalUnmarkedSalt2);
    EXPECT_EQ(parsed->to_bytes(), WalHeader::encode(4096));
}

TEST(WalPageIndex, KeepsTheNewestFrameOfEachPageThroughGrowthAndClear) {
    WalPageIndex index;
    EXPECT_FALSE(index.find(1).has_value());
    // Enough pages to grow the table several times, each page set twice; pages far apart and
    // the highest page number among them.
    std::vector<uint32_t> pages;
    // Pages 977, 1954, ... up to 3000 * 977, plus UINT32_MAX, give 3001 pages. Round one sets
    // frames 0 to 3000 and round two sets 3001 to 6001, so the page at position i ends at frame
    // 3001 + i (page 977 at frame 3001).
    for (uint32_t i = 1; i <= 3000; ++i) pages.push_back(i * 977u);
    pages.push_back(UINT32_MAX);
    uint64_t frame = 0;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t p : pages) index.set(p, frame++);
    }
    EXPECT_EQ(index.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(index.find(pages[i]), pages.size() + i) << pages[i];
    // The absent keys are zero, the neighbours of the first page, and the next multiple of 977
    // after the last one.
    for (uint32_t absent : {0u, 1u, 976u, 978u, 3001u * 977u}) EXPECT_FALSE(index.find(absent).has_value()) << absent;
    std::vector<uint32_t> listed = index.pages();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, pages);
    // After clear the index must be both empty and still usable for new entries.
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_FALSE(index.find(977).has_value());
    EXPECT_TRUE(index.pages().empty());
    index.set(977, 5);
    EXPECT_EQ(index.find(977), 5u);
}

TEST(Wal, InMemoryLogFindsTheLatestImageAndCutsBack) {
    Wal wal = Wal::in_memory(512);
    // A 511-byte image does not match the log's 512-byte page size.
    EXPECT_EQ(wal.append_frame(7, PageImage(511, 0), true, 1).error().message(),
              "Database corrupted: Page data size mismatch in WAL");
    // Frame 0 is not a commit, so its page count of 99 is dropped and its commit marker stays 0.
    // Frame 1 commits with 9, which raises the commit sequence to 1.
    ASSERT_TRUE(wal.append_frame(7, PageImage(512, 1), false, 99).ok());
    ASSERT_TRUE(wal.append_frame(3, PageImage(512, 2), true, 9).ok());
    ASSERT_TRUE(wal.append_frame(7, PageImage(512, 3), false, 9).ok());
    EXPECT_EQ(wal.frames()[0].commit_marker, 0u) << "the page count is ignored on other frames";
    EXPECT_EQ(wal.frames()[1].commit_marker, 9u);
    EXPECT_EQ(wal.commit_sequence(), 1u);
    EXPECT_EQ(wal.frames()[*wal.newest_frame(7)].image[0], 3) << "the later image wins";
    EXPECT_FALSE(wal.newest_frame(4).has_value());

    // Frame 2 comes after the last commit and is dropped. Page 7's newest frame falls back to
    // frame 0, whose image is 1.
    ASSERT_TRUE(wal.drop_uncommitted_tail().ok());
    EXPECT_EQ(wal.frame_count(), 2u);
    EXPECT_EQ(wal.frames()[*wal.newest_frame(7)].image[0], 1) << "the index is rebuilt";
    // A length beyond the frame count leaves the log alone. truncate(0) empties it, and dropping
    // the tail of an empty log still succeeds.
    ASSERT_TRUE(wal.truncate(10).ok());
    EXPECT_EQ(wal.frame_count(), 2u);
    ASSERT_TRUE(wal.truncate(0).ok());
    EXPECT_FALSE(wal.newest_frame(3).has_value());
    ASSERT_TRUE(wal.drop_uncommitted_tail().ok());
    EXPECT_EQ(wal.frame_count(), 0u);
}

// Each test gets a new temporary directory. The FaultPlatform wraps the default platform, and its
// counts and rules apply to every file opened through fp.
struct WalFile : ::testing::Test {
    platform::TempDir dir;
    std::string path = dir.file("x.quorv-wal");
    FaultPlatform fp;

    Wal open_wal(uint32_t page_size = 512) {
        auto file = fp.open_file(path, OpenMode::ReadWriteCreate);
        EXPECT_TRUE(file.ok());
        auto size = (*file)->size();
        // An existing log keeps its header, so a reopen sees the frames an earlier Wal wrote.
        if (*size < kWalHeaderSize) {
            auto h = header_bytes(page_size);
            EXPECT_TRUE((*file)->write_at(0, h.data(), h.size()).ok());
        }
        // The vector only sets the buffer to header size; read_exact_at overwrites it with the
        // header on disk.
        auto bytes = header_bytes(page_size);
        EXPECT_TRUE((*file)->read_exact_at(0, bytes.data(), bytes.size()).ok());
        Wal wal = Wal::with_file(*WalHeader::parse(bytes), std::move(file).value());
        EXPECT_TRUE(wal.load().ok());
        return wal;
    }
    uint64_t file_size() { return *fp.file_size(path); }
};

TEST_F(WalFile, OnlyCommitFramesReachTheFile) {
    Wal wal = open_wal();
    // A non-commit frame stays in the write buffer, so the file still holds only the 32-byte
    // header.
    ASSERT_TRUE(wal.append_frame(2, PageImage(512, 1), false, 0).ok());
    EXPECT_EQ(file_size(), 32u) << "buffered";
    const uint64_t syncs = fp.count(FaultOp::Sync, "-wal");
    // A commit writes both frames, giving 32 + 2 * 536 = 1104 bytes, and syncs the log exactly
    // once.
    ASSERT_TRUE(wal.append_frame(3, PageImage(512, 2), true, 3).ok());
    EXPECT_EQ(file_size(), 32u + 2 * 536);
    EXPECT_EQ(fp.count(FaultOp::Sync, "-wal"), syncs + 1);
}

TEST_F(WalFile, ImagesAreReadBackNotKept) {
    Wal wal = open_wal();
    ASSERT_TRUE(wal.append_frame(2, PageImage(512, 1), false, 0).ok());
    EXPECT_EQ(*wal.frame_image(0), PageImage(512, 1)) << "from the write buffer";
    ASSERT_TRUE(wal.append_frame(3, PageImage(512, 2), true, 3).ok());
    ASSERT_TRUE(wal.append_frame(2, PageImage(512, 3), false, 0).ok());
    // Once frames are flushed, their in-memory image is empty and frame_image reads the bytes back
    // from the file.
    EXPECT_TRUE(wal.frames()[0].image.empty()) << "the file holds the images";
    EXPECT_EQ(*wal.frame_image(0), PageImage(512, 1)) << "from the file";
    EXPECT_EQ(*wal.frame_image(*wal.newest_frame(2)), PageImage(512, 3));
    // Only frames 0 to 2 exist, so index 3 is an internal error.
    EXPECT_EQ(wal.frame_image(3).error().kind(), EngineError::Kind::Internal);
    Wal reopened = open_wal();
    ASSERT_EQ(reopened.frame_count(), 2u) << "the buffered frame never reached the file";
    EXPECT_EQ(*reopened.frame_image(1), PageImage(512, 2));
}

// Frames of the open transaction are rewritten where they lie: in the file, in the write buffer,
// or split between the two (the header flushed, the image still buffered). A commit after a
// rewrite in the file syncs once before its commit frame and once after; committed frames stay.
TEST_F(WalFile, RewriteReplacesAnUncommittedFrameWhereverItLies) {
    Wal wal = open_wal();
    ASSERT_TRUE(wal.append_frame(2, PageImage(512, 1), true, 2).ok());
    // 536-byte frames: the buffer takes 244 whole and the header of the 245th.
    const uint64_t frames = 300;
    for (uint32_t i = 1; i <= frames; ++i) ASSERT_TRUE(wal.append_frame(2 + i, PageImage(512, 2), false, 0).ok());
    // Frame 0 was committed at the fixture's first append and can no longer change.
    EXPECT_EQ(wal.rewrite_frame(0, PageImage(512, 9)).error().message(), "Internal error: WAL rewrite of a committed frame");
    const uint64_t straddling = 245, in_buffer = frames;
    // Frame 1 lies in the file, 245 is split across file and buffer, and 300 is still in the
    // buffer.
    for (uint64_t index : {uint64_t{1}, straddling, in_buffer}) {
        ASSERT_TRUE(wal.rewrite_frame(index, PageImage(512, static_cast<uint8_t>(index))).ok()) << index;
        EXPECT_EQ(*wal.frame_image(index), PageImage(512, static_cast<uint8_t>(index))) << index;
    }
    EXPECT_EQ(wal.frame_count(), frames + 1);
    const uint64_t syncs = fp.count(FaultOp::Sync, "-wal");
    // This commit follows rewrites inside the file, so it costs two syncs.
    ASSERT_TRUE(wal.append_frame(1, PageImage(512, 3), true, frames + 2).ok());
    EXPECT_EQ(fp.count(FaultOp::Sync, "-wal"), syncs + 2);

    // Only the buffer changed: the commit syncs once.
    ASSERT_TRUE(wal.append_frame(2, PageImage(512, 4), false, 0).ok());
    // Frame 302 (frames + 2) is the one just appended. Frames 0 to 301 were there after the
    // previous commit.
    ASSERT_TRUE(wal.rewrite_frame(frames + 2, PageImage(512, 5)).ok());
    ASSERT_TRUE(wal.append_frame(1, PageImage(512, 6), true, frames + 2).ok());
    EXPECT_EQ(fp.count(FaultOp::Sync, "-wal"), syncs + 3);

    // 304 frames survive: 0 to 301 from the first commit, plus 302 and 303 from the second.
    Wal reopened = open_wal();
    ASSERT_EQ(reopened.frame_count(), frames + 4) << "every rewritten frame still checks";
    for (uint64_t index : {uint64_t{1}, straddling, in_buffer}) {
        EXPECT_EQ(*reopened.frame_image(index), PageImage(512, static_cast<uint8_t>(index))) << index;
    }
    EXPECT_EQ(*reopened.frame_image(*reopened.newest_frame(2)), PageImage(512, 5));
    EXPECT_EQ(*reopened.frame_image(0), PageImage(512, 1));

    // The in-memory log also allows rewriting an uncommitted frame.
    Wal memory = Wal::in_memory(512);
    ASSERT_TRUE(memory.append_frame(2, PageImage(512, 1), false, 0).ok());
    ASSERT_TRUE(memory.rewrite_frame(0, PageImage(512, 2)).ok());
    EXPECT_EQ(*memory.frame_image(0), PageImage(512, 2));
}

TEST_F(WalFile, FailedAppendNeedsATruncation) {
    Wal wal = open_wal();
    ASSERT_TRUE(wal.append_frame(2, PageImage(512, 1), true, 2).ok());
    // Skip 0 and times 1 make only the next log sync fail.
    fp.fail(FaultOp::Sync, "-wal", 0, 1);
    // The failed commit leaves the frame count at 1 and the commit sequence at 1. It also sets
    // needs_reopen, which refuses further appends until a truncation succeeds.
    EXPECT_EQ(wal.append_frame(2, PageImage(512, 2), true, 2).error().kind(), EngineError::Kind::Io);
    EXPECT_TRUE(wal.needs_reopen());
    EXPECT_EQ(wal.frame_count(), 1u);
    EXPECT_EQ(wal.commit_sequence(), 1u);
    EXPECT_EQ(wal.append_frame(2, PageImage(512, 3), true, 2).error().message(),
              "Transaction error: WAL requires reopen or successful rollback after I/O failure");
    // Truncating back to the committed frame clears needs_reopen and cuts the file to 32 + 536 =
    // 568 bytes.
    ASSERT_TRUE(wal.truncate(1).ok());
    EXPECT_FALSE(wal.needs_reopen());
    EXPECT_EQ(file_size(), 32u + 536) << "the unsynced frame was cut off";
    ASSERT_TRUE(wal.append_frame(2, PageImage(512, 4), true, 2).ok());
}

TEST_F(WalFile, LoadCutsAtTheFirstBadFrame) {
    {
        Wal wal = open_wal();
        // Frames for pages 1 to 4, of which pages 2 and 4 commit. Frame 3 is flushed together with
        // commit frame 4.
        for (uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(wal.append_frame(i, PageImage(512, i), i % 2 == 0, 4).ok());
    }
    EXPECT_EQ(file_size(), 32u + 4 * 536);
    ASSERT_EQ(::truncate(path.c_str(), 32 + 4 * 536 - 1), 0);  // the last frame lacks a byte
    {
        // The last frame is one byte short and is discarded, and load shrinks the file to 1640
        // bytes. Only the commit in frame 1 survives, so the commit sequence is 1.
        Wal wal = open_wal();
        EXPECT_EQ(wal.frame_count(), 3u);
        EXPECT_EQ(wal.commit_sequence(), 1u);
        EXPECT_EQ(file_size(), 32u + 3 * 536);
        // Frame 2 (page 3) now follows the last surviving commit, so it is dropped, leaving 1104
        // bytes.
        ASSERT_TRUE(wal.drop_uncommitted_tail().ok());
        EXPECT_EQ(wal.frame_count(), 2u);
        EXPECT_EQ(file_size(), 32u + 2 * 536);
    }
}

TEST_F(WalFile, ApplyCommittedLeavesTheLastImage) {
    {
        Wal wal = open_wal();
        ASSERT_TRUE(wal.append_frame(7, PageImage(512, 1), true, 7).ok());
        ASSERT_TRUE(wal.append_frame(7, PageImage(512, 2), true, 7).ok());
        // The third frame is never committed, so it stays buffered and never reaches the file.
        ASSERT_TRUE(wal.append_frame(7, PageImage(512, 3), false, 7).ok());
    }
    Wal wal = open_wal();
    auto db = fp.open_file(dir.file("x.quorv"), OpenMode::ReadWriteCreate);
    // Two committed frames are applied. Page 7 is stored at offset (7 - 1) * 512 = 3072, growing
    // the file to 3584 bytes and holding image 2, the newest committed one.
    auto n = wal.apply_committed(**db);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(*(*db)->size(), 7u * 512);
    uint8_t b = 0;
    ASSERT_TRUE((*db)->read_exact_at(6 * 512, &b, 1).ok());
    EXPECT_EQ(b, 2);
    EXPECT_EQ(wal.frame_count(), 2u) << "frames stay until a checkpoint";
}

TEST_F(WalFile, FrameBeyondItsCommitsPageCountIsNeverApplied) {
    {
        Wal wal = open_wal();
        ASSERT_TRUE(wal.append_frame(2, PageImage(512, 1), true, 2).ok());
        ASSERT_TRUE(wal.append_frame(9, PageImage(512, 2), false, 0).ok());
        // The commit's page count of 8 must cover every page named by a committed frame, and page
        // 9 does not.
        ASSERT_TRUE(wal.append_frame(1, PageImage(512, 3), true, 8).ok());  // a page count of 8, not 9
        ASSERT_TRUE(wal.append_frame(20, PageImage(512, 4), false, 0).ok());  // uncommitted: not looked at
        EXPECT_EQ(wal.check_committed_pages().error().message(),
                  "Database corrupted: WAL frame names page 9 beyond the database's 8 pages");
    }
    Wal wal = open_wal();
    auto db = fp.open_file(dir.file("x.quorv"), OpenMode::ReadWriteCreate);
    // The page check runs before anything is written, so the database file stays empty.
    EXPECT_EQ(wal.apply_committed(**db).error().message(),
              "Database corrupted: WAL frame names page 9 beyond the database's 8 pages");
    EXPECT_EQ(*(*db)->size(), 0u) << "nothing was written";
}

TEST_F(WalFile, CommitAfterTheLargestSequenceIsRefusedOtherFramesStillAppend) {
    {
        Wal wal = open_wal();
        ASSERT_TRUE(wal.append_frame(2, PageImage(512, 1), true, 2).ok());
    }
    // Rewrite the frame with the largest sequence and a matching CRC.
    auto file = *fp.open_file(path, OpenMode::ReadWriteCreate);
    // Reads the single frame that follows the 32-byte header.
    std::vector<uint8_t> frame(536);
    ASSERT_TRUE(file->read_exact_at(32, frame.data(), frame.size()).ok());
    // The field at offset 8 is set to its largest value. The CRC at offset 20 is then recomputed
    // with compute_crc over the decoded header and the 512-byte image, so load accepts the frame.
    store_u32_le(&frame[8], 0xFFFFFFFFu);
    WalFrameHeader fh = WalFrameHeader::decode(frame.data());
    store_u32_le(&frame[20], fh.compute_crc(std::span<const uint8_t>(frame.data() + 24, 512)));
    ASSERT_TRUE(file->write_at(32, frame.data(), frame.size()).ok());
    file.reset();

    Wal wal = open_wal();
    EXPECT_EQ(wal.commit_sequence(), 0xFFFFFFFFu);
    // Commits are refused once the sequence is at its maximum. This is not an I/O failure, so
    // needs_reopen stays false and non-commit frames can still be appended.
    EXPECT_EQ(wal.append_frame(2, PageImage(512, 1), true, 2).error().message(),
              "Transaction error: WAL commit sequence exhausted");
    EXPECT_FALSE(wal.needs_reopen());
    EXPECT_TRUE(wal.append_frame(2, PageImage(512, 1), false, 2).ok());
}

}  // namespace
}  // namespace quorvel
