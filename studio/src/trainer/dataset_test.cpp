#include "dataset.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel::trainer {
namespace {

TEST(Dataset, FourFormatsOfTheSameExamplesNormaliseToTheSameText) {
    const std::string expected =
        "{\"instruction\":\"Apa itu Quorvel?\",\"output\":\"Enjin \\\"data\\\", tempatan.\"}\n"
        "{\"instruction\":\"Baris\\ndua\",\"output\":\"\"}\n";
    const std::pair<std::string, std::string> cases[] = {
        {"a.jsonl",
         "{\"instruction\":\"Apa itu Quorvel?\",\"output\":\"Enjin \\\"data\\\", tempatan.\"}\n"
         "\n{\"prompt\":\"Baris\\ndua\"}\n"},
        {"b.NDJSON",
         "\xEF\xBB\xBF{\"question\":\"Apa itu Quorvel?\",\"answer\":\"Enjin \\\"data\\\", tempatan.\"}\r\n"
         "{\"instruction\":\"Baris\\ndua\",\"completion\":null}"},
        {"c.json",
         "[{\"instruction\":\"Apa itu Quorvel?\",\"response\":\"Enjin \\\"data\\\", tempatan.\",\"extra\":1},"
         " {\"instruction\":\"Baris\\ndua\",\"output\":\"\"}]"},
        {"d.csv",
         "\xEF\xBB\xBFinstruction,output\r\n"
         "Apa itu Quorvel?,\"Enjin \"\"data\"\", tempatan.\"\r\n"
         "\"Baris\ndua\",\r\n"},
    };
    for (const auto& [name, content] : cases) {
        ParsedDataset parsed = parse_dataset(name, content);
        ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.failure;
        EXPECT_EQ(normalise_examples(parsed.examples), expected) << name;
    }
}

TEST(Dataset, FailuresNameTheLineOrRow) {
    const std::pair<std::string, std::string> cases[] = {
        {"x.jsonl", "{\"instruction\":\"a\",\"output\":\"b\"}\n\n{broken\n"},
        {"x.jsonl", "{\"instruction\":\"a\"}\n[1]\n"},
        {"x.jsonl", "{\"instruction\":\"a\"}\n{\"output\":\"b\"}\n"},
        {"x.jsonl", "{\"instruction\":\"  \",\"output\":\"b\"}\n"},
        {"x.jsonl", "{\"instruction\":\"a\",\"output\":5}\n"},
        {"x.json", "[{\"instruction\":\"a\"}, \"text\"]"},
        {"x.json", "{\"instruction\":\"a\"}"},
        {"x.csv", "instruction,output\na,b\nc\n"},
        {"x.csv", "instruction,output\na,b\n\"open,b\n"},
        {"x.csv", "instruction,output\na,b\nc,\"d\"e\n"},
        {"x.csv", "output\nb\n"},
        {"x.txt", "instruction,output\n"},
        {"x.jsonl", "\n\n"},
    };
    const char* expected[] = {
        "Line 3: invalid JSON",
        "Line 2: not a JSON object",
        "Line 2: no instruction field",
        "Line 1: empty instruction",
        "Line 1: output is not text",
        "Item 2: not a JSON object",
        "The JSON file must hold an array of objects",
        "Row 3: 1 fields where the header has 2",
        "Row 3: unterminated quoted field",
        "Row 3: text after a closing quote",
        "The CSV header has no instruction column",
        "Unsupported dataset format: use .jsonl, .ndjson, .json or .csv",
        "The dataset has no examples",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ParsedDataset parsed = parse_dataset(cases[i].first, cases[i].second);
        EXPECT_EQ(parsed.failure, expected[i]) << cases[i].second;
    }
}

TEST(Dataset, CsvQuotingKeepsSeparatorsQuotesAndLineBreaksInsideFields) {
    CsvTable t = parse_csv("a,\"b,c\",\"d\"\"e\"\r\n\"x\r\ny\",,\"\"\nlast,row,end");
    ASSERT_TRUE(t.failure.empty()) << t.failure;
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"a", "b,c", "d\"e"}));
    EXPECT_EQ(t.rows[1], (std::vector<std::string>{"x\r\ny", "", ""}));
    EXPECT_EQ(t.rows[2], (std::vector<std::string>{"last", "row", "end"}));
}

TEST(Dataset, ExportFixtureRoundTripsByteForByte) {
    std::ifstream in(QUORVEL_STUDIO_TEST_DATA_DIR "/export/pairs.jsonl", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string content = ss.str();
    ASSERT_FALSE(content.empty());
    ParsedDataset parsed = parse_dataset("quorvel-pairs.jsonl", content);
    ASSERT_TRUE(parsed.ok()) << parsed.failure;
    EXPECT_EQ(normalise_examples(parsed.examples), content);
    size_t missing = 0;
    for (const auto& ex : parsed.examples) missing += output_missing(ex.output) ? 1 : 0;
    EXPECT_EQ(missing, 2u);
}

}  // namespace
}  // namespace quorvel::trainer
