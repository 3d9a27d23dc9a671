// Compressed, encrypted, and compressed-and-encrypted databases through the whole life of their
// pages: written, committed, checkpointed, recovered from the log after a crash, reopened.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "crypto/page_cipher.h"
#include "pager/database_files_testutil.h"
#include "pager/compression/page_compression.h"
#include "pager/compression/sample_pages_testutil.h"
#include "pager/pager.h"
#include "pager/vacuum.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using Contents = std::map<uint32_t, Bytes>;

struct Mode {
    const char* name;
    bool compressed;
    bool encrypted;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

std::optional<EncryptionCredentials> credentials_for(const Mode& mode) {
    if (!mode.encrypted) return std::nullopt;
    return testing::test_credentials(7);
}

// Pages as the B-tree leaves them: rows of many fills, an empty page, and one of noise that does
// not compress; all keep the 40-byte tail free.
Bytes sample_page(uint32_t i) {
    if (i % 7 == 3) return Bytes(4096, 0);
    Bytes page = i % 7 == 5 ? testing::random_bytes(i, 4096) : testing::table_leaf_page(i, 4096, 0.1 + (i % 9) * 0.1);
    std::fill(page.end() - 40, page.end(), 0);
    return page;
}

Pager open_pager(const std::string& path, const Mode& mode) {
    Result<Pager> p = Pager::open(path, 4096, 0, credentials_for(mode));
    if (!p.ok()) ADD_FAILURE() << "open " << path << ": " << p.error().message();
    return std::move(p).value();
}

void expect_pages(Pager& pager, const Contents& want) {
    EXPECT_EQ(pager.page_count(), want.rbegin()->first);
    for (const auto& [page, image] : want) {
        const Result<PageImage> got = pager.read_page(page);
        ASSERT_TRUE(got.ok()) << "page " << page << ": " << got.error().message();
        if (page != 1) {
            EXPECT_TRUE(*got == image) << "page " << page;
            continue;
        }
        // Page 1's header tells whether the file's last writer closed it, which a checkpoint
        // changes; every other byte stays.
        ASSERT_EQ(got->size(), image.size());
        EXPECT_TRUE(same_header_but_writer_state(*got, image));
        EXPECT_TRUE(std::equal(got->begin() + kFileHeaderSize, got->end(), image.begin() + kFileHeaderSize));
    }
}

// Every page of a checkpointed file, as stored: sealed when encrypted (no row text visible),
// framed when compressed and the page compresses, and decoding back to the plain page.
void expect_stored_form(const Bytes& file, const Contents& want, const Mode& mode) {
    ASSERT_EQ(file.size(), want.rbegin()->first * size_t{4096});
    for (const auto& [page, image] : want) {
        if (page == 1) continue;
        Bytes stored(file.begin() + (page - 1) * 4096, file.begin() + page * 4096);
        if (mode.encrypted) {
            EXPECT_FALSE(testing::contains(stored, "@example.com")) << "page " << page;
            Result<Bytes> opened = decrypt_page(credentials_for(mode)->key, page, stored);
            ASSERT_TRUE(opened.ok()) << "page " << page << ": " << opened.error().message();
            stored = *opened;
        }
        const bool framed = stored[0] == kCompressedPageMarker && stored[1] == kCompressionMethodLz4;
        EXPECT_EQ(framed, mode.compressed && compress_page(image).size() < image.size()) << "page " << page;
        if (mode.compressed) {
            Result<Bytes> plain = decompress_page(stored, 4096);
            ASSERT_TRUE(plain.ok()) << plain.error().message();
            plain->resize(4096, 0);
            stored = *plain;
        }
        EXPECT_TRUE(stored == image) << "page " << page;
    }
}

class StoredDatabase : public ::testing::TestWithParam<Mode> {};

TEST_P(StoredDatabase, WrittenCheckpointedRecoveredReopenedAndOpenedAsImagesIntact) {
    const Mode mode = GetParam();
    platform::TempDir dir;
    const std::string db = dir.file("main.quorv");
    const std::string crash = dir.file("crash.quorv");
    { Pager created = open_pager(db, mode); }
    if (mode.compressed) testing::mark_file_compressed(db);

    Contents want;
    uint32_t next_sample = 0;
    {
        Pager p = open_pager(db, mode);
        ASSERT_EQ(p.header().is_compressed(), mode.compressed);
        ASSERT_EQ(p.header().is_encrypted(), mode.encrypted);
        auto add_page = [&] {
            Result<uint32_t> page = p.allocate_page();
            ASSERT_TRUE(page.ok()) << page.error().message();
            want[*page] = sample_page(next_sample++);
            ASSERT_TRUE(p.write_page(*page, want[*page]).ok());
        };
        // Stored one write at a time, then a transaction, then into the database file.
        for (int i = 0; i < 8; ++i) add_page();
        ASSERT_TRUE(p.begin().ok());
        for (int i = 0; i < 8; ++i) add_page();
        want[3] = sample_page(100);
        ASSERT_TRUE(p.write_page(3, want[3]).ok());
        ASSERT_TRUE(p.commit().ok());
        ASSERT_TRUE(p.checkpoint().ok());

        // Committed to the log only, then the files are caught as a crash would leave them.
        ASSERT_TRUE(p.begin().ok());
        for (int i = 0; i < 4; ++i) add_page();
        want[2] = sample_page(101);
        ASSERT_TRUE(p.write_page(2, want[2]).ok());
        ASSERT_TRUE(p.commit().ok());
        want[1] = *p.read_page(1);
        testing::write_file(crash, testing::read_file(db));
        testing::write_file(crash + "-wal", testing::read_file(db + "-wal"));
        expect_pages(p, want);
    }
    {
        Pager reopened = open_pager(db, mode);
        expect_pages(reopened, want);
    }
    {
        Pager recovered = open_pager(crash, mode);
        expect_pages(recovered, want);
        ASSERT_TRUE(recovered.checkpoint().ok());
    }
    {
        Pager reopened = open_pager(crash, mode);
        expect_pages(reopened, want);
    }
    expect_stored_form(testing::read_file(crash), want, mode);

    // The file's bytes open as an in-memory image, whose export (unframed, sealed again) opens too.
    Result<Pager> image = Pager::open_image(testing::read_file(crash), 0, credentials_for(mode));
    ASSERT_TRUE(image.ok()) << image.error().message();
    expect_pages(*image, want);
    Result<Bytes> exported = export_image(*image);
    ASSERT_TRUE(exported.ok()) << exported.error().message();
    // The export is a file of its own: page 1 takes a new identity and keeps every other byte.
    const Result<FileHeader> copied = FileHeader::parse(*exported);
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    EXPECT_NE(copied->identity, image->header().identity);
    std::copy(copied->identity.begin(), copied->identity.end(), want[1].begin() + kFileIdentityOffset);
    Result<Pager> again = Pager::open_image(*exported, 0, credentials_for(mode));
    ASSERT_TRUE(again.ok()) << again.error().message();
    expect_pages(*again, want);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoredDatabase,
                         ::testing::Values(Mode{"Compressed", true, false}, Mode{"Encrypted", false, true},
                                           Mode{"CompressedAndEncrypted", true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
