/*
 * Turns an uploaded dataset into instruction/output examples, choosing a reader by the file's
 * extension: JSON lines parsed one line at a time, a JSON array streamed through a SAX reader, or
 * CSV tokenised by read_csv and fed field by field to a visitor. The JSON readers check each
 * object with example_from_object, and every accepted example passes through a Collector that
 * tracks its estimated stored size and refuses the dataset once the total passes
 * kMaxParsedDatasetBytes. A failure is returned as a ParsedDataset holding only a message.
 * read_csv also backs parse_csv, which keeps every row, and normalise_examples writes examples out
 * as training lines.
 */
#include "dataset.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "dataset_export.h"
#include "traits/json.h"
#include "traits/text.h"

namespace quorvel::trainer {

namespace {

// Order is priority: example_from_object takes the first key present with a non-null value, and
// CSV headers take the first key in this order that names any column.
constexpr std::array<std::string_view, 3> kInstructionKeys = {"instruction", "prompt", "question"};
constexpr std::array<std::string_view, 4> kOutputKeys = {"output", "response", "answer", "completion"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The static_assert below ties the limit written in this message to the constant.
constexpr std::string_view kParsedTooLarge = "Dataset melebihi had 128 MB selepas normalisasi";
static_assert(kMaxParsedDatasetBytes == 128 * 1048576, "the refusal names the limit");

std::string_view strip_bom(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    return text;
}

// Returns the text from the last dot on, ASCII-lowercased, so "Data.JSONL" gives ".jsonl"; with no
// dot it is empty, which parse_dataset refuses as unsupported.
std::string lower_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext) c = ascii_lower(c);
    return ext;
}

// Reads one example from a JSON object; `where` names its line or element in a failure.
std::optional<std::string> example_from_object(const nlohmann::json& obj, const std::string& where, Example& out) {
    if (!obj.is_object()) return fmt::format("{}: not a JSON object", where);
    const nlohmann::json* instruction = nullptr;
    for (std::string_view k : kInstructionKeys) {
        auto it = obj.find(std::string(k));
        // A null instruction falls through to the next key, so {"instruction":null,"prompt":"p"}
        // reads "p".
        if (it != obj.end() && !it->is_null()) {
            instruction = &*it;
            break;
        }
    }
    if (instruction == nullptr) return fmt::format("{}: no instruction field", where);
    if (!instruction->is_string()) return fmt::format("{}: instruction is not text", where);
    out.instruction = instruction->get<std::string>();
    // A blank instruction is refused, but a non-blank one is stored untrimmed.
    if (trim_white_space(out.instruction).empty()) return fmt::format("{}: empty instruction", where);
    out.output.clear();
    for (std::string_view k : kOutputKeys) {
        auto it = obj.find(std::string(k));
        if (it == obj.end() || it->is_null()) continue;
        // A non-text output is refused rather than skipped; a missing or null output leaves the
        // output empty.
        if (!it->is_string()) return fmt::format("{}: output is not text", where);
        out.output = it->get<std::string>();
        break;
    }
    return std::nullopt;
}

ParsedDataset fail(std::string text) { return ParsedDataset{{}, std::move(text)}; }

// Bytes of an example's line in the stored form: {"instruction":...,"output":...} and a line feed.
uint64_t line_bytes(const Example& ex) {
    // 27 is the fixed text of the line: {"instruction": is 15 bytes, ,"output": is 10, plus the
    // closing brace and the line feed.
    return json_string_length(ex.instruction) + json_string_length(ex.output) + 27;
}

// Collects examples while they hold no more than kMaxParsedDatasetBytes (their stored lines and
// themselves), so that many tiny rows cannot take memory out of all proportion to the limit.
class Collector {
public:
    // False once the examples outgrow the limit; the failure is set then.
    bool add(ParsedDataset& parsed, Example ex) {
        // sizeof(Example) is charged per example so that rows of empty fields still count toward
        // the limit.
        stored_bytes_ += line_bytes(ex) + sizeof(Example);
        if (stored_bytes_ > kMaxParsedDatasetBytes) {
            // The whole result becomes the failure, so examples gathered so far are dropped.
            parsed = fail(std::string(kParsedTooLarge));
            return false;
        }
        parsed.examples.push_back(std::move(ex));
        return true;
    }

private:
    uint64_t stored_bytes_ = 0;
};

ParsedDataset parse_lines(std::string_view text) {
    ParsedDataset parsed;
    Collector collector;
    size_t line_no = 0;
    size_t start = 0;
    // `<=` also reads a last line with no line feed: for "a\nb" the second pass reads "b" and sets
    // start to 4, ending the loop; a trailing line feed yields one empty line, which is skipped.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        // Blank lines still advance the count, so "Line N" matches the file's own line number.
        ++line_no;
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim_white_space(line).empty()) continue;
        const std::string where = fmt::format("Line {}", line_no);
        // 64 is the same nesting bound ArrayReader keeps in kMaxDepth.
        auto obj = parse_json(line, 64);
        if (!obj.ok()) return fail(fmt::format("{}: invalid JSON", where));
        Example ex;
        if (auto bad = example_from_object(*obj, where, ex)) return fail(std::move(*bad));
        if (!collector.add(parsed, std::move(ex))) return parsed;
    }
    return parsed;
}

// Reads the array one item at a time: each item's members that name an instruction or an output
// are kept (anything nested as a placeholder of the wrong type), the rest is skipped, so memory
// follows the examples and not the document's shape.
class ArrayReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // depth_ counts open containers: 0 outside everything, 1 inside the top array, 2 inside an
    // item, more inside a nested value.
    explicit ArrayReader(ParsedDataset& parsed) : parsed_(parsed) {}

    bool null() override { return scalar(nlohmann::json()); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t& v) override { return scalar(std::move(v)); }
    // Binary values are kept as an empty array so a wanted key holding one is refused as not text.
    bool binary(binary_t&) override { return scalar(nlohmann::json::array()); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Only keys directly inside an item are kept; deeper keys leave key_ as the item-level key
        // whose value is being read.
        if (depth_ == 2) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Returning false stops sax_parse; failed keeps the first message.
        return failed(std::string("Invalid JSON: ") + ex.what());
    }

    bool saw_array() const { return saw_array_; }

private:
    static constexpr size_t kMaxDepth = 64;

    static bool wanted(const std::string& key) {
        for (auto keys : {std::span<const std::string_view>(kInstructionKeys), std::span<const std::string_view>(kOutputKeys)})
            for (std::string_view k : keys)
                if (key == k) return true;
        return false;
    }
    bool failed(std::string text) {
        // Only the first failure is kept, since a later event may describe the same fault less
        // precisely.
        if (parsed_.ok()) parsed_ = fail(std::move(text));
        return false;
    }
    // A value directly in an item keeps it when its key matters; one at the top level is an item
    // that is not an object.
    bool scalar(nlohmann::json v) {
        if (depth_ == 0) return failed("The JSON file must hold an array of objects");
        // Numbered items_ + 1 because items_ counts only items already finished.
        if (depth_ == 1) return failed(fmt::format("Item {}: not a JSON object", items_ + 1));
        // A repeated key overwrites the earlier value, so the last one wins.
        if (depth_ == 2 && wanted(key_)) item_[key_] = std::move(v);
        return true;
    }
    bool open(bool object) {
        // Checked before incrementing: opening is refused when 64 containers are already open.
        if (depth_ >= kMaxDepth) return failed(fmt::format("Invalid JSON: nesting deeper than {} levels", kMaxDepth));
        if (depth_ == 0) {
            if (object) return failed("The JSON file must hold an array of objects");
            saw_array_ = true;
        } else if (depth_ == 1) {
            if (!object) return failed(fmt::format("Item {}: not a JSON object", items_ + 1));
            item_ = nlohmann::json::object();
        } else if (depth_ == 2 && wanted(key_)) {
            // A nested value under a wanted key is recorded only as an empty array, so
            // example_from_object refuses it as not text without its contents being held.
            item_[key_] = nlohmann::json::array();  // neither text nor null
        }
        ++depth_;
        return true;
    }
    bool close() {
        // Only closing an item (back to depth 1) builds an example; closing the top array or a
        // nested value does nothing more.
        if (--depth_ != 1) return true;
        Example ex;
        if (auto bad = example_from_object(item_, fmt::format("Item {}", ++items_), ex)) return failed(std::move(*bad));
        return collector_.add(parsed_, std::move(ex));
    }

    ParsedDataset& parsed_;
    Collector collector_;
    nlohmann::json item_;
    std::string key_;
    size_t depth_ = 0;
    size_t items_ = 0;
    bool saw_array_ = false;
};

ParsedDataset parse_array(std::string_view text) {
    ParsedDataset parsed;
    ArrayReader reader(parsed);
    const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader);
    // The reader's own message is more specific than the generic one, so it is checked first.
    if (!parsed.ok()) return parsed;
    if (!ok) return fail("Invalid JSON");
    if (!reader.saw_array()) return fail("The JSON file must hold an array of objects");
    return parsed;
}

// The examples of a CSV text, read field by field: only the instruction and output fields of the
// row at hand are kept, so a row of many empty fields costs no memory of its own.
class CsvExamples : public CsvVisitor {
public:
    explicit CsvExamples(ParsedDataset& parsed) : parsed_(parsed) {}

    bool field(std::string&& text) override {
        const size_t col = fields_++;
        if (rows_ == 0) {
            header_match(kInstructionKeys, instruction_match_, text, col);
            header_match(kOutputKeys, output_match_, text, col);
            return true;
        }
        // A blank line arrives as one empty field; first_empty_ lets end_row skip it, which also
        // skips an empty row of a one-column file.
        if (col == 0) first_empty_ = text.empty();
        if (col == instruction_col_) ex_.instruction = std::move(text);
        if (output_col_ && col == *output_col_) ex_.output = std::move(text);
        return true;
    }
    bool end_row() override {
        // The count is reset before any return so the next row starts at column 0.
        const size_t fields = fields_;
        fields_ = 0;
        // After this increment rows_ is the row's number with the header as row 1, so the first
        // data row reports "Row 2".
        if (rows_++ == 0) {
            header_fields_ = fields;
            // The chosen column follows key order, not column order: header "question,prompt"
            // takes column 1, since "prompt" comes first in kInstructionKeys.
            for (const auto& m : instruction_match_)
                if (m) {
                    instruction_col_ = *m;
                    break;
                }
            for (const auto& m : output_match_)
                if (m) {
                    output_col_ = *m;
                    break;
                }
            if (instruction_col_ == kNone) {
                parsed_ = fail("The CSV header has no instruction column");
                return false;
            }
            return true;
        }
        // Taken and reset before the blank-line check so a skipped row leaves nothing behind.
        Example ex = std::move(ex_);
        ex_ = Example{};
        if (fields == 1 && first_empty_) return true;  // a blank line
        const std::string where = fmt::format("Row {}", rows_);
        // Every data row must have exactly as many fields as the header.
        if (fields != header_fields_) {
            parsed_ = fail(fmt::format("{}: {} fields where the header has {}", where, fields, header_fields_));
            return false;
        }
        if (trim_white_space(ex.instruction).empty()) {
            parsed_ = fail(fmt::format("{}: empty instruction", where));
            return false;
        }
        return collector_.add(parsed_, std::move(ex));
    }

    bool saw_header() const { return rows_ > 0; }

private:
    // Marks an instruction column not yet found; end_row refuses the header when it stays.
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // The first column whose trimmed name equals each key, ignoring ASCII case.
    template <size_t N>
    static void header_match(const std::array<std::string_view, N>& keys, std::array<std::optional<size_t>, N>& match,
                             std::string_view name, size_t col) {
        // A key keeps its first matching column; later columns with the same name are ignored.
        for (size_t k = 0; k < N; ++k)
            if (!match[k] && ascii_iequals(trim_white_space(name), keys[k])) match[k] = col;
    }

    ParsedDataset& parsed_;
    Collector collector_;
    std::array<std::optional<size_t>, kInstructionKeys.size()> instruction_match_;
    std::array<std::optional<size_t>, kOutputKeys.size()> output_match_;
    size_t instruction_col_ = kNone;
    std::optional<size_t> output_col_;
    size_t header_fields_ = 0;
    size_t rows_ = 0;
    size_t fields_ = 0;
    bool first_empty_ = false;
    Example ex_;
};

ParsedDataset parse_csv_examples(std::string_view text) {
    ParsedDataset parsed;
    CsvExamples examples(parsed);
    std::string failure = read_csv(text, examples);
    if (!failure.empty()) return fail(std::move(failure));
    if (!parsed.ok()) return parsed;
    // Empty text produces no row at all, so no header was seen.
    if (!examples.saw_header()) return fail("The CSV file has no header row");
    return parsed;
}

// Keeps every row whole, for callers that want the table.
class CsvRows : public CsvVisitor {
public:
    explicit CsvRows(CsvTable& table) : table_(table) {}
    bool field(std::string&& text) override {
        row_.push_back(std::move(text));
        return true;
    }
    bool end_row() override {
        table_.rows.push_back(std::move(row_));
        // Cleared after the move so the next row starts empty whatever the moved-from vector
        // holds.
        row_.clear();
        return true;
    }

private:
    CsvTable& table_;
    std::vector<std::string> row_;
};

}  // namespace

// Returns an empty string on success or when the visitor stops it (the visitor then holds its own
// failure), and a message with a 1-based row number on a syntax error.
std::string read_csv(std::string_view text, CsvVisitor& visitor) {
    text = strip_bom(text);
    size_t rows = 0;
    std::string field;
    size_t i = 0;
    bool row_open = false;
    while (i < text.size()) {
        const size_t row_no = rows + 1;
        // A quote opens a quoted field only at a field's start; elsewhere it is refused below.
        if (text[i] == '"' && field.empty()) {
            // A quoted field runs to the next lone quote.
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
                    // A doubled quote inside a quoted field is one literal quote.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                field += text[i++];
            }
            if (!closed) return fmt::format("Row {}: unterminated quoted field", row_no);
            // Set so that a row ending in a quoted empty field, such as "", is still delivered at
            // the end of the text.
            row_open = true;
            if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                return fmt::format("Row {}: text after a closing quote", row_no);
            continue;
        }
        const char c = text[i];
        if (c == ',') {
            // A visitor returning false ends the read with no message of read_csv's own.
            if (!visitor.field(std::move(field))) return {};
            field.clear();
            row_open = true;
            ++i;
        } else if (c == '\n' || c == '\r') {
            if (!visitor.field(std::move(field)) || !visitor.end_row()) return {};
            field.clear();
            ++rows;
            row_open = false;
            // CRLF counts as one break; a lone CR also ends a row.
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '"') {
            return fmt::format("Row {}: quote inside an unquoted field", row_no);
        } else {
            field += c;
            row_open = true;
            ++i;
        }
    }
    // Flushes a last row with no line break; after a trailing break row_open is false and field
    // empty, so no extra empty row appears.
    if (row_open || !field.empty()) {
        if (visitor.field(std::move(field))) visitor.end_row();
    }
    return {};
}

CsvTable parse_csv(std::string_view text) {
    CsvTable table;
    CsvRows rows(table);
    table.failure = read_csv(text, rows);
    // A failed read leaves no partial table.
    if (!table.failure.empty()) table.rows.clear();
    return table;
}

ParsedDataset parse_dataset(std::string_view file_name, std::string_view content) {
    const std::string ext = lower_extension(file_name);
    // Stripped here for every format; read_csv strips again for its other caller, parse_csv.
    content = strip_bom(content);
    ParsedDataset parsed;
    if (ext == ".jsonl" || ext == ".ndjson")
        parsed = parse_lines(content);
    else if (ext == ".json")
        parsed = parse_array(content);
    else if (ext == ".csv")
        parsed = parse_csv_examples(content);
    else
        return fail("Unsupported dataset format: use .jsonl, .ndjson, .json or .csv");
    // An empty dataset is refused only when no other failure came first.
    if (parsed.ok() && parsed.examples.empty()) return fail("The dataset has no examples");
    return parsed;
}

std::string normalise_examples(const std::vector<Example>& examples) {
    std::string content;
    for (const Example& ex : examples) studio::append_training_line(content, ex.instruction, ex.output);
    return content;
}

// Whitespace-only output counts as missing, the same test applied to instructions.
bool output_missing(std::string_view output) { return trim_white_space(output).empty(); }

}  // namespace quorvel::trainer
