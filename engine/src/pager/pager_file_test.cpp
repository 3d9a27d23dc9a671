// The file-backed pager: opening, the lock file, recovery, the log on disk, checkpoints, the cache
// limits and I/O failures.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/fixed.h"
#include "pager/database_files_testutil.h"
#include "pager/lock_file.h"
#include "pager/pager.h"
#include "platform/crash_harness.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using platform::FaultOp;
using platform::FaultPlatform;
using platform::TempDir;

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void spit_text(const std::string& path, const std::string& text) {
    spit(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Pager open_ok(const std::string& path, uint16_t page_size = 4096, uint64_t cache_pages = 1024,
              platform::Platform& platform = platform::default_platform()) {
    auto p = Pager::open(path, page_size, cache_pages, std::nullopt, platform);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return std::move(p).value();
}

// A checkpointed database of 512-byte pages 2..last, each filled with its number (mod 256).
void write_numbered_pages(const std::string& path, platform::Platform& platform, uint32_t last) {
    Pager p = open_ok(path, 512, 0, platform);
    ASSERT_TRUE(p.begin().ok());
    for (uint32_t page = 2; page <= last; ++page) {
        ASSERT_EQ(*p.allocate_page(), page);
        ASSERT_TRUE(p.write_page(page, PageImage(512, static_cast<uint8_t>(page))).ok());
    }
    ASSERT_TRUE(p.commit().ok());
    ASSERT_TRUE(p.checkpoint().ok());
}

uint32_t crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(n))); }

// Puts the right checksum into a log frame of a 4096-byte-page log.
void seal_frame(uint8_t* f) { store_u32_le(f + 20, static_cast<uint32_t>(::crc32(crc(f, 20), f + 24, 4096))); }

// A good frame of the log whose header is `log`, its image filled with `fill`.
std::vector<uint8_t> make_frame(const WalHeader& log, uint32_t page, uint32_t commit_marker, uint32_t commit_sequence,
                                uint8_t fill) {
    std::vector<uint8_t> f(24 + 4096, fill);
    store_u32_le(&f[0], page);
    store_u32_le(&f[4], commit_marker);
    store_u32_le(&f[8], commit_sequence);
    store_u32_le(&f[12], log.salt1);
    store_u32_le(&f[16], log.salt2);
    seal_frame(f.data());
    return f;
}

struct PagerFile : ::testing::Test {
    TempDir dir;
    std::string db = dir.file("test.quorv");
    std::string wal = dir.file("test.quorv-wal");
    std::string lock = dir.file("test.quorv-lock");
};

TEST_F(PagerFile, NewDatabaseGetsAHeaderPageAFreshLogAndALockWithOurPid) {
    {
        Pager p = open_ok(db);
        EXPECT_EQ(p.page_count(), 1u);
        EXPECT_TRUE(p.has_local_file());
        EXPECT_TRUE(p.cache().contains(1)) << "page 1 is read at open";

        auto bytes = slurp(db);
        ASSERT_EQ(bytes.size(), 4096u);
        auto h = FileHeader::from_pager(FileHeader::fresh(4096));
        EXPECT_TRUE(std::equal(h.begin(), h.begin() + kFileIdentityOffset, bytes.begin()));
        EXPECT_TRUE(p.header().has_identity()) << "a new file gets an identity of its own";
        EXPECT_TRUE(std::equal(p.header().identity.begin(), p.header().identity.end(),
                               bytes.begin() + kFileIdentityOffset));
        EXPECT_TRUE(std::all_of(bytes.begin() + 100, bytes.end(), [](uint8_t b) { return b == 0; }));

        auto log = slurp(wal);
        auto want = WalHeader::encode(4096);
        EXPECT_EQ(log, std::vector<uint8_t>(want.begin(), want.end()));
        EXPECT_EQ(std::string(log.begin(), log.begin() + 8), "QUORVWAL");
        EXPECT_EQ(load_u32_le(&log[8]), 1u);
        EXPECT_EQ(load_u32_le(&log[12]), 4096u);
        EXPECT_EQ(load_u32_le(&log[16]), 1u);
        EXPECT_EQ(load_u32_le(&log[28]), crc(log.data(), 28));

        auto owner = slurp(lock);
        EXPECT_EQ(std::string(owner.begin(), owner.end()), std::to_string(::getpid()));
    }
    EXPECT_FALSE(exists(lock)) << "dropping the pager removes its lock";
}

// Who holds a busy file, as its lock file tells: by any path to the file, and nothing for a lock
// file that names no process or for no lock file at all.
TEST_F(PagerFile, LockFileOwnerNamesTheHolder) {
    auto& platform = platform::default_platform();
    const std::string sym = dir.file("alias.quorv");
    ASSERT_EQ(::symlink(db.c_str(), sym.c_str()), 0);
    {
        Pager held = open_ok(db);
        EXPECT_EQ(lock_file_owner(platform, db), static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(lock_file_owner(platform, sym), static_cast<uint32_t>(::getpid()));
    }
    EXPECT_EQ(lock_file_owner(platform, db), std::nullopt) << "no lock file once the holder is gone";
    for (const char* text : {"", "not a pid", "0", "99999999999"}) {
        std::ofstream(lock, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(lock_file_owner(platform, db), std::nullopt) << text;
    }
    std::ofstream(lock, std::ios::binary | std::ios::trunc) << " 4242\n";
    EXPECT_EQ(lock_file_owner(platform, db), 4242u);
    EXPECT_EQ(lock_file_owner(platform, dir.file("missing.quorv")), std::nullopt);
}

TEST_F(PagerFile, SecondOpenInTheSameProcessIsBusy) {
    Pager first = open_ok(db);
    ASSERT_TRUE(first.allocate_page().ok());
    auto second = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "Database busy: Database file '" + db +
                                            "' is locked by another process (active lockfile: " + lock + ")");
    EXPECT_TRUE(exists(lock)) << "a refused open leaves the holder's lock alone";
    ASSERT_TRUE(first.write_page(2, PageImage(4096, 5)).ok());
    EXPECT_EQ((*first.read_page(2))[0], 5);
}

TEST_F(PagerFile, LockFileNamingAnotherLiveProcessIsBusyAnyOtherIsReplaced) {
    // Once the file lock is ours, only a lock file naming another process that runs still keeps
    // the database busy; a dead owner, this process, or a text that names no process (an empty
    // file left by a writer killed before it wrote its pid, say) is left over from a crash.
    const std::string dead = std::to_string(testing::gone_process_id());
    const std::string replaced[] = {"  " + dead + "\n", "+" + dead, std::to_string(::getpid()),
                                    "", "abc", "12x", "0", "-5", "2147483648", "99999999999999999999", "1 2",
                                    dead + std::string(5000, ' ') + "x"};  // longer than a lock file is read
    for (const std::string& text : replaced) {
        spit_text(lock, text);
        {
            Pager p = open_ok(db);
            auto owner = slurp(lock);
            EXPECT_EQ(std::string(owner.begin(), owner.end()), std::to_string(::getpid())) << text;
        }
        EXPECT_FALSE(exists(lock));
    }

    spit_text(lock, std::to_string(::getppid()));
    auto r = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database busy: Database file '" + db +
                                       "' is locked by another process (active lockfile: " + lock + ")");
    auto owner = slurp(lock);
    EXPECT_EQ(std::string(owner.begin(), owner.end()), std::to_string(::getppid())) << "the live owner's lock stays";
}

TEST_F(PagerFile, SecondOpenThroughALinkOrAnotherSpellingIsBusy) {
    const std::string sym = dir.file("sym.quorv"), hard = dir.file("hard.quorv");
    ASSERT_EQ(::symlink(db.c_str(), sym.c_str()), 0);
    {
        Pager p = open_ok(sym);
        EXPECT_EQ(p.path(), *platform::default_platform().resolve_path(db));
        EXPECT_TRUE(exists(wal) && exists(lock)) << "the log and lock are named after the link's target";
        EXPECT_FALSE(exists(dir.file("sym.quorv-wal")) || exists(dir.file("sym.quorv-lock")));
        ASSERT_EQ(::link(db.c_str(), hard.c_str()), 0);
        for (const std::string& other : {db, sym, hard, dir.path() + "/./test.quorv", dir.path() + "//test.quorv"}) {
            auto r = Pager::open(other, 4096, 0, std::nullopt);
            ASSERT_FALSE(r.ok()) << other;
            EXPECT_EQ(r.error().kind(), EngineError::Kind::Busy) << other;
            EXPECT_NE(r.error().message().find("is locked by another process"), std::string::npos) << other;
        }
        EXPECT_FALSE(exists(dir.file("hard.quorv-lock"))) << "a refused open leaves no lock file";
    }
    // Closed, the second name is refused for having two (see below); with one name again it opens.
    ASSERT_EQ(::unlink(db.c_str()), 0);
    { Pager p = open_ok(hard); }
}

// A file with two names would get two logs, one per name, and one log's replay would overwrite
// what was committed and checkpointed through the other: such a file is refused through every name,
// with nothing written, and opens again once it has one name.
TEST_F(PagerFile, FileWithSeveralNamesIsRefusedUntilItHasOneAgain) {
    const std::string hard = dir.file("hard.quorv");
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 7)).ok());  // left in the log
    }
    ASSERT_EQ(::link(db.c_str(), hard.c_str()), 0);
    const std::vector<uint8_t> file_before = slurp(db), log_before = slurp(wal);
    FaultPlatform faults;  // the count comes through the platform's file interface
    for (const std::string& name : {db, hard}) {
        for (platform::Platform* platform : {&platform::default_platform(), static_cast<platform::Platform*>(&faults)}) {
            auto r = Pager::open(name, 4096, 0, std::nullopt, *platform);
            ASSERT_FALSE(r.ok()) << name;
            EXPECT_EQ(r.error().kind(), EngineError::Kind::Constraint);
            EXPECT_EQ(r.error().message(), name + " has 2 names (hard links); a database file needs exactly one, because "
                                                  "its log is named after it: copy the file instead of linking it");
        }
    }
    EXPECT_EQ(slurp(db), file_before);
    EXPECT_EQ(slurp(wal), log_before);
    EXPECT_FALSE(exists(lock) || exists(dir.file("hard.quorv-wal")) || exists(dir.file("hard.quorv-lock")));

    ASSERT_EQ(::unlink(hard.c_str()), 0);
    Pager p = open_ok(db);
    EXPECT_EQ((*p.read_page(2))[0], 7);
}

// The log and the lock file hold what the database holds (the log whole pages, the lock file who
// works on it), so they are no more open to others than the database file is; the owner keeps
// read and write on them.
TEST_F(PagerFile, LogAndLockTakeTheDatabasesPermissionBits) {
    { Pager p = open_ok(db); }
    const struct {
        mode_t database;
        mode_t beside;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {0666, 0666}, {0604, 0604}, {0660, 0660}};
    auto mode_of = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(db.c_str(), c.database), 0);
        Pager p = open_ok(db);
        EXPECT_EQ(mode_of(wal), c.beside) << std::oct << c.database;
        EXPECT_EQ(mode_of(lock), c.beside) << std::oct << c.database;
    }

    // A new database in a file made private beforehand: its log and lock are born private.
    const std::string fresh = dir.file("fresh.quorv");
    spit(fresh, {});
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    Pager p = open_ok(fresh);
    EXPECT_EQ(mode_of(dir.file("fresh.quorv-wal")), 0600u);
    EXPECT_EQ(mode_of(dir.file("fresh.quorv-lock")), 0600u);
}

TEST_F(PagerFile, WritersRacingForALockLeftByADeadProcessTakeTurns) {
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 0)).ok());
    }
    // Shared with the children: pagers open at this moment, and the most ever open at once.
    void* mem = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* open_now = new (mem) std::atomic<int>(0);
    auto* most_open = new (static_cast<std::atomic<int>*>(mem) + 1) std::atomic<int>(0);

    constexpr int kWriters = 8;
    const int rounds = platform::crash_rounds(15);
    uint32_t increments = 0;
    for (int round = 0; round < rounds; ++round) {
        spit_text(lock, std::to_string(testing::gone_process_id()));
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < kWriters; ++w) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child != 0) {
                children.push_back(child);
                continue;
            }
            ::close(go[1]);
            char c;
            (void)::read(go[0], &c, 1);  // returns when the parent closes its end: all start together
            for (int attempt = 0; attempt < 20000; ++attempt) {
                int code = -1;
                {
                    auto opened = Pager::open(db, 4096, 0, std::nullopt);
                    if (!opened.ok()) {
                        if (opened.error().kind() != EngineError::Kind::Busy) ::_exit(2);
                    } else {
                        int now = open_now->fetch_add(1) + 1;
                        int seen = most_open->load();
                        while (now > seen && !most_open->compare_exchange_weak(seen, now)) {
                        }
                        // Read, pause, write back: two writers at once would lose an increment.
                        auto page = opened->read_page(2);
                        code = 3;
                        if (page.ok()) {
                            store_u32_le(page->data(), load_u32_le(page->data()) + 1);
                            ::usleep(300);
                            code = opened->write_page(2, *page).ok() ? 0 : 4;
                        }
                        open_now->fetch_sub(1);
                    }
                }
                if (code >= 0) ::_exit(code);
                ::usleep(static_cast<useconds_t>(50 + (::getpid() + attempt) % 200));
            }
            ::_exit(5);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        increments += kWriters;
        Pager p = open_ok(db);
        ASSERT_EQ(load_u32_le(p.read_page(2)->data()), increments) << "round " << round;
    }
    EXPECT_EQ(most_open->load(), 1) << "two pagers held the database at once";
    ::munmap(mem, 4096);
}

TEST_F(PagerFile, FailedOpenRemovesItsLock) {
    spit(db, std::vector<uint8_t>(50, 1));
    auto r = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database corrupted: Database file is shorter than its header");
    EXPECT_FALSE(exists(lock));
}

TEST_F(PagerFile, EmptyOrMissingFileIsANewDatabaseUnlessTheLogHasFrames) {
    spit(db, {});
    { Pager p = open_ok(db); }
    EXPECT_EQ(slurp(db).size(), 4096u) << "an empty file is made a new database";

    ::unlink(db.c_str());
    auto header = WalHeader::encode(4096);
    std::vector<uint8_t> log(header.begin(), header.end());
    spit(wal, log);
    { Pager p = open_ok(db); }

    ::unlink(db.c_str());
    log.push_back(0);
    spit(wal, log);
    auto r = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    const std::string stray = "No database file at " + db + ", but its log " + wal +
                              " (33 bytes) stands there: the log of a database that was moved or deleted (an orphan "
                              "WAL), which may hold that database's last commits; it belongs beside that database as "
                              "NAME-wal, NAME being that database's file name, and that database opens with them; "
                              "nothing was changed";
    // The refusal keeps its fixed text; the words of what the log is follow it where a person
    // reads it.
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupted);
    EXPECT_EQ(r.error().text(), "Base database is missing but an orphan WAL exists");
    EXPECT_EQ(orphan_log_explanation(platform::default_platform(), r.error(), db), std::optional<std::string>(stray));
    EXPECT_FALSE(exists(db)) << "the file made to hold the lock goes again";
    auto again = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Database corrupted: Base database is missing but an orphan WAL exists");
    EXPECT_EQ(orphan_log_explanation(platform::default_platform(), EngineError::corrupted("other"), db), std::nullopt);
}

TEST_F(PagerFile, ShortLogIsReplacedByAFreshHeader) {
    { Pager p = open_ok(db); }
    spit(wal, std::vector<uint8_t>(31, 0xAA));
    { Pager p = open_ok(db); }
    auto want = WalHeader::encode(4096);
    EXPECT_EQ(slurp(wal), std::vector<uint8_t>(want.begin(), want.end()));
}

TEST_F(PagerFile, DamagedHeaderIsRecoveredFromTheLog) {
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.allocate_page().ok());  // logs a committed page 1 with page_count 2
    }
    auto bytes = slurp(db);
    bytes[20] ^= 0xFF;  // breaks the checksum
    spit(db, bytes);
    {
        Pager p = open_ok(db);
        EXPECT_EQ(p.page_count(), 2u);
    }
    EXPECT_TRUE(FileHeader::parse(slurp(db)).ok()) << "the replay rewrote page 1";

    // Without a committed page 1 in the log the damage is reported.
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.checkpoint().ok());
    }
    bytes = slurp(db);
    bytes[20] ^= 0xFF;
    spit(db, bytes);
    auto r = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::ChecksumMismatch);
}

TEST_F(PagerFile, VersionTwoIsRefusedEvenWithALoggedPageOne) {
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.allocate_page().ok());
    }
    auto bytes = slurp(db);
    store_u16_le(&bytes[10], 2);
    store_u32_le(&bytes[44], crc(bytes.data(), 44));
    spit(db, bytes);
    auto r = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Unsupported QuorvelDB file format version 2");
}

TEST_F(PagerFile, ExistingPageSizeWins) {
    { Pager p = open_ok(db, 8192); }
    {
        Pager p = open_ok(db, 4096);
        EXPECT_EQ(p.page_size(), 8192u);
    }
    auto header = WalHeader::encode(4096);
    spit(wal, std::vector<uint8_t>(header.begin(), header.end()));
    auto r = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database corrupted: WAL page size does not match the database");
}

TEST_F(PagerFile, LoggedPageOneMustKeepThePageSize) {
    // The newest committed page 1 in the log becomes the file's header: one that claims another
    // page size would leave images of the log's size under a header of another size, and one
    // that is no header at all would leave a file that does not open. Either refuses the open
    // before the file or the log is written.
    struct Case {
        const char* name;
        uint16_t newest_page_size;  // of the header in the newest page 1
        bool newest_damaged;        // its magic broken (the frame's own checksum still good)
        const char* message;
    };
    const Case cases[] = {
        {"another page size", 8192, false, "Database corrupted: WAL page size does not match the database"},
        {"no header", 4096, true, "Invalid magic bytes: file is not a valid QuorvelDB database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : {db, wal, lock}) ::unlink(f.c_str());
        { Pager p = open_ok(db); }
        auto head = WalHeader::encode(4096);
        std::vector<uint8_t> log(head.begin(), head.end());
        const FileHeader file = *FileHeader::parse(slurp(db));
        // Two commits of page 1, the file's next ones, so that the log is one written for this
        // file; the second is the newest.
        for (uint32_t sequence = 1; sequence <= 2; ++sequence) {
            std::vector<uint8_t> frame(24 + 4096, 0);
            FileHeader h = FileHeader::fresh(sequence == 2 ? c.newest_page_size : 4096);
            h.commit_sequence = file.commit_sequence + sequence;
            h.identity = file.identity;
            h.writer_mark = file.writer_mark;
            h.crc32 = FileHeader::compute_crc(h);
            auto hb = FileHeader::from_pager(h);
            std::copy(hb.begin(), hb.end(), frame.begin() + 24);
            if (sequence == 2 && c.newest_damaged) frame[24] ^= 0xFF;
            store_u32_le(&frame[0], 1);         // page 1
            store_u32_le(&frame[4], 1);         // commit marker
            store_u32_le(&frame[8], sequence);  // commit sequence
            store_u32_le(&frame[12], load_u32_le(&log[20]));
            store_u32_le(&frame[16], load_u32_le(&log[24]));
            seal_frame(frame.data());
            log.insert(log.end(), frame.begin(), frame.end());
        }
        spit(wal, log);
        const std::vector<uint8_t> file_before = slurp(db);
        auto r = Pager::open(db, 4096, 0, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(exists(lock));
        EXPECT_TRUE(slurp(db) == file_before) << "the file is as it was";
        EXPECT_TRUE(slurp(wal) == log) << "the log is as it was";
    }
}

TEST_F(PagerFile, CommitFramesCarryPageMarkerSequenceSaltsAndChecksum) {
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.commit().ok());  // an empty commit: one frame of page 1
        auto log = slurp(wal);
        ASSERT_EQ(log.size(), 32u + 24 + 4096);
        const uint8_t* f = log.data() + 32;
        EXPECT_EQ(load_u32_le(f), 1u);       // page
        EXPECT_EQ(load_u32_le(f + 4), 1u);   // commit marker: page count
        EXPECT_EQ(load_u32_le(f + 8), 1u);   // commit sequence
        EXPECT_EQ(load_u32_le(f + 12), load_u32_le(&log[20]));
        EXPECT_EQ(load_u32_le(f + 16), load_u32_le(&log[24]));
        uint32_t c = crc(f, 20);
        c = static_cast<uint32_t>(::crc32(c, f + 24, 4096));
        EXPECT_EQ(load_u32_le(f + 20), c);
        auto header = FileHeader::parse(std::vector<uint8_t>(f + 24, f + 24 + 100));
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header->commit_sequence, 1u);

        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 0x22)).ok());
        ASSERT_TRUE(p.commit().ok());
        log = slurp(wal);
        ASSERT_EQ(log.size(), 32u + 4 * (24 + 4096));
        const uint32_t want[3][3] = {{1, 0, 1}, {2, 0, 1}, {3, 3, 2}};  // page, marker, sequence
        for (int i = 0; i < 3; ++i) {
            const uint8_t* fr = log.data() + 32 + (i + 1) * (24 + 4096);
            EXPECT_EQ(load_u32_le(fr), want[i][0]) << i;
            EXPECT_EQ(load_u32_le(fr + 4), want[i][1]) << i;
            EXPECT_EQ(load_u32_le(fr + 8), want[i][2]) << i;
        }
        EXPECT_EQ(slurp(db).size(), 4096u) << "the database file waits for a checkpoint";
    }
    Pager p = open_ok(db);
    EXPECT_EQ(p.page_count(), 3u);
    EXPECT_EQ(p.header().commit_sequence, 2u);
    EXPECT_EQ((*p.read_page(2))[0], 0x22);
    EXPECT_EQ(p.wal()->frame_count(), 4u) << "replayed frames stay until the next checkpoint";
}

TEST_F(PagerFile, TornOrUncommittedLogTailIsCutAtTheLastCommit) {
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.allocate_page().ok());
        for (uint8_t v = 1; v <= 3; ++v) {
            ASSERT_TRUE(p.begin().ok());
            ASSERT_TRUE(p.write_page(2, PageImage(4096, v)).ok());
            ASSERT_TRUE(p.commit().ok());
        }
    }
    const size_t frame = 24 + 4096;
    auto full = slurp(wal);
    ASSERT_EQ(full.size(), 32 + 7 * frame);  // 1 + 3 x (page 1, page 2)

    // Cut in the middle of the last frame: the last commit is gone, the rest loads.
    std::vector<uint8_t> torn(full.begin(), full.end() - frame / 2);
    spit(wal, torn);
    {
        Pager p = open_ok(db);
        EXPECT_EQ((*p.read_page(2))[0], 2);
        EXPECT_EQ(p.header().commit_sequence, 3u) << "the allocation outside a transaction counts as one";
        EXPECT_EQ(p.wal()->frame_count(), 5u);
    }
    EXPECT_EQ(slurp(wal).size(), 32 + 5 * frame) << "cut after the last commit frame";

    // A damaged frame ends the log there even when good frames follow.
    for (int damage = 0; damage < 3; ++damage) {
        auto bad = full;
        uint8_t* f = bad.data() + 32 + 5 * frame;  // page 1 frame of the third commit
        if (damage == 0) f[24 + 500] ^= 1;             // image byte: CRC fails
        if (damage == 1) store_u32_le(f, 0);           // page 0
        if (damage == 2) store_u32_le(f + 12, 12345);  // foreign salt
        if (damage >= 1) store_u32_le(f + 20, [&] {
            uint32_t c = crc(f, 20);
            return static_cast<uint32_t>(::crc32(c, f + 24, 4096));
        }());
        spit(wal, bad);
        Pager p = open_ok(db);
        EXPECT_EQ((*p.read_page(2))[0], 2) << damage;
        EXPECT_EQ(p.wal()->frame_count(), 5u) << damage;
    }
}

TEST_F(PagerFile, FrameBeyondItsCommitsPageCountIsRefusedBeforeAnythingIsWritten) {
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.allocate_page().ok());  // page 1 committed with a page count of 2
    }
    auto log = slurp(wal);
    const WalHeader header = *WalHeader::parse(log);
    for (const auto& frame : {make_frame(header, 2147483647, 0, 1, 0x77), make_frame(header, 1, 2, 2, 0)}) {
        log.insert(log.end(), frame.begin(), frame.end());
    }
    spit(wal, log);
    const auto database = slurp(db);
    auto r = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database corrupted: WAL frame names page 2147483647 beyond the database's 2 pages");
    EXPECT_EQ(slurp(db), database) << "nothing was replayed";
    EXPECT_EQ(slurp(wal), log);
}

TEST_F(PagerFile, DamageBeforeAcknowledgedCommitsFailsTheOpenAndKeepsTheFiles) {
    // Frame 0 commits page 1 (sequence 1); commit v of page 2 (sequence v + 1) is frames 2v - 1
    // (page 1) and 2v (page 2, the commit frame).
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.allocate_page().ok());
        for (uint8_t v = 1; v <= 4; ++v) {
            ASSERT_TRUE(p.begin().ok());
            ASSERT_TRUE(p.write_page(2, PageImage(4096, v)).ok());
            ASSERT_TRUE(p.commit().ok());
        }
    }
    const size_t frame = 24 + 4096;
    const auto full = slurp(wal);
    ASSERT_EQ(full.size(), 32 + 9 * frame);
    const auto database = slurp(db);
    const struct {
        int damaged;      // frame index
        int page2_after;  // 0: the open fails
    } cases[] = {
        {8, 3},  // the last commit frame: a torn tail
        {7, 3},  // inside the last commit, whose own commit frame follows: still a torn tail
        {6, 0},  // commit 4 of 5 is damaged and commit 5 follows
        {3, 0},
        {1, 0},  // the first change to page 2, with three commits behind it
        {0, 0},  // no commit before the damage, and two after it
    };
    for (const auto& c : cases) {
        auto bad = full;
        bad[32 + c.damaged * frame + 24 + 1000] ^= 0x10;
        spit(wal, bad);
        spit(db, database);
        auto r = Pager::open(db, 4096, 0, std::nullopt);
        if (c.page2_after == 0) {
            ASSERT_FALSE(r.ok()) << c.damaged;
            EXPECT_EQ(r.error().message(), "Database corrupted: WAL is damaged before committed frames") << c.damaged;
            EXPECT_EQ(slurp(wal), bad) << "the log keeps its evidence";
            EXPECT_EQ(slurp(db), database);
            EXPECT_FALSE(exists(lock));
        } else {
            ASSERT_TRUE(r.ok()) << c.damaged << ": " << r.error().message();
            EXPECT_EQ((*r->read_page(2))[0], c.page2_after) << c.damaged;
            EXPECT_EQ(r->wal()->frame_count(), 7u) << c.damaged;
        }
    }
}

TEST_F(PagerFile, PageBeyondTheEndOfACutFileIsCorrupted) {
    {
        Pager p = open_ok(db);
        ASSERT_TRUE(p.begin().ok());
        for (uint8_t v = 2; v <= 3; ++v) {
            ASSERT_EQ(*p.allocate_page(), v);
            ASSERT_TRUE(p.write_page(v, PageImage(4096, v)).ok());
        }
        ASSERT_TRUE(p.commit().ok());
        ASSERT_TRUE(p.checkpoint().ok());
    }
    ASSERT_EQ(::truncate(db.c_str(), 2 * 4096 + 100), 0);
    Pager p = open_ok(db);
    EXPECT_EQ(p.page_count(), 3u);
    EXPECT_EQ((*p.read_page(2))[0], 2);
    auto r = p.read_page(3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Database corrupted: Database file is shorter than its header says");
}

TEST_F(PagerFile, CheckpointAtExactlyTheThreshold) {
    Pager p = open_ok(db);
    p.set_auto_checkpoint_frames(6);
    ASSERT_TRUE(p.allocate_page().ok());  // frame 1
    ASSERT_TRUE(p.allocate_page().ok());  // frame 2
    ASSERT_TRUE(p.begin().ok());
    ASSERT_TRUE(p.write_page(2, PageImage(4096, 9)).ok());
    ASSERT_TRUE(p.write_page(3, PageImage(4096, 8)).ok());
    ASSERT_TRUE(p.commit().ok());  // frames 3..5
    EXPECT_EQ(p.wal()->frame_count(), 5u);
    EXPECT_EQ(slurp(db).size(), 4096u);
    ASSERT_TRUE(p.write_page(3, PageImage(4096, 7)).ok());  // frame 6: a write outside a transaction
    EXPECT_EQ(p.wal()->frame_count(), 0u);
    EXPECT_EQ(slurp(wal).size(), 32u);
    EXPECT_EQ(p.wal()->header().checkpoint_sequence, 2u);
    auto bytes = slurp(db);
    ASSERT_EQ(bytes.size(), 3u * 4096);
    EXPECT_EQ(bytes[4096], 9);
    EXPECT_EQ(bytes[2 * 4096], 7);
    auto h = FileHeader::parse(bytes);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->page_count, 3u);

    auto log = slurp(wal);
    EXPECT_EQ(load_u32_le(&log[16]), 2u);
    EXPECT_EQ(load_u32_le(&log[28]), crc(log.data(), 28));
    EXPECT_EQ(*p.checkpoint(), 0u);
}

TEST_F(PagerFile, CheckpointFailingPartWayKeepsTheLogAndCanBeRepeated) {
    // The checkpoint writes runs of consecutive pages; a database write or sync that fails at any
    // point leaves the log whole, and the database file, however torn, is mended by a later
    // checkpoint or by the next open.
    constexpr uint32_t kPages = 700;
    const auto logged = [](uint32_t page) { return page <= 300 || page >= 350; };
    const auto fill = [&](uint32_t page, uint8_t round) {
        return PageImage(4096, static_cast<uint8_t>(round == 1 || !logged(page) ? page : page + 100));
    };
    const struct {
        FaultOp op;
        uint64_t skip;
        bool reopen;  // mended by the open, else by a repeated checkpoint
    } cases[] = {{FaultOp::Write, 0, false}, {FaultOp::Write, 1, true},  {FaultOp::Write, 2, false},
                 {FaultOp::Write, 3, true},  {FaultOp::Sync, 0, false},  {FaultOp::Sync, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " skip " << c.skip << " reopen " << c.reopen);
        TempDir here;
        const std::string path = here.file("c.quorv"), log = here.file("c.quorv-wal");
        FaultPlatform fp;
        {
            Pager p = open_ok(path, 4096, 16, fp);
            p.set_auto_checkpoint_frames(UINT64_MAX);
            ASSERT_TRUE(p.begin().ok());
            for (uint32_t page = 2; page <= kPages; ++page) {
                ASSERT_EQ(*p.allocate_page(), page);
                ASSERT_TRUE(p.write_page(page, fill(page, 1)).ok());
            }
            ASSERT_TRUE(p.commit().ok());
            ASSERT_TRUE(p.checkpoint().ok());
            ASSERT_TRUE(p.begin().ok());
            for (uint32_t page = 2; page <= kPages; ++page) {
                if (!logged(page)) continue;
                ASSERT_TRUE(p.write_page(page, fill(page, 2)).ok());
            }
            ASSERT_TRUE(p.commit().ok());
            const uint64_t frames = p.wal()->frame_count();
            const uint64_t log_size = slurp(log).size();

            fp.fail(c.op, ".quorv", c.skip, 1);
            auto st = p.checkpoint();
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().kind(), EngineError::Kind::Io);
            EXPECT_FALSE(p.needs_reopen()) << "the log itself did not fail";
            EXPECT_EQ(p.wal()->frame_count(), frames);
            EXPECT_EQ(slurp(log).size(), log_size);
            for (uint32_t page : {2u, 300u, 320u, 350u, kPages}) EXPECT_EQ((*p.read_page(page))[7], fill(page, 2)[7]) << page;
            if (!c.reopen) {
                EXPECT_EQ(*p.checkpoint(), frames);
                EXPECT_EQ(slurp(log).size(), 32u);
            }
        }
        Pager p = open_ok(path, 4096, 16, fp);
        const std::vector<uint8_t> file = slurp(path);
        ASSERT_EQ(file.size(), uint64_t{kPages} * 4096);
        for (uint32_t page = 2; page <= kPages; ++page) {
            const PageImage want = fill(page, 2);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), file.begin() + (page - 1) * 4096)) << page;
            ASSERT_EQ(*p.read_page(page), want) << page;
        }
    }
}

TEST_F(PagerFile, FileCacheKeepsAtLeastFourPagesAndEveryPageOfTheOpenTransaction) {
    FaultPlatform fp;
    write_numbered_pages(db, fp, 300);
    EXPECT_EQ(open_ok(db, 512, 0, fp).cache_capacity(), 256u);
    for (uint64_t option : {1u, 2u, 3u, 4u, 6u}) {
        Pager p = open_ok(db, 512, option, fp);
        for (uint32_t page = 2; page <= 30; ++page) ASSERT_TRUE(p.read_page(page).ok());
        EXPECT_EQ(p.cache().size(), std::max<uint64_t>(option, 4)) << option;
        EXPECT_TRUE(p.cache().contains(1)) << "page 1 stays";
        EXPECT_EQ(p.cache().lru_last(), 30u);
    }
    {
        Pager p = open_ok(db, 512, 0, fp);
        for (uint32_t page = 2; page <= 300; ++page) ASSERT_TRUE(p.read_page(page).ok());
        EXPECT_EQ(p.cache().size(), 256u);

        // A page read twice comes from storage once.
        const uint64_t reads = fp.count(FaultOp::Read, ".quorv");
        ASSERT_TRUE(p.read_page(300).ok());
        ASSERT_TRUE(p.read_page(2).ok());
        ASSERT_TRUE(p.read_page(2).ok());
        EXPECT_EQ(fp.count(FaultOp::Read, ".quorv"), reads + 1);
        EXPECT_EQ(p.cache().lru_last(), 2u);
    }
    {
        Pager p = open_ok(db, 512, 4, fp);
        ASSERT_TRUE(p.begin().ok());
        for (uint32_t page = 2; page <= 40; ++page) ASSERT_TRUE(p.write_page(page, PageImage(512, 1)).ok());
        for (uint32_t page = 41; page <= 60; ++page) ASSERT_TRUE(p.read_page(page).ok());
        EXPECT_EQ(p.cache().size(), 4u) << "the transaction's pages went to the log";
        for (uint32_t page = 2; page <= 40; ++page) EXPECT_EQ((*p.read_page(page))[0], 1) << page;
        ASSERT_TRUE(p.commit().ok());
        EXPECT_EQ(p.cache().size(), 4u) << "committed pages may go";
        for (uint32_t page = 2; page <= 40; ++page) EXPECT_EQ((*p.read_page(page))[0], 1) << page;
    }
}

TEST_F(PagerFile, RepeatedWalksOverMoreThanTheCacheRereadOnlyTheExcess) {
    FaultPlatform fp;
    write_numbered_pages(db, fp, 700);
    Pager p = open_ok(db, 512, 0, fp);
    // Reads of one walk over [first, last], each page checked.
    auto walk = [&](uint32_t first, uint32_t last) {
        const uint64_t before = fp.count(FaultOp::Read, ".quorv");
        for (uint32_t page = first; page <= last; ++page) {
            auto img = p.read_page(page);
            EXPECT_TRUE(img.ok() && (*img)[0] == static_cast<uint8_t>(page)) << page;
        }
        return fp.count(FaultOp::Read, ".quorv") - before;
    };
    // 280 pages through 255 places: a least-recently-used order would reread all 280 each time.
    EXPECT_EQ(walk(2, 281), 280u);
    for (int round = 0; round < 6; ++round) EXPECT_LE(walk(2, 281), 70u) << round;
    // Another walk, one the cache can hold, takes over: the earlier pages leave.
    std::vector<uint64_t> reads;
    for (int round = 0; round < 8; ++round) reads.push_back(walk(401, 650));
    EXPECT_EQ(reads.back(), 0u) << ::testing::PrintToString(reads);
    EXPECT_EQ(p.cache().size(), 256u);
}

TEST_F(PagerFile, FreedPagesSurviveAReopen) {
    {
        Pager p = open_ok(db);
        for (uint32_t page = 2; page <= 4; ++page) {
            ASSERT_EQ(*p.allocate_page(), page);
            ASSERT_TRUE(p.write_page(page, PageImage(4096, 1)).ok());
        }
        ASSERT_TRUE(p.free_page(3).ok());
        ASSERT_TRUE(p.free_page(4).ok());
        // The last frame is page 1 with the new freelist.
        const uint64_t last = p.wal()->frame_count() - 1;
        EXPECT_EQ(p.wal()->frames()[last].page_number, 1u);
        EXPECT_EQ(load_u32_le(p.wal()->frame_image(last)->data() + 24), 2u);
    }
    Pager p = open_ok(db);
    EXPECT_EQ(p.header().freelist_head, 3u);
    EXPECT_EQ(p.header().freelist_count, 2u);
    EXPECT_EQ(*p.allocate_page(), 4u);
    EXPECT_EQ(*p.allocate_page(), 3u);
    EXPECT_EQ(*p.allocate_page(), 5u);
}

TEST_F(PagerFile, FailedLogWriteRequiresRollbackOrReopen) {
    FaultPlatform fp;
    const std::string busy = "Transaction error: Storage requires reopen after an incomplete I/O recovery";
    {
        Pager p = open_ok(db, 4096, 0, fp);
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 1)).ok());
        const uint64_t frames = p.wal()->frame_count();
        const FileHeader at_begin = p.header();

        // The commit's log write fails, and so does cutting the log back.
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 2)).ok());
        fp.fail(FaultOp::Write, "-wal");
        fp.fail(FaultOp::SetLength, "-wal");
        auto st = p.commit();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), EngineError::Kind::Io);
        EXPECT_TRUE(p.in_transaction());
        EXPECT_TRUE(p.needs_reopen());
        EXPECT_EQ(p.wal()->frames().back().page_number, 1u) << "the failed commit frame was not added";

        EXPECT_EQ(p.read_page(3).error().message(), busy);
        EXPECT_EQ(p.checkpoint().error().message(), "Transaction error: WAL requires reopen before checkpoint");

        // A rollback that cannot cut the log closes the transaction but leaves the state.
        EXPECT_FALSE(p.rollback().ok());
        EXPECT_FALSE(p.in_transaction());
        EXPECT_TRUE(p.needs_reopen());
        EXPECT_EQ(p.header(), at_begin) << "the header is restored even when the log cannot be cut";
        EXPECT_EQ(p.begin().error().message(), busy);
        EXPECT_EQ(p.savepoint("s").error().message(), busy);
        EXPECT_EQ(p.wal()->frame_count(), frames + 1);
        fp.clear_faults();
    }
    {
        // Reopen clears it: the uncommitted bytes are gone and the last commit holds.
        Pager p = open_ok(db, 4096, 0, fp);
        EXPECT_FALSE(p.needs_reopen());
        EXPECT_EQ((*p.read_page(2))[0], 1);

        // The commit's own truncation clears the state when the file can be cut.
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 3)).ok());
        fp.fail(FaultOp::Sync, "-wal", 0, 2);
        auto st = p.commit();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(p.needs_reopen()) << "the sync of the truncation failed too";
        fp.clear_faults();
        ASSERT_TRUE(p.rollback().ok());
        EXPECT_FALSE(p.needs_reopen()) << "a successful rollback clears the state";
        EXPECT_EQ((*p.read_page(2))[0], 1);
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 4)).ok());
        ASSERT_TRUE(p.commit().ok());
    }
    Pager p = open_ok(db, 4096, 0, fp);
    EXPECT_EQ((*p.read_page(2))[0], 4);
}

TEST_F(PagerFile, FailedCommitKeepsTheTransactionOpen) {
    FaultPlatform fp;
    Pager p = open_ok(db, 4096, 0, fp);
    ASSERT_TRUE(p.allocate_page().ok());
    const FileHeader at_begin = p.header();
    const uint64_t frames = p.wal()->frame_count();
    ASSERT_TRUE(p.begin().ok());
    ASSERT_TRUE(p.write_page(2, PageImage(4096, 6)).ok());
    fp.fail(FaultOp::Sync, "-wal", 0, 1);  // the truncation's sync succeeds
    ASSERT_FALSE(p.commit().ok());
    EXPECT_FALSE(p.needs_reopen()) << "the log was cut back to its BEGIN length";
    EXPECT_EQ(p.wal()->frame_count(), frames);
    EXPECT_EQ(slurp(wal).size(), 32 + frames * (24 + 4096));
    EXPECT_TRUE(p.in_transaction());
    EXPECT_EQ(p.header().commit_sequence, at_begin.commit_sequence + 1);
    ASSERT_TRUE(p.rollback().ok());
    EXPECT_EQ(p.header(), at_begin);
    EXPECT_EQ((*p.read_page(2))[0], 0);
}

TEST_F(PagerFile, LargeCommitFailingPartWayKeepsEveryPageOfTheTransaction) {
    // More pages than the cache keeps: most went to the log before COMMIT, which writes only the
    // rest, and a commit that fails must leave every page of the transaction readable.
    const auto image = [](uint32_t page, uint8_t round) {
        PageImage img(4096, round);
        store_u32_le(img.data() + 100, page);
        return img;
    };
    const struct {
        FaultOp op;
        uint64_t skip;
    } cases[] = {{FaultOp::Write, 0}, {FaultOp::Sync, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " skip " << c.skip);
        TempDir here;
        const std::string path = here.file("c.quorv");
        FaultPlatform fp;
        {
            Pager p = open_ok(path, 4096, 8, fp);
            p.set_auto_checkpoint_frames(UINT64_MAX);
            ASSERT_TRUE(p.begin().ok());
            for (uint32_t page = 2; page <= 200; ++page) {
                ASSERT_EQ(*p.allocate_page(), page);
                ASSERT_TRUE(p.write_page(page, image(page, 1)).ok());
            }
            ASSERT_TRUE(p.commit().ok());
            ASSERT_TRUE(p.begin().ok());
            for (uint32_t page = 2; page <= 200; ++page) ASSERT_TRUE(p.write_page(page, image(page, 2)).ok());
            fp.fail(c.op, "-wal", c.skip, 1);
            ASSERT_FALSE(p.commit().ok());
            ASSERT_TRUE(p.in_transaction());
            EXPECT_FALSE(p.needs_reopen()) << "the log was cut back";
            for (uint32_t page = 2; page <= 200; ++page) ASSERT_EQ(*p.read_page(page), image(page, 2)) << page;
            ASSERT_TRUE(p.commit().ok());
            EXPECT_EQ(p.cache().size(), 8u) << "the eviction keeps the newest pages, as with copies";
            EXPECT_TRUE(p.cache().contains(200));
            EXPECT_FALSE(p.cache().contains(193));
            for (uint32_t page = 2; page <= 200; ++page) ASSERT_EQ(*p.read_page(page), image(page, 2)) << page;
            ASSERT_TRUE(p.begin().ok());
            for (uint32_t page = 2; page <= 200; page += 2) ASSERT_TRUE(p.write_page(page, image(page, 3)).ok());
            ASSERT_TRUE(p.rollback().ok());
        }
        Pager p = open_ok(path, 4096, 8, fp);
        for (uint32_t page = 2; page <= 200; ++page) ASSERT_EQ(*p.read_page(page), image(page, 2)) << page;
    }
}

TEST_F(PagerFile, CheckpointInsideATransactionMovesItsLogMarks) {
    // A checkpoint empties the log under an open transaction; a failed commit must then cut the
    // log back to empty, not to the longer length it had at BEGIN.
    FaultPlatform fp;
    {
        Pager p = open_ok(db, 4096, 0, fp);
        for (uint32_t page = 2; page <= 3; ++page) {
            ASSERT_EQ(*p.allocate_page(), page);
            ASSERT_TRUE(p.write_page(page, PageImage(4096, 1)).ok());
        }
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.savepoint("s").ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 0xAA)).ok());
        ASSERT_TRUE(p.write_page(3, PageImage(4096, 0xCC)).ok());
        ASSERT_TRUE(p.checkpoint().ok());
        EXPECT_EQ(p.transaction()->wal_frames_at_begin, 0u);
        EXPECT_EQ(p.savepoints().back().wal_frames_at_savepoint, 0u);
        fp.fail(FaultOp::Sync, "-wal", 0, 1);  // the commit frame's sync
        ASSERT_FALSE(p.commit().ok());
        EXPECT_EQ(p.wal()->frame_count(), 0u) << "the failed commit's frames are cut";
        ASSERT_TRUE(p.rollback().ok());
        ASSERT_TRUE(p.write_page(3, PageImage(4096, 2)).ok());  // a commit frame of its own
    }
    Pager p = open_ok(db);
    EXPECT_EQ((*p.read_page(2))[0], 1) << "nothing of the rolled-back transaction is committed";
    EXPECT_EQ((*p.read_page(3))[0], 2);
}

TEST_F(PagerFile, EncryptedDatabaseSealsPagesAndOpensOnlyWithItsKey) {
    EncryptionCredentials creds;
    for (int i = 0; i < 32; ++i) creds.key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 16; ++i) creds.salt[i] = static_cast<uint8_t>(0xA0 + i);
    {
        auto r = Pager::open(db, 4096, 0, creds);
        ASSERT_TRUE(r.ok()) << r.error().message();
        Pager p = std::move(r).value();
        EXPECT_TRUE(p.header().is_encrypted());
        EXPECT_EQ(p.header().salt, creds.salt);
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 0x5A)).ok());
        ASSERT_TRUE(p.commit().ok());
        ASSERT_TRUE(p.checkpoint().ok());
        auto bytes = slurp(db);
        ASSERT_EQ(bytes.size(), 2u * 4096);
        EXPECT_EQ(std::count(bytes.begin() + 4096, bytes.end(), 0x5A) < 100, true) << "page 2 is sealed";
        EXPECT_TRUE(FileHeader::parse(bytes).ok()) << "the header stays readable";
    }
    auto no_key = Pager::open(db, 4096, 0, std::nullopt);
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error().kind(), EngineError::Kind::EncryptionKeyRequired);
    EXPECT_FALSE(exists(lock));

    EncryptionCredentials wrong = creds;
    wrong.key[0] ^= 1;
    auto bad = Pager::open(db, 4096, 0, wrong);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), EngineError::decryption_failed(1));

    {
        auto r = Pager::open(db, 4096, 0, creds);
        ASSERT_TRUE(r.ok()) << r.error().message();
        auto page = r->read_page(2);
        ASSERT_TRUE(page.ok());
        EXPECT_EQ((*page)[0], 0x5A);
        EXPECT_EQ((*page)[4095], 0) << "the cipher's tail reads as zeros";
    }

    // The page cipher seals pages of one size only: any other is refused before a file is made.
    for (uint16_t page_size : {uint16_t{512}, uint16_t{2048}, uint16_t{8192}}) {
        const std::string message = "An encrypted database uses 4096-byte pages; " + std::to_string(page_size) +
                                    " was asked for";
        auto made = Pager::open(dir.file("new.quorv"), page_size, 0, creds);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().kind(), EngineError::Kind::Constraint);
        EXPECT_EQ(made.error().message(), message);
        EXPECT_FALSE(exists(dir.file("new.quorv")) || exists(dir.file("new.quorv-wal")));
        auto in_memory = Pager::open_in_memory(page_size, 0, creds);
        ASSERT_FALSE(in_memory.ok());
        EXPECT_EQ(in_memory.error().message(), message);
    }

    // A key for a plain database is refused rather than sealing pages beside plain ones.
    TempDir other;
    { Pager plain = open_ok(other.file("plain.quorv")); }
    auto mixed = Pager::open(other.file("plain.quorv"), 4096, 0, creds);
    ASSERT_FALSE(mixed.ok());
    EXPECT_EQ(mixed.error(), EngineError::decryption_failed(1));
}

TEST_F(PagerFile, CompressedDatabaseStoresFramedPagesAndReadsThemBackPlain) {
    {
        Pager p = open_ok(db);
        p.header().compressed = 1;  // as another writer of the format may have made it
        ASSERT_TRUE(p.write_header_page().ok());
        ASSERT_TRUE(p.allocate_page().ok());
        ASSERT_TRUE(p.write_page(2, PageImage(4096, 0)).ok());
        const uint64_t last = p.wal()->frame_count() - 1;
        EXPECT_EQ(p.wal()->frames()[last].page_number, 2u);
        const PageImage stored = *p.wal()->frame_image(last);
        EXPECT_EQ(stored[0], 0x51) << "stored framed";
        EXPECT_EQ(stored.size(), 4096u);
        PageImage text(4096, 0);
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("abcdefgh"[i % 8]);
        ASSERT_TRUE(p.begin().ok());
        ASSERT_TRUE(p.write_page(2, text).ok());
        ASSERT_TRUE(p.commit().ok());
        ASSERT_TRUE(p.checkpoint().ok());
    }
    Pager p = open_ok(db);
    EXPECT_TRUE(p.header().is_compressed());
    auto page = p.read_page(2);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_EQ(page->size(), 4096u);
    EXPECT_EQ((*page)[9], 'b');
    EXPECT_EQ(slurp(db)[4096], 0x51);
}

}  // namespace
}  // namespace quorvel
