// The studio's native commands and the one entry the shell's IPC bridge calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "traits/error.h"

namespace quorvel::studio {

inline constexpr std::string_view kConnectedReply = "Connected to QuorvelDB";
inline constexpr std::string_view kNoDatabaseOpen = "No database opened. Open a database first.";
// The refusals of an encrypted file, which the page answers with its passphrase form.
inline constexpr std::string_view kPassphraseRequired = "This database is encrypted: enter its passphrase to open it.";
inline constexpr std::string_view kWrongPassphrase = "Wrong passphrase: the database could not be opened with it.";

// A command's answer: on success the reply, on failure the text that rejects the page's call.
struct CommandReply {
    bool ok = false;
    std::string text;

    static CommandReply success(std::string t) { return {true, std::move(t)}; }
    static CommandReply failure(std::string t) { return {false, std::move(t)}; }
};

std::string error_to_string(const EngineError& error);

enum class StatementRoute : uint8_t { Query, Execute };

// Where execute_sql sends a text: the query path for texts the engine answers with rows (every
// read, GRAPH reads and openCypher MATCH among them, and changes with RETURNING), the execute
// path for everything else. The engine's own decision, shared by every road into it.
StatementRoute classify_statement(std::string_view sql);

// {"status":"success","affected_rows":N}
std::string affected_rows_reply(uint64_t affected_rows);

// Where a path given by the page points: a relative one under the state's relative_base when that
// is set (the folder is made), else as given.
std::string database_location(AppState& state, const std::string& path);

// ":memory:" (exactly those bytes) opens an in-memory database, any other path the file at its
// database_location. A non-empty passphrase opens an encrypted file, or creates one where no file
// is. The open runs before the state is locked; a failed open leaves the old database in place.
// An encrypted file opened without its passphrase, or with a wrong one, fails with
// kPassphraseRequired or kWrongPassphrase. A transaction open on the database it replaces is
// rolled back as that one closes, and the reply says so.
CommandReply open_database(AppState& state, const std::string& path, const std::string& passphrase = {});

inline constexpr std::string_view kDatabaseReplaced =
    "The database this statement was meant for is no longer open: another one took its place, so the statement "
    "was not run.";

// Runs one statement on the open database: a query replies with the engine's JSON text, any
// other statement with the affected-rows text. With `generation` (as database_generation gave
// it), the statement runs only while that same database is open, else fails with kDatabaseReplaced.
CommandReply execute_sql(AppState& state, std::string_view sql, std::optional<uint64_t> generation = std::nullopt);

// Which open database is the current one: a number that changes with every successful open (0 while
// none is open). A page that sends one piece of work in many statements names it in each.
CommandReply database_generation(AppState& state);

// One piece of a held answer ends past this many bytes (it always carries at least one row).
inline constexpr size_t kHeldPieceBytes = 4u << 20;
inline constexpr std::string_view kNotHeld = "That result is no longer held";
// An answer up to this size is not held: it comes whole in run_sql_held's reply ({"answer":TEXT}).
inline constexpr size_t kHeldInlineBytes = 256u << 10;

// As execute_sql, but a query's answer stays here (state.held, replacing any kept before) and the
// reply is {"held":ID,"rows":N}; the page then takes the rows with held_rows (a small answer comes
// whole as {"answer":TEXT} instead). Any other statement replies with the affected-rows text, and
// one that leaves a transaction open adds "transaction":true to it. With `generation`, as
// execute_sql.
CommandReply run_sql_held(AppState& state, std::string_view sql, size_t inline_bytes = kHeldInlineBytes,
                          std::optional<uint64_t> generation = std::nullopt);

// Rows start .. start+count-1 of the held answer `held`, as a JSON array of its records, cut short
// at kHeldPieceBytes; fails with kNotHeld when that answer was replaced or released.
CommandReply held_rows(AppState& state, uint64_t held, uint64_t start, uint64_t count);

// Lets go of the held answer `held` (nothing when another one is held now).
void release_held(AppState& state, uint64_t held);

// Whether a transaction is open on the open database (false when none is open).
CommandReply transaction_open(AppState& state);

// The open database's catalog as the engine writes it (schema_json: every table, "__sys_" ones
// included, by name), so the page can list the tables its SQL reaches.
CommandReply list_tables(AppState& state);

// The command handler: the command name and its arguments as JSON text in; on success the reply
// as JSON text (text replies as JSON strings, the export as an object), else the failure text.
// Arguments are checked before any command runs.
CommandReply handle_invoke(AppState& state, std::string_view command, std::string_view args_json);

}  // namespace quorvel::studio
