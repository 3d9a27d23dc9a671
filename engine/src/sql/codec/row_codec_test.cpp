/*
 * Checks the row record codec end to end. encode_row writes a column count, one type tag per
 * column and then the payloads. decode_row, decode_masked_into, decode_masked_prefix and the
 * decode_row_* row builders read that record back. Fixed byte vectors pin the layout and each
 * corruption message, and masks check that skipped columns are stepped over without being
 * validated. Seeded random rounds check round trips, damaged input and agreement between the
 * decoders, and the helpers seed their outputs with a sentinel so each check also proves the
 * output is replaced rather than appended to.
 */
#include "sql/codec/row_codec.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// A refusal fails the calling test; the returned bytes are then whatever encode_row left, which is
// empty on failure.
Bytes encode(const std::vector<Value>& values) {
    Bytes out = {0xAA};  // encode_row must clear what was there
    Status s = encode_row(values, out);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return out;
}

// A successful decode must leave exactly the record's columns, with the seeded 99 gone. A null
// mask decodes every column.
std::vector<Value> decode(const Bytes& record, const std::vector<bool>* mask = nullptr) {
    std::vector<Value> out = {Value::integer(99)};
    Status s = decode_row(record, mask, out);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return out;
}

// Returns "ok" when the record decodes. Otherwise it returns the bare error text from text(),
// without the kind's prefix that message() adds, after checking that the failure is Corrupted and
// that the output was emptied.
std::string decode_error(const Bytes& record, const std::vector<bool>* mask = nullptr) {
    std::vector<Value> out = {Value::integer(99)};
    Status s = decode_row(record, mask, out);
    if (s.ok()) return "ok";
    EXPECT_EQ(s.error().kind(), EngineError::Kind::Corrupted);
    EXPECT_TRUE(out.empty()) << "partial output is released";
    return s.error().text();
}

// Bit-exact equality, so NaN payloads and signed zeros count.
bool same(const Value& a, const Value& b) { return value_key_eq(a, b); }

// The header starts with the column count 0x05, then tags 1, 2, 3, 4 and 0 for 0, 1, -1 (one
// byte), 300 (two bytes) and Null. Only -1 and 300 carry payloads: 0xFF, then 0x2C 0x01, low byte
// first, since 300 = 0x012C. An empty row is just the count 0.
TEST(RowCodec, SmallIntegersAndNullEncodeAsTagsWithNarrowPayloads) {
    Bytes rec = encode({Value::integer(0), Value::integer(1), Value::integer(-1), Value::integer(300), Value()});
    EXPECT_EQ(rec, (Bytes{0x05, 0x01, 0x02, 0x03, 0x04, 0x00, 0xFF, 0x2C, 0x01}));
    EXPECT_EQ(encode({}), Bytes{0x00});
}

// Tags 1 and 2 are the payload-free 0 and 1. Tags 3 to 6 hold the value in the smallest signed
// width of 1, 2, 4 or 8 bytes, so 2 already needs tag 3 and 128 needs tag 4.
TEST(RowCodec, IntegerTagsUseTheNarrowestWidth) {
    struct Case {
        int64_t v;
        uint8_t tag;
    };
    const Case cases[] = {
        {0, 1},           {1, 2},           {-1, 3},          {127, 3},         {-128, 3},
        {128, 4},         {-129, 4},        {32767, 4},       {-32768, 4},      {32768, 5},
        {-32769, 5},      {INT32_MAX, 5},   {INT32_MIN, 5},   {1LL << 31, 6},   {-2147483649LL, 6},
        {INT64_MAX, 6},   {INT64_MIN, 6},   {2, 3},
    };
    // Payload bytes per integer tag, indexed by the tag; a one-column record is the count, the tag
    // and this many bytes.
    static const size_t kWidth[] = {0, 0, 0, 1, 2, 4, 8};
    for (const Case& c : cases) {
        Bytes rec = encode({Value::integer(c.v)});
        ASSERT_GE(rec.size(), 2u);
        EXPECT_EQ(rec[1], c.tag) << c.v;
        EXPECT_EQ(rec.size(), 2 + kWidth[c.tag]) << c.v;
        auto back = decode(rec);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].integer_value(), c.v);
    }
}

// Header: six columns tagged 7 (Real) twice, 8 (Text), 9 (Blob) and 10 (Vector) twice. A Real is
// its eight IEEE bytes, low byte first. Text and Blob are a length followed by the bytes. A Vector
// is a two-byte component count, low byte first, followed by four bytes per float.
TEST(RowCodec, RealTextBlobAndVectorPayloadsKeepTheirExactBytes) {
    double neg_zero = -0.0;
    uint64_t nan_bits = 0x7FF0000000000ABCULL;  // a signalling NaN with a payload
    double nan;
    std::memcpy(&nan, &nan_bits, 8);
    Bytes rec = encode({Value::real(neg_zero), Value::real(nan), Value::text(""), Value::blob({7, 8}),
                        Value::vector({}), Value::vector({1.0f})});
    Bytes want = {0x06, 7, 7, 8, 9, 10, 10};
    Bytes neg_zero_bytes = {0, 0, 0, 0, 0, 0, 0, 0x80};
    want.insert(want.end(), neg_zero_bytes.begin(), neg_zero_bytes.end());
    // The NaN's bits 0x7FF0000000000ABC, low byte first, so its payload must survive the round
    // trip.
    want.insert(want.end(), {0xBC, 0x0A, 0, 0, 0, 0, 0xF0, 0x7F});
    want.insert(want.end(), {0x00});              // empty text: length 0
    want.insert(want.end(), {0x02, 7, 8});        // blob
    want.insert(want.end(), {0x00, 0x00});        // empty vector
    want.insert(want.end(), {0x01, 0x00, 0x00, 0x00, 0x80, 0x3F});  // [1.0]
    EXPECT_EQ(rec, want);

    auto back = decode(rec);
    ASSERT_EQ(back.size(), 6u);
    // Compared by bit pattern, since -0.0 == 0.0 and a NaN never equals itself under double
    // comparison.
    uint64_t bits;
    double d = back[0].real_value();
    std::memcpy(&bits, &d, 8);
    EXPECT_EQ(bits, 0x8000000000000000ULL);
    d = back[1].real_value();
    std::memcpy(&bits, &d, 8);
    EXPECT_EQ(bits, nan_bits);
    EXPECT_EQ(back[2].text_value(), "");
    EXPECT_EQ(back[3].blob_value(), (Value::Blob{7, 8}));
    EXPECT_TRUE(back[4].vector_value().empty());
    EXPECT_EQ(back[5].vector_value(), (Value::Vector{1.0f}));
}

// A length of 300 needs two varint bytes: 0x82 has the continuation bit set and carries 2, then
// 0x2C = 44 ends it, giving 2 * 128 + 44 = 300. The record is therefore count, tag, two length
// bytes and the text.
TEST(RowCodec, LongTextUsesAMultiByteLength) {
    std::string s(300, 'x');
    Bytes rec = encode({Value::text(s)});
    EXPECT_EQ(rec[2], 0x82);
    EXPECT_EQ(rec[3], 0x2C);
    EXPECT_EQ(rec.size(), 4 + s.size());
    EXPECT_EQ(decode(rec)[0].text_value(), s);
}

// The Vector count is a fixed two-byte field, so 65536 components cannot be written. The whole row
// is refused as a Constraint violation and the output, including its prior bytes, is left empty.
// 65535 encodes as 0xFF 0xFF and round-trips.
TEST(RowCodec, VectorBeyondTheCountFieldIsRefused) {
    Bytes out = {1, 2, 3};
    Status s = encode_row(std::vector<Value>{Value::integer(5), Value::vector(Value::Vector(65536, 0.5f))}, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "Constraint violation: Vector of 65536 components exceeds the row-record limit of 65535");
    EXPECT_TRUE(out.empty());

    Bytes max = encode({Value::vector(Value::Vector(65535, 0.5f))});
    EXPECT_EQ(max[2], 0xFF);
    EXPECT_EQ(max[3], 0xFF);
    EXPECT_EQ(decode(max)[0].vector_value().size(), 65535u);
}

// Each record is a column count, its tags and a short or malformed payload. Tags 3 to 6 are
// integers, 7 Real, 8 Text, 9 Blob and 10 Vector; any other tag is unknown. A count or length
// larger than the bytes left is reported as truncation instead of being read on.
TEST(RowCodec, TruncatedOrUnknownPayloadsGiveTheirMessages) {
    struct Case {
        Bytes rec;
        std::string message;
    };
    const Case cases[] = {
        {{0x80}, "Unterminated varint sequence"},
        {{0x03, 0x00, 0x00}, "Record header truncated"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "Record header truncated"},
        {{0x01, 3}, "Truncated i8 value"},
        {{0x01, 4, 0x01}, "Truncated i16 value"},
        {{0x01, 5, 1, 2, 3}, "Truncated i32 value"},
        {{0x01, 6, 1, 2, 3, 4, 5, 6, 7}, "Truncated i64 value"},
        {{0x01, 7, 1, 2, 3, 4, 5, 6, 7}, "Truncated Real value"},
        {{0x01, 8}, "Unexpected EOF decoding varint"},
        {{0x01, 8, 0x85}, "Unterminated varint sequence"},
        {{0x01, 8, 5, 'a', 'b', 'c'}, "Truncated Text payload"},
        {{0x01, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "Truncated Text payload"},
        {{0x01, 9, 2, 0}, "Truncated Blob payload"},
        {{0x01, 8, 2, 0xC3, 0x28}, "Invalid UTF-8 string"},
        {{0x01, 8, 3, 0xED, 0xA0, 0x80}, "Invalid UTF-8 string"},  // a surrogate
        {{0x01, 10, 1}, "Truncated Vector dimensions"},
        {{0x01, 10, 2, 0, 0, 0, 0x80, 0x3F}, "Truncated Vector float payload"},
        {{0x01, 11}, "Unknown type tag in record header: 0xb"},
        {{0x02, 0, 0xFE}, "Unknown type tag in record header: 0xfe"},
    };
    // PrintToString shows the bytes of the record that gave the wrong message.
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.rec), c.message) << ::testing::PrintToString(c.rec);
}

// A zero-byte record and a record with count 0 both give no columns. A single i8 column reads only
// 0x05, and the 0xEE bytes after it are never looked at.
TEST(RowCodec, EmptyRecordsHaveNoColumnsAndTrailingBytesAreIgnored) {
    EXPECT_TRUE(decode({}).empty());
    EXPECT_TRUE(decode({0x00}).empty());
    // Bytes after the last payload are ignored.
    auto v = decode({0x01, 3, 0x05, 0xEE, 0xEE});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].integer_value(), 5);
}

// Payloads after the header: text length 2 with the bytes 0xC3 0x28, then 7. A false entry leaves
// Null without validating the column. A skipped unknown tag consumes no payload, so the last
// column still finds its 7.
TEST(RowCodec, MaskSkipsColumnsWithoutValidatingThem) {
    // Column 1 holds invalid UTF-8, column 2 an unknown tag, column 3 a valid integer.
    Bytes rec = {0x04, 2, 8, 0x20, 3, 0x02, 0xC3, 0x28, 0x07};
    std::vector<bool> skip_bad = {true, false, false};
    auto v = decode(rec, &skip_bad);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].integer_value(), 1);
    EXPECT_TRUE(v[1].is_null());
    EXPECT_TRUE(v[2].is_null());
    EXPECT_EQ(v[3].integer_value(), 7);  // beyond the mask: decoded

    // Turning a column's bit on exposes its fault: the text hits the UTF-8 check, and the unknown
    // tag is named in hex.
    std::vector<bool> decode_text = {true, true, false};
    EXPECT_EQ(decode_error(rec, &decode_text), "Invalid UTF-8 string");
    std::vector<bool> decode_tag = {true, false, true};
    EXPECT_EQ(decode_error(rec, &decode_tag), "Unknown type tag in record header: 0x20");
}

// Skipping still has to measure the payload. A Text length varint must be readable and a Vector's
// two count bytes present, so these fail even with the column masked off.
TEST(RowCodec, SkippedColumnsStillNeedReadableLengths) {
    std::vector<bool> skip = {false};
    EXPECT_EQ(decode_error({0x01, 8}, &skip), "Unexpected EOF decoding varint");
    EXPECT_EQ(decode_error({0x01, 10, 0}, &skip), "Truncated Vector dimensions");
    // A skipped payload that claims more than the record holds leaves nothing for later columns.
    std::vector<bool> skip_first = {false, true};
    // The Blob claims 3 bytes where 2 remain. Skipping it moves past the end, so the next column's
    // i8 has nothing to read.
    EXPECT_EQ(decode_error({0x02, 9, 3, 0xFF, 0x01}, &skip_first), "Truncated i8 value");
    // An 8-byte i64 skip over a 2-byte remainder leaves the Text column without a length byte.
    EXPECT_EQ(decode_error({0x02, 6, 8, 1, 2}, &skip_first), "Unexpected EOF decoding varint");
    // A skipped length near 2^64 must not carry the read position (or a pointer) around.
    EXPECT_EQ(decode_error({0x02, 9, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, &skip_first),
              "Unexpected EOF decoding varint");
    // ... but a skip past the end with nothing after it is harmless.
    auto v = decode({0x01, 6, 1}, &skip);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0].is_null());
}

// A three-value record is decoded under five names. decode_row_values keeps the given names and
// pads the tail with Null; when there are fewer names, it keeps all the values.
TEST(RowCodec, RowBuildersPadWithNull) {
    Bytes rec = encode({Value::integer(1), Value::text("x"), Value::real(2.5)});
    std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    auto row = decode_row_values(rec, names);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->column_names(), names);
    ASSERT_EQ(row->values.size(), 5u);
    EXPECT_EQ(row->values[1].text_value(), "x");
    EXPECT_TRUE(row->values[3].is_null());
    EXPECT_TRUE(row->values[4].is_null());

    // More values than names: the extras stay after the last named position.
    std::vector<std::string> two = {"a", "b"};
    auto wide = decode_row_values(rec, two);
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide->values.size(), 3u);

    // An empty record still yields one Null per name.
    auto empty = decode_row_values({}, names);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->values.size(), 5u);
    for (const Value& v : empty->values) EXPECT_TRUE(v.is_null());

    // decode_row_padded and decode_row_projected point the row at the caller's column list. The
    // projection's false entry leaves column 1 Null, columns past the mask are decoded, and the
    // rest are padded.
    ColumnList shared = make_column_list(names);
    auto padded = decode_row_padded(rec, shared);
    ASSERT_TRUE(padded.ok());
    EXPECT_EQ(padded->columns.get(), shared.get()) << "the caller's list is shared, not copied";
    EXPECT_EQ(padded->values.size(), 5u);

    auto projected = decode_row_projected(rec, shared, {true, false});
    ASSERT_TRUE(projected.ok());
    EXPECT_EQ(projected->columns.get(), shared.get());
    EXPECT_EQ(projected->values[0].integer_value(), 1);
    EXPECT_TRUE(projected->values[1].is_null());
    EXPECT_EQ(projected->values[2].real_value(), 2.5);
    EXPECT_TRUE(projected->values[4].is_null());

    // A mask over more columns than one word of bits, shorter than the record: each column is
    // read or skipped by its own bit, and the columns past the mask are read.
    std::vector<Value> many;
    std::vector<std::string> many_names;
    std::vector<bool> every_third;
    // Odd positions hold integers and even positions hold Text of length i % 7, empty at multiples
    // of 7. The mask covers only the first 140 of the 150 columns.
    for (int64_t i = 0; i < 150; ++i) {
        many.push_back(i % 2 ? Value::integer(i) : Value::text(std::string(static_cast<size_t>(i % 7), 't')));
        many_names.push_back("c" + std::to_string(i));
        if (i < 140) every_third.push_back(i % 3 == 0);
    }
    auto masked = decode_row_projected(encode(many), make_column_list(many_names), every_third);
    ASSERT_TRUE(masked.ok());
    ASSERT_EQ(masked->values.size(), many.size());
    for (size_t i = 0; i < many.size(); ++i)
        EXPECT_TRUE(i >= every_third.size() || every_third[i] ? masked->values[i] == many[i] : masked->values[i].is_null())
            << i;

    // Tag 11 is unknown. The builders pass the decode error on, and message() carries the Database
    // corrupted prefix.
    auto bad = decode_row_padded(Bytes{0x01, 11}, shared);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Database corrupted: Unknown type tag in record header: 0xb");
}

// ---- randomized ----

Value random_value(std::mt19937_64& rng) {
    // One of six kinds, chosen roughly evenly. Each draw consumes generator output, so the seeded
    // tests below replay the same values.
    switch (rng() % 6) {
        case 0: return Value();
        case 1: {
            // Bias towards the width boundaries.
            static const int64_t edges[] = {0, 1, -1, 127, 128, -128, -129, 32767, 32768, -32769,
                                            INT32_MAX, 1LL << 31, INT32_MIN, INT64_MAX, INT64_MIN};
            if (rng() % 2) return Value::integer(edges[rng() % std::size(edges)]);
            // Shifting a random 64-bit pattern right by 0 to 63 bits spreads magnitudes over every
            // integer width, negative ones included.
            return Value::integer(static_cast<int64_t>(rng()) >> (rng() % 64));
        }
        case 2: {
            // Any 64-bit pattern, so infinities, NaNs with payloads and subnormals occur too.
            uint64_t bits = rng();
            double d;
            std::memcpy(&d, &bits, 8);
            return Value::real(d);
        }
        case 3: {
            // Pieces of one to four UTF-8 bytes plus an empty piece. About one string in eight
            // gets up to 199 pieces, which is long enough to need a multi-byte length varint.
            static const char* pieces[] = {"a", "Z", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n", ""};
            std::string s;
            size_t n = rng() % (rng() % 8 == 0 ? 200 : 10);
            for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
            return Value::text(std::move(s));
        }
        case 4: {
            Value::Blob b(rng() % 40);
            for (auto& x : b) x = static_cast<uint8_t>(rng());
            return Value::blob(std::move(b));
        }
        default: {
            // Random float bit patterns, NaNs included, with up to 19 components.
            Value::Vector f(rng() % 20);
            for (auto& x : f) {
                uint32_t bits = static_cast<uint32_t>(rng());
                std::memcpy(&x, &bits, 4);
            }
            return Value::vector(std::move(f));
        }
    }
}

// The fixed seed lets a failure replay. Rows have up to 11 values, or up to 199 every fiftieth
// round. Each row is decoded whole, then under a random mask up to one entry longer than the row:
// masked-off columns must come back Null and columns past the mask decoded.
TEST(RowCodec, RandomRoundTrip) {
    std::mt19937_64 rng(2024);
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<Value> values(rng() % (iter % 50 == 0 ? 200 : 12));
        for (auto& v : values) v = random_value(rng);
        Bytes rec = encode(values);
        auto back = decode(rec);
        ASSERT_EQ(back.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_TRUE(same(back[i], values[i])) << i << " " << debug_value_ref(values[i]);

        std::vector<bool> mask(rng() % (values.size() + 2));
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = rng() % 2;
        auto masked = decode(rec, &mask);
        ASSERT_EQ(masked.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            bool decoded = i >= mask.size() || mask[i];
            ASSERT_TRUE(same(masked[i], decoded ? values[i] : Value())) << i;
        }
    }
}

// Half the rounds damage a valid record with one to three overwrites, truncations or appended
// bytes. The other half use up to 23 random bytes, about a quarter of them below 12 so they land
// on real tags and small counts. Every decode, with or without a mask, must either succeed or fail
// as Corrupted.
TEST(RowCodec, RandomAndDamagedBytesNeverCrash) {
    std::mt19937_64 rng(99);
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes rec;
        if (iter % 2) {
            // Damage a valid record: flip, cut or extend.
            std::vector<Value> values(rng() % 6);
            for (auto& v : values) v = random_value(rng);
            rec = encode(values);
            int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !rec.empty(); ++e) {
                switch (rng() % 3) {
                    case 0: rec[rng() % rec.size()] = static_cast<uint8_t>(rng()); break;
                    case 1: rec.resize(rng() % rec.size()); break;
                    default: rec.push_back(static_cast<uint8_t>(rng())); break;
                }
            }
        } else {
            rec.resize(rng() % 24);
            for (auto& b : rec) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 12 : rng());
        }
        Bytes exact(rec.begin(), rec.end());  // exactly sized, so overreads hit the redzone
        // One output vector serves both decodes, so the masked decode starts from the previous
        // call's result, successful or failed.
        std::vector<Value> out;
        Status s = decode_row(exact, nullptr, out);
        if (!s.ok()) {
            ASSERT_EQ(s.error().kind(), EngineError::Kind::Corrupted);
        }
        std::vector<bool> mask(rng() % 6);
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = rng() % 2;
        s = decode_row(exact, &mask, out);
        if (!s.ok()) {
            ASSERT_EQ(s.error().kind(), EngineError::Kind::Corrupted);
        }
    }
}

// Decoding record after record into one buffer must give each record's masked values exactly
// as decoding it afresh does (Null past a short record), leave the other positions alone, and
// fail on a damaged record with decode_row's message.
TEST(RowCodec, DecodingIntoAReusedBufferAgreesWithAFreshDecode) {
    // Records are short, exact or long against the five-slot buffer. Every third round overwrites
    // a byte and every fifth truncates, so failures are compared too. Before each decode, the
    // masked-off slots are reset to the sentinel so that any write into them shows.
    std::mt19937_64 rng(7);
    const size_t width = 5;
    const Value untouched = Value::text("untouched");
    std::vector<Value> buffer(width, untouched);
    for (int iter = 0; iter < 20000; ++iter) {
        std::vector<Value> values(rng() % (width + 3));  // short, exact and long records
        for (auto& v : values) v = random_value(rng);
        Bytes rec = encode(values);
        if (iter % 3 == 0 && !rec.empty()) rec[rng() % rec.size()] = static_cast<uint8_t>(rng());
        if (iter % 5 == 0 && !rec.empty()) rec.resize(rng() % rec.size());
        std::vector<bool> mask(width);
        for (size_t i = 0; i < width; ++i) mask[i] = rng() % 2;
        for (size_t i = 0; i < width; ++i)
            if (!mask[i]) buffer[i] = untouched;

        std::vector<Value> fresh;
        Status expected = decode_row(rec, &mask, fresh);
        // column_mask_bytes packs the bool mask into the byte form decode_masked_into reads;
        // decode_row under the same mask is the reference.
        Status got = decode_masked_into(rec, column_mask_bytes(mask), buffer);
        ASSERT_EQ(got.ok(), expected.ok()) << ::testing::PrintToString(rec);
        if (!got.ok()) {
            ASSERT_EQ(got.error().text(), expected.error().text());
            continue;
        }
        for (size_t i = 0; i < width; ++i) {
            if (!mask[i]) {
                ASSERT_TRUE(same(buffer[i], untouched)) << i;
            } else {
                ASSERT_TRUE(same(buffer[i], i < fresh.size() ? fresh[i] : Value())) << i;
            }
        }
    }
}

// A record cut anywhere (as a leaf cell's local part) decodes its masked values when they lie
// before the cut, exactly as the whole record gives them, and otherwise asks for the whole.
TEST(RowCodec, MaskedPrefixDecodesWhatLiesBeforeTheCutAndAsksForTheRest) {
    // The 300-component Vector makes the record long, so many cuts fall inside one value.
    const Value::Vector long_vector(300, 0.5f);
    const std::vector<Value> values = {Value::integer(-7), Value::text("name"), Value::vector(long_vector),
                                       Value::real(2.5), Value()};
    const Bytes rec = encode(values);
    const std::vector<std::vector<bool>> masks = {
        {true, false, false, false, false}, {true, true, false, false, false}, {false, false, true, false, false},
        {false, false, false, true, false}, {false, false, false, false, true}, {false, false, false, false, false},
        {true, false, false, false, false, false, true}};  // wider than the record: Null past its end
    const Value untouched = Value::text("untouched");
    for (const std::vector<bool>& mask : masks) {
        const std::vector<uint8_t> bytes = column_mask_bytes(mask);
        size_t last_needed = 0;  // bytes up to the end of the last masked value
        {
            // First pass: find the smallest cut for which decode_masked_prefix answers true.
            // Shorter cuts must still succeed, with false meaning only that the prefix is not
            // enough.
            std::vector<Value> probe(mask.size(), untouched);
            for (size_t cut = 0; cut <= rec.size(); ++cut) {
                auto whole = decode_masked_prefix(std::span<const uint8_t>(rec).first(cut), bytes, probe);
                ASSERT_TRUE(whole.ok());
                if (*whole) {
                    last_needed = cut;
                    break;
                }
            }
        }
        for (size_t cut = 0; cut <= rec.size(); ++cut) {
            std::vector<Value> got(mask.size(), untouched);
            // Each cut gets a fresh sentinel-filled output. A true answer must fill the masked
            // slots exactly as the whole record does, with Null past its five columns, and leave
            // the others untouched.
            auto done = decode_masked_prefix(std::span<const uint8_t>(rec).first(cut), bytes, got);
            ASSERT_TRUE(done.ok()) << cut;
            // Every cut from the first that answers on answers too.
            ASSERT_EQ(*done, cut >= last_needed) << cut;
            if (!*done) continue;
            for (size_t i = 0; i < mask.size(); ++i) {
                const Value& want = !mask[i] ? untouched : i < values.size() ? values[i] : Value();
                EXPECT_TRUE(same(got[i], want)) << "cut " << cut << " column " << i;
            }
        }
        // The last masked value, not the record's end, decides: the first column needs the
        // header and its one byte, the Real the whole record (a Null's tag is its value).
        if (mask == masks[0]) EXPECT_EQ(last_needed, 7u);
        if (mask == masks[3]) EXPECT_EQ(last_needed, rec.size());
    }
}

}  // namespace
}  // namespace quorvel
