// The `quorvel` command-line tool: maintenance of a database file from a shell, as Storage
// Diagnostics tells the user to run it.
//
//   quorvel DB --checkpoint   folds the write-ahead log into the database file
//   quorvel DB --vacuum       the same, and rebuilds vector indexes that hold deleted entries
//
// Exit status 0 on success, 1 when the engine refused (its message on the error stream), 2 for a
// command line it does not understand.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorvel::cli {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvel::cli
