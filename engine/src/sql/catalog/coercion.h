// Conversion of a value about to be stored in a column to the column's declared type.
#pragma once

#include <string_view>

#include "sql/parser/column_def.h"
#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

// The stored form of `value` in `column`, or the refusal: Constraint with the conversion's text,
// or VectorDimensionMismatch for a vector of the wrong length. Null passes every type (NOT NULL
// is the caller's test). A value that needs no conversion is moved through, buffers kept.
Result<Value> coerce_value_to_column(const ColumnDef& column, Value value);

// Whether coerce_value_to_column would pass `value` through unchanged, so a caller holding it
// can skip the call.
bool value_fits_column(const ColumnDef& column, const Value& value);

// Puts "{table}.{column}: " in front of a Constraint text; every other error is returned as is.
EngineError qualify_constraint_error(std::string_view table, const ColumnDef& column, EngineError error);

}  // namespace quorvel
