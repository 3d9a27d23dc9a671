// Which edges a graph step follows from a node: shared by the parser's graph statements and the
// graph store's neighbour lookups.
#pragma once

#include <cstdint>

namespace quorvel {

enum class Direction : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// The name the debug forms print.
inline const char* direction_name(Direction d) {
    switch (d) {
        case Direction::Outgoing: return "Outgoing";
        case Direction::Incoming: return "Incoming";
        case Direction::Both: return "Both";
    }
    return "?";
}

}  // namespace quorvel
