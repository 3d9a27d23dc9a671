// VACUUM INTO where an earlier copy died, where the destination is a symbolic link, and where it
// has more than one name.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pager/database_files_testutil.h"
#include "pager/lock_file.h"
#include "pager/pager.h"
#include "pager/vacuum.h"
#include "platform/crash_harness.h"
#include "platform/fault_platform.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using platform::TempDir;

constexpr uint32_t kSourcePages = 60;

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = testing::read_file(path);
    return std::string(b.begin(), b.end());
}

void put_text(const std::string& path, const std::string& text) {
    testing::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A source database of kSourcePages pages, page n filled with n + `salt`; the later pages are left
// in its log.
void make_source(const std::string& path, uint8_t salt) {
    auto opened = Pager::open(path, 4096, 0, std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Pager& p = *opened;
    for (uint32_t page = p.page_count() + 1; page <= kSourcePages; ++page) ASSERT_TRUE(p.allocate_page().ok());
    for (uint32_t page = 2; page <= kSourcePages; ++page) {
        ASSERT_TRUE(p.write_page(page, PageImage(4096, static_cast<uint8_t>(page + salt))).ok());
        if (page == kSourcePages / 2) {
            ASSERT_TRUE(p.checkpoint().ok());
        }
    }
}

// Whether the database at `path` holds the pages make_source wrote with `salt`.
void expect_source_pages(const std::string& path, uint8_t salt) {
    auto opened = Pager::open(path, 4096, 0, std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_EQ(opened->page_count(), kSourcePages);
    for (uint32_t page = 2; page <= kSourcePages; ++page) {
        auto image = opened->read_page(page);
        ASSERT_TRUE(image.ok()) << image.error().message();
        ASSERT_EQ((*image)[0], static_cast<uint8_t>(page + salt)) << path << " page " << page;
    }
}

Result<uint32_t> copy_source(const std::string& source, const std::string& destination,
                             platform::Platform& platform = platform::default_platform()) {
    QV_ASSIGN_OR_RETURN(Pager p, Pager::open(source, 4096, 0, std::nullopt));
    return vacuum_into(p, destination, platform);
}

// The real platform, except that the process ends on the spot (no clean-up, as under kill -9)
// at the chosen write or sync of a file whose path ends in `suffix`.
class DyingPlatform final : public platform::Platform {
public:
    DyingPlatform(platform::FaultOp op, std::string suffix, uint64_t skip)
        : op_(op), suffix_(std::move(suffix)), skip_(skip) {}

    void reached(platform::FaultOp op, const std::string& path) {
        if (op != op_ || path.size() < suffix_.size() || path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
            return;
        if (skip_-- == 0) ::_exit(0);
    }

    Result<std::unique_ptr<platform::File>> open_file(const std::string& path, platform::OpenMode mode) override {
        QV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> inner, base().open_file(path, mode));
        return std::unique_ptr<platform::File>(new DyingFile(*this, path, std::move(inner)));
    }
    Result<uint64_t> file_size(const std::string& path) override { return base().file_size(path); }
    bool file_exists(const std::string& path) override { return base().file_exists(path); }
    Status remove_file(const std::string& path) override { return base().remove_file(path); }
    Result<platform::FileId> file_id(const std::string& path) override { return base().file_id(path); }
    Result<std::string> resolve_path(const std::string& path) override { return base().resolve_path(path); }
    uint32_t current_process_id() override { return base().current_process_id(); }
    platform::ProcessState process_state(uint32_t pid) override { return base().process_state(pid); }
    Status secure_random(uint8_t* buf, size_t len) override { return base().secure_random(buf, len); }
    uint64_t unix_time_millis() override { return base().unix_time_millis(); }

private:
    class DyingFile final : public platform::File {
    public:
        DyingFile(DyingPlatform& owner, std::string path, std::unique_ptr<platform::File> inner)
            : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
        Result<size_t> read_at(uint64_t offset, uint8_t* buf, size_t len) override {
            return inner_->read_at(offset, buf, len);
        }
        Status write_at(uint64_t offset, const uint8_t* data, size_t len) override {
            owner_.reached(platform::FaultOp::Write, path_);
            return inner_->write_at(offset, data, len);
        }
        Status sync() override {
            owner_.reached(platform::FaultOp::Sync, path_);
            return inner_->sync();
        }
        Result<uint64_t> size() override { return inner_->size(); }
        Status set_length(uint64_t length) override { return inner_->set_length(length); }
        Result<bool> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }
        Result<platform::FileId> id() override { return inner_->id(); }
        Result<platform::FileInfo> info() override { return inner_->info(); }
        Status set_permissions(uint32_t permissions) override { return inner_->set_permissions(permissions); }

    private:
        DyingPlatform& owner_;
        std::string path_;
        std::unique_ptr<platform::File> inner_;
    };

    static platform::Platform& base() { return platform::default_platform(); }

    platform::FaultOp op_;
    std::string suffix_;
    uint64_t skip_;
};

// A copy whose process died before its first page, in the middle, or with every page written but
// not yet synced and renamed: the older copy at the destination is untouched, and the next copy
// takes over the dead process's lock, replaces the destination and leaves nothing else behind.
TEST(VacuumIntoAfterACrash, ACopyKilledMidWayIsClearedByTheNext) {
    const struct {
        platform::FaultOp op;
        uint64_t skip;
    } deaths[] = {{platform::FaultOp::Write, 0}, {platform::FaultOp::Write, kSourcePages / 2},
                  {platform::FaultOp::Sync, 0}};
    for (const auto& death : deaths) {
        SCOPED_TRACE(std::to_string(death.skip) + (death.op == platform::FaultOp::Sync ? " syncs" : " writes"));
        TempDir dir;
        const std::string source = dir.file("src.quorv"), copy = dir.file("copy.quorv");
        const std::string partial = vacuum_partial_path(copy);
        make_source(source, 0);
        ASSERT_TRUE(copy_source(source, copy).ok());
        const std::string older = text_of(copy);
        make_source(source, 100);

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DyingPlatform dying(death.op, std::filesystem::path(partial).filename().string(), death.skip);
            (void)copy_source(source, copy, dying);
            ::_exit(3);  // the copy was to die before it ended
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy did not die where it was meant to";
        EXPECT_TRUE(std::filesystem::exists(partial));
        EXPECT_EQ(text_of(dir.file("copy.quorv-lock")), std::to_string(child));
        EXPECT_EQ(text_of(copy), older) << "the destination is replaced only whole";

        auto n = copy_source(source, copy);
        ASSERT_TRUE(n.ok()) << n.error().message();
        EXPECT_EQ(*n, kSourcePages);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.quorv", "src.quorv-wal", "copy.quorv"}));
        expect_source_pages(copy, 100);
    }
}

// The same with the copying process killed by SIGKILL at random moments of a copy in a loop.
TEST(VacuumIntoAfterACrash, CopiesKilledAtRandomNeverBlockTheNext) {
    TempDir dir;
    const std::string source = dir.file("src.quorv"), copy = dir.file("copy.quorv");
    make_source(source, 7);
    platform::run_kill_rounds(
        platform::crash_rounds(8), 56, 30000,
        [&](const platform::Acknowledge& acknowledge) {
            for (uint32_t step = 1;; ++step) {
                if (!copy_source(source, copy).ok()) ::_exit(2);
                acknowledge(step);
            }
        },
        [&](uint32_t acknowledged) {
            auto n = copy_source(source, copy);
            EXPECT_TRUE(n.ok()) << n.error().message();
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.quorv", "src.quorv-wal", "copy.quorv"}));
            return acknowledged;
        });
    expect_source_pages(copy, 7);
}

// The destination's lock file keeps the copy off only while it names another process that runs;
// a copy in progress (holding the partial copy's lock) keeps it off too, and its file stays.
TEST(VacuumIntoAfterACrash, OnlyALiveLockHolderKeepsTheCopyOff) {
    TempDir dir;
    const std::string source = dir.file("src.quorv"), copy = dir.file("copy.quorv");
    const std::string lock = dir.file("copy.quorv-lock");
    make_source(source, 1);
    for (const std::string& stale : {std::to_string(testing::gone_process_id()), std::string(), std::string("not a pid"),
                                     std::to_string(::getpid())}) {
        put_text(lock, stale);
        auto n = copy_source(source, copy);
        ASSERT_TRUE(n.ok()) << stale << ": " << n.error().message();
        EXPECT_FALSE(std::filesystem::exists(lock)) << stale;
    }

    put_text(lock, std::to_string(::getppid()));
    const std::string before = text_of(copy);
    auto refused = copy_source(source, copy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Database busy: Backup/restore destination is locked");
    EXPECT_EQ(text_of(lock), std::to_string(::getppid()));
    EXPECT_EQ(text_of(copy), before);
    std::filesystem::remove(lock);

    const std::string partial = vacuum_partial_path(copy);
    auto in_progress = open_locked(platform::default_platform(), partial, platform::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(in_progress.ok() && *in_progress);
    put_text(partial, "another copy's pages");
    refused = copy_source(source, copy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Database busy: Backup/restore destination is locked");
    EXPECT_EQ(text_of(partial), "another copy's pages");
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(text_of(copy), before);
}

// A copy that fails while it is written (a full disk, as its first write, half-way or at the
// sync) names the destination and says that nothing of it was left: the partial copy and the lock
// file are gone, and an older copy at the destination, or none, is as it was.
TEST(VacuumIntoAfterACrash, ACopyThatFailsOnAFullDiskSaysNothingWasLeft) {
    const struct {
        platform::FaultOp op;
        uint64_t skip;
        bool older;  // a copy is at the destination already
    } failures[] = {{platform::FaultOp::Write, 0, false}, {platform::FaultOp::Write, kSourcePages / 2, true},
                    {platform::FaultOp::Sync, 0, true}};
    for (const auto& failure : failures) {
        SCOPED_TRACE(std::to_string(failure.skip) + (failure.op == platform::FaultOp::Sync ? " syncs" : " writes"));
        TempDir dir;
        const std::string source = dir.file("src.quorv"), copy = dir.file("copy.quorv");
        make_source(source, 3);
        if (failure.older) {
            ASSERT_TRUE(copy_source(source, copy).ok());
        }
        ASSERT_TRUE(Pager::open(source, 4096, 0, std::nullopt).ok());  // its log replayed, as every open does
        const auto before = testing::entries_of(dir.path());
        platform::FaultPlatform faults;
        faults.fail(failure.op, std::filesystem::path(vacuum_partial_path(copy)).filename().string(), failure.skip,
                    UINT64_MAX, ENOSPC);
        auto refused = copy_source(source, copy, faults);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(),
                  "Cannot VACUUM INTO '" + copy + "': writing the copy failed (I/O error: No space left on device); "
                  "nothing of it was left, and '" + copy + "' is as it was");
        EXPECT_EQ(testing::entries_of(dir.path()), before);
    }
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A destination that is a symbolic link is written through: the copy lands in the link's target
// under the target's log and lock rules, and the link stays a link.
TEST(VacuumIntoALink, TheCopyGoesToTheTargetAndTheLinkStays) {
    TempDir dir, elsewhere;
    const std::string source = dir.file("src.quorv"), link = dir.file("link.quorv");
    const std::string target = elsewhere.file("target.quorv");
    make_source(source, 2);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    // Dangling: the target is made.
    ASSERT_TRUE(copy_source(source, link).ok());
    EXPECT_TRUE(is_symlink(link));
    expect_source_pages(target, 2);
    // Existing: the target is replaced.
    make_source(source, 3);
    ASSERT_TRUE(copy_source(source, link).ok());
    EXPECT_TRUE(is_symlink(link));
    expect_source_pages(target, 3);
    EXPECT_EQ(names_in(elsewhere.path()), (std::set<std::string>{"target.quorv", "target.quorv-wal"}));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.quorv", "src.quorv-wal", "link.quorv"}));

    // The target's log and lock keep the copy off; a log named after the link is nobody's.
    put_text(dir.file("link.quorv-wal"), std::string(100, 'w'));
    std::filesystem::remove(elsewhere.file("target.quorv-wal"));
    ASSERT_TRUE(copy_source(source, link).ok());
    EXPECT_EQ(text_of(dir.file("link.quorv-wal")), std::string(100, 'w'));
    const std::string before = text_of(target);
    {
        auto held = Pager::open(target, 4096, 0, std::nullopt);
        ASSERT_TRUE(held.ok());
        auto refused = copy_source(source, link);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "Database busy: Backup/restore destination is locked");
    }
    put_text(elsewhere.file("target.quorv-wal"), std::string(33, 'w'));
    auto refused = copy_source(source, link);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Database busy: Checkpoint and close the destination WAL before replacing its database.");
    EXPECT_TRUE(is_symlink(link));
    EXPECT_EQ(text_of(target), before);

    // Links put where the copy is built lead nowhere: the copy is refused, and the link and the
    // file it names stay as they were.
    const std::string victim = elsewhere.file("victim.txt"), partial = vacuum_partial_path(target);
    put_text(victim, "not to be emptied");
    std::filesystem::remove(elsewhere.file("target.quorv-wal"));
    for (const std::string& to : {victim, elsewhere.file("gone.txt")}) {
        for (const bool symbolic : {true, false}) {
            if (!symbolic && to != victim) continue;
            SCOPED_TRACE(to + (symbolic ? " symbolic" : " hard"));
            ASSERT_EQ(symbolic ? ::symlink(to.c_str(), partial.c_str()) : ::link(to.c_str(), partial.c_str()), 0);
            const auto before = testing::entries_of(elsewhere.path());
            refused = copy_source(source, link);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message(),
                      "Cannot VACUUM INTO '" + link + "': " + partial + ", where the copy is built, " +
                          (symbolic ? "is a symbolic link" : "has 2 names (hard links)") +
                          "; it was left as it is: move it away");
            EXPECT_EQ(testing::entries_of(elsewhere.path()), before);
            std::filesystem::remove(partial);
        }
    }
    ASSERT_TRUE(copy_source(source, link).ok());
    EXPECT_EQ(text_of(victim), "not to be emptied");

    // A loop of links names no file: refused, and the links stay.
    ASSERT_EQ(::symlink(dir.file("loop_b").c_str(), dir.file("loop_a").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("loop_a").c_str(), dir.file("loop_b").c_str()), 0);
    refused = copy_source(source, dir.file("loop_a"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Io);
    EXPECT_TRUE(is_symlink(dir.file("loop_a")) && is_symlink(dir.file("loop_b")));
}

// The destination's log and lock are never followed elsewhere either: a link or a second name
// there refuses the copy, and neither it nor the file it leads to changes (a short file behind
// the log's name was once taken for an empty log and its name removed; the lock's got the pid).
TEST(VacuumIntoALink, ALinkAtTheDestinationsLogOrLockRefusesTheCopy) {
    for (const char* suffix : {"-wal", "-lock"}) {
        for (const bool symbolic : {true, false}) {
            SCOPED_TRACE(std::string(suffix) + (symbolic ? " symbolic" : " hard"));
            TempDir dir, elsewhere;
            const std::string source = elsewhere.file("src.quorv"), copy = dir.file("copy.quorv");
            const std::string victim = elsewhere.file("short.txt"), at = copy + suffix;
            make_source(source, 10);
            ASSERT_TRUE(copy_source(source, copy).ok());
            put_text(victim, "short text");
            ASSERT_EQ(symbolic ? ::symlink(victim.c_str(), at.c_str()) : ::link(victim.c_str(), at.c_str()), 0);
            const auto before = testing::entries_of(dir.path());
            auto refused = copy_source(source, copy);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message(),
                      at + (symbolic ? " is a symbolic link" : " has 2 names (hard links)") +
                          "; a database's log and lock file must be plain files of its own, so it was left as it "
                          "is: move it away");
            EXPECT_EQ(testing::entries_of(dir.path()), before);
            EXPECT_EQ(text_of(victim), "short text");
        }
    }
}

// A destination with a second name is not replaced: the rename would leave the other name with
// the old file, apart from the copy.
TEST(VacuumIntoALink, ADestinationWithSeveralNamesIsRefused) {
    TempDir dir;
    const std::string source = dir.file("src.quorv"), copy = dir.file("copy.quorv"), other = dir.file("other.quorv");
    make_source(source, 4);
    ASSERT_TRUE(copy_source(source, copy).ok());
    ASSERT_EQ(::link(copy.c_str(), other.c_str()), 0);
    const std::string before = text_of(copy);
    auto refused = copy_source(source, copy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Constraint);
    EXPECT_EQ(refused.error().message(), copy + " has 2 names (hard links); a database file needs exactly one, because "
                                                "its log is named after it: copy the file instead of linking it");
    EXPECT_EQ(text_of(copy), before);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.quorv", "src.quorv-wal", "copy.quorv", "other.quorv"}));
}

// Files of the user's beside the destination are never the copy's: a name that an earlier
// version built its copy under is left alone by a copy that works and by one that is refused, and
// anything found where the copy is built that a stopped copy cannot have left refuses the copy
// and stays as it was.
TEST(VacuumIntoWhereTheCopyIsBuilt, AnythingButAStoppedCopysFileStaysAsItWas) {
    TempDir dir;
    const std::string source = dir.file("src.quorv"), copy = dir.file("backup.quorv"), report = dir.file("report.txt");
    make_source(source, 5);
    put_text(copy + ".vacuum-partial", "my own notes");
    put_text(report + ".vacuum-partial", std::string("QUORVEL") + '\0' + " and more of my notes");
    put_text(report, "a report");
    const auto users = testing::entries_of(dir.path());
    ASSERT_TRUE(copy_source(source, copy).ok());
    auto refused = copy_source(source, report);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "SQL syntax error: Cannot VACUUM INTO '" + report + "': the file exists and is not a QuorvelDB database");
    auto now = testing::entries_of(dir.path());
    EXPECT_EQ(now.size(), users.size() + 1) << "only the copy is new";
    for (const auto& [name, seen] : users) {
        if (name.rfind("src.quorv", 0) != 0) {
            EXPECT_EQ(now[name], seen) << name;
        }
    }
    expect_source_pages(copy, 5);

    const std::string partial = vacuum_partial_path(copy);
    const struct {
        const char* what;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"text", [&] { put_text(partial, "a file of the user's"); }, "holds something other than a copy that a stopped VACUUM INTO left"},
        {"part of a header", [&] { put_text(partial, "QUORVEL"); }, "holds something other than a copy that a stopped VACUUM INTO left"},
        {"folder", [&] { ASSERT_EQ(::mkdir(partial.c_str(), 0755), 0); }, "is a folder"},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(partial.c_str(), 0644), 0); }, "is not a regular file (a pipe, socket or device)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const auto before = testing::entries_of(dir.path());
        refused = copy_source(source, copy);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), EngineError::Kind::Constraint);
        EXPECT_EQ(refused.error().message(), "Cannot VACUUM INTO '" + copy + "': " + partial +
                                                 ", where the copy is built, " + c.reason +
                                                 "; it was left as it is: move it away");
        EXPECT_EQ(testing::entries_of(dir.path()), before);
        std::filesystem::remove(partial);
    }
}

// What a stopped copy leaves where the copy is built (an empty file, or one that begins with a
// database header) is written over by the next copy; a copy refused for another reason first
// leaves it as it was.
TEST(VacuumIntoWhereTheCopyIsBuilt, AStoppedCopysFileIsTakenOverByTheNextCopy) {
    TempDir dir;
    const std::string source = dir.file("src.quorv"), copy = dir.file("copy.quorv");
    const std::string partial = vacuum_partial_path(copy), log = platform::database_log_path(copy);
    make_source(source, 6);
    ASSERT_TRUE(copy_source(source, copy).ok());
    std::vector<uint8_t> begun = testing::read_file(copy);
    begun.resize(4096 + 100);
    for (const auto& left : {std::vector<uint8_t>(), begun}) {
        SCOPED_TRACE(left.size());
        testing::write_file(partial, left);
        put_text(log, std::string(33, 'w'));
        const auto before = testing::entries_of(dir.path());
        auto refused = copy_source(source, copy);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(),
                  "Database busy: Checkpoint and close the destination WAL before replacing its database.");
        EXPECT_EQ(testing::entries_of(dir.path()), before);

        std::filesystem::remove(log);
        auto n = copy_source(source, copy);
        ASSERT_TRUE(n.ok()) << n.error().message();
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.quorv", "src.quorv-wal", "copy.quorv"}));
        expect_source_pages(copy, 6);
    }
}

// Any destination name a database may have: the copy is built under a name of fixed length. A
// name of 250 bytes leaves room for its lock file's, of exactly the system's limit; longer names
// are refused (DatabaseFiles.NamesOfAnyAllowedLengthWork).
TEST(VacuumIntoWhereTheCopyIsBuilt, DestinationNamesUpToTheSystemsLimitWork) {
    for (const size_t length : {245u, 250u}) {
        SCOPED_TRACE(length);
        TempDir dir;
        const std::string source = dir.file("src.quorv"), name = std::string(length - 6, 'n') + ".quorv";
        make_source(source, 8);
        for (int round = 0; round < 2; ++round) {
            auto n = copy_source(source, dir.file(name));
            ASSERT_TRUE(n.ok()) << n.error().message();
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.quorv", "src.quorv-wal", name}));
        }
        expect_source_pages(dir.file(name), 8);
    }
}

// A folder or a pipe at the destination is refused as what it is, and stays.
TEST(VacuumIntoWhereTheCopyIsBuilt, AFolderOrPipeDestinationIsRefusedAsSuch) {
    TempDir dir, source_dir;
    const std::string source = source_dir.file("src.quorv"), folder = dir.file("folder"), pipe = dir.file("pipe");
    make_source(source, 9);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const auto before = testing::entries_of(dir.path());
    const struct {
        std::string destination;
        std::string message;
    } cases[] = {
        {folder, "SQL syntax error: Cannot VACUUM INTO '" + folder + "': it is a folder"},
        {folder + "/", "SQL syntax error: Cannot VACUUM INTO '" + folder + "/': it is a folder"},
        {pipe, "SQL syntax error: Cannot VACUUM INTO '" + pipe + "': it is not a regular file (a pipe, socket or device)"},
    };
    for (const auto& c : cases) {
        auto refused = copy_source(source, c.destination);
        ASSERT_FALSE(refused.ok()) << c.destination;
        EXPECT_EQ(refused.error().message(), c.message);
        EXPECT_EQ(testing::entries_of(dir.path()), before);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
}

}  // namespace
}  // namespace quorvel
