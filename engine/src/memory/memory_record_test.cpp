#include "memory/memory_record.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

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

    EXPECT_EQ(memory_entry_to_json(MemoryEntry{}),
              R"({"id":0,"content":"","vector":null,"timestamp":0,"last_accessed":0,"importance":0.0,)"
              R"("access_count":0,"tags":[],"associations":[],"namespace":null,"session_id":null,)"
              R"("external_id":null,"source_version":null,"embedding_model":null,"expires_at":null,)"
              R"("revision":0,"updated_at":0,"content_hash":""})");
}

}  // namespace
}  // namespace quorvel
