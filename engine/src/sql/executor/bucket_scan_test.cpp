#include "sql/executor/bucket_scan.h"

#include <string>

#include <gtest/gtest.h>

#include "sql/executor/index_postings.h"

namespace quorvel {
namespace {

using Ids = std::vector<uint64_t>;

// What the full parse lists, which the in-place read must always agree with.
Ids parsed_ids(std::string_view json, const Value& v) {
    Result<IndexBucket> b = IndexBucket::deserialize(json);
    if (!b.ok()) return {};
    const std::vector<uint64_t>* ids = b->row_ids_for(v);
    return ids ? *ids : Ids();
}

TEST(BucketRowIds, WrittenBucketsListTheValuesOwnEntry) {
    IndexBucket bucket;
    const Value tricky = Value::text("a\"},{\"value\":{\"Text\":\"b\"},\"row_ids\":[9]}\\ é");
    bucket.add_row_id(Value::text("b"), 1);
    bucket.add_row_id(tricky, 2);
    bucket.add_row_id(tricky, 18446744073709551615ull);
    bucket.add_row_id(Value::integer(7), 3);
    bucket.add_row_id(Value::real(2.5), 4);
    bucket.add_row_id(Value::vector({1.5f, -2.0f}), 5);
    const std::string json = bucket.to_json();
    struct Case {
        Value value;
        Ids ids;
    };
    const Case cases[] = {
        {Value::text("b"), {1}},
        {tricky, {2, 18446744073709551615ull}},
        {Value::integer(7), {3}},
        {Value::real(2.5), {4}},
        {Value::vector({1.5f, -2.0f}), {5}},
        {Value::text("7"), {}},     // same digits, other kind
        {Value::real(7.0), {}},     // equal number, other kind
        {Value::text("c"), {}},     // not in the bucket (a hash collision's neighbour)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bucket_row_ids(json, c.value), c.ids) << json;
        EXPECT_EQ(bucket_row_ids(json, c.value), parsed_ids(json, c.value));
    }
    // A bucket of one entry, the usual one, against its own value and the others.
    for (const Case& own : cases) {
        if (own.ids.empty()) continue;
        IndexBucket one;
        for (uint64_t id : own.ids) one.add_row_id(own.value, id);
        const std::string single = one.to_json();
        for (const Case& c : cases) {
            EXPECT_EQ(bucket_row_ids(single, c.value), &c == &own ? own.ids : Ids()) << single;
            EXPECT_EQ(bucket_row_ids(single, c.value), parsed_ids(single, c.value)) << single;
        }
    }
}

TEST(BucketRowIds, OtherLayoutsAndDamageReadAsTheFullParseReadsThem) {
    const Value red = Value::text("red");
    const std::string texts[] = {
        // spaced and reordered: valid JSON the compact read does not take
        R"({ "entries" : [ {"value":{"Text":"red"},"row_ids":[3, 9]} ] })",
        R"({"entries":[{"row_ids":[4],"value":{"Text":"red"}}]})",
        // an escape the writer would not use
        R"({"entries":[{"value":{"Text":"r\u0065d"},"row_ids":[5]}]})",
        // damaged: truncated, trailing bytes, a leading zero, a negative id, not JSON at all
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[3,9])",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[3]}]}x)",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[03]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[-3]}]})",
        "",
        "{\"entries\":[{\"value\":{\"Text\":\"red\\",
        // empty lists
        R"({"entries":[]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[]}]})",
    };
    for (const std::string& json : texts) EXPECT_EQ(bucket_row_ids(json, red), parsed_ids(json, red)) << json;
    EXPECT_EQ(bucket_row_ids(texts[0], red), (Ids{3, 9}));
    EXPECT_EQ(bucket_row_ids(texts[2], red), (Ids{5}));
    EXPECT_EQ(bucket_row_ids(texts[3], red), Ids());
}

}  // namespace
}  // namespace quorvel
