// The files beside a database: every database path has its own log and lock and reads no other,
// a file with several names is refused, a refused open leaves every file as it was, an encrypted
// file opens with its passphrase, a closed database is whole in its file, and a log is replayed
// only into the file it was written for.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "pager/log_place.h"
#include "pager/wal/wal.h"
#include "database/test_tables_testutil.h"
#include "pager/database_files_testutil.h"
#include "platform/crash_harness.h"
#include "platform/fault_platform.h"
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
        // The row stays in the log: its writer dies without closing (a close would fold it in).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Result<Database> made = open_with_tables(quorv);
            const bool done = made.ok() &&
                              made->execute("CREATE TABLE of_quorv (id INTEGER PRIMARY KEY, v TEXT)").ok() &&
                              checkpoint_of(*made).ok() &&
                              made->execute("INSERT INTO of_quorv VALUES (1, 'in the log')").ok();
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
    // The close folded the row into the file, sealed like every page.
    const std::string file_text = snapshot_of_dir(dir.path())["secret.db"];
    ASSERT_GT(file_text.size(), 4096u);
    EXPECT_EQ(file_text.find("hidden text"), std::string::npos);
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

// ---- closing, and the log a file is opened with ---------------------------------------------

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_sql(const Database& db, const std::string& sql) {
    Result<uint64_t> done = db.execute(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
}

// The answer of a query as "a|b" lines, or the error's message.
std::vector<std::string> answer(const Database& db, const std::string& sql) {
    Result<std::vector<Row>> rows = db.query(sql);
    if (!rows.ok()) return {rows.error().message()};
    std::vector<std::string> out;
    for (const Row& row : *rows) {
        std::string line;
        for (size_t i = 0; i < row.values.size(); ++i) line += (i ? "|" : "") + display_value(row.values[i]);
        out.push_back(line);
    }
    return out;
}

// Runs `statements` against the database at `path` in a child process that is then killed with
// SIGKILL, its handle still open: every statement was acknowledged, nothing was closed.
void run_then_killed(const std::string& path, const std::vector<std::string>& statements) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Result<Database> db = Database::open(path);
        if (!db.ok()) ::_exit(2);
        for (const std::string& sql : statements) {
            if (!db->execute(sql).ok()) ::_exit(3);
        }
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

void make_database(const std::string& path, const std::vector<std::string>& statements) {
    Result<Database> db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    for (const std::string& sql : statements) run_sql(*db, sql);
}

// After a normal close the database file alone holds every commit: copied without its log it
// opens with all of them, however they were written, and the log is left empty. A transaction
// still open at the close is rolled back first.
TEST(DatabaseFiles, AClosedDatabaseIsWholeInItsOwnFile) {
    const std::string wide(900, 'w');
    struct Case {
        const char* name;
        uint64_t cache_pages;
        std::vector<std::string> statements;
        std::string count;
    };
    std::vector<std::string> commits = {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"};
    for (int i = 1; i <= 60; ++i) commits.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ", '" + wide + "')");
    std::vector<std::string> large = {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "BEGIN"};
    for (int i = 1; i <= 400; ++i) large.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ", '" + wide + "')");
    large.push_back("COMMIT");
    std::vector<std::string> left_open = commits;
    left_open.insert(left_open.end(), {"BEGIN", "INSERT INTO t VALUES (1000, 'never committed')"});
    const Case cases[] = {
        {"one commit per row", 1024, commits, "60"},
        {"a transaction larger than the cache", 16, large, "400"},
        {"a transaction open at the close", 1024, left_open, "60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TempDir dir, elsewhere;
        const std::string path = dir.file("shop.quorv");
        {
            DatabaseConfig config;
            config.cache_pages = c.cache_pages;
            Result<Database> db = Database::open_with_config(path, config);
            ASSERT_TRUE(db.ok()) << db.error().message();
            for (const std::string& sql : c.statements) run_sql(*db, sql);
            { Database copy = *db; }  // only the last copy's release closes it
            ASSERT_GT(std::filesystem::file_size(platform::database_log_path(path)), 32u);
        }
        EXPECT_EQ(std::filesystem::file_size(platform::database_log_path(path)), 32u) << "left empty";
        EXPECT_FALSE(std::filesystem::exists(platform::database_lock_path(path)));
        std::filesystem::copy_file(path, elsewhere.file("shop.quorv"));
        Result<Database> copy = Database::open(elsewhere.file("shop.quorv"));
        ASSERT_TRUE(copy.ok()) << copy.error().message();
        EXPECT_EQ(answer(*copy, "SELECT COUNT(*), MAX(id) FROM t"), std::vector<std::string>{c.count + "|" + c.count});
    }
}

// A close whose checkpoint fails loses nothing: the log stays as a crash leaves it, and the next
// open replays it.
TEST(DatabaseFiles, ACloseThatCannotCheckpointKeepsItsLog) {
    for (const platform::FaultOp op : {platform::FaultOp::Write, platform::FaultOp::Sync}) {
        platform::TempDir dir;
        const std::string path = dir.file("shop.quorv");
        make_database(path, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        platform::FaultPlatform faults;
        {
            Result<Database> db = Database::open(path, faults);
            ASSERT_TRUE(db.ok()) << db.error().message();
            for (int i = 1; i <= 5; ++i) run_sql(*db, "INSERT INTO t VALUES (" + std::to_string(i) + ", 'kept')");
            faults.fail(op, "shop.quorv");
        }
        EXPECT_GT(faults.count(op, "shop.quorv"), 0u) << "the close tried";
        EXPECT_GT(std::filesystem::file_size(platform::database_log_path(path)), 32u);
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"5"});
    }
}

// A log is replayed only into the file it was written for. A log that continues its file (a
// writer killed right after its commits) is replayed; one written for another file (a backup,
// compacted by VACUUM INTO after a DROP, copied over the database) or for a state the file has
// left behind (the file moved away, written and closed there, moved back) is set aside whole
// under NAME-wal.unmatched, the file opened as it stands.
TEST(DatabaseFiles, ALogIsReplayedOnlyIntoTheFileItWasWrittenFor) {
    struct Case {
        const char* name;
        bool backup_over;             // else: the file moved away and written there
        bool writer_killed;           // else: it closed normally
        std::vector<std::string> away;  // statements run while the file was moved away
        std::vector<std::string> tables;
        bool set_aside;
    };
    const Case cases[] = {
        {"killed writer, its own file", false, true, {}, {"a", "b", "late"}, false},
        {"backup over a closed database", true, false, {}, {"a"}, false},
        {"backup over a killed writer's database", true, true, {}, {"a"}, true},
        {"moved away for one commit", false, true, {"CREATE TABLE u (id INTEGER PRIMARY KEY)"}, {"a", "b", "u"}, true},
        {"moved away for three commits", false, true,
         {"CREATE TABLE u (id INTEGER PRIMARY KEY)", "INSERT INTO u VALUES (1)", "INSERT INTO u VALUES (2)"},
         {"a", "b", "u"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TempDir dir, away;
        const std::string path = dir.file("live.quorv"), backup = dir.file("backup.quorv");
        const std::string log = platform::database_log_path(path), aside = log + ".unmatched";
        make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO a VALUES (1, 'one')",
                             "CREATE TABLE b (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO b VALUES (1, 'two')"});
        if (c.backup_over) {
            make_database(path, {"DROP TABLE b", "VACUUM INTO '" + backup + "'", "CREATE TABLE b (id INTEGER)"});
        }
        const std::vector<std::string> late = {"CREATE TABLE late (id INTEGER PRIMARY KEY)", "INSERT INTO late VALUES (1)",
                                               "INSERT INTO late VALUES (2)"};
        if (c.writer_killed) {
            run_then_killed(path, late);
        } else {
            make_database(path, late);
        }
        if (c.backup_over) {
            std::filesystem::copy_file(backup, path, std::filesystem::copy_options::overwrite_existing);
        } else if (!c.away.empty()) {
            std::filesystem::rename(path, away.file("live.quorv"));
            make_database(away.file("live.quorv"), c.away);
            std::filesystem::rename(away.file("live.quorv"), path);
        }
        const std::string file_before = file_bytes(path), log_before = file_bytes(log);
        {
            Result<Database> db = Database::open(path);
            ASSERT_TRUE(db.ok()) << db.error().message();
            EXPECT_EQ(std::set<std::string>(c.tables.begin(), c.tables.end()), user_tables_of(*db));
            EXPECT_EQ(answer(*db, "SELECT * FROM a"), std::vector<std::string>{"1|one"});
            if (c.tables.back() == "late") {
                EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM late"), std::vector<std::string>{"2"});
            }
            const std::optional<std::string> moved = db->set_aside_log();
            EXPECT_EQ(moved, c.set_aside ? std::optional<std::string>(aside) : std::nullopt);
            if (c.set_aside) {
                EXPECT_TRUE(file_bytes(path) == file_before) << "the file opens as it stands";
                EXPECT_TRUE(file_bytes(aside) == log_before) << "the log is kept whole";
                EXPECT_EQ(std::filesystem::file_size(log), 32u) << "a new log is begun";
            }
        }
        EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
        // Opened again, nothing more is set aside and nothing has changed.
        Result<Database> again = Database::open(path);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(std::set<std::string>(c.tables.begin(), c.tables.end()), user_tables_of(*again));
        EXPECT_FALSE(std::filesystem::exists(aside + "-2"));
    }
}

// Another database's log of another page size is set aside like any other foreign log, not taken
// for a damaged log of this one.
TEST(DatabaseFiles, AForeignLogOfAnotherPageSizeIsSetAside) {
    platform::TempDir dir;
    const std::string path = dir.file("live.quorv"), log = platform::database_log_path(path);
    make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
    {
        DatabaseConfig config;
        config.page_size = 8192;
        Result<Database> other = Database::open_with_config(dir.file("other.quorv"), config);
        ASSERT_TRUE(other.ok()) << other.error().message();
        ASSERT_TRUE(other->execute("CREATE TABLE b (id INTEGER PRIMARY KEY)").ok());
        std::filesystem::copy_file(platform::database_log_path(dir.file("other.quorv")), log,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const std::string foreign = file_bytes(log);
    Result<Database> db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(user_tables_of(*db), std::set<std::string>{"a"});
    EXPECT_EQ(db->set_aside_log(), std::optional<std::string>(log + ".unmatched"));
    EXPECT_TRUE(file_bytes(log + ".unmatched") == foreign);
}

// A log that does not fit its file and whose every set-aside name is taken refuses the open with
// a message naming it and what to do; neither file changes, and nothing at those names (a dangling
// link among them) is replaced.
TEST(DatabaseFiles, ALogThatCannotBeSetAsideRefusesTheOpenNamingIt) {
    platform::TempDir dir;
    const std::string path = dir.file("live.quorv");
    const std::string other = dir.file("other.quorv"), log = platform::database_log_path(path);
    make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
    make_database(other, {"CREATE TABLE b (id INTEGER PRIMARY KEY)"});
    run_then_killed(path, {"INSERT INTO a VALUES (1)"});
    std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(platform::database_lock_path(path));  // the killed writer's, taken over by any open
    std::filesystem::create_symlink(dir.file("nowhere"), log + ".unmatched");
    for (int n = 2; n < 1000; ++n) std::ofstream(log + ".unmatched-" + std::to_string(n)) << "taken";
    const auto before = testing::entries_of(dir.path());
    Result<Database> refused = Database::open(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "The log " + log + " was written for another database file or another state of this one, and it "
                                 "could not be set aside (I/O error: File exists): move it elsewhere, then "
                                 "open the database again");
    EXPECT_EQ(testing::entries_of(dir.path()), before);
    std::filesystem::remove(log + ".unmatched-500");
    Result<Database> opened = Database::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->set_aside_log(), std::optional<std::string>(log + ".unmatched-500"));
    EXPECT_TRUE(std::filesystem::is_symlink(log + ".unmatched")) << "the dangling link is left as it was";
    EXPECT_EQ(user_tables_of(*opened), std::set<std::string>{"b"});
}

// An open that sets a log aside and then cannot begin a new one (a full disk) says where the log
// went in its failure: no later open would, since the log is no longer where they look. Once there
// is room, the database opens as its file stands and the log set aside is kept whole.
TEST(DatabaseFiles, AnOpenThatFailsAfterSettingALogAsideSaysWhereItWent) {
    platform::TempDir dir;
    const std::string path = dir.file("live.quorv"), log = platform::database_log_path(path);
    make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
    make_database(dir.file("other.quorv"), {"CREATE TABLE b (id INTEGER PRIMARY KEY)"});
    run_then_killed(path, {"INSERT INTO a VALUES (1)"});
    std::filesystem::copy_file(dir.file("other.quorv"), path, std::filesystem::copy_options::overwrite_existing);
    const std::string foreign = file_bytes(log);
    platform::FaultPlatform faults;
    faults.fail(platform::FaultOp::Write, "live.quorv-wal", 0, UINT64_MAX, ENOSPC);
    Result<Database> refused = Database::open(path, faults);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "I/O error: No space left on device; the log " + log +
                  " was written for another database file or another state of this one, and it was set aside as " +
                  log + ".unmatched first, bytes unchanged");
    EXPECT_TRUE(file_bytes(log + ".unmatched") == foreign);
    faults.clear_faults();
    Result<Database> db = Database::open(path, faults);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_FALSE(db->set_aside_log().has_value()) << "the log beside it now is the empty one the failed open made";
    EXPECT_EQ(user_tables_of(*db), std::set<std::string>{"b"});
    EXPECT_TRUE(file_bytes(log + ".unmatched") == foreign);
}

// Names of any length a database may have: a log beside a name too long for "-wal.unmatched" is
// set aside under the start of its own name, cut at a whole character to fit, and a name whose
// lock file would not fit is refused by VACUUM INTO and by an open alike, in words about its
// length.
TEST(DatabaseFiles, NamesOfAnyAllowedLengthWork) {
    std::string accented = "a";
    while (accented.size() < 243) accented += "\xC3\xA9";  // "é", two bytes: a cut falls inside one
    std::set<std::string> asides;
    for (const std::string& name : {std::string(236, 'n') + ".quorv", std::string(243, 'n') + ".quorv",
                                    std::string(244, 'n') + ".quorv", std::string(243, 'n') + "x.quorv",
                                    accented + ".quorv"}) {
        SCOPED_TRACE(name.size());
        platform::TempDir dir;
        const std::string path = dir.file(name);
        const std::string log = platform::database_log_path(path);
        make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
        make_database(dir.file("other.quorv"), {"CREATE TABLE b (id INTEGER PRIMARY KEY)"});
        run_then_killed(path, {"INSERT INTO a VALUES (1)"});
        std::filesystem::copy_file(dir.file("other.quorv"), path, std::filesystem::copy_options::overwrite_existing);
        const std::string foreign = file_bytes(log);
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->set_aside_log().has_value());
        const std::string aside = *db->set_aside_log();
        const std::string aside_name = platform::file_name_of(aside), log_name = platform::file_name_of(log);
        EXPECT_EQ(platform::folder_of(aside), dir.path());
        EXPECT_LE(aside_name.size(), 255u);
        EXPECT_GE(aside_name.size(), 250u) << "as much of the name as fits";
        EXPECT_EQ(aside_name.substr(aside_name.size() - 10), ".unmatched");
        const size_t kept = aside_name.find('~');
        ASSERT_NE(kept, std::string::npos);
        EXPECT_EQ(aside_name.substr(0, kept), log_name.substr(0, kept)) << "it begins with the database's name";
        EXPECT_NE(static_cast<uint8_t>(log_name[kept]) & 0xC0, 0x80) << "cut at a whole character";
        EXPECT_TRUE(asides.insert(aside_name).second) << "names alike at the start stay apart";
        EXPECT_TRUE(file_bytes(aside) == foreign);
        EXPECT_EQ(user_tables_of(*db), std::set<std::string>{"b"});
    }
    platform::TempDir dir;
    make_database(dir.file("src.quorv"), {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
    Result<Database> src = Database::open(dir.file("src.quorv"));
    ASSERT_TRUE(src.ok()) << src.error().message();
    for (const size_t length : {size_t{251}, size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 6, 'v') + ".quorv";
        const std::string why = fmt::format("its name is {} bytes long, and a database's name may have at most 250 "
                                            "bytes: its lock file adds 5 to it, and no name may be longer than 255 "
                                            "bytes",
                                            length);
        const auto before = testing::entries_of(dir.path());
        Result<uint64_t> copied = src->execute("VACUUM INTO '" + dir.file(name) + "'");
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error().message(), "Cannot VACUUM INTO '" + dir.file(name) + "': " + why);
        EXPECT_EQ(testing::entries_of(dir.path()), before) << "nothing made";
        Result<Database> opened = Database::open(dir.file(name));
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), "Cannot open " + dir.file(name) + ": " + why);
        EXPECT_EQ(testing::entries_of(dir.path()), before) << "nothing made";
    }
}

// An open given something that is not a database file it may use says what it was given, naming
// it, and makes nothing beside it.
TEST(DatabaseFiles, AnOpenSaysWhatIsWrongWithWhatItWasGiven) {
    platform::TempDir dir;
    const std::string pipe = dir.file("pipe.quorv"), folder = dir.file("folder.quorv"), denied = dir.file("denied.quorv");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    make_database(denied, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
    platform::FaultPlatform faults;
    // Permission bits do not stop every user (root); the system's refusal is what the open meets.
    faults.fail(platform::FaultOp::Open, "denied.quorv", 0, UINT64_MAX, EACCES);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {pipe, "Cannot open " + pipe + ": it is not a regular file (a pipe, socket or device), not a database file"},
        {folder, "Cannot open " + folder + ": it is a folder, not a database file"},
        {denied, "Cannot open " + denied + ": this program may not read and write it (I/O error: Permission denied)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto before = testing::entries_of(dir.path());
        Result<Database> db = Database::open(c.path, faults);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().message(), c.message);
        EXPECT_EQ(testing::entries_of(dir.path()), before);
    }
}

// A file written before files carried an identity is matched to its log by the commit sequence
// alone: its own log is still replayed after a crash, and a log whose commits do not follow the
// file's is still set aside.
TEST(DatabaseFiles, AFileWithoutIdentityIsMatchedByItsCommitSequence) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "its own log" : "a log the file has moved past");
        platform::TempDir dir, away;
        const std::string path = dir.file("old.quorv");
        make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)", "INSERT INTO a VALUES (1)"});
        {
            // The identity lies outside the header's checksum: zeroing it leaves a valid old file.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(kFileIdentityOffset);
            f.write(std::string(kFileIdentityBytes, '\0').data(), kFileIdentityBytes);
        }
        run_then_killed(path, {"INSERT INTO a VALUES (2)", "INSERT INTO a VALUES (3)"});
        if (!own) {
            std::filesystem::rename(path, away.file("old.quorv"));
            make_database(away.file("old.quorv"), {"CREATE TABLE u (id INTEGER PRIMARY KEY)"});
            std::filesystem::rename(away.file("old.quorv"), path);
        }
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM a"), std::vector<std::string>{own ? "3" : "1"});
        EXPECT_EQ(std::filesystem::exists(platform::database_log_path(path) + ".unmatched"), !own);
    }
}

// A log names the exact state of the file it continues, not only its commit count: copies of one
// database written apart, a killed writer's log beside the other copy or beside a byte-identical
// copy restored over its file, are set aside and the file opens as it stands.
TEST(DatabaseFiles, ALogIsNeverAppliedToACopyAtTheSameCommitCount) {
    enum class Put { OtherCopyOverFile, LogsSwapped, BackupRestored };
    const struct {
        const char* name;
        Put put;
    } cases[] = {
        {"the other copy copied over a killed writer's file", Put::OtherCopyOverFile},
        {"two killed writers' logs swapped", Put::LogsSwapped},
        {"a byte-identical copy restored over a killed writer's file", Put::BackupRestored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TempDir dir;
        const std::string a = dir.file("a.quorv"), b = dir.file("b.quorv");
        const std::string log_a = platform::database_log_path(a), log_b = platform::database_log_path(b);
        make_database(a, {"CREATE TABLE base (id INTEGER PRIMARY KEY)"});
        std::filesystem::copy_file(a, b);
        if (c.put != Put::BackupRestored) {
            make_database(a, {"CREATE TABLE only_a (id INTEGER PRIMARY KEY)"});
            make_database(b, {"CREATE TABLE only_b (id INTEGER PRIMARY KEY)"});
        }
        run_then_killed(a, {"CREATE TABLE late_a (id INTEGER PRIMARY KEY)"});
        if (c.put == Put::LogsSwapped) run_then_killed(b, {"CREATE TABLE late_b (id INTEGER PRIMARY KEY)"});
        if (c.put == Put::LogsSwapped) {
            std::filesystem::rename(log_a, dir.file("swap"));
            std::filesystem::rename(log_b, log_a);
            std::filesystem::rename(dir.file("swap"), log_b);
        } else {
            std::filesystem::copy_file(b, a, std::filesystem::copy_options::overwrite_existing);
        }
        const std::string file_a = file_bytes(a), foreign = file_bytes(log_a);
        Result<Database> db = Database::open(a);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(db->set_aside_log(), std::optional<std::string>(log_a + ".unmatched"));
        EXPECT_TRUE(file_bytes(log_a + ".unmatched") == foreign);
        if (c.put == Put::LogsSwapped) {
            // Each file's own log stands beside the other file, which it does not continue: each
            // open takes its own back (the other's log was set aside first), and nothing else.
            EXPECT_EQ(user_tables_of(*db), (std::set<std::string>{"base", "only_a", "late_a"}));
            ASSERT_TRUE(db->with_locked_state([](Pager& p, auto&) { return p.found_log(); }).has_value());
            db = Result<Database>(EngineError::internal("closed"));
            Result<Database> other = Database::open(b);
            ASSERT_TRUE(other.ok()) << other.error().message();
            EXPECT_FALSE(other->set_aside_log().has_value());
            EXPECT_EQ(user_tables_of(*other), (std::set<std::string>{"base", "only_b", "late_b"}));
            continue;
        }
        EXPECT_TRUE(file_bytes(a) == file_a) << "the file opens as it stands";
        const std::set<std::string> expected = c.put == Put::OtherCopyOverFile ? std::set<std::string>{"base", "only_b"}
                                                                              : std::set<std::string>{"base"};
        EXPECT_EQ(user_tables_of(*db), expected);
    }
}

// A file without identity (made before files had one) never takes a log whose images of page 1
// carry one, even when the commit count and the writer mark agree.
TEST(DatabaseFiles, AFileWithoutIdentityNeverTakesALogWithOne) {
    platform::TempDir dir, away;
    const std::string path = dir.file("old.quorv"), log = platform::database_log_path(path);
    make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
    run_then_killed(path, {"INSERT INTO a VALUES (1)"});
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(kFileIdentityOffset);
        f.write(std::string(kFileIdentityBytes, '\0').data(), kFileIdentityBytes);
    }
    Result<Database> db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(db->set_aside_log(), std::optional<std::string>(log + ".unmatched"));
    EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM a"), std::vector<std::string>{"0"});
}

// A log written by an earlier version, which did not put its writer mark into the file before the
// log's first frame, is still replayed into the file it continues.
TEST(DatabaseFiles, ALogOfAnEarlierVersionStillReplays) {
    platform::TempDir dir;
    const std::string path = dir.file("old.quorv"), log = platform::database_log_path(path);
    make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
    const std::string closed_file = file_bytes(path);
    run_then_killed(path, {"INSERT INTO a VALUES (1)", "INSERT INTO a VALUES (2)"});
    // As the earlier version left them: the file unmarked, the log with that version's salts.
    const std::string log_bytes = file_bytes(log);
    std::vector<uint8_t> old_log(log_bytes.begin(), log_bytes.end());
    const uint32_t salts[2] = {kWalUnmarkedSalt1, kWalUnmarkedSalt2};
    auto put_u32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) old_log[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    WalHeader header = *WalHeader::parse(old_log);
    header.salt1 = salts[0];
    header.salt2 = salts[1];
    header.crc32 = header.compute_crc();
    const auto header_bytes = header.to_bytes();
    std::copy(header_bytes.begin(), header_bytes.end(), old_log.begin());
    const size_t frame = kWalFrameHeaderSize + 4096;
    for (size_t at = kWalHeaderSize; at + frame <= old_log.size(); at += frame) {
        put_u32(at + 12, salts[0]);
        put_u32(at + 16, salts[1]);
        WalFrameHeader fh = WalFrameHeader::decode(&old_log[at]);
        put_u32(at + 20, fh.compute_crc(std::span<const uint8_t>(old_log).subspan(at + kWalFrameHeaderSize, 4096)));
    }
    testing::write_file(log, old_log);
    testing::write_file(path, std::vector<uint8_t>(closed_file.begin(), closed_file.end()));
    Result<Database> db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_FALSE(db->set_aside_log().has_value());
    EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM a"), std::vector<std::string>{"2"});
}

// The file and log that an earlier version leaves when it is killed after three commits (rows 2,
// 3 and 4, each its own) into a database of 512-byte pages it had closed holding row 1.
std::vector<uint8_t> earlier_version_fixture(const std::string& name) {
    return testing::read_file(std::string(QUORVEL_TEST_DATA_DIR) + "/files/" + name);
}

// `log` (frames of 512-byte pages) with the header `header`, its frames carrying its salts: what an
// earlier version writes into a log it finds, keeping that log's salts for its own frames.
void with_log_header(std::vector<uint8_t>& log, const WalHeader& header) {
    const auto bytes = header.to_bytes();
    std::copy(bytes.begin(), bytes.end(), log.begin());
    const size_t frame = kWalFrameHeaderSize + 512;
    for (size_t at = kWalHeaderSize; at + frame <= log.size(); at += frame) {
        WalFrameHeader f = WalFrameHeader::decode(&log[at]);
        f.salt1 = header.salt1;
        f.salt2 = header.salt2;
        f.crc32 = f.compute_crc(std::span<const uint8_t>(log).subspan(at + kWalFrameHeaderSize, 512));
        f.encode(&log[at]);
    }
}

// An earlier version's log is replayed by its own rule, as that version left it, and when that
// version wrote its frames into a log this version had left beside the file: it keeps the salts
// of the log it finds for its frames and puts no writer mark into the file, so such a log must
// not claim a marked start.
TEST(DatabaseFiles, AnEarlierVersionsLogIsReplayedAfterItsWriterWasKilled) {
    for (const bool log_left_here : {false, true}) {
        SCOPED_TRACE(log_left_here ? "into a log this version left" : "as that version left it");
        platform::TempDir dir;
        const std::string path = dir.file("old.quorv"), log = platform::database_log_path(path);
        testing::write_file(path, earlier_version_fixture("earlier_version.quorv"));
        std::vector<uint8_t> old_log = earlier_version_fixture("earlier_version.quorv-wal");
        const size_t frame = kWalFrameHeaderSize + 512;
        ASSERT_EQ((old_log.size() - kWalHeaderSize) % frame, 0u);
        if (log_left_here) {
            {
                Result<Database> db = Database::open(path);
                ASSERT_TRUE(db.ok()) << db.error().message();
                EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"1"});
                ASSERT_TRUE(db->close().ok());
            }
            const std::vector<uint8_t> left = testing::read_file(log);
            ASSERT_EQ(left.size(), kWalHeaderSize);
            with_log_header(old_log, *WalHeader::parse(left));
        }
        testing::write_file(log, old_log);
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_FALSE(db->set_aside_log().has_value());
        EXPECT_EQ(answer(*db, "SELECT id, v FROM t ORDER BY id"),
                  (std::vector<std::string>{"1|one", "2|two", "3|three", "4|four"}));
    }
}

// The version before this one left its logs with fixed marked salts, and an earlier version
// writing into such a log keeps them without marking the file. Killed before its first checkpoint,
// it leaves commits this version cannot tell from a log over whose file a backup was restored: the
// log is set aside all the same, and the notice says that it continues the file by the earlier
// rule and how an earlier version keeps its commits. A marked log of another file says nothing of
// the kind.
TEST(DatabaseFiles, AMarkedLogAnEarlierVersionWroteIsSetAsideWithWordsOfWhatItMayHold) {
    for (const bool its_own_file : {true, false}) {
        SCOPED_TRACE(its_own_file ? "beside the file it continues" : "beside another file");
        platform::TempDir dir;
        const std::string path = dir.file("old.quorv"), log = platform::database_log_path(path);
        if (its_own_file) {
            testing::write_file(path, earlier_version_fixture("earlier_version.quorv"));
        } else {
            make_database(path, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'one')"});
        }
        std::vector<uint8_t> marked = earlier_version_fixture("earlier_version.quorv-wal");
        WalHeader header = *WalHeader::parse(marked);
        header.salt1 = kWalFirstMarkedSalt1;
        header.salt2 = kWalFirstMarkedSalt2;
        header.crc32 = header.compute_crc();
        with_log_header(marked, header);
        testing::write_file(log, marked);

        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_EQ(db->set_aside_log(), std::optional<std::string>(log + ".unmatched"));
        EXPECT_TRUE(testing::read_file(log + ".unmatched") == marked) << "bytes unchanged";
        EXPECT_EQ(answer(*db, "SELECT id, v FROM t ORDER BY id"), std::vector<std::string>{"1|one"});
        std::string want = "The log beside " + path +
                           " was written for another database file or another state of this one; it was set aside as " +
                           log + ".unmatched, bytes unchanged, and the database opened as its file stands";
        if (its_own_file) {
            want += ". That log continues the file's commits (the next commit count, the same identity) under the "
                    "salts an earlier version marked its logs with, so it may hold commits that a still earlier "
                    "version (one older than the version that marked it) wrote there: to keep them, put it back as "
                    "old.quorv-wal and open the file with such an older version, before anything more is written to "
                    "the file";
        }
        EXPECT_EQ(db->set_aside_notice(path), std::optional<std::string>(want));
    }
}

// Nothing of a program's log is written into a database file that is no longer the one it
// opened: a backup copied over it, or another file moved to its name, while it was held. The
// close says so, naming the log; an automatic checkpoint refuses, and so does every later
// statement; the log keeps the commits and the next open sets it aside.
TEST(DatabaseFiles, NoCheckpointWritesIntoAFileReplacedWhileHeld) {
    enum class How { CopiedOver, MovedOver };
    for (const How how : {How::CopiedOver, How::MovedOver}) {
        for (const bool automatic : {false, true}) {
            SCOPED_TRACE(std::string(how == How::CopiedOver ? "copied over" : "moved over") +
                         (automatic ? ", automatic checkpoint" : ", close"));
            platform::TempDir dir;
            const std::string path = dir.file("shop.quorv"), backup = dir.file("backup.quorv");
            const std::string log = platform::database_log_path(path);
            make_database(path, {"CREATE TABLE a (id INTEGER PRIMARY KEY)"});
            std::filesystem::copy_file(path, backup);
            make_database(backup, {"CREATE TABLE in_backup (id INTEGER PRIMARY KEY)"});
            Result<Database> db = Database::open(path);
            ASSERT_TRUE(db.ok()) << db.error().message();
            run_sql(*db, "INSERT INTO a VALUES (1)");
            if (how == How::CopiedOver) {
                std::filesystem::copy_file(backup, path, std::filesystem::copy_options::overwrite_existing);
            } else {
                std::filesystem::rename(backup, path);
            }
            const std::string replaced = file_bytes(path);
            // A file moved over the name leaves the held one with no name at all: no commit goes
            // on, as for a file moved to another drive and back.
            const std::string why =
                how == How::CopiedOver
                    ? "The database file " + path +
                          " is no longer the one this program opened (another program replaced or changed it while "
                          "it was open), so nothing more is written into it"
                    : "The database file " + path +
                          " was replaced by another file, or moved to another drive and back, while this program "
                          "held it (no name leads to the file it opened any more), so nothing more is written into "
                          "it: its commits since the last checkpoint are in its log " + log + ", and the file now at " +
                          path + " opens with them if it is the one that was moved back (else that open sets the log "
                          "aside)";
            if (automatic) {
                ASSERT_TRUE(db->with_locked_state([](Pager& pager, auto&) {
                                  pager.set_auto_checkpoint_frames(1);
                                  return ok_status();
                              }).ok());
                Result<uint64_t> late = db->execute("INSERT INTO a VALUES (2)");
                if (how == How::CopiedOver) {
                    EXPECT_TRUE(late.ok()) << "the commit is in the log";
                    late = db->execute("INSERT INTO a VALUES (3)");
                }
                ASSERT_FALSE(late.ok());
                EXPECT_EQ(late.error().message(), why);
            }
            Status closed = db->close();
            ASSERT_FALSE(closed.ok());
            EXPECT_EQ(closed.error().message(),
                      how == How::MovedOver
                          ? why
                          : "The log " + log + " was not written into " + path + ": " + why +
                                "; keep shop.quorv-wal with shop.quorv only if that is the file it belongs to, else "
                                "the next open sets the log aside");
            EXPECT_TRUE(file_bytes(path) == replaced) << "nothing written into the file";
            EXPECT_FALSE(std::filesystem::exists(platform::database_lock_path(path)));
            Result<Database> again = Database::open(path);
            ASSERT_TRUE(again.ok()) << again.error().message();
            EXPECT_TRUE(again->set_aside_log().has_value());
            EXPECT_EQ(user_tables_of(*again), (std::set<std::string>{"a", "in_backup"}));
            EXPECT_EQ(answer(*again, "SELECT COUNT(*) FROM a"), std::vector<std::string>{"0"});
        }
    }
}

// A database renamed while a program holds it (the file, its folder, or the target of the link it
// was opened through) stays that program's database: its automatic checkpoints go on writing into
// the held file, its log and lock file follow it to its new name, the close folds the log in, and
// the file opens under its new name with every commit. Nothing is left under the old name, and an
// open of it makes a database of its own.
TEST(DatabaseFiles, ADatabaseRenamedWhileHeldKeepsEveryCommit) {
    enum class Renamed { File, Folder, LinkTarget };
    for (const Renamed how : {Renamed::File, Renamed::Folder, Renamed::LinkTarget}) {
        SCOPED_TRACE(how == Renamed::File ? "file" : how == Renamed::Folder ? "folder" : "link target");
        platform::TempDir root;
        const std::string folder = root.file("d"), moved_folder = root.file("d2");
        std::filesystem::create_directory(folder);
        const std::string path = folder + "/x.quorv";
        std::string opened_as = path, new_path = folder + "/y.quorv";
        if (how == Renamed::Folder) new_path = moved_folder + "/x.quorv";
        if (how == Renamed::LinkTarget) {
            opened_as = root.file("link.quorv");
            std::filesystem::create_symlink(path, opened_as);
        }
        make_database(path, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        const std::string wide(500, 'w');
        {
            Result<Database> db = Database::open(opened_as);
            ASSERT_TRUE(db.ok()) << db.error().message();
            auto checkpoints = [&] {
                return db->with_locked_state([](Pager& pager, auto&) -> Result<uint32_t> {
                    pager.set_auto_checkpoint_frames(6);
                    return pager.wal()->header().checkpoint_sequence;
                });
            };
            for (int id = 1; id <= 20; ++id) run_sql(*db, fmt::format("INSERT INTO t VALUES ({}, '{}')", id, wide));
            if (how == Renamed::Folder) {
                std::filesystem::rename(folder, moved_folder);
            } else {
                std::filesystem::rename(path, new_path);
            }
            const uint32_t before = *checkpoints();
            for (int id = 21; id <= 100; ++id) run_sql(*db, fmt::format("INSERT INTO t VALUES ({}, '{}')", id, wide));
            EXPECT_GT(*checkpoints(), before + 5) << "automatic checkpoints ran after the rename";
            Status closed = db->close();
            EXPECT_TRUE(closed.ok()) << closed.error().message();
        }
        const std::string new_log = platform::database_log_path(new_path);
        const std::string new_lock = platform::database_lock_path(new_path);
        EXPECT_EQ(std::filesystem::file_size(new_log), 32u) << "left empty beside the file";
        EXPECT_FALSE(std::filesystem::exists(new_lock));
        if (how != Renamed::Folder) {
            EXPECT_FALSE(std::filesystem::exists(platform::database_log_path(path)));
            EXPECT_FALSE(std::filesystem::exists(platform::database_lock_path(path)));
        }
        const std::string held = file_bytes(new_path);
        {
            // The file alone holds every commit.
            platform::TempDir elsewhere;
            std::filesystem::copy_file(new_path, elsewhere.file("copy.quorv"));
            Result<Database> copy = Database::open(elsewhere.file("copy.quorv"));
            ASSERT_TRUE(copy.ok()) << copy.error().message();
            EXPECT_EQ(answer(*copy, "SELECT COUNT(*), MAX(id) FROM t"), std::vector<std::string>{"100|100"});
        }
        if (how != Renamed::Folder) {
            Result<Database> old_name = Database::open(opened_as);
            ASSERT_TRUE(old_name.ok()) << old_name.error().message();
            EXPECT_FALSE(old_name->set_aside_log().has_value());
            EXPECT_TRUE(user_tables_of(*old_name).empty()) << "a new database of its own";
        }
        Result<Database> again = Database::open(new_path);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_FALSE(again->set_aside_log().has_value());
        EXPECT_EQ(answer(*again, "SELECT COUNT(*), MAX(id) FROM t"), std::vector<std::string>{"100|100"});
        EXPECT_TRUE(file_bytes(new_path) == held) << "the open changed nothing";
    }
}

// Reads exactly `n` bytes from `fd`; false at the end of the stream (the writer is gone).
bool read_exactly(int fd, void* buf, size_t n) {
    auto* at = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ssize_t got = ::read(fd, at, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// A program killed after the database it holds was renamed (the file, its folder, the target of
// the link it was opened through) loses no acknowledged commit: the renamed file opens with every
// one, also when something stands at the log's new name and the log cannot follow the file (each
// commit is then folded into the file). The child tells the parent of each commit through a pipe,
// and is killed right after its last one, before any checkpoint or close.
TEST(DatabaseFiles, ARenamedDatabaseKeepsEveryAcknowledgedCommitThroughAKill) {
    enum class Renamed { File, Folder, LinkTarget, OntoATakenLogName };
    const struct {
        const char* name;
        Renamed how;
    } cases[] = {{"file", Renamed::File},
                 {"folder", Renamed::Folder},
                 {"link target", Renamed::LinkTarget},
                 {"file, a log standing at the new name", Renamed::OntoATakenLogName}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TempDir root;
        const std::string folder = root.file("d"), moved_folder = root.file("d2");
        std::filesystem::create_directory(folder);
        const std::string path = folder + "/x.quorv";
        std::string opened_as = path, new_path = folder + "/y.quorv";
        if (c.how == Renamed::Folder) new_path = moved_folder + "/x.quorv";
        if (c.how == Renamed::LinkTarget) {
            opened_as = root.file("link.quorv");
            std::filesystem::create_symlink(path, opened_as);
        }
        make_database(path, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        if (c.how == Renamed::OntoATakenLogName) {
            // What a closed database's log is: a header, no frames.
            std::filesystem::copy_file(platform::database_log_path(path), platform::database_log_path(new_path));
        }
        int acks[2], go[2];
        ASSERT_EQ(::pipe(acks), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(acks[0]);
            ::close(go[1]);
            Result<Database> db = Database::open(opened_as);
            if (!db.ok()) ::_exit(2);
            const std::string wide(700, 'w');
            for (uint32_t id = 1; id <= 60; ++id) {
                if (id == 21) {
                    // The rename happens here, between two commits.
                    char ready = 'r';
                    if (::write(acks[1], &ready, 1) != 1 || !read_exactly(go[0], &ready, 1)) ::_exit(3);
                }
                if (!db->execute(fmt::format("INSERT INTO t VALUES ({}, '{}')", id, wide)).ok()) ::_exit(4);
                if (::write(acks[1], &id, sizeof id) != sizeof id) ::_exit(5);
            }
            ::raise(SIGKILL);
            ::_exit(6);
        }
        ::close(acks[1]);
        ::close(go[0]);
        uint32_t acknowledged = 0, id = 0;
        while (acknowledged < 20 && read_exactly(acks[0], &id, sizeof id)) acknowledged = id;
        char ready = 0;
        const bool asked = read_exactly(acks[0], &ready, 1) && ready == 'r';
        if (asked) {
            if (c.how == Renamed::Folder) {
                std::filesystem::rename(folder, moved_folder);
            } else {
                std::filesystem::rename(path, new_path);
            }
            ready = 'g';
            EXPECT_EQ(::write(go[1], &ready, 1), 1);
        }
        while (read_exactly(acks[0], &id, sizeof id)) acknowledged = id;
        ::close(acks[0]);
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        ASSERT_EQ(acknowledged, 60u);

        Result<Database> again = Database::open(new_path);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_FALSE(again->set_aside_log().has_value());
        EXPECT_EQ(answer(*again, "SELECT COUNT(*), MAX(id) FROM t"), std::vector<std::string>{"60|60"});
        if (c.how != Renamed::Folder) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "nothing made at the old name";
            if (c.how != Renamed::OntoATakenLogName) {
                EXPECT_FALSE(std::filesystem::exists(platform::database_log_path(path))) << "the log went along";
            }
        }
    }
}

// A second open of a held file that was renamed is refused naming the holder's lock file only
// where it stands: before the holder's next commit that is under the old name, so the refusal
// names none; the commit brings the lock file along, and the refusal names it.
TEST(DatabaseFiles, ABusyRenamedFileNamesALockFileOnlyWhereItIs) {
    platform::TempDir dir;
    const std::string path = dir.file("x.quorv"), renamed = dir.file("y.quorv");
    make_database(path, {"CREATE TABLE t (id INTEGER PRIMARY KEY)"});
    Result<Database> holder = Database::open(path);
    ASSERT_TRUE(holder.ok()) << holder.error().message();
    std::filesystem::rename(path, renamed);
    Result<Database> second = Database::open(renamed);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), EngineError::Kind::Busy);
    EXPECT_EQ(second.error().text(), "Database file '" + renamed +
                                         "' is locked by another process, which holds it under another name (no "
                                         "lock file stands beside it)");
    // A dead program's lock file standing at the new name is no active one.
    const std::string stale = platform::database_lock_path(renamed);
    {
        const std::string pid = std::to_string(testing::gone_process_id());
        testing::write_file(stale, std::vector<uint8_t>(pid.begin(), pid.end()));
    }
    second = Database::open(renamed);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "Database file '" + renamed +
                                         "' is locked by another process, which holds it under another name (the "
                                         "lock file " + stale + " beside it names no running program)");
    std::filesystem::remove(stale);
    run_sql(*holder, "INSERT INTO t VALUES (1)");
    second = Database::open(renamed);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "Database file '" + renamed + "' is locked by another process (active lockfile: " +
                                         platform::database_lock_path(renamed) + ")");
    EXPECT_FALSE(std::filesystem::exists(platform::database_lock_path(path)));
}

// A log never claims to have begun at a marked file state before its first frame is written: a
// new log, the log a checkpoint or a close leaves, and one cut back to no frames carry the salts
// of logs that did not, because an earlier version writing into such a log keeps its salts and
// puts no mark into the file. A log left with the marked salts by an earlier close gets the
// others at the next open.
TEST(DatabaseFiles, ALogWithoutFramesNeverClaimsAMarkedStart) {
    platform::TempDir dir;
    const std::string path = dir.file("shop.quorv"), log = platform::database_log_path(path);
    enum Start { unmarked, marked, damaged };
    auto salts_of_log = [&] {
        const std::string bytes = file_bytes(log);
        EXPECT_GE(bytes.size(), 32u);
        auto header = WalHeader::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), 32));
        EXPECT_TRUE(header.ok());
        if (!header.ok()) return damaged;
        if (header->began_at_mark()) return marked;
        EXPECT_EQ(std::make_pair(header->salt1, header->salt2), std::make_pair(kWalUnmarkedSalt1, kWalUnmarkedSalt2));
        return unmarked;
    };
    make_database(path, {});
    EXPECT_EQ(salts_of_log(), unmarked) << "a new database's log, after the close";
    {
        DatabaseConfig config;
        config.cache_pages = 16;  // a large transaction spills frames into the log before its commit
        Result<Database> db = Database::open_with_config(path, config);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(salts_of_log(), unmarked) << "no frames yet";
        run_sql(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
        EXPECT_EQ(salts_of_log(), marked) << "with its first frames";
        ASSERT_TRUE(checkpoint_of(*db).ok());
        EXPECT_EQ(salts_of_log(), unmarked) << "after a checkpoint";
        run_sql(*db, "BEGIN");
        for (int id = 1; id <= 600; ++id) run_sql(*db, fmt::format("INSERT INTO t VALUES ({}, '{}')", id, std::string(500, 'v')));
        EXPECT_EQ(salts_of_log(), marked) << "spilled frames";
        run_sql(*db, "ROLLBACK");
        EXPECT_EQ(salts_of_log(), unmarked) << "after a rollback to no frames";
        run_sql(*db, "INSERT INTO t VALUES (1, 'kept')");
        EXPECT_EQ(salts_of_log(), marked);
    }
    EXPECT_EQ(std::filesystem::file_size(log), 32u);
    EXPECT_EQ(salts_of_log(), unmarked) << "after the close";

    // As the previous version's close left it, with the salts it marked its logs with; and as an
    // earlier version's checkpoint leaves a log this version marked: the sequence raised, the
    // salts kept, which no longer claim a marked start.
    const std::string closed = file_bytes(log);
    WalHeader header = *WalHeader::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(closed.data()), 32));
    header.salt1 = kWalFirstMarkedSalt1;
    header.salt2 = kWalFirstMarkedSalt2;
    header.crc32 = header.compute_crc();
    auto bytes = header.to_bytes();
    testing::write_file(log, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(salts_of_log(), marked);
    {
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(salts_of_log(), unmarked) << "at the next open";
        EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"1"});
    }
    header.salt1 = kWalSalt1;
    header.salt2 = kWalSalt2 ^ header.checkpoint_sequence;
    header.crc32 = header.compute_crc();
    EXPECT_TRUE(header.began_at_mark());
    header.checkpoint_sequence += 1;
    header.crc32 = header.compute_crc();
    EXPECT_FALSE(header.began_at_mark());
}

// A close on a full disk reports that the log could not be folded into the file, naming the log
// to keep; the next open replays it. A close that folds it in reports success.
TEST(DatabaseFiles, ACloseSaysWhenItCouldNotFoldTheLogIn) {
    platform::TempDir dir;
    const std::string path = dir.file("shop.quorv"), log = platform::database_log_path(path);
    make_database(path, {"CREATE TABLE t (id INTEGER PRIMARY KEY)"});
    platform::FaultPlatform faults;
    Result<Database> db = Database::open(path, faults);
    ASSERT_TRUE(db.ok()) << db.error().message();
    run_sql(*db, "INSERT INTO t VALUES (1)");
    Database copy = *db;
    faults.fail(platform::FaultOp::Write, "shop.quorv", 0, UINT64_MAX, ENOSPC);
    EXPECT_TRUE(db->close().ok()) << "another copy still holds it";
    Status closed = copy.close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(),
              "The log " + log + " could not be written into " + path +
                  " (I/O error: No space left on device); nothing is lost: keep shop.quorv-wal with shop.quorv, the "
                  "next open replays it");
    faults.clear_faults();
    Result<Database> again = Database::open(path);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(answer(*again, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"1"});
    EXPECT_TRUE(again->close().ok());
    EXPECT_EQ(std::filesystem::file_size(log), 32u);
}

// A writer killed at random moments while it commits, closes (checkpointing its log) and opens
// again, round after round: after every kill each acknowledged row is there, and a log is never set
// aside, wherever in a commit, a checkpoint or an open the kill fell.
TEST(DatabaseFiles, AWriterKilledWhileCommittingOrClosingKeepsEveryAcknowledgedRow) {
    platform::TempDir dir;
    const std::string path = dir.file("crash.quorv");
    const std::string aside = platform::database_log_path(path) + kUnmatchedLogSuffix;
    make_database(path, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    const std::string text(300, 'r');
    const int rounds = platform::crash_rounds(30);
    const int with_progress = platform::run_kill_rounds(
        rounds, 20261214, 80000,
        [&](const platform::Acknowledge& ack) {
            for (;;) {
                Result<Database> db = Database::open(path);
                if (!db.ok()) ::_exit(2);
                Result<std::vector<Row>> last = db->query("SELECT COUNT(*) FROM t");
                if (!last.ok()) ::_exit(3);
                const int64_t next = last->front().values[0].integer_value() + 1;
                for (int64_t id = next; id < next + 4; ++id) {
                    if (!db->execute("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + text + "')").ok()) ::_exit(4);
                    ack(static_cast<uint32_t>(id));
                }
            }
        },
        [&](uint32_t acked) -> uint32_t {
            Result<Database> db = Database::open(path);
            EXPECT_TRUE(db.ok()) << db.error().message();
            if (!db.ok()) return 0;
            Result<std::vector<Row>> counted = db->query("SELECT COUNT(*) FROM t");
            EXPECT_TRUE(counted.ok()) << counted.error().message();
            if (!counted.ok()) return 0;
            const uint32_t rows = static_cast<uint32_t>(counted->front().values[0].integer_value());
            if (rows > 0) {
                EXPECT_EQ(answer(*db, "SELECT MAX(id) FROM t"), std::vector<std::string>{std::to_string(rows)})
                    << "rows 1.. without a gap";
            }
            EXPECT_GE(rows, acked);
            EXPECT_LE(rows, acked + 1);
            EXPECT_FALSE(std::filesystem::exists(aside));
            return rows;
        });
    EXPECT_GT(with_progress, rounds / 4) << "the writer rarely got going; the test proves little";
}

// ---- a held file that moves, and the log that must stay with it ------------------------------

// What a writer in a child process told before it was killed.
struct WriterReport {
    uint32_t acknowledged = 0;          // the highest row id whose commit returned
    std::vector<std::string> refusals;  // the messages of commits that were refused
    std::vector<std::string> notes;     // anything else the writer said
};

// The writer's side: commits rows, and tells the parent of each through a pipe.
class ChildWriter {
public:
    ChildWriter(int fd, const Database& db) : fd_(fd), db_(db) {}
    const Database& db() const { return db_; }
    // Inserts row `id` in a commit of its own: true when it was acknowledged.
    bool commit(uint32_t id) {
        Result<uint64_t> done = db_.execute(fmt::format("INSERT INTO t VALUES ({}, '{}')", id, std::string(700, 'w')));
        send(done.ok() ? 'a' : 'r', done.ok() ? std::to_string(id) : done.error().message());
        return done.ok();
    }
    void commit_range(uint32_t first, uint32_t last) {
        for (uint32_t id = first; id <= last; ++id) {
            if (!commit(id)) return;
        }
    }
    void note(const std::string& text) { send('n', text); }

private:
    void send(char kind, const std::string& text) {
        const uint32_t n = static_cast<uint32_t>(text.size());
        if (::write(fd_, &kind, 1) != 1 || ::write(fd_, &n, sizeof n) != sizeof n ||
            ::write(fd_, text.data(), n) != static_cast<ssize_t>(n)) {
            ::_exit(7);
        }
    }
    int fd_;
    const Database& db_;
};

// Opens `path` in a forked child (through `platform`), runs `body` there and kills the child with
// SIGKILL when it returns, the database still open. Every step is the child's own, in order; the
// pipe only carries what it says. With `then`, the child stops after `body` until the parent has
// run `between` (the child alive, holding the database), runs `then`, and is killed after it.
WriterReport run_writer_then_killed(const std::string& path, const std::function<void(ChildWriter&)>& body,
                                    platform::Platform* platform = nullptr,
                                    const std::function<void()>& between = nullptr,
                                    const std::function<void(ChildWriter&)>& then = nullptr) {
    WriterReport report;
    int fds[2], go[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::close(go[1]);
        Result<Database> db = Database::open(path, platform ? *platform : platform::default_platform());
        if (!db.ok()) ::_exit(2);
        ChildWriter writer(fds[1], *db);
        body(writer);
        if (then) {
            writer.note("paused");
            char word = 0;
            if (!read_exactly(go[0], &word, 1)) ::_exit(8);
            then(writer);
        }
        ::raise(SIGKILL);
        ::_exit(6);
    }
    ::close(fds[1]);
    ::close(go[0]);
    char kind = 0;
    uint32_t n = 0;
    while (read_exactly(fds[0], &kind, 1) && read_exactly(fds[0], &n, sizeof n)) {
        std::string text(n, '\0');
        if (n > 0 && !read_exactly(fds[0], text.data(), n)) break;
        if (kind == 'a') report.acknowledged = static_cast<uint32_t>(std::stoul(text));
        if (kind == 'r') report.refusals.push_back(text);
        if (kind == 'n' && then && text == "paused") {
            if (between) between();
            const char word = 'g';
            EXPECT_EQ(::write(go[1], &word, 1), 1);
            continue;
        }
        if (kind == 'n') report.notes.push_back(text);
    }
    ::close(fds[0]);
    ::close(go[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    return report;
}

// A folder on another file system than `near` (a tmpfs), removed with all in it at the end; empty
// when there is none.
class OtherDrive {
public:
    explicit OtherDrive(const std::string& near) {
        struct stat here {}, there {};
        if (::stat(near.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) return;
        std::string folder = "/dev/shm/quorvel-drive-XXXXXX";
        if (::mkdtemp(folder.data()) != nullptr) folder_ = folder;
    }
    ~OtherDrive() {
        std::error_code ignored;
        if (folder_) std::filesystem::remove_all(*folder_, ignored);
    }
    const std::optional<std::string>& folder() const { return folder_; }

private:
    std::optional<std::string> folder_;
};

// `mv` across file systems: a copy, then the original's name removed.
void move_across(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to);
    std::filesystem::remove(from);
}

std::string rows_of(const std::string& path) {
    Result<Database> db = Database::open(path);
    if (!db.ok()) return db.error().message();
    return answer(*db, "SELECT COUNT(*), MAX(id) FROM t").front();
}

// The writer tag of the log at `path`, if it has one.
std::optional<std::string> read_tag(const std::string& path) {
    char value[256];
    const ssize_t n = ::getxattr(path.c_str(), kLogWriterTag, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<size_t>(n));
}

std::string all_rows(uint32_t n) { return n == 0 ? "0|NULL" : fmt::format("{}|{}", n, n); }

// A held database file that moves as a user moves files (renamed while idle, renamed and back,
// its old name given to another database, renamed onto a closed database's name, moved to another
// drive and back) or whose log is taken away while it is held, killed then: the file the user
// holds opens with every acknowledged commit, and a commit that could not be kept was refused
// with words first. Each step is the writer's own, so no timing decides anything.
TEST(DatabaseFiles, AHeldFileThatMovesKeepsEveryAcknowledgedCommitThroughAKill) {
    platform::TempDir dir;
    const OtherDrive other_drive(dir.path());
    const std::optional<std::string>& drive = other_drive.folder();
    const std::string x = dir.file("x.quorv"), y = dir.file("y.quorv"), w = dir.file("w.quorv"),
                      z = dir.file("z.quorv");
    const std::string away = drive ? *drive + "/x.quorv" : std::string();
    struct Case {
        const char* name;
        std::function<void(ChildWriter&)> body;
        std::string opens_at;
        const char* refusal = nullptr;  // the start of the words of refused commits, if any
    };
    const Case cases[] = {
        {"renamed while idle",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             std::filesystem::rename(x, y);
         },
         y},
        {"renamed and renamed back",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             std::filesystem::rename(x, y);
             c.commit_range(21, 30);  // the log follows to y's log name
             std::filesystem::rename(y, x);
         },
         x},
        {"its old name given to another database",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             std::filesystem::rename(x, y);
             std::filesystem::rename(w, x);
             c.commit_range(21, 40);
         },
         y},
        {"renamed onto a closed database's name",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             std::filesystem::rename(x, z);
             c.commit_range(21, 40);
             auto frames = c.db().with_locked_state([](Pager& p, auto&) { return p.wal()->frame_count(); });
             c.note(std::to_string(frames));
         },
         z},
        {"its log removed",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             std::filesystem::remove(platform::database_log_path(x));
             c.commit_range(21, 40);
         },
         x},
        {"its log renamed",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             std::filesystem::rename(platform::database_log_path(x), dir.file("kept-log"));
             c.commit_range(21, 40);
         },
         x},
        {"renamed, then its log removed",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             std::filesystem::rename(x, y);
             std::filesystem::remove(platform::database_log_path(x));
             c.commit_range(21, 40);  // folded into the file, then a new log beside y
         },
         y},
        {"moved to another drive and back",
         [&](ChildWriter& c) {
             c.commit_range(1, 20);
             move_across(x, away);
             c.commit(21);
             move_across(away, x);
             c.commit(22);
         },
         x, "The database file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal && !drive) {
            GTEST_LOG_(INFO) << "skipped: no tmpfs apart from " << dir.path() << " to move the file to";
            continue;
        }
        for (const std::string& f : {x, y, w, z}) {
            for (const std::string& g : {f, platform::database_log_path(f), platform::database_lock_path(f)}) {
                std::filesystem::remove(g);
            }
        }
        std::filesystem::remove(dir.file("kept-log"));
        make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        make_database(w, {"CREATE TABLE other (id INTEGER PRIMARY KEY)", "INSERT INTO other VALUES (7)"});
        make_database(z, {"CREATE TABLE closed (id INTEGER PRIMARY KEY)"});
        ASSERT_EQ(std::filesystem::file_size(platform::database_log_path(z)), 32u) << "a closed database's log";

        const WriterReport report = run_writer_then_killed(x, c.body);
        ASSERT_GE(report.acknowledged, 20u);
        if (c.refusal) {
            ASSERT_EQ(report.refusals.size(), 2u) << "away, and back";
            EXPECT_EQ(report.acknowledged, 20u);
            for (const std::string& refusal : report.refusals) {
                EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
                EXPECT_NE(refusal.find(platform::database_log_path(x)), std::string::npos)
                    << "names the log that keeps the commits: " << refusal;
            }
        } else {
            EXPECT_TRUE(report.refusals.empty()) << report.refusals.front();
        }
        for (const std::string& note : report.notes) {
            EXPECT_GT(std::stoul(note), 20u) << "the log followed: no checkpoint at every commit";
        }
        Result<Database> again = Database::open(c.opens_at);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(answer(*again, "SELECT COUNT(*), MAX(id) FROM t").front(), all_rows(report.acknowledged));
        EXPECT_FALSE(again->set_aside_log().has_value());
        EXPECT_EQ(again->set_aside_notice(c.opens_at).value_or("").find("was not closed"), std::string::npos)
            << "every commit is there: no word of missing ones";
        if (std::string(c.name) == "its old name given to another database") {
            // The database that took the old name opens as it was, with nothing of the other's.
            again = Result<Database>(EngineError::internal("closed"));
            Result<Database> other = Database::open(x);
            ASSERT_TRUE(other.ok()) << other.error().message();
            EXPECT_EQ(user_tables_of(*other), std::set<std::string>{"other"});
            EXPECT_FALSE(other->set_aside_log().has_value());
        }
    }
}

// A held file moved to another drive for good: the program's next commit is refused, naming the
// log that keeps the commits since the last checkpoint, and so is its close (not a success). Put
// beside the moved file as its log, that log gives it every acknowledged commit.
TEST(DatabaseFiles, AHeldFileMovedToAnotherDriveForGoodSaysWhereItsCommitsAre) {
    platform::TempDir dir;
    const OtherDrive other_drive(dir.path());
    const std::optional<std::string>& drive = other_drive.folder();
    if (!drive) GTEST_SKIP() << "no tmpfs apart from " << dir.path() << " to move the file to";
    const std::string x = dir.file("x.quorv"), log = platform::database_log_path(x), moved = *drive + "/x.quorv";
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    {
        Result<Database> db = Database::open(x);
        ASSERT_TRUE(db.ok()) << db.error().message();
        for (int id = 1; id <= 20; ++id) run_sql(*db, fmt::format("INSERT INTO t VALUES ({}, 'v')", id));
        move_across(x, moved);
        Result<uint64_t> refused = db->execute("INSERT INTO t VALUES (21, 'v')");
        ASSERT_FALSE(refused.ok());
        const std::string words =
            "The database file " + x +
            " was deleted or moved to another drive while this program held it (no name leads to the file it "
            "opened any more), so nothing more is written into it: its commits since the last checkpoint are in "
            "its log " + log + ", and the moved file opens with them once that log stands beside it as NAME-wal "
            "(NAME being its file name)";
        EXPECT_EQ(refused.error().message(), words);
        Status closed = db->close();
        ASSERT_FALSE(closed.ok()) << "the close is no success";
        EXPECT_EQ(closed.error().message(), words);
    }
    EXPECT_FALSE(std::filesystem::exists(platform::database_lock_path(x)));
    ASSERT_GT(std::filesystem::file_size(log), 32u) << "the log kept its commits";
    move_across(log, platform::database_log_path(moved));
    EXPECT_EQ(rows_of(moved), all_rows(20));
}

// Renamed onto a name whose log holds another database's frames, the held file's log cannot
// follow, and every commit is checkpointed into the file. A kill inside such a checkpoint (the
// fault platform stops the writer half way through the file's write) leaves the file torn and its
// log under the old name, beside no file: the next open of the file finds that log, takes it and
// mends the file with every acknowledged commit.
TEST(DatabaseFiles, AKillInsideACheckpointWhileTheLogCannotFollowLosesNothing) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), y = dir.file("y.quorv"), other = dir.file("other.quorv");
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    run_then_killed(other, {"CREATE TABLE o (id INTEGER PRIMARY KEY)", "INSERT INTO o VALUES (1)"});
    ASSERT_GT(std::filesystem::file_size(platform::database_log_path(other)), 32u);
    platform::FaultPlatform faults;
    const WriterReport report = run_writer_then_killed(
        x,
        [&](ChildWriter& c) {
            c.commit_range(1, 20);
            std::filesystem::remove(y);
            std::filesystem::rename(platform::database_log_path(other), platform::database_log_path(y));
            std::filesystem::rename(x, y);
            const uint64_t before = faults.count(platform::FaultOp::Write, "/x.quorv");
            c.commit_range(21, 25);
            c.note(std::to_string(faults.count(platform::FaultOp::Write, "/x.quorv") - before));
            // The next checkpoint's write into the file stops half way, and the writer dies there.
            faults.fail(platform::FaultOp::Write, "/x.quorv", 0, UINT64_MAX);
            c.commit(26);
        },
        &faults);
    ASSERT_EQ(report.acknowledged, 26u);
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_GE(std::stoul(report.notes[0]), 5u) << "every commit after the rename was checkpointed";
    Result<Database> again = Database::open(y);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(answer(*again, "SELECT COUNT(*), MAX(id) FROM t").front(), all_rows(26));
    EXPECT_EQ(again->set_aside_log(), std::optional<std::string>(platform::database_log_path(y) + ".unmatched"))
        << "the other database's log is set aside, bytes unchanged";
    const std::optional<std::string> notice = again->set_aside_notice(y);
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find("it was moved beside the file as y.quorv-wal"), std::string::npos) << *notice;
    EXPECT_FALSE(std::filesystem::exists(platform::database_log_path(x)));
}

// A log is taken from another name only by the very file whose program wrote it (renamed, it is
// still that file): not by a copy of the file made while it was written, though the log continues
// the copy as well (its open names the log), not when two logs this file wrote continue it, and
// never another database's log. Put back by hand, the log gives the file every commit.
TEST(DatabaseFiles, ALogIsTakenOnlyByTheOneFileItContinues) {
    enum class Other { CopyOfTheFile, SecondLog, AnotherDatabasesLog };
    for (const Other other : {Other::CopyOfTheFile, Other::SecondLog, Other::AnotherDatabasesLog}) {
        SCOPED_TRACE(static_cast<int>(other));
        platform::TempDir dir;
        const std::string x = dir.file("x.quorv"), y = dir.file("y.quorv"), copy = dir.file("copy.quorv");
        const std::string log = platform::database_log_path(x);
        make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        if (other == Other::AnotherDatabasesLog) {
            // Another database's log, its file gone, stands in the folder; x has none of its own.
            const std::string w = dir.file("w.quorv");
            run_then_killed(w, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'w')"});
            std::filesystem::remove(w);
            std::filesystem::remove(log);
            const std::string before = file_bytes(platform::database_log_path(w));
            Result<Database> db = Database::open(x);
            ASSERT_TRUE(db.ok()) << db.error().message();
            EXPECT_EQ(db->set_aside_notice(x), std::nullopt);
            EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t").front(), "0");
            EXPECT_TRUE(file_bytes(platform::database_log_path(w)) == before);
            continue;
        }
        const WriterReport report = run_writer_then_killed(x, [&](ChildWriter& c) {
            c.commit_range(1, 20);
            if (other == Other::CopyOfTheFile) std::filesystem::copy_file(x, copy);
            std::filesystem::rename(x, y);
        });
        ASSERT_EQ(report.acknowledged, 20u);
        const std::string second = dir.file("x2.quorv-wal");
        if (other == Other::SecondLog) {
            // A copy of the log that keeps its tag (as `cp -a` makes): two logs of this file.
            std::filesystem::copy_file(log, second);
            const std::optional<std::string> tag = read_tag(log);
            ASSERT_TRUE(tag.has_value());
            ASSERT_EQ(::setxattr(second.c_str(), kLogWriterTag, tag->data(), tag->size(), 0), 0);
        }
        const std::string log_bytes = file_bytes(log);
        if (other == Other::CopyOfTheFile) {
            Result<Database> db = Database::open(copy);
            ASSERT_TRUE(db.ok()) << db.error().message();
            const std::optional<std::string> notice = db->set_aside_notice(copy);
            ASSERT_TRUE(notice.has_value());
            EXPECT_NE(notice->find("The log " + log + " continues the commits of " + copy + ", but another file wrote it"),
                      std::string::npos)
                << *notice;
            EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t").front(), "0") << "the copy keeps its own rows";
            db = Result<Database>(EngineError::internal("closed"));
            EXPECT_TRUE(file_bytes(log) == log_bytes) << "left where it stands, bytes unchanged";
            // The renamed file is the one that wrote it.
            Result<Database> own = Database::open(y);
            ASSERT_TRUE(own.ok()) << own.error().message();
            const std::optional<std::string> taken = own->set_aside_notice(y);
            ASSERT_TRUE(taken.has_value());
            EXPECT_NE(taken->find("was moved beside the file as y.quorv-wal"), std::string::npos) << *taken;
            EXPECT_EQ(answer(*own, "SELECT COUNT(*), MAX(id) FROM t").front(), all_rows(20));
            continue;
        }
        {
            Result<Database> db = Database::open(y);
            ASSERT_TRUE(db.ok()) << db.error().message();
            const std::optional<std::string> notice = db->set_aside_notice(y);
            ASSERT_TRUE(notice.has_value());
            EXPECT_TRUE(notice->find(log) != std::string::npos && notice->find(second) != std::string::npos) << *notice;
            EXPECT_NE(notice->find("so it was taken by neither and left where it stands"), std::string::npos) << *notice;
            EXPECT_NE(answer(*db, "SELECT COUNT(*) FROM t").front(), "20") << "nothing of the log was replayed";
        }
        EXPECT_TRUE(file_bytes(log) == log_bytes) << "left where it stands, bytes unchanged";
        // The person who knows which log it is puts it beside the file.
        std::filesystem::remove(platform::database_log_path(y));
        std::filesystem::rename(log, platform::database_log_path(y));
        EXPECT_EQ(rows_of(y), all_rows(20));
    }
}

// A running program's log is its own whatever its lock file says: removed, or naming a process
// this system cannot see (a program in another PID namespace sharing the folder; here a number no
// process has). Its file moved to another folder and a copy made while it ran stands in the old
// folder: beside its log, the copy opens with its own rows and leaves the log be; at the log's own
// name, the copy's open is refused naming the log, and writes nothing. The program, going on,
// keeps every acknowledged commit.
TEST(DatabaseFiles, ALiveProgramsLogIsNeverTakenWhateverItsLockFileSays) {
    enum class Lock { Removed, NamesAnUnseenProcess };
    for (const Lock lock : {Lock::Removed, Lock::NamesAnUnseenProcess}) {
        for (const bool at_its_name : {false, true}) {
            SCOPED_TRACE(fmt::format("lock {} copy at the log's name {}", static_cast<int>(lock), at_its_name));
            platform::TempDir dir;
            const std::string x = dir.file("x.quorv"), copy = dir.file("copy.quorv"), moved = dir.file("sub/x.quorv");
            const std::string log = platform::database_log_path(x), opened = at_its_name ? x : copy;
            std::filesystem::create_directory(dir.file("sub"));
            make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
            const WriterReport report = run_writer_then_killed(
                x, [](ChildWriter& c) { c.commit_range(1, 20); }, nullptr,
                [&] {
                    std::filesystem::copy_file(x, copy);
                    std::filesystem::rename(x, moved);
                    if (lock == Lock::Removed) {
                        std::filesystem::remove(platform::database_lock_path(x));
                    } else {
                        std::ofstream(platform::database_lock_path(x), std::ios::trunc) << testing::gone_process_id();
                    }
                    if (at_its_name) std::filesystem::rename(copy, x);
                    const std::string log_bytes = file_bytes(log);
                    Result<Database> db = Database::open(opened);
                    if (at_its_name) {
                        ASSERT_FALSE(db.ok());
                        EXPECT_EQ(db.error().kind(), EngineError::Kind::Busy);
                        EXPECT_EQ(db.error().message().rfind("The log " + log + " beside " + x +
                                                                 " is held by another running program",
                                                             0),
                                  0u)
                            << db.error().message();
                    } else {
                        ASSERT_TRUE(db.ok()) << db.error().message();
                        EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t").front(), "0");
                        // A copy made while held says its commits are elsewhere, and names no live log.
                        const std::optional<std::string> notice = db->set_aside_notice(copy);
                        ASSERT_TRUE(notice.has_value());
                        EXPECT_EQ(notice->rfind(copy + " was not closed by the program that last wrote it", 0), 0u)
                            << *notice;
                        EXPECT_EQ(notice->find(log), std::string::npos) << *notice;
                    }
                    db = Result<Database>(EngineError::internal("closed"));
                    EXPECT_TRUE(file_bytes(log) == log_bytes) << "left to its program, bytes unchanged";
                },
                [](ChildWriter& c) { c.commit_range(21, 30); });
            EXPECT_EQ(report.acknowledged, 30u);
            EXPECT_TRUE(report.refusals.empty()) << report.refusals.front();
            EXPECT_EQ(rows_of(moved), all_rows(30));
            EXPECT_EQ(rows_of(opened), all_rows(0)) << "the copy keeps its own rows";
        }
    }
}

// A copy made while its file was held never takes the file's log, however exactly the log
// continues it, whatever became of the original: moved to another folder, deleted, or put back to
// an older backup (whose open sets the log aside). The copy opens with its own rows and names the
// log; put beside the moved original, the log gives it every acknowledged commit.
TEST(DatabaseFiles, ACopyMadeWhileHeldNeverTakesTheOriginalsLog) {
    enum class Original { MovedElsewhere, Deleted, PutBackToAnOlderBackup };
    for (const Original original : {Original::MovedElsewhere, Original::Deleted, Original::PutBackToAnOlderBackup}) {
        SCOPED_TRACE(static_cast<int>(original));
        platform::TempDir dir;
        const std::string x = dir.file("x.quorv"), copy = dir.file("copy.quorv"), moved = dir.file("sub/x.quorv");
        std::filesystem::create_directory(dir.file("sub"));
        make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        const std::string backup = file_bytes(x);
        const WriterReport report = run_writer_then_killed(x, [&](ChildWriter& c) {
            c.commit_range(1, 20);
            std::filesystem::copy_file(x, copy);
        });
        ASSERT_EQ(report.acknowledged, 20u);
        std::string log = platform::database_log_path(x);
        switch (original) {
            case Original::MovedElsewhere: std::filesystem::rename(x, moved); break;
            case Original::Deleted: std::filesystem::remove(x); break;
            case Original::PutBackToAnOlderBackup: {
                std::ofstream(dir.file("restored"), std::ios::binary) << backup;
                std::filesystem::rename(dir.file("restored"), x);
                Result<Database> restored = Database::open(x);
                ASSERT_TRUE(restored.ok()) << restored.error().message();
                ASSERT_EQ(restored->set_aside_log(), std::optional<std::string>(log + ".unmatched"));
                EXPECT_EQ(answer(*restored, "SELECT COUNT(*) FROM t").front(), "0");
                log += ".unmatched";
                break;
            }
        }
        const std::string log_bytes = file_bytes(log);
        {
            Result<Database> db = Database::open(copy);
            ASSERT_TRUE(db.ok()) << db.error().message();
            EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t").front(), "0") << "the copy keeps its own rows";
            const std::optional<std::string> notice = db->set_aside_notice(copy);
            ASSERT_TRUE(notice.has_value());
            EXPECT_NE(notice->find("The log " + log + " continues the commits of " + copy + ", but another file wrote it"),
                      std::string::npos)
                << *notice;
        }
        EXPECT_TRUE(file_bytes(log) == log_bytes) << "left where it stands, bytes unchanged";
        EXPECT_EQ(rows_of(copy), all_rows(0));
        if (original == Original::MovedElsewhere) {
            std::filesystem::rename(log, platform::database_log_path(moved));
            EXPECT_EQ(rows_of(moved), all_rows(20));
        }
    }
}

// Where nothing proves which file wrote a log (a file system without tags, or a log an earlier
// version wrote), the log is never taken from another name: the renamed file opens as it stands
// and names the log, which put beside it by hand gives it every commit.
TEST(DatabaseFiles, ALogWithoutAWriterTagIsNamedNotTaken) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), y = dir.file("y.quorv"), log = platform::database_log_path(x);
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    platform::FaultPlatform no_tags;
    no_tags.fail(platform::FaultOp::Tag, "", 0, UINT64_MAX, ENOTSUP);
    (void)::removexattr(log.c_str(), kLogWriterTag);
    const WriterReport report = run_writer_then_killed(
        x,
        [&](ChildWriter& c) {
            c.commit_range(1, 20);
            std::filesystem::rename(x, y);
        },
        &no_tags);
    ASSERT_EQ(report.acknowledged, 20u);
    ASSERT_EQ(read_tag(log), std::nullopt);
    {
        Result<Database> db = Database::open(y);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t").front(), "0");
        const std::optional<std::string> notice = db->set_aside_notice(y);
        ASSERT_TRUE(notice.has_value());
        EXPECT_NE(notice->find("The log " + log + " continues the commits of " + y + ", but nothing shows which file "
                               "wrote it"),
                  std::string::npos)
            << *notice;
    }
    std::filesystem::remove(platform::database_log_path(y));
    std::filesystem::rename(log, platform::database_log_path(y));
    EXPECT_EQ(rows_of(y), all_rows(20));
}

// An open that took its file's log from another name and then failed (a full disk) says where the
// log went; the next open replays it.
TEST(DatabaseFiles, AnOpenThatFailsAfterTakingItsLogSaysWhereItWent) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), y = dir.file("y.quorv");
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    const WriterReport report = run_writer_then_killed(x, [&](ChildWriter& c) {
        c.commit_range(1, 20);
        std::filesystem::rename(x, y);
    });
    ASSERT_EQ(report.acknowledged, 20u);
    platform::FaultPlatform full;
    full.fail(platform::FaultOp::Write, "/y.quorv", 0, UINT64_MAX, ENOSPC);
    Result<Database> failed = Database::open(y, full);
    ASSERT_FALSE(failed.ok());
    const std::string where = "; the log " + platform::database_log_path(x) +
                              ", which continues this file's commits, was moved beside it as " +
                              platform::database_log_path(y) + " first, bytes unchanged, and the next open of " + y +
                              " replays it";
    const std::string message = failed.error().message();
    ASSERT_GE(message.size(), where.size());
    EXPECT_EQ(message.substr(message.size() - where.size()), where) << message;
    EXPECT_EQ(rows_of(y), all_rows(20));
}

// An open the system will not let make a file in the database's folder names that folder.
TEST(DatabaseFiles, AnOpenInAFolderItMayNotWriteNamesTheFolder) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), fresh = dir.file("new.quorv");
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY)"});
    const struct {
        std::string path;
        std::string refused;  // the file the system refuses to make
        uint64_t looks;       // opens of that name that only look whether it is there (ENOENT)
    } cases[] = {{x, "x.quorv-lock", 1}, {fresh, "new.quorv", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        platform::FaultPlatform denied;
        denied.fail(platform::FaultOp::Open, "/" + c.refused, c.looks, UINT64_MAX, EACCES);
        Result<Database> db = Database::open(c.path, denied);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().message(),
                  "Cannot open " + c.path + ": this program may not make " + c.refused + " in the folder " +
                      dir.path() + " (I/O error: Permission denied); a database keeps its log and lock file beside "
                      "it, so it needs a folder it may write in");
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

// A log removed while a transaction larger than the cache had spilled into it: that transaction
// alone is refused; after its rollback the next commit puts every earlier one into the file and
// begins a new log, and nothing acknowledged is lost.
TEST(DatabaseFiles, ALogRemovedUnderASpilledTransactionRefusesOnlyThatTransaction) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), log = platform::database_log_path(x);
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    Result<Database> db = Database::open(x);
    ASSERT_TRUE(db.ok()) << db.error().message();
    for (int id = 1; id <= 10; ++id) run_sql(*db, fmt::format("INSERT INTO t VALUES ({}, 'v')", id));
    run_sql(*db, "BEGIN");
    const std::string wide(3000, 's');
    for (int id = 100; id < 1700; ++id) run_sql(*db, fmt::format("INSERT INTO t VALUES ({}, '{}')", id, wide));
    const bool spilled = db->with_locked_state(
        [](Pager& p, auto&) { return p.wal()->frame_count() > p.wal()->committed_frames(); });
    ASSERT_TRUE(spilled) << "the transaction outgrew the cache";
    std::filesystem::remove(log);
    Result<uint64_t> refused = db->execute("COMMIT");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "The log " + log + " of " + x +
                  " was renamed or removed while this transaction was being written into it, so it cannot be "
                  "committed: roll it back; the next commit first writes every earlier commit into the file");
    run_sql(*db, "ROLLBACK");
    run_sql(*db, "INSERT INTO t VALUES (11, 'v')");
    EXPECT_TRUE(std::filesystem::exists(log)) << "a new log at the name";
    Status closed = db->close();
    EXPECT_TRUE(closed.ok()) << closed.error().message();
    EXPECT_EQ(rows_of(x), all_rows(11));
}

// The log of a program still running, its file renamed a moment ago (the log follows at its next
// commit), is never taken by the open of a copy of that file, though it continues the copy too.
TEST(DatabaseFiles, ARunningProgramsLogIsNeverTaken) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), y = dir.file("y.quorv"), copy = dir.file("copy.quorv");
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    Result<Database> holder = Database::open(x);
    ASSERT_TRUE(holder.ok()) << holder.error().message();
    for (int id = 1; id <= 20; ++id) run_sql(*holder, fmt::format("INSERT INTO t VALUES ({}, 'v')", id));
    std::filesystem::copy_file(x, copy);
    std::filesystem::rename(x, y);
    {
        Result<Database> other = Database::open(copy);
        ASSERT_TRUE(other.ok()) << other.error().message();
        // A copy made while its file was held lacks the commits in that program's log, and says so.
        const std::optional<std::string> notice = other->set_aside_notice(copy);
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->rfind(copy + " was not closed by the program that last wrote it", 0), 0u) << *notice;
        EXPECT_EQ(answer(*other, "SELECT COUNT(*) FROM t").front(), "0");
    }
    ASSERT_TRUE(std::filesystem::exists(platform::database_log_path(x))) << "left to its program";
    run_sql(*holder, "INSERT INTO t VALUES (21, 'v')");
    EXPECT_TRUE(std::filesystem::exists(platform::database_log_path(y))) << "followed the file";
    Status closed = holder->close();
    EXPECT_TRUE(closed.ok()) << closed.error().message();
    EXPECT_EQ(rows_of(y), all_rows(21));
}


// What an open says of a file whose last writer was killed while the log that holds its commits
// since the last checkpoint stood apart from it (the file moved to another drive or folder, the
// log removed or renamed), each time idle after its last commit: the file opens as it stands and
// the open says where those commits are; where the log stands in the file's folder, beside no
// file, it is taken. Nothing of a closed database's log at the file's new name stops the search.
TEST(DatabaseFiles, AFileWhoseLastCommitsAreElsewhereSaysSo) {
    platform::TempDir dir;
    const OtherDrive other_drive(dir.path());
    const std::optional<std::string>& drive = other_drive.folder();
    const std::string x = dir.file("x.quorv"), z = dir.file("z.quorv"), sub = dir.file("sub");
    const std::string log = platform::database_log_path(x);
    struct Case {
        const char* name;
        std::function<void()> after_commits;  // in the writer, after its 20 acknowledged commits
        std::string opens_at;
        bool taken = false;  // the open finds the log in its folder and takes it
        bool needs_drive = false;
    };
    const std::string away = drive ? *drive + "/x.quorv" : std::string();
    const Case cases[] = {
        {"moved to another drive", [&] { move_across(x, away); }, away, false, true},
        {"moved to another folder", [&] { std::filesystem::rename(x, sub + "/x.quorv"); }, sub + "/x.quorv"},
        {"moved to another folder onto a closed database's name",
         [&] { std::filesystem::rename(x, sub + "/z.quorv"); }, sub + "/z.quorv"},
        {"renamed onto a closed database's name", [&] { std::filesystem::rename(x, z); }, z, true},
        {"its log removed", [&] { std::filesystem::remove(log); }, x},
        {"its log renamed", [&] { std::filesystem::rename(log, dir.file("kept")); }, x},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_drive && !drive) {
            GTEST_LOG_(INFO) << "skipped: no tmpfs apart from " << dir.path() << " to move the file to";
            continue;
        }
        std::filesystem::remove_all(sub);
        std::filesystem::create_directory(sub);
        for (const std::string& f : {x, z, away}) {
            if (f.empty()) continue;
            for (const std::string& g : {f, platform::database_log_path(f), platform::database_lock_path(f)}) {
                std::filesystem::remove(g);
            }
        }
        std::filesystem::remove(dir.file("kept"));
        make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        for (const std::string& closed : {z, sub + "/z.quorv"}) {
            make_database(closed, {"CREATE TABLE closed (id INTEGER PRIMARY KEY)"});
            ASSERT_EQ(std::filesystem::file_size(platform::database_log_path(closed)), 32u);
        }
        const WriterReport report = run_writer_then_killed(x, [&](ChildWriter& w) {
            w.commit_range(1, 20);
            c.after_commits();
        });
        ASSERT_EQ(report.acknowledged, 20u);
        Result<Database> db = Database::open(c.opens_at);
        ASSERT_TRUE(db.ok()) << db.error().message();
        const std::optional<std::string> notice = db->set_aside_notice(c.opens_at);
        ASSERT_TRUE(notice.has_value());
        if (c.taken) {
            EXPECT_EQ(answer(*db, "SELECT COUNT(*), MAX(id) FROM t").front(), all_rows(20));
            EXPECT_NE(notice->find(log + ", which this very file's program wrote"), std::string::npos) << *notice;
            EXPECT_EQ(notice->find("was not closed"), std::string::npos) << *notice;
            continue;
        }
        EXPECT_EQ(answer(*db, "SELECT COUNT(*) FROM t").front(), "0");
        EXPECT_EQ(*notice,
                  c.opens_at +
                      " was not closed by the program that last wrote it (it was killed, or the file was moved or "
                      "copied while held): commits since its last checkpoint are in that program's log, which is not "
                      "beside it; the database opened without them, as its file stands. To keep them, close this "
                      "database before anything is written to it, move that log beside it as " +
                      platform::file_name_of(platform::database_log_path(c.opens_at)) +
                      " (a log is named after its file with -wal added, as the file was named when that program "
                      "held it), and open it again; once this database is written to, that log no longer fits it");
        // Said again until the log is back; put back as the words say, it gives every commit.
        db = Result<Database>(EngineError::internal("closed"));
        db = Database::open(c.opens_at);
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->set_aside_notice(c.opens_at).has_value());
        db = Result<Database>(EngineError::internal("closed"));
        const std::string kept = c.opens_at == x ? dir.file("kept") : log;
        if (!std::filesystem::exists(kept)) continue;  // removed: those commits are gone
        std::filesystem::remove(platform::database_log_path(c.opens_at));
        move_across(kept, platform::database_log_path(c.opens_at));
        EXPECT_EQ(rows_of(c.opens_at), all_rows(20));
        db = Database::open(c.opens_at);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(db->set_aside_notice(c.opens_at), std::nullopt);
    }
}

// No word of missing commits where none are missing: a copy of a closed database, a copy VACUUM
// INTO made while its original was held, a file killed and reopened beside its own log (with
// commits in it, or emptied by a checkpoint just before the kill), a closed file whose log was
// removed. The last two open without looking through their folder, whatever stands there.
TEST(DatabaseFiles, AnOpenOfAFileThatLacksNoCommitSaysNothing) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), copy = dir.file("copy.quorv"), log = platform::database_log_path(x);
    struct Case {
        const char* name;
        std::function<void()> make;  // leaves the file to open at `opens`
        std::string opens;
        uint32_t rows;
    };
    const Case cases[] = {
        {"a copy of a closed database",
         [&] {
             make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'v')"});
             std::filesystem::copy_file(x, copy);
         },
         copy, 1},
        {"a copy VACUUM INTO made while held",
         [&] {
             make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
             run_writer_then_killed(x, [&](ChildWriter& w) {
                 w.commit_range(1, 5);
                 ASSERT_TRUE(w.db().execute("VACUUM INTO '" + copy + "'").ok());
             });
         },
         copy, 5},
        {"killed and reopened beside its own log",
         [&] {
             make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
             run_writer_then_killed(x, [&](ChildWriter& w) { w.commit_range(1, 20); });
         },
         x, 20},
        {"killed after a checkpoint emptied its log",
         [&] {
             make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
             run_writer_then_killed(x, [&](ChildWriter& w) {
                 w.commit_range(1, 20);
                 ASSERT_TRUE(checkpoint_of(w.db()).ok());
             });
             ASSERT_EQ(std::filesystem::file_size(log), 32u);
         },
         x, 20},
        {"closed, its log removed",
         [&] {
             make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'v')"});
             std::filesystem::remove(log);
         },
         x, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : {x, copy}) {
            for (const std::string& g : {f, platform::database_log_path(f), platform::database_lock_path(f)}) {
                std::filesystem::remove(g);
            }
        }
        c.make();
        // A log that continues nothing here: an open that looks through the folder reads it.
        const std::string stray = dir.file("stray.quorv-wal");
        {
            std::ofstream out(stray, std::ios::binary);
            out << std::string(40000, 's');
        }
        platform::FaultPlatform seen;
        Result<Database> db = Database::open(c.opens, seen);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(db->set_aside_notice(c.opens), std::nullopt);
        EXPECT_EQ(answer(*db, "SELECT COUNT(*), MAX(id) FROM t").front(), all_rows(c.rows));
        EXPECT_EQ(seen.count(platform::FaultOp::Open, "/stray.quorv-wal"), 0u) << "the folder was not looked through";
        std::filesystem::remove(stray);
    }
}

// A kill anywhere in a checkpoint, before or after the file says that it lacks no commit of its
// log, neither sets that log aside nor raises a word of missing commits: the fault platform stops
// the checkpoint at its write into the file, at the file's sync (after that word), or at the
// emptying of the log, and the writer is killed there.
TEST(DatabaseFiles, AKillAroundACheckpointNeitherSetsTheLogAsideNorSaysCommitsAreMissing) {
    const std::pair<platform::FaultOp, const char*> stops[] = {
        {platform::FaultOp::Write, "/x.quorv"},
        {platform::FaultOp::Sync, "/x.quorv"},
        {platform::FaultOp::SetLength, "/x.quorv-wal"},
    };
    for (const auto& [op, where] : stops) {
        SCOPED_TRACE(where + std::string(" ") + std::to_string(static_cast<int>(op)));
        platform::TempDir dir;
        const std::string x = dir.file("x.quorv");
        make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
        platform::FaultPlatform faults;
        const WriterReport report = run_writer_then_killed(
            x,
            [&](ChildWriter& w) {
                w.commit_range(1, 20);
                faults.fail(op, where);
                w.note(checkpoint_of(w.db()).ok() ? "checkpointed" : "stopped");
            },
            &faults);
        ASSERT_EQ(report.acknowledged, 20u);
        ASSERT_EQ(report.notes, std::vector<std::string>{"stopped"});
        ASSERT_GT(std::filesystem::file_size(platform::database_log_path(x)), 32u) << "the log kept its frames";
        Result<Database> db = Database::open(x);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(db->set_aside_notice(x), std::nullopt);
        EXPECT_FALSE(db->set_aside_log().has_value());
        EXPECT_EQ(answer(*db, "SELECT COUNT(*), MAX(id) FROM t").front(), all_rows(20));
    }
}

// A file an earlier version held, which did not say whether it closed its files (the writer state
// bytes are part of its random mark), is looked for as before: renamed while held and killed, it
// takes its log from its folder, without a word of commits missing.
TEST(DatabaseFiles, AFileAnEarlierVersionHeldStillTakesItsLogFromItsFolder) {
    platform::TempDir dir;
    const std::string x = dir.file("x.quorv"), y = dir.file("y.quorv");
    make_database(x, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"});
    const WriterReport report = run_writer_then_killed(x, [&](ChildWriter& w) {
        w.commit_range(1, 20);
        std::filesystem::rename(x, y);
    });
    ASSERT_EQ(report.acknowledged, 20u);
    std::vector<uint8_t> bytes = testing::read_file(y);
    ASSERT_EQ(bytes[kWriterStateOffset], kHeldState[0]);
    bytes[kWriterStateOffset] = 0x12;
    bytes[kWriterStateOffset + 1] = 0x34;
    testing::write_file(y, bytes);
    Result<Database> db = Database::open(y);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(answer(*db, "SELECT COUNT(*), MAX(id) FROM t").front(), all_rows(20));
    const std::optional<std::string> notice = db->set_aside_notice(y);
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find("it was moved beside the file as y.quorv-wal"), std::string::npos) << *notice;
    EXPECT_EQ(notice->find("was not closed"), std::string::npos) << *notice;
}

}  // namespace
}  // namespace quorvel
