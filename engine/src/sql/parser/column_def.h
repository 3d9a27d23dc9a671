// One column of a table definition, as CREATE TABLE and ALTER TABLE ... ADD declare it.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// A column's declared type. Only Vector carries data: its number of dimensions.
struct DataType {
    enum class Kind : uint8_t { Integer = 0, Real = 1, Text = 2, Blob = 3, Vector = 4 };

    Kind kind = Kind::Integer;
    uint64_t dimensions = 0;  // meaningful for Vector only

    static DataType integer() { return {Kind::Integer, 0}; }
    static DataType real() { return {Kind::Real, 0}; }
    static DataType text() { return {Kind::Text, 0}; }
    static DataType blob() { return {Kind::Blob, 0}; }
    static DataType vector(uint64_t dims) { return {Kind::Vector, dims}; }

    bool operator==(const DataType&) const = default;
};

struct ColumnDef {
    std::string name;
    DataType data_type;
    bool primary_key = false;
    bool not_null = false;  // PRIMARY KEY alone does not set it

    bool operator==(const ColumnDef&) const = default;
};

// Debug forms: Vector(3); ColumnDef { name: "id", data_type: Integer, primary_key: true, not_null: false }.
void write_debug(std::string& out, const DataType& t);
void write_debug(std::string& out, const ColumnDef& c);

}  // namespace quorvel
