// The SELECT handler of the query path: sources (no FROM, view, table), the base scan, the join
// and the shared stages of select_stages.h.
#pragma once

namespace quorvel {

class Executor;

// Installs the Select handler in the executor's handler table.
void install_select_handlers(Executor& executor);

}  // namespace quorvel
