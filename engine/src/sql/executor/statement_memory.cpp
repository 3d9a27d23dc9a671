/*
 * Formats the per-statement memory refusal and estimates the heap bytes behind a Text, Blob or
 * Vector value.
 */
#include "sql/executor/statement_memory.h"

#include <fmt/format.h>

#include <string>

namespace quorvel {

namespace {

// Uses the largest binary unit that divides the count exactly: 1073741824 gives "1 GiB", 1572864
// gives "1536 KiB", and 1000 and 0 give "1000 bytes" and "0 bytes".
std::string size_text(uint64_t bytes) {
    struct Unit {
        uint64_t size;
        const char* name;
    };
    for (Unit u : {Unit{uint64_t{1} << 40, "TiB"}, Unit{uint64_t{1} << 30, "GiB"}, Unit{uint64_t{1} << 20, "MiB"},
                   Unit{uint64_t{1} << 10, "KiB"}})
        if (bytes >= u.size && bytes % u.size == 0) return fmt::format("{} {}", bytes / u.size, u.name);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

EngineError StatementMemory::refusal(std::string_view held, std::string_view advice) const {
    return EngineError::sentence(
        EngineError::Kind::Constraint,
        fmt::format("Statement exceeds the memory limit of {} per statement: {} would not fit; {}, or raise "
                    "statement_memory_limit in the database config",
                    size_text(limit_), held, advice));
}

EngineError StatementMemory::exceeded() const {
    // An aggregating statement is not told to add an aggregate.
    return refusal("the rows it holds at once (its result, groups or sort buffer)",
                   aggregating_ ? "narrow it with WHERE" : "narrow it with WHERE, LIMIT or an aggregate");
}

uint64_t heap_bytes_of(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Text: {
            const std::string& s = value.text_value();
            // A short text lives inside the string itself.
            const char* at = s.data();
            const char* self = reinterpret_cast<const char*>(&s);
            // A data pointer inside the string object means no heap block; otherwise the count is
            // capacity plus the terminator plus the overhead.
            return at < self || at >= self + sizeof(std::string) ? s.capacity() + 1 + kHeapBlockOverhead : 0;
        }
        case ValueKind::Blob: return value.blob_value().capacity() + kHeapBlockOverhead;
        // Counted by capacity rather than size, since the reserved room is held too.
        case ValueKind::Vector: return value.vector_value().capacity() * sizeof(float) + kHeapBlockOverhead;
        default: return 0;
    }
}

}  // namespace quorvel
