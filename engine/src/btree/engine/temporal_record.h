// One row version of a table that keeps history, as the row-history table __sys_time_travel
// stores it: the cell payload is the record's compact JSON, keys in this order:
//
//   {"id":1,"table_name":"docs","row_id":1,"valid_from":5,"valid_to":18446744073709551615,
//    "payload":[2,2,8,1,97]}
//
// `id` is the cell's key; `payload` the version's row record, one decimal per byte. The reader
// also takes the array form of the six values and refuses duplicate or missing keys.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "traits/error.h"

namespace quorvel {

class RecordReader;

struct TemporalRecord {
    // valid_to of the version that is still current.
    static constexpr uint64_t kOpen = std::numeric_limits<uint64_t>::max();

    uint64_t id = 0;
    std::string table_name;  // as the writing statement spelled it
    uint64_t row_id = 0;
    uint64_t valid_from = 0;  // the version is current at t when valid_from <= t < valid_to
    uint64_t valid_to = kOpen;
    std::vector<uint8_t> payload;

    static Result<TemporalRecord> from_json(std::span<const uint8_t> json);
    // Appends the JSON form to `out`.
    void to_json(std::string& out) const;

    bool current_at(uint64_t t) const { return valid_from <= t && t < valid_to; }
    bool is_open() const { return valid_to == kOpen; }
};

Status read_json(RecordReader& r, TemporalRecord& t);

}  // namespace quorvel
