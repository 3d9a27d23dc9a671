// The files beside a database: every database path has its own log and lock and reads no other,
// a file with several names is refused, a refused open leaves every file as it was, and an
// encrypted file opens with its passphrase.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/test_tables_testutil.h"
#include "platform/platform.h"
#include "platform/temp_dir.h"

namespace quorvel {
namespace {

using testing::install_test_tables;
using testing::table_rows;

// Every file in `dir` with its bytes; what a refused open must leave exactly as it found.
std::map<std::string, std::string> snapshot_of_dir(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// The names of the user tables a handle's catalog holds.
std::set<std::string> user_tables_of(const Database& db) {
    std::set<std::string> names;
    auto json = db.schema_json();
    EXPECT_TRUE(json.ok());
    if (!json.ok()) return names;
    for (const auto& table : nlohmann::json::parse(*json)) {
        const std::string name = table["name"].get<std::string>();
        if (name.rfind("__sys_", 0) != 0) names.insert(name);
    }
    return names;
}

Result<Database> open_with_tables(const std::string& path) {
    Result<Database> db = Database::open(path);
    if (db.ok()) install_test_tables(*db);
    return db;
}

Result<uint64_t> checkpoint_of(const Database& db) {
    return db.with_locked_state([](Pager& pager, auto&) { return pager.checkpoint(); });
}

// Files of one stem that differ in extension, or only in its case, were once one log and one
// lock apart from nothing: each now keeps its own table through writes left in the log, writes
// folded in by a checkpoint, all of them open at once, and reopening in either order.
TEST(DatabaseFiles, FilesOfOneStemKeepTheirOwnTables) {
    platform::TempDir dir;
    const std::vector<std::string> names = {"a.db", "a", "a.QUORV", "a.quorv"};
    std::vector<Database> handles;
    for (size_t i = 0; i < names.size(); ++i) {
        Result<Database> db = open_with_tables(dir.file(names[i]));
        ASSERT_TRUE(db.ok()) << names[i] << ": " << db.error().message();
        const std::string table = "t" + std::to_string(i);
        ASSERT_TRUE(db->execute("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO " + table + " VALUES (1, '" + names[i] + "')").ok());
        // Half are folded into their files, half keep their rows in the log only.
        if (i % 2 == 0) ASSERT_TRUE(checkpoint_of(*db).ok());
        handles.push_back(std::move(db).value());
    }
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(std::filesystem::exists(platform::database_log_path(dir.file(names[i])))) << names[i];
        EXPECT_TRUE(std::filesystem::exists(platform::database_lock_path(dir.file(names[i])))) << names[i];
    }
    handles.clear();

    auto check = [&](size_t i, const std::string& second_row) {
        Result<Database> db = open_with_tables(dir.file(names[i]));
        ASSERT_TRUE(db.ok()) << names[i] << ": " << db.error().message();
        const std::string table = "t" + std::to_string(i);
        EXPECT_EQ(user_tables_of(*db), std::set<std::string>{table}) << names[i];
        std::vector<std::string> want = {"1:" + names[i]};
        if (!second_row.empty()) want.push_back(second_row);
        EXPECT_EQ(table_rows(*db, table), want) << names[i];
        if (second_row.empty()) ASSERT_TRUE(db->execute("INSERT INTO " + table + " VALUES (2, 'again')").ok());
    };
    for (size_t i = names.size(); i-- > 0;) check(i, "");
    for (size_t i = 0; i < names.size(); ++i) check(i, "2:again");
    EXPECT_EQ(snapshot_of_dir(dir.path()).size(), 2 * names.size()) << "each file and its log, no lock left";
}

// A log is its own file's only: x.quorv moved away without its log leaves x.quorv-wal behind, and
// an x.db beside it (copied back from a backup, say) neither reads it nor is refused over it.
TEST(DatabaseFiles, ALogBesideAFileOfAnotherNameIsNeverRead) {
    platform::TempDir dir, away;
    const std::string quorv = dir.file("x.quorv"), db = dir.file("x.db"), moved = away.file("x.quorv");
    {
        Result<Database> made = open_with_tables(quorv);
        ASSERT_TRUE(made.ok()) << made.error().message();
        ASSERT_TRUE(made->execute("CREATE TABLE of_quorv (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(checkpoint_of(*made).ok());
        ASSERT_TRUE(made->execute("INSERT INTO of_quorv VALUES (1, 'in the log')").ok());
    }
    {
        Result<Database> made = open_with_tables(db);
        ASSERT_TRUE(made.ok()) << made.error().message();
        ASSERT_TRUE(made->execute("CREATE TABLE of_db (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(made->execute("INSERT INTO of_db VALUES (1, 'mine')").ok());
        ASSERT_TRUE(checkpoint_of(*made).ok());
    }
    std::filesystem::remove(platform::database_log_path(db));  // as a backup holds it: no log
    std::filesystem::rename(quorv, moved);
    const std::string left_log = platform::database_log_path(quorv);
    ASSERT_GT(std::filesystem::file_size(left_log), 32u);
    const std::string log_bytes = snapshot_of_dir(dir.path())["x.quorv-wal"];

    std::vector<std::string> rows = {"1:mine"};
    for (int round = 0; round < 2; ++round) {
        Result<Database> opened = open_with_tables(db);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(user_tables_of(*opened), std::set<std::string>{"of_db"});
        EXPECT_EQ(table_rows(*opened, "of_db"), rows);
        const std::string id = std::to_string(round + 2);
        ASSERT_TRUE(opened->execute("INSERT INTO of_db VALUES (" + id + ", 'more')").ok());
        rows.push_back(id + ":more");
    }
    EXPECT_EQ(snapshot_of_dir(dir.path())["x.quorv-wal"], log_bytes);

    // Moved back, x.quorv finds its log and every row committed through it.
    std::filesystem::rename(moved, quorv);
    Result<Database> back = open_with_tables(quorv);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(user_tables_of(*back), std::set<std::string>{"of_quorv"});
    EXPECT_EQ(table_rows(*back, "of_quorv"), std::vector<std::string>{"1:in the log"});
}

// A backup beside a database of the same stem whose log holds frames: VACUUM INTO is not refused
// over that log, and afterwards each file keeps its own rows through more writes and reopens.
TEST(DatabaseFiles, VacuumIntoBesideADatabaseWithFramesKeepsBothApart) {
    platform::TempDir dir;
    const std::string data = dir.file("data.quorv"), backup = dir.file("data.bak");
    {
        Result<Database> db = open_with_tables(data);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'before')").ok());
        ASSERT_GT(std::filesystem::file_size(platform::database_log_path(data)), 32u);
        for (int round = 0; round < 2; ++round) {
            Result<uint64_t> copied = db->execute("VACUUM INTO '" + backup + "'");
            ASSERT_TRUE(copied.ok()) << copied.error().message();
        }
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2, 'after')").ok());
        Result<Database> copy = open_with_tables(backup);
        ASSERT_TRUE(copy.ok()) << copy.error().message();
        EXPECT_EQ(table_rows(*copy, "t"), std::vector<std::string>{"1:before"});
        ASSERT_TRUE(copy->execute("INSERT INTO t VALUES (3, 'backup only')").ok());
    }
    Result<Database> reopened = open_with_tables(data);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_EQ(table_rows(*reopened, "t"), (std::vector<std::string>{"1:before", "2:after"}));
    Result<Database> copy = open_with_tables(backup);
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    EXPECT_EQ(table_rows(*copy, "t"), (std::vector<std::string>{"1:before", "3:backup only"}));
}

// One file under two names (hard links): a commit through a.quorv lies in a.quorv's log, so the
// other name is refused rather than showing the file without it and later having that log
// replayed over its own commits. The refusal writes nothing, whether a.quorv's handle closed or
// was killed; with one name again everything acknowledged is there.
TEST(DatabaseFiles, AFileWithTwoNamesLosesNoCommit) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "closed");
        platform::TempDir dir;
        const std::string a = dir.file("a.quorv"), b = dir.file("b.quorv");
        // With `die`, the process ends right after the commit, the handle still open.
        auto commit_through_a = [&](bool die) {
            Result<Database> db = open_with_tables(a);
            const bool done = db.ok() && db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok() &&
                              db->execute("INSERT INTO t VALUES (1, 'through a')").ok();
            if (die) ::_exit(done ? 0 : 1);
            return done;
        };
        if (killed) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) commit_through_a(true);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            ASSERT_TRUE(std::filesystem::exists(platform::database_lock_path(a))) << "left as a crash leaves it";
        } else {
            ASSERT_TRUE(commit_through_a(false));
        }
        ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
        const auto before = snapshot_of_dir(dir.path());
        for (const std::string& name : {b, a}) {
            Result<Database> refused = Database::open(name);
            ASSERT_FALSE(refused.ok()) << name;
            EXPECT_EQ(refused.error().kind(), EngineError::Kind::Constraint);
            EXPECT_EQ(refused.error().message(),
                      name + " has 2 names (hard links); a database file needs exactly one, because its log is "
                             "named after it: copy the file instead of linking it");
            EXPECT_EQ(snapshot_of_dir(dir.path()), before) << name;
        }
        ASSERT_EQ(::unlink(b.c_str()), 0);
        Result<Database> db = open_with_tables(a);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(table_rows(*db, "t"), std::vector<std::string>{"1:through a"});
    }
}

// An open refused for any reason leaves the files of a database another handle holds alone: its
// lock file (which a shared name once let the refused open delete) and its log.
TEST(DatabaseFiles, ARefusedOpenLeavesAnotherHandlesLockAndLog) {
    platform::TempDir dir;
    const std::string held = dir.file("notes.quorv");
    Result<Database> holder = open_with_tables(held);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
    ASSERT_TRUE(holder->execute("INSERT INTO t VALUES (1, 'held')").ok());

    std::ofstream(dir.file("notes.db"), std::ios::binary) << std::string(200, 'x');
    std::ofstream(dir.file("notes"), std::ios::binary) << "short";
    std::filesystem::create_symlink(held, dir.file("alias.quorv"));
    const auto before = snapshot_of_dir(dir.path());
    for (const char* name : {"notes.db", "notes", "alias.quorv", "notes.quorv"}) {
        Result<Database> refused = Database::open(dir.file(name));
        EXPECT_FALSE(refused.ok()) << name;
        EXPECT_EQ(snapshot_of_dir(dir.path()), before) << name;
    }
    EXPECT_EQ(table_rows(*holder, "t"), std::vector<std::string>{"1:held"});
    EXPECT_TRUE(holder->execute("INSERT INTO t VALUES (2, 'still writes')").ok());
}

DatabaseConfig with_passphrase(const std::string& passphrase) {
    DatabaseConfig config;
    config.passphrase = passphrase;
    return config;
}

// An encrypted file opens with its passphrase through the handle's options; a wrong one, none, or
// one given for a plain file is refused before anything is written: the file, its log and a lock
// file left by a dead process keep every byte.
TEST(DatabaseFiles, AnEncryptedFileOpensWithItsPassphraseOnly) {
    platform::TempDir dir;
    const std::string path = dir.file("secret.db"), plain = dir.file("plain.quorv");
    {
        Result<Database> made = Database::open_with_config(path, with_passphrase("right one"));
        ASSERT_TRUE(made.ok()) << made.error().message();
        install_test_tables(*made);
        ASSERT_TRUE(made->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(made->execute("INSERT INTO t VALUES (1, 'hidden text')").ok());
        EXPECT_FALSE(made->config().passphrase) << "not kept once the key is made";
    }
    { ASSERT_TRUE(Database::open(plain).ok()); }
    // The log holds the row (no checkpoint ran), sealed like every page.
    const std::string log_text = snapshot_of_dir(dir.path())["secret.db-wal"];
    ASSERT_GT(log_text.size(), 32u);
    EXPECT_EQ(log_text.find("hidden text"), std::string::npos);
    std::ofstream(platform::database_lock_path(path)) << "999999999";
    const auto before = snapshot_of_dir(dir.path());

    struct Refusal {
        std::string path;
        std::optional<std::string> passphrase;
        EngineError::Kind kind;
        std::string message;
    };
    const Refusal refusals[] = {
        {path, std::string("wrong one"), EngineError::Kind::DecryptionFailed, "Wrong passphrase for " + path},
        {path, std::string("right one "), EngineError::Kind::DecryptionFailed, "Wrong passphrase for " + path},
        {path, std::nullopt, EngineError::Kind::EncryptionKeyRequired,
         "Database is encrypted: encryption key required to open"},
        {plain, std::string("right one"), EngineError::Kind::Constraint,
         plain + " is not encrypted: open it without a passphrase"},
    };
    for (const Refusal& r : refusals) {
        DatabaseConfig config;
        config.passphrase = r.passphrase;
        Result<Database> db = Database::open_with_config(r.path, config);
        ASSERT_FALSE(db.ok()) << r.message;
        EXPECT_EQ(db.error().kind(), r.kind) << r.message;
        EXPECT_EQ(db.error().message(), r.message);
        EXPECT_EQ(snapshot_of_dir(dir.path()), before) << r.message;
    }

    // Encryption seals 4096-byte pages only; another page size is refused before the file or its
    // log is read, and a new file is not made.
    for (const std::string& target : {path, dir.file("new.db")}) {
        DatabaseConfig config = with_passphrase("right one");
        config.page_size = 2048;
        Result<Database> refused = Database::open_with_config(target, config);
        ASSERT_FALSE(refused.ok()) << target;
        EXPECT_EQ(refused.error().kind(), EngineError::Kind::Constraint);
        EXPECT_EQ(refused.error().message(), "An encrypted database uses 4096-byte pages; 2048 was asked for");
        EXPECT_EQ(snapshot_of_dir(dir.path()), before) << target;
    }

    Result<Database> db = Database::open_with_config(path, with_passphrase("right one"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    install_test_tables(*db);
    EXPECT_EQ(table_rows(*db, "t"), std::vector<std::string>{"1:hidden text"});
    ASSERT_TRUE(checkpoint_of(*db).ok());
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2, 'more')").ok());
    EXPECT_EQ(table_rows(*db, "t"), (std::vector<std::string>{"1:hidden text", "2:more"}));
}

}  // namespace
}  // namespace quorvel
