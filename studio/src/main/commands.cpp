#include "commands.h"

#include <array>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dataset_export.h"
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

CommandReply open_database(AppState& state, const std::string& path) {
    std::string where = path;
    if (path != ":memory:" && !state.relative_base.empty() && std::filesystem::path(path).is_relative()) {
        std::error_code ignored;  // a folder that cannot be made shows as the open's own failure
        std::filesystem::create_directories(state.relative_base, ignored);
        where = (state.relative_base / path).string();
    }
    Result<Database> opened = path == ":memory:" ? Database::open_in_memory() : Database::open(where);
    if (!opened.ok()) return CommandReply::failure(error_to_string(opened.error()));
    {
        std::lock_guard lock(state.mutex);
        state.db.reset();  // closes the old database before the new one takes its place
        state.db.emplace(std::move(opened).value());
    }
    return CommandReply::success(std::string(kConnectedReply));
}

CommandReply execute_sql(AppState& state, std::string_view sql) {
    std::lock_guard lock(state.mutex);
    if (!state.db) return CommandReply::failure(std::string(kNoDatabaseOpen));
    if (classify_statement(sql) == StatementRoute::Query) {
        auto json = state.db->query_json(sql);
        if (!json.ok()) return CommandReply::failure(error_to_string(json.error()));
        return CommandReply::success(std::move(json).value());
    }
    auto affected = state.db->execute(sql);
    if (!affected.ok()) return CommandReply::failure(error_to_string(affected.error()));
    return CommandReply::success(affected_rows_reply(*affected));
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
// reported.
template <size_t N>
std::optional<std::string> read_arguments(std::string_view command, std::string_view args_json,
                                          const std::array<std::string_view, N>& keys,
                                          std::array<std::string, N>& values) {
    auto parsed = parse_json(args_json);
    if (!parsed.ok() || !parsed->is_object())
        return fmt::format("command {} arguments are not a JSON object", command);
    for (size_t i = 0; i < N; ++i) {
        auto it = parsed->find(std::string(keys[i]));
        if (it == parsed->end()) return fmt::format("command {} missing required key {}", command, keys[i]);
        if (!it->is_string()) return fmt::format("command {} key {} is not a string", command, keys[i]);
        values[i] = it->template get<std::string>();
    }
    return std::nullopt;
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// A text reply reaches the page as a JSON string.
CommandReply as_json_string(CommandReply reply) {
    if (reply.ok) reply.text = json_string(reply.text);
    return reply;
}

}  // namespace

CommandReply handle_invoke(AppState& state, std::string_view command, std::string_view args_json) {
    if (command == "open_database") {
        std::array<std::string, 1> args;
        if (auto refusal = read_arguments<1>(command, args_json, {"path"}, args))
            return CommandReply::failure(std::move(*refusal));
        return as_json_string(open_database(state, args[0]));
    }
    if (command == "execute_sql") {
        std::array<std::string, 1> args;
        if (auto refusal = read_arguments<1>(command, args_json, {"sql"}, args))
            return CommandReply::failure(std::move(*refusal));
        return as_json_string(execute_sql(state, args[0]));
    }
    if (command == "list_tables") return list_tables(state);  // the reply is the JSON array itself
    if (command == "forge_export_dataset") {
        std::array<std::string, 2> args;
        if (auto refusal = read_arguments<2>(command, args_json, {"databasePath", "tableName"}, args))
            return CommandReply::failure(std::move(*refusal));
        ExportReply reply = forge_export_dataset(args[0], args[1]);
        if (!reply.ok()) return CommandReply::failure(std::move(reply.failure));
        return CommandReply::success(export_result_json(*reply.result));
    }
    return CommandReply::failure(fmt::format("Command {} not found", command));
}

}  // namespace quorvel::studio
