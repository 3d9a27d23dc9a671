// Reading one value's row ids out of a stored index bucket (layout in index_postings.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "traits/value.h"

namespace quorvel {

// The row ids the bucket lists for `value`, in stored order; none when no entry matches or the
// bucket does not parse (as IndexBucket::deserialize + row_ids_for would tell). Buckets in the
// compact form the index writes are read in place; anything else goes through the full parse.
std::vector<uint64_t> bucket_row_ids(std::string_view bucket_json, const Value& value);

}  // namespace quorvel
