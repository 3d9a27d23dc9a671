// Expression texts, conditions and aggregates against fixture rows: runs every *.txt file under
// testdata/expr.
//
// File format: records separated by blank lines; lines starting with '#' are comments.
//   row <pairs>             the row that later expr / where / project cases read
//   rows <list of pairs>    the rows that later agg cases read
//   table <name> <list of pairs>   rows a subquery over <name> reads (SELECT items, WHERE)
// where <pairs> is a JSON array of [column name, value in its JSON form], for example
// [["id", {"Integer": 1}], ["name", {"Text": "Ann"}]]; a value written as a string other than
// "Null" is a literal expression text, for what JSON cannot hold ("nan"). A case is two lines, the case and the
// expected outcome:
//   expr <text>             the value's debug form, or "error: " and the error's display text
//   where <condition>       true or false (the row is selected or not), or "error: ..."
//   project <item> || <item> ...   the projected row as ("name", Value) pairs joined by ", "
//   agg <NAME(argument)>    the aggregate's debug form over the rows
//   alias <item>            split_select_alias: "expression" or "expression" AS "alias"
//   hasagg <item> || <item> ...    true or false
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sql/executor/aggregate.h"
#include "sql/executor/condition_eval.h"
#include "sql/executor/expression.h"
#include "sql/executor/subquery.h"
#include "sql/parser/parser.h"
#include "traits/text.h"

namespace quorvel {
namespace {

std::vector<std::string> split_items(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find(" || ", start);
        out.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return out;
        start = bar + 4;
    }
}

Result<Row> row_from_json(const nlohmann::json& pairs) {
    std::vector<std::string> names;
    std::vector<Value> values;
    if (!pairs.is_array()) return EngineError::internal("a row is an array of [name, value] pairs");
    for (const auto& p : pairs) {
        if (!p.is_array() || p.size() != 2 || !p[0].is_string()) return EngineError::internal("bad pair " + p.dump());
        Result<Value> v = Value::deserialize(p[1]);
        // JSON has no NaN: a string other than "Null" is a literal expression text ("nan").
        if (p[1].is_string() && p[1] != "Null") v = eval_expression_text(Row(), p[1].get<std::string>(), nullptr);
        if (!v.ok()) return std::move(v).error();
        names.push_back(p[0].get<std::string>());
        values.push_back(std::move(*v));
    }
    return Row(std::move(names), std::move(values));
}

Result<std::vector<Row>> rows_from_json(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return EngineError::internal("rows are a JSON array of rows");
    std::vector<Row> rows;
    for (const auto& r : j) {
        QV_ASSIGN_OR_RETURN(Row row, row_from_json(r));
        rows.push_back(std::move(row));
    }
    return rows;
}

class CaseRunner {
public:
    std::string run(std::string_view mode, std::string_view text) {
        if (mode == "expr") {
            Result<Value> v = eval_expression_text(row_, text, nullptr);
            return v.ok() ? debug_value_ref(*v) : "error: " + v.error().message();
        }
        if (mode == "where") {
            Result<bool> r = where(row_, text);
            return r.ok() ? (*r ? "true" : "false") : "error: " + r.error().message();
        }
        if (mode == "project") {
            std::vector<std::string> items = split_items(text);
            Result<Row> r = project_row(row_, items, nullptr);
            if (!r.ok()) return "error: " + r.error().message();
            std::string out;
            for (size_t i = 0; i < r->values.size(); ++i) {
                if (i > 0) out += ", ";
                out += debug_pair(r->column_names()[i], r->values[i]);
            }
            return out;
        }
        if (mode == "agg") {
            size_t open = text.find('(');
            if (open == std::string_view::npos || text.back() != ')') return "bad agg case";
            std::string name(text.substr(0, open));
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::string_view arg = trim_white_space(text.substr(open + 1, text.size() - open - 2));
            return debug_value_ref(eval_aggregate(name, arg, rows_));
        }
        if (mode == "alias") {
            auto [e, alias] = split_select_alias(text);
            return debug_text(e) + (alias ? " AS " + debug_text(*alias) : "");
        }
        if (mode == "hasagg") return has_aggregate_item(split_items(text)) ? "true" : "false";
        return "unknown case kind";
    }

    // Returns an error text when the directive is malformed, else empty.
    std::string directive(std::string_view line) {
        Result<std::vector<Row>> rows = EngineError::internal("");
        if (line.starts_with("row ")) {
            rows = rows_from_json("[[" + std::string(line.substr(4)) + "]]");
            if (rows.ok()) row_ = rows->front();
        } else if (line.starts_with("rows ")) {
            rows = rows_from_json(line.substr(5));
            if (rows.ok()) rows_ = *rows;
        } else if (line.starts_with("table ")) {
            std::string_view rest = line.substr(6);
            size_t space = rest.find(' ');
            if (space == std::string_view::npos) return "table needs a name and rows";
            rows = rows_from_json(rest.substr(space + 1));
            if (rows.ok()) tables_[std::string(rest.substr(0, space))] = *rows;
        } else {
            return "unknown directive";
        }
        return rows.ok() ? "" : rows.error().message();
    }

private:
    // A stand-in for the executor's SELECT over the fixture tables: WHERE, then the items.
    Result<std::vector<Row>> run_select(const Statement& s) {
        const auto* select = std::get_if<Statement::Select>(&s.node);
        if (select == nullptr) return EngineError::internal("only SELECT subqueries here");
        auto t = tables_.find(select->table);
        if (t == tables_.end()) return EngineError::table_not_found(select->table);
        std::vector<Row> out;
        for (const Row& row : t->second) {
            if (select->where_clause) {
                QV_ASSIGN_OR_RETURN(ResolvedCondition c, resolve_subqueries(*select->where_clause, runner()));
                if (!eval_condition(row, c, nullptr)) continue;
            }
            if (select->columns.empty()) {
                out.push_back(row);
            } else {
                QV_ASSIGN_OR_RETURN(Row projected, project_row(row, select->columns, nullptr));
                out.push_back(std::move(projected));
            }
        }
        return out;
    }

    SubqueryRunner runner() {
        return [this](const Statement& s) { return run_select(s); };
    }

    Result<bool> where(const Row& row, std::string_view condition) {
        QV_ASSIGN_OR_RETURN(Statement s, parse_sql("SELECT * FROM fixture WHERE " + std::string(condition)));
        const auto* select = std::get_if<Statement::Select>(&s.node);
        if (select == nullptr || !select->where_clause) return EngineError::internal("no WHERE clause parsed");
        QV_ASSIGN_OR_RETURN(ResolvedCondition c, resolve_subqueries(*select->where_clause, runner()));
        return eval_condition(row, c, nullptr);
    }

    Row row_;
    std::vector<Row> rows_;
    std::map<std::string, std::vector<Row>> tables_;
};

TEST(ExpressionCasesTest, EveryDataFile) {
    const std::filesystem::path dir = std::filesystem::path(QUORVEL_TEST_DATA_DIR) / "expr";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no case files in " << dir;
    for (const auto& path : files) {
        std::ifstream in(path);
        std::string line;
        int number = 0;
        int cases = 0;
        CaseRunner runner;
        const std::string where = path.filename().string() + ":";
        while (std::getline(in, line)) {
            ++number;
            if (line.empty() || line[0] == '#') continue;
            if (line.starts_with("row ") || line.starts_with("rows ") || line.starts_with("table ")) {
                std::string err = runner.directive(line);
                EXPECT_TRUE(err.empty()) << where << number << ": " << err;
                continue;
            }
            size_t space = line.find(' ');
            std::string mode = line.substr(0, space);
            std::string text = space == std::string::npos ? "" : line.substr(space + 1);
            std::string expected;
            int case_line = number;
            if (!std::getline(in, expected) || expected.empty()) {
                ADD_FAILURE() << where << case_line << ": case without an expected line";
                break;
            }
            ++number;
            ++cases;
            EXPECT_EQ(runner.run(mode, text), expected) << where << case_line << ": " << line;
        }
        EXPECT_GT(cases, 0) << path;
    }
}

}  // namespace
}  // namespace quorvel
