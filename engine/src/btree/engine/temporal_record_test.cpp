/*
 * Tests that TemporalRecord's JSON form round-trips, which variations the reader accepts, and
 * which malformed inputs it refuses.
 */
#include "btree/engine/temporal_record.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Result<TemporalRecord> parse(const std::string& s) {
    // Passes the string's bytes as the span that from_json expects.
    return TemporalRecord::from_json(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(TemporalRecord, WritesTheCompactFormAndReadsItBack) {
    TemporalRecord rec;
    rec.id = 1;
    rec.table_name = "do\"cs";
    rec.row_id = 1;
    rec.valid_from = 5;
    rec.payload = {2, 2, 8, 1, 97};
    std::string json;
    rec.to_json(json);
    // The quote in the table name comes out escaped, and the default valid_to is written as the
    // largest 64-bit value.
    EXPECT_EQ(json,
              R"({"id":1,"table_name":"do\"cs","row_id":1,"valid_from":5,"valid_to":18446744073709551615,"payload":[2,2,8,1,97]})");
    // Reading the output back must restore the escaped name, the open end and the payload bytes.
    Result<TemporalRecord> back = parse(json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->table_name, "do\"cs");
    EXPECT_TRUE(back->is_open());
    EXPECT_EQ(back->payload, rec.payload);
}

TEST(TemporalRecord, ReaderTakesOtherOrdersUnknownKeysAndTheArrayForm) {
    // The first text has keys out of order and an unknown key with nested content, which is
    // skipped. The second is the positional array form, in field order.
    const char* accepted[] = {
        R"( { "payload" : [1,2,255], "x":{"deep":[[1,{"a":null}]]}, "valid_to":5, "row_id":3,
              "valid_from":1, "table_name":"t", "id":7 } )",
        R"([7,"t",3,1,5,[1,2,255]])",
    };
    for (const char* text : accepted) {
        Result<TemporalRecord> rec = parse(text);
        ASSERT_TRUE(rec.ok()) << text << ": " << rec.error().message();
        EXPECT_EQ(rec->id, 7u);
        EXPECT_EQ(rec->table_name, "t");
        EXPECT_EQ(rec->row_id, 3u);
        EXPECT_EQ(rec->valid_from, 1u);
        EXPECT_EQ(rec->valid_to, 5u);
        EXPECT_EQ(rec->payload, (std::vector<uint8_t>{1, 2, 255}));
    }
}

TEST(TemporalRecord, ReaderRefusesMalformedRecords) {
    // Refused cases include a missing key, a repeated key, bytes outside 0..255, negative or
    // fractional numbers, a value above 64 bits, a wrong type, a string or nested array as
    // payload, an array of the wrong length, trailing text, and empty input.
    const char* refused[] = {
        R"({"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":[]})",                   // no id
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2})",                         // no payload
        R"({"id":1,"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":[]})",     // key twice
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":[256]})",
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":-1,"valid_to":2,"payload":[]})",
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1.5,"valid_to":2,"payload":[]})",
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":18446744073709551616,"payload":[]})",
        R"({"id":1,"table_name":7,"row_id":1,"valid_from":1,"valid_to":2,"payload":[]})",
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":"AQI="})",
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":[[1]]})",
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":[1,-1]})",
        R"([1,"t",1,1,2])",
        R"([1,"t",1,1,2,[],3])",
        R"({"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":[]} x)",
        "",
    };
    for (const char* text : refused) EXPECT_FALSE(parse(text).ok()) << text;
    // Nesting 200 levels deep is refused, even inside a key the reader would otherwise skip.
    std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') +
                       R"(,"id":1,"table_name":"t","row_id":1,"valid_from":1,"valid_to":2,"payload":[]})";
    EXPECT_FALSE(parse(deep).ok());
}

}  // namespace
}  // namespace quorvel
