// Nearest-neighbour queries (SELECT ... ORDER BY v <-> [...] LIMIT k) and the table's vector
// index as row changes reach it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sql/executor/state_hooks.h"
#include "traits/row.h"

namespace quorvel {

class Executor;

// The index under `key`; when there is none, a new Cosine index of `dimensions` with the default
// parameters is put there first.
HnswIndex& insert_new_vector_index(VectorIndexMap& indexes, const std::string& key, uint64_t dimensions);

// Ascending distance; stable, so rows at equal distances keep their order.
void sort_vector_hits(std::vector<std::pair<float, Row>>& hits);

// Installs the VectorSearch handler of the query path.
void install_vector_search_handlers(Executor& executor);

}  // namespace quorvel
