#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "platform/platform.h"
#include "platform/temp_dir.h"
#include "statement_routes_testutil.h"

namespace quorvel::studio {
namespace {

mode_t file_mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The shared table of texts: each runs through execute_sql on its entry and succeeds there.
TEST(StudioCommands, EveryTextTakesTheEngineEntryThatAnswersIt) {
    const StatementRoutes routes = read_statement_routes();
    AppState state;
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    for (const std::string& sql : routes.setup) {
        CommandReply r = execute_sql(state, sql);
        ASSERT_TRUE(r.ok) << sql << ": " << r.text;
    }
    for (const auto& c : routes.cases) {
        EXPECT_EQ(classify_statement(c.sql), c.query ? StatementRoute::Query : StatementRoute::Execute) << c.sql;
        CommandReply r = execute_sql(state, c.sql);
        ASSERT_TRUE(r.ok) << c.sql << ": " << r.text;
        EXPECT_EQ(r.text.starts_with("["), c.query) << c.sql << ": " << r.text;
    }
    // Blank and unreadable texts go to execute, which reports 0 or the syntax error.
    for (const char* sql : {"", " \n ", "SELEC 1", "WITHDRAW 5", "GRAPH INSERT 'unterminated"})
        EXPECT_EQ(classify_statement(sql), StatementRoute::Execute) << sql;
    // Texts written for bound parameters are judged with each ? standing for a value.
    EXPECT_EQ(classify_statement("insert into t values (?, ?, ?) returning id"), StatementRoute::Query);
    EXPECT_EQ(classify_statement("UPDATE t SET name = ? WHERE id = ?"), StatementRoute::Execute);
}

// The window gives a base folder: bare names land there, absolute paths and ":memory:" do not move.
TEST(StudioCommands, RelativePathsOpenUnderTheBaseFolder) {
    platform::TempDir dir;
    const std::filesystem::path base = std::filesystem::path(dir.path()) / "data" / "databases";
    AppState state;
    state.relative_base = base;
    ASSERT_TRUE(open_database(state, "notes.quorv").ok);
    EXPECT_TRUE(std::filesystem::exists(base / "notes.quorv"));
    const std::string absolute = dir.path() + "/elsewhere.quorv";
    ASSERT_TRUE(open_database(state, absolute).ok);
    EXPECT_TRUE(std::filesystem::exists(absolute));
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    EXPECT_FALSE(std::filesystem::exists(base / ":memory:"));
}

// The command the page gives for a file too big for the window names the open file by its full
// path (a relative base folder and "./" made whole), so it reaches that file from any folder, and says
// whether it is encrypted; never the passphrase.
TEST(StudioCommands, ToolReplyNamesTheOpenFileByItsFullPath) {
    platform::TempDir dir;
    const std::filesystem::path real = std::filesystem::weakly_canonical(dir.path());
    AppState state;
    const auto reply = [&] {
        CommandReply r = handle_invoke(state, "quorvel_tool", "{}");
        EXPECT_TRUE(r.ok) << r.text;
        const nlohmann::json j = nlohmann::json::parse(r.text, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("tool") && j.at("tool").is_string()) << r.text;
        return j.is_object() ? std::pair(j.value("database", "?"), j.value("encrypted", true)) : std::pair(std::string("?"), true);
    };
    EXPECT_EQ(reply(), std::pair(std::string(), false));
    // A base folder given relative to the program's folder, and a name with a blank.
    state.relative_base = std::filesystem::relative(real / "data" / "databases");
    ASSERT_TRUE(state.relative_base.is_relative());
    ASSERT_TRUE(open_database(state, "./my notes.quorv").ok);
    EXPECT_EQ(reply(), std::pair((real / "data" / "databases" / "my notes.quorv").string(), false));
    const std::string sealed = (real / "sealed.quorv").string();
    CommandReply opened = handle_invoke(state, "open_database", R"({"path":)" + nlohmann::json(sealed).dump() + R"(,"passphrase":"pass words"})");
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(reply(), std::pair(sealed, true));
    CommandReply r = handle_invoke(state, "quorvel_tool", "{}");
    EXPECT_EQ(r.text.find("pass words"), std::string::npos);
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    EXPECT_EQ(reply(), std::pair(std::string(":memory:"), false));
}

// The window tells what an open did beside connecting: a log it set aside, named where it went,
// and a close of the database open before that could not fold its log into its file.
TEST(StudioCommands, OpenSaysWhenALogWasSetAsideOrTheOldCloseFailed) {
    platform::TempDir dir;
    const std::string a = dir.path() + "/a.quorv", b = dir.path() + "/b.quorv";
    const std::string log_a = platform::database_log_path(a);
    {
        auto made = Database::open(a);
        ASSERT_TRUE(made.ok() && made->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").ok());
        auto other = Database::open(b);
        ASSERT_TRUE(other.ok() && other->execute("CREATE TABLE u (id INTEGER PRIMARY KEY)").ok());
        // b's log while it still holds a commit: a log a.quorv was never written with.
        std::filesystem::copy_file(platform::database_log_path(b), dir.path() + "/foreign-wal");
    }
    std::filesystem::copy_file(dir.path() + "/foreign-wal", log_a, std::filesystem::copy_options::overwrite_existing);
    AppState state;
    CommandReply opened = open_database(state, a);
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opened.text, std::string(kConnectedReply) + ". The log beside " + a +
                               " was written for another database file or another state of this one; it was set "
                               "aside as " + log_a + ".unmatched, bytes unchanged, and the database opened as its "
                               "file stands");
    ASSERT_TRUE(execute_sql(state, "INSERT INTO t VALUES (1)").ok);
    std::filesystem::copy_file(b, a, std::filesystem::copy_options::overwrite_existing);
    CommandReply next = open_database(state, ":memory:");
    ASSERT_TRUE(next.ok) << next.text;
    EXPECT_TRUE(next.text.starts_with(std::string(kConnectedReply) + ". The database open before: The log " + log_a +
                                      " was not written into " + a))
        << next.text;
    CommandReply plain = open_database(state, b);
    EXPECT_EQ(plain.text, kConnectedReply);
}

// A missing database file beside a log with frames is refused with the engine's fixed words, and
// the window says after them what the log is and where it belongs; nothing is made.
TEST(StudioCommands, AnOrphanLogIsRefusedWithItsFixedWordsThenExplained) {
    platform::TempDir dir;
    const std::string moved = dir.path() + "/moved.quorv", path = dir.path() + "/x.quorv";
    const std::string log = platform::database_log_path(path);
    {
        auto made = Database::open(moved);
        ASSERT_TRUE(made.ok() && made->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").ok());
        std::filesystem::copy_file(platform::database_log_path(moved), log);
    }
    AppState state;
    CommandReply opened = open_database(state, path);
    ASSERT_FALSE(opened.ok);
    EXPECT_TRUE(opened.text.starts_with("Database corrupted: Base database is missing but an orphan WAL exists: No "
                                        "database file at " + path + ", but its log " + log + " ("))
        << opened.text;
    EXPECT_TRUE(opened.text.ends_with("it belongs beside that database as NAME-wal, NAME being that database's file "
                                      "name, and that database opens with them; nothing was changed"))
        << opened.text;
    EXPECT_FALSE(std::filesystem::exists(path));
}

// An encrypted file asks for its passphrase; a wrong one says so; neither disturbs the database
// that was open. The passphrase is an optional string argument.
TEST(StudioCommands, EncryptedFileAsksForItsPassphrase) {
    platform::TempDir dir;
    const std::string path = dir.file("sealed.quorv");
    {
        auto sealed = Database::open_image({}, std::string("right words"));
        ASSERT_TRUE(sealed.ok()) << sealed.error().message();
        ASSERT_TRUE(sealed->execute("CREATE TABLE kept (id INTEGER)").ok());
        auto image = sealed->export_image();
        ASSERT_TRUE(image.ok()) << image.error().message();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image->data()),
                                                    static_cast<std::streamsize>(image->size()));
    }
    AppState state;
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    ASSERT_TRUE(execute_sql(state, "CREATE TABLE before_open (id INTEGER)").ok);
    const nlohmann::json path_json = path;
    struct Case {
        std::string args;
        bool ok;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"path":)" + path_json.dump() + "}", false, std::string(kPassphraseRequired)},
        {R"({"path":)" + path_json.dump() + R"(,"passphrase":""})", false, std::string(kPassphraseRequired)},
        {R"({"path":)" + path_json.dump() + R"(,"passphrase":"wrong words"})", false, std::string(kWrongPassphrase)},
        {R"({"path":)" + path_json.dump() + R"(,"passphrase":7})", false,
         "command open_database key passphrase is not a string"},
    };
    for (const Case& c : cases) {
        CommandReply r = handle_invoke(state, "open_database", c.args);
        EXPECT_EQ(r.ok, c.ok) << c.args;
        EXPECT_EQ(r.text, c.reply) << c.args;
        EXPECT_TRUE(execute_sql(state, "SELECT * FROM before_open").ok) << "the open database stays: " << c.args;
        EXPECT_FALSE(state.encrypted) << "a refused open leaves the plain database's downloads as they were";
    }
    CommandReply right = handle_invoke(state, "open_database", R"({"path":)" + path_json.dump() + R"(,"passphrase":"right words"})");
    ASSERT_TRUE(right.ok) << right.text;
    EXPECT_TRUE(execute_sql(state, "SELECT * FROM kept").ok);
    // While it is open, the window saves the page's downloads for the user only; not after.
    EXPECT_TRUE(state.encrypted);
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    EXPECT_FALSE(state.encrypted);
}

// "New database" with a passphrase: a file that did not exist is made encrypted, and opens again
// only with that passphrase.
TEST(StudioCommands, NewFileWithAPassphraseIsEncrypted) {
    platform::TempDir dir;
    const std::string path = dir.file("fresh.quorv");
    AppState state;
    CommandReply made = open_database(state, path, "new words");
    ASSERT_TRUE(made.ok) << made.text;
    ASSERT_TRUE(execute_sql(state, "CREATE TABLE secret_notes (id INTEGER)").ok);
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    EXPECT_EQ(file_mode(path), 0600) << "readable by its owner only, as quorvel init makes it";
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("secret_notes"), std::string::npos) << "no plain catalog text on disk";
    EXPECT_EQ(open_database(state, path).text, kPassphraseRequired);
    CommandReply again = open_database(state, path, "new words");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(execute_sql(state, "SELECT * FROM secret_notes").ok);
}

// Only a file this open makes gets the owner-only mode: a file without a passphrase keeps the
// usual one, an existing file keeps its own, and a failed open leaves no empty file behind.
TEST(StudioCommands, OnlyANewEncryptedFileIsMadeOwnerOnly) {
    platform::TempDir dir;
    AppState state;
    const mode_t old_mask = ::umask(022);
    const std::string plain = dir.file("plain.quorv");
    ASSERT_TRUE(open_database(state, plain).ok);
    EXPECT_EQ(file_mode(plain), 0644);

    const std::string shared = dir.file("shared.quorv");
    {
        auto sealed = Database::open_image({}, std::string("words"));
        ASSERT_TRUE(sealed.ok()) << sealed.error().message();
        auto image = sealed->export_image();
        ASSERT_TRUE(image.ok());
        std::ofstream(shared, std::ios::binary).write(reinterpret_cast<const char*>(image->data()),
                                                      static_cast<std::streamsize>(image->size()));
    }
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    ASSERT_TRUE(open_database(state, shared, "words").ok);
    EXPECT_EQ(file_mode(shared), 0640);

    // A stale log that is not a log: the open fails, and the empty file it would have used goes.
    const std::string blocked = dir.file("blocked.quorv");
    std::ofstream(platform::database_log_path(blocked), std::ios::binary) << std::string(4096, 'x');
    CommandReply refused = open_database(state, blocked, "words");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(std::filesystem::exists(blocked)) << refused.text;

    // A path whose folder is missing: the engine's own refusal, and nothing made.
    const std::string nowhere = dir.file("missing/inner.quorv");
    EXPECT_FALSE(open_database(state, nowhere, "words").ok);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    ::umask(old_mask);
}

// A held answer comes back whole through its pieces, in order, and only while it is the one held.
TEST(StudioCommands, HeldAnswerComesBackInPiecesEqualToTheWholeAnswer) {
    AppState state;
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    ASSERT_TRUE(execute_sql(state, "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)").ok);
    // Texts that carry the separators the cutting must not cut at.
    ASSERT_TRUE(execute_sql(state, R"(INSERT INTO t VALUES (1, 'a,b'), (2, '[x]{y}'), (3, 'q\"'), (4, NULL), (5, ''))").ok);
    const std::string whole = execute_sql(state, "SELECT * FROM t ORDER BY id").text;

    // A small answer comes whole in the reply; a larger one is held.
    CommandReply small = handle_invoke(state, "run_sql_held", R"({"sql":"SELECT * FROM t ORDER BY id"})");
    ASSERT_TRUE(small.ok) << small.text;
    EXPECT_EQ(nlohmann::json::parse(small.text).at("answer"), whole);
    CommandReply held = run_sql_held(state, "SELECT * FROM t ORDER BY id", 0);
    ASSERT_TRUE(held.ok) << held.text;
    auto summary = nlohmann::json::parse(held.text);
    ASSERT_EQ(summary.at("rows"), 5);
    const std::string id = std::to_string(summary.at("held").get<uint64_t>());

    nlohmann::json joined = nlohmann::json::array();
    for (int start = 0; start < 5; start += 2) {
        CommandReply piece = handle_invoke(state, "held_rows",
                                           R"({"held":")" + id + R"(","start":")" + std::to_string(start) + R"(","count":"2"})");
        ASSERT_TRUE(piece.ok) << piece.text;
        // The reply is a JSON string whose text is the array of records.
        auto rows = nlohmann::json::parse(nlohmann::json::parse(piece.text).get<std::string>());
        EXPECT_EQ(rows.size(), start == 4 ? 1u : 2u);
        for (auto& r : rows) joined.push_back(r);
    }
    EXPECT_EQ(joined, nlohmann::json::parse(whole));
    // Past the end: an empty piece, not a failure.
    EXPECT_EQ(held_rows(state, std::stoull(id), 9, 5).text, "[]");

    // Another statement replaces it; a release of a replaced answer changes nothing.
    CommandReply next = run_sql_held(state, "SELECT id FROM t WHERE id = 2", 0);
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(held_rows(state, std::stoull(id), 0, 5).text, kNotHeld);
    const uint64_t next_id = nlohmann::json::parse(next.text).at("held").get<uint64_t>();
    release_held(state, std::stoull(id));
    EXPECT_EQ(held_rows(state, next_id, 0, 5).text, R"([{"columns":["id"],"values":[{"Integer":2}]}])");
    release_held(state, next_id);
    EXPECT_FALSE(held_rows(state, next_id, 0, 5).ok);

    // A change replies as execute_sql does; bad numbers and failures are refused with their text.
    EXPECT_EQ(run_sql_held(state, "DELETE FROM t WHERE id = 5").text, affected_rows_reply(1));
    EXPECT_EQ(run_sql_held(state, "SELECT * FROM missing").text, execute_sql(state, "SELECT * FROM missing").text);
    for (const char* args : {R"({"held":"x","start":"0","count":"1"})", R"({"held":"1","start":"-1","count":"1"})",
                             R"({"held":"1","start":"0","count":"1e3"})", R"({"held":1})"})
        EXPECT_FALSE(handle_invoke(state, "held_rows", args).ok) << args;
}

// The workbench learns from its statement's reply whether a transaction is left open, and asks
// after a refused one; the page's execute_sql keeps its exact reply either way.
TEST(StudioCommands, HeldRepliesSayWhenATransactionIsLeftOpen) {
    AppState state;
    EXPECT_EQ(handle_invoke(state, "transaction_open", "{}").text, "false");
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    ASSERT_TRUE(execute_sql(state, "CREATE TABLE t (id INTEGER PRIMARY KEY)").ok);
    const std::string open = R"({"status":"success","affected_rows":1,"transaction":true})";
    struct Step {
        const char* sql;
        std::string reply;  // "" : refused
        bool open_after;
    };
    const Step steps[] = {
        {"BEGIN", R"({"status":"success","affected_rows":0,"transaction":true})", true},
        {"INSERT INTO t VALUES (1)", open, true},
        {"INSERT INTO t VALUES (1)", "", true},  // refused inside: the transaction stays
        {"COMMIT", affected_rows_reply(0), false},
        {"COMMIT", "", false},
        {"INSERT INTO t VALUES (2)", affected_rows_reply(1), false},
    };
    for (const Step& step : steps) {
        CommandReply reply = handle_invoke(state, "run_sql_held", nlohmann::json{{"sql", step.sql}}.dump());
        EXPECT_EQ(reply.ok, !step.reply.empty()) << step.sql << ": " << reply.text;
        if (!step.reply.empty()) EXPECT_EQ(reply.text, step.reply) << step.sql;
        EXPECT_EQ(handle_invoke(state, "transaction_open", "{}").text, step.open_after ? "true" : "false") << step.sql;
    }
    ASSERT_TRUE(execute_sql(state, "BEGIN").ok);
    EXPECT_EQ(execute_sql(state, "INSERT INTO t VALUES (3)").text, affected_rows_reply(1));
    EXPECT_EQ(handle_invoke(state, "transaction_open", "{}").text, "true");
    // Another database in its place: the old one's transaction went with it.
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    EXPECT_EQ(handle_invoke(state, "transaction_open", "{}").text, "false");
}

// Opening another database closes the one whose transaction is open: its changes are gone, and
// the reply says so. An open that fails leaves the transaction as it was, and says nothing of it.
TEST(StudioCommands, OpenOverAnOpenTransactionSaysItWasRolledBack) {
    platform::TempDir dir;
    const std::string a = dir.path() + "/a.quorv", b = dir.path() + "/b.quorv";
    const auto rolled_back = [](const std::string& name) {
        return std::string(kConnectedReply) + ". The transaction open on " + name +
               " was rolled back; none of its changes were kept";
    };
    const auto count = [](AppState& state) { return execute_sql(state, "SELECT COUNT(*) AS n FROM t").text; };
    AppState state;
    ASSERT_TRUE(open_database(state, a).ok);
    ASSERT_TRUE(execute_sql(state, "CREATE TABLE t (id INTEGER PRIMARY KEY)").ok);
    const std::string none = count(state);
    ASSERT_TRUE(run_sql_held(state, "BEGIN").ok);
    ASSERT_TRUE(run_sql_held(state, "INSERT INTO t VALUES (1)").ok);
    // A failed open: the old database and its transaction stay, and COMMIT still keeps the row.
    CommandReply refused = open_database(state, dir.path() + "/no such folder/c.quorv");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.find("rolled back"), std::string::npos) << refused.text;
    EXPECT_EQ(handle_invoke(state, "transaction_open", "{}").text, "true");
    ASSERT_TRUE(run_sql_held(state, "COMMIT").ok);
    const std::string one = count(state);
    ASSERT_NE(one, none);
    // Nothing open: the plain reply.
    EXPECT_EQ(open_database(state, b).text, kConnectedReply);
    ASSERT_TRUE(open_database(state, a).ok);
    ASSERT_TRUE(run_sql_held(state, "BEGIN").ok);
    ASSERT_TRUE(run_sql_held(state, "INSERT INTO t VALUES (2)").ok);
    EXPECT_EQ(open_database(state, b).text, rolled_back(a));
    ASSERT_TRUE(open_database(state, a).ok);
    EXPECT_EQ(count(state), one) << "the row inserted in the transaction is gone";
    // An in-memory database's transaction, and one begun outside the workbench's command.
    ASSERT_TRUE(open_database(state, ":memory:").ok);
    ASSERT_TRUE(execute_sql(state, "BEGIN").ok);
    EXPECT_EQ(open_database(state, b).text, rolled_back(":memory:"));
    EXPECT_EQ(handle_invoke(state, "transaction_open", "{}").text, "false");
}

TEST(StudioCommands, ArrayElementsAreFoundOnlyInWholeArrays) {
    using Offsets = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(json_array_elements(" [ ] "), Offsets{});
    EXPECT_EQ(json_array_elements(R"([1, "a,]", {"b":[2,3]}])"), (Offsets{{1, 2}, {4, 9}, {11, 22}}));
    EXPECT_EQ(json_array_elements(R"(["\\",2])"), (Offsets{{1, 5}, {6, 7}}));
    for (const char* bad : {"", "{}", "[1,]", "[,1]", "[1", R"(["a)", "[1] x", "[1}", "[[1]"})
        EXPECT_FALSE(json_array_elements(bad).has_value()) << bad;
}

TEST(StudioCommands, AffectedRowsReplyIsTheFixedTemplate) {
    EXPECT_EQ(affected_rows_reply(0), R"({"status":"success","affected_rows":0})");
    EXPECT_EQ(affected_rows_reply(18446744073709551615u),
              R"({"status":"success","affected_rows":18446744073709551615})");
}

// Command cases kept as data: each file runs in order on one AppState in a fresh directory.
//
//   invoke <command> <arguments as JSON text, to the end of the line>
//   ok <the exact success reply as JSON>      or      error <the exact failure text>
//   file exists <path>                        or      file absent <path>
//   mkdir <path>
//
// "$DIR" stands for the directory's absolute path, "$PID" for this process's id; relative paths
// land in the directory. After
// every export the runner checks that the export left no lock file behind.
struct CaseFile {
    std::string name;
};

void PrintTo(const CaseFile& file, std::ostream* os) { *os << file.name; }

std::vector<CaseFile> case_files() {
    std::vector<CaseFile> files;
    for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_STUDIO_TEST_DATA_DIR "/commands"))
        if (entry.path().extension() == ".case") files.push_back({entry.path().filename().string()});
    std::sort(files.begin(), files.end(), [](const CaseFile& a, const CaseFile& b) { return a.name < b.name; });
    return files;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// The lock file of the database at `path`, when the path can name one.
std::optional<std::string> lock_file_of(const std::string& args_json) {
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (!args.is_object() || !args.contains("databasePath") || !args["databasePath"].is_string()) return std::nullopt;
    std::string path = args["databasePath"].get<std::string>();
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return platform::database_lock_path(path);
}

class CommandCases : public ::testing::TestWithParam<CaseFile> {};

TEST_P(CommandCases, RepliesMatch) {
    std::ifstream in(std::string(QUORVEL_STUDIO_TEST_DATA_DIR "/commands/") + GetParam().name);
    ASSERT_TRUE(in) << GetParam().name;
    platform::TempDir dir;
    WorkingDirectory cwd(dir.path());
    AppState state;

    std::string line;
    int line_no = 0;
    std::optional<CommandReply> reply;  // of the record's invoke, until its expectation is read
    int invoke_line = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        line = replace_all(replace_all(line, "$DIR", dir.path()), "$PID", std::to_string(::getpid()));
        const std::string where = GetParam().name + ":" + std::to_string(line_no);
        if (starts_with(line, "invoke ")) {
            ASSERT_FALSE(reply) << where << ": the invoke of line " << invoke_line << " has no expected reply";
            std::string rest = line.substr(7);
            size_t space = rest.find(' ');
            std::string command = rest.substr(0, space);
            std::string args = space == std::string::npos ? "" : rest.substr(space + 1);
            auto lock = command == "forge_export_dataset" ? lock_file_of(args) : std::nullopt;
            bool locked_before = lock && std::filesystem::exists(*lock);
            reply = handle_invoke(state, command, args);
            invoke_line = line_no;
            if (lock) EXPECT_EQ(std::filesystem::exists(*lock), locked_before) << where << ": lock file " << *lock;
        } else if (starts_with(line, "ok ") || starts_with(line, "error ")) {
            ASSERT_TRUE(reply) << where << ": an expected reply without an invoke";
            bool want_ok = starts_with(line, "ok ");
            std::string want = line.substr(want_ok ? 3 : 6);
            EXPECT_EQ(reply->ok, want_ok) << where << ": got " << reply->text;
            EXPECT_EQ(reply->text, want) << where;
            reply.reset();
        } else if (starts_with(line, "file exists ") || starts_with(line, "file absent ")) {
            ASSERT_FALSE(reply) << where << ": the invoke of line " << invoke_line << " has no expected reply";
            bool want = starts_with(line, "file exists ");
            EXPECT_EQ(std::filesystem::exists(line.substr(12)), want) << where;
        } else if (starts_with(line, "mkdir ")) {
            ASSERT_TRUE(std::filesystem::create_directory(line.substr(6))) << where;
        } else {
            FAIL() << where << ": unreadable line: " << line;
        }
    }
    EXPECT_FALSE(reply) << "the invoke of line " << invoke_line << " has no expected reply";
}

INSTANTIATE_TEST_SUITE_P(Files, CommandCases, ::testing::ValuesIn(case_files()),
                         [](const ::testing::TestParamInfo<CaseFile>& info) {
                             std::string n = info.param.name.substr(0, info.param.name.rfind('.'));
                             std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return n;
                         });

}  // namespace
}  // namespace quorvel::studio
