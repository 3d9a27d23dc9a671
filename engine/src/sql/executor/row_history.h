// Row history: every version of a row of a table that keeps history is one TemporalRecord in
// __sys_time_travel, open (valid_to = TemporalRecord::kOpen) while it is the current version.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "btree/engine/temporal_record.h"
#include "traits/error.h"

namespace quorvel {

class Catalog;
class Pager;

// Whole seconds since the Unix epoch by the platform's clock.
uint64_t history_clock_seconds();

// The next history second after `last` (the executor's last reading, updated): `now_seconds`
// when it lies above `last`, else last + 1, so readings strictly increase even when the system
// clock stands still or steps back.
inline uint64_t next_history_timestamp(uint64_t& last, uint64_t now_seconds) {
    last = now_seconds > last ? now_seconds : last + 1;
    return last;
}

// Opens a version: creates __sys_time_travel when missing and stores the record under the
// history table's next row id. Tables named "__sys_..." (exact case) get no history.
Status append_temporal_record(Catalog& catalog, Pager& pager, std::string_view table, uint64_t row_id,
                              std::span<const uint8_t> payload, uint64_t valid_from,
                              uint64_t valid_to = TemporalRecord::kOpen);

// Closes the first open version of (table, row id) at `valid_to`; nothing when there is none.
// Records that do not read are passed over.
Status close_temporal_version(Catalog& catalog, Pager& pager, std::string_view table, uint64_t row_id,
                              uint64_t valid_to);

// Closes every open version of the table at `valid_to` (the table is being dropped).
Status close_table_history(Catalog& catalog, Pager& pager, std::string_view table, uint64_t valid_to);

// The largest valid_from or closed valid_to stored; 0 without history. An executor starts its
// clock there after an open, so no interval inverts when the clock was set back meanwhile.
Result<uint64_t> latest_history_second(const Catalog& catalog, Pager& pager);

// Before an executor's first history reading (`last` still 0), moves its clock up to the latest
// stored second. A history that does not read leaves the clock as it is.
void catch_up_history_clock(uint64_t& last, const Catalog& catalog, Pager& pager);

}  // namespace quorvel
