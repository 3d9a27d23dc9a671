#include "sql/executor/cte.h"

namespace quorvel {

std::vector<Row> project_rows(std::vector<Row> rows, std::span<const std::string> names) {
    const ColumnList columns = make_column_list(std::vector<std::string>(names.begin(), names.end()));
    for (Row& row : rows) {
        std::vector<Value> values;
        values.reserve(names.size());
        for (const std::string& name : names) {
            const Value* v = row.get(name);
            values.push_back(v ? *v : Value());
        }
        row = Row(columns, std::move(values));
    }
    return rows;
}

std::vector<Row> project_cte_rows(std::vector<Row> rows, std::span<const std::string> names) {
    return project_rows(std::move(rows), names);
}

}  // namespace quorvel
