// The clients of the service's SQL endpoints: the name a request gives, each named client's
// requests under way and last activity, the databases where its transaction is open, its release,
// and the words it is told about its transaction and others'. The databases themselves are the
// service's (service.h); it reports here whose transaction is open where, and asks here whether a
// transaction's client is still there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::trainer {

struct HttpRequest;   // service.h
struct HttpResponse;  // service.h

// The header that names a client of the SQL endpoints (the body's "client" member does too). A
// transaction begun through the service belongs to the client that began it: that client's
// statements run inside it, nobody else's do. The answer of a statement that leaves a transaction
// open names its client here; a request naming none is a client of its own, given a fresh name.
inline constexpr const char* kClientHeader = "X-Quorvel-Client";

// On the answer of a statement that leaves a transaction open: the idle limit in seconds, after
// which a silent client's transaction is rolled back (the page keeps its own alive well within it).
inline constexpr const char* kIdleSecondsHeader = "X-Quorvel-Idle-Seconds";

// What a request body may hold: at most this many JSON values (scalars, texts, objects and arrays,
// keys not counted), nested at most this deep. A body past either is refused before a document is
// built from it, and names nobody.
inline constexpr size_t kMaxBodyValues = 4096;
inline constexpr size_t kMaxBodyDepth = 64;

// The client a request names.
struct ClientName {
    enum class Kind { None, Named, Invalid };
    Kind kind = Kind::None;
    std::string name;  // Named only

    static ClientName of_text(std::string_view text);
    bool operator==(const ClientName&) const = default;
};

// The one rule for which client a request names, which the server's early count and the handlers
// both follow: the X-Quorvel-Client header, unless it is empty or blank (then it is no header);
// else `rest`, the client the rest of the request names (a body's or a listing's argument).
ClientName client_named(const std::string* header, ClientName rest);

// The client a request body names: its last top-level "client" member, whatever its type, as the
// parsed document keeps it (text names a client, "" or any other type names none). Read in one
// pass without building the document, so the event loop can afford it for any body: it stops at
// the first value past kMaxBodyValues or level past kMaxBodyDepth (the handler refuses such a
// body, which then names none), reads a key no longer than the longest escaped spelling of
// "client" in place, and passes over long texts with memchr. Malformed JSON gives whatever it
// found; the handler refuses such a body.
ClientName body_client(std::string_view json);

class ClientRegistry {
public:
    using Clock = std::chrono::steady_clock;
    // `idle`: a transaction whose client sends nothing for this long is rolled back; `clock`: the
    // steady clock when none is given.
    ClientRegistry(std::chrono::milliseconds idle, std::function<Clock::time_point()> clock);

    static bool valid_name(std::string_view name);

    // A request naming a client in its head (kClientHeader, or a listing's "client" argument) is
    // under way from its head to its end, a body still arriving included: its client counts as
    // active meanwhile, and its end as activity. Gives the name counted ("" none), for
    // request_ended.
    std::string request_began(const HttpRequest& head);
    // A statement naming its client only in its body is under way from the moment that body is
    // in, waiting for a worker or its database included. For a request request_began gave no name.
    std::string request_body_arrived(const HttpRequest& request);
    void request_ended(const std::string& name);

    // A keep-alive: counts as activity, and the client keeps its transactions for as long as it
    // sends them. Gives the databases where its transaction is open (and not released).
    std::vector<std::string> keep_alive(const std::string& name);
    // A release: the client is gone. Gives the databases where its transaction is open; each is
    // to be rolled back, at once or as the statement running on it ends.
    std::set<std::string> release(const std::string& name);

    // The transaction open on `db` passed from `from` to `to` (either none). Called with that
    // database's lock held; `to` counts as active from now.
    void transaction_passed(const std::string& db, const std::optional<std::string>& from,
                            const std::optional<std::string>& to);
    // Whether the transaction of `owner` on `db`, whose last statement ended at `last_statement`,
    // stays: Released when its client went, Idle when it has been silent for the limit with no
    // request under way.
    enum class Verdict { Stays, Released, Idle };
    Verdict judge(const std::string& owner, const std::string& db, Clock::time_point last_statement) const;
    static constexpr std::string_view kGoneReason = "its client went away";
    std::string reason(Verdict verdict) const;

    // The transaction of `client` on `db` was rolled back for `why`: logged, and its next statement
    // on `db` is told (kept for the latest 1,024).
    void rolled_back(const std::string& client, const std::string& db, std::string_view why);
    // Those words, taken once.
    std::optional<std::string> take_rollback_note(const std::string& client, const std::string& db);

    // The 409 for a statement or listing on `db` while `owner`'s transaction is open there, `work`
    // what that owner said it is doing; `not_done` says what was not done.
    HttpResponse others_transaction(const std::string& db, const std::optional<std::string>& owner,
                                    std::string_view work, std::string_view not_done) const;
    // The 409 for a statement told its transaction was rolled back before it ran.
    static HttpResponse rolled_back_before(std::string words);
    // The 409 for a write that ran inside its client's transaction on `db`, which was rolled back
    // as it ended (its client released it meanwhile): its changes went with the transaction.
    static HttpResponse rolled_back_under(const std::string& db);
    static constexpr std::string_view kRolledBackCode = "transaction_rolled_back";

    // What a client says its transaction is for, in the words another client is told ("" none).
    static std::string work_words(std::string_view work);
    long idle_seconds() const;
    Clock::time_point now() const;

private:
    // What is known of a named client outside any database's lock, so that the sweeper, a release
    // and a keep-alive never wait for a statement: its requests under way, the databases where its
    // transaction is open, those released while busy, and its last activity. Kept while it has a
    // request under way or a transaction open.
    struct State {
        unsigned under_way = 0;
        std::set<std::string> owns;
        std::set<std::string> released;
        Clock::time_point seen;
        // Its last keep-alive, if it sends them: such a client (a page's tab) keeps its
        // transaction for as long as it is there, so others are not promised the idle limit.
        std::optional<Clock::time_point> kept_alive;
    };
    std::string count_request(const std::string& name);

    const std::chrono::milliseconds idle_;
    const std::function<Clock::time_point()> clock_;

    // Taken after a database's lock, never before one.
    mutable std::mutex mutex_;
    std::map<std::string, State> clients_;

    std::mutex notes_mutex_;
    // By client and database, with its turn; evicted oldest first (note_order_: turn to key).
    std::map<std::string, std::pair<uint64_t, std::string>> rollback_notes_;
    std::map<uint64_t, std::string> note_order_;
    uint64_t note_turns_ = 0;
};

}  // namespace quorvel::trainer
