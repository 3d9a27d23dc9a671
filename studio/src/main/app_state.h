// The studio's state: at most one open database, behind one mutex.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "database/database.h"
#include "held_answer.h"
#include "platform/platform.h"

namespace quorvel::studio {

struct AppState {
    std::mutex mutex;
    // The database that open_database opened last; empty at start. No command closes it: it is
    // only ever filled or replaced.
    std::optional<Database> db;
    // The file that database lives in (nothing for an in-memory one): a command given that file,
    // by whatever path, goes through `db` instead of meeting its lock.
    std::optional<platform::FileId> db_file;
    // That file's full path (empty for an in-memory database): what a command run from any folder
    // names to reach it.
    std::string db_path;
    // Counts the databases opened: a statement that names the one it was meant for (an import's,
    // which spans many commands) is refused once another took its place.
    uint64_t generation = 0;
    // Where open_database puts a relative path: the window's data folder, so a bare name typed
    // in the page does not land wherever the process happened to start. Empty: as given.
    std::filesystem::path relative_base;
    // The query answer the page is taking in pieces (run_sql_held, held_rows).
    HeldAnswer held;
    uint64_t last_held_id = 0;
    // True while `db` opened with a passphrase (an encrypted database): read without the mutex by
    // the window, which then saves the page's downloads for the user only.
    std::atomic<bool> encrypted{false};
};

}  // namespace quorvel::studio
