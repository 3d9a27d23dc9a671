// The stored form of a memory: one "__sys_memory" record per memory, keyed by its id, whose payload
// is the memory's JSON text and nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "memory/memory_entry.h"
#include "traits/error.h"

namespace quorvel {

class MemoryStore;
class RecordReader;

// The object form, keys in the stored order, compact: {"id":1,"content":"...","vector":null,...}.
// Absent optional fields are written as null.
std::string memory_entry_to_json(const MemoryEntry& entry);

// The reader of a stored memory, object or array form: "id", "content", "timestamp",
// "last_accessed", "importance", "access_count", "tags" and "associations" are required, the
// nullable fields read null as none, and in the array form the first nine values must be there.
Status read_json(RecordReader& r, MemoryEntry& entry);

// Loads one "__sys_memory" record (its row id and whole payload) into the store being built:
// Corrupted "Invalid memory record {}: {}" around the reader's refusal, Corrupted "Memory record key
// {} does not match payload ID {}" when the payload's id is not the key, else the store's own
// verdict. The caller walks the table in key order and stops at the first failure.
Status load_memory_record(MemoryStore& store, uint64_t row_id, std::span<const uint8_t> payload);

}  // namespace quorvel
