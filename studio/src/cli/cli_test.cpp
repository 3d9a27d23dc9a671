#include "cli.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the heap in use (its header is not installed here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <nlohmann/json.hpp>

#include "crypto/page_key.h"
#include "csv_import.h"
#include "database/database.h"
#include "pager/file_header.h"
#include "pager/pager.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "platform/temp_dir.h"

namespace quorvel::cli {
namespace {

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome call(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = run(args, out, err);
    return {code, out.str(), err.str()};
}

// A call whose standard input (not a terminal) holds `input`.
Outcome call_with_input(std::vector<std::string> args, const std::string& input) {
    std::istringstream in(input);
    Console console;
    console.input = &in;
    std::ostringstream out, err;
    int code = run(args, console, out, err);
    return {code, out.str(), err.str()};
}

const std::string kUsageText =
    "usage: quorvel DATABASE --checkpoint | --vacuum [--password]\n"
    "       quorvel init DATABASE --password\n"
    "       quorvel import csv FILE --table TABLE --db DATABASE [--password]\n";

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(QuorvelCli, CheckpointAndVacuumKeepTheRowsAndEmptyTheLog) {
    platform::TempDir dir;
    const std::string path = dir.path() + "/shop.quorv";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')").ok());
    }
    for (const char* flag : {"--checkpoint", "--vacuum"}) {
        Outcome r = call({path, flag});
        EXPECT_EQ(r.code, 0) << flag << ": " << r.err;
        EXPECT_TRUE(r.out.find(" complete: ") != std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok());
    auto rows = db->query("SELECT v FROM t ORDER BY id");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 2u);
}

// A log written for another database is set aside by the open, and the command says where it went.
TEST(QuorvelCli, ALogSetAsideIsNamed) {
    platform::TempDir dir;
    const std::string path = dir.path() + "/shop.quorv", other = dir.path() + "/other.quorv";
    const std::string log = platform::database_log_path(path);
    ASSERT_TRUE(Database::open(path).ok());
    {
        auto writer = Database::open(other);
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(writer->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").ok());
        // Its log while it is open: committed frames of another file.
        write_bytes(log, read_bytes(platform::database_log_path(other)));
    }
    const std::string foreign = read_bytes(log);
    Outcome r = call({path, "--checkpoint"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "The log beside " + path +
                         " was written for another database file or another state of this one; it was set aside as " +
                         log + ".unmatched, bytes unchanged, and the database opened as its file stands\n");
    EXPECT_TRUE(read_bytes(log + ".unmatched") == foreign);
    EXPECT_EQ(call({path, "--checkpoint"}).err, "");
}

TEST(QuorvelCli, FailuresExitNonZeroWithTheMessage) {
    platform::TempDir dir;
    const std::string missing = dir.path() + "/missing.quorv";
    Outcome r = call({missing, "--checkpoint"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "No database file at " + missing + "\n");
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A database another handle holds: the engine's own refusal.
    const std::string held = dir.path() + "/held.quorv";
    auto db = Database::open(held);
    ASSERT_TRUE(db.ok());
    auto reference = Database::open(held);
    ASSERT_FALSE(reference.ok());
    r = call({held, "--vacuum"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, reference.error().message() + "\n");

    // Something at the name that is no database file: the open's own words, the same as the
    // engine's, for every maintenance command.
    const std::string folder = dir.path() + "/folder.quorv", pipe = dir.path() + "/pipe.quorv";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {folder, pipe}) {
        auto engine = Database::open(path);
        ASSERT_FALSE(engine.ok());
        for (const std::string flag : {"--checkpoint", "--vacuum"}) {
            SCOPED_TRACE(path + " " + flag);
            r = call({path, flag});
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, engine.error().message() + "\n");
        }
    }
    EXPECT_EQ(Database::open(folder).error().message(), "Cannot open " + folder + ": it is a folder, not a database file");

    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {held}, {held, "--compact"}, {held, "--vacuum", "x"}}) {
        r = call(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, kUsageText);
    }
}

TEST(QuorvelCli, InitMakesAnEncryptedDatabaseThatOnlyItsPassphraseOpens) {
    platform::TempDir dir;
    const std::string path = dir.path() + "/secret.quorv";
    const std::string passphrase = "correct horse battery staple";
    Outcome r = call_with_input({"init", path, "--password"}, passphrase + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Created the encrypted database " + path + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::others_read),
              std::filesystem::perms::none);

    // The file itself: refused without a key and with a wrong one, opened with the passphrase.
    auto plain = Database::open(path);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), EngineError::encryption_key_required().message());
    const std::string bytes = read_bytes(path);
    auto header = FileHeader::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), kFileHeaderSize));
    ASSERT_TRUE(header.ok());
    ASSERT_TRUE(header->is_encrypted());
    for (const std::string& tried : {std::string("correct horse battery stapler"), passphrase}) {
        EncryptionCredentials credentials;
        credentials.salt = header->salt;
        auto key = derive_page_key(tried, credentials.salt);
        ASSERT_TRUE(key.ok());
        credentials.key = *key;
        auto pager = Pager::open(path, 4096, 0, std::move(credentials));
        EXPECT_EQ(pager.ok(), tried == passphrase) << tried;
    }
    const auto image = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_FALSE(Database::open_image(image, std::string("wrong")).ok());
    auto db = Database::open_image(image, passphrase);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").ok());
    EXPECT_EQ(bytes.find(passphrase), std::string::npos);

    // A CRLF line is the passphrase without its CR.
    const std::string crlf = dir.path() + "/crlf.quorv";
    ASSERT_EQ(call_with_input({"init", "--password", crlf}, passphrase + "\r\n").code, 0);
    const std::string crlf_bytes = read_bytes(crlf);
    EXPECT_TRUE(Database::open_image(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(crlf_bytes.data()),
                                                              crlf_bytes.size()),
                                     passphrase)
                    .ok());
}

TEST(QuorvelCli, InitLeavesExistingFilesAloneAndWantsAPassphrase) {
    platform::TempDir dir;
    const std::string taken = dir.path() + "/taken.quorv";
    write_bytes(taken, "not to be touched");
    Outcome r = call_with_input({"init", taken, "--password"}, "pass\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "A file already exists at " + taken + "\n");
    EXPECT_EQ(read_bytes(taken), "not to be touched");

    // A log left behind belongs to a database that may yet be recovered.
    const std::string orphan = dir.path() + "/orphan.quorv";
    write_bytes(dir.path() + "/orphan.quorv-wal", "log");
    r = call_with_input({"init", orphan, "--password"}, "pass\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "A file already exists at " + dir.path() + "/orphan.quorv-wal\n");
    EXPECT_FALSE(std::filesystem::exists(orphan));

    // A passphrase must be text that can be typed again: no NUL byte, valid UTF-8.
    const std::string not_text = "The passphrase is not UTF-8 text without NUL bytes\n";
    const std::string fresh = dir.path() + "/fresh.quorv";
    for (const auto& [input, message] : std::vector<std::pair<std::string, std::string>>{
             {"", "The passphrase is empty\n"},
             {"\n", "The passphrase is empty\n"},
             {std::string(1025, 'x') + "\n", "The passphrase is longer than 1024 bytes\n"},
             {std::string("pass\0word\n", 10), not_text},
             {"caf\xE9\n", not_text},
             {"\xED\xA0\x80 surrogate\n", not_text},
             {"over\xC0\xAFlong\n", not_text}}) {
        r = call_with_input({"init", fresh, "--password"}, input);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
}

// The columns of a table as "name TYPE", the key marked.
std::vector<std::string> columns_of(const Database& db, const std::string& table) {
    auto json = db.schema_json();
    EXPECT_TRUE(json.ok());
    std::vector<std::string> out;
    for (const auto& t : nlohmann::json::parse(*json))
        if (t["name"] == table)
            for (const auto& c : t["columns"])
                out.push_back(c["name"].get<std::string>() + " " + c["data_type"].get<std::string>() +
                              (c["primary_key"].get<bool>() ? " key" : ""));
    return out;
}

// The rows of a query, each as its values' texts joined by "|" (NULL as "NULL").
std::vector<std::string> rows_of(const Database& db, const std::string& sql) {
    auto rows = db.query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const Row& row : *rows) {
        std::string line;
        for (const Value& v : row.values) {
            if (!line.empty()) line += "|";
            if (v.is_null()) {
                line += "NULL";
            } else if (v.is_text()) {
                line += "'" + v.text_value() + "'";
            } else if (v.is_real()) {
                line += fmt::format("{:.1f}", v.real_value());
            } else if (v.is_integer()) {
                line += std::to_string(v.integer_value());
            } else {
                line += "?";
            }
        }
        out.push_back(line);
    }
    return out;
}

TEST(QuorvelCli, ImportCsvMakesTheTableThePageMakes) {
    platform::TempDir dir;
    const std::string db_path = dir.path() + "/shop.quorv";
    const std::string csv = dir.path() + "/big.csv";
    // A byte order mark, quoted names, CRLF, a quoted comma, a quoted line break, doubled quotes,
    // text after a closing quote, blank rows, short rows and empty numbers.
    write_bytes(csv,
                "\xEF\xBB\xBF\"Order ID\", Item  Name ,Price,Qty,Note\r\n"
                "1,\"Tea, green\",2.5,3,\"first\nline\"\r\n"
                "\r\n"
                " , , ,\n"
                "2,'Cake',4,,\"say \"\"hi\"\"\"\n"
                "3,\"Bun\"s,,7\n"
                "4,0x1A,1e2, 5 ,Infinity\n");
    Outcome r = call({"import", "csv", csv, "--table", "Sales 2024", "--db", db_path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 4 rows into 'sales_2024' in " + db_path +
                         ". Names used: table 'Sales 2024' \u2192 'sales_2024'; columns 'Order ID' \u2192 'order_id', "
                         "'Item  Name' \u2192 'item_name'.\n");
    EXPECT_EQ(r.err, "");

    auto db = Database::open(db_path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(columns_of(*db, "sales_2024"),
              (std::vector<std::string>{"order_id Integer key", "item_name Text", "price Real", "qty Integer", "note Text"}));
    // A quoted value keeps its content; an unquoted one loses the quotes that wrap it.
    EXPECT_EQ(rows_of(*db, "SELECT * FROM sales_2024 ORDER BY qty"),
              (std::vector<std::string>{"2|'Cake'|4.0|NULL|'say \"hi\"'", "1|'Tea, green'|2.5|3|'first\nline'",
                                        "4|'0x1A'|100.0|5|'Infinity'", "3|'Buns'|NULL|7|''"}));
}

// An import whose close cannot fold the log into the file (a full disk) says so on standard
// error, naming the log to keep, and exits 3; the rows are in the log, and the next open has them.
TEST(QuorvelCli, AnImportWhoseCloseCannotFoldTheLogInSaysSo) {
    platform::TempDir dir;
    const std::string db_path = dir.path() + "/shop.quorv", csv = dir.path() + "/rows.csv";
    const std::string log = platform::database_log_path(db_path);
    ASSERT_TRUE(Database::open(db_path).ok());
    std::string rows = "id,name\n";
    for (int i = 1; i <= 300; ++i) rows += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    write_bytes(csv, rows);
    platform::FaultPlatform faults;
    // The first write into the file puts the open's writer mark there; the disk is full after it.
    faults.fail(platform::FaultOp::Write, "shop.quorv", 1, UINT64_MAX, ENOSPC);
    Console console;
    console.platform = &faults;
    std::ostringstream out, err;
    const int code = run({"import", "csv", csv, "--table", "t", "--db", db_path}, console, out, err);
    EXPECT_EQ(code, kCloseFailedStatus);
    EXPECT_TRUE(out.str().starts_with("Imported 300 rows into 't' in " + db_path)) << out.str();
    EXPECT_EQ(err.str(), "The log " + log + " could not be written into " + db_path +
                             " (I/O error: No space left on device); nothing is lost: keep shop.quorv-wal with "
                             "shop.quorv, the next open replays it\n");
    auto db = Database::open(db_path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(rows_of(*db, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"300"});
}

// Passes every call to the real platform, counting the lookups of the database file's name; at
// lookup `at` (0: never) another database replaces the file first: moved to its name, or copied over
// it in place (as cp and rsync --inplace do, keeping the file's identity).
class ReplacingPlatform final : public platform::Platform {
public:
    enum class How { MovedOver, CopiedOver };
    ReplacingPlatform(std::string path, std::string replacement, How how, int at)
        : path_(std::move(path)), replacement_(std::move(replacement)), how_(how), at_(at) {}
    Result<std::unique_ptr<platform::File>> open_file(const std::string& p, platform::OpenMode m) override {
        return base_.open_file(p, m);
    }
    Result<std::unique_ptr<platform::File>> open_file_no_follow(const std::string& p, platform::OpenMode m) override {
        return base_.open_file_no_follow(p, m);
    }
    Result<uint64_t> file_size(const std::string& p) override { return base_.file_size(p); }
    bool file_exists(const std::string& p) override { return base_.file_exists(p); }
    Status remove_file(const std::string& p) override { return base_.remove_file(p); }
    Result<platform::FileId> file_id(const std::string& p) override {
        if (p == path_ && ++lookups_ == at_) {
            replaced_ = true;
            if (how_ == How::MovedOver) {
                std::filesystem::rename(replacement_, path_);
            } else {
                std::filesystem::copy_file(replacement_, path_, std::filesystem::copy_options::overwrite_existing);
            }
        }
        return base_.file_id(p);
    }
    Result<std::string> resolve_path(const std::string& p) override { return base_.resolve_path(p); }
    uint32_t current_process_id() override { return base_.current_process_id(); }
    platform::ProcessState process_state(uint32_t pid) override { return base_.process_state(pid); }
    Status secure_random(uint8_t* buf, size_t len) override { return base_.secure_random(buf, len); }
    uint64_t unix_time_millis() override { return base_.unix_time_millis(); }
    bool replaced() const { return replaced_; }
    int lookups() const { return lookups_; }

private:
    platform::Platform& base_ = platform::default_platform();
    std::string path_, replacement_;
    How how_;
    int at_;
    bool replaced_ = false;
    int lookups_ = 0;
};

// An import into a database file that another program replaces while it runs (another file moved
// to its name, or a backup copied over it in place) says that the rows went into the log only,
// what the next open names that log, and that only the file the import wrote into opens with it,
// and exits 4: nothing claims they were imported. The next open sets the log aside under that name
// and has the replacement's tables.
TEST(QuorvelCli, AnImportIntoAFileReplacedWhileItRanSaysWhereTheRowsWent) {
    std::string rows = "id,name\n";
    for (int i = 1; i <= 1500; ++i) rows += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    // Each run in a folder of its own: a database, a backup of another, the rows; the first run
    // replaces nothing and counts the lookups of the name.
    int last_lookup = 0;
    auto import_into = [&](platform::TempDir& dir, ReplacingPlatform::How how, int at, std::ostringstream& out,
                           std::ostringstream& err) {
        const std::string db_path = dir.path() + "/shop.quorv";
        {
            auto made = Database::open(dir.path() + "/backup.quorv");
            ASSERT_TRUE(made.ok());
            ASSERT_TRUE(made->execute("CREATE TABLE in_backup (id INTEGER PRIMARY KEY)").ok());
        }
        ASSERT_TRUE(Database::open(db_path).ok());
        write_bytes(dir.path() + "/rows.csv", rows);
        ReplacingPlatform replacing(db_path, dir.path() + "/backup.quorv", how, at);
        Console console;
        console.platform = &replacing;
        const int code = run({"import", "csv", dir.path() + "/rows.csv", "--table", "t", "--db", db_path}, console,
                             out, err);
        EXPECT_EQ(replacing.replaced(), at != 0);
        EXPECT_EQ(code, at != 0 ? kFileReplacedStatus : 0) << err.str();
        last_lookup = replacing.lookups();
    };
    {
        platform::TempDir dir;
        std::ostringstream out, err;
        import_into(dir, ReplacingPlatform::How::MovedOver, 0, out, err);
        ASSERT_GT(last_lookup, 3);
    }
    // The last lookup is the close's checkpoint, after the header read that catches a copy made in
    // place: that copy is made at the lookup before, the check before the import's first frame,
    // which has read the header already and then marks the copy as its own file.
    const struct {
        ReplacingPlatform::How how;
        int at;
    } cases[] = {{ReplacingPlatform::How::MovedOver, last_lookup}, {ReplacingPlatform::How::CopiedOver, last_lookup - 1}};
    for (const auto& [how, at] : cases) {
        SCOPED_TRACE(std::string(how == ReplacingPlatform::How::MovedOver ? "moved over" : "copied over") +
                     " at lookup " + std::to_string(at));
        platform::TempDir dir;
        const std::string db_path = dir.path() + "/shop.quorv", log = platform::database_log_path(db_path);
        const std::string csv = dir.path() + "/rows.csv";
        // A set-aside log of an earlier time takes the first name.
        write_bytes(log + ".unmatched", "earlier");
        std::ostringstream out, err;
        import_into(dir, how, at, out, err);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "The 1,500 rows read from " + csv + " went into the log " + log + " only, not into " +
                                 db_path +
                                 ": another program replaced or changed that file while the import ran. The next "
                                 "open of " + db_path + " sets the log aside as not its own, as " + log +
                                 ".unmatched-2, bytes unchanged, and the rows stay there: only the file the import "
                                 "wrote into opens with them, so if that file was moved elsewhere, not "
                                 "overwritten, put the log beside it as NAME-wal before that open\n");
        auto db = Database::open(db_path);
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(db->set_aside_log(), std::optional<std::string>(log + ".unmatched-2"));
        EXPECT_EQ(rows_of(*db, "SELECT COUNT(*) FROM in_backup"), std::vector<std::string>{"0"});
    }
}

// A log with frames standing where no database file is (the database was moved or deleted while
// its last commits were in it) is told as what it is by the tool's maintenance commands and by the
// engine's open: its size, and where it belongs. Nothing is made or changed.
TEST(QuorvelCli, ALogBesideAMissingDatabaseSaysWhatItIsAndWhereItBelongs) {
    platform::TempDir dir;
    const std::string moved = dir.path() + "/moved.quorv", path = dir.path() + "/x.quorv";
    const std::string log = platform::database_log_path(path), csv = dir.path() + "/d.csv";
    write_bytes(csv, "id,v\n1,a\n");
    {
        auto db = Database::open(moved);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").ok());
        // The log while it is open holds the commit.
        write_bytes(log, read_bytes(platform::database_log_path(moved)));
    }
    const std::string stray = read_bytes(log);
    ASSERT_GT(stray.size(), 32u);
    const std::string words = "its log " + log + " (" + std::to_string(stray.size()) +
                              " bytes) stands there: the log of a database that was moved or deleted (an orphan WAL), "
                              "which may hold that database's last commits; it belongs beside that database as "
                              "NAME-wal, NAME being that database's file name, and that database opens with them";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{path, "--checkpoint"}, "No database file at " + path + ", but " + words},
        {{path, "--vacuum"}, "No database file at " + path + ", but " + words},
        // The engine's refusal keeps its fixed text, and the tool tells what it means after it.
        {{"import", "csv", csv, "--table", "t", "--db", path},
         "Database corrupted: Base database is missing but an orphan WAL exists: No database file at " + path +
             ", but " + words + "; nothing was changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Outcome r = call(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(read_bytes(log) == stray);
    }
}

TEST(QuorvelCli, TheImportLineGroupsItsCounts) {
    struct Case {
        uint64_t rows;
        std::optional<uint64_t> replaced;
        std::string line;
    };
    const Case cases[] = {
        {0, std::nullopt, "Imported 0 rows into 't' in d.quorv."},
        {1, 1, "Imported 1 row into 't' in d.quorv; replaced table 't', which held 1 row."},
        {999, 1000, "Imported 999 rows into 't' in d.quorv; replaced table 't', which held 1,000 rows."},
        {500000, std::nullopt, "Imported 500,000 rows into 't' in d.quorv."},
        {1234567, 12345678901ull, "Imported 1,234,567 rows into 't' in d.quorv; replaced table 't', which held 12,345,678,901 rows."},
        {UINT64_MAX, std::nullopt, "Imported 18,446,744,073,709,551,615 rows into 't' in d.quorv."},
    };
    for (const Case& c : cases) {
        CsvImportResult result;
        result.table = "t";
        result.rows = c.rows;
        result.replaced_rows = c.replaced;
        EXPECT_EQ(csv_import_summary(result, "d.quorv"), c.line);
    }
}

TEST(QuorvelCli, ImportCsvReplacesATableOfTheSameNameOrLeavesItWhole) {
    platform::TempDir dir;
    const std::string db_path = dir.path() + "/shop.quorv";
    {
        auto db = Database::open(db_path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE items (code TEXT PRIMARY KEY, n INTEGER)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO items VALUES ('old', 1)").ok());
    }
    auto import = [&](const std::string& text) {
        const std::string csv = dir.path() + "/items.csv";
        write_bytes(csv, text);
        return call({"import", "csv", csv, "--db", db_path, "--table", "items"});
    };
    auto kept = [&] {
        auto db = Database::open(db_path);
        EXPECT_TRUE(db.ok());
        EXPECT_EQ(columns_of(*db, "items"), (std::vector<std::string>{"code Text key", "n Integer"}));
        EXPECT_EQ(rows_of(*db, "SELECT * FROM items"), std::vector<std::string>{"'old'|1"});
    };

    // A failing row (a repeated key) and a file without data rows leave the old table.
    Outcome r = import("id,v\n1,a\n1,b\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("Could not import row 2 into 'items': ", 0), 0u) << r.err;
    kept();
    r = import("id,v\n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "CSV needs a header row and at least one data row.\n");
    kept();

    r = import("id,v\n1,a\n2,b\n");
    ASSERT_EQ(r.code, 0) << r.err;
    auto db = Database::open(db_path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(columns_of(*db, "items"), (std::vector<std::string>{"id Integer key", "v Text"}));
    EXPECT_EQ(rows_of(*db, "SELECT * FROM items ORDER BY id"), (std::vector<std::string>{"1|'a'", "2|'b'"}));
}

TEST(QuorvelCli, CommandLinesItDoesNotKnowGetTheUsage) {
    platform::TempDir dir;
    const std::string csv = dir.path() + "/a.csv";
    write_bytes(csv, "a\n1\n");
    const std::vector<std::vector<std::string>> cases = {
        {"init", "x.quorv"},
        {"init", "x.quorv", "--pass"},
        {"init", "", "--password"},
        {"init", "--password", "--password"},
        {"init", "-x.quorv", "--password"},
        {"x.quorv", "--checkpoint", "--password", "--password"},
        {"x.quorv", "--password"},
        {"--password", "x.quorv", "--vacuum"},
        {"import", "csv", csv, "--table", "t", "--db", "x.quorv", "--password", "--password"},
        {"import", "csv", csv, "--table", "--password", "--db", "x.quorv"},
        {"import", "csv", csv, "--table", "t"},
        {"import", "json", csv, "--table", "t", "--db", "x.quorv"},
        {"import", "csv", csv, "--table", "t", "--table", "u"},
        {"import", "csv", csv, "--table", "t", "--name", "x.quorv"},
        {"import", "csv", csv, "--table", "", "--db", "x.quorv"},
        {"import", "csv", csv, "--table", "t", "--db", "x.quorv", "--force"},
    };
    for (const auto& args : cases) {
        Outcome r = call_with_input(args, "pass\n");
        EXPECT_EQ(r.code, 2) << args.size();
        EXPECT_EQ(r.err, kUsageText);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists("x.quorv"));
    EXPECT_FALSE(std::filesystem::exists("--password"));
    EXPECT_FALSE(std::filesystem::exists("-x.quorv"));

    Outcome r = call({"import", "csv", dir.path() + "/missing.csv", "--table", "t", "--db", dir.path() + "/x.quorv"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "No file at " + dir.path() + "/missing.csv\n");
}

TEST(CsvReader, SplitsRecordsWhateverThePiecesAre) {
    const std::string text = "a,\"b\r\n\"\"c\"\"\"x ,d\r\ne\r\r\n,\n\"\"\nf";
    const std::vector<std::vector<std::string>> expected = {{"a", "b\r\n\"c\"x", "d"}, {"e"}, {"f"}};
    const std::vector<uint64_t> lines = {1, 3, 7};
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, text.size()}) {
        std::vector<std::vector<std::string>> got;
        std::vector<uint64_t> got_lines;
        std::vector<bool> quoted;
        CsvReader reader([&](const CsvRecord& r) {
            got.emplace_back();
            for (const CsvField& f : r.fields) {
                got.back().push_back(f.text);
                quoted.push_back(f.quoted);
            }
            got_lines.push_back(r.line);
            return true;
        });
        for (size_t i = 0; i < text.size(); i += piece) reader.feed(std::string_view(text).substr(i, piece));
        EXPECT_TRUE(reader.finish());
        EXPECT_EQ(got, expected) << "pieces of " << piece;
        EXPECT_EQ(got_lines, lines) << "pieces of " << piece;
        EXPECT_EQ(quoted, (std::vector<bool>{false, true, false, false, false})) << "pieces of " << piece;
    }
    const CsvField wrapped{" \"Unit  Price (\u20ac)\" ", false};
    EXPECT_EQ(csv_column_names({std::string(csv_value_text(wrapped))}), std::vector<std::string>{"unit_price_"});
    EXPECT_EQ(csv_table_name(" My\u00a0Table\u0130 "), "my_tablei_");
    EXPECT_EQ(csv_table_name("a\xF0\x9F\x98\x80" "b"), "a__b");
}

// A header of one name many times over is numbered in one pass, and a row of more values than
// the tool keeps is refused before it takes their memory.
TEST(CsvReader, ManyValuesStayBounded) {
    std::vector<std::string> headers(50000, "a");
    headers[3] = "a_3";
    const std::vector<std::string> names = csv_column_names(headers);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), headers.size());
    EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 5)),
              (std::vector<std::string>{"a", "a_2", "a_4", "a_3", "a_5"}));
    EXPECT_EQ(names.back(), "a_50000");

    CsvReader reader([](const CsvRecord&) { return true; });
    EXPECT_TRUE(reader.feed("x\n" + std::string(kMaxCsvFields - 1, ',') + "\n"));
    EXPECT_FALSE(reader.feed("\n" + std::string(kMaxCsvFields, ',') + "\n"));
    EXPECT_EQ(reader.error(), fmt::format("CSV line 4: the row has more than {} values.", kMaxCsvFields));
}

// The cases the page's import is held to as well: the same table, rows and line from the tool.
TEST(QuorvelCli, ImportCsvFollowsTheCasesThePageFollows) {
    std::ifstream in(std::string(QUORVEL_STUDIO_TEST_DATA_DIR) + "/csv_cases.json");
    ASSERT_TRUE(in.good());
    const nlohmann::json cases = nlohmann::json::parse(in);
    ASSERT_GT(cases.size(), 5u);
    for (const nlohmann::json& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        platform::TempDir dir;
        const std::string db_path = dir.path() + "/cases.quorv", csv = dir.path() + "/case.csv";
        const std::string raw_table = c["table"].get<std::string>();
        const std::string table = csv_table_name(raw_table);
        write_bytes(csv, c["csv"].get<std::string>());
        const uint64_t held = c.value("replaces", uint64_t{0});
        if (c.contains("replaces")) {
            auto db = Database::open(db_path);
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE(db->execute("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, old TEXT)").ok());
            for (uint64_t i = 1; i <= held; ++i) ASSERT_TRUE(db->execute(fmt::format("INSERT INTO {} VALUES ({}, 'x')", table, i)).ok());
        }
        Outcome r = call({"import", "csv", csv, "--table", raw_table, "--db", db_path});
        if (c.contains("error")) {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, c["error"].get<std::string>() + "\n");
            EXPECT_EQ(r.out, "");
            if (!c.contains("replaces")) {
                // Nothing of a database this import made is left behind.
                for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                    EXPECT_EQ(entry.path().filename(), "case.csv");
                continue;
            }
            auto db = Database::open(db_path);
            ASSERT_TRUE(db.ok());
            EXPECT_EQ(rows_of(*db, "SELECT COUNT(*), MIN(old) FROM " + table),
                      std::vector<std::string>{std::to_string(held) + "|'x'"});
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.err;
        // The page's toast with the database named after the table.
        const std::string toast = c["toast"].get<std::string>();
        const size_t rows = c["rows"].size();
        const std::string head = fmt::format("Imported {} row{} into '{}'", rows, rows == 1 ? "" : "s", table);
        ASSERT_EQ(toast.rfind(head, 0), 0u) << toast;
        EXPECT_EQ(r.out, head + " in " + db_path + toast.substr(head.size()) + "\n");

        auto db = Database::open(db_path);
        ASSERT_TRUE(db.ok());
        std::vector<std::string> columns, types;
        for (const std::string& col : columns_of(*db, table)) {
            const size_t space = col.find(' ');
            std::string type = col.substr(space + 1, col.find(' ', space + 1) - space - 1);
            for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            columns.push_back(col.substr(0, space) + " " + type);
            types.push_back(type);
        }
        EXPECT_EQ(columns, c["columns"].get<std::vector<std::string>>());
        // The page keeps an empty value as the empty text; the engine takes NULL in a number column.
        std::vector<std::string> expected;
        for (const nlohmann::json& row : c["rows"]) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) {
                const nlohmann::json& v = row[i];
                if (i > 0) line += "|";
                if (v.is_string() && v.get<std::string>().empty() && types[i] != "TEXT") {
                    line += "NULL";
                } else if (v.is_string()) {
                    line += "'" + v.get<std::string>() + "'";
                } else if (types[i] == "REAL") {
                    line += fmt::format("{:.1f}", v.get<double>());
                } else {
                    line += std::to_string(v.get<int64_t>());
                }
            }
            expected.push_back(line);
        }
        EXPECT_EQ(rows_of(*db, "SELECT * FROM " + table), expected);
    }
}

// Refusals of the tool's own: a view of the name, a row past the cap, a quote that runs past it.
// Each leaves the database as it was.
TEST(QuorvelCli, ImportCsvRefusesViewsAndRowsPastTheCap) {
    platform::TempDir dir;
    const std::string db_path = dir.path() + "/shop.quorv", csv = dir.path() + "/in.csv";
    {
        auto db = Database::open(db_path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, n INTEGER)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO items VALUES (1, 10)").ok());
        ASSERT_TRUE(db->execute("CREATE VIEW cheap AS SELECT id FROM items").ok());
    }
    write_bytes(csv, "id,n\n5,6\n");
    Outcome r = call({"import", "csv", csv, "--table", "Cheap", "--db", db_path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "'cheap' is a view; a table of that name would stay hidden behind it. Choose another --table.\n");

    // A file without line breaks is one row, refused at the cap rather than held whole.
    std::string line(kMaxCsvRecordBytes + 10, 'x');
    line[3] = ',';
    write_bytes(csv, line);
    r = call({"import", "csv", csv, "--table", "items", "--db", db_path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "CSV line 1: the row is longer than 16 MiB.\n");

    // A stray quote that would swallow the rest of the file names the line where it began.
    {
        auto db = Database::open(db_path);
        ASSERT_TRUE(db.ok());
        std::string text = "id,n\n1,2\n2,\"3\n";
        for (int i = 4; i < 200; ++i) text += std::to_string(i) + ",x\n";
        write_bytes(csv, text);
        const CsvImportResult result = import_csv(*db, csv, "items", {}, 1024);
        EXPECT_EQ(result.error, "CSV line 3: a quoted value begins here and runs past 1024 bytes without its closing quote.");
        EXPECT_EQ(result.rows, 0u);
        EXPECT_FALSE(db->is_in_transaction());
    }
    auto db = Database::open(db_path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(rows_of(*db, "SELECT * FROM items"), std::vector<std::string>{"1|10"});
    EXPECT_EQ(rows_of(*db, "SELECT * FROM cheap"), std::vector<std::string>{"1"});
}

#if !defined(__SANITIZE_ADDRESS__)
// Running out of memory is a refusal like any other, not an abort: a child process with little
// address space left reads a row larger than that (the sanitizer's runtime needs address space of
// its own, so this runs in the plain build only).
TEST(QuorvelCli, ImportCsvRefusesWhenMemoryRunsOut) {
    platform::TempDir dir;
    const std::string csv = dir.path() + "/wide.csv";
    write_bytes(csv, "id,v\n1," + std::string(size_t{64} << 20, 'x') + "\n");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        auto db = Database::open_in_memory();
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        const rlimit limit{pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t{24} << 20), RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &limit);
        const CsvImportResult result = import_csv(*db, csv, "t", {}, size_t{1} << 30);
        (void)!::write(pipe_fds[1], result.error.data(), result.error.size());
        ::_exit(result.error.empty() ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << message;
    EXPECT_EQ(message, "Out of memory while reading line 2 of " + csv + ".");
}
#endif

// The size of the file for the memory check, in MB (the environment's QUORVEL_CLI_IMPORT_MB).
uint64_t import_test_megabytes() {
    const char* set = std::getenv("QUORVEL_CLI_IMPORT_MB");
    const long mb = set == nullptr ? 0 : std::atol(set);
    return mb > 0 ? static_cast<uint64_t>(mb) : 16;
}

// A CSV of at least `bytes` bytes; returns its data rows.
uint64_t write_large_csv(const std::string& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "id,name,price,qty,note\n";
    uint64_t written = 0, rows = 0;
    std::string line;
    while (written < bytes) {
        ++rows;
        line = std::to_string(rows) + ",\"Item " + std::to_string(rows % 977) + ", boxed\"," +
               std::to_string(rows % 1000) + "." + std::to_string(rows % 10) + "5," + std::to_string(rows % 13) +
               ",\"a note on\ntwo lines " + std::string(rows % 40, 'z') + "\"\n";
        out << line;
        written += line.size();
    }
    return rows;
}

struct ChildRun {
    int status = -1;
    long peak_kib = 0;
    double seconds = 0;
};

// The tool's argument vector for execv, valid while `args` is.
std::vector<char*> cli_argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUORVEL_CLI_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

ChildRun run_cli(const std::vector<std::string>& args, bool close_stderr = false) {
    std::vector<char*> argv = cli_argv(args);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        if (close_stderr) ::close(2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ChildRun run;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &run.status, 0, &usage) == pid) run.peak_kib = usage.ru_maxrss;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

// Bytes the heap holds now.
uint64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The most the heap grew during an import, as seen after each piece of the file.
uint64_t import_heap_growth(const std::string& csv, const std::string& db_path, uint64_t* rows) {
    auto db = Database::open(db_path);
    EXPECT_TRUE(db.ok());
    const uint64_t before = live_heap_bytes();
    uint64_t most = 0;
    const CsvImportResult result = import_csv(*db, csv, "t", [&](const CsvImportProgress&) {
        const uint64_t now = live_heap_bytes();
        most = std::max(most, now > before ? now - before : 0);
    });
    EXPECT_EQ(result.error, "");
    *rows = result.rows;
    return most;
}

// Memory stays bounded by a few rows: the heap of a large import grows about as far as that of a
// small one. Holding the file, or anything per row until the commit, would add to it in step with
// the file.
TEST(QuorvelCli, ImportCsvStreamsALargeFileInBoundedMemory) {
    platform::TempDir dir;
    const uint64_t megabytes = import_test_megabytes();
    const std::string small_csv = dir.path() + "/small.csv", large_csv = dir.path() + "/large.csv";
    const uint64_t small_rows = write_large_csv(small_csv, 1u << 20);
    const uint64_t large_rows = write_large_csv(large_csv, megabytes << 20);
    uint64_t rows = 0;
    const uint64_t small = import_heap_growth(small_csv, dir.path() + "/small.quorv", &rows);
    EXPECT_EQ(rows, small_rows);
    const uint64_t large = import_heap_growth(large_csv, dir.path() + "/large.quorv", &rows);
    EXPECT_EQ(rows, large_rows);
    std::printf("heap growth importing %llu MB: %llu KiB (1 MB: %llu KiB)\n", static_cast<unsigned long long>(megabytes),
                static_cast<unsigned long long>(large >> 10), static_cast<unsigned long long>(small >> 10));
    // Room for the page cache to fill (it holds 4 MiB) and the engine's few bytes per page.
    EXPECT_LT(large, small + (8u << 20) + (megabytes << 20) / 16);
}

// The tool itself, end to end: the file named by the environment's size when one is set (with the
// bound on its resident memory where the build lets that be measured), else a small one.
TEST(QuorvelCli, ImportCsvRunsAsACommand) {
    platform::TempDir dir;
    const bool sized = std::getenv("QUORVEL_CLI_IMPORT_MB") != nullptr;
    const uint64_t megabytes = sized ? import_test_megabytes() : 1;
    const std::string csv = dir.path() + "/data.csv", db_path = dir.path() + "/data.quorv";
    const uint64_t rows = write_large_csv(csv, megabytes << 20);
    const ChildRun run = run_cli({"import", "csv", csv, "--table", "t", "--db", db_path});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    std::printf("quorvel import csv of %llu MB: %llu rows, peak resident %ld KiB, %.1f s\n",
                static_cast<unsigned long long>(megabytes), static_cast<unsigned long long>(rows), run.peak_kib,
                run.seconds);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(run.peak_kib, 200L * 1024);
#endif
    // Once the tool has ended, the database file alone holds every row: a copy of it without its
    // log opens with all of them.
    EXPECT_EQ(std::filesystem::file_size(platform::database_log_path(db_path)), 32u);
    const std::string alone = dir.path() + "/alone.quorv";
    std::filesystem::copy_file(db_path, alone);
    auto db = Database::open(alone);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(rows_of(*db, "SELECT COUNT(*) FROM t"), std::vector<std::string>{std::to_string(rows)});
}


// How many times the import race below runs (the environment's QUORVEL_CLI_RACE_ROUNDS).
uint64_t import_race_rounds() {
    const char* set = std::getenv("QUORVEL_CLI_RACE_ROUNDS");
    const long rounds = set == nullptr ? 0 : std::atol(set);
    return rounds > 0 ? static_cast<uint64_t>(rounds) : 30;
}

// The tool run with `args` once `go` reads end of file, so that several start together; its error
// stream goes to `err_path`.
pid_t start_cli_on_go(const std::vector<std::string>& args, const int go[2], const std::string& err_path) {
    std::vector<char*> argv = cli_argv(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        const int null_fd = ::open("/dev/null", O_RDWR);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(err_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Two imports into one database that does not exist yet, started together (a script importing
// several files at once): one makes the database, the other is refused as busy or runs after it.
// Every import that said it succeeded has its table afterwards, and a refused one took nothing of
// the other's away.
TEST(QuorvelCli, ImportsStartedTogetherIntoANewDatabaseKeepEveryOneThatSucceeded) {
    platform::TempDir dir;
    const std::string tables[2] = {"alpha", "beta"};
    const uint64_t rows[2] = {1000, 700};
    std::string csvs[2];
    for (int k = 0; k < 2; ++k) {
        csvs[k] = dir.path() + "/" + tables[k] + ".csv";
        std::string text = "id,name\n";
        for (uint64_t i = 1; i <= rows[k]; ++i) text += fmt::format("{},{} {}\n", i, tables[k], i);
        write_bytes(csvs[k], text);
    }
    const uint64_t rounds = import_race_rounds();
    uint64_t refused = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string db_path = fmt::format("{}/race{}.quorv", dir.path(), round);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        pid_t pids[2];
        std::string errs[2];
        for (int k = 0; k < 2; ++k) {
            errs[k] = fmt::format("{}/race{}-{}.err", dir.path(), round, k);
            pids[k] = start_cli_on_go({"import", "csv", csvs[k], "--table", tables[k], "--db", db_path}, go, errs[k]);
        }
        ::close(go[0]);
        ::close(go[1]);
        int status[2] = {-1, -1};
        for (int k = 0; k < 2; ++k) ASSERT_EQ(::waitpid(pids[k], &status[k], 0), pids[k]);
        EXPECT_FALSE(std::filesystem::exists(db_path + "-lock")) << "both imports have ended";

        auto db = Database::open(db_path);
        ASSERT_TRUE(db.ok()) << db.error().message() << "; " << read_bytes(errs[0]) << read_bytes(errs[1]);
        int succeeded = 0;
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(WIFEXITED(status[k])) << status[k];
            const std::string err = read_bytes(errs[k]);
            if (WEXITSTATUS(status[k]) == 0) {
                ++succeeded;
                EXPECT_EQ(rows_of(*db, "SELECT COUNT(*), MAX(id) FROM " + tables[k]),
                          std::vector<std::string>{fmt::format("{}|{}", rows[k], rows[k])})
                    << tables[k];
            } else {
                ++refused;
                EXPECT_EQ(WEXITSTATUS(status[k]), 1);
                EXPECT_NE(err.find("is locked by another process"), std::string::npos) << err;
            }
        }
        EXPECT_GE(succeeded, 1);
    }
    std::printf("%llu rounds of two imports: %llu refused as busy\n", static_cast<unsigned long long>(rounds),
                static_cast<unsigned long long>(refused));
}

// The tool takes a database it made away while its handle still holds the lock. An open of the
// same path made in the meantime keeps its own files when that first handle closes.
TEST(QuorvelCli, ADatabaseTakenAwayLeavesTheNextOneAtItsPathAlone) {
    platform::TempDir dir;
    const std::string path = dir.path() + "/new.quorv";
    const std::string log = platform::database_log_path(path), lock = platform::database_lock_path(path);
    auto opened = Database::open(path);
    ASSERT_TRUE(opened.ok());
    std::optional<Database> first = std::move(opened).value();
    ASSERT_TRUE(first->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").ok());
    const std::optional<std::string> made = first->created_database_path();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(std::filesystem::path(*made), std::filesystem::canonical(path));
    for (const std::string& name : {log, lock, path}) ASSERT_EQ(::unlink(name.c_str()), 0) << name;

    {
        auto second = Database::open(path);
        ASSERT_TRUE(second.ok()) << second.error().message();
        ASSERT_TRUE(second->execute("CREATE TABLE u (id INTEGER PRIMARY KEY)").ok());
        ASSERT_TRUE(second->execute("INSERT INTO u VALUES (7)").ok());
        const std::string owner = read_bytes(lock);
        first.reset();
        EXPECT_EQ(read_bytes(lock), owner) << "the second handle's lock file stays";
        EXPECT_TRUE(std::filesystem::exists(log));
        EXPECT_EQ(rows_of(*second, "SELECT id FROM u"), std::vector<std::string>{"7"});
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
    auto again = Database::open(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->created_database_path(), std::nullopt) << "the file was there before this open";
    EXPECT_EQ(rows_of(*again, "SELECT id FROM u"), std::vector<std::string>{"7"});
}

// A database in a folder that is not there: every command says which path it could not use, and
// makes no folder.
TEST(QuorvelCli, ADatabaseInAMissingFolderIsRefusedByItsPath) {
    platform::TempDir dir;
    const std::string folder = dir.path() + "/nowhere", path = folder + "/x.quorv", csv = dir.path() + "/d.csv";
    write_bytes(csv, "id,v\n1,a\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"import", "csv", csv, "--table", "t", "--db", path}, "Cannot open " + path + ": there is no folder " + folder},
        {{"import", "csv", csv, "--table", "t", "--db", path, "--password"},
         "Cannot open " + path + ": there is no folder " + folder},
        {{path, "--checkpoint"}, "No database file at " + path},
        {{path, "--vacuum"}, "No database file at " + path},
        {{"init", path, "--password"}, "Cannot create " + path + ": there is no folder " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = call_with_input(c.args, "a passphrase\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}


// An encrypted database made by init goes through every command that opens a database, given its
// passphrase with --password as init takes it; a wrong one is refused by name with the file and
// its log unchanged, and without --password the command says the file is encrypted.
TEST(QuorvelCli, EveryCommandOpensAnEncryptedDatabaseWithItsPassphrase) {
    platform::TempDir dir;
    const std::string path = dir.path() + "/vault.db", log = path + "-wal", csv = dir.path() + "/rows.csv";
    const std::string passphrase = "open sesame \xC3\xA9";
    ASSERT_EQ(call_with_input({"init", path, "--password"}, passphrase + "\n").code, 0);
    write_bytes(csv, "id,name\n1,first\n2,second\n");

    const std::vector<std::vector<std::string>> commands = {
        {"import", "csv", csv, "--table", "people", "--db", path, "--password"},
        {"import", "csv", csv, "--password", "--table", "people", "--db", path},
        {path, "--checkpoint", "--password"},
        {path, "--password", "--vacuum"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1]);
        const std::string file_before = read_bytes(path), log_before = read_bytes(log);
        Outcome r = call_with_input(command, "open sesame\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Wrong passphrase for " + path + "\n");
        std::vector<std::string> without;
        for (const std::string& a : command)
            if (a != "--password") without.push_back(a);
        r = call_with_input(without, passphrase + "\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Database is encrypted: encryption key required to open\n");
        EXPECT_EQ(read_bytes(path), file_before);
        EXPECT_EQ(read_bytes(log), log_before);
        EXPECT_FALSE(std::filesystem::exists(path + "-lock"));

        r = call_with_input(command, passphrase + "\r\n");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find(passphrase), std::string::npos);
        EXPECT_EQ(r.err.find(passphrase), std::string::npos);
    }
    DatabaseConfig config;
    config.passphrase = passphrase;
    auto db = Database::open_with_config(path, config);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(rows_of(*db, "SELECT * FROM people ORDER BY id"), (std::vector<std::string>{"1|'first'", "2|'second'"}));
    EXPECT_EQ(read_bytes(path).find("second"), std::string::npos);
}

// Started with standard error closed (as some job runners start programs), the tool does not get
// the database file as descriptor 2: a failing import's message is lost, not written over the
// file, which still opens with its rows after a checkpoint.
TEST(QuorvelCli, WithStandardErrorClosedAFailingImportLeavesTheFileWhole) {
    platform::TempDir dir;
    const std::string db_path = dir.path() + "/jobs.db", csv = dir.path() + "/bad.csv";
    {
        auto db = Database::open(db_path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO items VALUES (1, 'kept')").ok());
        // Folded in, so no copy of page 1 in the log could mend a header written over.
        ASSERT_TRUE(db->with_locked_state([](Pager& pager, auto&) { return pager.checkpoint(); }).ok());
    }
    write_bytes(csv, "id,v\n1,a\n1,b\n");
    ChildRun run = run_cli({"import", "csv", csv, "--table", "items", "--db", db_path}, true);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    run = run_cli({db_path, "--checkpoint"}, true);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    auto db = Database::open(db_path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(rows_of(*db, "SELECT * FROM items"), std::vector<std::string>{"1|'kept'"});
}

// Ctrl-C at the passphrase prompt ends init as Ctrl-C ends any program, with the terminal's echo
// back on and no file made.
TEST(QuorvelCli, CtrlCAtThePassphrasePromptPutsTheEchoBack) {
    platform::TempDir dir;
    const std::string path = dir.path() + "/never.quorv";
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_name = ::ptsname(master);
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's own session with the terminal as its controlling one, so Ctrl-C reaches it.
        ::setsid();
        const int tty = ::open(slave_name.c_str(), O_RDWR);
        if (tty < 0) ::_exit(126);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(tty, fd);
        ::execl(QUORVEL_CLI_BINARY, QUORVEL_CLI_BINARY, "init", path.c_str(), "--password", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The prompt comes once the echo is off; an upper bound only on waiting for it.
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shown.find("Passphrase: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(shown.find("Passphrase: "), std::string::npos) << shown;
    termios during{};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO);
    ASSERT_EQ(::write(master, "half typed\x03", 11), 11);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_FALSE(std::filesystem::exists(path));
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace quorvel::cli
