/*
 * Tests the bridge's pieces directly, with no window: dispatch_bridge's check of the page address,
 * the injected script's text, the embedded resolver's headers and fallback, and the choice of data
 * folder.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/shell.h"

namespace quorvel::shell {
namespace {

// The handler records what reaches it, so a refused address shows as a handler that never ran.
TEST(Bridge, OnlyAppPagesReachTheHandlerAndAbsentArgumentsAreAnEmptyObject) {
    std::string seen_command, seen_args;
    BridgeHandler handler = [&](std::string_view c, std::string_view a) {
        seen_command = c;
        seen_args = a;
        return BridgeReply{true, "\"done\""};
    };
    // Only host app under quorvel: with no port or user part passes; each refusal names the origin
    // assets::origin_of gives, empty for an empty address.
    struct Case { std::string_view uri; std::string_view refusal; } cases[] = {
        {"quorvel://app/index.html", ""},
        {"quorvel://app/native/index.html?x=1", ""},
        {"https://example.com/page", "Command execute_sql is not available to https://example.com"},
        {"quorvel://app.evil/index.html", "Command execute_sql is not available to quorvel://app.evil"},
        {"quorvel://app:99/", "Command execute_sql is not available to quorvel://app:99"},
        {"quorvel://user@app/", "Command execute_sql is not available to quorvel://user@app"},
        {"http://localhost:3020/", "Command execute_sql is not available to http://localhost:3020"},
        {"", "Command execute_sql is not available to "},
    };
    for (const auto& c : cases) {
        // Cleared each round, so a call left from an earlier case cannot hide a handler run for a
        // refused one.
        seen_command.clear();
        BridgeReply r = dispatch_bridge(handler, c.uri, "execute_sql", std::string_view(R"({"sql":"SELECT 1"})"));
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.ok) << c.uri;
            EXPECT_EQ(seen_command, "execute_sql");
            EXPECT_EQ(seen_args, R"({"sql":"SELECT 1"})");
        } else {
            EXPECT_FALSE(r.ok) << c.uri;
            EXPECT_EQ(r.text, c.refusal);
            EXPECT_TRUE(seen_command.empty()) << "the handler ran for " << c.uri;
        }
    }
    // No argument text at all reaches the handler as an empty object.
    dispatch_bridge(handler, "quorvel://app/", "open_database", std::nullopt);
    EXPECT_EQ(seen_args, "{}");
}

// Checks the script's text only; it is not run here.
TEST(Bridge, ScriptDefinesAFrozenObjectOnlyInTheAppTopFrame) {
    std::string s = bridge_script("h1");
    EXPECT_NE(s.find("messageHandlers['h1']"), std::string::npos);
    EXPECT_NE(s.find("Object.freeze"), std::string::npos);
    EXPECT_NE(s.find("window!==window.top"), std::string::npos);
    EXPECT_NE(s.find("configurable:false"), std::string::npos);
}

TEST(EmbeddedResolver, AnswersCarryTheLibraryHeaders) {
    auto resolve = embedded_asset_resolver();
    // A missing path and / are answered with index.html itself, under the same headers as the
    // index.
    for (std::string_view path : {"/index.html", "/no/such/page", "/"}) {
        auto a = resolve(path);
        ASSERT_TRUE(a.has_value()) << path;
        std::map<std::string, std::string> h(a->headers.begin(), a->headers.end());
        EXPECT_EQ(h["Content-Type"], "text/html; charset=utf-8") << path;
        EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(h["Content-Security-Policy"], std::string(assets::kContentSecurityPolicy)) << path;
        EXPECT_EQ(a->body, *assets::decode_asset(*assets::resolve_asset(assets::embedded_assets(), "/index.html")));
    }
}

// Only an absolute XDG_DATA_HOME is used; null, empty and relative values all fall back to
// HOME/.local/share.
TEST(DataFolder, XdgDataHomeElseLocalShare) {
    EXPECT_EQ(default_data_folder("/x/data", "/home/u"), std::filesystem::path("/x/data/quorvel-studio"));
    EXPECT_EQ(default_data_folder(nullptr, "/home/u"), std::filesystem::path("/home/u/.local/share/quorvel-studio"));
    EXPECT_EQ(default_data_folder("", "/home/u"), std::filesystem::path("/home/u/.local/share/quorvel-studio"));
    EXPECT_EQ(default_data_folder("rel/dir", "/home/u"), std::filesystem::path("/home/u/.local/share/quorvel-studio"));
}

}  // namespace
}  // namespace quorvel::shell
