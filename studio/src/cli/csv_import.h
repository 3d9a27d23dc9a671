// `quorvel import csv`: a CSV file streamed into a table by the rules the studio page applies to
// a CSV import, so a file too large for the page makes the table the page would have made:
//
// - the first record is the header; column names are its fields with the quotes off, in lower
//   case, every run of characters other than a-z, 0-9 and "_" as one "_";
// - the table name is lower case with every character other than a-z, 0-9 and "_" as "_";
// - a value is trimmed and loses one leading and one trailing quote; a plain decimal number
//   ("5", "-2.5", "1e3", not "0x1A" or "Infinity") is a number, anything else text;
// - column types come from the first data row (an integral number INTEGER, another number REAL,
//   anything else TEXT); the first column is the primary key; every column takes NULL;
// - an empty value is the empty text, and NULL in an INTEGER or REAL column, which would refuse
//   the empty text.
//
// The rows go in through bound INSERTs of a few dozen rows each, inside one transaction that first
// drops a table of the same name, so a failure leaves the database as it was. The file is read in
// pieces: memory holds a piece and a batch of rows, whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace quorvel::cli {

// Splits CSV bytes, fed in pieces of any size, into records. A field that begins with a double
// quote runs to the next lone quote ("" inside is one quote) and may hold commas and line breaks;
// anything after its closing quote up to the next comma or line break stays part of the field.
// LF, CR and CRLF end records. A record whose fields are all blank is dropped.
class CsvReader {
public:
    // Called with each record kept; false stops the reading (feed and finish then return false).
    using OnRecord = std::function<bool(const std::vector<std::string>&)>;
    explicit CsvReader(OnRecord on_record) : on_record_(std::move(on_record)) {}

    bool feed(std::string_view bytes);
    // Ends the last record when the text does not end with a line break.
    bool finish();

private:
    enum class State { FieldStart, Plain, Quoted, QuoteInQuoted, AfterQuoted };
    bool end_field_and_record();

    OnRecord on_record_;
    State state_ = State::FieldStart;
    bool skip_lf_ = false;  // a CR ended the record; an LF right after it belongs to it
    bool stopped_ = false;
    std::string field_;
    std::vector<std::string> record_;
};

// The page's name rules (see above).
std::string csv_table_name(std::string_view raw);
std::string csv_column_name(std::string_view raw);

struct CsvImportProgress {
    uint64_t bytes_read = 0;
    uint64_t bytes_total = 0;
    uint64_t rows = 0;
};

struct CsvImportResult {
    std::string error;  // empty on success, else the sentence that says why nothing was imported
    std::string table;  // the table's name as made
    uint64_t rows = 0;
};

// Imports the CSV file at `path` into `table` (named by the page's rules). `progress`, when given,
// is called after each piece of the file.
CsvImportResult import_csv(const Database& db, const std::string& path, std::string_view table,
                                   const std::function<void(const CsvImportProgress&)>& progress = {});

}  // namespace quorvel::cli
