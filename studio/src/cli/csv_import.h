// `quorvel import csv`: a CSV file streamed into a table by the rules the studio page applies to
// a CSV import, so a file too large for the page makes the table the page would have made. Both
// sides are held to the cases in studio/testdata/csv_cases.json.
//
// - the first record is the header; a column's name is the header's value in lower case, every
//   run of characters other than a-z, 0-9 and "_" as one "_";
// - the table name is lower case with every character other than a-z, 0-9 and "_" as "_";
// - either name is then made a plain identifier of the SQL dialect, which reads double quotes as
//   text and so cannot quote a name: a leading digit gets "t_" (table) or "c_" (column) in front,
//   a keyword gets "_" behind, an empty header is "column_{n}", and a column name met before gets
//   "_2", "_3", ... The summary line names every name that differs from the file's (case aside);
// - a quoted value is its content exactly ("" inside is one quote); an unquoted value is trimmed,
//   and loses one quote character at each end when the same one wraps it;
// - a plain decimal number ("5", "-2.5", "1e3", not "0x1A" or "Infinity") is a number, anything
//   else text; column types come from the first data row (an integral number INTEGER, another
//   number REAL, anything else TEXT); the first column is the primary key; every column takes
//   NULL; an empty value is the empty text, and NULL in an INTEGER or REAL column;
// - refused, naming the line of the file (from 1): a row with a non-empty value past the
//   header's last column, a quoted value never closed (the line where it begins), and a row of
//   more than 16 MiB (kMaxCsvRecordBytes) or of more than 65,536 values (kMaxCsvFields), which
//   also bound the memory a file without line breaks can take. Running out of memory is a
//   refusal too.
//
// The rows go in through bound INSERTs of a few dozen rows each, inside one transaction that first
// drops a table of the same name, so any refusal leaves the database as it was. The file is read
// in pieces: memory holds a piece, one row and a batch of rows, whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace quorvel::cli {

// The longest row (with its line breaks and separators) the tool reads.
inline constexpr size_t kMaxCsvRecordBytes = size_t{16} << 20;
// The most values a row may hold: each one costs more memory than its separator's byte.
inline constexpr size_t kMaxCsvFields = 65536;

struct CsvField {
    std::string text;     // a quoted field's content (and any text after its closing quote, trimmed)
    bool quoted = false;  // as written; an unquoted field's text is as it stands between separators
};

struct CsvRecord {
    uint64_t line = 0;  // the line of the file where the record begins, from 1
    std::vector<CsvField> fields;
};

// Splits CSV bytes, fed in pieces of any size, into records. A field that begins with a double
// quote runs to the next lone quote ("" inside is one quote) and may hold commas and line breaks;
// anything after its closing quote up to the next comma or line break is added to it, trimmed.
// LF, CR and CRLF end records (and count as one line each). A record whose fields are all blank
// is dropped.
class CsvReader {
public:
    // Called with each record kept; false stops the reading (feed and finish then return false).
    using OnRecord = std::function<bool(const CsvRecord&)>;
    explicit CsvReader(OnRecord on_record, size_t max_record_bytes = kMaxCsvRecordBytes)
        : on_record_(std::move(on_record)), max_record_bytes_(max_record_bytes) {}

    bool feed(std::string_view bytes);
    // Ends the last record when the text does not end with a line break; refuses an open quote.
    bool finish();
    // Why the reader refused the text (a quote never closed, a row too long); empty otherwise.
    const std::string& error() const { return error_; }
    // The line being read, from 1.
    uint64_t line() const { return line_; }

private:
    enum class State { FieldStart, Plain, Quoted, QuoteInQuoted, AfterQuoted };
    void end_field();
    bool end_record();
    bool refuse(std::string message);

    OnRecord on_record_;
    size_t max_record_bytes_;
    State state_ = State::FieldStart;
    bool skip_lf_ = false;      // a CR ended the record; an LF right after it belongs to it
    bool prev_cr_ = false;      // the byte before was a CR (a CRLF is one line break)
    bool pending_break_ = false;  // the byte before ended a line
    bool stopped_ = false;
    uint64_t line_ = 1;
    uint64_t record_line_ = 1;
    uint64_t quote_line_ = 1;  // where the quoted field being read began
    size_t record_bytes_ = 0;
    std::string field_;
    std::string after_;  // text after a quoted field's closing quote
    CsvRecord record_;
    std::string error_;
};

// The value a field stands for: a quoted field's text as it is; an unquoted one trimmed, without
// one quote character at each end when the same one wraps it.
std::string_view csv_value_text(const CsvField& field);

// The name rules (see above). An empty table name stays empty (the caller refuses it).
std::string csv_table_name(std::string_view raw);
// One name per header value, each a plain identifier, none met twice.
std::vector<std::string> csv_column_names(const std::vector<std::string>& headers);

// "Names used: table 'a b' → 'a_b'; columns 'from' → 'from_', '' → 'column_3'." for the names
// that differ from the file's other than in case; empty when none does.
std::string csv_names_note(std::string_view raw_table, std::string_view table,
                           const std::vector<std::string>& headers, const std::vector<std::string>& columns);

struct CsvImportProgress {
    uint64_t bytes_read = 0;
    uint64_t bytes_total = 0;
    uint64_t rows = 0;
};

struct CsvImportResult {
    std::string error;  // empty on success, else the sentence that says why nothing was imported
    std::string table;  // the table's name as made
    uint64_t rows = 0;
    std::optional<uint64_t> replaced_rows;  // the rows of the table of that name it replaced
    std::string names_note;                 // csv_names_note of the import
};

// Imports the CSV file at `path` into `table` (named by the page's rules). `progress`, when given,
// is called after each piece of the file. A view of the table's name is refused: it would go on
// answering for the name.
CsvImportResult import_csv(const Database& db, const std::string& path, std::string_view table,
                           const std::function<void(const CsvImportProgress&)>& progress = {},
                           size_t max_record_bytes = kMaxCsvRecordBytes);

// A count with its digits grouped by "," ("500,000"), as the page writes counts.
std::string grouped_count(uint64_t n);

// The summary line: "Imported 5 rows into 'people' in shop.quorv; replaced table 'people', which
// held 7 rows. Names used: ..." (the page's toast is the same without " in {db}"); counts grouped.
std::string csv_import_summary(const CsvImportResult& result, std::string_view db_path);

}  // namespace quorvel::cli
