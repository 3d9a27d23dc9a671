// Helpers shared by the B-tree and walk tests: pagers, trees, page inspection and page accounting.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/page.h"
#include "pager/pager.h"
#include "platform/temp_dir.h"

namespace quorvel::btree_test {

using Bytes = std::vector<uint8_t>;
using platform::TempDir;

Pager memory_pager(uint16_t page_size = 4096);
// A fresh empty tree on a newly allocated page.
uint32_t new_tree(Pager& pager);
// Makes page 1 an empty leaf, the catalog root.
void init_page1_tree(Pager& pager);

Bytes payload(size_t size, uint32_t seed);
Bytes page_of(Pager& pager, uint32_t page);
PageHeader header_of(Pager& pager, uint32_t page);
std::vector<uint64_t> leaf_ids(Pager& pager, uint32_t page);
std::vector<InteriorCell> interior_cells(Pager& pager, uint32_t page);
// Pages of an overflow chain, in order.
std::vector<uint32_t> chain_pages(Pager& pager, uint32_t first);

// Every page the freelist holds (trunks included).
std::vector<uint32_t> freelist_pages(Pager& pager);
// Every page of a tree: its B-tree pages and the pages of its overflow chains.
std::vector<uint32_t> tree_pages(Pager& pager, uint32_t root);

// Checks the tree's shape: every leaf at one depth, every row id of a child within the keys of
// the parent cells on both sides of it (above the previous key, at most its own), leaves in
// row-id order. With `exact_separators` (a tree that has seen no delete), each key is also the
// largest row id under its child and no leaf but the root is empty. A description of the first
// fault, or an empty string.
std::string check_tree_shape(Pager& pager, uint32_t root, bool exact_separators);

struct LeafFill {
    size_t leaves = 0;
    double fill = 0;  // mean share of the leaves' cell bytes in use
};
LeafFill leaf_fill(Pager& pager, uint32_t root);

// Checks that the tree holds exactly `model`, in order and byte for byte; returns a description
// of the first difference, or an empty string.
std::string compare_with_model(Pager& pager, uint32_t root, const std::map<uint64_t, Bytes>& model);

// The text of an error that must report corruption (a test failure if it is of another kind).
std::string corrupt_text(const EngineError& e);

}  // namespace quorvel::btree_test
