/*
 * Tests the JSONL dataset export from the pieces up to the whole command. The pure helpers come
 * first: digest hex, lossy UTF-8 text, then export_rows over in-memory rows with its row, text and
 * request limits and the order in which faults are reported. The ExportFile fixture then builds
 * real database files in a temporary folder and drives forge_export_dataset, or the command
 * dispatcher, against them. Those tests check byte-exact output against a stored fixture,
 * table-name checks, engine messages passed through, lock behaviour with the window's handle and
 * with another process, and that no file on disk changes.
 */
#include "dataset_export.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "pager/storage_flavour.h"
#include "crypto/cipher_backend.h"
#include "platform/platform.h"
#include "platform/temp_dir.h"
#include "traits/text.h"

namespace quorvel::studio {
namespace {

// The engine's own text when an instruction or output value is not text; export_rows and the file
// path both return it unchanged.
constexpr const char* kTypeMismatch = "Database corrupted: Type mismatch: expected Text";

// Column names come first and values in the same order, so "instruction" pairs with the first
// value and "output" with the second.
Row pair_row(Value instruction, Value output) {
    return Row(std::vector<std::string>{"instruction", "output"}, {std::move(instruction), std::move(output)});
}

// Instructions are q0 to q(n-1), each with output "a"; every line needs no escaping and stays far
// below the size limits.
std::vector<Row> text_rows(size_t n) {
    std::vector<Row> rows;
    for (size_t i = 0; i < n; ++i) rows.push_back(pair_row(Value::text("q" + std::to_string(i)), Value::text("a")));
    return rows;
}

// Folds success into a fixed sentinel so one EXPECT_EQ can compare an expected failure text or an
// expected success.
std::string failure_of(const ExportReply& r) { return r.ok() ? "(exported)" : r.failure; }

// Opened in binary mode so the bytes compare exactly with what the export wrote or the database
// holds.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hashes three messages with the cipher library and checks the rendering against known digests,
// then checks leading zero nibbles are kept and letters are lower case.
TEST(DatasetExport, DigestRendersAsLowerCaseHexOfTheStandardVectors) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [message, hex] : cases) {
        uint8_t digest[cipher::kSha256Bytes];
        cipher::sha256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest);
        EXPECT_EQ(hex_lower(digest), hex);
    }
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

// Each case pins how many replacement characters one bad run yields: a truncated sequence is one,
// while bytes that can never start or continue a valid sequence are one each.
TEST(DatasetExport, LossyTextReplacesEachIllFormedSubpartWithOneReplacementCharacter) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    const std::pair<std::string, std::string> cases[] = {
        {"plain.quorv", "plain.quorv"},
        {"d\xc3\xa9j\xc3\xa0 \xe6\x97\xa5 \xf0\x9f\x98\x80", "d\xc3\xa9j\xc3\xa0 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"a\xff.quorv", "a" + r + ".quorv"},
        {"\xff\xfe", r + r},                        // two lone bytes, two replacements
        {"\xe2\x82.q", r + ".q"},                   // a truncated sequence is one subpart
        {"\xf0\x9f\x98", r},                        // truncated at the end of the text
        {"\xc0\xaf", r + r},                        // overlong lead: each byte alone
        {"\xed\xa0\x80", r + r + r},                // surrogate: the second byte is out of range
        {"\xf4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {"\x80x", r + "x"},                         // stray continuation byte
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << in;
}

// Exactly EXPORT_ROW_LIMIT rows is allowed and gives one line feed per row; one row more is
// refused, and an empty result has its own refusal.
TEST(DatasetExport, RowCountLimitAndEmptyResult) {
    auto full = export_rows(text_rows(EXPORT_ROW_LIMIT), "t", "d.quorv");
    ASSERT_TRUE(full.ok()) << full.failure;
    EXPECT_EQ(full.result->source.rows, 10000u);
    EXPECT_EQ(std::count(full.result->content.begin(), full.result->content.end(), '\n'), 10000);

    EXPECT_EQ(failure_of(export_rows(text_rows(EXPORT_ROW_LIMIT + 1), "t", "d.quorv")), "Had eksport ialah 10000 contoh");
    EXPECT_EQ(failure_of(export_rows({}, "t", "d.quorv")), "Jadual tidak mengandungi contoh latihan");
}

// Besides each fault's text, these cases fix precedence: the row count is checked before any row,
// and within a row both values are read as text before the instruction is tested for blankness.
TEST(DatasetExport, RowFaultsAndTheOrderInWhichTheyAreFound) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::string failure;
    };
    // Only white space, including a multibyte character that counts as blank, so it trims to
    // nothing.
    const Value blank = Value::text(" \t\xe3\x80\x80\n");
    std::vector<Row> over_limit_blank_first = text_rows(EXPORT_ROW_LIMIT + 1);
    // Only the first row is blank, yet the row-limit message wins, showing the count is checked
    // before rows are read.
    over_limit_blank_first[0] = pair_row(blank, Value::text("a"));
    const Case cases[] = {
        {"blank instruction names its row",
         {pair_row(Value::text("a"), Value::text("b")), pair_row(Value::text("c"), Value::null()), pair_row(blank, Value::text("x"))},
         "Arahan kosong pada baris 3"},
        {"empty instruction", {pair_row(Value::text(""), Value::text("b"))}, "Arahan kosong pada baris 1"},
        {"NULL instruction", {pair_row(Value::null(), Value::text("b"))}, kTypeMismatch},
        {"integer instruction", {pair_row(Value::integer(7), Value::text("b"))}, kTypeMismatch},
        {"blob output", {pair_row(Value::text("a"), Value::blob({1, 2}))}, kTypeMismatch},
        {"real output", {pair_row(Value::text("a"), Value::real(1.5))}, kTypeMismatch},
        {"output is read before the blank test", {pair_row(blank, Value::integer(1))}, kTypeMismatch},
        {"earlier row's blank instruction before a later NULL",
         {pair_row(blank, Value::text("b")), pair_row(Value::null(), Value::text("b"))},
         "Arahan kosong pada baris 1"},
        {"row limit before any row is read", over_limit_blank_first, "Had eksport ialah 10000 contoh"},
        {"no output column", {Row(std::vector<std::string>{"instruction"}, {Value::text("a")})},
         "Database corrupted: Column 'output' not found in row"},
    };
    // Every case uses table "t" and database "d.quorv", so only the rows differ.
    for (const Case& c : cases) EXPECT_EQ(failure_of(export_rows(c.rows, "t", "d.quorv")), c.failure) << c.what;
}

// One row whose instruction is `instruction` and whose output is empty; its line is the
// instruction's JSON string plus 29 bytes: {"instruction": ,"output":""} and the line feed.
ExportReply one_row(std::string instruction) {
    // A NULL output is accepted and written as an empty string, which is what gives the fixed
    // 29-byte remainder.
    std::vector<Row> rows{pair_row(Value::text(std::move(instruction)), Value::null())};
    return export_rows(rows, "t", "d.quorv");
}

TEST(DatasetExport, TextLimitHoldsAtItsExactBoundary) {
    // 'a' needs no escape: the line is n + 2 + 29 bytes.
    const size_t n = EXPORT_MAX_TEXT_BYTES - 31;
    // With EXPORT_MAX_TEXT_BYTES = 26214400, n = 26214369 and the line is 26214369 + 2 quotes + 29
    // = 26214400, exactly the limit, so the limit is inclusive.
    auto at_limit = one_row(std::string(n, 'a'));
    ASSERT_TRUE(at_limit.ok()) << at_limit.failure;
    EXPECT_EQ(at_limit.result->content.size(), 26214400u);
    EXPECT_EQ(failure_of(one_row(std::string(n + 1, 'a'))), "Dataset melebihi had 25 MB");

    // Checked after every line: the second row is the one that crosses.
    std::vector<Row> rows{pair_row(Value::text(std::string(n - 40, 'a')), Value::null()),
                          pair_row(Value::text(std::string(20, 'b')), Value::text(""))};
    // Row one is 26214329 + 31 = 26214360 bytes and fits alone; row two adds 20 + 2 + 29 = 51 to
    // reach 26214411, so the check must run after each appended line, not once at the end.
    EXPECT_EQ(failure_of(export_rows(rows, "t", "d.quorv")), "Dataset melebihi had 25 MB");
}

TEST(DatasetExport, RequestLimitHoldsAtItsExactBoundary) {
    // A quote in the instruction is 2 bytes in the line and 4 in the request, so the request
    // outgrows its limit while the text stays far below its own.
    auto request_length = [](const std::string& content) { return nlohmann::json(content).dump().size(); };
    // The content is 2 + 2 × 6815733 + 2 + 29 = 13631499 bytes, and its JSON string is 2 outer
    // quotes + 4 × 6815733 + 16 for the 8 structural quotes + 2 for the line feed + 24 plain bytes
    // = 27262976, exactly EXPORT_MAX_REQUEST_BYTES.
    const size_t quotes = 6815733;
    auto at_limit = one_row("ab" + std::string(quotes, '"'));
    ASSERT_TRUE(at_limit.ok()) << at_limit.failure;
    // The request is measured as the content's own JSON string, matching the size the export
    // limits.
    EXPECT_EQ(request_length(at_limit.result->content), 27262976u);
    EXPECT_LT(at_limit.result->content.size(), EXPORT_MAX_TEXT_BYTES);
    // The extra 'c' adds one byte to both the line and the request, pushing only the request past
    // its limit.
    EXPECT_EQ(failure_of(one_row("abc" + std::string(quotes, '"'))), "Dataset terlalu besar untuk permintaan backend");

    // Both limits broken: the text limit is checked first.
    EXPECT_EQ(failure_of(one_row(std::string(EXPORT_MAX_TEXT_BYTES / 2, '"'))), "Dataset melebihi had 25 MB");
}

// A small database file built through SQL, closed again before the export opens it.
class ExportFile : public ::testing::Test {
protected:
    // Returns the path even when the open fails, so the calling test goes on and reports its own
    // failure; the handle goes out of scope at return, releasing the file before any export.
    std::string make_database(const std::string& name, const std::vector<std::string>& statements) {
        std::string path = dir_.file(name);
        auto db = Database::open(path);
        EXPECT_TRUE(db.ok()) << db.error().message();
        // Running statements on a failed open would dereference an error value.
        if (!db.ok()) return path;
        for (const std::string& sql : statements) {
            auto r = db->execute(sql);
            EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
        }
        return path;
    }
    // Asks the platform for the lock path so the check follows its naming; after an export this
    // file must be gone.
    bool lock_file_exists(const std::string& path) {
        return std::filesystem::exists(platform::database_lock_path(path));
    }

    platform::TempDir dir_;
};

// The rows cover quotes, backslashes, newlines, tabs, control bytes, DEL, NULL, multibyte text and
// an all-space output, and the reply is compared byte for byte with a stored fixture.
TEST_F(ExportFile, FixtureExportsEveryEscapeByteForByte) {
    const std::string path = make_database(
        "fixture.quorv",
        {"CREATE TABLE pairs (id INTEGER PRIMARY KEY, instruction TEXT, output TEXT)",
         "INSERT INTO pairs (id, instruction, output) VALUES (1, 'Say \"hi\"', 'back\\\\slash'), "
         "(2, 'line one\nline two', 'tab\there'), (3, 'bell\x01 and del\x7f', NULL), "
         "(4, 'H\xc3\xa9llo w\xc3\xb6rld \xce\xa3\xce\xaa\xce\xa3\xce\xa5\xce\xa6\xce\x9f\xce\xa3 "
         "\xe6\x97\xa5\xe6\x9c\xac', '   ')"});
    // A clean file: one more open has replayed the committed log into it.
    ASSERT_TRUE(Database::open(path).ok());
    // Taken after the reopen, so any later change to the file would come from the export alone.
    const std::string before = read_file(path);
    AppState state;
    // Goes through the dispatcher with JSON arguments; the padded table name must come back
    // trimmed to "pairs" in both the file name and the source.
    CommandReply reply = handle_invoke(state, "forge_export_dataset",
                                       nlohmann::json{{"databasePath", path}, {"tableName", "  pairs\t"}}.dump());
    ASSERT_TRUE(reply.ok) << reply.text;

    const std::string expected_content = read_file(QUORVEL_STUDIO_TEST_DATA_DIR "/export/pairs.jsonl");
    ASSERT_FALSE(expected_content.empty());
    // sha256sum studio/testdata/export/pairs.jsonl
    const std::string expected_sha = "23302b55eb9594370e8d34d9a589057cad8d06c575f586c9ee50f9e9bf205d28";
    // An exact string, so key order, compact separators and the digest of the content all matter,
    // not just the parsed values.
    std::string expected_reply = R"({"fileName":"quorvel-pairs.jsonl","content":)" +
                                 nlohmann::json(expected_content).dump() +
                                 R"(,"source":{"kind":"quorveldb","databaseName":"fixture.quorv","tableName":"pairs","rows":4,"exportSha256":")" +
                                 expected_sha + R"("}})";
    auto parsed = nlohmann::json::parse(reply.text);
    EXPECT_EQ(parsed["content"].get<std::string>(), expected_content);
    // Checks the parsed content first so a mismatch in the content is reported apart from a
    // mismatch in the surrounding JSON.
    EXPECT_EQ(reply.text, expected_reply);

    // Afterwards no lock file remains, the database bytes are unchanged and the file still opens.
    EXPECT_FALSE(lock_file_exists(path));
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(Database::open(path).ok());
}

TEST_F(ExportFile, TableNamesAreCheckedBeforeTheQueryAndTrimmed) {
    // Exactly MAX_TABLE_NAME_BYTES long, which the checks accept; one more character is rejected.
    const std::string long_name(128, 'n');
    const std::string path = make_database(
        "names.quorv", {"CREATE TABLE _under (instruction TEXT, output TEXT)",
                        "INSERT INTO _under (instruction, output) VALUES ('q', 'a')",
                        "CREATE TABLE " + long_name + " (instruction TEXT, output TEXT)",
                        "INSERT INTO " + long_name + " (instruction, output) VALUES ('q', 'a')"});
    const std::string bad = "Nama jadual hanya boleh mengandungi huruf, nombor dan garis bawah";
    // Leading underscores and surrounding white space are accepted; an empty or blank name, a
    // leading digit, hyphens, dots, non-ASCII letters, inner spaces and semicolons are refused
    // before any query runs.
    const std::pair<std::string, std::string> cases[] = {
        {"_under", ""},
        {" \n_under\xe3\x80\x80", ""},
        {long_name, ""},
        {long_name + "n", bad},
        {"", bad},
        {" \t ", bad},
        {"1abc", bad},
        {"my-table", bad},
        {"main.t", bad},
        {"t\xc3\xa9", bad},
        {"a b", bad},
        {"t;DROP", bad},
    };
    for (const auto& [name, failure] : cases) {
        ExportReply r = forge_export_dataset(path, name);
        EXPECT_EQ(failure_of(r), failure.empty() ? "(exported)" : failure) << name;
        if (r.ok()) {
            // Every successful name must appear trimmed in both the file name and the source's
            // table name.
            std::string trimmed(trim_white_space(name));
            EXPECT_EQ(r.result->file_name, "quorvel-" + trimmed + ".jsonl");
            EXPECT_EQ(r.result->source.table_name, trimmed);
        }
        // Refused names must not leave a lock behind either.
        EXPECT_FALSE(lock_file_exists(path)) << name;
    }
}

TEST_F(ExportFile, EngineTextsComeBackUnchanged) {
    const std::string path = make_database(
        "engine.quorv",
        {"CREATE TABLE null_instruction (instruction TEXT, output TEXT)",
         "INSERT INTO null_instruction (instruction, output) VALUES (NULL, 'a')",
         "CREATE TABLE int_instruction (instruction INTEGER, output TEXT)",
         "INSERT INTO int_instruction (instruction, output) VALUES (5, 'a')",
         "CREATE TABLE int_output (instruction TEXT, output INTEGER)",
         "INSERT INTO int_output (instruction, output) VALUES ('q', 5)",
         "CREATE TABLE empty_table (instruction TEXT, output TEXT)"});
    // A missing table, non-text values and an empty table each give their own message, unchanged
    // from the engine or the export.
    const std::pair<std::string, std::string> cases[] = {
        {"missing", "Table 'missing' does not exist"},
        {"null_instruction", kTypeMismatch},
        {"int_instruction", kTypeMismatch},
        {"int_output", kTypeMismatch},
        {"empty_table", "Jadual tidak mengandungi contoh latihan"},
    };
    for (const auto& [table, failure] : cases) EXPECT_EQ(failure_of(forge_export_dataset(path, table)), failure) << table;
    EXPECT_FALSE(lock_file_exists(path));
    EXPECT_TRUE(Database::open(path).ok());
}

// A SELECT reads a column the table lacks as NULL: the export names the column instead of failing
// on a value, and a table with rows gets the same answer as an empty one.
TEST_F(ExportFile, ColumnsTheTableLacksAreNamed) {
    const std::string path = make_database(
        "columns.quorv",
        {"CREATE TABLE clean (id INTEGER PRIMARY KEY, question TEXT, answer TEXT)",
         "INSERT INTO clean (id, question, answer) VALUES (1, 'q', 'a')",
         "CREATE TABLE no_output (instruction TEXT)", "INSERT INTO no_output (instruction) VALUES ('q')",
         "CREATE TABLE no_instruction (output TEXT)", "INSERT INTO no_instruction (output) VALUES ('a')",
         "CREATE TABLE empty_clean (title TEXT)",
         "CREATE TABLE Shouting (INSTRUCTION TEXT, Output TEXT)",
         "INSERT INTO Shouting (INSTRUCTION, Output) VALUES ('q', 'a')"});
    // Column matching ignores case, since Shouting's INSTRUCTION and Output export; the message
    // uses the trimmed name as typed, so " CLEAN " reports CLEAN.
    const std::pair<std::string, std::string> cases[] = {
        {"clean", "Table 'clean' has no column 'instruction'"},
        {" CLEAN ", "Table 'CLEAN' has no column 'instruction'"},
        {"no_output", "Table 'no_output' has no column 'output'"},
        {"no_instruction", "Table 'no_instruction' has no column 'instruction'"},
        {"empty_clean", "Table 'empty_clean' has no column 'instruction'"},
        {"shouting", ""},
    };
    for (const auto& [table, failure] : cases)
        EXPECT_EQ(failure_of(forge_export_dataset(path, table)), failure.empty() ? "(exported)" : failure) << table;
    EXPECT_FALSE(lock_file_exists(path));
}

TEST_F(ExportFile, RowLimitThroughTheQuery) {
    std::string values;
    // Builds a single INSERT of 10000 rows, exactly EXPORT_ROW_LIMIT, with a comma before every
    // tuple but the first.
    for (int i = 1; i <= 10000; ++i) values += (i > 1 ? ",('q" : "('q") + std::to_string(i) + "', 'a')";
    const std::string path = make_database(
        "limit.quorv", {"CREATE TABLE t (instruction TEXT, output TEXT)",
                        "INSERT INTO t (instruction, output) VALUES " + values});
    ExportReply full = forge_export_dataset(path, "t");
    ASSERT_TRUE(full.ok()) << full.failure;
    EXPECT_EQ(full.result->source.rows, 10000u);
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("INSERT INTO t (instruction, output) VALUES ('one more', 'a')").ok());
    }
    EXPECT_EQ(failure_of(forge_export_dataset(path, "t")), "Had eksport ialah 10000 contoh");
}

TEST_F(ExportFile, FileThatIsNotADatabaseOrIsEncrypted) {
    const std::string junk = dir_.file("junk.quorv");
    // 5000 bytes of text, long enough that the engine reads it as a damaged file rather than an
    // empty one.
    std::ofstream(junk) << std::string(5000, 'x');
    auto expected = Database::open(junk);
    ASSERT_FALSE(expected.ok());
    // The expected text is taken from the engine's own open, so the export must pass the open
    // failure through unchanged.
    EXPECT_EQ(failure_of(forge_export_dataset(junk, "t")), expected.error().message());
    EXPECT_FALSE(lock_file_exists(junk));

    // The export opens without credentials, so a sealed database gives the engine's own refusal.
    const std::string sealed = dir_.file("sealed.quorv");
    // The call builds the database the test treats as sealed; the check only needs a file the
    // engine refuses without credentials.
    ASSERT_TRUE(quorvel::testing::create_flavoured_database(sealed, 4096, quorvel::testing::kStorageFlavours[2]));
    auto refused = Database::open(sealed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(failure_of(forge_export_dataset(sealed, "t")), refused.error().message());
    EXPECT_FALSE(lock_file_exists(sealed));
}

// Without the window's state the export meets the studio's own lock and says so; given the
// state, it reads through the studio's handle.
TEST_F(ExportFile, FileHeldByTheStudioIsBusyAndTheHolderKeepsAnswering) {
    const std::string path = make_database(
        "held.quorv", {"CREATE TABLE t (instruction TEXT, output TEXT)",
                       "INSERT INTO t (instruction, output) VALUES ('q', 'a')"});
    AppState state;
    // The window now holds the file's lock, so a second open of the same file is refused.
    ASSERT_TRUE(open_database(state, path).ok);
    ExportReply r = forge_export_dataset(path, "t");
    ASSERT_FALSE(r.ok());
    // Without the window's state, the export opens its own handle and hits the lock; the message
    // names this process.
    EXPECT_EQ(r.failure, "Database busy: Database file '" + path + "' is locked by another process (active lockfile: " +
                             platform::database_lock_path(path) + "); held by this studio (process " +
                             std::to_string(::getpid()) + ")");
    EXPECT_TRUE(lock_file_exists(path));
    // Given the state, the same path is read through the window's handle and succeeds.
    ExportReply through = forge_export_dataset(path, "t", &state);
    ASSERT_TRUE(through.ok()) << through.failure;
    EXPECT_EQ(through.result->content, "{\"instruction\":\"q\",\"output\":\"a\"}\n");
    EXPECT_EQ(through.result->source.database_name, "held.quorv");
    // The window's handle still works after the export borrowed it.
    CommandReply still = execute_sql(state, "SELECT instruction FROM t");
    EXPECT_TRUE(still.ok) << still.text;
}

// A file another process holds: the export and the window's open both name that process, and
// neither disturbs it.
TEST_F(ExportFile, FileHeldByAnotherProcessNamesThatProcess) {
    const std::string path = make_database(
        "other.quorv", {"CREATE TABLE t (instruction TEXT, output TEXT)",
                        "INSERT INTO t (instruction, output) VALUES ('q', 'a')"});
    // Two pipes: the child reports on ready once it holds the file and waits on release until the
    // parent closes the write end.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the file until the parent closes its end of `release`.
        ::close(ready[0]);
        ::close(release[1]);
        auto db = Database::open(path);
        // 'y' only if the child's open succeeded, so the parent never tests against a file nobody
        // holds.
        char byte = db.ok() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // Blocks until the child has opened the database, so the lock is certainly held before the
    // export runs.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);  // a forked child keeps its parent's name
    // The expected lock path is rebuilt by swapping the extension, and the holder is named by pid
    // and process name.
    const std::string busy = "Database busy: Database file '" + path +
                             "' is locked by another process (active lockfile: " + path.substr(0, path.rfind('.')) +
                             ".quorv-lock); held by process " + std::to_string(child) + " (" + name + ")";
    AppState state;
    // The window's state holds no open database here, so the export falls back to its own handle
    // and meets the child's lock.
    ExportReply r = forge_export_dataset(path, "t", &state);
    EXPECT_EQ(r.failure, busy);
    CommandReply opened = open_database(state, path);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.text, busy);

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    // The same state and path now succeed, showing the busy failure left nothing behind.
    EXPECT_TRUE(forge_export_dataset(path, "t", &state).ok()) << "free again once the holder is gone";
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> folder_snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

TEST_F(ExportFile, TheFilesOnDiskAreOnlyRead) {
    // An empty file: the engine would make a new database of it, but only in the export's view.
    const std::string empty = dir_.file("empty.quorv");
    std::ofstream(empty).close();
    auto before = folder_snapshot(dir_.path());
    // The refusal is the missing table, and the unchanged snapshot shows the empty file was never
    // turned into a database on disk.
    EXPECT_EQ(failure_of(forge_export_dataset(empty, "t")), "Table 't' does not exist");
    EXPECT_EQ(folder_snapshot(dir_.path()), before);

    // Committed rows still in the log are read from it, and neither file changes: a copy of a
    // database and its log taken while the database is open.
    {
        // The handle stays open while both files are copied, so the copy's rows are committed in
        // the log.
        auto db = Database::open(dir_.file("live.quorv"));
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE t (instruction TEXT, output TEXT)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO t (instruction, output) VALUES ('q1', 'a1'), ('q2', NULL)").ok());
        std::filesystem::copy_file(dir_.file("live.quorv"), dir_.file("copy.quorv"));
        std::filesystem::copy_file(dir_.file("live.quorv-wal"), dir_.file("copy.quorv-wal"));
    }
    // Ensures the copied log has content, so this case exercises reading rows from the log.
    ASSERT_GT(std::filesystem::file_size(dir_.file("copy.quorv-wal")), 32u);
    before = folder_snapshot(dir_.path());
    ExportReply r = forge_export_dataset(dir_.file("copy.quorv"), "t");
    ASSERT_TRUE(r.ok()) << r.failure;
    // Rows only in the log are exported, and the NULL output appears as an empty string.
    EXPECT_EQ(r.result->content, "{\"instruction\":\"q1\",\"output\":\"a1\"}\n{\"instruction\":\"q2\",\"output\":\"\"}\n");
    EXPECT_EQ(folder_snapshot(dir_.path()), before);
}

TEST_F(ExportFile, LossyDatabaseNameFromTheFileName) {
    const std::string path = make_database(
        "a\xff\xe2\x82z.quorv", {"CREATE TABLE t (instruction TEXT, output TEXT)",
                                 "INSERT INTO t (instruction, output) VALUES ('q', 'a')"});
    // The file name holds a lone invalid byte and a truncated sequence; each becomes one
    // replacement character in the database name.
    ExportReply r = forge_export_dataset(path, "t");
    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.result->source.database_name, "a\xef\xbf\xbd\xef\xbf\xbdz.quorv");
}

}  // namespace
}  // namespace quorvel::studio
