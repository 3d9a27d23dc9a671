#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <microhttpd.h>

#include "traits/text.h"

namespace quorvel::trainer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kConnectionMemory = 64 * 1024;  // bounds the request head
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// Each peek copies the head from its start, so a head dribbled in tiny pieces is dropped once
// its peeks have copied this much, long before a well-formed head would. Peeks happen only when
// new bytes arrive, so a head that merely pauses costs nothing.
constexpr size_t kPeekBudget = 64 * kConnectionMemory;
// New connections taken per turn of the loop, so heads and answers already here go on between.
constexpr int kAcceptsPerTurn = 64;
// Answers up to this size are copied into libmicrohttpd; larger ones are read from our copy.
constexpr size_t kAnswerBlock = 16 * 1024;
// The kernel's send buffer of a connection. Left to grow, it would take in a whole answer for a
// client that never reads it and keep it after the close; fixed, answers stay where the bound on
// held answer bytes counts them.
constexpr int kSendBuffer = 128 * 1024;
// A log line is written whole in one write; a pipe takes up to PIPE_BUF bytes atomically.
constexpr size_t kLogLineLimit = 1024;

// RFC 9110 token characters, the only ones a field name may hold.
bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// What the bytes of a request head, as far as they have come, show.
struct HeadScan {
    bool whole = false;
    const char* fault = nullptr;  // why the head is refused, when it is
};

// Lines end at LF or CRLF; a CR followed by anything else is refused, since readers differ on
// whether it ends a line. Empty lines before the request line are skipped, and an empty line
// after it ends the head. Only complete lines are judged.
HeadScan scan_head(std::string_view bytes) {
    HeadScan scan;
    bool request_line_seen = false;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) break;
        if (bytes[end] == '\r') {
            if (end + 1 == bytes.size()) break;  // its LF may still come
            if (bytes[end + 1] != '\n') {
                scan.fault = "A line of the request head ends in a bare CR";
                return scan;
            }
        }
        const std::string_view line = bytes.substr(pos, end - pos);
        pos = end + (bytes[end] == '\r' ? 2 : 1);
        if (line.empty()) {
            if (!request_line_seen) continue;
            scan.whole = true;
            return scan;
        }
        // A NUL ends the text wherever the line is read as a C string, hiding what follows.
        if (line.find('\0') != std::string_view::npos) {
            scan.fault = request_line_seen ? "A header field holds a NUL" : "The request line holds a NUL";
            return scan;
        }
        if (!request_line_seen) {
            request_line_seen = true;
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') continue;  // a folded continuation of the field above
        // "Host :" or "Host\v:" is not the field "Host" to every reader, so it could pass as a
        // second Host: a name is token characters and nothing else.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            scan.fault = "A header field has no colon";
            return scan;
        }
        const std::string_view name = line.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
            scan.fault = !name.empty() && (name.back() == ' ' || name.back() == '\t')
                             ? "A header field name is followed by white space"
                             : "A header field name holds a character outside the token set";
            return scan;
        }
    }
    return scan;
}

// A refusal from the head stage, in the form libmicrohttpd would send it.
std::string bad_request_answer(const char* fault) {
    const HttpResponse r = HttpResponse::error(400, fault);
    std::string answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n";
    for (const auto& [name, value] : r.headers) answer += name + ": " + value + "\r\n";
    answer += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    return answer;
}

// Request log lines on standard error. A reader that stops draining it must not stop serving,
// so a line is written only when the descriptor takes it at once; the others are counted, and
// the count is told with the next line that gets through.
class RequestLog {
public:
    void write(std::string line) {
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        if (line.size() > kLogLineLimit) line.resize(kLogLineLimit);
        line += '\n';
        std::lock_guard lock(mutex_);
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
            ++unreported_;
            dropped_.fetch_add(1);
            return;
        }
        if (unreported_ > 0) line = fmt::format("quorvel-trainer: {} log lines dropped\n", unreported_) + line;
        if (::write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            unreported_ = 0;
        } else {
            ++unreported_;
            dropped_.fetch_add(1);
        }
    }
    uint64_t dropped() const { return dropped_.load(); }

private:
    std::mutex mutex_;
    uint64_t unreported_ = 0;
    std::atomic<uint64_t> dropped_{0};
};

// Where a connection stands. A connection being handled (queued or running) holds work the
// service has taken on, and is never pushed out.
enum class Phase { Head, Body, Handling, Answer };

// Below this pace an upload or a reader is idle (see ServerLimits); within its first moments it
// is left to get going.
constexpr auto kPaceAllowance = std::chrono::seconds(1);

// An answer larger than one block, in pieces that are freed as its client takes them, so that
// what the server holds for a reader is what the reader has not yet taken. Made by a worker,
// then touched by the loop thread alone.
struct AnswerBody {
    std::deque<std::string> pieces;
    uint64_t size = 0;
    uint64_t front = 0;  // where pieces.front() starts in the answer
    uint64_t taken = 0;  // bytes libmicrohttpd has taken for the socket
    Clock::time_point started, last_taken;
    uint64_t* held = nullptr;  // the server's count of answer bytes not yet taken
    bool dropped = false;      // its connection was cut; nothing more is sent or counted

    // Gives back what is left: the connection is cut.
    void drop() {
        if (dropped) return;
        dropped = true;
        if (held != nullptr) *held -= size - taken;
        pieces.clear();
        pieces.shrink_to_fit();
    }
};

// Pieces of this size come from mappings of their own (see main.cpp), so each is returned to the
// system as soon as it has been sent.
constexpr size_t kAnswerPiece = 1024 * 1024;

std::shared_ptr<AnswerBody> split_answer(std::string body) {
    auto answer = std::make_shared<AnswerBody>();
    answer->size = body.size();
    if (body.size() <= kAnswerPiece) {
        answer->pieces.push_back(std::move(body));
        return answer;
    }
    for (size_t at = 0; at < body.size(); at += kAnswerPiece) answer->pieces.push_back(body.substr(at, kAnswerPiece));
    return answer;
}

ssize_t read_answer(void* cls, uint64_t pos, char* buf, size_t max) {
    AnswerBody& a = **static_cast<std::shared_ptr<AnswerBody>*>(cls);
    if (a.dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (pos >= a.size) return MHD_CONTENT_READER_END_OF_STREAM;
    while (!a.pieces.empty() && a.front + a.pieces.front().size() <= pos) {
        a.front += a.pieces.front().size();
        a.pieces.pop_front();
    }
    if (a.pieces.empty() || pos < a.front) return MHD_CONTENT_READER_END_WITH_ERROR;  // read backwards
    const std::string& piece = a.pieces.front();
    const size_t n = std::min<uint64_t>(max, a.front + piece.size() - pos);
    std::memcpy(buf, piece.data() + (pos - a.front), n);
    if (pos + n > a.taken) {
        if (a.held != nullptr) *a.held -= pos + n - a.taken;
        a.taken = pos + n;
        a.last_taken = Clock::now();
    }
    return static_cast<ssize_t>(n);
}

void free_answer(void* cls) {
    auto* answer = static_cast<std::shared_ptr<AnswerBody>*>(cls);
    (*answer)->drop();
    delete answer;
}

struct Exchange;

// One per accepted socket, from its accept to its close. Touched by the loop thread alone.
struct Connection {
    int fd = -1;
    sockaddr_in peer{};
    Clock::time_point accepted;
    Phase phase = Phase::Head;
    Clock::time_point since;  // when the phase began
    uint64_t body_bytes = 0;
    size_t peeked = 0;          // bytes copied by the head stage's peeks
    bool handed_over = false;   // libmicrohttpd owns the socket
    bool cut = false;           // shut down; libmicrohttpd closes it on its next turn
    bool refused = false;       // taken in only to be told that there is no room
    Exchange* exchange = nullptr;          // its request, once the head is in
    std::shared_ptr<AnswerBody> answer;    // its answer, when larger than one block
    std::string raw_target;     // the request line's target, before libmicrohttpd decodes it

    in_addr_t address() const { return peer.sin_addr.s_addr; }
};

// One request, from its head to its answer.
struct Exchange {
    HttpRequest request;
    uint64_t received = 0;
    bool too_large = false;
    bool discard = false;    // its bytes are counted, not kept: no room for them, or cut
    uint64_t reserved = 0;   // body bytes counted against the memory for bodies
    MHD_Connection* mhd = nullptr;
    int fd = -1;
    in_addr_t address = 0;
    uint64_t order = 0;      // its turn among the queued (see queue_job)
    TrainerService::RouteKind kind = TrainerService::RouteKind::Work;
    bool quick = false;      // not Work: taken by the quick lane
    std::optional<std::string> database;  // the one it works on ("" none), once a worker looked
    // Set under the jobs mutex by a worker (or by a stop before any worker took it); read by the
    // loop once the connection is resumed.
    std::optional<HttpResponse> response;
    std::shared_ptr<AnswerBody> long_answer;  // the response's body, when past one block
    bool abandoned = false;
};

constexpr int kGeneralLane = 0;
constexpr int kQuickLane = 1;

// Marks for the loop's epoll: every descriptor is registered under its own number.
struct ServerState {
    TrainerService* service = nullptr;
    bool log_requests = false;
    ServerLimits limits;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    int wake_fd = -1;   // an eventfd: work finished, or the server stops
    int epoll_fd = -1;  // the loop's own: wake, listen, libmicrohttpd's epoll and waiting heads
    int mhd_epoll_fd = -1;
    std::atomic<bool> stopping{false};
    RequestLog log;

    // Owned by the loop thread.
    std::map<int, std::unique_ptr<Connection>> connections;  // by socket
    std::vector<char> peek_buffer = std::vector<char>(kConnectionMemory);
    uint64_t held_answer_bytes = 0;
    bool answers_full_seen = false;
    uint64_t body_bytes = 0;
    std::map<in_addr_t, uint64_t> body_bytes_by_address;

    // Read by stats() from any thread.
    std::atomic<uint64_t> stat_body_bytes{0}, stat_peak_body_bytes{0}, stat_answer_bytes{0}, stat_refused{0};

    // Shared with the workers.
    std::mutex jobs_mutex;
    // One per lane. The workers of a lane all judge a queued request alike, so waking one of them
    // is enough: if it cannot take the request, neither could the others.
    std::condition_variable lane_ready[2];
    std::deque<Exchange*> queued;                 // by arrival
    std::map<in_addr_t, unsigned> running[2];     // handlers running per client address, per lane
    size_t running_total = 0;
    size_t looking = 0;  // taken by a worker to read which database it needs
    std::set<std::string> busy_databases;
    // Turns: each address's queued requests are spaced one turn apart from the turn last started,
    // so requests of different addresses alternate however many one of them has queued.
    std::map<in_addr_t, uint64_t> last_turn;
    uint64_t started_turn = 0;
    bool answers_full = false;  // answer bytes not yet taken are past their bound
    std::vector<Exchange*> finished;
    bool workers_stop = false;
    std::vector<std::thread> workers;

    void wake() {
        const uint64_t one = 1;
        (void)::write(wake_fd, &one, sizeof one);
    }

    void enter(Connection& c, Phase phase) {
        c.phase = phase;
        c.since = Clock::now();
        c.body_bytes = 0;
    }

    unsigned share() const { return std::max(1u, limits.connections_per_address); }
    unsigned total_cap() const { return std::max(1u, limits.max_connections); }

    // Whether `bytes` in `elapsed` average the minimum pace, the first `allowance` not counted.
    bool on_pace(uint64_t bytes, Clock::duration elapsed, Clock::duration allowance = kPaceAllowance) const {
        const double seconds = std::chrono::duration<double>(elapsed - allowance).count();
        return seconds <= 0 || static_cast<double>(bytes) >= seconds * static_cast<double>(limits.min_bytes_per_second);
    }

    // Whether a connection is work in progress, never cut to make room: a request being handled,
    // an upload that has begun and keeps the minimum pace, a reader that does the same and has not
    // stopped. A head still coming, a body not begun and a stopped or slower reader are idle.
    bool keeps_pace(const Connection& c, Clock::time_point now) const {
        switch (c.phase) {
            case Phase::Head:
                return false;
            case Phase::Body:
                return c.body_bytes > 0 && on_pace(c.body_bytes, now - c.since);
            case Phase::Handling:
                return true;
            case Phase::Answer:
                // An answer of one block is in the socket already, on its way out.
                return c.answer == nullptr || (now - c.answer->last_taken < limits.reader_stall &&
                                               on_pace(c.answer->taken, now - c.answer->started));
        }
        return false;
    }

    // Whether a connection has held its slot past what its phase allows. Silent answers are
    // left to libmicrohttpd's idle limit and to the bound on held answer bytes.
    bool stalled(const Connection& c, Clock::time_point now) const {
        if (c.phase == Phase::Head) return now - c.accepted > limits.head_deadline;
        return c.phase == Phase::Body && !on_pace(c.body_bytes, now - c.since, limits.body_grace);
    }

    // Ends a connection. One in the head stage is closed here; one libmicrohttpd holds is shut
    // down, so that libmicrohttpd sees the end of the stream and closes it on its next turn. What
    // it held of the memory for bodies and answers is given back at once.
    void cut(int fd) {
        auto it = connections.find(fd);
        if (it == connections.end()) return;
        Connection& c = *it->second;
        if (!c.handed_over) {
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            connections.erase(it);
            return;
        }
        if (c.cut) return;
        // Reset, not a polite close: what is left unsent is dropped at once, not kept by the kernel
        // for a client that does not read.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::shutdown(fd, SHUT_RDWR);
        c.cut = true;
        // A request being handled is the worker's until it is done; no cut reaches one.
        if (c.phase == Phase::Body && c.exchange != nullptr) {
            c.exchange->discard = true;
            c.exchange->request.body = std::string();
            release_body(*c.exchange);
        }
        if (c.answer != nullptr) c.answer->drop();
        c.answer.reset();
    }

    enum class Admission { Admit, Refuse, Drop };

    // Whether a new connection may stay. Every connection counts against the total and its
    // address's share; over either, only an idle one may be pushed out: the oldest of the
    // newcomer's own address when over its share, else the oldest of the addresses holding at
    // least half as many idle ones as the address holding the most. So a crowd of addresses that
    // each hold many, reconnecting faster than a client sends its head, pushes out its own, not
    // the client's; where every address holds one or two, the oldest goes. And the more of the
    // total is busy with work, the less an address already working on many requests may add:
    // with `cap` the total and `share` the share, an address with n requests in progress may
    // add one while fewer than cap - n * cap / (2 * share) are in progress in all. So a crowd of
    // addresses, each within its share, still leaves room for one more. A newcomer that does
    // not fit is refused, answered 503 once its head is in; past as many refusals again in
    // flight, it is closed at once.
    Admission admit(const Connection& fresh, Clock::time_point now) {
        struct Tally {
            unsigned open = 0, working = 0, refusing = 0, idle_count = 0;
            const Connection* idle = nullptr;  // the oldest idle one
        };
        std::map<in_addr_t, Tally> by_address;
        unsigned total = 0, working = 0, refusing = 0;
        for (const auto& [fd, c] : connections) {
            if (c.get() == &fresh || c->cut) continue;
            Tally& t = by_address[c->address()];
            if (c->refused) {
                ++t.refusing;
                ++refusing;
                continue;
            }
            ++t.open;
            ++total;
            if (keeps_pace(*c, now)) {
                ++t.working;
                ++working;
            } else {
                ++t.idle_count;
                if (t.idle == nullptr || c->accepted < t.idle->accepted) t.idle = c.get();
            }
        }
        Tally& own = by_address[fresh.address()];
        const auto refuse = [&] { return refusing < total_cap() && own.refusing < share() ? Admission::Refuse : Admission::Drop; };
        if (own.open >= share()) {
            if (own.idle == nullptr) return refuse();
            cut(own.idle->fd);
            own.idle = nullptr;  // no second cut for this address below
            --own.open;
            --total;
        }
        const uint64_t crowd_limit = total_cap() - uint64_t{own.working} * total_cap() / (2 * uint64_t{share()});
        if (working >= crowd_limit) return refuse();
        if (total < total_cap()) return Admission::Admit;
        unsigned most_idle = 0;
        for (const auto& [address, t] : by_address)
            if (t.idle != nullptr) most_idle = std::max(most_idle, t.idle_count);
        const Connection* victim = nullptr;
        for (const auto& [address, t] : by_address)
            if (t.idle != nullptr && 2 * t.idle_count >= most_idle && (victim == nullptr || t.idle->accepted < victim->accepted))
                victim = t.idle;
        if (victim == nullptr) return refuse();
        cut(victim->fd);
        return Admission::Admit;
    }

    bool body_fits(in_addr_t address, uint64_t bytes) const {
        const auto own = body_bytes_by_address.find(address);
        const uint64_t held = own == body_bytes_by_address.end() ? 0 : own->second;
        return body_bytes + bytes <= limits.max_body_bytes && held + bytes <= limits.body_bytes_per_address;
    }

    // Counts `bytes` more of a request body against the memory for bodies. When they do not fit,
    // uploads that have gone idle give theirs up (the newcomer's own address's when it is over its
    // part, else those of the address holding the most); uploads that keep the pace keep theirs,
    // and the newcomer is refused.
    bool reserve_body(Exchange& e, uint64_t bytes, Clock::time_point now) {
        while (!body_fits(e.address, bytes)) {
            const auto own = body_bytes_by_address.find(e.address);
            const bool own_part_spent =
                (own == body_bytes_by_address.end() ? 0 : own->second) + bytes > limits.body_bytes_per_address;
            const Connection* victim = nullptr;
            uint64_t victim_holds = 0;
            for (const auto& [fd, c] : connections) {
                if (c->cut || c->phase != Phase::Body || c->exchange == nullptr || c->exchange->reserved == 0 ||
                    c->exchange == &e || keeps_pace(*c, now) || (own_part_spent && c->address() != e.address))
                    continue;
                const auto held = body_bytes_by_address.find(c->address());
                const uint64_t holds = held == body_bytes_by_address.end() ? 0 : held->second;
                if (victim == nullptr || holds > victim_holds || (holds == victim_holds && c->accepted < victim->accepted)) {
                    victim = c.get();
                    victim_holds = holds;
                }
            }
            if (victim == nullptr) return false;
            cut(victim->fd);
        }
        e.reserved += bytes;
        body_bytes += bytes;
        body_bytes_by_address[e.address] += bytes;
        stat_body_bytes.store(body_bytes);
        if (body_bytes > stat_peak_body_bytes.load()) stat_peak_body_bytes.store(body_bytes);
        return true;
    }

    void release_body(Exchange& e) {
        if (e.reserved == 0) return;
        auto it = body_bytes_by_address.find(e.address);
        if (it != body_bytes_by_address.end() && (it->second -= e.reserved) == 0) body_bytes_by_address.erase(it);
        body_bytes -= e.reserved;
        e.reserved = 0;
        stat_body_bytes.store(body_bytes);
    }

    void refuse(int fd, const char* fault) {
        // What has come is taken in first, so that closing does not reset the connection before
        // the client has read the answer.
        for (int i = 0; i < 4 && ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_DONTWAIT) > 0; ++i) {
        }
        const std::string answer = bad_request_answer(fault);
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        if (log_requests) log.write(fmt::format("- - 400 {}", fault));
        cut(fd);
    }

    void hand_over(Connection& c) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.handed_over = true;
        const int fd = c.fd;
        const sockaddr_in peer = c.peer;
        // libmicrohttpd closes the socket when it cannot take it.
        if (MHD_add_connection(daemon, fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != MHD_YES) {
            connections.erase(fd);
            return;
        }
        // libmicrohttpd reads the head at once, so a request that is whole is queued before the
        // next connection accepted counts the ones of its address.
        MHD_run(daemon);
    }

    // Looks at what has come of a waiting head, when new bytes have arrived (the loop's epoll is
    // edge-triggered on these sockets, since peeked bytes stay readable). A head the client has
    // stopped sending before its end will not end.
    void examine(int fd, bool peer_done = false) {
        auto it = connections.find(fd);
        if (it == connections.end() || it->second->handed_over) return;
        Connection& c = *it->second;
        const ssize_t n = ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            cut(fd);
            return;
        }
        const size_t size = static_cast<size_t>(n);
        c.peeked += size;
        const HeadScan scan = scan_head(std::string_view(peek_buffer.data(), size));
        if (scan.fault != nullptr) {
            refuse(fd, scan.fault);
            return;
        }
        // A head past the bound goes on too: libmicrohttpd refuses it with its own answer.
        if (scan.whole || size == peek_buffer.size()) {
            hand_over(c);
            return;
        }
        if (peer_done || c.peeked > kPeekBudget) cut(fd);
    }

    void take_new_connections() {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            auto c = std::make_unique<Connection>();
            socklen_t len = sizeof c->peer;
            c->fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&c->peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c->fd < 0) return;
            const auto now = Clock::now();
            c->accepted = c->since = now;
            ::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            const int fd = c->fd;
            Connection& fresh = *c;
            connections[fd] = std::move(c);
            const Admission admission = admit(fresh, now);
            if (admission == Admission::Drop) {
                ::close(fd);
                connections.erase(fd);
                continue;
            }
            fresh.refused = admission == Admission::Refuse;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                connections.erase(fd);
                continue;
            }
            examine(fd);  // a head that came with the connection goes on at once
        }
    }

    void cut_stalled(Clock::time_point now) {
        std::vector<int> stalled_fds;
        for (const auto& [fd, c] : connections)
            if (!c->cut && stalled(*c, now)) stalled_fds.push_back(fd);
        for (int fd : stalled_fds) cut(fd);
    }

    // Past the bound on answer bytes not yet taken, readers that have taken nothing for a while
    // are cut, the longest stopped first. Readers that move are left alone however large their
    // answers: the bound holds back new handlers instead (see next_job).
    void bound_held_answers(Clock::time_point now) {
        while (held_answer_bytes > limits.max_held_answer_bytes) {
            const Connection* stopped = nullptr;
            for (const auto& [fd, c] : connections)
                if (!c->cut && c->answer != nullptr && now - c->answer->last_taken >= limits.reader_stall &&
                    (stopped == nullptr || c->answer->last_taken < stopped->answer->last_taken))
                    stopped = c.get();
            if (stopped == nullptr) break;
            cut(stopped->fd);
        }
        update_answer_gate();
    }

    void update_answer_gate() {
        stat_answer_bytes.store(held_answer_bytes);
        const bool full = held_answer_bytes > limits.max_held_answer_bytes;
        if (full == answers_full_seen) return;
        answers_full_seen = full;
        {
            std::lock_guard lock(jobs_mutex);
            answers_full = full;
        }
        if (!full) lane_ready[kGeneralLane].notify_all();
    }

    unsigned lane_threads(int lane) const {
        return std::max(lane == kQuickLane ? 0u : 1u, lane == kQuickLane ? limits.quick_workers : limits.workers);
    }

    // The next request a worker of the lane may start, or queued.end(): of the requests whose
    // database is free, one of the address with the fewest handlers running in the lane, the
    // earliest turn first. An address never holds more than half of a lane's workers, so one whose
    // handlers are slow cannot keep every other client waiting. The quick lane takes only
    // requests answered from memory, and so do the others while answers not yet taken are past
    // their bound. Called under the jobs mutex.
    std::deque<Exchange*>::iterator next_job(int lane) {
        const unsigned cap = std::max(1u, lane_threads(lane) / 2);
        const auto& run = running[lane];
        auto best = queued.end();
        unsigned best_running = cap;
        for (auto it = queued.begin(); it != queued.end(); ++it) {
            const Exchange& e = **it;
            if (!e.quick && (lane == kQuickLane || answers_full)) continue;
            if (e.database && !e.database->empty() && busy_databases.count(*e.database) != 0) continue;
            const auto r = run.find(e.address);
            const unsigned n = r == run.end() ? 0 : r->second;
            if (n < best_running) {
                best = it;
                best_running = n;
                if (n == 0) break;
            }
        }
        return best;
    }

    // Takes the next request for a worker of the lane, marking its database busy; null once
    // the server stops. The database is read from the body outside the lock, the first time.
    Exchange* take_job(int lane) {
        std::unique_lock lock(jobs_mutex);
        for (;;) {
            auto job = queued.end();
            lane_ready[lane].wait(lock, [&] { return workers_stop || (job = next_job(lane)) != queued.end(); });
            if (workers_stop) return nullptr;
            Exchange* e = *job;
            queued.erase(job);
            if (!e->database) {
                ++looking;
                lock.unlock();
                std::string database = TrainerService::database_of(e->request);
                lock.lock();
                --looking;
                e->database = std::move(database);
                if (workers_stop || busy_databases.count(*e->database) != 0) {
                    // Back in its place, waiting for its database without holding a worker.
                    const auto at = std::lower_bound(queued.begin(), queued.end(), e->order,
                                                     [](const Exchange* q, uint64_t order) { return q->order < order; });
                    queued.insert(at, e);
                    continue;
                }
            }
            if (!e->database->empty()) busy_databases.insert(*e->database);
            ++running[lane][e->address];
            ++running_total;
            started_turn = std::max(started_turn, e->order);
            return e;
        }
    }

    void work(int lane) {
        while (Exchange* e = take_job(lane)) {
            // A client that has closed its end while its request waited gets no work done for it
            // (libmicrohttpd would not answer a half-closed connection either).
            char byte = 0;
            const ssize_t peeked = e->fd < 0 ? -1 : ::recv(e->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const bool gone = peeked == 0 || (peeked < 0 && e->fd >= 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            std::optional<HttpResponse> response;
            std::shared_ptr<AnswerBody> long_answer;
            if (!gone) {
                response = e->too_large ? service->handle(e->request, e->received) : service->handle(e->request);
                if (response->body.size() > kAnswerBlock) long_answer = split_answer(std::move(response->body));
            }
            e->request.body = std::string();  // its memory goes back now; the loop releases its count
            {
                std::lock_guard lock(jobs_mutex);
                e->response = std::move(response);
                e->long_answer = std::move(long_answer);
                e->abandoned = gone;
                finished.push_back(e);
                if (!e->database->empty()) busy_databases.erase(*e->database);
                auto& run = running[lane];
                if (--run[e->address] == 0) run.erase(e->address);
                --running_total;
            }
            // A request held back by its address's share or its database may go now: this worker
            // takes one, and another of the lane may take a second.
            lane_ready[lane].notify_one();
            wake();
        }
    }

    void queue_job(Exchange* e) {
        {
            std::lock_guard lock(jobs_mutex);
            if (last_turn.size() > 4 * total_cap()) {
                for (auto it = last_turn.begin(); it != last_turn.end();)
                    it = it->second <= started_turn ? last_turn.erase(it) : std::next(it);
            }
            uint64_t& turn = last_turn[e->address];
            turn = std::max(turn, started_turn) + 1;
            e->order = turn;
            const auto at = std::upper_bound(queued.begin(), queued.end(), e->order,
                                             [](uint64_t order, const Exchange* q) { return order < q->order; });
            queued.insert(at, e);
        }
        lane_ready[kGeneralLane].notify_one();
        if (e->quick) lane_ready[kQuickLane].notify_one();
    }

    // Connections whose handler is done go on; libmicrohttpd takes them on its next turn.
    void resume_finished() {
        std::vector<Exchange*> done;
        {
            std::lock_guard lock(jobs_mutex);
            done.swap(finished);
        }
        for (Exchange* e : done) {
            release_body(*e);
            MHD_resume_connection(e->mhd);
        }
    }

    void run() {
        auto next_watch = Clock::now() + kWatchInterval;
        std::vector<epoll_event> events(256);
        while (!stopping.load()) {
            int timeout = static_cast<int>(kWatchInterval.count());
            MHD_UNSIGNED_LONG_LONG mhd_timeout = 0;
            if (MHD_get_timeout(daemon, &mhd_timeout) == MHD_YES)
                timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_timeout, static_cast<unsigned>(timeout)));
            const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) break;
            if (stopping.load()) break;
            bool accept_ready = false;
            // Heads that have come go on before any newer connection is counted against them.
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == wake_fd) {
                    uint64_t count = 0;
                    (void)::read(wake_fd, &count, sizeof count);
                    resume_finished();
                } else if (fd == listen_fd) {
                    accept_ready = true;
                } else if (fd != mhd_epoll_fd) {
                    examine(fd, (events[static_cast<size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
                }
            }
            MHD_run(daemon);
            if (accept_ready) {
                take_new_connections();
                MHD_run(daemon);
            }
            const auto now = Clock::now();
            if (now >= next_watch) {
                cut_stalled(now);
                bound_held_answers(now);
                next_watch = now + kWatchInterval;
            } else {
                update_answer_gate();
            }
        }
        // Stop: nothing new is taken, handlers not yet started are dropped, those running finish.
        std::vector<int> waiting;
        for (const auto& [fd, c] : connections)
            if (!c->handed_over) waiting.push_back(fd);
        for (int fd : waiting) cut(fd);
        {
            std::lock_guard lock(jobs_mutex);
            workers_stop = true;
        }
        for (std::condition_variable& ready : lane_ready) ready.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
        {
            std::lock_guard lock(jobs_mutex);
            for (Exchange* e : queued) {
                e->abandoned = true;
                finished.push_back(e);
            }
            queued.clear();
        }
        // libmicrohttpd must hold no suspended connection when it stops: the resumed ones are
        // answered or dropped on its next turns.
        resume_finished();
        MHD_run(daemon);
        MHD_run(daemon);
    }
};

ServerState* state_of(void* cls) { return static_cast<ServerState*>(cls); }

Connection* connection_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
    ServerState* state = state_of(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto it = info == nullptr ? state->connections.end() : state->connections.find(info->connect_fd);
        *socket_context = it == state->connections.end() ? nullptr : it->second.get();
        return;
    }
    auto* c = static_cast<Connection*>(*socket_context);
    if (c == nullptr) return;
    auto it = state->connections.find(c->fd);
    if (it != state->connections.end() && it->second.get() == c) state->connections.erase(it);
    *socket_context = nullptr;
}

// Called once the request line is in: keeps the target as sent, since the decoded URL that
// libmicrohttpd hands on ends at a decoded NUL.
void* on_request_line(void*, const char* uri, MHD_Connection* connection) {
    if (Connection* c = connection_of(connection)) c->raw_target = uri == nullptr ? "" : uri;
    return nullptr;
}

struct HeaderList {
    std::map<std::string, std::string>* headers;
    std::vector<std::string>* repeated;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* list = static_cast<HeaderList*>(cls);
    std::string name(key);
    for (char& c : name) c = ascii_lower(c);
    auto [it, fresh] = list->headers->try_emplace(name);
    if (!fresh && std::find(list->repeated->begin(), list->repeated->end(), name) == list->repeated->end())
        list->repeated->push_back(name);
    it->second = value == nullptr ? "" : value;
    return MHD_YES;
}

MHD_Result respond(MHD_Connection* connection, ServerState& state, const HttpRequest& request, HttpResponse response,
                   std::shared_ptr<AnswerBody> long_answer = nullptr) {
    if (long_answer == nullptr && response.body.size() > kAnswerBlock) long_answer = split_answer(std::move(response.body));
    const size_t size = long_answer != nullptr ? long_answer->size : response.body.size();
    MHD_Response* r = nullptr;
    if (long_answer == nullptr) {
        r = MHD_create_response_from_buffer(size, response.body.data(), MHD_RESPMEM_MUST_COPY);
    } else {
        // Held in our pieces, read from them as the client takes them and counted till then.
        long_answer->started = long_answer->last_taken = Clock::now();
        auto* cls = new std::shared_ptr<AnswerBody>(long_answer);
        r = MHD_create_response_from_callback(size, kAnswerBlock, &read_answer, cls, &free_answer);
        if (r == nullptr) {
            delete cls;
        } else {
            long_answer->held = &state.held_answer_bytes;
            state.held_answer_bytes += size;
        }
    }
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    // The next request on this connection would skip the head stage's checks and slots.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    if (state.log_requests) state.log.write(fmt::format("{} {} {}", request.method, request.path, response.status));
    if (Connection* c = connection_of(connection); c != nullptr && queued == MHD_YES) {
        state.enter(*c, Phase::Answer);
        c->answer = std::move(long_answer);
        state.bound_held_answers(Clock::now());
    }
    return queued;
}

// The 503 for a request there is no room for, before any of its body is read.
MHD_Result refuse_busy(MHD_Connection* connection, ServerState& state, const HttpRequest& request, std::string_view why) {
    state.stat_refused.fetch_add(1);
    return respond(connection, state, request,
                   state.service->refusal(request, 503, why, std::max(1u, state.limits.retry_after_seconds)));
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_data_size, void** con_cls) {
    ServerState* state = state_of(cls);
    Connection* conn = connection_of(connection);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) {
        if (conn != nullptr) state->enter(*conn, Phase::Body);
        exchange = new Exchange();
        exchange->mhd = connection;
        if (conn != nullptr) {
            exchange->fd = conn->fd;
            exchange->address = conn->address();
            conn->exchange = exchange;
        }
        *con_cls = exchange;
        HttpRequest& req = exchange->request;
        req.method = method;
        req.path = conn != nullptr ? decode_request_path(conn->raw_target) : url;
        HeaderList headers{&req.headers, &req.repeated_headers};
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &headers);
        req.query = conn != nullptr ? decode_request_query(conn->raw_target) : std::map<std::string, std::string>();
        std::optional<uint64_t> declared;
        if (const std::string* len = req.header("content-length")) {
            uint64_t n = 0;
            auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
            declared = (ec == std::errc() && end == len->data() + len->size()) ? n : UINT64_MAX;
        }
        // Refusals that need only the head go out before any body is read. They are cheap, so they
        // are answered here on the loop.
        if (state->service->check_head(req, declared))
            return respond(connection, *state, req, state->service->handle(req, declared));
        if (conn != nullptr && conn->refused)
            return refuse_busy(connection, *state, req, "The service is serving as many clients as it can; try again shortly");
        if (declared && *declared > 0) {
            if (*declared > std::min(state->limits.body_bytes_per_address, state->limits.max_body_bytes))
                return respond(connection, *state, req, state->service->refusal(req, 413, "Request body too large"));
            if (!state->reserve_body(*exchange, *declared, Clock::now()))
                return refuse_busy(connection, *state, req, "The service holds as many request bodies as it can; try again shortly");
            req.body.reserve(static_cast<size_t>(*declared));
        }
        exchange->kind = TrainerService::route_kind(req);
        exchange->quick = exchange->kind != TrainerService::RouteKind::Work;
        if (exchange->quick) exchange->database = std::string();
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        const size_t piece = *upload_data_size;
        *upload_data_size = 0;
        exchange->received += piece;
        if (conn != nullptr) conn->body_bytes += piece;
        if (exchange->too_large || exchange->discard) return MHD_YES;
        if (exchange->received > kMaxRequestBodyBytes) {
            // libmicrohttpd answers only once the body has ended, so the rest is counted and
            // dropped; the watchdog ends a body that stops moving.
            exchange->too_large = true;
            exchange->request.body = std::string();
            state->release_body(*exchange);
            return MHD_YES;
        }
        // A body of undeclared length is counted as it comes.
        if (exchange->received > exchange->reserved &&
            !state->reserve_body(*exchange, exchange->received - exchange->reserved, Clock::now())) {
            exchange->discard = true;
            exchange->request.body = std::string();
            state->release_body(*exchange);
            return MHD_YES;
        }
        exchange->request.body.append(upload_data, piece);
        return MHD_YES;
    }
    // The whole request is in. Back from a worker, its answer goes out; otherwise a worker takes
    // it and the connection waits, suspended, meanwhile.
    {
        std::unique_lock lock(state->jobs_mutex);
        if (exchange->abandoned) return MHD_NO;
        if (exchange->response) {
            HttpResponse response = std::move(*exchange->response);
            exchange->response.reset();
            std::shared_ptr<AnswerBody> long_answer = std::move(exchange->long_answer);
            lock.unlock();
            return respond(connection, *state, exchange->request, std::move(response), std::move(long_answer));
        }
    }
    if (exchange->discard && !exchange->too_large)
        return refuse_busy(connection, *state, exchange->request,
                           "The service holds as many request bodies as it can; try again shortly");
    // Records in memory are answered here: a hand-over to a worker and back would cost more.
    if (exchange->kind == TrainerService::RouteKind::Instant && !exchange->too_large)
        return respond(connection, *state, exchange->request, state->service->handle(exchange->request));
    if (conn != nullptr) state->enter(*conn, Phase::Handling);
    MHD_suspend_connection(connection);
    state->queue_job(exchange);
    return MHD_YES;
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return;
    state_of(cls)->release_body(*exchange);
    if (Connection* c = connection_of(connection); c != nullptr && c->exchange == exchange) c->exchange = nullptr;
    delete exchange;
    *con_cls = nullptr;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded once; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

}  // namespace

std::string decode_request_path(std::string_view target) {
    return percent_decode(target.substr(0, target.find('?')), false);
}

std::map<std::string, std::string> decode_request_query(std::string_view target) {
    std::map<std::string, std::string> query;
    const size_t mark = target.find('?');
    if (mark == std::string_view::npos) return query;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        query[percent_decode(pair.substr(0, eq), true)] =
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return query;
}

struct HttpServer::Impl {
    ServerState state;
    std::thread loop;
    ~Impl() {
        if (loop.joinable()) {
            state.stopping = true;
            state.wake();
            loop.join();
        }
        if (state.daemon != nullptr) MHD_stop_daemon(state.daemon);
        for (auto& [fd, c] : state.connections)
            if (!c->handed_over) ::close(fd);
        if (state.listen_fd >= 0) ::close(state.listen_fd);
        if (state.epoll_fd >= 0) ::close(state.epoll_fd);
        if (state.wake_fd >= 0) ::close(state.wake_fd);
    }
};

Result<std::unique_ptr<HttpServer>> HttpServer::start(TrainerService& service, uint16_t port, bool log_requests,
                                                      ServerLimits limits) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->impl_ = std::make_unique<Impl>();
    Impl& impl = *server->impl_;
    ServerState* state = &impl.state;
    state->service = &service;
    state->log_requests = log_requests;
    state->limits = limits;

    // Our own socket, so that a taken port is reported with the system's reason.
    state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state->listen_fd < 0) return EngineError::io(errno);
    int one = 1;
    ::setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for a whole head in the receive buffer, where the head stage peeks at it.
    int receive_buffer = static_cast<int>(4 * kConnectionMemory);
    ::setsockopt(state->listen_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A long backlog: connections churned by others must not fill it before a prompt client's turn.
    if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state->listen_fd, SOMAXCONN) != 0)
        return EngineError::io_text(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
    socklen_t len = sizeof addr;
    ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    server->port_ = ntohs(addr.sin_port);
    service.set_port(server->port_);
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0) return EngineError::io(errno);
    state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (state->epoll_fd < 0) return EngineError::io(errno);

    // Cut connections linger until libmicrohttpd's next turn, and refused ones are answered
    // beside the others, so its own limit stays above ours.
    const unsigned mhd_limit = 3 * std::max(1u, limits.max_connections) + 16;
    state->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_request, state,
        MHD_OPTION_CONNECTION_LIMIT, mhd_limit, MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, state,
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, state, MHD_OPTION_URI_LOG_CALLBACK, &on_request_line, state,
        MHD_OPTION_END);
    if (state->daemon == nullptr) return EngineError::io_text(fmt::format("cannot serve on 127.0.0.1:{}", server->port_));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(state->daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr) return EngineError::io_text(fmt::format("cannot serve on 127.0.0.1:{}", server->port_));
    state->mhd_epoll_fd = info->epoll_fd;
    for (const int fd : {state->wake_fd, state->listen_fd, state->mhd_epoll_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return EngineError::io(errno);
    }
    for (const int lane : {kGeneralLane, kQuickLane})
        for (unsigned i = 0; i < state->lane_threads(lane); ++i) state->workers.emplace_back([state, lane] { state->work(lane); });
    impl.loop = std::thread([state] { state->run(); });
    return server;
}

HttpServer::~HttpServer() = default;

uint64_t HttpServer::dropped_log_lines() const { return impl_->state.log.dropped(); }

ServerStats HttpServer::stats() const {
    ServerState& state = impl_->state;
    ServerStats stats;
    stats.held_body_bytes = state.stat_body_bytes.load();
    stats.peak_body_bytes = state.stat_peak_body_bytes.load();
    stats.held_answer_bytes = state.stat_answer_bytes.load();
    stats.refused = state.stat_refused.load();
    std::lock_guard lock(state.jobs_mutex);
    stats.queued = state.queued.size() + state.looking;
    stats.running = state.running_total;
    return stats;
}

}  // namespace quorvel::trainer
