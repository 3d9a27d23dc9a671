// Statement in, exact result out: runs every *.txt file under testdata/parser (format in
// traits/case_file_testutil.h). The expected line is the statement's debug form, or "error: " and
// the error's display text.
#include <gtest/gtest.h>

#include "sql/parser/parser.h"
#include "traits/case_file_testutil.h"

namespace quorvel {
namespace {

std::string outcome(std::string_view sql) {
    Result<Statement> r = parse_sql(sql);
    return r.ok() ? r->debug() : "error: " + r.error().message();
}

TEST(ParserCasesTest, EveryDataFile) {
    const std::filesystem::path dir = std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "parser";
    std::vector<std::filesystem::path> files = case_files(dir);
    ASSERT_FALSE(files.empty()) << "no case files in " << dir;
    for (const auto& path : files) {
        std::vector<CaseLine> cases = read_case_file(path);
        EXPECT_FALSE(cases.empty()) << path;
        for (const CaseLine& c : cases) {
            EXPECT_EQ(outcome(c.input), c.expected) << c.file << ":" << c.line << ": " << c.input;
        }
    }
}

}  // namespace
}  // namespace quorvel
