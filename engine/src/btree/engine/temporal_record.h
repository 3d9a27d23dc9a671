// One row version of a system-versioned table, as the row-history table stores it (JSON).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "traits/error.h"

namespace quorvel {

struct TemporalRecord {
    std::string table_name;
    uint64_t valid_from = 0;  // the version is current at t when valid_from <= t < valid_to
    uint64_t valid_to = 0;
    std::vector<uint8_t> payload;  // the row record of this version; a list of byte values in JSON

    // Reads the JSON form; members other than these four are ignored.
    static Result<TemporalRecord> from_json(std::span<const uint8_t> json);

    bool current_at(uint64_t t) const { return valid_from <= t && t < valid_to; }
};

}  // namespace quorvel
