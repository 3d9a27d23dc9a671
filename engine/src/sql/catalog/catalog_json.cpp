// The JSON forms of the catalog's definitions: compact, every key written, keys in field order.
#include <fmt/format.h>

#include "sql/catalog/catalog.h"
#include "traits/json.h"
#include "traits/record_reader.h"

namespace quorvel {

namespace {

// Both write and read index this table by DataType::Kind's numeric value, so its order must follow
// the enum. Vector is the only entry flagged false, and the only kind written with a payload.
constexpr RecordVariant kDataTypes[] = {
    {"Integer", true}, {"Real", true}, {"Text", true}, {"Blob", true}, {"Vector", false},
};

// Example: a Text column's type is written as "Text"; a Vector of 3 dimensions is written as
// {"Vector":3}.
void write(JsonWriter& w, const DataType& t) {
    if (t.kind != DataType::Kind::Vector) {
        w.string(kDataTypes[static_cast<size_t>(t.kind)].name);
        return;
    }
    w.begin_object();
    w.key("Vector");
    w.unsigned_integer(t.dimensions);
    w.end_object();
}

// Keys are written in ColumnDef's field order, matching the field list that read_json uses for
// ColumnDef.
void write(JsonWriter& w, const ColumnDef& c) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("data_type");
    write(w, c.data_type);
    w.key("primary_key");
    w.boolean(c.primary_key);
    w.key("not_null");
    w.boolean(c.not_null);
    w.end_object();
}

}  // namespace

std::string serialize(const DataType& t) {
    std::string out;
    JsonWriter w(out);
    write(w, t);
    return out;
}

std::string serialize(const ColumnDef& c) {
    std::string out;
    JsonWriter w(out);
    write(w, c);
    return out;
}

// The columns array nests each ColumnDef object. Example:
// {"name":"t","root_page":5,"columns":[...],"next_row_id":1,"system_versioning":false}.
std::string TableDef::serialize() const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("root_page");
    w.unsigned_integer(root_page);
    w.key("columns");
    w.begin_array();
    for (const ColumnDef& c : columns) write(w, c);
    w.end_array();
    w.key("next_row_id");
    w.unsigned_integer(next_row_id);
    w.key("system_versioning");
    w.boolean(system_versioning);
    w.end_object();
    return out;
}

std::string ViewDef::serialize() const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("query_sql");
    w.string(query_sql);
    w.end_object();
    return out;
}

std::string IndexDef::serialize() const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("table");
    w.string(table);
    w.key("column");
    w.string(column);
    w.key("root_page");
    w.unsigned_integer(root_page);
    w.key("unique");
    w.boolean(unique);
    w.end_object();
    return out;
}

Status read_json(RecordReader& r, DataType& t) {
    size_t which = 0;
    uint64_t dims = 0;
    // `which` receives the variant's position in kDataTypes; `dims` stays 0 unless the callback
    // reads it.
    QV_TRY(r.read_variant("DataType", kDataTypes, which, [&](size_t) { return r.read(dims); }));
    t = DataType{static_cast<DataType::Kind>(which), dims};
    return ok_status();
}

Status read_json(RecordReader& r, ColumnDef& c) {
    static constexpr RecordField kFields[] = {
        record_field<&ColumnDef::name>("name"),
        record_field<&ColumnDef::data_type>("data_type"),
        record_field<&ColumnDef::primary_key>("primary_key"),
        record_field<&ColumnDef::not_null>("not_null"),
    };
    return r.read_struct("ColumnDef", kFields, &c);
}

// system_versioning is the only TableDef field declared with record_field_or_default; all the
// others use record_field.
Status read_json(RecordReader& r, TableDef& t) {
    static constexpr RecordField kFields[] = {
        record_field<&TableDef::name>("name"),
        record_field<&TableDef::root_page>("root_page"),
        record_field<&TableDef::columns>("columns"),
        record_field<&TableDef::next_row_id>("next_row_id"),
        record_field_or_default<&TableDef::system_versioning>("system_versioning"),
    };
    return r.read_struct("TableDef", kFields, &t);
}

Status read_json(RecordReader& r, ViewDef& v) {
    static constexpr RecordField kFields[] = {
        record_field<&ViewDef::name>("name"),
        record_field<&ViewDef::query_sql>("query_sql"),
    };
    return r.read_struct("ViewDef", kFields, &v);
}

Status read_json(RecordReader& r, IndexDef& i) {
    static constexpr RecordField kFields[] = {
        record_field<&IndexDef::name>("name"),
        record_field<&IndexDef::table>("table"),
        record_field<&IndexDef::column>("column"),
        record_field<&IndexDef::root_page>("root_page"),
        record_field<&IndexDef::unique>("unique"),
    };
    return r.read_struct("IndexDef", kFields, &i);
}

Result<TableDef> TableDef::deserialize(std::string_view json) { return read_record<TableDef>(json); }
Result<ViewDef> ViewDef::deserialize(std::string_view json) { return read_record<ViewDef>(json); }
Result<IndexDef> IndexDef::deserialize(std::string_view json) { return read_record<IndexDef>(json); }

// A text is tried as a table, then a view, then an index, and the first form that reads wins.
std::optional<CatalogRecord> read_catalog_record(std::string_view json) {
    // The readers skip keys they do not list, so a text that fits several forms is the first.
    if (Result<TableDef> t = TableDef::deserialize(json); t.ok()) return CatalogRecord(std::move(*t));
    if (Result<ViewDef> v = ViewDef::deserialize(json); v.ok()) return CatalogRecord(std::move(*v));
    if (Result<IndexDef> i = IndexDef::deserialize(json); i.ok()) return CatalogRecord(std::move(*i));
    // Nothing is returned when no form reads; the catalog-rewrite helper then skips the record.
    return std::nullopt;
}

}  // namespace quorvel
