// The 64-bit key of a value in secondary indexes. It is stored in the index B-trees, so it is
// the same in every process and on every platform:
//
//   SipHash-1-3, key (0, 0), over
//     byte 0      kind: Null 0, Integer 1, Real 2, Text 3, Blob 4, Vector 5
//     Integer     8 bytes, two's complement, little-endian
//     Real        8 bytes of the IEEE bit pattern, little-endian
//     Text        the UTF-8 bytes, then one byte 0xFF
//     Blob        the length as 8 bytes little-endian, then the bytes
//     Vector      4 bytes of each component's IEEE bit pattern, little-endian; no length
//     Null        nothing
//   a hash of 0 is stored as 1.
//
// Not the in-memory grouping hash of traits/value.h: Integer 5 and Real 5.0, or 0.0 and -0.0,
// get different keys here.
#pragma once

#include <cstdint>

#include "traits/value.h"

namespace quorvel {

uint64_t hash_value(const Value& v);

}  // namespace quorvel
