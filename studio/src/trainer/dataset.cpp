#include "dataset.h"

#include <array>

#include <fmt/format.h>

#include "dataset_export.h"
#include "traits/json.h"
#include "traits/text.h"

namespace quorvel::trainer {

namespace {

constexpr std::array<std::string_view, 3> kInstructionKeys = {"instruction", "prompt", "question"};
constexpr std::array<std::string_view, 4> kOutputKeys = {"output", "response", "answer", "completion"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view strip_bom(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    return text;
}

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
        if (it != obj.end() && !it->is_null()) {
            instruction = &*it;
            break;
        }
    }
    if (instruction == nullptr) return fmt::format("{}: no instruction field", where);
    if (!instruction->is_string()) return fmt::format("{}: instruction is not text", where);
    out.instruction = instruction->get<std::string>();
    if (trim_white_space(out.instruction).empty()) return fmt::format("{}: empty instruction", where);
    out.output.clear();
    for (std::string_view k : kOutputKeys) {
        auto it = obj.find(std::string(k));
        if (it == obj.end() || it->is_null()) continue;
        if (!it->is_string()) return fmt::format("{}: output is not text", where);
        out.output = it->get<std::string>();
        break;
    }
    return std::nullopt;
}

ParsedDataset fail(std::string text) { return ParsedDataset{{}, std::move(text)}; }

ParsedDataset parse_lines(std::string_view text) {
    ParsedDataset parsed;
    size_t line_no = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        ++line_no;
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim_white_space(line).empty()) continue;
        const std::string where = fmt::format("Line {}", line_no);
        auto obj = parse_json(line, 64);
        if (!obj.ok()) return fail(fmt::format("{}: invalid JSON", where));
        Example ex;
        if (auto bad = example_from_object(*obj, where, ex)) return fail(std::move(*bad));
        parsed.examples.push_back(std::move(ex));
    }
    return parsed;
}

ParsedDataset parse_array(std::string_view text) {
    auto doc = parse_json(text, 64);
    if (!doc.ok()) return fail("Invalid JSON: " + doc.error().message());
    if (!doc->is_array()) return fail("The JSON file must hold an array of objects");
    ParsedDataset parsed;
    size_t n = 0;
    for (const auto& item : *doc) {
        ++n;
        Example ex;
        if (auto bad = example_from_object(item, fmt::format("Item {}", n), ex)) return fail(std::move(*bad));
        parsed.examples.push_back(std::move(ex));
    }
    return parsed;
}

ParsedDataset parse_csv_examples(std::string_view text) {
    CsvTable table = parse_csv(text);
    if (!table.failure.empty()) return fail(std::move(table.failure));
    if (table.rows.empty()) return fail("The CSV file has no header row");
    const auto& header = table.rows[0];
    auto column_of = [&](auto keys) -> std::optional<size_t> {
        for (std::string_view k : keys)
            for (size_t c = 0; c < header.size(); ++c)
                if (ascii_iequals(trim_white_space(header[c]), k)) return c;
        return std::nullopt;
    };
    const auto instruction_col = column_of(kInstructionKeys);
    const auto output_col = column_of(kOutputKeys);
    if (!instruction_col) return fail("The CSV header has no instruction column");
    ParsedDataset parsed;
    for (size_t r = 1; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        if (row.size() == 1 && row[0].empty()) continue;  // a blank line
        const std::string where = fmt::format("Row {}", r + 1);
        if (row.size() != header.size())
            return fail(fmt::format("{}: {} fields where the header has {}", where, row.size(), header.size()));
        Example ex;
        ex.instruction = row[*instruction_col];
        if (trim_white_space(ex.instruction).empty()) return fail(fmt::format("{}: empty instruction", where));
        if (output_col) ex.output = row[*output_col];
        parsed.examples.push_back(std::move(ex));
    }
    return parsed;
}

}  // namespace

CsvTable parse_csv(std::string_view text) {
    text = strip_bom(text);
    CsvTable table;
    std::vector<std::string> row;
    std::string field;
    size_t i = 0;
    bool row_open = false;
    while (i < text.size()) {
        const size_t row_no = table.rows.size() + 1;
        if (text[i] == '"' && field.empty()) {
            // A quoted field runs to the next lone quote.
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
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
            if (!closed) return CsvTable{{}, fmt::format("Row {}: unterminated quoted field", row_no)};
            row_open = true;
            if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                return CsvTable{{}, fmt::format("Row {}: text after a closing quote", row_no)};
            continue;
        }
        const char c = text[i];
        if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            row_open = true;
            ++i;
        } else if (c == '\n' || c == '\r') {
            row.push_back(std::move(field));
            field.clear();
            table.rows.push_back(std::move(row));
            row.clear();
            row_open = false;
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '"') {
            return CsvTable{{}, fmt::format("Row {}: quote inside an unquoted field", row_no)};
        } else {
            field += c;
            row_open = true;
            ++i;
        }
    }
    if (row_open || !field.empty()) {
        row.push_back(std::move(field));
        table.rows.push_back(std::move(row));
    }
    return table;
}

ParsedDataset parse_dataset(std::string_view file_name, std::string_view content) {
    const std::string ext = lower_extension(file_name);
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
    if (parsed.ok() && parsed.examples.empty()) return fail("The dataset has no examples");
    return parsed;
}

std::string normalise_examples(const std::vector<Example>& examples) {
    std::string content;
    for (const Example& ex : examples) studio::append_training_line(content, ex.instruction, ex.output);
    return content;
}

bool output_missing(std::string_view output) { return trim_white_space(output).empty(); }

}  // namespace quorvel::trainer
