// Statement in, exact result out: runs every *.txt file under testdata/parser.
//
// File format: cases separated by blank lines; each case is two lines,
//     the SQL text (one line, taken as it is)
//     the expected result: the statement's debug form, or "error: " and the error's display text
// Lines starting with '#' before a case are comments.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/parser/parser.h"

namespace quorvel {
namespace {

std::string outcome(std::string_view sql) {
    Result<Statement> r = parse_sql(sql);
    return r.ok() ? r->debug() : "error: " + r.error().message();
}

struct Case {
    std::string file;
    int line;  // of the SQL text
    std::string sql;
    std::string expected;
};

std::vector<Case> read_cases(const std::filesystem::path& path) {
    std::vector<Case> cases;
    std::ifstream in(path);
    std::string line;
    int number = 0;
    Case* open = nullptr;  // a case still waiting for its expected line
    while (std::getline(in, line)) {
        ++number;
        if (open != nullptr) {
            if (line.empty()) ADD_FAILURE() << path << ":" << number << ": case without an expected line";
            open->expected = line;
            open = nullptr;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (!cases.empty() && cases.back().line == number - 2) {
            ADD_FAILURE() << path << ":" << number << ": cases must be separated by a blank line";
        }
        cases.push_back({path.filename().string(), number, line, ""});
        open = &cases.back();
    }
    if (open != nullptr) ADD_FAILURE() << path << ": last case has no expected line";
    return cases;
}

TEST(ParserCasesTest, EveryDataFile) {
    const std::filesystem::path dir = std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "parser";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no case files in " << dir;
    for (const auto& path : files) {
        std::vector<Case> cases = read_cases(path);
        EXPECT_FALSE(cases.empty()) << path;
        for (const Case& c : cases) {
            EXPECT_EQ(outcome(c.sql), c.expected) << c.file << ":" << c.line << ": " << c.sql;
        }
    }
}

}  // namespace
}  // namespace quorvel
