/*
 * Checks the header encoding byte for byte, the round trip through parse, the order in which parse
 * reports failures, that bytes 48..99 lie outside the checksum, and the writer-state helpers.
 * Expected checksums come from zlib's crc32 rather than the engine's own, so the tests also hold
 * platform::crc32 to the standard CRC-32.
 */
#include "pager/file_header.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "coding/fixed.h"

namespace quorvel {
namespace {

std::vector<uint8_t> encode(const FileHeader& h) {
    auto a = FileHeader::from_pager(h);
    return std::vector<uint8_t>(a.begin(), a.end());
}

// Recomputes the stored checksum after a test altered bytes 0..43.
void reseal(std::vector<uint8_t>& b) {
    // Uses zlib's crc32 with a starting value of 0 over bytes 0..43, stored little-endian at 44.
    uint32_t crc = static_cast<uint32_t>(::crc32(0, b.data(), 44));
    store_u32_le(b.data() + 44, crc);
}

TEST(FileHeader, NewHeaderHasExactBytes) {
    std::vector<uint8_t> want(100, 0);
    std::memcpy(want.data(), "QUORVEL\0", 8);
    want[8] = 0x00;
    // 4096 is 0x1000, stored little-endian as 00 10.
    want[9] = 0x10;  // 4096
    want[10] = 1;    // version
    want[16] = 1;    // page count
    reseal(want);
    // Every byte not set above, the flags, identity and writer mark included, must be zero in a
    // fresh header.
    EXPECT_EQ(encode(FileHeader::fresh(4096)), want);
}

TEST(FileHeader, EncodesEveryFieldAndRoundTrips) {
    FileHeader h = FileHeader::fresh(8192);
    h.commit_sequence = 0x01020304;
    h.page_count = 77;
    h.freelist_head = 5;
    h.freelist_count = 3;
    h.set_schema_counter(9);
    h.reserved[1] = 0xAABBCCDD;
    h.set_vector_snapshot_root(42);
    h.reserved[3] = 7;
    h.encrypted = 1;
    for (int i = 0; i < 16; ++i) h.salt[i] = static_cast<uint8_t>(i + 1), h.key_check[i] = static_cast<uint8_t>(0xF0 + i);
    h.compressed = 1;
    for (int i = 0; i < 12; ++i) h.identity[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 6; ++i) h.writer_mark[i] = static_cast<uint8_t>(0xC0 + i);
    h.crc32 = 0xDEADBEEF;  // ignored by the encoder

    auto b = encode(h);
    EXPECT_EQ(load_u16_le(&b[8]), 8192);
    EXPECT_EQ(load_u32_le(&b[12]), 0x01020304u);
    EXPECT_EQ(load_u32_le(&b[16]), 77u);
    EXPECT_EQ(load_u32_le(&b[20]), 5u);
    EXPECT_EQ(load_u32_le(&b[24]), 3u);
    EXPECT_EQ(load_u32_le(&b[28]), 9u);
    EXPECT_EQ(load_u32_le(&b[32]), 0xAABBCCDDu);
    EXPECT_EQ(load_u32_le(&b[36]), 42u);
    EXPECT_EQ(load_u32_le(&b[40]), 7u);
    EXPECT_EQ(load_u32_le(&b[44]), static_cast<uint32_t>(::crc32(0, b.data(), 44)));
    EXPECT_EQ(b[48], 1);
    EXPECT_EQ(b[49], 1);
    // salt[15] = 16 lands at 49 + 15 = 64, and key_check[15] = 0xF0 + 15 = 0xFF lands at 65 + 15 =
    // 80, the last byte of each field.
    EXPECT_EQ(b[64], 16);
    EXPECT_EQ(b[65], 0xF0);
    EXPECT_EQ(b[80], 0xFF);
    EXPECT_EQ(b[81], 1);
    for (int i = 82; i < 94; ++i) EXPECT_EQ(b[i], 0xA0 + (i - 82)) << i;
    for (int i = 94; i < 100; ++i) EXPECT_EQ(b[i], 0xC0 + (i - 94)) << i;
    EXPECT_EQ(encode(h), b) << "encoding is deterministic";

    auto parsed = FileHeader::parse(b);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    FileHeader want = h;
    // parse fills crc32 from the stored bytes, so the expected record takes that value instead of
    // the ignored 0xDEADBEEF.
    want.crc32 = load_u32_le(&b[44]);
    EXPECT_EQ(*parsed, want);
}

TEST(FileHeader, ParseReportsTheFirstFailingCheck) {
    auto good = encode(FileHeader::fresh(4096));

    // 99 bytes, one short of the header.
    std::vector<uint8_t> short_slice(good.begin(), good.begin() + 99);
    auto r = FileHeader::parse(short_slice);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database corrupted: Slice is smaller than 100-byte header");

    auto bad_magic = good;
    // Byte 7 is the magic's trailing zero.
    bad_magic[7] = '!';
    r = FileHeader::parse(bad_magic);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidMagic);

    // Each is rejected: 0, 1 and 256 are below 512, and 1000 and 4097 are not powers of two (1000
    // & 999 = 992). Resealing leaves the size as the only fault.
    for (uint16_t size : {256, 0, 1000, 4097, 1}) {
        auto b = good;
        store_u16_le(&b[8], size);
        reseal(b);
        r = FileHeader::parse(b);
        ASSERT_FALSE(r.ok()) << size;
        EXPECT_EQ(r.error(), EngineError::invalid_page_size(size));
    }
    // 512 and 32768 are the smallest and largest sizes a uint16_t field can pass.
    for (uint16_t size : {512, 1024, 32768}) {
        auto b = good;
        store_u16_le(&b[8], size);
        reseal(b);
        r = FileHeader::parse(b);
        ASSERT_TRUE(r.ok()) << size;
        EXPECT_EQ(r->page_size, size);
    }

    // The checksum is tested before the version.
    auto v2 = good;
    store_u16_le(&v2[10], 2);
    r = FileHeader::parse(v2);
    ASSERT_FALSE(r.ok());
    // The mismatch carries the CRC of the altered bytes and the old stored value.
    EXPECT_EQ(r.error(), EngineError::checksum_mismatch(1, static_cast<uint32_t>(::crc32(0, v2.data(), 44)),
                                                       load_u32_le(&good[44])));
    reseal(v2);
    r = FileHeader::parse(v2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Unsupported QuorvelDB file format version 2");

    auto bad_count = good;
    // A flipped page-count bit breaks only the checksum, whose error names page 1.
    bad_count[16] ^= 0x40;
    r = FileHeader::parse(bad_count);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::ChecksumMismatch);
    EXPECT_EQ(r.error().arg(0), 1u);
}

TEST(FileHeader, BytesAfterTheChecksumAreNotCovered) {
    auto good = encode(FileHeader::fresh(4096));
    for (int i = 48; i < 100; ++i) {
        auto b = good;
        // The value is 2 rather than 1, so flag bytes stay unset while identity and mark bytes
        // become nonzero; bytes 44..47, the checksum itself, are left out of the loop.
        b[i] = 2;
        auto r = FileHeader::parse(b);
        ASSERT_TRUE(r.ok()) << i;
        if (i == 48) {
            EXPECT_FALSE(r->is_encrypted()) << "only the value 1 sets a flag";
        }
        if (i == 81) {
            EXPECT_FALSE(r->is_compressed());
        }
        if (i >= 82) {
            // Bytes 82..93 are the identity, so only they make has_identity true; 94..99 belong to
            // the writer mark.
            EXPECT_EQ(r->has_identity(), i < 94) << i;
            EXPECT_EQ(encode(*r)[i], 2) << "the identity and writer mark are carried into the next write";
        }
    }
}

// The last two bytes of the writer mark say whether the file's last writer closed it: zero (as a
// writer that leaves the tail zero writes it), the held value, or an earlier version's random
// bytes, which say nothing. Headers that differ there alone are the same header otherwise.
TEST(FileHeader, WriterStateBytesTellClosedHeldOrUnknown) {
    const struct {
        uint8_t a, b;
        WriterState want;
    } cases[] = {
        {0, 0, WriterState::Closed},
        {kHeldState[0], kHeldState[1], WriterState::Held},
        {0x12, 0x34, WriterState::Unknown},
        {kHeldState[0], 0, WriterState::Unknown},
        {0, kHeldState[1], WriterState::Unknown},
    };
    FileHeader base = FileHeader::fresh(4096);
    for (int i = 0; i < 4; ++i) base.writer_mark[i] = static_cast<uint8_t>(0x40 + i);
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = encode(base);
        bytes[98] = c.a;
        bytes[99] = c.b;
        Result<FileHeader> parsed = FileHeader::parse(bytes);
        ASSERT_TRUE(parsed.ok()) << "outside the checksum";
        EXPECT_EQ(parsed->writer_state(), c.want) << int(c.a) << " " << int(c.b);
        EXPECT_EQ(header_says_held(bytes), c.want == WriterState::Held);
        // base was encoded with a zero state, so only bytes 98..99 can differ here.
        EXPECT_TRUE(same_header_but_writer_state(bytes, encode(base)));
        std::vector<uint8_t> other_mark = bytes;
        // Byte 97 is in the random part of the mark, so a change there is more than a writer-state
        // difference.
        other_mark[97] ^= 1;
        EXPECT_FALSE(same_header_but_writer_state(other_mark, encode(base)));
        // Resetting the state to closed restores the base bytes, since base was encoded with a
        // zero state.
        set_header_writer_state(bytes, kClosedState);
        EXPECT_EQ(bytes, encode(base));
    }
}

}  // namespace
}  // namespace quorvel
