// How the local service shares itself among its clients, apart from any socket: which connection
// may stay and which makes room, how much of the request bodies and of the answers not yet taken
// it holds for each client address, and in which turn queued requests reach the workers. The
// event loop (http_server.cpp) reports what happens and does what these classes decide; tests
// drive them with a clock of their own.
//
// The rules, for clients told apart by address:
// - every connection, in every phase, counts against the total and its address's share; a
//   newcomer over either may push out only an idle one (a head still coming, an upload or a
//   reader below the minimum pace), else it is refused. The fuller the server, the less an
//   address already holding many may add.
// - request bodies are counted from their declared length before any of it is read, bounded in
//   all and per address, the address's part under half of the whole so that two addresses never
//   hold all of it. A body up to kSmallBody (a statement) is always taken and counted apart: one
//   per connection, they hold at most the connection limit times that beside the bound.
// - answer bytes not yet taken are counted per address. An address holding more than its part
//   runs one handler that may answer at length at a time, and so does every address while the
//   addresses' holdings, each counted up to the part, reach the bound. A finished answer longer
//   than one piece is parked while its address is past its part or the holdings reach the bound:
//   at most one parked per address and the parked ones within a bound of their own. It goes once
//   its address is within its part and the holdings below the bound. While it is parked, the
//   address's next asks of the same read (the same text on the same database: a page trying
//   again, a script's clients asking alike) wait in the queue, not run, since their answers could
//   only be refused, to be run again when asked again; its other handlers start, and small
//   answers always go at once.
//   A long answer that cannot be parked is refused as busy when asking again changes nothing,
//   else sent. So a statement runs once per answer (but for those already running when their
//   address's answer was parked), no client's untaken answers hold up another's small
//   statements, and memory for answers stays within the bound, plus the answers of the handlers
//   running, plus the parked ones, plus for each address past its part the answers it is reading.
// - a reader is judged by what its client took (the socket's unsent bytes), not by when the
//   server last refilled the socket; one that took nothing for a while is cut when its address is
//   past its part.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::trainer {

using Clock = std::chrono::steady_clock;

struct ServerLimits {
    // Open connections, in all and per client address, in every phase.
    unsigned max_connections = 256;
    unsigned connections_per_address = 64;
    // From the connection's start, or from the previous answer on it, to a whole request head.
    std::chrono::milliseconds head_deadline{5000};
    // A body may start slowly for this long; after that it must have averaged the pace below.
    std::chrono::milliseconds body_grace{5000};
    // The pace of an upload or a reader that is never cut to make room for another client.
    uint64_t min_bytes_per_second = 16 * 1024;
    // libmicrohttpd's own limit on silence, for the rest (an answer a client does not read).
    unsigned idle_seconds = 30;
    // Answer bytes not yet taken by their clients, in all (each address counted up to its part)
    // and per address (see above). Readers that took nothing for `reader_stall` are cut when
    // their address is past its part or the addresses are past the bound. A client's taking shows
    // only as its receive window opens, which on loopback it does in steps of up to 64 KiB: 4 s
    // apart for a reader at the minimum pace, so the stall is twice that.
    uint64_t max_held_answer_bytes = 64ull * 1024 * 1024;
    uint64_t answer_bytes_per_address = 16ull * 1024 * 1024;
    std::chrono::milliseconds reader_stall{8000};
    // Parked answers (see above), in all.
    uint64_t max_parked_answer_bytes = 128ull * 1024 * 1024;
    // Request bodies held, from their head to the end of their handler, in all and per address:
    // an address may hold two of the largest bodies at once, and two addresses less than all.
    uint64_t max_body_bytes = 128ull * 1024 * 1024;
    uint64_t body_bytes_per_address = 52ull * 1024 * 1024;
    // Threads that run handlers, and threads beside them for requests answered from memory.
    unsigned workers = 8;
    unsigned quick_workers = 2;
    // What a refused client is told to wait before it asks again.
    unsigned retry_after_seconds = 1;
};

// Where a connection stands. A connection being handled (queued, running or its answer waiting)
// holds work the service has taken on, and is never pushed out.
enum class Phase { Head, Body, Handling, Answer };

// Answers up to one piece go out whatever their address holds.
inline constexpr uint64_t kAnswerPiece = 1024 * 1024;
// Bodies up to this size are taken whatever the others hold.
inline constexpr uint64_t kSmallBody = 64 * 1024;

// What becomes of a handler's finished answer.
enum class Delivery { Send, Park, Busy };

// The connections and what they hold. Owned by the event loop's thread; connections are known
// by an id the loop never reuses.
class ConnectionPolicy {
public:
    explicit ConnectionPolicy(const ServerLimits& limits) : limits_(limits) {}

    enum class Admission { Admit, Refuse, Drop };
    // A new connection: whether it stays (Refuse: to be answered 503 once its head is in; Drop:
    // closed at once). Connections pushed out to make room are added to `cut`, already
    // forgotten here.
    Admission admit(uint64_t id, in_addr_t address, Clock::time_point now, std::vector<uint64_t>& cut);
    void enter(uint64_t id, Phase phase, Clock::time_point now);
    void body_arrived(uint64_t id, uint64_t bytes);
    // A connection that is closed or cut: what it held is given back, and it counts no more.
    void forget(uint64_t id);

    // Counts `bytes` more of a connection's body. A body up to kSmallBody always fits. When they
    // do not fit, idle uploads give theirs up (the newcomer's own address's when it is past its
    // part, else those of the address holding the most), added to `cut`; uploads on pace keep
    // theirs, and false is returned.
    bool reserve_body(uint64_t id, uint64_t bytes, Clock::time_point now, std::vector<uint64_t>& cut);
    void release_body(uint64_t id);
    // Bodies counted against the budget, and the small ones held beside it.
    uint64_t body_bytes() const { return body_bytes_; }
    uint64_t small_body_bytes() const { return small_body_bytes_; }
    uint64_t peak_body_bytes() const { return peak_body_bytes_; }

    // An answer longer than one block starts on the connection.
    void answer_started(uint64_t id, uint64_t size, Clock::time_point now);
    // The server moved `bytes` more of the answer into the socket.
    void answer_pulled(uint64_t id, uint64_t bytes, Clock::time_point now);
    // The socket still holds `unsent` bytes: what the client took is judged from it.
    void answer_unsent(uint64_t id, uint64_t unsent, Clock::time_point now);
    // A handler's answer of `size` bytes is done on the connection: sent, parked or refused as
    // busy (`repeatable`: asking again changes nothing). A long one sent counts against its
    // address from here on.
    Delivery deliver(uint64_t id, uint64_t size, bool repeatable);
    // Parked answers that may go now, oldest first; they count as sent from here on.
    std::vector<uint64_t> release_parked();
    // A parked answer dropped (its client went): it counts no more.
    void unpark(uint64_t id);
    uint64_t parked_bytes() const { return parked_bytes_; }

    // Connections that have held their slot past what their phase allows (a head past its
    // deadline, a body below its pace) and readers that stopped while their address is past its
    // part or all are past the bound; all forgotten here.
    std::vector<uint64_t> watch(Clock::time_point now);

    // What the workers are to know: the addresses past their part.
    struct AnswerGate {
        std::set<in_addr_t> over;
        // The reads whose answers are parked, by address: the same reads of that address wait.
        std::set<std::pair<in_addr_t, std::string>> parked_reads;
        // The holdings are past the bound: every address's long answer would be parked, so each
        // runs one handler that may answer at length at a time, as one past its part does.
        bool crowded = false;
        bool operator==(const AnswerGate&) const = default;
    };
    AnswerGate answer_gate() const;
    bool over_part(in_addr_t address) const;
    uint64_t answer_bytes() const { return answer_bytes_; }
    bool known(uint64_t id) const { return connections_.count(id) != 0; }
    // Whether the connection is work in progress, never pushed out.
    bool keeps_pace(uint64_t id, Clock::time_point now) const;
    // How many connections are work in progress now.
    size_t working(Clock::time_point now) const;

private:
    struct Connection {
        in_addr_t address = 0;
        Clock::time_point accepted, since;
        Phase phase = Phase::Head;
        uint64_t body_bytes = 0;      // arrived in this phase
        uint64_t body_reserved = 0;
        bool small_body = false;  // reserved apart from the budget (kSmallBody)
        bool refused = false;
        // A long answer: its size, what the server moved into the socket and what the client
        // took (moved, less what the socket still holds).
        bool answering = false;
        uint64_t answer_size = 0, pulled = 0, unsent = 0, delivered = 0;
        Clock::time_point answer_started, last_progress;
        // A long answer let go by deliver() or release_parked() whose sending has not started:
        // counted for its address meanwhile. A parked answer: its size, and its turn.
        uint64_t pending = 0;
        uint64_t parked = 0, parked_order = 0;
    };
    bool on_pace(uint64_t bytes, Clock::duration elapsed, Clock::duration allowance) const;
    bool keeps_pace(const Connection& c, Clock::time_point now) const;
    bool stalled(const Connection& c, Clock::time_point now) const;
    bool body_fits(in_addr_t address, uint64_t bytes) const;
    bool must_park(in_addr_t address) const;
    void take_delivered(Connection& c, Clock::time_point now);
    void add_answer(in_addr_t address, uint64_t bytes);
    void drop_answer(in_addr_t address, uint64_t bytes);
    uint64_t part() const;
    bool all_past_bound() const;
    unsigned share() const;
    unsigned total_cap() const;

    ServerLimits limits_;
    std::map<uint64_t, Connection> connections_;
    uint64_t body_bytes_ = 0, peak_body_bytes_ = 0, small_body_bytes_ = 0;
    std::map<in_addr_t, uint64_t> body_by_address_;
    uint64_t answer_bytes_ = 0;
    std::map<in_addr_t, uint64_t> answer_by_address_;  // answers not yet taken
    uint64_t parked_bytes_ = 0, parked_turns_ = 0;
    std::set<in_addr_t> parked_addresses_;
};

// A request waiting for a worker, as the queue sees it.
struct Job {
    in_addr_t address = 0;
    bool quick = false;                   // answered from memory: the quick lane may take it
    std::optional<std::string> database;  // the one it works on ("" none), once known
    // What it reads (see TrainerService::read_key; "" when it is no read), once asked.
    std::optional<std::string> read;
    uint64_t order = 0;                   // its turn
};

inline constexpr int kGeneralLane = 0;
inline constexpr int kQuickLane = 1;

// The queue of requests and its turns, shared by the loop and the workers. One request runs per
// database at a time, and one waiting for its database holds no worker; addresses take turns, and
// none holds more than half of a lane's workers; the quick lane takes only quick requests; an
// address past its part runs one of the others at a time (see ConnectionPolicy).
class JobQueue {
public:
    // `threads` per lane; `database_of` reads which database a request needs, outside the lock,
    // and `read_of` what it reads (asked only of requests of an address with a parked answer;
    // none: no request counts as a read).
    JobQueue(unsigned general_threads, unsigned quick_threads, std::function<std::string(Job&)> database_of,
             std::function<std::string(Job&)> read_of = {});

    void push(Job* job);
    // The next request for a worker of the lane, waiting for one; null once stopped.
    Job* take(int lane);
    // The same without waiting: null when none may start now.
    Job* try_take(int lane);
    // The handler is done: its database and its worker are free, and its address has one
    // handler fewer that may answer at length, whatever becomes of its answer.
    void finish(Job* job, int lane);
    // A request whose client has gone: taken out of the queue if it is still there.
    bool remove(Job* job);
    void set_answer_gate(const ConnectionPolicy::AnswerGate& gate);
    // Stops the workers: take() answers null from now on.
    void stop();
    // Once the workers are gone: the requests never taken.
    std::vector<Job*> drain();

    size_t queued() const;
    size_t running() const;

private:
    std::deque<Job*>::iterator next(int lane);
    // The same read as its address's parked answer: it waits for that one to go.
    bool held_back(const Job& j) const {
        return !j.quick && j.read && !j.read->empty() && gate_.parked_reads.count({j.address, *j.read}) != 0;
    }
    bool has_parked_read(in_addr_t address) const {
        const auto it = gate_.parked_reads.lower_bound({address, std::string()});
        return it != gate_.parked_reads.end() && it->first == address;
    }
    Job* take_locked(int lane, std::unique_lock<std::mutex>& lock);
    unsigned lane_threads(int lane) const { return lane == kQuickLane ? quick_threads_ : general_threads_; }

    const unsigned general_threads_, quick_threads_;
    std::function<std::string(Job&)> database_of_;
    std::function<std::string(Job&)> read_of_;
    mutable std::mutex mutex_;
    // One per lane. The workers of a lane all judge a queued request alike, so waking one of them
    // is enough: if it cannot take the request, neither could the others.
    std::condition_variable ready_[2];
    std::deque<Job*> queued_;                   // by turn
    std::map<in_addr_t, unsigned> running_[2];  // handlers running per address, per lane
    std::map<in_addr_t, unsigned> in_flight_;   // handlers running that may answer at length
    size_t running_total_ = 0;
    size_t looking_ = 0;  // taken by a worker to read which database it needs
    std::set<std::string> busy_databases_;
    // Turns: each address's queued requests are spaced one turn apart from the turn last started,
    // so requests of different addresses alternate however many one of them has queued.
    std::map<in_addr_t, uint64_t> last_turn_;
    uint64_t started_turn_ = 0;
    ConnectionPolicy::AnswerGate gate_;
    bool stopped_ = false;
};

}  // namespace quorvel::trainer
