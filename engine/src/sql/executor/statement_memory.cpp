#include "sql/executor/statement_memory.h"

#include <fmt/format.h>

#include <string>

namespace quorvel {

namespace {

// Each heap block costs about a word of bookkeeping besides its bytes.
constexpr uint64_t kBlockOverhead = 16;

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

EngineError StatementMemory::exceeded() const {
    return EngineError::sentence(
        EngineError::Kind::Constraint,
        fmt::format("Statement exceeds the memory limit of {} per statement: the rows it holds at once (its result, "
                    "groups or sort buffer) would not fit; narrow it with WHERE, LIMIT or an aggregate, or raise "
                    "statement_memory_limit in the database config",
                    size_text(limit_)));
}

uint64_t held_bytes_of(const Value& value) {
    uint64_t bytes = sizeof(Value);
    switch (value.kind()) {
        case ValueKind::Text: {
            const std::string& s = value.text_value();
            // A short text lives inside the string itself.
            const char* at = s.data();
            const char* self = reinterpret_cast<const char*>(&s);
            if (at < self || at >= self + sizeof(std::string)) bytes += s.capacity() + 1 + kBlockOverhead;
            break;
        }
        case ValueKind::Blob: bytes += value.blob_value().capacity() + kBlockOverhead; break;
        case ValueKind::Vector: bytes += value.vector_value().capacity() * sizeof(float) + kBlockOverhead; break;
        default: break;
    }
    return bytes;
}

uint64_t held_bytes_of(const Row& row) {
    uint64_t bytes = sizeof(Row) + kBlockOverhead + (row.values.capacity() - row.values.size()) * sizeof(Value);
    for (const Value& v : row.values) bytes += held_bytes_of(v);
    return bytes;
}

Status HeldBytes::add_row(const Row& row) {
    if (!memory_) return ok_status();
    // And the room a growing list of rows keeps ahead of its rows.
    return add(held_bytes_of(row) + sizeof(Row));
}

}  // namespace quorvel
