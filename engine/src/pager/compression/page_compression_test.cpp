#include "pager/compression/page_compression.h"

#include <gtest/gtest.h>

#include "pager/compression/lz4.h"
#include "pager/compression/sample_pages_testutil.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// What the pager does on the way out and back: compress, pad to the page size, decompress, pad.
Bytes store_and_load(const Bytes& page) {
    Bytes stored = compress_page(page);
    EXPECT_LE(stored.size(), page.size());
    stored.resize(page.size(), 0);
    Result<Bytes> back = decompress_page(stored, static_cast<uint16_t>(page.size()));
    EXPECT_TRUE(back.ok()) << back.error().message();
    if (!back.ok()) return {};
    back->resize(page.size(), 0);
    return *back;
}

TEST(PageCompression, PagesOfEverySizeComeBackIntact) {
    for (size_t size = 512; size <= 32768; size *= 2) {
        for (uint32_t seed = 0; seed < 8; ++seed) {
            const Bytes leaf = testing::table_leaf_page(seed, size, 0.1 + seed * 0.12);
            const Bytes stored = compress_page(leaf);
            EXPECT_EQ(stored[0], kCompressedPageMarker) << "leaf pages compress, size " << size;
            EXPECT_LE(stored.size(), size - 40);
            EXPECT_TRUE(store_and_load(leaf) == leaf) << "size " << size << " seed " << seed;

            const Bytes noise = testing::random_bytes(seed, size);
            EXPECT_TRUE(compress_page(noise) == noise) << "incompressible pages are stored as they are";
            EXPECT_TRUE(store_and_load(noise) == noise);
        }
    }
}

// Zeros compress to almost nothing and random bytes not at all, so a page of k zeros followed by
// random bytes walks the block length across the limit one byte at a time: a 4096-byte page is
// framed while 4 + block <= 4056.
TEST(PageCompression, FramedExactlyWhileTheSealingTailStaysFree) {
    const Bytes noise = testing::random_bytes(11, 4096);
    bool saw_limit = false;
    bool saw_one_over = false;
    for (size_t zeros = 0; zeros < 200; ++zeros) {
        Bytes page = noise;
        std::fill(page.begin(), page.begin() + zeros, 0);
        const size_t block = lz4_compress(page).size();
        const Bytes stored = compress_page(page);
        if (block + 4 <= 4056) {
            ASSERT_EQ(stored.size(), block + 4);
            EXPECT_EQ(stored[0], 0x51);
            EXPECT_EQ(stored[1], 1);
            EXPECT_EQ(stored[2], 0x00);
            EXPECT_EQ(stored[3], 0x10);
        } else {
            EXPECT_TRUE(stored == page);
        }
        saw_limit |= block == 4052;
        saw_one_over |= block == 4053;
        EXPECT_TRUE(store_and_load(page) == page);
    }
    EXPECT_TRUE(saw_limit && saw_one_over) << "the sweep should cross the limit byte by byte";
}

// A stored plain page may begin like a frame by chance; only the page size in bytes 2 and 3 and
// a known method make it one.
TEST(PageCompression, PlainPagesThatLookLikeFramesForAnotherSize) {
    Bytes page = testing::random_bytes(5, 4096);
    page[0] = kCompressedPageMarker;
    page[1] = kCompressionMethodLz4;
    page[2] = 0x00;
    page[3] = 0x20;  // 8192
    const Result<Bytes> back = decompress_page(page, 4096);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == page);
}

}  // namespace
}  // namespace quorvel
