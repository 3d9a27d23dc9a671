// RaBitQ-style quantization of one vector: the unit vector's components coded in 1 or 2 bits each,
// with the norm kept beside the codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "traits/error.h"

namespace quorvel {

// `vector_json` is a JSON array of finite numbers. The answer:
// {"bits":b,"dimensions":n,"norm":x,"codes":[...],"packed_bytes":m,"compression_ratio":r}.
// Other bit counts: Constraint "RaBitQ supports 1 or 2 bits per dimension".
Result<std::string> rabitq_quantize_json(std::string_view vector_json, uint32_t bits);

}  // namespace quorvel
