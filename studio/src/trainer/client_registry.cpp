#include "client_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "service.h"
#include "traits/json.h"
#include "traits/text.h"

namespace quorvel::trainer {

namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxRollbackNotes = 1024;
constexpr std::string_view kOthersTransactionCode = "another_clients_transaction";

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a JSON literal or number ends.
bool json_structural(char c) {
    return json_space(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text the inside of a JSON string token stands for, when all of it is ASCII and it is at most
// `max` bytes long; none otherwise (a longer text, a character past ASCII, a broken escape). No
// client name and no key the service looks for holds anything else.
std::optional<std::string> ascii_text(std::string_view inner, size_t max) {
    std::string out;
    for (size_t i = 0; i < inner.size();) {
        if (out.size() == max) return std::nullopt;
        const char c = inner[i];
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= inner.size()) return std::nullopt;
        const char e = inner[i + 1];
        i += 2;
        switch (e) {
            case '"':
            case '\\':
            case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i + 4 > inner.size()) return std::nullopt;
                int code = 0;
                for (size_t k = 0; k < 4; ++k) {
                    const int h = hex_value(inner[i + k]);
                    if (h < 0) return std::nullopt;
                    code = code * 16 + h;
                }
                if (code >= 0x80) return std::nullopt;
                out += static_cast<char>(code);
                i += 4;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// Each character of "client" written as \uXXXX: no longer key can be it.
constexpr std::string_view kClientKey = "client";
constexpr size_t kLongestClientKey = 6 * kClientKey.size();

bool is_client_key(std::string_view inner) {
    if (inner == kClientKey) return true;
    if (inner.size() > kLongestClientKey || inner.find('\\') == std::string_view::npos) return false;
    return ascii_text(inner, kClientKey.size()) == kClientKey;
}

// A text member's name, from the inside of its token.
ClientName name_token(std::string_view inner) {
    if (inner.size() > 6 * kMaxNameBytes) return {ClientName::Kind::Invalid, {}};
    const auto text = ascii_text(inner, kMaxNameBytes);
    if (!text) return {ClientName::Kind::Invalid, {}};
    return ClientName::of_text(*text);
}

std::string json_quoted(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

}  // namespace

ClientName ClientName::of_text(std::string_view text) {
    if (text.empty()) return {};
    if (!ClientRegistry::valid_name(text)) return {Kind::Invalid, {}};
    return {Kind::Named, std::string(text)};
}

ClientName client_named(const std::string* header, ClientName rest) {
    if (header == nullptr || trim_white_space(*header).empty()) return rest;
    return ClientName::of_text(*header);
}

ClientName body_client(std::string_view json) {
    const char* const p = json.data();
    const size_t n = json.size();
    size_t i = 0;
    if (json.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // the parser passes over a byte-order mark
    while (i < n && json_space(p[i])) ++i;
    if (i == n || p[i] != '{') return {};
    // One past the closing quote of the string opening at `from`; npos when it never closes. A
    // quote is escaped when an odd run of backslashes stands before it. Quotes are found with
    // memchr; where escaped ones come close together, a stretch is read byte by byte instead,
    // which costs less than a call per quote.
    const auto string_end = [&](size_t from) {
        for (size_t at = from + 1;;) {
            const void* q = std::memchr(p + at, '"', n - at);
            if (q == nullptr) return std::string_view::npos;
            const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - p);
            size_t slashes = 0;
            while (quote - slashes > from + 1 && p[quote - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) return quote + 1;
            const bool dense = quote - at < 64;
            at = quote + 1;  // no escape is open here
            if (!dense) continue;
            for (const size_t stop = std::min(n, at + 4096); at < stop; ++at) {
                if (p[at] == '\\') {
                    ++at;
                } else if (p[at] == '"') {
                    return at + 1;
                }
            }
            // Past the stretch, or inside an escape at its end: that escape's quote is found escaped.
            if (at > n) return std::string_view::npos;
        }
    };
    ClientName found;
    size_t values = 0, keys = 0, depth = 0;
    bool at_client = false;  // just past a top-level "client" key's colon
    // A value starts: past the bound the handler refuses the body, and it names nobody.
    const auto one_more = [&] { return ++values <= kMaxBodyValues; };
    while (i < n) {
        const char c = p[i];
        if (c == '"') {
            const size_t end = string_end(i);
            if (end == std::string_view::npos) break;
            const std::string_view inner = json.substr(i + 1, end - i - 2);
            size_t after = end;
            while (after < n && json_space(p[after])) ++after;
            if (!at_client && after < n && p[after] == ':') {
                // A key, at any level. Each stands before a value of its own, so past the bound on
                // values, keys are past it too.
                if (++keys > kMaxBodyValues) return {};
                at_client = depth == 1 && is_client_key(inner);
                i = after + 1;
                continue;
            }
            i = end;
            if (!one_more()) return {};
            if (at_client) found = name_token(inner);
            at_client = false;
            continue;
        }
        if (json_space(c)) {
            while (++i < n && json_space(p[i])) {
            }
            continue;
        }
        if (c == '{' || c == '[') {
            if (!one_more() || ++depth > kMaxBodyDepth) return {};
            if (at_client) found = {};
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
        } else if (c != ',' && c != ':') {
            // A literal or a number: one value, to its end.
            if (!one_more()) return {};
            if (at_client) found = {};
            at_client = false;
            while (i < n && !json_structural(p[i])) ++i;
            continue;
        }
        at_client = false;
        ++i;
    }
    return found;
}

ClientRegistry::ClientRegistry(std::chrono::milliseconds idle, std::function<Clock::time_point()> clock)
    : idle_(idle), clock_(std::move(clock)) {}

// 1 to 64 of [A-Za-z0-9_-], as the page and other programs send it.
bool ClientRegistry::valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    for (char c : name) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_' && c != '-') return false;
    }
    return true;
}

ClientRegistry::Clock::time_point ClientRegistry::now() const { return clock_ ? clock_() : Clock::now(); }

long ClientRegistry::idle_seconds() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(idle_).count());
}

std::string ClientRegistry::request_began(const HttpRequest& head) {
    ClientName rest;
    if (head.path == "/api/quorvel/tables") {
        if (const auto q = head.query.find("client"); q != head.query.end()) rest = ClientName::of_text(q->second);
    }
    const ClientName named = client_named(head.header("x-quorvel-client"), std::move(rest));
    return named.kind == ClientName::Kind::Named ? count_request(named.name) : std::string();
}

std::string ClientRegistry::request_body_arrived(const HttpRequest& request) {
    if (request.method != "POST" || request.path != "/api/quorvel/query") return {};
    // A header that names a client (or names one wrongly) is the head's: counted from there.
    const std::string* header = request.header("x-quorvel-client");
    if (client_named(header, ClientName()).kind != ClientName::Kind::None) return {};
    const ClientName named = client_named(header, body_client(request.body));
    return named.kind == ClientName::Kind::Named ? count_request(named.name) : std::string();
}

std::string ClientRegistry::count_request(const std::string& name) {
    std::lock_guard lock(mutex_);
    State& c = clients_[name];
    ++c.under_way;
    c.seen = std::max(c.seen, now());
    return name;
}

void ClientRegistry::request_ended(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(name);
    if (it == clients_.end()) return;
    if (it->second.under_way > 0) --it->second.under_way;
    it->second.seen = std::max(it->second.seen, now());
    if (it->second.under_way == 0 && it->second.owns.empty()) clients_.erase(it);
}

std::vector<std::string> ClientRegistry::keep_alive(const std::string& name) {
    std::vector<std::string> open;
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(name);
    if (it == clients_.end()) return open;
    it->second.seen = std::max(it->second.seen, now());
    it->second.kept_alive = now();
    for (const std::string& db : it->second.owns)
        if (it->second.released.count(db) == 0) open.push_back(db);
    return open;
}

std::set<std::string> ClientRegistry::release(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(name);
    if (it == clients_.end()) return {};
    it->second.released = it->second.owns;
    return it->second.owns;
}

void ClientRegistry::transaction_passed(const std::string& db, const std::optional<std::string>& from,
                                        const std::optional<std::string>& to) {
    std::lock_guard lock(mutex_);
    if (from) {
        if (auto it = clients_.find(*from); it != clients_.end()) {
            it->second.owns.erase(db);
            it->second.released.erase(db);
            if (it->second.under_way == 0 && it->second.owns.empty()) clients_.erase(it);
        }
    }
    if (to) {
        State& c = clients_[*to];
        c.owns.insert(db);
        c.released.erase(db);  // a release before this transaction began is not for it
        c.seen = std::max(c.seen, now());
    }
}

ClientRegistry::Verdict ClientRegistry::judge(const std::string& owner, const std::string& db,
                                              Clock::time_point last_statement) const {
    std::lock_guard lock(mutex_);
    auto last = last_statement;
    const auto it = clients_.find(owner);
    if (it != clients_.end()) {
        if (it->second.released.count(db) != 0) return Verdict::Released;
        last = std::max(last, it->second.seen);
    }
    // A request of its client under way (a body still arriving) is activity.
    const bool idle = (it == clients_.end() || it->second.under_way == 0) && now() - last >= idle_;
    return idle ? Verdict::Idle : Verdict::Stays;
}

std::string ClientRegistry::reason(Verdict verdict) const {
    if (verdict == Verdict::Released) return std::string(kGoneReason);
    return fmt::format("its client sent nothing for {} s", idle_seconds());
}

void ClientRegistry::rolled_back(const std::string& client, const std::string& db, std::string_view why) {
    std::fprintf(stderr, "quorvel-trainer: rolled back the transaction of client %s on %s: %.*s\n", client.c_str(),
                 db.c_str(), static_cast<int>(why.size()), why.data());
    std::lock_guard lock(notes_mutex_);
    const std::string key = client + '\n' + db;
    if (auto old = rollback_notes_.find(key); old != rollback_notes_.end()) {
        note_order_.erase(old->second.first);
        rollback_notes_.erase(old);
    }
    // Bounded: clients that never come back leave words nobody reads; the oldest go first.
    while (rollback_notes_.size() >= kMaxRollbackNotes && !note_order_.empty()) {
        rollback_notes_.erase(note_order_.begin()->second);
        note_order_.erase(note_order_.begin());
    }
    const uint64_t turn = ++note_turns_;
    note_order_.emplace(turn, key);
    rollback_notes_[key] = {
        turn, fmt::format("Your transaction on {} was rolled back ({}); none of its changes were kept, and this "
                          "statement was not run",
                          db, why)};
}

std::optional<std::string> ClientRegistry::take_rollback_note(const std::string& client, const std::string& db) {
    std::lock_guard lock(notes_mutex_);
    const auto it = rollback_notes_.find(client + '\n' + db);
    if (it == rollback_notes_.end()) return std::nullopt;
    std::string note = std::move(it->second.second);
    note_order_.erase(it->second.first);
    rollback_notes_.erase(it);
    return note;
}

std::string ClientRegistry::work_words(std::string_view work) { return work == "import" ? "an import" : ""; }

HttpResponse ClientRegistry::others_transaction(const std::string& db, const std::optional<std::string>& owner,
                                                std::string_view work, std::string_view not_done) const {
    const long limit = idle_seconds();
    // A holder that keeps its transaction alive keeps it for as long as it is there: the idle
    // limit is no promise to anyone waiting on it.
    bool kept_alive = false;
    if (owner) {
        std::lock_guard lock(mutex_);
        const auto it = clients_.find(*owner);
        kept_alive = it != clients_.end() && it->second.kept_alive && now() - *it->second.kept_alive < idle_;
    }
    const std::string doing = work_words(work);
    std::string words = fmt::format(
        "Another client's transaction is open on {}: another tab or program{}. {}; try again once that client "
        "commits or rolls back",
        db, doing.empty() ? "" : " is running " + doing, not_done);
    words += kept_alive ? std::string(" (that client keeps its transaction alive, so it stays open until then or "
                                      "until that client goes away)")
                        : fmt::format(" (a transaction whose client sends nothing for {} s is rolled back)", limit);
    words += fmt::format(". A program holding a transaction over several requests sends the name its BEGIN's answer "
                         "gave (its \"client\" member and {} header) with each of them, as a {} header or a \"client\" "
                         "member",
                         kClientHeader, kClientHeader);
    // Who holds it, for a page to say in its own words: a page's import, a client that keeps its
    // transaction alive (a page's tab does), or one that sends only statements (a program).
    const std::string_view holder = !doing.empty() ? "import" : kept_alive ? "kept_alive" : "program";
    return HttpResponse::json(409, fmt::format(R"({{"error":{},"code":{},"holder":{},"idleSeconds":{}}})",
                                               json_quoted(words), json_quoted(kOthersTransactionCode),
                                               json_quoted(holder), limit));
}

HttpResponse ClientRegistry::rolled_back_before(std::string words) {
    return HttpResponse::json(409, "{\"error\":" + json_quoted(words) + ",\"code\":" + json_quoted(kRolledBackCode) + "}");
}

HttpResponse ClientRegistry::rolled_back_under(const std::string& db) {
    return rolled_back_before(fmt::format(
        "Your transaction on {} was rolled back as this statement ended ({}): the statement ran inside it, and none "
        "of the transaction's changes were kept, this statement's included",
        db, kGoneReason));
}

}  // namespace quorvel::trainer
