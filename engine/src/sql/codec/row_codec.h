// The row record: varint value count, one type tag per value, then the payloads in column
// order (little-endian). The payload of every table-B-tree leaf cell that holds a table row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "traits/error.h"
#include "traits/row.h"
#include "traits/value.h"

namespace quorvel {

// A Vector's component count is a 16-bit field.
inline constexpr size_t kMaxRecordVectorLen = 65535;

// Clears out and writes the record of the values. A Vector longer than 65535 components
// fails with Constraint (out is left empty).
Status encode_row(std::span<const Value> values, std::vector<uint8_t>& out);

// Clears out and appends one value per type tag. With a mask, positions whose flag is false
// read as Null without being decoded; positions beyond the mask are decoded. On failure out
// is left empty and the error is Corrupted.
Status decode_row(std::span<const uint8_t> record, const std::vector<bool>* mask, std::vector<Value>& out);

// For scans that decode record after record into one buffer: `values` holds one value per
// column; each masked position below its size is overwritten with the record's value (Null
// past the record's last value), and every other position is left as it is. The record is
// read through as decode_row reads it (values past the mask decoded, then dropped), so a damaged
// record fails as decode_row fails; on failure `values` may hold part of the record.
// The mask is one byte per column (non-zero: decode), as column_mask_bytes makes it.
Status decode_masked_into(std::span<const uint8_t> record, std::span<const uint8_t> mask, std::vector<Value>& values);
std::vector<uint8_t> column_mask_bytes(const std::vector<bool>& mask);
// decode_masked_into on the first bytes of a longer record (a cell's local part, its rest in
// overflow pages), where the masked values lie there: false when one does not (or the bytes do
// not decode), and the caller decodes the whole record. Unmasked values are skipped unread, so
// damage past the last masked value goes unseen.
Result<bool> decode_masked_prefix(std::span<const uint8_t> prefix, std::span<const uint8_t> mask,
                                  std::vector<Value>& values);

// A row over copies of the names: all values decoded, padded with Null to the name count.
Result<Row> decode_row_values(std::span<const uint8_t> record, std::span<const std::string> names);
// A row sharing the caller's column list: all values decoded, padded with Null.
Result<Row> decode_row_padded(std::span<const uint8_t> record, const ColumnList& columns);
// As decode_row_padded, decoding only the masked columns (the others read Null).
Result<Row> decode_row_projected(std::span<const uint8_t> record, const ColumnList& columns,
                                 const std::vector<bool>& mask);

}  // namespace quorvel
