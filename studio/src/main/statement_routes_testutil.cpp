/*
 * Reads the statement-routes table at QUORVEL_STATEMENT_ROUTES into setup statements and cases,
 * skipping blank and # lines; an unreadable file, an unknown word or no cases is a test failure,
 * yet the parsed result is still returned.
 */
#include "statement_routes_testutil.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::studio {

StatementRoutes read_statement_routes() {
    StatementRoutes out;
    std::ifstream in(QUORVEL_STATEMENT_ROUTES);
    EXPECT_TRUE(in.good()) << "cannot read " << QUORVEL_STATEMENT_ROUTES;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        // A line without a space is all word with empty SQL, so a bare "query" adds a case whose
        // text is "".
        const std::string sql = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "setup") {
            out.setup.push_back(sql);
        } else if (word == "query" || word == "execute") {
            out.cases.push_back({sql, word == "query"});
        } else {
            ADD_FAILURE() << "statement_routes.txt: unknown line: " << line;
        }
    }
    EXPECT_FALSE(out.cases.empty());
    return out;
}

}  // namespace quorvel::studio
