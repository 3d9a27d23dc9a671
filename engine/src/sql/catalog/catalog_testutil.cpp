/*
 * Writes a table record straight into the catalog tree on page 1, under the catalog's next record
 * id, and refreshes the file header; the catalog object itself is left untouched.
 */
#include "sql/catalog/catalog_testutil.h"

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "pager/pager.h"

namespace quorvel::catalog_test {

void store_table_record(Pager& pager, const Catalog& catalog, const TableDef& def) {
    const std::string json = def.serialize();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    EXPECT_TRUE(btree_insert(pager, 1, catalog.next_record_id(), bytes).ok());
    EXPECT_TRUE(refresh_file_header(pager).ok());
}

}  // namespace quorvel::catalog_test
