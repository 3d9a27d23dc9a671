// The pages a table B-tree occupies, as one list: its root, interior and leaf pages and the
// overflow chains of its records. Dropping a tree hands them back to the freelist; a copy of the
// database that leaves out unused pages keeps exactly the pages of its live trees.
#pragma once

#include <cstdint>
#include <vector>

#include "traits/error.h"

namespace quorvel {

class Pager;

enum class TreePageKind : uint8_t { Interior, Leaf, Overflow };

struct TreePage {
    uint32_t page = 0;
    TreePageKind kind = TreePageKind::Leaf;
};

// Every page of the tree rooted at `root`, the root first, then each page after the one that
// points to it. The walk reads each page once and keeps no page in the cache; it ends with
// EngineError::Corrupted on a page that is neither a table interior nor a table leaf, a page
// reached twice (a loop, or two trees sharing a page), page 1 anywhere below the root, or more
// pages than the database has. Appends to `out`.
Status btree_tree_pages(Pager& pager, uint32_t root, std::vector<TreePage>& out);

// Whether an error of a walk means the tree's pages are damaged (rather than unreadable).
bool is_tree_damage(const EngineError& error);

// Empties a tree that is being dropped: the root becomes an empty leaf (it stays allocated, so a
// reader still holding the root number finds no records) and every other page of the tree,
// overflow chains included, goes to the freelist, highest page first so that later allocations
// take them lowest first. The whole tree is walked before anything changes. A tree too damaged
// to walk whole keeps all its pages but the emptied root: freeing a page it only seems to own
// could hand out a live one, and the drop must still go through, as dropping is how a damaged
// table is got rid of. Other errors (reads that fail) are returned. A root of 0, 1 (the
// catalog's) or past the last page is left alone.
Status btree_release_tree(Pager& pager, uint32_t root);

}  // namespace quorvel
