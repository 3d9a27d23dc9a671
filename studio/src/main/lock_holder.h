// Saying who holds a database file that an open found busy.
#pragma once

#include <string>

#include "traits/error.h"

namespace quorvel::studio {

// The text of a failed open of the file at `path`: the engine's own, and for a busy file the
// process its lock file names, with that process's name where the system tells it.
std::string open_failure_text(const EngineError& error, const std::string& path);

}  // namespace quorvel::studio
