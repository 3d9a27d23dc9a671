// The studio's state: at most one open database, behind one mutex.
#pragma once

#include <mutex>
#include <optional>

#include "database/database.h"

namespace quorvel::studio {

struct AppState {
    std::mutex mutex;
    // The database that open_database opened last; empty at start. No command closes it: it is
    // only ever filled or replaced.
    std::optional<Database> db;
};

}  // namespace quorvel::studio
