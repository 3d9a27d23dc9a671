// VACUUM INTO: the copy, its refusals, and that nothing is left behind when it fails.
#include "pager/vacuum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "pager/database_files_testutil.h"
#include "pager/pager.h"
#include "platform/fault_platform.h"

namespace quorvel {
namespace {

using btree_test::Bytes;
using btree_test::TempDir;

// Only names are collected, so tests can compare the directory exactly and catch any stray
// temporary, lock or log file.
std::set<std::string> dir_entries(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
}

void write_file(const std::string& path, const std::string& content) {
    testing::write_file(path, Bytes(content.begin(), content.end()));
}

std::string read_file(const std::string& path) {
    Bytes b = testing::read_file(path);
    return std::string(b.begin(), b.end());
}

Pager open_file_pager(const std::string& path, std::optional<EncryptionCredentials> credentials = std::nullopt) {
    auto p = Pager::open(path, 4096, 0, std::move(credentials));
    // EXPECT rather than ASSERT, because the helper returns a Pager.
    EXPECT_TRUE(p.ok()) << p.error().message();
    return std::move(p).value();
}

// Two trees (the catalog's on page 1 and one more), some records with chains, one committed
// transaction and several single writes; nothing checkpointed, so the log still holds it all.
uint32_t fill(Pager& p) {
    btree_test::init_page1_tree(p);
    uint32_t other = btree_test::new_tree(p);
    for (uint64_t id = 1; id <= 60; ++id) {
        // Sizes run from 100 to 3099 bytes, for example id 1 gives 137 and id 60 gives 100 + 2220
        // = 2320.
        EXPECT_TRUE(btree_insert(p, 1, id, btree_test::payload(100 + id * 37 % 3000, static_cast<uint32_t>(id))).ok());
    }
    EXPECT_TRUE(p.begin().ok());
    for (uint64_t id = 1; id <= 200; ++id) {
        // Row ids 3, 6, … 600 go in as one transaction, apart from the single writes to page 1's
        // tree.
        EXPECT_TRUE(btree_insert(p, other, id * 3, btree_test::payload(150, static_cast<uint32_t>(id))).ok());
    }
    EXPECT_TRUE(p.commit().ok());
    // A delete after the commit is one more single write left in the log.
    EXPECT_TRUE(btree_delete(p, 1, 7).ok());
    return other;
}

void expect_same_trees(Pager& a, Pager& b, uint32_t other) {
    for (uint32_t root : {1u, other}) {
        // Full scans of both trees on each side must match record for record.
        auto x = btree_scan(a, root);
        auto y = btree_scan(b, root);
        ASSERT_TRUE(x.ok() && y.ok());
        EXPECT_EQ(*x, *y) << "tree " << root;
    }
}

TEST(VacuumInto, CopyOpensWithTheSameContent) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    uint32_t other = fill(src);
    // Frames remain in the log, so the copy is correct only if it reads pages through the log and
    // not just the main file.
    ASSERT_GT(src.wal()->frame_count(), 0u);
    auto n = vacuum_into(src, dir.file("copy.quorv"));
    ASSERT_TRUE(n.ok()) << n.error().message();
    // The result is the number of pages written, which equals the source's page count.
    EXPECT_EQ(*n, src.page_count());
    // The copy is exactly its pages, 4096 bytes each, with no trailer.
    EXPECT_EQ(std::filesystem::file_size(dir.file("copy.quorv")), uint64_t{*n} * 4096);
    // Only the copy file is added: the copy leaves behind no lock file and no log of its own.
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"db.quorv", "db.quorv-lock", "db.quorv-wal", "copy.quorv"}));

    Pager copy = open_file_pager(dir.file("copy.quorv"));
    EXPECT_EQ(copy.page_count(), src.page_count());
    EXPECT_EQ(copy.header().freelist_count, src.header().freelist_count);
    for (uint32_t page = 1; page <= src.page_count(); ++page) {
        PageImage copied = *copy.read_page(page), source = *src.read_page(page);
        if (page == 1) {
            // The copy is a file of its own: its identity (and so the header's spare bytes) differ.
            EXPECT_NE(copy.header().identity, src.header().identity);
            // The identity range through the end of the file header is zeroed on both sides, so
            // the rest of page 1 must match byte for byte.
            std::fill(copied.begin() + kFileIdentityOffset, copied.begin() + kFileHeaderSize, 0);
            std::fill(source.begin() + kFileIdentityOffset, source.begin() + kFileHeaderSize, 0);
        }
        EXPECT_EQ(copied, source) << "page " << page;
    }
    expect_same_trees(src, copy, other);
}

TEST(VacuumInto, CopiesInMemoryDatabasesAndResealsEncryptedOnes) {
    TempDir dir;
    Pager memory = *Pager::open_in_memory(4096, 0, std::nullopt);
    uint32_t other = fill(memory);
    // An in-memory source with no file can still be copied to a file.
    auto n = vacuum_into(memory, dir.file("from_memory.quorv"));
    ASSERT_TRUE(n.ok()) << n.error().message();
    Pager copy = open_file_pager(dir.file("from_memory.quorv"));
    expect_same_trees(memory, copy, other);

    Pager sealed = open_file_pager(dir.file("sealed.quorv"), testing::test_credentials(4));
    other = fill(sealed);
    n = vacuum_into(sealed, dir.file("sealed_copy.quorv"));
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Sealed again with fresh nonces, under the same key.
    std::string a = read_file(dir.file("sealed_copy.quorv")), b = read_file(dir.file("sealed.quorv"));
    // The second page differs in the sealed bytes between source and copy, even though its content
    // is the same.
    EXPECT_NE(a.substr(4096, 4096), b.substr(4096, 4096));
    // The copy stays encrypted: opening it without credentials is refused for a missing key.
    auto refused = Pager::open(dir.file("sealed_copy.quorv"), 4096, 0, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::EncryptionKeyRequired);
    Pager opened = open_file_pager(dir.file("sealed_copy.quorv"), testing::test_credentials(4));
    expect_same_trees(sealed, opened, other);
}

TEST(VacuumInto, RefusesTheActiveDatabaseFile) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    // A symlink is one more name for the same file.
    ASSERT_EQ(::symlink(dir.file("db.quorv").c_str(), dir.file("alias.quorv").c_str()), 0);
    // Redundant ".", a doubled slash, a detour through the parent directory and the symlink must
    // all be recognized as the open database.
    const std::string spellings[] = {
        dir.file("db.quorv"), dir.path() + "/./db.quorv", dir.path() + "//db.quorv",
        dir.path() + "/../" + std::filesystem::path(dir.path()).filename().string() + "/db.quorv",
        dir.file("alias.quorv"),
    };
    for (const std::string& dest : spellings) {
        auto r = vacuum_into(src, dest);
        ASSERT_FALSE(r.ok()) << dest;
        EXPECT_EQ(r.error().message(), "SQL syntax error: Cannot VACUUM INTO the currently active database file");
    }
    // Refused copies create nothing, not even a lock file for the destination.
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"db.quorv", "db.quorv-lock", "db.quorv-wal", "alias.quorv"}));

    EXPECT_TRUE(same_file_path("a//b/./c", "a/b/c"));
    // The paths are compared by components, so "./x_missing" and "x_missing" do not count as the
    // same.
    EXPECT_FALSE(same_file_path("./x_missing", "x_missing"));  // a leading "." is a component
    EXPECT_FALSE(same_file_path("a/b", "a/b/c"));
}

TEST(VacuumInto, RefusesInsideATransaction) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    ASSERT_TRUE(src.begin().ok());
    auto r = vacuum_into(src, dir.file("copy.quorv"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Transaction error: Commit or roll back the active transaction before exporting a snapshot");
    // A copy refused for an open transaction creates no file.
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"db.quorv", "db.quorv-lock", "db.quorv-wal"}));
    ASSERT_TRUE(src.rollback().ok());
    // Once the transaction is rolled back, the same copy succeeds.
    EXPECT_TRUE(vacuum_into(src, dir.file("copy.quorv")).ok());
}

TEST(VacuumInto, DestinationWithALockOrAFilledLogIsBusy) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    // The parent's process id names a running process, so the lock file looks held by a live
    // process.
    const std::string live = std::to_string(::getppid());
    write_file(dir.file("out.quorv-lock"), live);
    auto r = vacuum_into(src, dir.file("out.quorv"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database busy: Backup/restore destination is locked");
    // A refused copy leaves another holder's lock file as it was.
    EXPECT_EQ(read_file(dir.file("out.quorv-lock")), live);
    std::filesystem::remove(dir.file("out.quorv-lock"));

    write_file(dir.file("out.quorv-wal"), std::string(33, 'w'));
    r = vacuum_into(src, dir.file("out.quorv"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Database busy: Checkpoint and close the destination WAL before replacing its database.");
    // The lock file this copy takes is removed again when it refuses.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.quorv-lock")));

    write_file(dir.file("out.quorv-wal"), std::string(32, 'w'));
    ASSERT_TRUE(vacuum_into(src, dir.file("out.quorv")).ok());
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"db.quorv", "db.quorv-lock", "db.quorv-wal", "out.quorv"}));
}

// The destination's lock and log are the ones its own open uses: a handle on out.db keeps the copy
// off out.db and off nothing else of the stem, and a log of another name is none of its business.
TEST(VacuumInto, DestinationLogAndLockAreTheOnesItsOpenUses) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    {
        // A real open of out.db holds its lock while the copy is tried.
        Pager held = open_file_pager(dir.file("out.db"));
        auto r = vacuum_into(src, dir.file("out.db"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Database busy: Backup/restore destination is locked");
        // The lock file belongs to the open handle in this process, and the refused copy leaves it
        // in place.
        EXPECT_EQ(read_file(dir.file("out.db-lock")), std::to_string(::getpid())) << "the holder's lock file stays";
        // Names sharing the stem but differing in extension or case are separate databases, so the
        // lock on out.db does not block them.
        for (const char* other : {"out.quorv", "out", "out.QUORV"}) {
            EXPECT_TRUE(vacuum_into(src, dir.file(other)).ok()) << other;
            EXPECT_TRUE(Pager::open(dir.file(other), 4096, 0, std::nullopt).ok()) << other;
        }
    }

    // old.quorv's log with frames beside old.db: the copy neither reads nor removes it.
    write_file(dir.file("old.quorv-wal"), std::string(100, 'w'));
    ASSERT_TRUE(vacuum_into(src, dir.file("old.db")).ok());
    // Copying twice shows that replacing an existing copy also ignores the other stem's log.
    ASSERT_TRUE(vacuum_into(src, dir.file("old.db")).ok());
    EXPECT_EQ(read_file(dir.file("old.quorv-wal")), std::string(100, 'w'));
    EXPECT_FALSE(std::filesystem::exists(dir.file("old.db-lock")));
    Pager copy = open_file_pager(dir.file("old.db"));
    EXPECT_EQ(copy.page_count(), src.page_count());
}

// An open that holds the destination's file lock but has not written its lock file yet keeps the
// copy off too.
TEST(VacuumInto, DestinationWhoseFileIsLockedIsBusy) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    ASSERT_TRUE(vacuum_into(src, dir.file("out.quorv")).ok());
    const std::string before = read_file(dir.file("out.quorv"));
    // The file lock is taken directly through the platform layer, without the lock file a full
    // open would write.
    auto opener = platform::default_platform().open_file(dir.file("out.quorv"), platform::OpenMode::ReadWrite);
    ASSERT_TRUE(opener.ok());
    ASSERT_TRUE(*(*opener)->try_lock_exclusive());
    auto r = vacuum_into(src, dir.file("out.quorv"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database busy: Backup/restore destination is locked");
    // The busy destination is neither truncated nor rewritten.
    EXPECT_EQ(read_file(dir.file("out.quorv")), before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.quorv-lock")));
}

TEST(VacuumInto, ReplacesOnlyDatabaseFiles) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    uint32_t other = fill(src);
    // Text, an empty file and a large filler file are each refused; an empty file does not count
    // as a database either.
    for (const std::string& content : {std::string("my notes"), std::string(), std::string(5000, 'Q')}) {
        write_file(dir.file("notes.txt"), content);
        auto r = vacuum_into(src, dir.file("notes.txt"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "SQL syntax error: Cannot VACUUM INTO '" + dir.file("notes.txt") +
                      "': the file exists and is not a QuorvelDB database");
        EXPECT_EQ(read_file(dir.file("notes.txt")), content);
        EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"db.quorv", "db.quorv-lock", "db.quorv-wal", "notes.txt"}));
    }

    // An older copy is replaced by the newer one.
    ASSERT_TRUE(vacuum_into(src, dir.file("copy.quorv")).ok());
    // A change after the first copy must show up in the second copy, proving the older copy is
    // replaced and not kept.
    ASSERT_TRUE(btree_insert(src, other, 100000, btree_test::payload(9000, 1)).ok());
    ASSERT_TRUE(vacuum_into(src, dir.file("copy.quorv")).ok());
    Pager copy = open_file_pager(dir.file("copy.quorv"));
    expect_same_trees(src, copy, other);
}

TEST(VacuumInto, FailuresLeaveNothingBehind) {
    TempDir dir;
    Pager src = open_file_pager(dir.file("db.quorv"));
    fill(src);
    // The destination starts as a real database file, so each failure below happens while
    // replacing it, not at the refusal for non-database files.
    write_file(dir.file("copy.quorv"), read_file(dir.file("db.quorv")));
    const std::string before = read_file(dir.file("copy.quorv"));
    struct Case {
        platform::FaultOp op;
        uint64_t skip;
    };
    // The lock file's process id is the first write (a lock file that could not be written is
    // no failure, as at open); the copy's pages and its sync come after.
    const Case cases[] = {{platform::FaultOp::SetLength, 0}, {platform::FaultOp::Write, 1},
                          {platform::FaultOp::Write, 5}, {platform::FaultOp::Sync, 0}};
    for (const Case& c : cases) {
        platform::FaultPlatform faults;
        faults.fail(c.op, "", c.skip);
        auto r = vacuum_into(src, dir.file("copy.quorv"), faults);
        ASSERT_FALSE(r.ok());
        // Every injected failure surfaces as an I/O error.
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
        EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"db.quorv", "db.quorv-lock", "db.quorv-wal", "copy.quorv"}));
        // After each failure the old copy is still there byte for byte, and no temporary or lock
        // file is left beside it.
        EXPECT_EQ(read_file(dir.file("copy.quorv")), before);
    }
}

}  // namespace
}  // namespace quorvel
