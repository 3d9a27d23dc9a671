// Exporting a table of instruction and output pairs as a JSONL training dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_state.h"
#include "database/database.h"
#include "traits/row.h"

namespace quorvel::studio {

inline constexpr size_t MAX_TABLE_NAME_BYTES = 128;
inline constexpr size_t EXPORT_ROW_LIMIT = 10000;
inline constexpr size_t EXPORT_MAX_TEXT_BYTES = 25 * 1048576;
inline constexpr size_t EXPORT_MAX_REQUEST_BYTES = 26 * 1048576;

struct ExportSource {
    std::string kind = "quorveldb";
    std::string database_name;
    std::string table_name;
    uint64_t rows = 0;
    std::string export_sha256;

    bool operator==(const ExportSource&) const = default;
};

struct ExportResult {
    std::string file_name;
    std::string content;
    ExportSource source;

    bool operator==(const ExportResult&) const = default;
};

// An export's answer: the result, or the text that rejects the call.
struct ExportReply {
    std::optional<ExportResult> result;
    std::string failure;

    bool ok() const { return result.has_value(); }
};

// The command: checks the path; the file the window has open (by any path to it) is read through
// the window's handle, whose lock would refuse a second one; any other file is opened with a
// handle of its own, exported, and released before replying.
ExportReply forge_export_dataset(const std::string& database_path, std::string_view table_name,
                                 AppState* window = nullptr);

// Builds the dataset from an open handle; the table name arrives trimmed.
ExportReply export_training_dataset(const Database& db, std::string_view table, std::string database_name);

// The dataset from the rows of the export query (the table name already checked).
ExportReply export_rows(std::span<const Row> rows, std::string_view table, std::string database_name);

// {"fileName":...,"content":...,"source":{"kind":...,"databaseName":...,"tableName":...,
// "rows":N,"exportSha256":...}}, compact.
std::string export_result_json(const ExportResult& result);

// One line of the dataset: {"instruction":...,"output":...} and a line feed.
void append_training_line(std::string& content, std::string_view instruction, std::string_view output);

std::string hex_lower(std::span<const uint8_t> bytes);

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvel::studio
