// SQL scripts against a database: runs every *.txt file under testdata/sql, each on a fresh
// database, and compares each step's outcome with the one the file states.
//
// File format (records separated by blank lines; '#' lines between records are comments):
//     statement ok                 execute() succeeds
//     statement count N            execute() returns N
//     statement error MESSAGE      execute() fails with this display text
//     query                        query() succeeds; the lines after "----" are the rows, each the
//                                  values' display forms joined by " | " (no lines: no rows)
//     query json                   query_json() returns exactly the line after "----"
//     query error MESSAGE          query() fails with this display text
//     reopen                       releases the database and opens its file again
// A record's SQL is the lines after its first line, up to "----" or the blank line; a first SQL
// line "params JSON" instead binds those values to the statement's ? markers (execute_bound,
// query_bound). A file with a
// reopen step runs on a database file in a fresh directory; every other file runs in memory.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "platform/temp_dir.h"
#include "traits/json.h"
#include "traits/value.h"

namespace quorvel {
namespace {

struct Record {
    int line = 0;
    std::string head;  // the record's first line
    std::string sql;
    std::vector<std::string> expected;  // the lines after "----"
    std::optional<std::string> params;  // bound parameters, as JSON text
};

std::vector<Record> read_records(const std::filesystem::path& path) {
    std::vector<Record> records;
    std::ifstream in(path);
    std::string line;
    int number = 0;
    Record* open = nullptr;
    bool in_expected = false;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) {
            open = nullptr;
            continue;
        }
        if (open == nullptr) {
            if (line[0] == '#') continue;
            records.push_back({number, line, "", {}, std::nullopt});
            open = &records.back();
            in_expected = false;
            continue;
        }
        if (in_expected) {
            open->expected.push_back(line);
        } else if (line == "----") {
            in_expected = true;
        } else if (open->sql.empty() && !open->params && line.rfind("params ", 0) == 0) {
            open->params = line.substr(7);
        } else {
            open->sql += open->sql.empty() ? line : "\n" + line;
        }
    }
    return records;
}

std::string row_text(const Row& row) {
    std::string out;
    for (size_t i = 0; i < row.values.size(); ++i) {
        if (i > 0) out += " | ";
        out += display_value(row.values[i]);
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

Result<uint64_t> execute(const Database& db, const Record& r) {
    return r.params ? db.execute_bound(r.sql, *r.params) : db.execute(r.sql);
}

Result<std::vector<Row>> query(const Database& db, const Record& r) {
    return r.params ? db.query_bound(r.sql, *r.params) : db.query(r.sql);
}

void run_record(const Database& db, const Record& r, const std::string& where) {
    if (r.head == "statement ok" || starts_with(r.head, "statement count ")) {
        Result<uint64_t> got = execute(db, r);
        ASSERT_TRUE(got.ok()) << where << got.error().message();
        if (r.head != "statement ok") {
            EXPECT_EQ(std::to_string(*got), r.head.substr(16)) << where;
        }
    } else if (starts_with(r.head, "statement error ")) {
        Result<uint64_t> got = execute(db, r);
        ASSERT_FALSE(got.ok()) << where << "succeeded with " << *got;
        EXPECT_EQ(got.error().message(), r.head.substr(16)) << where;
    } else if (r.head == "query") {
        Result<std::vector<Row>> got = query(db, r);
        ASSERT_TRUE(got.ok()) << where << got.error().message();
        std::vector<std::string> rows;
        for (const Row& row : *got) rows.push_back(row_text(row));
        EXPECT_EQ(rows, r.expected) << where;
    } else if (r.head == "query json") {
        Result<std::vector<Row>> got = query(db, r);
        ASSERT_TRUE(got.ok()) << where << got.error().message();
        ASSERT_EQ(r.expected.size(), 1u) << where << "query json takes one line after ----";
        EXPECT_EQ(rows_to_json(*got), r.expected[0]) << where;
    } else if (starts_with(r.head, "query error ")) {
        Result<std::vector<Row>> got = query(db, r);
        ASSERT_FALSE(got.ok()) << where << "succeeded with " << got->size() << " rows";
        EXPECT_EQ(got.error().message(), r.head.substr(12)) << where;
    } else {
        ADD_FAILURE() << where << "unknown record";
    }
}

void run_file(const std::filesystem::path& path) {
    const std::vector<Record> records = read_records(path);
    ASSERT_FALSE(records.empty()) << path;
    const bool file_backed =
        std::any_of(records.begin(), records.end(), [](const Record& r) { return r.head == "reopen"; });
    platform::TempDir dir;
    const std::string db_path = dir.file("script.quorv");
    auto open = [&]() -> Result<Database> {
        return file_backed ? Database::open(db_path) : Database::open_in_memory();
    };
    Result<Database> opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::optional<Database> db(std::move(*opened));
    for (const Record& r : records) {
        const std::string where = path.filename().string() + ":" + std::to_string(r.line) + ": " + r.sql + "\n";
        if (r.head == "reopen") {
            db.reset();
            Result<Database> again = open();
            ASSERT_TRUE(again.ok()) << where << again.error().message();
            db.emplace(std::move(*again));
            continue;
        }
        run_record(*db, r, where);
    }
}

TEST(SqlScriptTest, EveryScriptFile) {
    const std::filesystem::path dir = std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "sql";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no scripts in " << dir;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        run_file(path);
    }
}

}  // namespace
}  // namespace quorvel
