// Which of the handle's two entries answers a text: every road into the engine (the studio's
// commands, the training service, the WebAssembly module and the pages over it) asks here, so a
// text runs the same way wherever it is sent.
#pragma once

#include <string_view>

namespace quorvel {

// True when the text is answered with rows (Database::query): SELECT, WITH, EXPLAIN, vector
// search, every GRAPH read (TRAVERSE, SHORTEST_PATH, MATCH, ALGORITHM), openCypher MATCH and
// CYPHER texts, and INSERT, UPDATE or DELETE with RETURNING. False for everything else, blank
// text and texts that do not parse (either entry reports the same syntax error for those).
bool statement_answers_rows(std::string_view sql);

}  // namespace quorvel
