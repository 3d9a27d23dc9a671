// The one table of texts and the entry that answers each (engine/testdata/statement_routes.txt),
// shared by the tests of every road into the engine.
#pragma once

#include <string>
#include <vector>

namespace quorvel::studio {

struct StatementRoutes {
    std::vector<std::string> setup;  // run first, in order, through the execute entry
    struct Case {
        std::string sql;
        bool query = false;  // answered with rows
    };
    std::vector<Case> cases;
};

// Reads the table; a malformed line is a test failure.
StatementRoutes read_statement_routes();

}  // namespace quorvel::studio
