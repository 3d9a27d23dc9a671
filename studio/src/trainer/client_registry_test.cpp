#include "client_registry.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service.h"
#include "traits/json.h"

namespace quorvel::trainer {
namespace {

using Kind = ClientName::Kind;

ClientName named(std::string name) { return {Kind::Named, std::move(name)}; }
const ClientName kNone{};
const ClientName kInvalid{Kind::Invalid, {}};

std::string describe(const ClientName& c) {
    return c.kind == Kind::Named ? "named " + c.name : c.kind == Kind::None ? "none" : "invalid";
}

// What the handler's parse makes of a body it accepts (within the value and depth bounds): the
// last top-level "client" member, text naming its client, anything else none. Empty when it
// refuses the body.
std::optional<ClientName> parsed_client(const std::string& body) {
    size_t values = 0;
    struct Counter : nlohmann::json_sax<nlohmann::json> {
        size_t* n;
        bool more() { return ++*n <= kMaxBodyValues; }
        bool null() override { return more(); }
        bool boolean(bool) override { return more(); }
        bool number_integer(number_integer_t) override { return more(); }
        bool number_unsigned(number_unsigned_t) override { return more(); }
        bool number_float(number_float_t, const string_t&) override { return more(); }
        bool string(string_t&) override { return more(); }
        bool binary(binary_t&) override { return more(); }
        bool start_object(std::size_t) override { return more(); }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return more(); }
        bool end_array() override { return true; }
        bool key(string_t&) override { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    } counter;
    counter.n = &values;
    (void)nlohmann::json::sax_parse(body, &counter);
    if (values > kMaxBodyValues) return std::nullopt;
    auto doc = parse_json(body, kMaxBodyDepth);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    const auto it = doc->find("client");
    if (it == doc->end() || !it->is_string()) return kNone;
    return ClientName::of_text(it->get<std::string>());
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `count` members of `member` (each one value), between "{" and the tail.
std::string members(size_t count, const std::string& member, const std::string& tail) {
    std::string body = "{";
    body.reserve(count * (member.size() + 1) + tail.size() + 2);
    for (size_t i = 0; i < count; ++i) {
        body += member;
        body += ',';
    }
    return body + tail + "}";
}

// The look reads a body's client as the handler's parse does, whatever the layout; a body the
// handler refuses for its size of values or depth names nobody, wherever its client stands.
TEST(BodyClient, TheLookReadsTheMemberTheParseKeeps) {
    const std::string long_text(1 << 20, 'x');
    struct Case {
        std::string body;
        ClientName look;
    };
    const std::vector<Case> cases = {
        {R"({"db":"d","sql":"SELECT 1","client":"tab-1"})", named("tab-1")},
        {" \r\n\t{ \"client\" \n:\t\"tab_2\" , \"db\":\"d\"}", named("tab_2")},
        {"\xEF\xBB\xBF{\"client\":\"bom\"}", named("bom")},
        {R"({"sql":"SELECT '\"client\":\"evil\"'"})", kNone},
        {R"({"sql":"x\\","client":"after-slashes"})", named("after-slashes")},
        {R"({"sql":"\\\"client\\\":\\\\","client":"c8"})", named("c8")},
        {R"({"opts":{"client":"inner"},"sql":"SELECT 1"})", kNone},
        {R"({"tags":["client",":"],"client":"c5"})", named("c5")},
        {R"({"client":"first","db":"d","client":"last"})", named("last")},
        // The last member wins whatever its type: a later non-text one names nobody.
        {R"({"client":"first","client":null})", kNone},
        {R"({"client":"first","client":7})", kNone},
        {R"({"client":"first","client":-1.5e3})", kNone},
        {R"({"client":"first","client":false})", kNone},
        {R"({"client":"first","client":{"client":"x"}})", kNone},
        {R"({"client":"first","client":["x"]})", kNone},
        {R"({"client":7,"client":"second"})", named("second")},
        {R"({"client":"first","client":""})", kNone},
        {R"({"client":"first","client":"two words"})", kInvalid},
        // Escaped spellings of the key and of the name.
        {R"({"\u0063lient":"c\u0036"})", named("c6")},
        {R"({"\u0063\u006C\u0069\u0065\u006e\u0074":"c7"})", named("c7")},
        {R"({"client":"first","\u0063lient":null})", kNone},
        {R"({"cli\u0065nt\u0000":"x"})", kNone},
        {R"({"clients":"x","\nclient":"y","client ":"z"})", kNone},
        {R"({"client":"\u00e9t\u00e9"})", kInvalid},
        {R"({"client":"caf\u00e9","client":"ok"})", named("ok")},
        {R"({"client":"a\/b"})", kInvalid},
        {"{\"client\":\"" + std::string(64, 'n') + "\"}", named(std::string(64, 'n'))},
        {"{\"client\":\"" + std::string(65, 'n') + "\"}", kInvalid},
        {"{\"client\":\"" + std::string(64 * 6, '\\') + "\"}", kInvalid},
        {R"({"sql":")" + long_text + R"(","client":"big"})", named("big")},
        // At the bounds the handler accepts, and one past them.
        {members(4094, R"("k":0)", R"("client":"full")"), named("full")},
        {members(4095, R"("k":0)", R"("client":"over")"), kNone},
        {members(4095, R"("\n":0)", R"("client":"over")"), kNone},
        {R"({"opts":)" + members(4000, R"("k":0)", R"("z":0)") + R"(,"client":"many-keys"})", named("many-keys")},
        {R"({"a":)" + nested(63) + R"(,"client":"deep"})", named("deep")},
        {R"({"a":)" + nested(64) + R"(,"client":"deeper"})", kNone},
        // Bodies the handler refuses: no object, or broken off.
        {R"(["client","x"])", kNone},
        {R"({"client":"c7)", kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        const ClientName look = body_client(c.body);
        EXPECT_EQ(look, c.look) << describe(look);
        if (const auto parsed = parsed_client(c.body)) {
            EXPECT_EQ(look, *parsed) << describe(*parsed);
        }
    }
    // Texts of escaped quotes close together, read in stretches: every alignment of an escape
    // against a stretch's end, and texts ending in an escaped backslash.
    for (size_t lead = 0; lead < 3; ++lead) {
        for (const char* unit : {R"(\"x)", R"(\\)", R"(\")"}) {
            for (const size_t count : {size_t{40}, size_t{1500}, size_t{3000}}) {
                std::string text(lead, 'y');
                for (size_t i = 0; i < count; ++i) text += unit;
                const std::string body = R"({"sql":")" + text + R"(\\","x":"\"client\":\"no\"","client":"c"})";
                SCOPED_TRACE(body.substr(0, 80));
                ASSERT_EQ(parsed_client(body), std::optional<ClientName>(named("c")));
                EXPECT_EQ(body_client(body), named("c"));
            }
        }
    }
    // 26 MiB of escaped keys that are not "client", then one that is: past the bound, no name.
    const std::string escaped = members(26 * 1024 * 1024 / 7, R"("\n":0)", R"("client":"late")");
    EXPECT_FALSE(parsed_client(escaped).has_value());
    EXPECT_EQ(body_client(escaped), kNone);
}

// One rule for the header: an empty or blank one is no header; any other names the client or is
// refused, whatever the body says.
TEST(BodyClient, AnEmptyOrBlankHeaderIsNoHeader) {
    const std::string tab = "tab", blank = " \t ", empty, bad = "a b";
    struct Case {
        const std::string* header;
        ClientName rest;
        ClientName named_client;
    };
    const Case cases[] = {
        {nullptr, named("body"), named("body")},
        {&empty, named("body"), named("body")},
        {&blank, named("body"), named("body")},
        {&empty, kNone, kNone},
        {&blank, kInvalid, kInvalid},
        {&tab, named("body"), named("tab")},
        {&tab, kInvalid, named("tab")},
        {&bad, named("body"), kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header == nullptr ? "no header" : "header '" + *c.header + "'");
        EXPECT_EQ(client_named(c.header, c.rest), c.named_client) << describe(c.rest);
    }
}

// What keeps a client's transaction, judged on a clock of the test's own: its statements, its
// requests under way and its keep-alives; a release is for the transactions open when it came.
TEST(ClientRegistryTest, ATransactionStaysWhileItsClientIsThere) {
    using namespace std::chrono_literals;
    auto now = ClientRegistry::Clock::time_point{} + 1h;
    ClientRegistry clients(30s, [&] { return now; });
    using V = ClientRegistry::Verdict;
    const auto begun = now;
    clients.transaction_passed("a.quorv", std::nullopt, std::string("tab"));
    now += 29s;
    EXPECT_EQ(clients.judge("tab", "a.quorv", begun), V::Stays);
    now += 1s;
    EXPECT_EQ(clients.judge("tab", "a.quorv", begun), V::Idle);

    // A request under way, however long it takes, then 30 s from its end.
    HttpRequest head;
    head.method = "POST";
    head.path = "/api/quorvel/query";
    head.headers["x-quorvel-client"] = "tab";
    ASSERT_EQ(clients.request_began(head), "tab");
    now += 100s;
    EXPECT_EQ(clients.judge("tab", "a.quorv", begun), V::Stays);
    clients.request_ended("tab");
    now += 29s;
    EXPECT_EQ(clients.judge("tab", "a.quorv", begun), V::Stays);
    EXPECT_EQ(clients.keep_alive("tab"), std::vector<std::string>{"a.quorv"});
    now += 29s;
    EXPECT_EQ(clients.judge("tab", "a.quorv", begun), V::Stays);

    // A release: that transaction goes; one begun after it is not for it.
    EXPECT_EQ(clients.release("tab"), std::set<std::string>{"a.quorv"});
    EXPECT_EQ(clients.judge("tab", "a.quorv", now), V::Released);
    EXPECT_EQ(clients.keep_alive("tab"), std::vector<std::string>{});
    clients.transaction_passed("a.quorv", std::string("tab"), std::nullopt);
    clients.transaction_passed("a.quorv", std::nullopt, std::string("tab"));
    EXPECT_EQ(clients.judge("tab", "a.quorv", now), V::Stays);

    // Told once, on the database where it happened.
    ::testing::internal::CaptureStderr();
    clients.rolled_back("tab", "a.quorv", clients.reason(V::Released));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("client tab on a.quorv: its client went away"),
              std::string::npos);
    EXPECT_FALSE(clients.take_rollback_note("tab", "b.quorv"));
    EXPECT_NE(clients.take_rollback_note("tab", "a.quorv").value_or("").find("rolled back (its client went away)"),
              std::string::npos);
    EXPECT_FALSE(clients.take_rollback_note("tab", "a.quorv"));
}

}  // namespace
}  // namespace quorvel::trainer
