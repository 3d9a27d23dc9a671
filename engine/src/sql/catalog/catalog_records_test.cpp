// Record in, outcome out: runs testdata/catalog/records.txt.
//
// File format: cases separated by blank lines; each case is two lines,
//     the stored JSON text (one line, taken as it is)
//     what the load makes of it: "table ", "view " or "index " and the definition written back,
//     or "skipped"
// Lines starting with '#' before a case are comments.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/catalog/catalog.h"

namespace quorvel {
namespace {

std::string outcome(std::string_view json) {
    std::optional<CatalogRecord> r = read_catalog_record(json);
    if (!r) return "skipped";
    if (auto* t = std::get_if<TableDef>(&*r)) return "table " + t->serialize();
    if (auto* v = std::get_if<ViewDef>(&*r)) return "view " + v->serialize();
    return "index " + std::get<IndexDef>(*r).serialize();
}

struct Case {
    int line;
    std::string json;
    std::string expected;
};

std::vector<Case> read_cases(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<Case> cases;
    std::vector<std::string> block;
    int line_no = 0, block_start = 0;
    auto flush = [&] {
        if (block.empty()) return;
        EXPECT_EQ(block.size(), 2u) << path << ":" << block_start << ": a case is two lines";
        if (block.size() == 2) cases.push_back({block_start, block[0], block[1]});
        block.clear();
    };
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        if (line.empty()) {
            flush();
        } else if (block.empty() && line[0] == '#') {
            continue;
        } else {
            if (block.empty()) block_start = line_no;
            block.push_back(line);
        }
    }
    flush();
    return cases;
}

TEST(CatalogRecordsTest, DataFile) {
    const std::string path = std::string(QUORVEL_TEST_DATA_DIR) + "/catalog/records.txt";
    const std::vector<Case> cases = read_cases(path);
    ASSERT_GT(cases.size(), 40u);
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(c.json), c.expected) << "records.txt:" << c.line << "\n" << c.json;
        // A definition written back reads as itself: the forms are fixed points.
        if (c.expected != "skipped") {
            const std::string written = c.expected.substr(c.expected.find(' ') + 1);
            EXPECT_EQ(outcome(written), c.expected) << "records.txt:" << c.line;
        }
    }
}

}  // namespace
}  // namespace quorvel
