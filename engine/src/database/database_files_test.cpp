// The files beside a database: every database path has its own log and lock, a log left at the
// name earlier versions shared is taken up only when it cannot be another file's, a refused open
// leaves every file as it was, and an encrypted file opens with its passphrase.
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

// A log at the name every database of a stem once shared: taken up by a file without a ".quorv"
// twin (its frames folded in and the old log gone), refused beside a twin with every byte of every
// file left as it was.
TEST(DatabaseFiles, ALogAtTheOldSharedNameIsTakenUpOnlyWithoutATwin) {
    struct Case {
        const char* name;
        bool twin;
    };
    for (const Case& c : {Case{"b.db", false}, Case{"b", false}, Case{"b.QUORV", false}, Case{"b.db", true},
                          Case{"b", true}, Case{"b.QUORV", true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.twin ? " beside b.quorv" : ""));
        platform::TempDir dir;
        const std::string path = dir.file(c.name), legacy = dir.file("b.quorv-wal"), twin = dir.file("b.quorv");
        {
            // What an earlier version left: the database file and committed rows in its log.
            const std::string scratch = dir.file("scratch.db");
            Result<Database> db = open_with_tables(scratch);
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE(db->execute("CREATE TABLE kept (id INTEGER PRIMARY KEY, v TEXT)").ok());
            ASSERT_TRUE(checkpoint_of(*db).ok());
            ASSERT_TRUE(db->execute("INSERT INTO kept VALUES (1, 'in the log')").ok());
            std::filesystem::copy_file(scratch, path);
            std::filesystem::copy_file(platform::database_log_path(scratch), legacy);
        }
        std::filesystem::remove(dir.file("scratch.db"));
        std::filesystem::remove(platform::database_log_path(dir.file("scratch.db")));
        if (c.twin) {
            // The twin's own log is that same file, holding its frames by the old rule too.
            std::ofstream(twin, std::ios::binary) << "the twin, whose log it may be";
        }
        const auto before = snapshot_of_dir(dir.path());

        Result<Database> db = open_with_tables(path);
        if (c.twin) {
            ASSERT_FALSE(db.ok());
            EXPECT_EQ(db.error().kind(), EngineError::Kind::Busy);
            const std::string message = db.error().message();
            for (const std::string& named : {path, legacy, twin})
                EXPECT_NE(message.find(named), std::string::npos) << message;
            EXPECT_EQ(snapshot_of_dir(dir.path()), before);
            // Renamed as the message says, it is this database's log.
            std::filesystem::rename(legacy, platform::database_log_path(path));
            db = open_with_tables(path);
        }
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(table_rows(*db, "kept"), std::vector<std::string>{"1:in the log"});
        EXPECT_FALSE(std::filesystem::exists(legacy));
        EXPECT_TRUE(std::filesystem::exists(platform::database_log_path(path)));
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
