#include "csv_import.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "traits/json.h"
#include "unicode/unicode.h"

namespace quorvel::cli {

// ---- records -----------------------------------------------------------------------------------

bool CsvReader::feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && !stopped_; ++i) {
        const char ch = bytes[i];
        if (skip_lf_) {
            skip_lf_ = false;
            if (ch == '\n') continue;
        }
        switch (state_) {
            case State::Quoted:
                if (ch == '"') {
                    state_ = State::QuoteInQuoted;
                } else {
                    field_ += ch;
                }
                continue;
            case State::QuoteInQuoted:
                if (ch == '"') {  // a doubled quote is one quote
                    field_ += '"';
                    state_ = State::Quoted;
                    continue;
                }
                state_ = State::AfterQuoted;
                break;
            case State::FieldStart:
                if (ch == '"') {
                    state_ = State::Quoted;
                    continue;
                }
                state_ = State::Plain;
                break;
            case State::Plain:
            case State::AfterQuoted:
                break;
        }
        if (ch == ',') {
            record_.push_back(std::move(field_));
            field_.clear();
            state_ = State::FieldStart;
        } else if (ch == '\n' || ch == '\r') {
            skip_lf_ = ch == '\r';
            end_field_and_record();
        } else {
            field_ += ch;
        }
    }
    return !stopped_;
}

bool CsvReader::finish() {
    if (!stopped_ && (!field_.empty() || !record_.empty())) end_field_and_record();
    return !stopped_;
}

namespace {

// White space as the page's trim() sees it.
bool is_trimmed_space(char32_t cp) { return cp == 0xFEFF || (cp != 0x85 && unicode::is_white_space(cp)); }

std::string_view trim_text(std::string_view s) {
    char32_t cp = 0;
    size_t start = 0;
    for (size_t n; start < s.size() && (n = unicode::decode_utf8(s, start, cp)) > 0 && is_trimmed_space(cp);) start += n;
    size_t end = s.size();
    while (end > start) {
        size_t lead = end - 1;
        while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        if (unicode::decode_utf8(s, lead, cp) != end - lead || !is_trimmed_space(cp)) break;
        end = lead;
    }
    return s.substr(start, end - start);
}

bool blank(const std::string& field) { return trim_text(field).empty(); }

}  // namespace

bool CsvReader::end_field_and_record() {
    record_.push_back(std::move(field_));
    field_.clear();
    state_ = State::FieldStart;
    bool all_blank = true;
    for (const std::string& f : record_) all_blank = all_blank && blank(f);
    if (!all_blank && !on_record_(record_)) stopped_ = true;
    record_.clear();
    return !stopped_;
}

// ---- names and values --------------------------------------------------------------------------

namespace {

// One leading and one trailing quote character (single or double) off, each on its own.
std::string_view strip_one_quote_pair(std::string_view s) {
    if (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    if (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

// Lower case, then every character outside a-z, 0-9 and "_" as "_", counted as the page counts
// characters (UTF-16 units: one beyond U+FFFF is two).
std::string lower_with_underscores(std::string_view raw) {
    const std::string lower = unicode::to_lower(raw);
    std::string out;
    for (size_t i = 0; i < lower.size();) {
        char32_t cp = 0;
        const size_t n = unicode::decode_utf8(lower, i, cp);
        if (n == 0) {
            out += '_';
            ++i;
            continue;
        }
        i += n;
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') {
            out += static_cast<char>(cp);
        } else {
            out.append(cp > 0xFFFF ? 2 : 1, '_');
        }
    }
    return out;
}

// The page reads the file as UTF-8 text, so bytes that are not UTF-8 are U+FFFD there too.
std::string as_utf8(std::string_view s) {
    if (unicode::is_valid_utf8(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t n = unicode::decode_utf8(s, i, cp);
        if (n == 0) {
            unicode::append_utf8(out, 0xFFFD);
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

enum class CellKind { Empty, Integer, Real, Text };

struct Cell {
    CellKind kind = CellKind::Empty;
    int64_t integer = 0;
    double real = 0;
    bool integral = false;  // a number without a fraction, though maybe too large for an integer
    std::string_view text;
};

// Plain decimal forms only: [+-] digits [. digits] or [+-] . digits, then [eE [+-] digits].
bool plain_decimal(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t whole = digits();
    size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

Cell read_cell(std::string_view raw) {
    Cell cell;
    cell.text = strip_one_quote_pair(trim_text(raw));
    if (cell.text.empty()) return cell;
    cell.kind = CellKind::Text;
    if (!plain_decimal(cell.text)) return cell;
    // Integers in their exact form where they fit, every other number as a double.
    std::string_view digits = cell.text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.find_first_of(".eE") == std::string_view::npos) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cell.integer);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            cell.kind = CellKind::Integer;
            cell.integral = true;
            return cell;
        }
    }
    const std::string terminated(cell.text);
    const double d = std::strtod(terminated.c_str(), nullptr);
    if (!std::isfinite(d)) return cell;
    cell.real = d;
    cell.integral = d == std::floor(d);
    if (cell.integral && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        cell.kind = CellKind::Integer;
        cell.integer = static_cast<int64_t>(d);
    } else {
        cell.kind = CellKind::Real;
    }
    return cell;
}

enum class ColumnType { Integer, Real, Text };

ColumnType type_of(const Cell& first) {
    if (first.kind == CellKind::Integer || first.kind == CellKind::Real)
        return first.integral ? ColumnType::Integer : ColumnType::Real;
    return ColumnType::Text;
}

const char* type_name(ColumnType t) {
    return t == ColumnType::Integer ? "INTEGER" : t == ColumnType::Real ? "REAL" : "TEXT";
}

// Quoted only where the page quotes a name: when it is not a plain identifier.
std::string quote_name(std::string_view name) {
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (plain) return std::string(name);
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string csv_table_name(std::string_view raw) { return lower_with_underscores(trim_text(raw)); }

std::string csv_column_name(std::string_view raw) {
    const std::string replaced = lower_with_underscores(strip_one_quote_pair(trim_text(raw)));
    std::string out;
    for (char c : replaced)
        if (c != '_' || out.empty() || out.back() != '_') out += c;
    return out;
}

// ---- the import --------------------------------------------------------------------------------

namespace {

constexpr size_t kPieceBytes = 256 * 1024;
constexpr size_t kBatchRows = 64;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class Importer {
public:
    Importer(const Database& db, std::string table) : db_(db), table_(std::move(table)) {}

    // One kept record: the header, the first data row (which makes the table) or another row.
    bool take(const std::vector<std::string>& record) {
        if (!have_header_) {
            have_header_ = true;
            for (const std::string& field : record) columns_.push_back(csv_column_name(field));
            return true;
        }
        if (!began_ && !make_table(record)) return false;
        return insert(record);
    }

    // Commits, or rolls back whatever was begun; the error sentence, empty on success.
    std::string end(std::string error) {
        if (error.empty() && !began_) error = "CSV needs a header row and at least one data row.";
        if (error.empty() && !flush()) error = error_;
        if (error.empty()) {
            Result<uint64_t> committed = db_.execute("COMMIT");
            if (committed.ok()) return {};
            error = fmt::format("Could not create '{}' in the engine: {}", table_, committed.error().message());
        }
        if (began_ && db_.is_in_transaction()) (void)db_.execute("ROLLBACK");
        return error;
    }

    const std::string& error() const { return error_; }
    uint64_t rows() const { return rows_; }

private:
    bool run(const std::string& sql) {
        Result<uint64_t> done = db_.execute(sql);
        if (done.ok()) return true;
        error_ = fmt::format("Could not create '{}' in the engine: {}", table_, done.error().message());
        return false;
    }

    bool make_table(const std::vector<std::string>& first) {
        std::string create = "CREATE TABLE " + quote_name(table_) + " (";
        std::string insert = "INSERT INTO " + quote_name(table_) + " (";
        std::string markers;
        for (size_t c = 0; c < columns_.size(); ++c) {
            const ColumnType type = type_of(read_cell(c < first.size() ? std::string_view(first[c]) : std::string_view()));
            types_.push_back(type);
            const std::string sep = c == 0 ? "" : ", ";
            create += sep + quote_name(columns_[c]) + " " + type_name(type) + (c == 0 ? " PRIMARY KEY" : "");
            insert += sep + quote_name(columns_[c]);
            markers += sep + "?";
        }
        insert_head_ = insert + ") VALUES ";
        row_markers_ = "(" + markers + ")";
        if (!run("BEGIN")) return false;
        began_ = true;
        // A table of the same name is replaced, inside the transaction that fills the new one.
        return run("DROP TABLE IF EXISTS " + quote_name(table_)) && run(create + ")");
    }

    // The statement for `rows` rows; the full batch's text is kept, so its parse is reused.
    const std::string& insert_sql(size_t rows) {
        std::string& sql = rows == kBatchRows ? batch_sql_ : other_sql_;
        if (rows != kBatchRows || sql.empty()) {
            sql = insert_head_;
            for (size_t i = 0; i < rows; ++i) sql += (i == 0 ? "" : ", ") + row_markers_;
        }
        return sql;
    }

    bool insert(const std::vector<std::string>& record) {
        std::string values;
        JsonWriter w(values);
        w.begin_array();
        for (size_t c = 0; c < columns_.size(); ++c) {
            const Cell cell = read_cell(c < record.size() ? std::string_view(record[c]) : std::string_view());
            switch (cell.kind) {
                case CellKind::Empty:
                    // The empty text where the column takes it; an INTEGER or REAL column would refuse it.
                    if (types_[c] == ColumnType::Text) {
                        w.string("");
                    } else {
                        w.null();
                    }
                    break;
                case CellKind::Integer: w.integer(cell.integer); break;
                case CellKind::Real: w.f64(cell.real); break;
                case CellKind::Text: w.string(as_utf8(cell.text)); break;
            }
        }
        w.end_array();
        batch_.push_back(std::move(values));
        return batch_.size() < kBatchRows || flush();
    }

    // Inserts the rows waiting in the batch with one statement: the engine keeps a little for
    // every statement of a transaction until its commit, so one per row would grow with the file.
    bool flush() {
        if (batch_.empty()) return true;
        params_ = "[";
        for (const std::string& row : batch_) {
            if (params_.size() > 1) params_ += ',';
            params_.append(row, 1, row.size() - 2);
        }
        params_ += ']';
        Result<uint64_t> done = db_.execute_bound(insert_sql(batch_.size()), params_);
        if (done.ok()) {
            rows_ += batch_.size();
            batch_.clear();
            return true;
        }
        // The statement changed nothing; the rows one by one tell which of them is refused.
        for (const std::string& row : batch_) {
            Result<uint64_t> one = db_.execute_bound(insert_sql(1), row);
            if (!one.ok()) {
                error_ = fmt::format("Could not import row {} into '{}': {}", rows_ + 1, table_, one.error().message());
                return false;
            }
            ++rows_;
        }
        batch_.clear();
        return true;
    }

    const Database& db_;
    std::string table_;
    bool have_header_ = false;
    bool began_ = false;
    std::vector<std::string> columns_;
    std::vector<ColumnType> types_;
    std::string insert_head_;  // INSERT INTO t (columns) VALUES
    std::string row_markers_;  // (?, ?, ...)
    std::string batch_sql_, other_sql_;
    std::vector<std::string> batch_;  // each row's values as a JSON array
    std::string params_;
    std::string error_;
    uint64_t rows_ = 0;
};

}  // namespace

CsvImportResult import_csv(const Database& db, const std::string& path, std::string_view table,
                           const std::function<void(const CsvImportProgress&)>& progress) {
    CsvImportResult result;
    result.table = csv_table_name(table);
    if (result.table.empty()) {
        result.error = "The table name is empty";
        return result;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        result.error = fmt::format("Cannot read {}: {}", path, std::strerror(errno));
        return result;
    }
    CsvImportProgress seen;
    std::error_code ec;
    seen.bytes_total = std::filesystem::file_size(path, ec);

    Importer importer(db, result.table);
    CsvReader reader([&](const std::vector<std::string>& record) { return importer.take(record); });
    std::vector<char> piece(kPieceBytes);
    bool going = true;
    while (going) {
        const size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
        if (n == 0) {
            if (std::ferror(file.get())) {
                result.error = fmt::format("Cannot read {}: {}", path, std::strerror(errno));
                going = false;
            }
            break;
        }
        std::string_view bytes(piece.data(), n);
        // A byte order mark is not text (the page's text decoder drops it too).
        if (seen.bytes_read == 0 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        seen.bytes_read += n;
        going = reader.feed(bytes);
        seen.rows = importer.rows();
        if (progress) progress(seen);
    }
    if (going && result.error.empty()) reader.finish();
    result.error = importer.end(result.error.empty() ? importer.error() : result.error);
    result.rows = result.error.empty() ? importer.rows() : 0;
    return result;
}

}  // namespace quorvel::cli
