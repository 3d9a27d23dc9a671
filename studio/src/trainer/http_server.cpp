#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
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
constexpr std::string_view kNoRoomForBodies = "The service holds as many request bodies as it can; try again shortly";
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

// An answer larger than one block, in pieces that are freed as its client takes them, so that
// what the server holds for a reader is what the reader has not yet taken. Made by a worker,
// then touched by the loop thread alone.
struct AnswerBody {
    std::deque<std::string> pieces;
    uint64_t size = 0;
    uint64_t front = 0;  // where pieces.front() starts in the answer
    uint64_t taken = 0;  // bytes libmicrohttpd has taken for the socket
    ConnectionPolicy* policy = nullptr;  // told of what is taken, once the answer is on its way
    uint64_t connection = 0;
    bool dropped = false;  // its connection was cut; nothing more is sent

    void drop() {
        dropped = true;
        pieces.clear();
        pieces.shrink_to_fit();
    }
    // More than one piece: such an answer of an address past its part waits for it.
    bool long_one() const { return size > kAnswerPiece; }
};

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
        if (a.policy != nullptr) a.policy->answer_pulled(a.connection, pos + n - a.taken, Clock::now());
        a.taken = pos + n;
    }
    return static_cast<ssize_t>(n);
}

void free_answer(void* cls) {
    auto* answer = static_cast<std::shared_ptr<AnswerBody>*>(cls);
    (*answer)->drop();
    delete answer;
}

struct Exchange;

// One per accepted socket, from its accept to its close. Touched by the loop thread alone; what
// it counts against the limits is the policy's, under the same id.
struct Connection {
    int fd = -1;
    uint64_t id = 0;
    sockaddr_in peer{};
    Phase phase = Phase::Head;
    size_t peeked = 0;          // bytes copied by the head stage's peeks
    bool handed_over = false;   // libmicrohttpd owns the socket
    bool cut = false;           // shut down; libmicrohttpd closes it on its next turn
    bool refused = false;       // taken in only to be told that there is no room
    bool watched = false;       // its request waits (queued, running or its answer held back)
    bool peer_closed = false;   // the client has closed its end
    Exchange* exchange = nullptr;          // its request, once the head is in
    std::shared_ptr<AnswerBody> answer;    // its answer, when larger than one block
    std::string raw_target;     // the request line's target, before libmicrohttpd decodes it

    in_addr_t address() const { return peer.sin_addr.s_addr; }
};

// One request, from its head to its answer.
struct Exchange : Job {
    HttpRequest request;
    uint64_t received = 0;
    uint64_t reserved = 0;   // body bytes counted against the memory for bodies
    bool too_large = false;
    bool discard = false;    // its bytes are counted, not kept: no room for them, or cut
    MHD_Connection* mhd = nullptr;
    int fd = -1;
    uint64_t connection = 0;  // the policy's id of its connection
    TrainerService::RouteKind kind = TrainerService::RouteKind::Work;
    // The client it names, active from its head to its end ("" none).
    std::string client;
    // Loop thread only: queued for a worker (till taken or removed), its answer held back for its
    // address, its client gone.
    bool queued = false;
    bool waiting = false;
    bool client_gone = false;
    // Set by a worker (or by a stop before any worker took it); read by the loop once the worker
    // has handed it back.
    std::optional<HttpResponse> response;
    std::shared_ptr<AnswerBody> long_answer;  // the response's body, when past one block
    bool abandoned = false;
    int lane = 0;  // the queue's lane its worker took it from
};

struct ServerState {
    TrainerService* service = nullptr;
    bool log_requests = false;
    ServerLimits limits;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    int wake_fd = -1;   // an eventfd: work finished, or the server stops
    int epoll_fd = -1;  // the loop's own: wake, listen, libmicrohttpd's epoll, waiting heads and requests
    int mhd_epoll_fd = -1;
    std::atomic<bool> stopping{false};
    RequestLog log;

    // Owned by the loop thread.
    ConnectionPolicy policy{limits};
    std::map<int, std::unique_ptr<Connection>> connections;  // by socket
    std::map<uint64_t, int> sockets;                         // by the policy's id
    uint64_t next_id = 0;
    std::vector<char> peek_buffer = std::vector<char>(kConnectionMemory);
    std::map<uint64_t, Exchange*> parked;  // finished, their answers parked, by connection
    ConnectionPolicy::AnswerGate gate_seen;

    // Read by stats() from any thread.
    std::atomic<uint64_t> stat_body_bytes{0}, stat_peak_body_bytes{0}, stat_answer_bytes{0}, stat_parked_bytes{0}, stat_refused{0};
    std::atomic<size_t> stat_working{0};
    std::atomic<uint64_t> stat_handled{0};

    // Shared with the workers.
    std::unique_ptr<JobQueue> queue;
    std::mutex finished_mutex;
    std::vector<Exchange*> finished;
    std::vector<std::thread> workers;

    void wake() {
        const uint64_t one = 1;
        (void)::write(wake_fd, &one, sizeof one);
    }

    void enter(Connection& c, Phase phase) {
        c.phase = phase;
        policy.enter(c.id, phase, Clock::now());
    }

    void publish_stats() {
        stat_body_bytes.store(policy.body_bytes());
        stat_peak_body_bytes.store(policy.peak_body_bytes());
        stat_answer_bytes.store(policy.answer_bytes());
        stat_parked_bytes.store(policy.parked_bytes());
    }

    void cut_ids(const std::vector<uint64_t>& ids) {
        for (uint64_t id : ids)
            if (const auto s = sockets.find(id); s != sockets.end()) cut(s->second);
    }

    // Ends a connection. One in the head stage is closed here; one libmicrohttpd holds is shut
    // down, so that libmicrohttpd sees the end of the stream and closes it on its next turn. What
    // it held of the memory for bodies and answers is given back at once.
    void cut(int fd) {
        auto it = connections.find(fd);
        if (it == connections.end()) return;
        Connection& c = *it->second;
        policy.forget(c.id);
        if (!c.handed_over) {
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            sockets.erase(c.id);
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
        }
        if (c.answer != nullptr) c.answer->drop();
        c.answer.reset();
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
        // The socket stays in the loop's epoll, for its end alone, so that a client that goes
        // while its request waits is seen (libmicrohttpd does not look at a suspended socket).
        // Kept from here to its close, it costs no call per request.
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLET;
        ev.data.fd = c.fd;
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev) != 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.handed_over = true;
        const int fd = c.fd;
        const sockaddr_in peer = c.peer;
        // libmicrohttpd closes the socket when it cannot take it.
        if (MHD_add_connection(daemon, fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != MHD_YES) {
            policy.forget(c.id);
            sockets.erase(c.id);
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
        if (it == connections.end()) return;
        Connection& c = *it->second;
        if (c.handed_over) {
            if (!peer_done) return;
            c.peer_closed = true;
            if (c.watched) client_gone(c);
            return;
        }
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
            c.peer_closed = peer_done;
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
            ::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            c->id = ++next_id;
            const int fd = c->fd;
            std::vector<uint64_t> pushed_out;
            const auto admission = policy.admit(c->id, c->address(), Clock::now(), pushed_out);
            cut_ids(pushed_out);
            if (admission == ConnectionPolicy::Admission::Drop) {
                ::close(fd);
                continue;
            }
            c->refused = admission == ConnectionPolicy::Admission::Refuse;
            sockets[c->id] = fd;
            connections[fd] = std::move(c);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                cut(fd);
                continue;
            }
            examine(fd);  // a head that came with the connection goes on at once
        }
    }

    // What each reader's client has taken, from what its socket still holds.
    void look_at_readers(Clock::time_point now) {
        for (const auto& [fd, c] : connections) {
            if (c->cut || c->answer == nullptr) continue;
            int unsent = 0;
            if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent >= 0)
                policy.answer_unsent(c->id, static_cast<uint64_t>(unsent), now);
        }
    }

    // The workers learn of a change in the answers held back.
    void publish_gate() {
        ConnectionPolicy::AnswerGate gate = policy.answer_gate();
        for (const auto& [id, e] : parked)
            if (e->read && !e->read->empty()) gate.parked_reads.insert({e->address, *e->read});
        if (gate == gate_seen) return;
        gate_seen = gate;
        queue->set_answer_gate(gate_seen);
    }

    // The client of a waiting request has closed its end (libmicrohttpd would not answer a
    // half-closed connection either): a request still queued leaves the queue, an answer held
    // back is dropped, and one being handled is dropped when its worker is done.
    void client_gone(Connection& c) {
        c.watched = false;
        Exchange* e = c.exchange;
        if (e == nullptr) return;
        e->client_gone = true;
        if (e->queued && queue->remove(e)) {
            e->queued = false;
            e->abandoned = true;
            resume(*e);
        } else if (e->waiting) {
            parked.erase(e->connection);
            e->waiting = false;
            policy.unpark(e->connection);
            e->response.reset();
            e->long_answer.reset();
            e->abandoned = true;
            resume(*e);
        }
    }

    // The connection goes on with libmicrohttpd, which answers it, or closes it when abandoned.
    void resume(Exchange& e) {
        if (auto it = connections.find(e.fd); it != connections.end() && it->second->exchange == &e)
            it->second->watched = false;
        policy.release_body(e.connection);
        MHD_resume_connection(e.mhd);
    }

    // Handlers that are done: their answers go on, are parked or refused as the policy says.
    void take_finished() {
        std::vector<Exchange*> done;
        {
            std::lock_guard lock(finished_mutex);
            done.swap(finished);
        }
        for (Exchange* e : done) {
            stat_handled.fetch_add(1);
            e->queued = false;
            if (e->client_gone) {
                e->abandoned = true;
                e->response.reset();
                e->long_answer.reset();
            }
            if (e->long_answer != nullptr) {
                switch (policy.deliver(e->connection, e->long_answer->size, e->response->repeatable)) {
                    case Delivery::Send:
                        break;
                    case Delivery::Park:
                        e->waiting = true;
                        policy.release_body(e->connection);
                        parked[e->connection] = e;
                        continue;
                    case Delivery::Busy:
                        stat_refused.fetch_add(1);
                        e->long_answer.reset();
                        e->response = service->refusal(e->request, 503,
                                                       "The service holds as many answers as it can; try again shortly",
                                                       std::max(1u, limits.retry_after_seconds));
                        break;
                }
            }
            resume(*e);
        }
        // Only now do their databases and their addresses' turns go free, with the workers told of
        // the answers just counted: a handler let go before the loop had judged the answers before
        // it would run on a stale gate, and while the loop lags, every answer made meanwhile would
        // be refused.
        if (done.empty()) return;
        publish_gate();
        for (Exchange* e : done) queue->finish(e, e->lane);
    }

    // Parked answers go, in their turn, once the policy lets them.
    void release_parked() {
        for (const uint64_t id : policy.release_parked()) {
            const auto it = parked.find(id);
            if (it == parked.end()) continue;
            Exchange* e = it->second;
            parked.erase(it);
            e->waiting = false;
            resume(*e);
        }
    }

    void work(int lane) {
        while (Job* job = queue->take(lane)) {
            auto* e = static_cast<Exchange*>(job);
            // A client that has closed its end while its request waited gets no work done for it.
            char byte = 0;
            const ssize_t peeked = e->fd < 0 ? -1 : ::recv(e->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const bool gone = peeked == 0 || (peeked < 0 && e->fd >= 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            std::optional<HttpResponse> response;
            std::shared_ptr<AnswerBody> long_answer;
            if (!gone) {
                response = e->too_large ? service->handle(e->request, e->received) : service->handle(e->request);
                if (response->body.size() > kAnswerBlock) long_answer = split_answer(std::move(response->body));
                // What a long answer reads: if it is parked, the same read of its address waits.
                if (long_answer != nullptr && long_answer->long_one() && !e->read)
                    e->read = TrainerService::read_key(e->request);
            }
            e->request.body = std::string();  // its memory goes back now; the loop releases its count
            e->response = std::move(response);
            e->long_answer = std::move(long_answer);
            e->abandoned = gone;
            // Still running for the queue until the loop has judged its answer (see take_finished).
            e->lane = lane;
            {
                std::lock_guard lock(finished_mutex);
                finished.push_back(e);
            }
            wake();
        }
    }

    // Whether answers not taken hold statements back (parked, waiting for their address's parked
    // one, or one at a time): a page whose statement has no answer yet asks, to tell waiting
    // behind others' answers from a statement still running.
    HttpResponse answers_load(const HttpRequest& request) const {
        const bool busy = policy.parked_bytes() > 0 || gate_seen.crowded || !gate_seen.over.empty();
        HttpResponse r = HttpResponse::json(
            200, fmt::format(R"({{"busy":{},"parkedAnswerBytes":{},"heldAnswerBytes":{},"queued":{}}})", busy,
                             policy.parked_bytes(), policy.answer_bytes(), queue->queued()));
        TrainerService::allow_origin(request, r);
        return r;
    }

    void queue_job(Exchange* e) {
        e->queued = true;
        queue->push(e);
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
                    take_finished();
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
                look_at_readers(now);
                cut_ids(policy.watch(now));
                stat_working.store(policy.working(now));
                next_watch = now + kWatchInterval;
            }
            if (!parked.empty()) release_parked();
            publish_gate();
            publish_stats();
        }
        // Stop: nothing new is taken, handlers not yet started are dropped, those running finish.
        std::vector<int> heads;
        for (const auto& [fd, c] : connections)
            if (!c->handed_over) heads.push_back(fd);
        for (int fd : heads) cut(fd);
        queue->stop();
        for (std::thread& t : workers) t.join();
        workers.clear();
        take_finished();
        for (Job* job : queue->drain()) {
            auto* e = static_cast<Exchange*>(job);
            e->queued = false;
            e->abandoned = true;
            resume(*e);
        }
        for (const auto& [id, e] : parked) {
            e->abandoned = true;
            e->response.reset();
            e->long_answer.reset();
            resume(*e);
        }
        parked.clear();
        // libmicrohttpd must hold no suspended connection when it stops: the resumed ones are
        // answered or dropped on its next turns.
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
    state->policy.forget(c->id);
    state->sockets.erase(c->id);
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
    Connection* c = connection_of(connection);
    MHD_Response* r = nullptr;
    if (long_answer == nullptr) {
        r = MHD_create_response_from_buffer(size, response.body.data(), MHD_RESPMEM_MUST_COPY);
    } else {
        // Held in our pieces, read from them as the client takes them and counted till then.
        auto* cls = new std::shared_ptr<AnswerBody>(long_answer);
        r = MHD_create_response_from_callback(size, kAnswerBlock, &read_answer, cls, &free_answer);
        if (r == nullptr) delete cls;
    }
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    // The next request on this connection would skip the head stage's checks and slots.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    if (state.log_requests) state.log.write(fmt::format("{} {} {}", request.method, request.path, response.status));
    if (c != nullptr && queued == MHD_YES) {
        state.enter(*c, Phase::Answer);
        if (long_answer != nullptr) {
            long_answer->policy = &state.policy;
            long_answer->connection = c->id;
            state.policy.answer_started(c->id, long_answer->size, Clock::now());
        }
        c->answer = std::move(long_answer);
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
            exchange->connection = conn->id;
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
        exchange->client = state->service->request_began(req);
        if (conn != nullptr && conn->refused)
            return refuse_busy(connection, *state, req, "The service is serving as many clients as it can; try again shortly");
        if (declared && *declared > 0) {
            if (*declared > std::min(state->limits.body_bytes_per_address, state->limits.max_body_bytes))
                return respond(connection, *state, req, state->service->refusal(req, 413, "Request body too large"));
            std::vector<uint64_t> pushed_out;
            const bool fits = conn != nullptr && state->policy.reserve_body(conn->id, *declared, Clock::now(), pushed_out);
            state->cut_ids(pushed_out);
            if (!fits) {
                // A client still sending its body would see the refusal as a reset: the body is
                // read and dropped first, then refused (see the end of the request). One that
                // waits for leave to send hears at once.
                const std::string* expect = req.header("expect");
                if (expect != nullptr && ascii_iequals(*expect, "100-continue"))
                    return refuse_busy(connection, *state, req, kNoRoomForBodies);
                exchange->discard = true;
                return MHD_YES;
            }
            exchange->reserved = *declared;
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
        if (conn != nullptr) state->policy.body_arrived(conn->id, piece);
        if (exchange->too_large || exchange->discard) return MHD_YES;
        if (exchange->received > kMaxRequestBodyBytes) {
            // libmicrohttpd answers only once the body has ended, so the rest is counted and
            // dropped; the watch ends a body that stops moving.
            exchange->too_large = true;
            exchange->request.body = std::string();
            state->policy.release_body(exchange->connection);
            return MHD_YES;
        }
        // A body of undeclared length is counted as it comes.
        if (exchange->received > exchange->reserved) {
            std::vector<uint64_t> pushed_out;
            const bool fits = state->policy.reserve_body(exchange->connection, exchange->received - exchange->reserved,
                                                         Clock::now(), pushed_out);
            state->cut_ids(pushed_out);
            if (!fits) {
                exchange->discard = true;
                exchange->request.body = std::string();
                state->policy.release_body(exchange->connection);
                return MHD_YES;
            }
            exchange->reserved = exchange->received;
        }
        exchange->request.body.append(upload_data, piece);
        return MHD_YES;
    }
    // The whole request is in. Back from a worker, its answer goes out; otherwise a worker takes
    // it and the connection waits, suspended, meanwhile.
    if (exchange->abandoned) return MHD_NO;
    if (exchange->response) {
        HttpResponse response = std::move(*exchange->response);
        exchange->response.reset();
        std::shared_ptr<AnswerBody> long_answer = std::move(exchange->long_answer);
        return respond(connection, *state, exchange->request, std::move(response), std::move(long_answer));
    }
    if (exchange->discard && !exchange->too_large) return refuse_busy(connection, *state, exchange->request, kNoRoomForBodies);
    if (exchange->kind == TrainerService::RouteKind::Instant && !exchange->too_large &&
        exchange->request.path == "/api/quorvel/answers")
        return respond(connection, *state, exchange->request, state->answers_load(exchange->request));
    // Records in memory are answered here: a hand-over to a worker and back would cost more.
    if (exchange->kind == TrainerService::RouteKind::Instant && !exchange->too_large)
        return respond(connection, *state, exchange->request, state->service->handle(exchange->request));
    // A client that has closed its end gets no work done for it (its end was seen closing while
    // its request came in; one seen later leaves the queue, see client_gone).
    if (conn != nullptr && conn->peer_closed) return MHD_NO;
    // A statement naming its client in its body is that client's activity while it waits.
    if (exchange->client.empty() && !exchange->too_large)
        exchange->client = state->service->request_body_arrived(exchange->request);
    if (conn != nullptr) {
        state->enter(*conn, Phase::Handling);
        conn->watched = !conn->cut;
    }
    MHD_suspend_connection(connection);
    state->queue_job(exchange);
    return MHD_YES;
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) return;
    state_of(cls)->policy.release_body(exchange->connection);
    state_of(cls)->service->request_ended(exchange->client);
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
    state->policy = ConnectionPolicy(limits);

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
    const unsigned general = std::max(1u, limits.workers);
    state->queue = std::make_unique<JobQueue>(
        general, limits.quick_workers,
        [](Job& job) { return TrainerService::database_of(static_cast<Exchange&>(job).request); },
        [](Job& job) { return TrainerService::read_key(static_cast<Exchange&>(job).request); });
    for (const int lane : {kGeneralLane, kQuickLane})
        for (unsigned i = 0; i < (lane == kGeneralLane ? general : limits.quick_workers); ++i)
            state->workers.emplace_back([state, lane] { state->work(lane); });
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
    stats.parked_answer_bytes = state.stat_parked_bytes.load();
    stats.refused = state.stat_refused.load();
    stats.working = state.stat_working.load();
    stats.handled = state.stat_handled.load();
    stats.queued = state.queue->queued();
    stats.running = state.queue->running();
    return stats;
}

}  // namespace quorvel::trainer
