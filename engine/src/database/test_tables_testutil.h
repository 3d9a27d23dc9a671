// Statement handlers for tests of the handle, standing in for the real row and schema statements:
// a table is a table B-tree of (id, v) rows registered in the catalog.
//   CREATE TABLE name (...)    registers the table; a name ending "_fail" fails after registering
//   INSERT INTO t VALUES (id, 'v'), ...
//                              stores the row under id (an Integer, else the next free id); the
//                              text 'fail' fails after storing it
//   SELECT * FROM t            the rows (id, v) in id order
//   ANALYZE t                  stores statistics for t
#pragma once

#include <string>
#include <vector>

#include "database/database.h"

namespace quorvel::testing {

void install_test_tables(Executor& executor);
void install_test_tables(const Database& db);

// An in-memory database with the test tables installed and the table t (id, v) created.
Database open_with_table_t();

// Makes loading the catalog fail: damages the tree header on page 1 through the pager (outside a
// transaction the change reaches storage at once) and returns the byte it replaced.
uint8_t damage_page_one(Pager& pager);
void repair_page_one(Pager& pager, uint8_t old);

// The rows of SELECT * FROM table as "id:v" texts.
std::vector<std::string> table_rows(const Database& db, const std::string& table);

}  // namespace quorvel::testing
