/*
 * Tests the stored JSON form end to end: the exact output bytes of memory_entry_to_json, a round
 * trip through load_memory_record into a MemoryStore, the object and array forms the reader
 * accepts along with the values absent fields take, and the exact error text of each refusal.
 * Loading goes through the load helper, which views a string as the byte payload. Every check
 * reads the result back from store.entries().
 */
#include "memory/memory_record.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/memory_store.h"

namespace quorvel {
namespace {

// Covers escaping of a quote, backslash, tab, control byte and non-ASCII text, short float text,
// and the u64 maximum in associations.
TEST(MemoryEntryJsonTest, WritesEveryFieldInStoredOrderByteExact) {
    MemoryEntry e;
    e.id = 42;
    e.content = "say \"hi\"\\\t\x01\u00e9";
    e.vector = std::vector<float>{1.0f, -0.5f, 0.1f, 1e-7f};
    e.timestamp = 10;
    e.last_accessed = 11;
    e.importance = 0.1f;
    e.access_count = 3;
    e.tags = {"a", "b"};
    e.associations = {1, 18446744073709551615u};
    e.namespace_ = "ns";
    e.external_id = "x";
    e.embedding_model = "m";
    e.expires_at = 99;
    e.revision = 2;
    e.updated_at = 12;
    e.content_hash = "ab";
    EXPECT_EQ(memory_entry_to_json(e),
              R"({"id":42,"content":"say \"hi\"\\\t\u0001)" "\u00e9"
              R"(","vector":[1.0,-0.5,0.1,1e-7],"timestamp":10,"last_accessed":11,"importance":0.1,)"
              R"("access_count":3,"tags":["a","b"],"associations":[1,18446744073709551615],"namespace":"ns",)"
              R"("session_id":null,"external_id":"x","source_version":null,"embedding_model":"m","expires_at":99,)"
              R"("revision":2,"updated_at":12,"content_hash":"ab"})");

    // A default entry shows every absent optional as null and the empty content_hash as "", with
    // importance written as 0.0.
    EXPECT_EQ(memory_entry_to_json(MemoryEntry{}),
              R"({"id":0,"content":"","vector":null,"timestamp":0,"last_accessed":0,"importance":0.0,)"
              R"("access_count":0,"tags":[],"associations":[],"namespace":null,"session_id":null,)"
              R"("external_id":null,"source_version":null,"embedding_model":null,"expires_at":null,)"
              R"("revision":0,"updated_at":0,"content_hash":""})");
}


// Wraps a string's bytes as the payload span without copying.
Status load(MemoryStore& store, uint64_t row_id, std::string_view payload) {
    return load_memory_record(
        store, row_id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// The eight values every record must carry, as object members.
const std::string kRequired =
    R"("id":1,"content":"note","timestamp":5,"last_accessed":6,"importance":0.5,"access_count":2,)"
    R"("tags":["t"],"associations":[3])";

TEST(MemoryRecordTest, WrittenMemoriesReadBackUnchanged) {
    MemoryEntry e;
    e.id = 9;
    e.content = "line\nwith \"quotes\" \u00e9";
    // 3.4028235e38 is the largest finite f32, so this checks that the float text reads back to the
    // same value.
    e.vector = std::vector<float>{0.1f, -2.5f, 3.4028235e38f};
    // 2^64 - 2, just below the maximum, checks that u64 precision survives the JSON text.
    e.timestamp = 18446744073709551614u;
    e.importance = 0.3f;
    e.tags = {"a", "\u00c9"};
    e.associations = {1, 2};
    e.namespace_ = "ns";
    e.session_id = "s";
    e.external_id = "x";
    e.source_version = "v1";
    e.embedding_model = "m";
    // expires_at 0 must read back as a present 0, not as absent.
    e.expires_at = 0;
    e.revision = 3;
    e.updated_at = 4;
    e.content_hash = "h";
    MemoryStore store;
    ASSERT_TRUE(load(store, 9, memory_entry_to_json(e)).ok());
    // Whole-entry equality shows that the store keeps revision, updated_at and content_hash as
    // given when they are set.
    EXPECT_EQ(store.entries().at(9), e);
}

TEST(MemoryRecordTest, AcceptedFormsAndTheValuesOfAbsentFields) {
    MemoryEntry absent;  // what the eight required values below give, once loaded
    absent.id = 1;
    absent.content = "note";
    absent.timestamp = 5;
    absent.last_accessed = 6;
    absent.importance = 0.5f;
    absent.access_count = 2;
    absent.tags = {"t"};
    absent.associations = {3};
    // The store fills the unset fields on load: revision 1, updated_at equal to the timestamp 5,
    // and the hash of "note".
    absent.revision = 1;
    absent.updated_at = 5;
    absent.content_hash = memory_content_hash("note");

    const struct {
        const char* name;
        std::string payload;
        std::function<void(MemoryEntry&)> differs;  // from `absent`
    } cases[] = {
        {"required keys only", "{" + kRequired + "}", [](MemoryEntry&) {}},
        {"keys in another order, white space around",
         " \n{\"tags\":[\"t\"] , \"associations\":[3],\"access_count\":2,\"importance\":0.5,\"last_accessed\":6,"
         "\"timestamp\":5,\"content\":\"note\",\"id\":1}\t\r\n",
         [](MemoryEntry&) {}},
        {"unknown keys skipped whatever they hold",
         "{\"score\":{\"deep\":[1,{\"x\":null}]}," + kRequired + ",\"zzz\":\"\"}", [](MemoryEntry&) {}},
        {"nullable fields given null",
         "{" + kRequired +
             R"(,"vector":null,"namespace":null,"session_id":null,"external_id":null,"source_version":null,)"
             R"("embedding_model":null,"expires_at":null})",
         [](MemoryEntry&) {}},
        {"optional fields given values",
         "{" + kRequired +
             R"(,"vector":[1,0.5],"namespace":"N","expires_at":7,"revision":4,"updated_at":8,"content_hash":"c"})",
         [](MemoryEntry& e) {
             // Explicit revision, updated_at and content_hash are kept, not replaced by the
             // store's fill-ins.
             e.vector = std::vector<float>{1.0f, 0.5f};
             e.namespace_ = "N";
             e.expires_at = 7;
             e.revision = 4;
             e.updated_at = 8;
             e.content_hash = "c";
         }},
        {"array of nine values", R"([1,"note",null,5,6,0.5,2,["t"],[3]])", [](MemoryEntry&) {}},
        {"array of twelve values", R"([1,"note",[2],5,6,0.5,2,["t"],[3],"ns",null,"x"])",
         [](MemoryEntry& e) {
             // The integer 2 in the vector is accepted as the f32 2.0.
             e.vector = std::vector<float>{2.0f};
             e.namespace_ = "ns";
             e.external_id = "x";
         }},
        {"array of all eighteen values",
         R"([1,"note",null,5,6,0.5,2,["t"],[3],null,null,null,null,null,9,2,3,"c"])",
         [](MemoryEntry& e) {
             // The tenth to fourteenth values are null here, so only the last four differ from
             // absent.
             e.expires_at = 9;
             e.revision = 2;
             e.updated_at = 3;
             e.content_hash = "c";
         }},
    };
    // Each case loads into a fresh store, so earlier cases cannot affect it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        const Status s = load(store, 1, c.payload);
        // The error message is printed on failure so that a refused case shows why.
        ASSERT_TRUE(s.ok()) << s.error().message();
        // Starts from the shared expectation and applies only the case's differences.
        MemoryEntry expected = absent;
        c.differs(expected);
        EXPECT_EQ(store.entries().at(1), expected);
    }
}

// Each message is the full display text: the error kind's prefix, then the loader's wrapper, then
// the reader's detail with the line and column where it stopped.
TEST(MemoryRecordTest, RefusalsCarryTheirExactMessages) {
    const struct {
        uint64_t key;
        std::string payload;
        std::string message;  // the whole display text
    } cases[] = {
        {1, "{" + kRequired + R"(,"content":"again"})",
         "Database corrupted: Invalid memory record 1: duplicate field `content` at line 1 column 132"},
        {1, R"({"id":1,"content":"note","timestamp":5,"last_accessed":6,"importance":0.5,"access_count":2,)"
            R"("associations":[]})",
         "Database corrupted: Invalid memory record 1: missing field `tags` at line 1 column 109"},
        {1, R"({"id":1,"content":"note"})",
         "Database corrupted: Invalid memory record 1: missing field `timestamp` at line 1 column 25"},
        {1, R"([1,"note",null,5,6,0.5,2,["t"]])",
         "Database corrupted: Invalid memory record 1: invalid length 8, expected struct MemoryEntry with 18 "
         "elements at line 1 column 31"},
        {1, R"([1,"note"])",
         "Database corrupted: Invalid memory record 1: invalid length 2, expected struct MemoryEntry with 18 "
         "elements at line 1 column 10"},
        {1, R"([1,"note",null,5,6,0.5,2,["t"],[3],null,null,null,null,null,null,0,0,"",1])",
         "Database corrupted: Invalid memory record 1: invalid length 19, expected struct MemoryEntry with 18 "
         "elements at line 1 column 74"},
        {1, "5", "Database corrupted: Invalid memory record 1: invalid type: integer `5`, expected struct MemoryEntry "
                 "at line 1 column 1"},
        {1, R"("note")", "Database corrupted: Invalid memory record 1: invalid type: string \"note\", expected struct "
                         "MemoryEntry at line 1 column 6"},
        {1, "{" + kRequired + "} x",
         "Database corrupted: Invalid memory record 1: syntax error while parsing value - invalid literal; last "
         "read: '3]} x'; expected end of input at line 1 column 125"},
        {1, R"({"id":"1"})",
         "Database corrupted: Invalid memory record 1: invalid type: string \"1\", expected u64 at line 1 column 9"},
        {1, R"({"id":-1})",
         "Database corrupted: Invalid memory record 1: invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {1, R"([1,"note",null,5,6,"high",2,[],[]])",
         "Database corrupted: Invalid memory record 1: invalid type: string \"high\", expected f32 at line 1 column 25"},
        {1, R"([1,"note",[0.5,null],5,6,0.5,2,[],[]])",
         "Database corrupted: Invalid memory record 1: invalid type: null, expected f32 at line 1 column 19"},
        {1, R"([1,"note",null,5,6,0.5,2,"t",[]])",
         "Database corrupted: Invalid memory record 1: invalid type: string \"t\", expected a sequence at line 1 "
         "column 28"},
        {1, R"([1,"note",null,5,6,0.5,2,[],[],7])",
         "Database corrupted: Invalid memory record 1: invalid type: integer `7`, expected a string at line 1 column "
         "32"},
        {6, R"([5,"note",null,5,6,0.5,2,[],[]])", "Database corrupted: Memory record key 6 does not match payload ID 5"},
        {0, R"([0,"note",null,5,6,0.5,2,[],[]])", "Database corrupted: Invalid persisted memory ID"},
        {1, R"([1," ",null,5,6,0.5,2,[],[]])",
         "Constraint violation: Memory content is empty or exceeds max_document_bytes"},
        // A row record, as an ordinary table of that name would hold, is not JSON at all.
        {1, std::string("\x02\x01\x05\x00", 4), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        MemoryStore store;
        const Status s = load(store, c.key, c.payload);
        ASSERT_FALSE(s.ok());
        // An empty message marks the non-JSON case, where only the kind and the wrapper's prefix
        // are fixed.
        if (c.message.empty()) {
            EXPECT_EQ(s.error().kind(), EngineError::Kind::Corrupted);
            // rfind at position 0 tests that the text starts with the prefix.
            EXPECT_EQ(s.error().text().rfind("Invalid memory record 1: ", 0), 0u) << s.error().message();
        } else {
            EXPECT_EQ(s.error().message(), c.message);
        }
        // A refused record must leave the store empty, including refusals from the store's own
        // checks.
        EXPECT_TRUE(store.entries().empty());
    }
}

}  // namespace
}  // namespace quorvel
