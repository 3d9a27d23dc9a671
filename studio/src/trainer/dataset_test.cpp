/*
 * Tests parse_dataset, normalise_examples, output_missing and parse_csv on small inline inputs, on
 * generated multi-megabyte inputs and on an export fixture. The memory tests run each parse in a
 * forked child via peak_growth, which reads the child's resident figures from /proc/self/status
 * through status_bytes and sends the growth back over a pipe. Each test builds its own inputs, so
 * none depends on another's state.
 */
#include "dataset.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel::trainer {
namespace {

TEST(Dataset, FourFormatsOfTheSameExamplesNormaliseToTheSameText) {
    // Both examples in exported form: the escaped quotes and the newline inside the second
    // instruction stay escaped, and the second example's output is empty.
    const std::string expected =
        "{\"instruction\":\"Apa itu Quorvel?\",\"output\":\"Enjin \\\"data\\\", tempatan.\"}\n"
        "{\"instruction\":\"Baris\\ndua\",\"output\":\"\"}\n";
    // Each file reaches the expected text by another path: a blank line, and a prompt with no
    // output; question and answer keys, a CRLF line end, a last line with no line feed and a null
    // completion; response plus an ignored extra key; and CSV with doubled quotes, a quoted line
    // break and an empty last field.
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
    // cases and expected pair up by index, so adding a case means adding its message at the same
    // position.
    for (size_t i = 0; i < std::size(cases); ++i) {
        ParsedDataset parsed = parse_dataset(cases[i].first, cases[i].second);
        EXPECT_EQ(parsed.failure, expected[i]) << cases[i].second;
    }
}

TEST(Dataset, CsvQuotingKeepsSeparatorsQuotesAndLineBreaksInsideFields) {
    // The second row's quoted CRLF stays inside the field while its own line ends in a bare LF,
    // and the last row has no line end at all.
    CsvTable t = parse_csv("a,\"b,c\",\"d\"\"e\"\r\n\"x\r\ny\",,\"\"\nlast,row,end");
    ASSERT_TRUE(t.failure.empty()) << t.failure;
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"a", "b,c", "d\"e"}));
    EXPECT_EQ(t.rows[1], (std::vector<std::string>{"x\r\ny", "", ""}));
    EXPECT_EQ(t.rows[2], (std::vector<std::string>{"last", "row", "end"}));
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
uint64_t status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // rfind at position 0 is a prefix test. The kernel gives these fields in kB, hence the factor
    // of 1024; strtoull skips the spaces before the number.
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    // A field that is absent, or a file that cannot be opened, reads as 0.
    return 0;
}

// How far `work` raises the peak resident memory, measured in a child process so that the peak
// is this work's alone; UINT64_MAX when the child could not report.
uint64_t peak_growth(const std::function<void()>& work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return UINT64_MAX;
    const pid_t pid = ::fork();
    // Child: the fork gives it a copy of the test's memory, so only what work() adds raises its
    // figures.
    if (pid == 0) {
        const uint64_t before = status_bytes("VmRSS");
        work();
        const uint64_t peak = status_bytes("VmHWM");
        // Clamped at zero, so a high-water mark below the starting resident size cannot wrap the
        // unsigned subtraction.
        const uint64_t grown = peak > before ? peak - before : 0;
        (void)!::write(pipe_fds[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has already closed its write end, so a child that aborts before writing makes
    // read return 0 bytes, and the result stays UINT64_MAX.
    uint64_t grown = UINT64_MAX;
    if (::read(pipe_fds[0], &grown, sizeof grown) != sizeof grown) grown = UINT64_MAX;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return grown;
}

// _exit in the child skips atexit handlers and stream flushing, so the child never runs the test
// framework's own shutdown.
TEST(Dataset, ShapesOfTinyPiecesParseInMemoryNearTheirSize) {
    // 4 MiB of input: rows of nothing but separators, blank lines, items that are empty objects
    // and too many tiny examples. Held as parsed pieces, each would take many times its bytes.
    constexpr size_t kInput = 4 * 1048576;
    struct Case {
        const char* name;
        std::string content;
        const char* failure;
    };
    // Roughly 1.4 million "{}" items, about 4 MiB in all.
    std::string empty_items = "[{}";
    while (empty_items.size() < kInput) empty_items += ",{}";
    empty_items += "]";
    // About four million one-character rows, 8 MiB of input. Each example counts its stored line
    // ({"instruction":"x","output":""} plus a line feed, 32 bytes) and sizeof(Example), so the
    // total passes kMaxParsedDatasetBytes before the rows run out.
    std::string tiny_rows = "instruction\n";
    while (tiny_rows.size() < 2 * kInput) tiny_rows += "x\n";
    // In wide.csv, 4194304 commas split one row into 4194305 fields.
    const Case cases[] = {
        {"commas.csv", std::string(kInput, ','), "The CSV header has no instruction column"},
        {"wide.csv", "instruction,output\n" + std::string(kInput, ','), "Row 2: 4194305 fields where the header has 2"},
        {"blank.csv", "instruction\n" + std::string(kInput, '\n'), "The dataset has no examples"},
        {"empty.json", empty_items, "Item 1: no instruction field"},
        {"tiny.csv", tiny_rows, "Dataset melebihi had 128 MB selepas normalisasi"},
    };
    for (const Case& c : cases) {
        // A wrong failure aborts the child, so grown comes back as UINT64_MAX and the EXPECT_LT
        // below fails for that case.
        const uint64_t grown = peak_growth([&] {
            ParsedDataset parsed = parse_dataset(c.name, c.content);
            if (parsed.failure != c.failure) std::abort();
        });
        // The parse is repeated in the parent so that a mismatch shows up as a readable EXPECT_EQ
        // message.
        ParsedDataset parsed = parse_dataset(c.name, c.content);
        EXPECT_EQ(parsed.failure, c.failure) << c.name;
        // The tiny rows stop at the parsed-size limit: their examples stay within twice it (a
        // vector's doubling; allocator redzones included when built with sanitizers).
        const uint64_t bound = std::string_view(c.name) == "tiny.csv" ? 2 * kMaxParsedDatasetBytes : 16 * 1048576;
        EXPECT_LT(grown, bound) << c.name;
    }
}

TEST(Dataset, ParsedSizeLimitCountsEscapesLineOverheadAndTheExample) {
    // A control byte takes one byte in CSV and six (\u0001) in the stored line
    // {"instruction":"q","output":"\u0001..."} plus its line feed: 32 + 6n bytes, and the example
    // itself beside it.
    const size_t n = (kMaxParsedDatasetBytes - 32 - sizeof(Example)) / 6;
    const std::string head = "instruction,output\nq,";
    ParsedDataset at_limit = parse_dataset("x.csv", head + std::string(n, '\x01'));
    ASSERT_TRUE(at_limit.ok()) << at_limit.failure;
    const size_t held = normalise_examples(at_limit.examples).size() + sizeof(Example);
    EXPECT_LE(held, kMaxParsedDatasetBytes);
    EXPECT_GT(held + 6, kMaxParsedDatasetBytes);
    // The same row with one more control byte is refused.
    EXPECT_EQ(parse_dataset("x.csv", head + std::string(n + 1, '\x01')).failure,
              "Dataset melebihi had 128 MB selepas normalisasi");
}

TEST(Dataset, ExportFixtureRoundTripsByteForByte) {
    // Opened in binary so that line ends reach the parser unchanged. A missing file yields empty
    // content, which the ASSERT_FALSE below catches.
    std::ifstream in(QUORVEL_STUDIO_TEST_DATA_DIR "/export/pairs.jsonl", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string content = ss.str();
    ASSERT_FALSE(content.empty());
    ParsedDataset parsed = parse_dataset("quorvel-pairs.jsonl", content);
    ASSERT_TRUE(parsed.ok()) << parsed.failure;
    // Equal only if the fixture is already in normalised form, byte for byte, final line feed
    // included.
    EXPECT_EQ(normalise_examples(parsed.examples), content);
    size_t missing = 0;
    for (const auto& ex : parsed.examples) missing += output_missing(ex.output) ? 1 : 0;
    // Exactly two of the fixture's outputs are white space only.
    EXPECT_EQ(missing, 2u);
}

}  // namespace
}  // namespace quorvel::trainer
