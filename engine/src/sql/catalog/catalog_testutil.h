// Test support for the catalog.
#pragma once

#include "sql/catalog/catalog.h"

namespace quorvel::catalog_test {

// Stores a table's catalog record under the catalog's next record id, bypassing the checks of
// Catalog::create_table (such as the reserved __sys_memory name), as a file written elsewhere
// could hold it. Load the catalog again to see it.
void store_table_record(Pager& pager, const Catalog& catalog, const TableDef& def);

}  // namespace quorvel::catalog_test
