// The last query answer the window's workbench asked the native side to keep: the engine's JSON
// text and where each record lies in it, so the page takes the rows in bounded pieces instead of
// one reply holding them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::studio {

struct HeldAnswer {
    uint64_t id = 0;  // 0: nothing held
    std::string json;
    std::vector<std::pair<size_t, size_t>> records;  // [begin, end) of each element of the array

    void clear() {
        id = 0;
        std::string().swap(json);
        std::vector<std::pair<size_t, size_t>>().swap(records);
    }
};

// The [begin, end) offsets of the elements of a JSON array text, white space around them left
// out; nothing when the text is not one array (strings, nesting and escapes are followed, values
// themselves are not checked).
std::optional<std::vector<std::pair<size_t, size_t>>> json_array_elements(std::string_view json);

}  // namespace quorvel::studio
