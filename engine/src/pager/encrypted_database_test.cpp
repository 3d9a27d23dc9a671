// An encrypted database file as a whole: what opening it with no key, a wrong key and the right
// key gives, and that no row text reaches the disk.
#include <gtest/gtest.h>

#include <optional>

#include "crypto/page_cipher.h"
#include "pager/database_files_testutil.h"
#include "pager/compression/sample_pages_testutil.h"
#include "pager/pager.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes `pages` row pages (pages 2 and up) and commits them; the first half is checkpointed into
// the database file, the rest stays in the log.
std::vector<Bytes> write_rows(const std::string& path, std::optional<EncryptionCredentials> credentials,
                              int pages) {
    std::vector<Bytes> written;
    Result<Pager> opened = Pager::open(path, 4096, 0, std::move(credentials));
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return written;
    Pager& p = *opened;
    for (int i = 0; i < pages; ++i) {
        if (i == pages / 2) {
            EXPECT_TRUE(p.checkpoint().ok());
        }
        Result<uint32_t> page = p.allocate_page();
        EXPECT_TRUE(page.ok());
        written.push_back(testing::table_leaf_page(static_cast<uint32_t>(i)));
        EXPECT_TRUE(p.write_page(*page, written.back()).ok());
    }
    return written;
}

TEST(EncryptedDatabase, OpensOnlyWithTheRightKey) {
    platform::TempDir dir;
    const std::string db = dir.file("secret.quorv");
    const std::vector<Bytes> rows = write_rows(db, testing::test_credentials(1), 6);

    Result<Pager> no_key = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error().kind(), EngineError::Kind::EncryptionKeyRequired);
    EXPECT_EQ(no_key.error().message(), "Database is encrypted: encryption key required to open");

    EncryptionCredentials wrong = testing::test_credentials(1);
    wrong.key[0] ^= 1;
    Result<Pager> wrong_key = Pager::open(db, 4096, 0, wrong);
    ASSERT_FALSE(wrong_key.ok());
    EXPECT_EQ(wrong_key.error().kind(), EngineError::Kind::DecryptionFailed);
    EXPECT_EQ(wrong_key.error().message(),
              "Decryption failed for page 1: invalid encryption key or corrupted ciphertext");

    Result<Pager> right = Pager::open(db, 4096, 0, testing::test_credentials(1));
    ASSERT_TRUE(right.ok()) << right.error().message();
    ASSERT_EQ(right->page_count(), rows.size() + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Result<PageImage> page = right->read_page(static_cast<uint32_t>(i + 2));
        ASSERT_TRUE(page.ok()) << page.error().message();
        EXPECT_TRUE(*page == rows[i]) << "page " << i + 2;
    }
}

TEST(EncryptedDatabase, NoRowTextReachesTheDisk) {
    platform::TempDir dir;
    const std::string plain_db = dir.file("plain.quorv");
    const std::string sealed_db = dir.file("sealed.quorv");
    const std::vector<Bytes> rows = write_rows(plain_db, std::nullopt, 6);
    write_rows(sealed_db, testing::test_credentials(2), 6);

    // Pieces of row text from both halves: those checkpointed into the file and those in the log.
    std::vector<std::string> texts = {"@example.com"};
    for (const Bytes& page : {rows.front(), rows.back()}) {
        const size_t cells = size_t{page[5]} << 8 | page[6];
        texts.emplace_back(page.begin() + cells, page.begin() + cells + 24);
    }
    // The first page's text lies in the database file, the last page's in the log.
    auto both_files = [](const std::string& db) {
        Bytes all = testing::read_file(db);
        const Bytes wal = testing::read_file(db + "-wal");
        all.insert(all.end(), wal.begin(), wal.end());
        return all;
    };
    const Bytes plain_files = both_files(plain_db);
    const Bytes sealed_files = both_files(sealed_db);
    for (const std::string& text : texts) {
        EXPECT_TRUE(testing::contains(plain_files, text)) << "the search must find row text in plain files";
        EXPECT_FALSE(testing::contains(sealed_files, text));
    }
}

TEST(EncryptedDatabase, ADamagedPageFailsAloneWithItsNumber) {
    platform::TempDir dir;
    const std::string db = dir.file("damaged.quorv");
    const std::vector<Bytes> rows = write_rows(db, testing::test_credentials(3), 2);
    {
        Result<Pager> p = Pager::open(db, 4096, 0, testing::test_credentials(3));
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p->checkpoint().ok());
    }
    Bytes file = testing::read_file(db);
    file[2 * 4096 + 1000] ^= 0x10;  // inside page 3
    testing::write_file(db, file);

    Result<Pager> p = Pager::open(db, 4096, 0, testing::test_credentials(3));
    ASSERT_TRUE(p.ok()) << p.error().message();
    const Result<PageImage> intact = p->read_page(2);
    ASSERT_TRUE(intact.ok());
    EXPECT_TRUE(*intact == rows[0]);
    const Result<PageImage> damaged = p->read_page(3);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().message(),
              "Decryption failed for page 3: invalid encryption key or corrupted ciphertext");
}

}  // namespace
}  // namespace quorvel
