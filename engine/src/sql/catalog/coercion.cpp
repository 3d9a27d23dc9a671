/*
 * Checks and converts SQL values against a column's declared type. value_fits_column only tests
 * whether a value already matches. coerce_value_to_column converts wherever an exact or textual
 * conversion exists and otherwise returns an error, mostly constraint errors.
 * qualify_constraint_error then prefixes those constraint errors with table and column. The
 * helpers parse integer text, check that reals are whole, and parse bracketed vector text.
 */
#include "sql/catalog/coercion.h"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "traits/number_format.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Formats a double in the engine's display form; used both for error messages and for REAL-to-TEXT
// conversion.
std::string float_display(double x) {
    std::string s;
    append_display_f64(s, x);
    return s;
}

// [+-]digits, nothing else, within the signed 64-bit range.
std::optional<int64_t> parse_integer_text(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    // A single leading sign is accepted; no white space is.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Empty text or a lone sign is not a number.
    if (i == s.size()) return std::nullopt;
    // The magnitude limit is one larger for negatives, so -9223372036854775808 parses while
    // 9223372036854775808 does not.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        // Checks before multiplying, so the magnitude never overflows: magnitude * 10 + digit <=
        // limit exactly when magnitude <= (limit - digit) / 10. With the positive limit and
        // magnitude 922337203685477580, a final 7 passes and a final 8 is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // Two's complement through unsigned: -2^63 has no positive counterpart.
    return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

Result<Value> real_to_integer(double x) {
    constexpr double kTwo63 = 9223372036854775808.0;
    // NaN fails every comparison, so the negated test refuses it along with infinities, magnitudes
    // beyond 2^63, and any value with a fractional part.
    if (!(std::fabs(x) <= kTwo63) || x - std::trunc(x) != 0.0) {
        return EngineError::constraint(
            fmt::format("Cannot store floating-point {} in INTEGER column without truncation", float_display(x)));
    }
    // Only exactly 2^63 gets here, one more than INT64_MAX, and it is stored as INT64_MAX because
    // the cast would be out of range; -2^63 converts exactly below.
    if (x >= kTwo63) return Value::integer(INT64_MAX);
    return Value::integer(static_cast<int64_t>(x));
}

// Shared refusal for value kinds a column type has no conversion from, naming the value in its
// debug form.
EngineError invalid_for(const Value& v, std::string_view type) {
    return EngineError::constraint(fmt::format("Invalid value {} for {} column", debug_value_ref(v), type));
}

// Accepts text such as [1, 2.5] with white space around the brackets. Every comma splits, so [1,2]
// gives the pieces 1 and 2, and [] gives one empty piece. Missing brackets, or any piece
// collect_vector_components rejects, yield the same Expected VECTOR error, while a well-formed
// vector of the wrong length reports a dimension mismatch.
Result<Value> text_to_vector(uint64_t dims, const std::string& text) {
    auto refuse = [&] { return EngineError::constraint(fmt::format("Expected VECTOR({}), got Text(\"{}\")", dims, text)); };
    std::string_view t = trim_white_space(text);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return refuse();
    std::string_view inner = t.substr(1, t.size() - 2);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t comma = inner.find(',', start);
        pieces.push_back(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::optional<std::vector<float>> components = collect_vector_components(pieces);
    if (!components) return refuse();
    if (components->size() != dims) return EngineError::vector_dimension_mismatch(dims, components->size());
    return Value::vector(std::move(*components));
}

}  // namespace

// A strict check with no conversion: null fits every type, and any other value fits only its own
// kind. An INTEGER column does not take REAL 1.0 here, and a vector must have exactly the declared
// dimensions.
bool value_fits_column(const ColumnDef& column, const Value& value) {
    switch (column.data_type.kind) {
        case DataType::Kind::Integer: return value.is_null() || value.is_integer();
        case DataType::Kind::Real: return value.is_null() || value.is_real();
        case DataType::Kind::Text: return value.is_null() || value.is_text();
        case DataType::Kind::Blob: return value.is_null() || value.is_blob();
        case DataType::Kind::Vector:
            return value.is_null() || (value.is_vector() && value.vector_value().size() == column.data_type.dimensions);
    }
    return false;
}

Result<Value> coerce_value_to_column(const ColumnDef& column, Value value) {
    // Null passes through for every column type; nullability is not checked here.
    if (value.is_null()) return value;
    const DataType& type = column.data_type;
    switch (type.kind) {
        case DataType::Kind::Integer:
            switch (value.kind()) {
                case ValueKind::Integer: return value;
                // A real is taken only when it is whole and within the int64 range.
                case ValueKind::Real: return real_to_integer(value.real_value());
                case ValueKind::Text:
                    if (std::optional<int64_t> i = parse_integer_text(value.text_value())) return Value::integer(*i);
                    return EngineError::constraint(
                        fmt::format("Cannot convert text '{}' to INTEGER", value.text_value()));
                default: return invalid_for(value, "INTEGER");
            }
        case DataType::Kind::Real:
            switch (value.kind()) {
                case ValueKind::Real: return value;
                // Integers larger than 2^53 in magnitude may round to the nearest double.
                case ValueKind::Integer: return Value::real(static_cast<double>(value.integer_value()));
                case ValueKind::Text:
                    // Text goes to REAL only when is_float_literal accepts the whole text.
                    if (is_float_literal(value.text_value())) return Value::real(decimal_to_f64(value.text_value()));
                    return EngineError::constraint(fmt::format("Cannot convert text '{}' to REAL", value.text_value()));
                default: return invalid_for(value, "REAL");
            }
        case DataType::Kind::Text:
            switch (value.kind()) {
                case ValueKind::Text: return value;
                // Numbers become their text forms: decimal for integers, the engine's display
                // format for reals.
                case ValueKind::Integer: return Value::text(std::to_string(value.integer_value()));
                case ValueKind::Real: return Value::text(float_display(value.real_value()));
                default: return invalid_for(value, "TEXT");
            }
        case DataType::Kind::Blob:
            // BLOB takes no conversion at all, not even from text.
            if (value.is_blob()) return value;
            return invalid_for(value, "BLOB");
        case DataType::Kind::Vector:
            switch (value.kind()) {
                case ValueKind::Vector:
                    if (value.vector_value().size() != type.dimensions) {
                        return EngineError::vector_dimension_mismatch(type.dimensions, value.vector_value().size());
                    }
                    return value;
                // Vector text is parsed against the column's declared dimensions.
                case ValueKind::Text: return text_to_vector(type.dimensions, value.text_value());
                default:
                    return EngineError::constraint(
                        fmt::format("Expected VECTOR({}), got {}", type.dimensions, debug_value_ref(value)));
            }
    }
    return EngineError::internal("Unknown column type");
}

EngineError qualify_constraint_error(std::string_view table, const ColumnDef& column, EngineError error) {
    // Only constraint errors are prefixed, in the form table.column: followed by the error text,
    // so table orders and column id give orders.id: ...; every other kind passes through
    // unchanged.
    if (error.kind() != EngineError::Kind::Constraint) return error;
    return EngineError::constraint(fmt::format("{}.{}: {}", table, column.name, error.text()));
}

}  // namespace quorvel
