#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/temp_dir.h"

namespace quorvel::studio {
namespace {

TEST(StudioCommands, ClassificationIsByPlainPrefixExceptGraphWrites) {
    struct Case {
        std::string sql;
        StatementRoute route;
    };
    const Case cases[] = {
        {"select 1", StatementRoute::Query},
        {" \t\r\n  SELECT 1", StatementRoute::Query},
        {"\u3000\u00a0select 1", StatementRoute::Query},  // Unicode white space is trimmed too
        {"SelectED", StatementRoute::Query},
        {"withdraw", StatementRoute::Query},
        {"WITH x AS (SELECT 1) SELECT * FROM x", StatementRoute::Query},
        {"explain SELECT 1", StatementRoute::Query},
        {"GRAPHS", StatementRoute::Query},
        {"GRAPH TRAVERSE FROM 1 DEPTH 2", StatementRoute::Query},
        {"graph match (a)", StatementRoute::Query},
        {"GRAPH ALGORITHM PAGERANK", StatementRoute::Query},
        {"GRAPH SHORTEST_PATH FROM 1 TO 2", StatementRoute::Query},
        {"GRAPH INSERT NODE 1 LABEL Person", StatementRoute::Execute},
        {"GRAPHS INSERT", StatementRoute::Execute},  // the second token decides, not the first word
        {"  graph\n insert EDGE 1 -> 2 'knows'", StatementRoute::Execute},
        {"GRAPH", StatementRoute::Query},
        // Unreadable by the lexer: the prefix decides.
        {"GRAPH INSERT 'unterminated", StatementRoute::Query},
        {"GRAPH INSERT NODE 1 PROPERTIES {}", StatementRoute::Query},
        {"GRAPH \xff INSERT", StatementRoute::Query},
        {"MATCH (n) RETURN n", StatementRoute::Execute},
        {"CYPHER MATCH (n)", StatementRoute::Execute},
        {"SHOW TABLES", StatementRoute::Execute},
        {"PRAGMA time_travel = ON", StatementRoute::Execute},
        {"INSERT INTO t VALUES (1) RETURNING id", StatementRoute::Execute},
        {"(SELECT 1)", StatementRoute::Execute},
        {"", StatementRoute::Execute},
        {" \n ", StatementRoute::Execute},
        {"SELEC", StatementRoute::Execute},
        // Upper-casing is ASCII only: the dotless ı does not become I.
        {"\xc4\xb1NSERT", StatementRoute::Execute},
        {"W\xc4\xb1TH", StatementRoute::Execute},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_statement(c.sql), c.route) << c.sql;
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
// "$DIR" stands for the directory's absolute path; relative paths land in the directory. After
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
    return platform::with_extension(path, "quorv-lock");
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
        line = replace_all(line, "$DIR", dir.path());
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
