/*
 * Reads the two-line cases of a table-driven test file and lists the case files of a directory.
 * Layout errors are reported through gtest failures while reading continues.
 */
#include "traits/case_file_testutil.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

namespace quorvel {

std::vector<CaseLine> read_case_file(const std::filesystem::path& path) {
    std::vector<CaseLine> cases;
    std::ifstream in(path);
    std::string line;
    int number = 0;
    CaseLine* open = nullptr;  // a case still waiting for its expected line
    while (std::getline(in, line)) {
        ++number;
        if (open != nullptr) {
            // The blank line is still taken as the expected text, so the case is kept and fails
            // later.
            if (line.empty()) ADD_FAILURE() << path << ":" << number << ": case without an expected line";
            open->expected = line;
            open = nullptr;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        // The previous case's input on line number - 2 means its expected line directly preceded
        // this one. For example, input on 3, expected on 4, new input on 5. A comment line in
        // between also separates cases.
        if (!cases.empty() && cases.back().line == number - 2) {
            ADD_FAILURE() << path << ":" << number << ": cases must be separated by a blank line";
        }
        cases.push_back({path.filename().string(), number, line, ""});
        open = &cases.back();
    }
    if (open != nullptr) ADD_FAILURE() << path << ": last case has no expected line";
    return cases;
}

std::vector<std::filesystem::path> case_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    // Sorting gives a fixed run order, since directory iteration order is unspecified.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace quorvel
