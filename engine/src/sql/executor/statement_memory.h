// The bytes a statement holds at once in gathered rows, groups, sort buffers and result rows,
// counted against the database's per-statement bound. The count is approximate (payloads, vector
// capacities and a word per allocation) but cheap: each holder adds what it keeps as it keeps it
// and gives its share back when it goes, so a statement that ends, well or not, holds nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "traits/error.h"
#include "traits/row.h"
#include "traits/value.h"

namespace quorvel {

// Each heap block costs about two words of bookkeeping besides its bytes.
inline constexpr uint64_t kHeapBlockOverhead = 16;

// What a Text, Blob or Vector keeps on the heap, allocator words included (0 for a short text).
uint64_t heap_bytes_of(const Value& value);

// What a value or a row keeps on the heap and in its slot. Inline, and a Null or a number costs
// its slot alone, since rows are counted one by one on the scans and joins.
inline uint64_t held_bytes_of(const Value& value) {
    return sizeof(Value) + (value.kind() > ValueKind::Real ? heap_bytes_of(value) : 0);
}
inline uint64_t held_bytes_of(const Row& row) {
    // The row, its values' block and the room that block keeps past its values.
    uint64_t bytes = sizeof(Row) + kHeapBlockOverhead + (row.values.capacity() - row.values.size()) * sizeof(Value);
    for (const Value& v : row.values) bytes += held_bytes_of(v);
    return bytes;
}

// One per database: statements on a database run one at a time.
class StatementMemory {
public:
    static constexpr uint64_t kDefaultLimit = uint64_t{1} << 30;  // 1 GiB

    uint64_t limit() const { return limit_; }
    // 0: no bound.
    void set_limit(uint64_t bytes) { limit_ = bytes; }
    uint64_t held() const { return held_; }

    Status take(uint64_t bytes) {
        held_ += bytes;
        if (limit_ != 0 && held_ > limit_) return exceeded();
        return ok_status();
    }
    void give_back(uint64_t bytes) { held_ = bytes > held_ ? 0 : held_ - bytes; }

    // The refusal naming what would not fit (`held`, a phrase such as "the rows it holds at once
    // (...)") and what could narrow it (`advice`, after "narrow it with" or in its place).
    EngineError refusal(std::string_view held, std::string_view advice) const;
    // Whether the running statement is an aggregate one: its refusal then does not advise one.
    void set_aggregating(bool on) { aggregating_ = on; }
    bool aggregating() const { return aggregating_; }

private:
    EngineError exceeded() const;

    uint64_t limit_ = kDefaultLimit;
    uint64_t held_ = 0;
    bool aggregating_ = false;
};

// Marks a statement as aggregating while it runs (see StatementMemory::set_aggregating).
class AggregatingStatement {
public:
    AggregatingStatement(StatementMemory& memory, bool on) : memory_(memory), before_(memory.aggregating()) {
        memory_.set_aggregating(on);
    }
    ~AggregatingStatement() { memory_.set_aggregating(before_); }
    AggregatingStatement(const AggregatingStatement&) = delete;
    AggregatingStatement& operator=(const AggregatingStatement&) = delete;

private:
    StatementMemory& memory_;
    bool before_;
};

// One holder's share of its statement's count, given back when the holder goes. Without a
// counter (a caller outside any statement) it counts nothing.
class HeldBytes {
public:
    explicit HeldBytes(StatementMemory* memory) : memory_(memory) {}
    ~HeldBytes() { release(); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    Status add(uint64_t bytes) {
        if (!memory_) return ok_status();
        bytes_ += bytes;
        return memory_->take(bytes);
    }
    // A row kept in a growing list: with the room the list keeps ahead of its rows.
    Status add_row(const Row& row) { return memory_ ? add(held_bytes_of(row) + sizeof(Row)) : ok_status(); }
    // Gives back part of the share (a row it stood for was let go).
    void give_back(uint64_t bytes) {
        if (bytes > bytes_) bytes = bytes_;
        bytes_ -= bytes;
        if (memory_) memory_->give_back(bytes);
    }
    // Gives the whole share back (the rows it stood for were let go).
    void release() {
        if (memory_) memory_->give_back(bytes_);
        bytes_ = 0;
    }
    StatementMemory* memory() const { return memory_; }

private:
    StatementMemory* memory_;
    uint64_t bytes_ = 0;
};

}  // namespace quorvel
