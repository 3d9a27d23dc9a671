#include "sql/codec/row_codec.h"

#include <bit>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "coding/varint.h"
#include "unicode/unicode.h"

namespace quorvel {

static_assert(std::endian::native == std::endian::little, "the record layout is written with memcpy");

namespace {

enum Tag : uint8_t {
    kNull = 0,
    kZero = 1,
    kOne = 2,
    kI8 = 3,
    kI16 = 4,
    kI32 = 5,
    kI64 = 6,
    kReal = 7,
    kText = 8,
    kBlob = 9,
    kVector = 10,
};

// The record is laid out through a pointer into a buffer sized for the longest form, then cut
// to what was written: every insert encodes a record.
template <typename T>
uint8_t* put(uint8_t* at, T v) {
    std::memcpy(at, &v, sizeof v);
    return at + sizeof v;
}

uint8_t* put_bytes(uint8_t* at, const void* p, size_t n) {
    if (n != 0) std::memcpy(at, p, n);
    return at + n;
}

uint8_t integer_tag(int64_t v) {
    if (v == 0) return kZero;
    if (v == 1) return kOne;
    if (v == static_cast<int8_t>(v)) return kI8;
    if (v == static_cast<int16_t>(v)) return kI16;
    if (v == static_cast<int32_t>(v)) return kI32;
    return kI64;
}

}  // namespace

Status encode_row(std::span<const Value> values, std::vector<uint8_t>& out) {
    out.clear();
    size_t size = kMaxVarintLen + values.size();
    for (const Value& v : values) {
        switch (v.kind()) {
            case ValueKind::Null: break;
            case ValueKind::Integer:
            case ValueKind::Real: size += 8; break;
            case ValueKind::Text: size += kMaxVarintLen + v.text_value().size(); break;
            case ValueKind::Blob: size += kMaxVarintLen + v.blob_value().size(); break;
            case ValueKind::Vector: {
                size_t n = v.vector_value().size();
                if (n > kMaxRecordVectorLen)
                    return EngineError::constraint(fmt::format(
                        "Vector of {} components exceeds the row-record limit of {}", n, kMaxRecordVectorLen));
                size += 2 + n * sizeof(float);
                break;
            }
        }
    }
    out.resize(size);
    uint8_t* const begin = out.data();
    uint8_t* at = begin + encode_varint(values.size(), begin);
    uint8_t* const tags = at;
    at += values.size();
    for (size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        uint8_t tag = kNull;
        switch (v.kind()) {
            case ValueKind::Null: break;
            case ValueKind::Integer: {
                int64_t x = v.integer_value();
                tag = integer_tag(x);
                switch (tag) {
                    case kI8: at = put(at, static_cast<int8_t>(x)); break;
                    case kI16: at = put(at, static_cast<int16_t>(x)); break;
                    case kI32: at = put(at, static_cast<int32_t>(x)); break;
                    case kI64: at = put(at, x); break;
                    default: break;
                }
                break;
            }
            case ValueKind::Real:
                tag = kReal;
                at = put(at, v.real_value());
                break;
            case ValueKind::Text: {
                tag = kText;
                const std::string& s = v.text_value();
                at += encode_varint(s.size(), at);
                at = put_bytes(at, s.data(), s.size());
                break;
            }
            case ValueKind::Blob: {
                tag = kBlob;
                const auto& b = v.blob_value();
                at += encode_varint(b.size(), at);
                at = put_bytes(at, b.data(), b.size());
                break;
            }
            case ValueKind::Vector: {
                tag = kVector;
                const auto& f = v.vector_value();
                at = put(at, static_cast<uint16_t>(f.size()));
                at = put_bytes(at, f.data(), f.size() * sizeof(float));
                break;
            }
        }
        tags[i] = tag;
    }
    out.resize(static_cast<size_t>(at - begin));
    return ok_status();
}

namespace {

// read_varint with the one-byte form read first: record heads and the lengths of short texts
// take it, and a scan reads several per record.
inline size_t read_short_varint(const uint8_t* p, size_t available, uint64_t& value) {
    if (available > 0 && p[0] < 0x80) {
        value = p[0];
        return 1;
    }
    return read_varint(p, available, value);
}

// Walks the payloads; every read checks what is left first. A skipped column that claims more
// bytes than the record holds stops the position at the end (a pointer past it would be
// undefined), so later columns find nothing left.
class FieldReader {
public:
    FieldReader(const uint8_t* data, size_t len, size_t pos) : data_(data), len_(len), pos_(pos) {}

    size_t left() const { return len_ - pos_; }
    const uint8_t* here() const { return data_ + pos_; }
    void skip(uint64_t n) { pos_ = n > left() ? len_ : pos_ + static_cast<size_t>(n); }

    template <typename T>
    bool read(T& v) {
        if (left() < sizeof v) return false;
        std::memcpy(&v, here(), sizeof v);
        pos_ += sizeof v;
        return true;
    }

private:
    const uint8_t* data_;
    size_t len_;
    size_t pos_;
};

EngineError truncated(const char* what) { return EngineError::corrupted(what); }

// Decodes one value at the reader; tags above 10 fail.
Result<Value> decode_value(uint8_t tag, FieldReader& r) {
    switch (tag) {
        case kNull: return Value();
        case kZero: return Value::integer(0);
        case kOne: return Value::integer(1);
        case kI8: {
            int8_t x;
            if (!r.read(x)) return truncated("Truncated i8 value");
            return Value::integer(x);
        }
        case kI16: {
            int16_t x;
            if (!r.read(x)) return truncated("Truncated i16 value");
            return Value::integer(x);
        }
        case kI32: {
            int32_t x;
            if (!r.read(x)) return truncated("Truncated i32 value");
            return Value::integer(x);
        }
        case kI64: {
            int64_t x;
            if (!r.read(x)) return truncated("Truncated i64 value");
            return Value::integer(x);
        }
        case kReal: {
            double x;
            if (!r.read(x)) return truncated("Truncated Real value");
            return Value::real(x);
        }
        case kText:
        case kBlob: {
            uint64_t n;
            size_t used = read_short_varint(r.here(), r.left(), n);
            if (used == 0 || used == kVarintUnterminated) return varint_error(used);
            r.skip(used);
            if (n > r.left()) return truncated(tag == kText ? "Truncated Text payload" : "Truncated Blob payload");
            const uint8_t* p = r.here();
            r.skip(n);
            if (tag == kBlob) return Value::blob(Value::Blob(p, p + n));
            std::string_view text(reinterpret_cast<const char*>(p), n);
            if (!unicode::is_valid_utf8(text)) return invalid_utf8_error();
            return Value::text(std::string(text));
        }
        case kVector: {
            uint16_t count;
            if (!r.read(count)) return truncated("Truncated Vector dimensions");
            size_t bytes = size_t{count} * sizeof(float);
            if (bytes > r.left()) return truncated("Truncated Vector float payload");
            Value::Vector f(count);
            if (count != 0) std::memcpy(f.data(), r.here(), bytes);
            r.skip(bytes);
            return Value::vector(std::move(f));
        }
        default: return EngineError::corrupted(fmt::format("Unknown type tag in record header: {:#x}", tag));
    }
}

// Advances over a skipped column's payload without validating it.
Status skip_value(uint8_t tag, FieldReader& r) {
    switch (tag) {
        case kI8: r.skip(1); break;
        case kI16: r.skip(2); break;
        case kI32: r.skip(4); break;
        case kI64:
        case kReal: r.skip(8); break;
        case kText:
        case kBlob: {
            uint64_t n;
            size_t used = read_short_varint(r.here(), r.left(), n);
            if (used == 0 || used == kVarintUnterminated) return varint_error(used);
            r.skip(used);
            r.skip(n);
            break;
        }
        case kVector: {
            uint16_t count;
            if (!r.read(count)) return truncated("Truncated Vector dimensions");
            r.skip(uint64_t{count} * sizeof(float));
            break;
        }
        default: break;  // no payload (0, 1, 2 and unknown tags)
    }
    return ok_status();
}

// skip_value without a Status: false (the reader unmoved) where skip_value fails, which then
// gives the error.
inline bool skip_fixed(uint8_t tag, FieldReader& r) {
    switch (tag) {
        case kI8: r.skip(1); return true;
        case kI16: r.skip(2); return true;
        case kI32: r.skip(4); return true;
        case kI64:
        case kReal: r.skip(8); return true;
        case kText:
        case kBlob: {
            uint64_t n;
            const size_t used = read_short_varint(r.here(), r.left(), n);
            if (used == 0 || used == kVarintUnterminated) return false;
            r.skip(used);
            r.skip(n);
            return true;
        }
        case kVector: {
            uint16_t count;
            if (!r.read(count)) return false;
            r.skip(uint64_t{count} * sizeof(float));
            return true;
        }
        default: return true;  // no payload (0, 1, 2 and unknown tags)
    }
}

// Numbers and Null straight into `slot`; false (the reader unmoved) for the other tags and for
// a truncated number, which decode_value then reads or reports.
template <typename T>
inline bool read_integer(FieldReader& r, Value& slot) {
    T x;
    if (!r.read(x)) return false;
    slot = Value::integer(x);
    return true;
}

// Kept inline: the WebAssembly build otherwise calls it once per decoded value.
[[gnu::always_inline]] inline bool decode_number(uint8_t tag, FieldReader& r, Value& slot) {
    switch (tag) {
        case kNull: slot = Value(); return true;
        case kZero: slot = Value::integer(0); return true;
        case kOne: slot = Value::integer(1); return true;
        case kI8: return read_integer<int8_t>(r, slot);
        case kI16: return read_integer<int16_t>(r, slot);
        case kI32: return read_integer<int32_t>(r, slot);
        case kI64: return read_integer<int64_t>(r, slot);
        case kReal: {
            double x;
            if (!r.read(x)) return false;
            if (slot.is_real()) {
                slot.real_value() = x;  // a buffer reused for the same column: no kind change
            } else {
                slot = Value::real(x);
            }
            return true;
        }
        default: return false;
    }
}

// The record's value count, and where its tags and payloads start.
struct RecordHead {
    size_t count = 0;
    size_t tags = 0;
};

// A Status rather than a Result: a scan reads a head per record, and a success then costs a flag.
inline Status read_record_head(std::span<const uint8_t> record, RecordHead& head) {
    uint64_t count;
    size_t used = read_short_varint(record.data(), record.size(), count);
    if (used == 0 || used == kVarintUnterminated) return varint_error(used);
    if (count > record.size() - used) return truncated("Record header truncated");
    head = RecordHead{static_cast<size_t>(count), used};
    return ok_status();
}

// A well-formed Text value decoded straight into `into`; false (nothing read) for another tag
// or a damaged text, which decode_value then reads and names the fault of.
[[gnu::always_inline]] inline bool decode_text_into(uint8_t tag, FieldReader& r, Value& into) {
    if (tag != kText) return false;
    uint64_t n;
    const size_t used = read_short_varint(r.here(), r.left(), n);
    if (used == 0 || used == kVarintUnterminated || n > r.left() - used) return false;
    const std::string_view text(reinterpret_cast<const char*>(r.here() + used), n);
    if (!unicode::is_valid_utf8(text)) return false;
    r.skip(used + n);
    if (into.is_text()) {
        into.text_value().assign(text);
    } else {
        into = Value::text(text);
    }
    return true;
}

Status decode_into(std::span<const uint8_t> record, const std::vector<bool>* mask, std::vector<Value>& out) {
    if (record.empty()) return ok_status();
    RecordHead head;
    QV_TRY(read_record_head(record, head));
    const uint8_t* tags = record.data() + head.tags;
    const size_t n = head.count;
    FieldReader r(record.data(), record.size(), head.tags + n);
    out.reserve(out.size() + n);
    const size_t masked = mask != nullptr ? std::min(mask->size(), n) : 0;
    // Stepped along with the columns: indexing the bits finds the word and the bit anew each time.
    std::vector<bool>::const_iterator wanted;
    if (masked > 0) wanted = mask->begin();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t tag = tags[i];
        Value& slot = out.emplace_back();
        if (i < masked && !*wanted++) {
            if (!skip_fixed(tag, r)) QV_TRY(skip_value(tag, r));
            continue;
        }
        if (decode_number(tag, r, slot) || decode_text_into(tag, r, slot)) continue;
        QV_ASSIGN_OR_RETURN(slot, decode_value(tag, r));
    }
    return ok_status();
}

Result<Row> decode_padded(std::span<const uint8_t> record, ColumnList columns, const std::vector<bool>* mask) {
    std::vector<Value> values;
    QV_TRY(decode_into(record, mask, values));
    if (values.size() < columns->size()) values.resize(columns->size());
    return Row(std::move(columns), std::move(values));
}

// The values decode_masked_into does not read inline: texts, blobs and vectors, and every value
// past the buffer (`slot` null), which is decoded and checked as decode_row does, then dropped.
// Kept out of the per-column loop, which then holds no value that needs destroying.
[[gnu::noinline]] Status decode_masked_value(uint8_t tag, FieldReader& r, Value* slot) {
    Value dropped;
    Value& into = slot != nullptr ? *slot : dropped;
    if (decode_number(tag, r, into)) return ok_status();
    if (decode_text_into(tag, r, into)) return ok_status();
    QV_ASSIGN_OR_RETURN(into, decode_value(tag, r));
    return ok_status();
}

}  // namespace

std::vector<uint8_t> column_mask_bytes(const std::vector<bool>& mask) {
    std::vector<uint8_t> bytes(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) bytes[i] = mask[i] ? 1 : 0;
    return bytes;
}

Status decode_masked_into(std::span<const uint8_t> record, std::span<const uint8_t> mask, std::vector<Value>& values) {
    const size_t width = std::min(mask.size(), values.size());
    size_t n = 0;
    if (!record.empty()) {
        RecordHead head;
        QV_TRY(read_record_head(record, head));
        n = head.count;
        const uint8_t* tags = record.data() + head.tags;
        FieldReader r(record.data(), record.size(), head.tags + n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t tag = tags[i];
            const bool wanted = i < mask.size() ? mask[i] != 0 : true;
            if (!wanted) {
                if (!skip_fixed(tag, r)) QV_TRY(skip_value(tag, r));
                continue;
            }
            if (i < width && decode_number(tag, r, values[i])) continue;
            QV_TRY(decode_masked_value(tag, r, i < width ? &values[i] : nullptr));
        }
    }
    for (size_t i = n; i < width; ++i)
        if (mask[i] != 0) values[i] = Value();
    return ok_status();
}

Result<bool> decode_masked_prefix(std::span<const uint8_t> prefix, std::span<const uint8_t> mask,
                                  std::vector<Value>& values) {
    const size_t width = std::min(mask.size(), values.size());
    if (prefix.empty()) return false;
    RecordHead head;
    if (!read_record_head(prefix, head).ok()) return false;
    const size_t n = head.count;
    // Past the mask every value counts as masked (decode_masked_into decodes them): the last
    // value that must lie in the prefix.
    if (n > mask.size()) return false;
    size_t last = 0;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        if (mask[i] != 0) {
            last = i;
            any = true;
        }
    }
    const uint8_t* tags = prefix.data() + head.tags;
    FieldReader r(prefix.data(), prefix.size(), head.tags + n);
    Value beyond;  // a masked position past the buffer: decoded, then dropped
    for (size_t i = 0; any && i <= last; ++i) {
        const uint8_t tag = tags[i];
        if (mask[i] == 0) {
            if (!skip_fixed(tag, r) && !skip_value(tag, r).ok()) return false;
            continue;
        }
        Value& slot = i < width ? values[i] : beyond;
        if (decode_number(tag, r, slot)) continue;
        Result<Value> v = decode_value(tag, r);
        if (!v.ok()) return false;
        slot = std::move(*v);
    }
    for (size_t i = n; i < width; ++i)
        if (mask[i] != 0) values[i] = Value();
    return true;
}

Status decode_row(std::span<const uint8_t> record, const std::vector<bool>* mask, std::vector<Value>& out) {
    out.clear();
    Status s = decode_into(record, mask, out);
    if (!s.ok()) out.clear();
    return s;
}

Result<Row> decode_row_values(std::span<const uint8_t> record, std::span<const std::string> names) {
    return decode_padded(record, make_column_list(std::vector<std::string>(names.begin(), names.end())), nullptr);
}

Result<Row> decode_row_padded(std::span<const uint8_t> record, const ColumnList& columns) {
    return decode_padded(record, columns, nullptr);
}

Result<Row> decode_row_projected(std::span<const uint8_t> record, const ColumnList& columns,
                                 const std::vector<bool>& mask) {
    return decode_padded(record, columns, &mask);
}

}  // namespace quorvel
