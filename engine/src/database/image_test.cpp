// Byte images: a database exported as the bytes of a database file and opened again in memory,
// plain and encrypted, and the refusals of images that are not whole database files.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "database/database.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

constexpr const char* kPassphrase = "correct horse";

// An ASSERT in a helper returns only from the helper, so the calling test goes on after recording
// the failure.
void run(const Database& db, std::string_view sql) {
    Result<uint64_t> r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

// On failure it records the error and returns an empty string, so callers' comparisons still run.
std::string rows_json(const Database& db, std::string_view sql) {
    Result<std::string> r = db.query_json(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
    return r.ok() ? *r : "";
}

// Tables with an index, a vector column and enough rows to need interior pages.
void fill(const Database& db) {
    // fill builds 300 rows in one transaction, then deletes ids 281 to 300, leaving 280 rows.
    run(db, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, emb VECTOR(3))");
    run(db, "CREATE INDEX items_name ON items (name)");
    run(db, "BEGIN");
    for (int i = 1; i <= 300; ++i) {
        // For i = 7 this inserts name 'item 7 ' plus forty x, price 7.5 and vector [7, 1, 0].
        run(db, fmt::format("INSERT INTO items VALUES ({}, 'item {} {}', {}.5, [{}, 1, 0])", i, i,
                            std::string(40, 'x'), i, i));
    }
    run(db, "COMMIT");
    run(db, "DELETE FROM items WHERE id > 280");
}

// The probes are an aggregate, a lookup through the name index and a descending ordered scan. The
// second probe's literal is exactly fill's name for id 7.
const char* kProbes[] = {
    "SELECT COUNT(*), SUM(price) FROM items",
    "SELECT id, name FROM items WHERE name = 'item 7 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'",
    "SELECT id FROM items ORDER BY id DESC LIMIT 3",
};

// Reads the whole file as raw bytes through stream iterators.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens bytes as an image, with a passphrase only when one is given.
Database open_or_die(std::span<const uint8_t> bytes, std::optional<std::string> passphrase = std::nullopt) {
    Result<Database> db = Database::open_image(bytes, std::move(passphrase));
    EXPECT_TRUE(db.ok()) << db.error().message();
    return std::move(db).value();
}

TEST(ImageTest, ExportThenOpenAnswersAsTheSourceAndStaysWritable) {
    Result<Database> source = Database::open_in_memory();
    ASSERT_TRUE(source.ok());
    fill(*source);
    Result<std::vector<uint8_t>> image = source->export_image();
    ASSERT_TRUE(image.ok()) << image.error().message();
    // An export is made of whole 4096-byte pages.
    EXPECT_EQ(image->size() % 4096, 0u);

    Database copy = open_or_die(*image);
    // The reopened copy must answer every probe exactly as the source does.
    for (const char* probe : kProbes) EXPECT_EQ(rows_json(copy, probe), rows_json(*source, probe)) << probe;
    run(copy, "INSERT INTO items VALUES (999, 'late', 1.0, [0, 0, 1])");
    EXPECT_EQ(rows_json(copy, "SELECT name FROM items WHERE id = 999"), R"([{"columns":["name"],"values":[{"Text":"late"}]}])");
    // The copy's own export carries the new row.
    Result<std::vector<uint8_t>> again = copy.export_image();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(rows_json(open_or_die(*again), "SELECT COUNT(*) FROM items"), rows_json(copy, "SELECT COUNT(*) FROM items"));
}

// VACUUM INTO writes a file, and the export of the same database must match it byte for byte,
// apart from the file identity bytes.
TEST(ImageTest, PlainExportEqualsVacuumIntoByteForByte) {
    platform::TempDir dir;
    const std::string path = dir.file("copy.quorv");
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    fill(*db);
    run(*db, "VACUUM INTO '" + path + "'");
    Result<std::vector<uint8_t>> image = db->export_image();
    ASSERT_TRUE(image.ok());
    // Each copy is a file of its own, with an identity of its own; every other byte is the same.
    std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(image->size(), file.size());
    const auto identity = [](const std::vector<uint8_t>& b) {
        return std::vector<uint8_t>(b.begin() + kFileIdentityOffset, b.begin() + kFileIdentityOffset + kFileIdentityBytes);
    };
    // The two identities must differ. They are then copied from the image into the file, so the
    // whole-buffer comparison checks every other byte.
    EXPECT_NE(identity(*image), identity(file));
    std::copy(image->begin() + kFileIdentityOffset, image->begin() + kFileIdentityOffset + kFileIdentityBytes,
              file.begin() + kFileIdentityOffset);
    EXPECT_TRUE(*image == file);

    // And a file written natively opens as an image.
    Database from_file = open_or_die(read_file(path));
    EXPECT_EQ(rows_json(from_file, kProbes[0]), rows_json(*db, kProbes[0]));
}

TEST(ImageTest, EncryptedImageOpensOnlyWithItsPassphraseAndStaysEncrypted) {
    // Empty bytes with a passphrase create a new, encrypted database.
    Result<Database> made = Database::open_image({}, std::string(kPassphrase));
    ASSERT_TRUE(made.ok()) << made.error().message();
    fill(*made);
    Result<std::vector<uint8_t>> image = made->export_image();
    ASSERT_TRUE(image.ok()) << image.error().message();
    // No plain text of the rows anywhere in the image.
    const std::string bytes(image->begin(), image->end());
    // The text of row 7's name must not appear anywhere in the encrypted bytes.
    EXPECT_EQ(bytes.find("item 7"), std::string::npos);

    Database opened = open_or_die(*image, std::string(kPassphrase));
    EXPECT_EQ(rows_json(opened, kProbes[0]), rows_json(*made, kProbes[0]));

    Result<Database> wrong = Database::open_image(*image, std::string("battery staple"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), EngineError::Kind::DecryptionFailed);
    // arg(0) carries a page number: with the wrong key, page 1 is the one that fails.
    EXPECT_EQ(wrong.error().arg(0), 1u);
    Result<Database> none = Database::open_image(*image, std::nullopt);
    ASSERT_FALSE(none.ok());
    // An encrypted image opened without a passphrase is refused with a kind of its own, distinct
    // from a failed decryption.
    EXPECT_EQ(none.error().kind(), EngineError::Kind::EncryptionKeyRequired);

    // Sealed again under fresh nonces: same header (salt, key check) but for the copy's own
    // identity, other page bytes.
    Result<std::vector<uint8_t>> resealed = opened.export_image();
    ASSERT_TRUE(resealed.ok());
    ASSERT_EQ(resealed->size(), image->size());
    // Everything before the identity stays equal, and so do the bytes from the writer mark to
    // offset 100. The identity and the page contents differ.
    EXPECT_TRUE(std::equal(image->begin(), image->begin() + kFileIdentityOffset, resealed->begin()));
    EXPECT_FALSE(std::equal(image->begin() + kFileIdentityOffset,
                            image->begin() + kFileIdentityOffset + kFileIdentityBytes,
                            resealed->begin() + kFileIdentityOffset));
    EXPECT_TRUE(std::equal(image->begin() + kWriterMarkOffset, image->begin() + 100,
                           resealed->begin() + kWriterMarkOffset));
    EXPECT_NE(*resealed, *image);
    EXPECT_EQ(rows_json(open_or_die(*resealed, std::string(kPassphrase)), kProbes[2]), rows_json(*made, kProbes[2]));

    // A passphrase for a plain image is refused as a wrong key is.
    Result<Database> plain = Database::open_in_memory();
    ASSERT_TRUE(plain.ok());
    Result<std::vector<uint8_t>> plain_image = plain->export_image();
    ASSERT_TRUE(plain_image.ok());
    // A passphrase given for an unencrypted image fails with the same kind as a wrong key.
    Result<Database> keyed = Database::open_image(*plain_image, std::string(kPassphrase));
    ASSERT_FALSE(keyed.ok());
    EXPECT_EQ(keyed.error().kind(), EngineError::Kind::DecryptionFailed);
}

TEST(ImageTest, DamagedEncryptedPageIsRefusedAtOpenWithItsNumber) {
    Result<Database> made = Database::open_image({}, std::string(kPassphrase));
    ASSERT_TRUE(made.ok());
    fill(*made);
    std::vector<uint8_t> image = made->export_image().value();
    // The page count is the image length divided by 4096. Page numbers start at 1, so the last
    // page's number equals this count.
    const uint32_t pages = static_cast<uint32_t>(image.size() / 4096);
    ASSERT_GT(pages, 5u);
    // The last page is read by nothing at open, yet the whole image is checked.
    image[(pages - 1) * 4096 + 10] ^= 0x40;
    Result<Database> opened = Database::open_image(image, std::string(kPassphrase));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), EngineError::Kind::DecryptionFailed);
    EXPECT_EQ(opened.error().arg(0), pages);
}

TEST(ImageTest, ImagesThatAreNotWholeDatabaseFiles) {
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    fill(*db);
    const std::vector<uint8_t> image = db->export_image().value();
    const uint64_t pages = image.size() / 4096;

    // Empty: a new database.
    Database empty = open_or_die({});
    EXPECT_EQ(rows_json(empty, "SELECT 1"), R"([{"columns":["1"],"values":[{"Integer":1}]}])");

    // Padded: bytes past the last page are ignored.
    std::vector<uint8_t> padded = image;
    // 1000 trailing bytes of 0xAB must not change any answer.
    padded.insert(padded.end(), 1000, 0xAB);
    EXPECT_EQ(rows_json(open_or_die(padded), kProbes[0]), rows_json(*db, kProbes[0]));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        EngineError::Kind kind;
        std::string message;
    };
    std::vector<uint8_t> foreign(8192, 0);
    const char sqlite_magic[] = "SQLite format 3";
    // sizeof copies the terminating null with the string into a zero-filled two-page buffer.
    std::copy(sqlite_magic, sqlite_magic + sizeof sqlite_magic, foreign.begin());
    std::vector<uint8_t> bad_header = image;
    bad_header[20] ^= 0xFF;  // freelist_head, covered by the header checksum
    const Case cases[] = {
        {"shorter than a header", std::vector<uint8_t>(image.begin(), image.begin() + 60),
         EngineError::Kind::Corrupted, "Database file is shorter than its header"},
        {"missing its last page", std::vector<uint8_t>(image.begin(), image.end() - 1), EngineError::Kind::Corrupted,
         fmt::format("Database image holds {} bytes, fewer than its {} pages of 4096 bytes", image.size() - 1, pages)},
        {"another format", foreign, EngineError::Kind::InvalidMagic, ""},
        {"damaged header", bad_header, EngineError::Kind::ChecksumMismatch, ""},
    };
    for (const Case& c : cases) {
        Result<Database> opened = Database::open_image(c.bytes, std::nullopt);
        ASSERT_FALSE(opened.ok()) << c.what;
        EXPECT_EQ(opened.error().kind(), c.kind) << c.what << ": " << opened.error().message();
        // Cases with an empty message check only the error kind.
        if (!c.message.empty()) {
            EXPECT_EQ(opened.error().text(), c.message) << c.what;
        }
    }
}

// An export during an open transaction is refused. After ROLLBACK, the export must hold none of
// the pending rows.
TEST(ImageTest, ExportInsideATransactionIsRefusedAndUncommittedPagesNeverLeave) {
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    run(*db, "BEGIN");
    run(*db, "INSERT INTO t VALUES (1, 'pending')");
    Result<std::vector<uint8_t>> refused = db->export_image();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Transaction);
    EXPECT_EQ(refused.error().text(), "Commit or roll back the active transaction before exporting a snapshot");
    run(*db, "ROLLBACK");
    Result<std::vector<uint8_t>> image = db->export_image();
    ASSERT_TRUE(image.ok());
    // The custom raw-string delimiter j is needed because the JSON contains ) followed by ", which
    // would end a plain R"(...)" literal.
    EXPECT_EQ(rows_json(open_or_die(*image), "SELECT COUNT(*) FROM t"), R"j([{"columns":["COUNT(*)"],"values":[{"Integer":0}]}])j");
}

TEST(ImageTest, OpenImageAppliesMemoryLimitsAndInMemoryOpenerStillRefusesCredentials) {
    MemoryConfig bad;
    bad.hnsw_m = 1;
    // The third argument of open_image is the memory config. It is validated with the same message
    // as the in-memory opener's.
    Result<Database> refused = Database::open_image({}, std::nullopt, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Constraint violation: Invalid memory resource/index configuration");

    DatabaseConfig config;
    config.passphrase = kPassphrase;
    // open_image accepts a passphrase, but the in-memory opener still refuses one.
    EXPECT_FALSE(Database::open_in_memory_with_config(config).ok());
}

// Mutated images (flipped bytes, cuts, growth) must open or fail with an error, never crash or
// reach undefined behaviour; what opens must answer statements. Size: QUORVEL_IMAGE_FUZZ_CASES.
TEST(ImageFuzzTest, MutatedImagesOpenOrFailCleanly) {
    uint64_t cases = 50;
    // A value that strtoull cannot parse gives 0, which runs no cases.
    if (const char* env = std::getenv("QUORVEL_IMAGE_FUZZ_CASES")) cases = std::strtoull(env, nullptr, 10);
    Result<Database> db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    fill(*db);
    run(*db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    // The 6000-byte body is larger than one 4096-byte page.
    run(*db, "INSERT INTO notes VALUES (1, '" + std::string(6000, 'n') + "')");  // an overflow chain
    const std::vector<uint8_t> image = db->export_image().value();

    // The fixed seed repeats the same mutations on every run.
    std::mt19937_64 rng(0x5eed);
    uint64_t opened = 0;
    for (uint64_t i = 0; i < cases; ++i) {
        std::vector<uint8_t> bytes = image;
        // Between 1 and 16 bytes change, each XORed with a value from 1 to 255, so each chosen
        // byte really changes.
        const int flips = 1 + static_cast<int>(rng() % 16);
        for (int f = 0; f < flips; ++f) {
            // Mostly the first pages, where the header, catalog and roots live.
            const size_t span = rng() % 2 ? std::min<size_t>(bytes.size(), 3 * 4096) : bytes.size();
            bytes[rng() % span] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        // One case in eight cuts the image to a random length from 0 up to its full size.
        if (rng() % 8 == 0) bytes.resize(rng() % (bytes.size() + 1));
        // One case in sixteen appends up to 4999 copies of a random byte.
        if (rng() % 16 == 0) bytes.insert(bytes.end(), rng() % 5000, static_cast<uint8_t>(rng()));
        Result<Database> copy = Database::open_image(bytes, std::nullopt);
        // Only images that open are exercised further. Their results are ignored, and the test
        // checks only that nothing crashes.
        if (!copy.ok()) continue;
        ++opened;
        for (const char* probe : kProbes) (void)copy->query(probe);
        (void)copy->query("SELECT * FROM notes");
        (void)copy->execute("INSERT INTO items (name) VALUES ('after')");
        (void)copy->export_image();
    }
    // Records how many mutated images opened, as a property of the test report.
    RecordProperty("opened", static_cast<int>(opened));
}

}  // namespace
}  // namespace quorvel
