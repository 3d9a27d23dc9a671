/*
 * Runs the POSIX platform and the path helpers against the real system, each file test in a
 * TempDir of its own. The name helpers are checked on tables of paths, the CRC-32 against zlib,
 * and the file calls by the errno they report, the bytes they leave behind and the locks they
 * hold. Where a test has to show that a second process is kept out as well, it forks a child that
 * tries the lock and reports the result through its exit status.
 */
#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cerrno>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crc32.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

// The cases show what counts as an extension: only the part after the last dot of the last
// component ("a.tar.gz" keeps ".tar"), never a dot in a folder name, never a leading dot
// (".hidden" gets the extension added), and an empty one after a trailing dot is replaced.
TEST(Platform, WithExtensionReplacesOnlyTheLastNamesExtension) {
    const struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"db.quorv", "db.quorv-lock"},        {"db", "db.quorv-lock"},
        {"/tmp/a.b/db", "/tmp/a.b/db.quorv-lock"}, {"x/a.tar.gz", "x/a.tar.quorv-lock"},
        {".hidden", ".hidden.quorv-lock"},    {"dir/.hidden", "dir/.hidden.quorv-lock"},
        {"name.", "name.quorv-lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_extension(c.path, "quorv-lock"), c.want) << c.path;
}

// Each database path has a log and a lock of its own, named after its whole file name: paths of
// one stem that differ in extension or its case never meet.
TEST(Platform, EveryDatabasePathHasItsOwnLogAndLock) {
    const struct {
        const char* path;
        const char* log;
        const char* lock;
    } cases[] = {
        {"/d/a.quorv", "/d/a.quorv-wal", "/d/a.quorv-lock"},
        {"/d/a.db", "/d/a.db-wal", "/d/a.db-lock"},
        {"/d/a", "/d/a-wal", "/d/a-lock"},
        {"/d/a.QUORV", "/d/a.QUORV-wal", "/d/a.QUORV-lock"},
        {"/d/a.quorv.db", "/d/a.quorv.db-wal", "/d/a.quorv.db-lock"},
        {"/d.quorv/a", "/d.quorv/a-wal", "/d.quorv/a-lock"},
        {"/d/.quorv", "/d/.quorv-wal", "/d/.quorv-lock"},
    };
    // Every database path, log and lock across all the cases goes into one set, and
    // insert().second is false on a repeat, so any two names that meet fail the test.
    std::set<std::string> names;
    for (const auto& c : cases) {
        EXPECT_EQ(database_log_path(c.path), c.log) << c.path;
        EXPECT_EQ(database_lock_path(c.path), c.lock) << c.path;
        EXPECT_TRUE(names.insert(c.path).second);
        EXPECT_TRUE(names.insert(database_log_path(c.path)).second) << c.path;
        EXPECT_TRUE(names.insert(database_lock_path(c.path)).second) << c.path;
    }
}

// 0xCBF43926 is the published CRC-32 check value for "123456789". Starting crc32_update at 0 over
// the first 4 bytes and continuing over the other 5 must give the same value as the whole string.
TEST(Platform, Crc32OfTheCheckStringInOneAndTwoParts) {
    const char* text = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    uint32_t running = crc32_update(0, reinterpret_cast<const uint8_t*>(text), 4);
    EXPECT_EQ(crc32_update(running, reinterpret_cast<const uint8_t*>(text) + 4, 5), 0xCBF43926u);
}

TEST(Platform, Crc32AgreesWithZlibAtEveryLengthOffsetAndStart) {
    // Long inputs take the folding path, short ones and the ends the byte table; any start value
    // continues a running CRC, and a message split anywhere gives the same value as whole.
    std::mt19937_64 rng(7);
    // 70000 bytes covers the longest length at the largest offset: 69000 + 61 = 69061.
    std::vector<uint8_t> bytes(70000);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const auto zlib = [&](uint32_t start, size_t at, size_t len) {
        return static_cast<uint32_t>(::crc32(start, bytes.data() + at, static_cast<uInt>(len)));
    };
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    // Beyond every length up to 300, a few long ones sit on and just past 4096 and 65536.
    for (size_t n : {1023u, 4096u, 4097u, 4116u, 65536u, 69000u}) lengths.push_back(n);
    for (size_t len : lengths) {
        // Offsets that are not multiples of 8 or 16 make the input start unaligned.
        for (size_t at : {0u, 1u, 7u, 16u, 61u}) {
            for (uint32_t start : {0u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())}) {
                ASSERT_EQ(crc32_update(start, bytes.data() + at, len), zlib(start, at, len))
                    << "length " << len << " at " << at << " start " << start;
            }
            // The split point falls in [0, len); for an empty input it is 0, which avoids taking a
            // remainder by zero.
            const size_t cut = len == 0 ? 0 : rng() % len;
            // The CRC of the first `cut` bytes becomes the start value for the rest, and the
            // result must equal zlib's CRC of the whole run.
            ASSERT_EQ(crc32_update(crc32(bytes.data() + at, cut), bytes.data() + at + cut, len - cut), zlib(0, at, len))
                << "length " << len << " cut at " << cut;
        }
    }
}

TEST(Platform, FileOperationsReportTheSystemError) {
    Platform& p = default_platform();
    TempDir dir;
    const std::string path = dir.file("f");
    auto missing = p.open_file(path, OpenMode::ReadOnly);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_errno(), ENOENT);
    EXPECT_FALSE(p.file_exists(path));

    auto created = p.open_file(path, OpenMode::CreateExclusive);
    ASSERT_TRUE(created.ok());
    auto again = p.open_file(path, OpenMode::CreateExclusive);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_errno(), EEXIST);

    auto f = p.open_file(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(f.ok());
    const uint8_t data[] = {1, 2, 3};
    // Writing at 10 in an empty file extends it to 13, and bytes 0 to 9 read back as zeros.
    ASSERT_TRUE((*f)->write_at(10, data, 3).ok());
    EXPECT_EQ(*(*f)->size(), 13u);
    uint8_t buf[8] = {};
    // Only 3 of the 8 bytes asked for exist past offset 10, so read_at returns 3 and not an error.
    EXPECT_EQ(*(*f)->read_at(10, buf, 8), 3u);
    EXPECT_EQ(buf[2], 3);
    // The same range through read_exact_at is an Io error, because it has to fill all 8 bytes.
    auto short_read = (*f)->read_exact_at(10, buf, 8);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().kind(), EngineError::Kind::Io);
    // Truncating to 2 keeps two bytes of the zero-filled gap, which is why the small-file read
    // below gives two NULs.
    ASSERT_TRUE((*f)->set_length(2).ok());
    ASSERT_TRUE((*f)->sync().ok());
    EXPECT_EQ(*p.file_size(path), 2u);
    EXPECT_EQ(*read_small_file(p, path), std::string(2, '\0'));
    ASSERT_TRUE(p.remove_file(path).ok());
    // Removing a second time reports ENOENT, so a caller can tell a file that is already gone from
    // another failure.
    EXPECT_EQ(p.remove_file(path).error().os_errno(), ENOENT);
}

TEST(Platform, WriteOfPartsLaysThemEndToEnd) {
    // More parts than one system call takes, empty parts among them, sizes that split pages.
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::span<const uint8_t>> parts;
    // 2600 parts. Every i with i % 7 == 3 is empty; the rest hold 1 + (i * 37) % 300 bytes of the
    // value i, for example i = 1 gives 38 bytes and i = 2 gives 75.
    for (size_t i = 0; i < 2600; ++i) data.emplace_back(i % 7 == 3 ? 0 : 1 + (i * 37) % 300, static_cast<uint8_t>(i));
    for (const auto& d : data) parts.emplace_back(d);
    // Five guard bytes of 0xEE before the parts and three after show that the parts start exactly
    // at offset 5 and run no further.
    std::vector<uint8_t> want(5, 0xEE);
    for (const auto& d : data) want.insert(want.end(), d.begin(), d.end());
    want.resize(want.size() + 3, 0xEE);

    TempDir dir;
    for (const char* base : {"posix", "part by part"}) {
        SCOPED_TRACE(base);
        auto f = default_platform().open_file(dir.file(base), OpenMode::ReadWriteCreate);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE((*f)->write_at(0, want.data(), want.size()).ok());
        std::vector<uint8_t> blank(want.size() - 8, 0);
        // Zeroing everything between the guards means the parts must be written again in full for
        // the comparison to pass.
        ASSERT_TRUE((*f)->write_at(5, blank.data(), blank.size()).ok());
        if (std::string(base) == "posix") {
            ASSERT_TRUE((*f)->write_parts_at(5, parts).ok());
        } else {
            // The qualified call skips virtual dispatch, so the base class's part-by-part default
            // runs on the same POSIX file.
            ASSERT_TRUE((*f)->File::write_parts_at(5, parts).ok());
        }
        (*f)->start_writeback(0, want.size());
        // Asking for one byte more than expected shows the file ends exactly after the trailing
        // guard: read_at returns want.size().
        std::vector<uint8_t> got(want.size() + 1);
        EXPECT_EQ(*(*f)->read_at(0, got.data(), got.size()), want.size());
        got.pop_back();
        EXPECT_EQ(got, want);
    }

    // A failing write of parts stores a prefix of them, as a device that cut it short would.
    FaultPlatform faults;
    auto f = faults.open_file(dir.file("torn"), OpenMode::ReadWriteCreate);
    ASSERT_TRUE(f.ok());
    // The checks below expect the failed write to leave exactly the first half of the parts in the
    // file, and to be counted as one write.
    faults.fail(FaultOp::Write, "torn", 0, 1, ENOSPC);
    auto st = (*f)->write_parts_at(0, parts);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().os_errno(), ENOSPC);
    size_t prefix = 0;
    for (size_t i = 0; i < parts.size() / 2; ++i) prefix += parts[i].size();
    EXPECT_EQ(*(*f)->size(), prefix);
    EXPECT_EQ(faults.count(FaultOp::Write, "torn"), 1u);
}

// The path holds a NUL, so a call that passed c_str() on would reach "x.txt", which exists. Every
// call must fail with EINVAL instead.
TEST(Platform, PathWithNulByteIsRefusedNeverCutAtTheNul) {
    Platform& p = default_platform();
    TempDir dir;
    const std::string existing = dir.file("x.txt");
    ASSERT_TRUE(p.open_file(existing, OpenMode::CreateExclusive).ok());
    const std::string path = existing + std::string(1, '\0') + ".quorv";
    const std::string expected = EngineError::io(EINVAL).message();

    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite, OpenMode::ReadWriteCreate,
                          OpenMode::CreateExclusive}) {
        auto f = p.open_file(path, mode);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().message(), expected);
    }
    EXPECT_FALSE(p.file_exists(path));
    EXPECT_EQ(p.file_size(path).error().message(), expected);
    EXPECT_EQ(p.file_id(path).error().message(), expected);
    EXPECT_EQ(p.resolve_path(path).error().message(), expected);
    EXPECT_EQ(p.remove_file(path).error().message(), expected);
    // The file named by the part before the NUL survives, so remove_file never acted on the cut
    // path.
    EXPECT_TRUE(p.file_exists(existing));  // not removed through the cut path
}

TEST(Platform, ProcessStateTellsRunningFromGoneAndRefusesGroupIds) {
    Platform& p = default_platform();
    EXPECT_EQ(p.current_process_id(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(p.process_state(p.current_process_id()), ProcessState::Running);
    pid_t child = ::fork();
    // The child exits at once and waitpid reaps it, so its id no longer names a process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(p.process_state(static_cast<uint32_t>(child)), ProcessState::NotRunning);
    // Neither 0 nor an id with the top bit set is a positive pid_t, so both are refused as Unknown
    // rather than probed.
    EXPECT_EQ(p.process_state(0), ProcessState::Unknown) << "0 would address a process group";
    EXPECT_EQ(p.process_state(0x80000000u), ProcessState::Unknown);
}

TEST(Platform, RandomBytesDifferAndTheClockIsPlausible) {
    Platform& p = default_platform();
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(p.secure_random(a, sizeof a).ok());
    ASSERT_TRUE(p.secure_random(b, sizeof b).ok());
    // Two 64-byte draws from a working source are equal only with negligible chance.
    EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
    // The lower bound is in milliseconds. A clock that counted seconds instead would fall below it
    // by a factor of about a thousand.
    EXPECT_GT(p.unix_time_millis(), 1600000000000u);
}

TEST(Platform, FileLockKeepsOutEveryOtherOpenOfTheFile) {
    Platform& p = default_platform();
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(p.open_file(path, OpenMode::CreateExclusive).ok());
    // A symbolic link, a hard link and the "//./" spelling below all name the same file, and none
    // of them may get past the holder's lock.
    ASSERT_EQ(::symlink(path.c_str(), dir.file("sym").c_str()), 0);
    ASSERT_EQ(::link(path.c_str(), dir.file("hard").c_str()), 0);

    auto holder = p.open_file(path, OpenMode::ReadWrite);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(*(*holder)->try_lock_exclusive());
    for (const std::string& other : {path, dir.file("sym"), dir.file("hard"), dir.path() + "//./f"}) {
        auto f = p.open_file(other, OpenMode::ReadWrite);
        ASSERT_TRUE(f.ok()) << other;
        EXPECT_FALSE(*(*f)->try_lock_exclusive()) << other;
        // Each handle, whatever its path, reports the same FileId as the holder.
        EXPECT_EQ(*(*f)->id(), *(*holder)->id()) << other;
    }
    // The child exits with 0 when it is kept out, 1 when it got the lock or the call failed, and 2
    // when the open failed.
    pid_t child = ::fork();
    if (child == 0) {
        auto f = p.open_file(path, OpenMode::ReadWrite);
        if (!f.ok()) ::_exit(2);
        auto locked = (*f)->try_lock_exclusive();
        ::_exit(locked.ok() && !*locked ? 0 : 1);
    }
    int status = 1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process is kept out too";

    // Resetting the unique_ptr closes the holder's handle. That alone lets the next open, through
    // the hard link, take the lock.
    holder->reset();
    auto next = p.open_file(dir.file("hard"), OpenMode::ReadWrite);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(*(*next)->try_lock_exclusive()) << "closing the holder releases the lock";
}

// The lock on one byte that a log's writers share: holders do not keep each other out, a holder
// keeps out whoever would hold it alone (another open, another process, after a rename), a
// reader can ask without taking it, a shared lock can become exclusive and back at once, and a
// close lets go. A file's lasting identity survives its rename and differs for a copy.
TEST(Platform, ARangeLockIsSharedByHoldersAndFollowsTheFile) {
    Platform& p = default_platform();
    TempDir dir;
    const std::string path = dir.file("log"), renamed = dir.file("moved");
    // Byte 2^62 lies far past any data, so locking it never touches the bytes the file holds.
    constexpr uint64_t kByte = uint64_t{1} << 62;
    auto a = p.open_file(path, OpenMode::ReadWriteCreate);
    auto b = p.open_file(path, OpenMode::ReadWrite);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(*(*a)->try_lock_range(kByte, RangeLock::Shared));
    EXPECT_TRUE(*(*b)->try_lock_range(kByte, RangeLock::Shared)) << "holders share it";
    // b is refused the exclusive kind while a holds the shared one.
    EXPECT_FALSE(*(*b)->try_lock_range(kByte, RangeLock::Exclusive)) << "another holder keeps it from being alone";
    EXPECT_TRUE(*(*b)->try_lock_range(kByte, RangeLock::None));
    // The rename happens while a still holds the lock, showing that the lock stays with the open
    // file and not with its name.
    ASSERT_EQ(::rename(path.c_str(), renamed.c_str()), 0);
    auto reader = p.open_file(renamed, OpenMode::ReadOnly);
    ASSERT_TRUE(reader.ok());
    // The reader is open for reading only, so it checks with range_unlocked instead of trying the
    // exclusive kind.
    EXPECT_FALSE(*(*reader)->range_unlocked(kByte)) << "the lock went with the file to its new name";
    pid_t child = ::fork();
    if (child == 0) {
        auto f = p.open_file(renamed, OpenMode::ReadWrite);
        if (!f.ok()) ::_exit(2);
        auto alone = (*f)->try_lock_range(kByte, RangeLock::Exclusive);
        ::_exit(alone.ok() && !*alone ? 0 : 1);
    }
    int status = 1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process is kept out too";
    // With b's lock dropped and the child gone, a turns its shared lock into the exclusive kind in
    // one step.
    EXPECT_TRUE(*(*a)->try_lock_range(kByte, RangeLock::Exclusive)) << "alone, its holder can take it whole";
    EXPECT_FALSE(*(*b)->try_lock_range(kByte, RangeLock::Shared));
    // a turns back to shared without letting go, and then b can share the byte again.
    EXPECT_TRUE(*(*a)->try_lock_range(kByte, RangeLock::Shared));
    EXPECT_TRUE(*(*b)->try_lock_range(kByte, RangeLock::Shared));
    a->reset();
    b->reset();
    EXPECT_TRUE(*(*reader)->range_unlocked(kByte)) << "closing the holders lets go";

    auto before = (*reader)->lasting_id();
    ASSERT_TRUE(before.ok());
    // Without birth times lasting_id proves nothing, so the rest of the test is skipped there.
    if (!before->has_birth) GTEST_SKIP() << "this file system keeps no birth times";
    ASSERT_EQ(::rename(renamed.c_str(), path.c_str()), 0);
    auto again = p.open_file(path, OpenMode::ReadOnly);
    auto copy = p.open_file(dir.file("copy"), OpenMode::CreateExclusive);
    ASSERT_TRUE(again.ok() && copy.ok());
    // Renaming the file back keeps its lasting identity, while the separate file newly made beside
    // it differs.
    EXPECT_EQ(*(*again)->lasting_id(), *before);
    EXPECT_FALSE(*(*copy)->lasting_id() == *before);
}

// An open that must find the very file at a name: a link there is never followed (a dangling
// one makes nothing where it points), a pipe opens without waiting for a writer, and what was
// opened says what kind of file it is and how many names it has.
TEST(Platform, OpenWithoutFollowingFindsOnlyTheFileAtTheName) {
    Platform& p = default_platform();
    TempDir dir;
    const std::string plain = dir.file("plain"), link = dir.file("link"), dangling = dir.file("dangling");
    const std::string second = dir.file("second"), folder = dir.file("folder"), pipe = dir.file("pipe");
    {
        auto made = p.open_file(plain, OpenMode::CreateExclusive);
        ASSERT_TRUE(made.ok());
        ASSERT_TRUE((*made)->write_at(0, reinterpret_cast<const uint8_t*>("1234"), 4).ok());
    }
    ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::link(plain.c_str(), second.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    for (const OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite, OpenMode::ReadWriteCreate}) {
        for (const std::string& at : {link, dangling}) {
            auto refused = p.open_file_no_follow(at, mode);
            ASSERT_FALSE(refused.ok()) << at;
            EXPECT_EQ(refused.error().os_errno(), ELOOP) << at;
        }
    }
    // The create modes through the dangling link were refused, so nothing was made at the place it
    // points to.
    EXPECT_FALSE(p.file_exists(dir.file("nowhere")));
    // read_small_file does not follow a link either, even one that points to a readable regular
    // file.
    auto text = read_small_file(p, link);
    EXPECT_FALSE(text.ok());
    EXPECT_EQ(*read_small_file(p, plain), "1234");

    const struct {
        std::string path;
        OpenMode mode;
        FileKind kind;
        uint64_t links;
    } found[] = {
        {plain, OpenMode::ReadWrite, FileKind::Regular, 2},
        {folder, OpenMode::ReadOnly, FileKind::Folder, 0},  // a folder's count differs between file systems
        {pipe, OpenMode::ReadOnly, FileKind::Other, 1},
        {pipe, OpenMode::ReadWrite, FileKind::Other, 1},
    };
    for (const auto& f : found) {
        auto opened = p.open_file_no_follow(f.path, f.mode);
        ASSERT_TRUE(opened.ok()) << f.path << ": " << opened.error().message();
        auto info = (*opened)->info();
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->kind, f.kind) << f.path;
        if (f.links != 0) {
            EXPECT_EQ(info->links, f.links) << f.path;
        }
    }
    // A pipe opens without waiting for a writer, but read_small_file still refuses it because it
    // is not a regular file.
    EXPECT_FALSE(read_small_file(p, pipe).ok());
    // Opening through the second hard name reads the bytes written through the first.
    auto opened = p.open_file_no_follow(second, OpenMode::ReadWrite);
    ASSERT_TRUE(opened.ok());
    uint8_t buf[4] = {};
    ASSERT_TRUE((*opened)->read_exact_at(0, buf, 4).ok());
    EXPECT_EQ(buf[3], '4');
}

TEST(Platform, ResolvePathFollowsLinksAndKeepsAMissingName) {
    Platform& p = default_platform();
    TempDir dir;
    // The temp folder is resolved first, in case it sits under a link itself, so every expected
    // path below is in resolved form.
    auto real_dir = p.resolve_path(dir.path());
    ASSERT_TRUE(real_dir.ok());
    const std::string d = *real_dir;
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(p.open_file(d + "/sub/db", OpenMode::CreateExclusive).ok());
    ASSERT_EQ(::symlink((d + "/sub").c_str(), (d + "/dirlink").c_str()), 0);
    // A relative link target is resolved from the folder that holds the link, which here is d.
    ASSERT_EQ(::symlink("sub/db", (d + "/rel").c_str()), 0);
    // The dangling link's target does not exist, so it resolves to d + "/sub/new" and keeps that
    // missing last component.
    ASSERT_EQ(::symlink("sub/new", (d + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink((d + "/loop2").c_str(), (d + "/loop1").c_str()), 0);
    // The two links point at each other, so resolving either must fail. A missing folder in the
    // middle of a path fails as well, unlike a missing last component.
    ASSERT_EQ(::symlink((d + "/loop1").c_str(), (d + "/loop2").c_str()), 0);

    const struct {
        std::string path;
        std::string want;  // empty: an error
    } cases[] = {
        {d + "/sub/db", d + "/sub/db"},
        {d + "/dirlink/db", d + "/sub/db"},
        {d + "//sub/./db", d + "/sub/db"},
        {d + "/sub/../sub/db", d + "/sub/db"},
        {d + "/rel", d + "/sub/db"},
        {d + "/dirlink/missing", d + "/sub/missing"},
        {d + "/dangling", d + "/sub/new"},
        {d + "/loop1", ""},
        {d + "/nodir/db", ""},
    };
    for (const auto& c : cases) {
        auto r = p.resolve_path(c.path);
        if (c.want.empty()) {
            EXPECT_FALSE(r.ok()) << c.path;
        } else {
            ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.path;
        }
    }
}

}  // namespace
}  // namespace quorvel::platform
