// The `quorvel` command-line tool: maintenance of a database file from a shell, as Storage
// Diagnostics tells the user to run it, and the two commands the studio page advises.
//
//   quorvel DB --checkpoint    folds the write-ahead log into the database file
//   quorvel DB --vacuum        the same, and rebuilds vector indexes that hold deleted entries
//   quorvel init DB --password
//                              makes a new encrypted database; the passphrase comes from the
//                              terminal without echo (asked twice), or as one line of standard
//                              input when that is not a terminal. An existing file is refused.
//   quorvel import csv FILE --table TABLE --db DB
//                              streams a CSV file into a new table as the page's import makes it
//                              (see csv_import.h), replacing a table of the same name; a refused
//                              import changes nothing, and leaves no file of a database it made
//
// `--password` added to a command that opens a database opens an encrypted one: the passphrase is
// read as init reads it (asked once on a terminal). init refuses a passphrase that is not UTF-8
// text without NUL bytes, and a DB name starting with "-".
//
// Exit status 0 on success, 1 when the engine refused (its message on the error stream), 2 for a
// command line it does not understand, 3 when the work was done but the close could not fold the
// log into the database file (the message names the log: it holds the work, keep it with the
// file; the next open replays it), 4 when an import's rows went into the log only because the
// database file was replaced while it ran (the next open sets that log aside).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvel::cli {

inline constexpr int kCloseFailedStatus = 3;
inline constexpr int kFileReplacedStatus = 4;

// Where the tool meets its user beyond the output streams.
struct Console {
    std::istream* input = nullptr;  // a passphrase line when the input is not a terminal
    bool input_is_terminal = false;  // the passphrase is then read from descriptor 0 without echo
    bool progress = false;           // progress lines on the error stream (it is a terminal)
    // Where databases are opened; the system's when none (tests give a fault-injecting one).
    platform::Platform* platform = nullptr;
};

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run(const std::vector<std::string>& args, const Console& console, std::ostream& out, std::ostream& err);

}  // namespace quorvel::cli
