// Grounded decisions: a verification or classification backed by the nearest vectors of a named
// corpus. Corpora live in one process-wide registry; nothing in the engine fills it, so SQL calls
// fall back to the ungrounded decisions unless some caller registers a corpus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/qiv.h"
#include "traits/error.h"
#include "vector/hnsw/hnsw_index.h"

namespace quorvel::qiv {

// Adds or replaces a corpus under its name lower-cased with full Unicode rules.
void register_grounding_corpus(std::string_view name, std::shared_ptr<const HnswIndex> index);
// The corpus of that name in any letter case; none when absent.
std::shared_ptr<const HnswIndex> find_grounding_corpus(std::string_view name);


}  // namespace quorvel::qiv
