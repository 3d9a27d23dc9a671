// Cross-checks with the reference LZ4 library: both sides must read each other's blocks.
#ifdef QUORVEL_HAVE_LIBLZ4

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include "pager/compression/lz4.h"
#include "pager/compression/sample_pages_testutil.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Inputs for both directions: every length from 0 to 300 as random bytes with zeros spread through
// them and as one repeated byte; 4096-byte leaf pages with a third argument stepping from 0.05 to
// 0.95; noise pages; pages whose second half is zeroed; leaf pages of 512 to 32768 bytes; and one
// concatenation of 40 pages.
std::vector<Bytes> sample_inputs() {
    std::vector<Bytes> inputs;
    for (size_t n = 0; n <= 300; ++n) {
        Bytes b = testing::random_bytes(static_cast<uint32_t>(n), n);
        // The step 1 + n % 5 runs from 1 to 5, so the zeros land at different spacings, and for n
        // = 0 the loop does not run.
        for (size_t i = 0; i < n; i += 1 + n % 5) b[i] = 0;
        inputs.push_back(b);
        inputs.push_back(Bytes(n, static_cast<uint8_t>(n)));
    }
    for (uint32_t seed = 0; seed < 50; ++seed) {
        inputs.push_back(testing::table_leaf_page(seed, 4096, 0.05 + (seed % 19) * 0.05));
        inputs.push_back(testing::random_bytes(seed, 4096));
        Bytes half = testing::table_leaf_page(seed);
        // Everything from byte 2048 on becomes zeros, which gives one long run for a single match
        // to cover.
        std::fill(half.begin() + 2048, half.end(), 0);
        inputs.push_back(half);
    }
    for (size_t size = 512; size <= 32768; size *= 2) inputs.push_back(testing::table_leaf_page(1, size));
    Bytes big;
    for (uint32_t seed = 0; seed < 40; ++seed) {
        const Bytes page = testing::table_leaf_page(seed);
        big.insert(big.end(), page.begin(), page.end());
    }
    inputs.push_back(big);  // 160 KiB: offsets must stay within 65535
    return inputs;
}

TEST(Lz4CrossCheck, ReferenceLibraryDecodesOurBlocks) {
    for (const Bytes& in : sample_inputs()) {
        const Bytes block = lz4_compress(in);
        // The buffer is one byte longer than the input, so a block that decoded to too much would
        // show in n and not be cut off at the input's size.
        Bytes out(in.size() + 1);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                          reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                          static_cast<int>(out.size()));
        ASSERT_EQ(n, static_cast<int>(in.size())) << "input of " << in.size() << " bytes";
        out.resize(in.size());
        ASSERT_TRUE(out == in) << "input of " << in.size() << " bytes";
    }
}

TEST(Lz4CrossCheck, WeDecodeTheReferenceLibrarysBlocks) {
    for (const Bytes& in : sample_inputs()) {
        for (int level : {0, 1, 9}) {  // 0: the fast compressor; else the high-compression one
            // LZ4_compressBound gives enough room for compression to succeed, so an n of 0 or
            // below counts as a failure.
            Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
            const int n = level == 0
                              ? LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                     reinterpret_cast<char*>(block.data()),
                                                     static_cast<int>(in.size()), static_cast<int>(block.size()))
                              : LZ4_compress_HC(reinterpret_cast<const char*>(in.data()),
                                                reinterpret_cast<char*>(block.data()), static_cast<int>(in.size()),
                                                static_cast<int>(block.size()), level);
            ASSERT_GT(n, 0);
            block.resize(static_cast<size_t>(n));
            // The input's size is the declared size, and our decoder must give back exactly the
            // input.
            const Result<Bytes> out = lz4_decompress(block, in.size());
            ASSERT_TRUE(out.ok()) << out.error().message();
            ASSERT_TRUE(*out == in) << "input of " << in.size() << " bytes, level " << level;
        }
    }
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_HAVE_LIBLZ4
