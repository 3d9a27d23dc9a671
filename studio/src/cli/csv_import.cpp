/*
 * Streams a CSV file into a new database table. import_csv reads the file in fixed-size pieces and
 * hands them to CsvReader, a byte-at-a-time state machine that splits records and fields even when
 * they cross piece boundaries, and passes each non-blank record to the Importer. The Importer
 * treats the first record as the header and derives column names from it. On the first data row it
 * opens a transaction, drops any table of the same name, creates the table with types guessed from
 * that row, and then inserts rows in bound batches. Importer::end always runs last and either
 * commits or rolls back, and its text becomes the result's error.
 */
#include "csv_import.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sql/lexer/keywords.h"
#include "traits/json.h"
#include "unicode/unicode.h"

namespace quorvel::cli {

// ---- records -----------------------------------------------------------------------------------

namespace {

// White space as the page's trim() sees it.
bool is_trimmed_space(char32_t cp) { return cp == 0xFEFF || (cp != 0x85 && unicode::is_white_space(cp)); }

// Trims both ends by whole code points. Bytes that do not decode stop trimming on that side, so
// invalid UTF-8 at an edge is kept.
std::string_view trim_text(std::string_view s) {
    char32_t cp = 0;
    size_t start = 0;
    // Front: decode each code point and step past it while it is trimmed space. A decode length of
    // 0 ends the loop.
    for (size_t n; start < s.size() && (n = unicode::decode_utf8(s, start, cp)) > 0 && is_trimmed_space(cp);) start += n;
    size_t end = s.size();
    while (end > start) {
        // Back: step over at most three continuation bytes (10xxxxxx) to reach the lead byte of
        // the last code point.
        size_t lead = end - 1;
        while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        // The decoded length must reach exactly to `end`. Otherwise the tail is a broken sequence
        // and trimming stops there.
        if (unicode::decode_utf8(s, lead, cp) != end - lead || !is_trimmed_space(cp)) break;
        end = lead;
    }
    return s.substr(start, end - start);
}

bool blank(std::string_view text) { return trim_text(text).empty(); }

// Exact multiples of 1 MiB print as mebibytes and others as a byte count: 8388608 gives "8 MiB",
// 1000000 gives "1000000 bytes".
std::string mebibytes(size_t bytes) {
    return bytes % (size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

// Records the error and stops the reader for good. Returning false lets callers write `return
// refuse(...)`.
bool CsvReader::refuse(std::string message) {
    error_ = std::move(message);
    stopped_ = true;
    return false;
}

// Consumes one piece of the file. All parse state lives in members, so a record, a quoted value or
// a CRLF pair may be split across calls. Returns false once stopped, whether by an error or by the
// record callback.
bool CsvReader::feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && !stopped_; ++i) {
        const char ch = bytes[i];
        // prev_cr_ survives between calls, so a CR ending one piece and an LF starting the next
        // still count as one CRLF.
        const bool crlf_tail = ch == '\n' && prev_cr_;
        prev_cr_ = ch == '\r';
        // The line number rises on the byte after a break, so the break byte belongs to the line
        // it ends. The LF of a CRLF does not set a second break, so the pair counts as one line.
        if (pending_break_) {
            ++line_;
            pending_break_ = false;
        }
        pending_break_ = ch == '\r' || (ch == '\n' && !crlf_tail);
        // After a CR that ended a record, a following LF is dropped so CRLF does not yield an
        // extra empty record. skip_lf_ is set only by a record-ending CR, so a CR inside quotes
        // keeps its LF in the value.
        if (skip_lf_) {
            skip_lf_ = false;
            if (crlf_tail) continue;
        }
        // The first byte of each new record fixes the line that errors and CsvRecord::line report.
        if (state_ == State::FieldStart && record_.fields.empty()) record_line_ = line_;
        // Every byte of the record counts, delimiters and quotes included, and the limit is
        // checked before the byte is used.
        if (++record_bytes_ > max_record_bytes_) {
            // Inside an open quote the message points at the line where the quote opened rather
            // than where the row began.
            if (state_ == State::Quoted || state_ == State::QuoteInQuoted) {
                return refuse(fmt::format("CSV line {}: a quoted value begins here and runs past {} without its closing quote.",
                                          quote_line_, mebibytes(max_record_bytes_)));
            }
            return refuse(fmt::format("CSV line {}: the row is longer than {}.", record_line_, mebibytes(max_record_bytes_)));
        }
        switch (state_) {
            // Commas and line breaks inside quotes are literal text.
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
                // Any other byte after a closing quote falls through to the shared handling below:
                // a comma or break ends the field, and anything else is collected in after_.
                state_ = State::AfterQuoted;
                break;
            case State::FieldStart:
                if (ch == '"') {
                    state_ = State::Quoted;
                    quote_line_ = line_;
                    continue;
                }
                // An unquoted field, including one with spaces before a quote, is taken byte for
                // byte; csv_value_text trims it later.
                state_ = State::Plain;
                break;
            case State::Plain:
            case State::AfterQuoted:
                break;
        }
        if (ch == ',') {
            // Checked at each comma, where one more field is about to begin, so a row holds at
            // most kMaxCsvFields values. With a limit of 3, the third comma is refused.
            if (record_.fields.size() + 1 >= kMaxCsvFields) {
                return refuse(fmt::format("CSV line {}: the row has more than {} values.", record_line_, kMaxCsvFields));
            }
            end_field();
        } else if (ch == '\n' || ch == '\r') {
            skip_lf_ = ch == '\r';
            end_field();
            end_record();
        } else if (state_ == State::AfterQuoted) {
            after_ += ch;
        } else {
            field_ += ch;
        }
    }
    return !stopped_;
}

// An unclosed quote is an error here, while QuoteInQuoted is accepted because its closing quote
// was the last byte.
bool CsvReader::finish() {
    if (stopped_) return false;
    if (state_ == State::Quoted) {
        return refuse(fmt::format("CSV line {}: a quoted value begins here and is never closed.", quote_line_));
    }
    // A last record without a trailing line break is still delivered. Input ending right after a
    // comma (FieldStart with fields) gets an empty final field.
    if (state_ != State::FieldStart || !record_.fields.empty()) {
        end_field();
        end_record();
    }
    return !stopped_;
}

void CsvReader::end_field() {
    CsvField field;
    // The text after a closing quote is trimmed and appended, so `"ab" c` gives "abc".
    field.quoted = state_ == State::QuoteInQuoted || state_ == State::AfterQuoted;
    if (field.quoted) field_ += trim_text(after_);
    field.text = std::move(field_);
    record_.fields.push_back(std::move(field));
    field_.clear();
    after_.clear();
    state_ = State::FieldStart;
}

// Records whose every field is blank, such as empty lines or " , ", never reach the callback. A
// false from the callback stops the reader.
bool CsvReader::end_record() {
    bool all_blank = true;
    for (const CsvField& f : record_.fields) all_blank = all_blank && blank(f.text);
    record_.line = record_line_;
    if (!all_blank && !on_record_(record_)) stopped_ = true;
    record_.fields.clear();
    // The byte limit applies per record.
    record_bytes_ = 0;
    return !stopped_;
}

// ---- names and values --------------------------------------------------------------------------

namespace {

// Lower case, then every character outside a-z, 0-9 and "_" as "_", counted as the page counts
// characters (UTF-16 units: one beyond U+FFFF is two).
std::string lower_with_underscores(std::string_view raw) {
    // Bytes that do not decode become one "_" each, stepping a single byte. "Prix €" gives
    // "prix__".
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
    // Valid text is copied as is. Otherwise each undecodable byte becomes its own U+FFFD, and the
    // valid sequences around it are kept.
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

// One parsed value. `text` views the caller's string, so a Cell must not outlive it.
struct Cell {
    CellKind kind = CellKind::Empty;
    int64_t integer = 0;
    double real = 0;
    bool integral = false;  // a number without a fraction, though maybe too large for an integer
    std::string_view text;
};

// Plain decimal forms only: [+-] digits [. digits] or [+-] . digits, then [eE [+-] digits].
bool plain_decimal(std::string_view s) {
    // "1", "-2.5", ".5", "5." and "1e3" pass; "e3", ".", "1e", " 1", "0x10" and "inf" fail.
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

// Empty input gives Empty, anything not plain_decimal gives Text, and numbers become Integer or
// Real.
Cell read_cell(std::string_view value) {
    Cell cell;
    cell.text = value;
    if (cell.text.empty()) return cell;
    cell.kind = CellKind::Text;
    if (!plain_decimal(cell.text)) return cell;
    // Integers in their exact form where they fit, every other number as a double.
    std::string_view digits = cell.text;
    // from_chars does not accept a leading '+', so it is removed first.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.find_first_of(".eE") == std::string_view::npos) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cell.integer);
        // A value outside the int64 range, such as 9223372036854775808, fails here and is read by
        // strtod as a double.
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            cell.kind = CellKind::Integer;
            cell.integral = true;
            return cell;
        }
    }
    // strtod needs a null-terminated string, and the view need not be one.
    const std::string terminated(cell.text);
    const double d = std::strtod(terminated.c_str(), nullptr);
    // Overflow such as "1e999" stays Text rather than becoming infinity.
    if (!std::isfinite(d)) return cell;
    cell.real = d;
    cell.integral = d == std::floor(d);
    // Integral doubles in [-2^63, 2^63) become exact integers: "2.0" and "1e3" give Integer 2 and
    // 1000. 9223372036854775808 equals 2^63, so it stays Real with integral set.
    if (cell.integral && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        cell.kind = CellKind::Integer;
        cell.integer = static_cast<int64_t>(d);
    } else {
        cell.kind = CellKind::Real;
    }
    return cell;
}

enum class ColumnType { Integer, Real, Text };

// The type follows `integral`, not `kind`, so a first cell of "1e30" makes an INTEGER column. A
// first cell that is empty or text makes TEXT.
ColumnType type_of(const Cell& first) {
    if (first.kind == CellKind::Integer || first.kind == CellKind::Real)
        return first.integral ? ColumnType::Integer : ColumnType::Real;
    return ColumnType::Text;
}

const char* type_name(ColumnType t) {
    return t == ColumnType::Integer ? "INTEGER" : t == ColumnType::Real ? "REAL" : "TEXT";
}

// A name of a-z, 0-9 and "_" as a plain identifier: `digit_prefix` before a leading digit, "_"
// after a keyword (the lexer's own list).
std::string plain_identifier(std::string name, std::string_view digit_prefix) {
    // An empty name stays empty, and callers treat that as no usable name.
    if (name.empty()) return name;
    // With the column prefix, "9lives" becomes "c_9lives".
    if (name[0] >= '0' && name[0] <= '9') name.insert(0, digit_prefix);
    TokenKind kind;
    // "select" becomes "select_". The check runs after any prefix is added.
    if (lookup_ascii_keyword(name, kind)) name += '_';
    return name;
}

}  // namespace

// Quoted values are returned untouched, spaces included. Unquoted ones are trimmed and lose one
// pair of matching outer quotes, so ` 'abc' ` gives abc.
std::string_view csv_value_text(const CsvField& field) {
    if (field.quoted) return field.text;
    std::string_view v = trim_text(field.text);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
}

// Whitespace-only input gives an empty name, which import_csv refuses.
std::string csv_table_name(std::string_view raw) { return plain_identifier(lower_with_underscores(trim_text(raw)), "t_"); }

std::vector<std::string> csv_column_names(const std::vector<std::string>& headers) {
    std::vector<std::string> base;
    for (size_t i = 0; i < headers.size(); ++i) {
        std::string name;
        // Runs of "_" collapse to one: "Unit  Price (€)" lowers to "unit__price____" and ends as
        // "unit_price_".
        for (char c : lower_with_underscores(trim_text(headers[i])))
            if (c != '_' || name.empty() || name.back() != '_') name += c;
        name = plain_identifier(std::move(name), "c_");
        // A header that yields no name is named by its 1-based position, such as column_3.
        base.push_back(name.empty() ? fmt::format("column_{}", i + 1) : std::move(name));
    }
    // A name met again is numbered, past any number another column has as its own name.
    // Each name's count goes on from where its last copy stopped (the numbers below it are taken
    // for good), so a header of one name repeated stays linear.
    const std::set<std::string> own(base.begin(), base.end());
    std::set<std::string> used;
    std::map<std::string, uint64_t> next_number;
    std::vector<std::string> out;
    for (const std::string& name : base) {
        std::string chosen = name;
        // Each base name starts counting at 2. `n` refers into the map, so the count carries over
        // between copies of a name.
        uint64_t& n = next_number.try_emplace(name, 2).first->second;
        for (; used.count(chosen) != 0; ++n) {
            chosen = fmt::format("{}_{}", name, n);
            // A generated name that is another column's own name is skipped by resetting `chosen`
            // to the taken base name, so the loop advances. For a, a_2, a the third column becomes
            // a_3.
            if (own.count(chosen) != 0) chosen = name;
        }
        used.insert(chosen);
        out.push_back(std::move(chosen));
    }
    return out;
}

std::string csv_names_note(std::string_view raw_table, std::string_view table, const std::vector<std::string>& headers,
                           const std::vector<std::string>& columns) {
    // Only a change beyond case and outer spaces is reported, so "Name" used as "name" is not
    // listed.
    auto differs = [](std::string_view file, std::string_view used) { return unicode::to_lower(trim_text(file)) != used; };
    auto pair = [](std::string_view file, std::string_view used) {
        // File text is shown through as_utf8, so bad bytes come out as U+FFFD in the note.
        return fmt::format("'{}' \xE2\x86\x92 '{}'", as_utf8(trim_text(file)), used);
    };
    std::string parts;
    if (differs(raw_table, table)) parts = "table " + pair(raw_table, table);
    std::string changed;
    size_t count = 0;
    // Pairs are listed only where the name changed. The result is empty when nothing changed.
    for (size_t i = 0; i < headers.size() && i < columns.size(); ++i) {
        if (!differs(headers[i], columns[i])) continue;
        changed += (count++ == 0 ? "" : ", ") + pair(headers[i], columns[i]);
    }
    if (count > 0) parts += (parts.empty() ? "" : "; ") + std::string(count == 1 ? "column " : "columns ") + changed;
    return parts.empty() ? std::string() : "Names used: " + parts + ".";
}

// ---- the import --------------------------------------------------------------------------------

namespace {

// Bytes read per fread call.
constexpr size_t kPieceBytes = 256 * 1024;
// Rows bound into one INSERT statement.
constexpr size_t kBatchRows = 64;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Driven by CsvReader's callback: take() is called for each record, then end() once.
class Importer {
public:
    Importer(const Database& db, std::string table) : db_(db), table_(std::move(table)) {}

    // One kept record: the header, the first data row (which makes the table) or another row.
    bool take(const CsvRecord& record) {
        // The first record that reaches here, which is the first non-blank one, is always the
        // header.
        if (!have_header_) {
            have_header_ = true;
            for (const CsvField& field : record.fields) headers_.emplace_back(csv_value_text(field));
            columns_ = csv_column_names(headers_);
            return true;
        }
        // A value past the header's last column would be lost.
        size_t width = record.fields.size();
        while (width > columns_.size() && blank(record.fields[width - 1].text)) --width;
        // Trailing blank values past the header are dropped before counting, so "1,2,," against
        // two columns passes while "1,2,3" is refused.
        if (width > columns_.size()) {
            error_ = fmt::format("CSV line {} has {} values, more than the {} columns of the header.", record.line, width,
                                 columns_.size());
            return false;
        }
        // The first data row creates the table before it is inserted.
        if (!began_ && !make_table(record)) return false;
        return insert(record);
    }

    // Commits, or rolls back whatever was begun; the error sentence, empty on success.
    std::string end(std::string error) {
        // Without a data row the table was never made, so that is the error.
        if (error.empty() && !began_) error = "CSV needs a header row and at least one data row.";
        // The last partial batch is written before the commit.
        if (error.empty() && !flush()) error = error_;
        if (error.empty()) {
            Result<uint64_t> committed = db_.execute("COMMIT");
            if (committed.ok()) return {};
            error = fmt::format("Could not create '{}' in the engine: {}", table_, committed.error().message());
        }
        // Runs for every error, including reader errors, so the new rows and the drop of an older
        // table are rolled back together. ROLLBACK is issued only while a transaction is still
        // open.
        if (began_ && db_.is_in_transaction()) (void)db_.execute("ROLLBACK");
        return error;
    }

    const std::string& error() const { return error_; }
    uint64_t rows() const { return rows_; }
    const std::optional<uint64_t>& replaced_rows() const { return replaced_rows_; }
    const std::vector<std::string>& headers() const { return headers_; }
    const std::vector<std::string>& columns() const { return columns_; }

private:
    // Turns an engine failure into the error sentence, and the caller returns false.
    bool run(const std::string& sql) {
        Result<uint64_t> done = db_.execute(sql);
        if (done.ok()) return true;
        error_ = fmt::format("Could not create '{}' in the engine: {}", table_, done.error().message());
        return false;
    }

    // Types come only from the first data row, where a missing cell counts as empty and gives
    // TEXT. The first column becomes the primary key.
    bool make_table(const CsvRecord& first) {
        std::string create = "CREATE TABLE " + table_ + " (";
        std::string insert = "INSERT INTO " + table_ + " (";
        std::string markers;
        for (size_t c = 0; c < columns_.size(); ++c) {
            const ColumnType type = type_of(read_cell(c < first.fields.size() ? csv_value_text(first.fields[c]) : std::string_view()));
            types_.push_back(type);
            const std::string sep = c == 0 ? "" : ", ";
            create += sep + columns_[c] + " " + type_name(type) + (c == 0 ? " PRIMARY KEY" : "");
            insert += sep + columns_[c];
            markers += sep + "?";
        }
        insert_head_ = insert + ") VALUES ";
        row_markers_ = "(" + markers + ")";
        // BEGIN comes before the catalog checks, so the checks, the drop and the create all lie
        // inside the transaction that end() commits or rolls back.
        if (!run("BEGIN")) return false;
        began_ = true;
        // Tables and views have names of their own: a new table under a view's name would be
        // hidden by the view.
        const auto [view, table] = db_.with_locked_state([&](Pager&, Executor& executor) {
            return std::pair<bool, bool>(executor.catalog.has_view(table_), executor.catalog.has_table(table_));
        });
        if (view) {
            error_ = fmt::format("'{}' is a view; a table of that name would stay hidden behind it. Choose another --table.", table_);
            return false;
        }
        if (table) {
            // The old row count is kept only for the summary line.
            Result<std::vector<Row>> held = db_.query("SELECT COUNT(*) FROM " + table_);
            if (!held.ok() || held->empty() || held->front().values.empty() || !held->front().values[0].is_integer()) {
                error_ = fmt::format("Could not count the rows of '{}': {}", table_,
                                     held.ok() ? std::string("no count") : held.error().message());
                return false;
            }
            replaced_rows_ = static_cast<uint64_t>(held->front().values[0].integer_value());
        }
        // A table of the same name is replaced, inside the transaction that fills the new one.
        return run("DROP TABLE IF EXISTS " + table_) && run(create + ")");
    }

    // The statement for `rows` rows; the full batch's text is kept, so its parse is reused.
    const std::string& insert_sql(size_t rows) {
        // Only the full-batch text is cached. Other sizes are rebuilt on each call into
        // other_sql_, which the per-row retry and the final short batch share.
        std::string& sql = rows == kBatchRows ? batch_sql_ : other_sql_;
        if (rows != kBatchRows || sql.empty()) {
            sql = insert_head_;
            for (size_t i = 0; i < rows; ++i) sql += (i == 0 ? "" : ", ") + row_markers_;
        }
        return sql;
    }

    // Each row becomes one JSON array with one value per header column, and missing cells read as
    // empty.
    bool insert(const CsvRecord& record) {
        std::string values;
        JsonWriter w(values);
        w.begin_array();
        for (size_t c = 0; c < columns_.size(); ++c) {
            const Cell cell = read_cell(c < record.fields.size() ? csv_value_text(record.fields[c]) : std::string_view());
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
                // Text is made valid UTF-8 before it goes into the JSON.
                case CellKind::Text: w.string(as_utf8(cell.text)); break;
            }
        }
        w.end_array();
        batch_.push_back(std::move(values));
        // The batch is written as soon as it reaches kBatchRows.
        return batch_.size() < kBatchRows || flush();
    }

    // Inserts the rows waiting in the batch with one statement: the engine keeps a little for
    // every statement of a transaction until its commit, so one per row would grow with the file.
    bool flush() {
        // Joins the rows into one flat parameter array by dropping each row's brackets: [1,"a"]
        // and [2,"b"] give [1,"a",2,"b"], which matches the markers row by row.
        if (batch_.empty()) return true;
        params_ = "[";
        for (const std::string& row : batch_) {
            // The comma goes before every row but the first, which follows only the opening "[".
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
            // Each row is retried alone with its own array. The first refused row ends the import
            // and is numbered among data rows from 1, not by file line.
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
    std::vector<std::string> headers_;  // the header's values as the file has them
    std::vector<std::string> columns_;
    // Set only when a table of that name already existed.
    std::optional<uint64_t> replaced_rows_;
    // One entry per column, filled by make_table. It decides whether an empty cell becomes empty
    // text or null.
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
                           const std::function<void(const CsvImportProgress&)>& progress, size_t max_record_bytes) {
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
    // With the error_code overload, a failed size query returns static_cast<uintmax_t>(-1) instead
    // of throwing.
    seen.bytes_total = std::filesystem::file_size(path, ec);

    Importer importer(db, result.table);
    // The callback returns take's result, so an import error stops the reader without setting a
    // reader error.
    CsvReader reader([&](const CsvRecord& record) { return importer.take(record); }, max_record_bytes);
    std::string error;
    try {
        std::vector<char> piece(kPieceBytes);
        bool going = true;
        while (going) {
            const size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
            // fread returns 0 both at end of file and on a read error, and ferror tells them
            // apart.
            if (n == 0) {
                if (std::ferror(file.get())) error = fmt::format("Cannot read {}: {}", path, std::strerror(errno));
                break;
            }
            std::string_view bytes(piece.data(), n);
            // A byte order mark is not text (the page's text decoder drops it too).
            if (seen.bytes_read == 0 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
            seen.bytes_read += n;
            going = reader.feed(bytes);
            seen.rows = importer.rows();
            // Progress is reported once per piece. `rows` counts only flushed rows, not those
            // still waiting in a batch.
            if (progress) progress(seen);
        }
        // finish is skipped after a stop or a read error, so no partial last record is delivered
        // then.
        if (going && error.empty()) reader.finish();
        // The read error comes first, then the reader's own error, then the importer's.
        if (error.empty()) error = !reader.error().empty() ? reader.error() : importer.error();
    } catch (const std::bad_alloc&) {
        // An allocation failure anywhere in parsing or batching is reported with the reader's
        // current line.
        error = fmt::format("Out of memory while reading line {} of {}.", reader.line(), path);
    }
    // end runs in every case: it commits on success and rolls back otherwise.
    result.error = importer.end(std::move(error));
    // A failed import reports zero rows.
    result.rows = result.error.empty() ? importer.rows() : 0;
    if (result.error.empty()) {
        result.replaced_rows = importer.replaced_rows();
        result.names_note = csv_names_note(table, result.table, importer.headers(), importer.columns());
    }
    return result;
}

// 1234567 gives "1,234,567". A comma goes before each digit whose count of remaining digits is a
// multiple of three.
std::string grouped_count(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Builds text such as "Imported 1 row into 'sales'." or, with a replaced table, "...; replaced
// table 'sales', which held 3 rows." and then appends the names note.
std::string csv_import_summary(const CsvImportResult& result, std::string_view db_path) {
    std::string out =
        fmt::format("Imported {} row{} into '{}'", grouped_count(result.rows), result.rows == 1 ? "" : "s", result.table);
    if (!db_path.empty()) out += fmt::format(" in {}", db_path);
    if (result.replaced_rows) {
        out += fmt::format("; replaced table '{}', which held {} row{}", result.table, grouped_count(*result.replaced_rows),
                           *result.replaced_rows == 1 ? "" : "s");
    }
    out += ".";
    if (!result.names_note.empty()) out += " " + result.names_note;
    return out;
}

}  // namespace quorvel::cli
