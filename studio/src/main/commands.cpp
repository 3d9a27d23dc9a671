#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/cipher_backend.h"
#include "dataset_export.h"
#include "lock_holder.h"
#include "sql/executor/statement_route.h"
#include "traits/json.h"
#include "traits/text.h"

namespace quorvel::studio {

std::string error_to_string(const EngineError& error) { return error.message(); }

StatementRoute classify_statement(std::string_view sql) {
    return statement_answers_rows(sql) ? StatementRoute::Query : StatementRoute::Execute;
}

std::string affected_rows_reply(uint64_t affected_rows) {
    return fmt::format("{{\"status\":\"success\",\"affected_rows\":{}}}", affected_rows);
}

std::string database_location(AppState& state, const std::string& path) {
    if (state.relative_base.empty() || !std::filesystem::path(path).is_relative()) return path;
    std::error_code ignored;  // a folder that cannot be made shows as the open's own failure
    std::filesystem::create_directories(state.relative_base, ignored);
    return (state.relative_base / path).string();
}

namespace {

// The database at `where` (in memory or a file), with the passphrase when one is given.
Result<Database> open_with(const std::string& where, bool in_memory, const std::string& passphrase) {
    if (passphrase.empty()) return in_memory ? Database::open_in_memory() : Database::open(where);
    DatabaseConfig config;
    config.passphrase = passphrase;
    Result<Database> opened =
        in_memory ? Database::open_in_memory_with_config(config) : Database::open_with_config(where, config);
    cipher::secure_wipe(config.passphrase->data(), config.passphrase->capacity());
    return opened;
}

// What a failed open says: an encrypted file asks for (another) passphrase, a busy one says who
// holds it.
std::string open_refusal(const EngineError& error, bool with_passphrase, const std::string& where) {
    if (error.kind() == EngineError::Kind::EncryptionKeyRequired) return std::string(kPassphraseRequired);
    if (with_passphrase && error.kind() == EngineError::Kind::DecryptionFailed) return std::string(kWrongPassphrase);
    return open_failure_text(error, where);
}

// A new file meant to hold encrypted data is readable by its owner only, as `quorvel init`
// makes it: the file is created empty with mode 0600 before the engine opens it (an empty file
// is a new database to the engine, and its log and lock take the file's mode). An existing file
// keeps its mode. True when this call made the file.
bool make_private_file(const std::string& where) {
    const int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;  // there already, or not creatable: the engine's open says what follows
    ::close(fd);
    return true;
}

// The full path of the file at `where` (made absolute from the program's folder, not resolved
// through links): the same file from any folder a command is run in.
std::string full_path(const std::string& where) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(where, ec);
    return ec ? where : path.lexically_normal().string();
}

// Takes away the empty file make_private_file left when the open failed; a file the engine has
// written to stays.
void remove_if_still_empty(const std::string& where) {
    struct stat st {};
    if (::stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(where.c_str());
}

}  // namespace

CommandReply open_database(AppState& state, const std::string& path, const std::string& passphrase) {
    const bool in_memory = path == ":memory:";
    const std::string where = in_memory ? path : database_location(state, path);
    const bool made = !in_memory && !passphrase.empty() && make_private_file(where);
    Result<Database> opened = open_with(where, in_memory, passphrase);
    if (!opened.ok()) {
        if (made) remove_if_still_empty(where);
        return CommandReply::failure(open_refusal(opened.error(), !passphrase.empty(), where));
    }
    std::optional<platform::FileId> file;
    if (!in_memory) {
        auto id = platform::default_platform().file_id(where);
        if (id.ok()) file = *id;
    }
    // What the page and the window's log are told besides: a log this open set aside, and a
    // close of the old database that could not fold its log into its file.
    std::string reply(kConnectedReply);
    if (std::optional<std::string> notice = opened->set_aside_notice(where)) reply += ". " + *notice;
    {
        std::lock_guard lock(state.mutex);
        // A transaction open on the old database ends with it, none of its changes kept: the reply
        // says so, whoever asked for this open.
        if (state.db && state.db->is_in_transaction())
            reply += fmt::format(". The transaction open on {} was rolled back; none of its changes were kept",
                                 state.db_path.empty() ? std::string_view(":memory:") : std::string_view(state.db_path));
        // Closes the old database before the new one takes its place.
        Status closed = state.db ? state.db->close() : ok_status();
        if (!closed.ok()) reply += ". The database open before: " + closed.error().message();
        state.db.reset();
        state.db.emplace(std::move(opened).value());
        state.db_file = file;
        state.db_path = in_memory ? std::string() : full_path(where);
        // A passphrase opens only an encrypted database: a plain file is refused with one.
        state.encrypted = !passphrase.empty();
        ++state.generation;
    }
    if (reply.size() > kConnectedReply.size()) std::fprintf(stderr, "quorvel-studio: %s\n", reply.c_str());
    return CommandReply::success(std::move(reply));
}

CommandReply execute_sql(AppState& state, std::string_view sql, std::optional<uint64_t> generation) {
    std::lock_guard lock(state.mutex);
    if (!state.db) return CommandReply::failure(std::string(kNoDatabaseOpen));
    if (generation && *generation != state.generation) return CommandReply::failure(std::string(kDatabaseReplaced));
    if (classify_statement(sql) == StatementRoute::Query) {
        auto json = state.db->query_json(sql);
        if (!json.ok()) return CommandReply::failure(error_to_string(json.error()));
        return CommandReply::success(std::move(json).value());
    }
    auto affected = state.db->execute(sql);
    if (!affected.ok()) return CommandReply::failure(error_to_string(affected.error()));
    return CommandReply::success(affected_rows_reply(*affected));
}

std::optional<std::vector<std::pair<size_t, size_t>>> json_array_elements(std::string_view json) {
    std::vector<std::pair<size_t, size_t>> out;
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    size_t i = 0;
    const size_t n = json.size();
    while (i < n && blank(json[i])) ++i;
    if (i == n || json[i] != '[') return std::nullopt;
    ++i;
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    size_t from = i;
    const auto close = [&](size_t to, bool last) {
        size_t b = from, e = to;
        while (b < e && blank(json[b])) ++b;
        while (e > b && blank(json[e - 1])) --e;
        if (b == e) return last && out.empty();  // "[]" alone may be empty
        out.emplace_back(b, e);
        return true;
    };
    for (; i < n; ++i) {
        const char c = json[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) {
                if (c != ']' || !close(i, true)) return std::nullopt;
                for (size_t k = i + 1; k < n; ++k)
                    if (!blank(json[k])) return std::nullopt;
                return out;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            if (!close(i, false)) return std::nullopt;
            from = i + 1;
        }
    }
    return std::nullopt;
}

namespace {
std::string json_string(std::string_view text);
}  // namespace

CommandReply run_sql_held(AppState& state, std::string_view sql, size_t inline_bytes, std::optional<uint64_t> generation) {
    std::lock_guard lock(state.mutex);
    if (!state.db) return CommandReply::failure(std::string(kNoDatabaseOpen));
    if (generation && *generation != state.generation) return CommandReply::failure(std::string(kDatabaseReplaced));
    if (classify_statement(sql) != StatementRoute::Query) {
        auto affected = state.db->execute(sql);
        if (!affected.ok()) return CommandReply::failure(error_to_string(affected.error()));
        // The workbench shows a transaction left open (and asks before the window closes on it).
        if (!state.db->is_in_transaction()) return CommandReply::success(affected_rows_reply(*affected));
        return CommandReply::success(fmt::format(R"({{"status":"success","affected_rows":{},"transaction":true}})", *affected));
    }
    // The answer kept before goes first: two whole answers are never held at once.
    state.held.clear();
    auto json = state.db->query_json(sql);
    if (!json.ok()) return CommandReply::failure(error_to_string(json.error()));
    // A small answer goes back whole, as execute_sql's: one round trip, nothing held.
    if (json->size() <= inline_bytes) return CommandReply::success("{\"answer\":" + json_string(*json) + "}");
    auto records = json_array_elements(*json);
    if (!records) return CommandReply::failure("The engine's answer is not a list of rows");
    state.held.id = ++state.last_held_id;
    state.held.json = std::move(json).value();
    state.held.records = std::move(*records);
    return CommandReply::success(
        fmt::format("{{\"held\":{},\"rows\":{}}}", state.held.id, state.held.records.size()));
}

CommandReply held_rows(AppState& state, uint64_t held, uint64_t start, uint64_t count) {
    std::lock_guard lock(state.mutex);
    if (held == 0 || state.held.id != held) return CommandReply::failure(std::string(kNotHeld));
    const auto& records = state.held.records;
    std::string out = "[";
    for (uint64_t k = start; k < records.size() && k - start < count; ++k) {
        const auto [b, e] = records[k];
        if (k > start && out.size() + (e - b) > kHeldPieceBytes) break;
        if (k > start) out += ',';
        out.append(state.held.json, b, e - b);
    }
    out += ']';
    return CommandReply::success(std::move(out));
}

void release_held(AppState& state, uint64_t held) {
    std::lock_guard lock(state.mutex);
    if (held != 0 && state.held.id == held) state.held.clear();
}

CommandReply database_generation(AppState& state) {
    std::lock_guard lock(state.mutex);
    return CommandReply::success(std::to_string(state.db ? state.generation : 0));
}

CommandReply transaction_open(AppState& state) {
    std::lock_guard lock(state.mutex);
    return CommandReply::success(state.db && state.db->is_in_transaction() ? "true" : "false");
}

CommandReply list_tables(AppState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.db) return CommandReply::failure(std::string(kNoDatabaseOpen));
    auto json = state.db->schema_json();
    if (!json.ok()) return CommandReply::failure(error_to_string(json.error()));
    return CommandReply::success(std::move(json).value());
}

namespace {

// The string arguments of one command, read in the order of `keys`; the first bad one is
// reported. Keys from index `required` on may be absent (their value stays empty). The values
// are wiped from the parsed copy, since one may be a passphrase.
template <size_t N>
std::optional<std::string> read_arguments(std::string_view command, std::string_view args_json,
                                          const std::array<std::string_view, N>& keys,
                                          std::array<std::string, N>& values, size_t required = N) {
    auto parsed = parse_json(args_json);
    if (!parsed.ok() || !parsed->is_object())
        return fmt::format("command {} arguments are not a JSON object", command);
    for (size_t i = 0; i < N; ++i) {
        auto it = parsed->find(std::string(keys[i]));
        if (it == parsed->end()) {
            if (i >= required) continue;
            return fmt::format("command {} missing required key {}", command, keys[i]);
        }
        if (!it->is_string()) return fmt::format("command {} key {} is not a string", command, keys[i]);
        std::string& held = it->template get_ref<std::string&>();
        values[i] = held;
        cipher::secure_wipe(held.data(), held.size());
    }
    return std::nullopt;
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// A count given as decimal text ("0" .. 2^64-1), nothing else.
std::optional<uint64_t> parse_count(std::string_view text) {
    uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The `quorvel` tool built and installed beside this program, or "" when it is not there: the
// page sends a file too big for the window to it and names where it is.
std::string quorvel_tool_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    const std::filesystem::path tool = self.parent_path() / "quorvel";
    return ::access(tool.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(tool, ec) ? tool.string() : "";
}

// What the page names in the command it gives for a file too big for the window: the `quorvel`
// tool beside this program ("" when it is not there), the open database's full path (":memory:",
// or "" when none is open) and whether that database is encrypted (the tool then needs
// `--password`).
CommandReply quorvel_tool_reply(AppState& state) {
    std::string database;
    bool encrypted = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.db) database = state.db_path.empty() ? std::string(":memory:") : state.db_path;
        encrypted = state.db && state.encrypted;
    }
    return CommandReply::success(fmt::format(R"({{"tool":{},"database":{},"encrypted":{}}})", json_string(quorvel_tool_path()),
                                             json_string(database), encrypted ? "true" : "false"));
}

// A text reply reaches the page as a JSON string.
CommandReply as_json_string(CommandReply reply) {
    if (reply.ok) reply.text = json_string(reply.text);
    return reply;
}

}  // namespace

CommandReply handle_invoke(AppState& state, std::string_view command, std::string_view args_json) {
    if (command == "open_database") {
        std::array<std::string, 2> args;
        if (auto refusal = read_arguments<2>(command, args_json, {"path", "passphrase"}, args, 1))
            return CommandReply::failure(std::move(*refusal));
        CommandReply reply = open_database(state, args[0], args[1]);
        cipher::secure_wipe(args[1].data(), args[1].size());
        return as_json_string(std::move(reply));
    }
    if (command == "execute_sql" || command == "run_sql_held") {
        std::array<std::string, 2> args;
        if (auto refusal = read_arguments<2>(command, args_json, {"sql", "generation"}, args, 1))
            return CommandReply::failure(std::move(*refusal));
        std::optional<uint64_t> generation;
        if (!args[1].empty()) {
            generation = parse_count(args[1]);
            if (!generation) return CommandReply::failure(fmt::format("command {} key generation is not a count", command));
        }
        if (command == "execute_sql") return as_json_string(execute_sql(state, args[0], generation));
        return run_sql_held(state, args[0], kHeldInlineBytes, generation);  // the reply is the JSON object itself
    }
    if (command == "database_generation") return database_generation(state);  // a JSON number
    if (command == "held_rows" || command == "held_release") {
        std::array<std::string, 3> args;
        if (auto refusal = read_arguments<3>(command, args_json, {"held", "start", "count"}, args, 1))
            return CommandReply::failure(std::move(*refusal));
        std::array<uint64_t, 3> numbers{0, 0, 0};
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i].empty() && i > 0) continue;
            auto number = parse_count(args[i]);
            if (!number) return CommandReply::failure(fmt::format("command {} key {} is not a count", command,
                                                                  std::array<std::string_view, 3>{"held", "start", "count"}[i]));
            numbers[i] = *number;
        }
        if (command == "held_release") {
            release_held(state, numbers[0]);
            return CommandReply::success("true");
        }
        return as_json_string(held_rows(state, numbers[0], numbers[1], numbers[2]));
    }
    if (command == "transaction_open") return transaction_open(state);  // a JSON boolean
    if (command == "list_tables") return list_tables(state);  // the reply is the JSON array itself
    if (command == "quorvel_tool") return quorvel_tool_reply(state);  // the reply is the JSON object itself
    if (command == "forge_export_dataset") {
        std::array<std::string, 2> args;
        if (auto refusal = read_arguments<2>(command, args_json, {"databasePath", "tableName"}, args))
            return CommandReply::failure(std::move(*refusal));
        ExportReply reply = forge_export_dataset(database_location(state, args[0]), args[1], &state);
        if (!reply.ok()) return CommandReply::failure(std::move(reply.failure));
        return CommandReply::success(export_result_json(*reply.result));
    }
    return CommandReply::failure(fmt::format("Command {} not found", command));
}

}  // namespace quorvel::studio
