// The log and lock file beside a database are the files at those names and nothing else: links
// and second names there are never followed, and an open that finds one changes no file at all.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pager/database_files_testutil.h"
#include "pager/pager.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using platform::TempDir;

TEST(FilesBesideADatabase, ALinkOrOtherFileAtTheLogOrLockNameRefusesTheOpenAndChangesNothing) {
    const std::string tail = "; a database's log and lock file must be plain files of its own, so it was left as it "
                             "is: move it away";
    // Each case builds the unfit thing at `at`, pointing into `elsewhere` when it needs a target,
    // and gives the reason the refusal must name.
    struct Case {
        const char* what;
        std::function<void(const std::string& at, const TempDir& elsewhere)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"symbolic link to a file",
         [](const std::string& at, const TempDir& e) { ASSERT_EQ(::symlink(e.file("important.txt").c_str(), at.c_str()), 0); },
         "is a symbolic link"},
        {"symbolic link to nothing",
         [](const std::string& at, const TempDir& e) { ASSERT_EQ(::symlink(e.file("gone.txt").c_str(), at.c_str()), 0); },
         "is a symbolic link"},
        {"second name of a file",
         [](const std::string& at, const TempDir& e) { ASSERT_EQ(::link(e.file("important.txt").c_str(), at.c_str()), 0); },
         "has 2 names (hard links)"},
        {"folder", [](const std::string& at, const TempDir&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
         "is a folder"},
        {"pipe", [](const std::string& at, const TempDir&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
         "is not a regular file (a pipe, socket or device)"},
    };
    for (const Case& c : cases) {
        // Every case is tried at both the log name and the lock name, for a new database and for
        // an existing one.
        for (const char* suffix : {"-wal", "-lock"}) {
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + " at " + suffix + (existing ? ", existing database" : ", new"));
                TempDir dir, elsewhere;
                const std::string db = dir.file("d.quorv"), at = db + suffix;
                // The link target gets known bytes and mode bits, so it can be checked afterwards.
                testing::write_file(elsewhere.file("important.txt"), {'s', 'h', 'o', 'r', 't'});
                ::chmod(elsewhere.file("important.txt").c_str(), 0640);
                if (existing) {
                    // The existing database is made by a first open, and its log removed, so only
                    // the case's file stands at its name.
                    ASSERT_TRUE(Pager::open(db, 4096, 0, std::nullopt).ok());
                    std::filesystem::remove(db + "-wal");
                }
                c.make(at, elsewhere);
                // Both folders are listed before the refused open, so any file made, removed or
                // changed by that open would show.
                const auto here = testing::entries_of(dir.path()), there = testing::entries_of(elsewhere.path());

                auto refused = Pager::open(db, 4096, 0, std::nullopt);
                ASSERT_FALSE(refused.ok());
                // Refused as a Constraint, with the path and the reason in the open's own
                // sentence.
                EXPECT_EQ(refused.error().kind(), EngineError::Kind::Constraint);
                EXPECT_EQ(refused.error().message(), at + " " + c.reason + tail);
                // For a new database this also shows that the refused open left no database file
                // behind.
                EXPECT_EQ(testing::entries_of(dir.path()), here);
                EXPECT_EQ(testing::entries_of(elsewhere.path()), there);

                // Once the unfit file is gone the same open succeeds, so nothing but that file
                // blocked it.
                std::filesystem::remove(at);
                auto opened = Pager::open(db, 4096, 0, std::nullopt);
                EXPECT_TRUE(opened.ok()) << opened.error().message();
            }
        }
    }
}

// Two databases whose logs are one file under two names would each replay the other's commits:
// neither opens, and neither log changes.
TEST(FilesBesideADatabase, TwoDatabasesSharingOneLogFileOpenNeither) {
    TempDir dir;
    const std::string a = dir.file("a.quorv"), b = dir.file("b.quorv");
    // a's commit stays in its log, as after a crash.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit and never closes its database, so its commit stays in the log as
    // after a crash.
    if (child == 0) {
        auto made = Pager::open(a, 4096, 0, std::nullopt);
        ::_exit(made.ok() && made->write_page(1, *made->read_page(1)).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // b is made by a full open, then its log is removed, so the hard link made next can take that
    // name.
    ASSERT_TRUE(Pager::open(b, 4096, 0, std::nullopt).ok());
    std::filesystem::remove(b + "-wal");
    // a's log must hold more than its first 32 bytes, so a wrong replay would have something to
    // replay.
    ASSERT_GT(std::filesystem::file_size(a + "-wal"), 32u);
    ASSERT_EQ(::link((a + "-wal").c_str(), (b + "-wal").c_str()), 0);
    const auto before = testing::entries_of(dir.path());
    // b is tried first, then a: whichever the two logs are reached from, the shared log is refused
    // with the same message and the folder stays as it was.
    for (const std::string& db : {b, a}) {
        auto refused = Pager::open(db, 4096, 0, std::nullopt);
        ASSERT_FALSE(refused.ok()) << db;
        EXPECT_EQ(refused.error().message(),
                  db + "-wal has 2 names (hard links); a database's log and lock file must be plain files of its "
                       "own, so it was left as it is: move it away");
        EXPECT_EQ(testing::entries_of(dir.path()), before);
    }
}

}  // namespace
}  // namespace quorvel
