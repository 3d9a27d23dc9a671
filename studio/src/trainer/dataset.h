// Training datasets: parsing the four upload formats into examples and normalising them to the
// export's line form, so that a dataset's digest does not depend on the format it came in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::trainer {

// The largest dataset file, as the user chose it (the limit the page shows).
inline constexpr size_t kMaxDatasetBytes = 25 * 1048576;
// What one dataset's examples may hold once parsed: each example's line in the stored form and
// the example itself. A file of ordinary rows holds about its own size; a file at the limit
// passes this only when its rows are a few bytes each (or full of control characters, six bytes
// each when stored).
inline constexpr size_t kMaxParsedDatasetBytes = 128 * 1048576;

struct Example {
    std::string instruction;
    std::string output;
};

// Examples, or the text that names the line or row at fault.
struct ParsedDataset {
    std::vector<Example> examples;
    std::string failure;

    bool ok() const { return failure.empty(); }
};

// The format comes from the file name's extension (.jsonl, .ndjson, .json, .csv, any case).
// Instruction fields: instruction, prompt, question; output fields: output, response, answer,
// completion (the first present wins). A missing or null output is empty. Examples that would
// hold more than kMaxParsedDatasetBytes are refused as soon as they do, so parsing holds memory
// in proportion to that limit. The file's own size is its caller's to check.
ParsedDataset parse_dataset(std::string_view file_name, std::string_view content);

// One {"instruction":...,"output":...} line per example, each ending in a line feed.
std::string normalise_examples(const std::vector<Example>& examples);

// Whether an output counts as missing: nothing but white space.
bool output_missing(std::string_view output);

// CSV as RFC 4180 has it (quoted fields, "" inside quotes, CRLF or LF line ends, a leading
// byte-order mark ignored), handed over a field at a time so that a reader keeps only what it
// needs. Either call may return false to stop the reading.
class CsvVisitor {
public:
    virtual ~CsvVisitor() = default;
    virtual bool field(std::string&& text) = 0;  // the next field of the current row
    virtual bool end_row() = 0;                  // after the row's last field
};
// The failure naming the row, or empty.
std::string read_csv(std::string_view text, CsvVisitor& visitor);

// The whole table of a CSV text, or the failure naming the row.
struct CsvTable {
    std::vector<std::vector<std::string>> rows;
    std::string failure;
};
CsvTable parse_csv(std::string_view text);

}  // namespace quorvel::trainer
