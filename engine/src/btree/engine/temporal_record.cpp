/*
 * Converts TemporalRecord to and from JSON. Reading goes through the shared record reader using a
 * table of named fields. Writing emits those same keys in the same order, with the payload written
 * as an array of byte values.
 */
#include "btree/engine/temporal_record.h"

#include <string_view>

#include "traits/json.h"
#include "traits/record_reader.h"

namespace quorvel {

Status read_json(RecordReader& r, TemporalRecord& t) {
    // Ties each key to its member. The table's order is also the order the array form uses, as the
    // tests show.
    static constexpr RecordField kFields[] = {
        record_field<&TemporalRecord::id>("id"),
        record_field<&TemporalRecord::table_name>("table_name"),
        record_field<&TemporalRecord::row_id>("row_id"),
        record_field<&TemporalRecord::valid_from>("valid_from"),
        record_field<&TemporalRecord::valid_to>("valid_to"),
        record_field<&TemporalRecord::payload>("payload"),
    };
    return r.read_struct("TemporalRecord", kFields, &t);
}

Result<TemporalRecord> TemporalRecord::from_json(std::span<const uint8_t> json) {
    // Views the bytes as characters without copying them. The text needs no terminator because its
    // length is passed along.
    return read_record<TemporalRecord>(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

void TemporalRecord::to_json(std::string& out) const {
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.unsigned_integer(id);
    w.key("table_name");
    w.string(table_name);
    w.key("row_id");
    w.unsigned_integer(row_id);
    w.key("valid_from");
    w.unsigned_integer(valid_from);
    w.key("valid_to");
    w.unsigned_integer(valid_to);
    w.key("payload");
    w.begin_array();
    // One unsigned integer per payload byte, so an empty payload is written as [].
    for (uint8_t b : payload) w.unsigned_integer(b);
    w.end_array();
    w.end_object();
}

}  // namespace quorvel
