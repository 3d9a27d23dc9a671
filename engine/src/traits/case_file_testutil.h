// Case files of the table-driven tests: an input line, then the expected line.
//
// File format: cases separated by blank lines; each case is two lines,
//     the input text (one line, taken as it is)
//     the expected result
// Lines starting with '#' before a case are comments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel {

struct CaseLine {
    std::string file;
    int line;  // of the input text
    std::string input;
    std::string expected;
};

// Reads one file; malformed layouts are reported as test failures.
std::vector<CaseLine> read_case_file(const std::filesystem::path& path);

// Every *.txt file in the directory, in name order.
std::vector<std::filesystem::path> case_files(const std::filesystem::path& dir);

}  // namespace quorvel
