// The stored form of a memory: one "__sys_memory" record per memory, keyed by its id, whose payload
// is the memory's JSON text and nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "memory/memory_entry.h"

namespace quorvel {

// The object form, keys in the stored order, compact: {"id":1,"content":"...","vector":null,...}.
// Absent optional fields are written as null.
std::string memory_entry_to_json(const MemoryEntry& entry);

}  // namespace quorvel
