// The pages a database's live trees use: the catalog tree on page 1 and the tree of every table
// and index it names, overflow chains included. A copy of the database made of these pages alone,
// numbered afresh, leaves out every free page and every page of a dropped tree.
#pragma once

#include <optional>

#include "pager/vacuum.h"
#include "traits/error.h"

namespace quorvel {

class Pager;

// The plan of that copy: the live pages in ascending order, each rewritten so that its page
// numbers (child pages, overflow chains, the catalog's root pages, the vector-snapshot root in
// the file header) name the copy's pages. A page keeps its order, so no number grows, and a root
// page number in a catalog record is rewritten in place, padded with spaces to its old length,
// which leaves every cell and chain of the catalog the size it was. Nothing when the trees cannot
// all be walked (a damaged tree, a page two trees share) or a catalog record holds its root page
// in a form that cannot be rewritten so: such a database is copied page for page, as it is.
Result<std::optional<PagePlan>> compact_copy_plan(Pager& pager);

}  // namespace quorvel
