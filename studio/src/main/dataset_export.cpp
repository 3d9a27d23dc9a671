#include "dataset_export.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "crypto/cipher_backend.h"
#include "lock_holder.h"
#include "scratch_platform.h"
#include "traits/json.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel::studio {

namespace {

constexpr std::string_view kNoLocalFile = "Pilih fail .quorv tempatan yang sedia ada";
constexpr std::string_view kBadFileName = "Nama fail database tidak sah";
constexpr std::string_view kBadTableName = "Nama jadual hanya boleh mengandungi huruf, nombor dan garis bawah";
constexpr std::string_view kNoRows = "Jadual tidak mengandungi contoh latihan";
constexpr std::string_view kTextTooLarge = "Dataset melebihi had 25 MB";
constexpr std::string_view kRequestTooLarge = "Dataset terlalu besar untuk permintaan backend";

ExportReply fail(std::string text) { return ExportReply{std::nullopt, std::move(text)}; }
ExportReply fail(std::string_view text) { return fail(std::string(text)); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The name goes into the query text, so only plain identifiers pass.
bool is_valid_table_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_TABLE_NAME_BYTES) return false;
    if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
    for (char c : name)
        if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

// Length of the valid sequence that starts with lead byte b0, and the allowed range of its second
// byte; 0 for a byte that starts none.
struct Lead {
    size_t length;
    unsigned char second_lo, second_hi;
};

Lead lead_of(unsigned char b0) {
    if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
    if (b0 == 0xE0) return {3, 0xA0, 0xBF};
    if (b0 == 0xED) return {3, 0x80, 0x9F};
    if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
    if (b0 == 0xF0) return {4, 0x90, 0xBF};
    if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
    if (b0 == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The first of the two columns the table lacks, or nullopt when it has both (or is no table of the
// catalog: the query then answers with the engine's own text). A SELECT reads a column the table
// lacks as NULL, which would fail on the first row as a type mismatch naming no column.
Result<std::optional<std::string>> missing_column(const Database& db, std::string_view table) {
    QV_ASSIGN_OR_RETURN(std::string schema, db.schema_json());
    QV_ASSIGN_OR_RETURN(nlohmann::json tables, parse_json(schema));
    if (!tables.is_array()) return std::optional<std::string>();
    for (const auto& t : tables) {
        auto name = t.find("name");
        if (name == t.end() || !name->is_string() || !ascii_iequals(name->get_ref<const std::string&>(), table)) continue;
        auto columns = t.find("columns");
        for (std::string_view wanted : {"instruction", "output"}) {
            bool found = false;
            if (columns != t.end() && columns->is_array())
                for (const auto& c : *columns) {
                    auto cname = c.find("name");
                    if (cname != c.end() && cname->is_string() &&
                        ascii_iequals(cname->get_ref<const std::string&>(), wanted))
                        found = true;
                }
            if (!found) return std::optional<std::string>(std::string(wanted));
        }
        break;
    }
    return std::optional<std::string>();
}

}  // namespace

void append_training_line(std::string& content, std::string_view instruction, std::string_view output) {
    JsonWriter w(content);
    w.begin_object();
    w.key("instruction");
    w.string(instruction);
    w.key("output");
    w.string(output);
    w.end_object();
    content += '\n';
}

std::string hex_lower(std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        Lead lead = lead_of(b0);
        // The longest prefix of a valid sequence is one ill-formed subpart.
        size_t taken = 1;
        while (lead.length > 0 && taken < lead.length && i + taken < bytes.size()) {
            unsigned char b = static_cast<unsigned char>(bytes[i + taken]);
            unsigned char lo = taken == 1 ? lead.second_lo : 0x80;
            unsigned char hi = taken == 1 ? lead.second_hi : 0xBF;
            if (b < lo || b > hi) break;
            ++taken;
        }
        if (lead.length > 0 && taken == lead.length)
            out.append(bytes.substr(i, taken));
        else
            unicode::append_utf8(out, U'\uFFFD');
        i += taken;
    }
    return out;
}

std::string export_result_json(const ExportResult& result) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("fileName");
    w.string(result.file_name);
    w.key("content");
    w.string(result.content);
    w.key("source");
    w.begin_object();
    w.key("kind");
    w.string(result.source.kind);
    w.key("databaseName");
    w.string(result.source.database_name);
    w.key("tableName");
    w.string(result.source.table_name);
    w.key("rows");
    w.unsigned_integer(result.source.rows);
    w.key("exportSha256");
    w.string(result.source.export_sha256);
    w.end_object();
    w.end_object();
    return out;
}

ExportReply export_rows(std::span<const Row> rows, std::string_view table, std::string database_name) {
    if (rows.empty()) return fail(kNoRows);
    if (rows.size() > EXPORT_ROW_LIMIT) return fail(fmt::format("Had eksport ialah {} contoh", EXPORT_ROW_LIMIT));

    std::string content;
    for (size_t n = 0; n < rows.size(); ++n) {
        auto instruction = rows[n].get_text("instruction");
        if (!instruction.ok()) return fail(instruction.error().message());
        auto output = rows[n].get_optional_text("output");
        if (!output.ok()) return fail(output.error().message());
        if (trim_white_space(*instruction).empty()) return fail(fmt::format("Arahan kosong pada baris {}", n + 1));
        append_training_line(content, *instruction, output->value_or(std::string()));
        if (content.size() > EXPORT_MAX_TEXT_BYTES) return fail(kTextTooLarge);
    }
    // The page sends the text to the training service as one JSON string.
    if (json_string_length(content) > EXPORT_MAX_REQUEST_BYTES) return fail(kRequestTooLarge);

    uint8_t digest[cipher::kSha256Bytes];
    cipher::sha256(reinterpret_cast<const uint8_t*>(content.data()), content.size(), digest);

    ExportResult result;
    result.file_name = fmt::format("quorvel-{}.jsonl", table);
    result.content = std::move(content);
    result.source.database_name = std::move(database_name);
    result.source.table_name = std::string(table);
    result.source.rows = rows.size();
    result.source.export_sha256 = hex_lower(digest);
    return ExportReply{std::move(result), {}};
}

ExportReply export_training_dataset(const Database& db, std::string_view table, std::string database_name) {
    if (!is_valid_table_name(table)) return fail(kBadTableName);
    auto missing = missing_column(db, table);
    if (!missing.ok()) return fail(missing.error().message());
    if (*missing) return fail(fmt::format("Table '{}' has no column '{}'", table, **missing));
    auto rows = db.query(fmt::format("SELECT instruction, output FROM {} LIMIT {};", table, EXPORT_ROW_LIMIT + 1));
    if (!rows.ok()) return fail(rows.error().message());
    return export_rows(*rows, table, std::move(database_name));
}

ExportReply forge_export_dataset(const std::string& database_path, std::string_view table_name, AppState* window) {
    // The system calls would read the path only up to a NUL byte: such a path names no file.
    if (database_path.find('\0') != std::string::npos) return fail(kNoLocalFile);
    const std::filesystem::path path(database_path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || path.extension() != ".quorv") return fail(kNoLocalFile);
    const std::string file_name = path.filename().string();
    if (file_name.empty()) return fail(kBadFileName);

    if (window) {
        std::lock_guard lock(window->mutex);
        if (window->db && window->db_file) {
            auto id = platform::default_platform().file_id(database_path);
            if (id.ok() && *id == *window->db_file)
                return export_training_dataset(*window->db, trim_white_space(table_name), utf8_lossy(file_name));
        }
    }
    ExportReply reply;
    {
        // The export only reads: the engine's open (its recovery included) runs on a view whose
        // changes stay in memory, so an empty file or a missing log gains nothing on disk.
        ScratchPlatform scratch;
        auto db = Database::open(database_path, scratch);
        if (!db.ok()) return fail(open_failure_text(db.error(), database_path));
        reply = export_training_dataset(*db, trim_white_space(table_name), utf8_lossy(file_name));
    }  // the handle is released (and the file closed) before the reply goes out
    return reply;
}

}  // namespace quorvel::studio
