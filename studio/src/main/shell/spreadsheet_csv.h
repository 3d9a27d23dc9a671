#pragma once
// A CSV as a spreadsheet exports it, for the window's self-test and its benchmark: a byte-order
// mark, CRLF line ends, quoted values holding commas, doubled quotes and now and then a line break.

#include <cstdio>
#include <string>

namespace quorvel {

inline std::string spreadsheet_csv(long rows) {
    std::string out = "\xEF\xBB\xBFid,name,city,score,note\r\n";
    out.reserve(static_cast<size_t>(rows) * 52 + 64);
    char line[160];
    for (long i = 1; i <= rows; ++i) {
        const char* note = i % 1000 == 0 ? "\"two\r\nlines\"" : i % 7 == 0 ? "\"say \"\"hi\"\"\"" : "plain";
        int n = std::snprintf(line, sizeof line, "%ld,\"Name %ld\",\"City, %ld\",%ld.%ld,%s\r\n", i, i, i % 97, i % 1000,
                              i % 10, note);
        out.append(line, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace quorvel
