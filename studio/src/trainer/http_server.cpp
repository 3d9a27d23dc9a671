#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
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
// its peeks have copied this much, long before a well-formed head would.
constexpr size_t kPeekBudget = 64 * kConnectionMemory;
// New connections taken per turn of the head stage, so heads already here go on first.
constexpr int kAcceptsPerTurn = 8;

// What the bytes of a request head, as far as they have come, show.
struct HeadScan {
    bool whole = false;
    const char* fault = nullptr;  // why the head is refused, when it is
};

// Lines end at CR, LF or CRLF, as libmicrohttpd splits them; empty lines before the request line
// are skipped, and an empty line after it ends the head. Only complete lines are judged.
HeadScan scan_head(std::string_view bytes) {
    HeadScan scan;
    bool request_line_seen = false;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos || (bytes[end] == '\r' && end + 1 == bytes.size())) break;
        const std::string_view line = bytes.substr(pos, end - pos);
        pos = end + (bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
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
        // "Host :" is not the field "Host" to every reader, so it could pass as a second Host.
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        const size_t colon = line.find(':');
        if (!continuation && colon != std::string_view::npos &&
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            scan.fault = "A header field name is followed by white space";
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

// A connection whose head has not all arrived.
struct WaitingHead {
    int fd = -1;
    sockaddr_in peer{};
    Clock::time_point since;
    size_t peeked = 0;
};

// Where a connection stands, as the watchdog judges it.
enum class Phase { Head, Body, Handling };

// One per connection, from its start to its close (libmicrohttpd's socket context).
struct Connection {
    int fd = -1;
    std::string raw_target;  // the request line's target, before libmicrohttpd decodes it
    Phase phase = Phase::Head;
    Clock::time_point since = Clock::now();
    uint64_t body_bytes = 0;
    bool cut = false;
};

struct Exchange {
    HttpRequest request;
    uint64_t received = 0;
    bool too_large = false;
};

struct ServerState {
    TrainerService* service = nullptr;
    bool log_requests = false;
    ServerLimits limits;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    int wake_fd = -1;  // an eventfd that ends the head stage's wait when the server stops
    std::atomic<bool> stopping{false};

    // Every connection libmicrohttpd holds; the watchdog cuts those that stall. Taken around
    // every change of a Connection and around its removal, so a cut never meets a closed
    // descriptor.
    std::mutex mutex;
    std::set<Connection*> open;

    // Owned by the head stage's thread alone.
    std::vector<WaitingHead> waiting;
    std::vector<char> peek_buffer = std::vector<char>(kConnectionMemory);

    void enter(Connection* c, Phase phase) {
        std::lock_guard lock(mutex);
        c->phase = phase;
        c->since = Clock::now();
        c->body_bytes = 0;
    }

    // Whether a connection has held its slot past what its phase allows.
    bool stalled(const Connection& c, Clock::time_point now) const {
        const auto held = now - c.since;
        if (c.phase == Phase::Head) return held > limits.head_deadline;
        if (c.phase == Phase::Body && held > limits.body_grace) {
            const double seconds = std::chrono::duration<double>(held - limits.body_grace).count();
            return static_cast<double>(c.body_bytes) < seconds * static_cast<double>(limits.min_body_bytes_per_second);
        }
        return false;
    }

    void cut_stalled(Clock::time_point now) {
        std::lock_guard lock(mutex);
        for (Connection* c : open) {
            if (c->cut || !stalled(*c, now)) continue;
            // libmicrohttpd's thread sees the end of the stream and closes the connection.
            ::shutdown(c->fd, SHUT_RDWR);
            c->cut = true;
        }
    }

    // Looks at what has come of a waiting head; true once the connection has left the stage.
    bool examine(WaitingHead& w) {
        const ssize_t n = ::recv(w.fd, peek_buffer.data(), peek_buffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        if (n <= 0) {
            ::close(w.fd);
            return true;
        }
        const size_t size = static_cast<size_t>(n);
        w.peeked += size;
        const HeadScan scan = scan_head(std::string_view(peek_buffer.data(), size));
        if (scan.fault != nullptr) {
            refuse(w.fd, scan.fault);
            return true;
        }
        // A head past the bound goes on too: libmicrohttpd refuses it with its own answer.
        if (scan.whole || size == peek_buffer.size()) {
            // libmicrohttpd closes the socket when it cannot take it (the per-address share).
            MHD_add_connection(daemon, w.fd, reinterpret_cast<const sockaddr*>(&w.peer), sizeof w.peer);
            return true;
        }
        if (w.peeked > kPeekBudget) {
            ::close(w.fd);
            return true;
        }
        return false;
    }

    void refuse(int fd, const char* fault) {
        // What has come is taken in first, so that closing does not reset the connection before
        // the client has read the answer.
        for (int i = 0; i < 4 && ::recv(fd, peek_buffer.data(), peek_buffer.size(), MSG_DONTWAIT) > 0; ++i) {
        }
        const std::string answer = bad_request_answer(fault);
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        if (log_requests) std::fprintf(stderr, "- - 400 %s\n", fault);
    }

    // Closes the oldest waiting head of `address` (any address when none is given).
    void push_out_oldest(std::optional<in_addr_t> address) {
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if ((!address || it->peer.sin_addr.s_addr == *address) && (oldest == waiting.end() || it->since < oldest->since))
                oldest = it;
        if (oldest == waiting.end()) return;
        ::close(oldest->fd);
        waiting.erase(oldest);
    }

    void take_new_connections() {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            WaitingHead w;
            socklen_t len = sizeof w.peer;
            w.fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&w.peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (w.fd < 0) return;
            w.since = Clock::now();
            const in_addr_t address = w.peer.sin_addr.s_addr;
            const auto same = std::count_if(waiting.begin(), waiting.end(),
                                            [&](const WaitingHead& o) { return o.peer.sin_addr.s_addr == address; });
            if (static_cast<unsigned>(same) >= std::max(1u, limits.waiting_heads_per_address)) push_out_oldest(address);
            if (waiting.size() >= std::max(1u, limits.max_waiting_heads)) push_out_oldest(std::nullopt);
            waiting.push_back(w);
        }
    }

    // The head stage and the watchdog, on one thread.
    void run() {
        std::vector<pollfd> polled;
        while (!stopping.load()) {
            polled.clear();
            polled.push_back({wake_fd, POLLIN, 0});
            polled.push_back({listen_fd, POLLIN, 0});
            for (const WaitingHead& w : waiting) polled.push_back({w.fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), static_cast<int>(kWatchInterval.count())) < 0 && errno != EINTR)
                break;
            if (stopping.load()) break;
            // Heads that have come go on before any newer connection can push them out.
            std::vector<WaitingHead> still;
            for (size_t i = 0; i < waiting.size(); ++i)
                if (polled[i + 2].revents == 0 || !examine(waiting[i])) still.push_back(waiting[i]);
            waiting.swap(still);
            if (polled[1].revents != 0) take_new_connections();
            const auto now = Clock::now();
            const auto expired = [&](const WaitingHead& w) {
                if (now - w.since <= limits.head_deadline) return false;
                ::close(w.fd);
                return true;
            };
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(), expired), waiting.end());
            cut_stalled(now);
        }
        for (const WaitingHead& w : waiting) ::close(w.fd);
        waiting.clear();
    }
};

Connection* connection_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<ServerState*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new Connection();
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = info == nullptr ? -1 : info->connect_fd;
        *socket_context = c;
        std::lock_guard lock(state->mutex);
        if (c->fd >= 0) state->open.insert(c);
        return;
    }
    auto* c = static_cast<Connection*>(*socket_context);
    if (c == nullptr) return;
    {
        std::lock_guard lock(state->mutex);
        state->open.erase(c);
    }
    delete c;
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

MHD_Result send(MHD_Connection* connection, const ServerState& state, const HttpRequest& request,
                const HttpResponse& response) {
    MHD_Response* r = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    // The next request on this connection would skip the head stage's checks and slots.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    if (state.log_requests) std::fprintf(stderr, "%s %s %d\n", request.method.c_str(), request.path.c_str(), response.status);
    return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* state = static_cast<ServerState*>(cls);
    Connection* conn = connection_of(connection);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) {
        if (conn != nullptr) state->enter(conn, Phase::Body);
        exchange = new Exchange();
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
        // Refusals that need only the head go out before any body is read.
        if (state->service->check_head(req, declared))
            return send(connection, *state, req, state->service->handle(req, declared));
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        const size_t piece = *upload_data_size;
        *upload_data_size = 0;
        exchange->received += piece;
        if (conn != nullptr) {
            std::lock_guard lock(state->mutex);
            conn->body_bytes += piece;
        }
        if (exchange->too_large) return MHD_YES;
        if (exchange->received > kMaxRequestBodyBytes) {
            // libmicrohttpd answers only once the body has ended, so the rest is counted and
            // dropped; the watchdog ends a body that stops moving.
            exchange->too_large = true;
            exchange->request.body.clear();
            exchange->request.body.shrink_to_fit();
            return MHD_YES;
        }
        exchange->request.body.append(upload_data, piece);
        return MHD_YES;
    }
    if (conn != nullptr) state->enter(conn, Phase::Handling);
    if (exchange->too_large)
        return send(connection, *state, exchange->request, state->service->handle(exchange->request, exchange->received));
    return send(connection, *state, exchange->request, state->service->handle(exchange->request));
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*con_cls);
    *con_cls = nullptr;
    // The next request's head is due within the deadline, counted from now.
    if (Connection* c = connection_of(connection)) static_cast<ServerState*>(cls)->enter(c, Phase::Head);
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
    std::thread heads;
    ~Impl() {
        if (heads.joinable()) {
            state.stopping = true;
            const uint64_t one = 1;
            (void)::write(state.wake_fd, &one, sizeof one);
            heads.join();
        }
        if (state.listen_fd >= 0) ::close(state.listen_fd);
        if (state.daemon != nullptr) MHD_stop_daemon(state.daemon);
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
    if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state->listen_fd, 64) != 0)
        return EngineError::io_text(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
    socklen_t len = sizeof addr;
    ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    server->port_ = ntohs(addr.sin_port);
    service.set_port(server->port_);
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (state->wake_fd < 0) return EngineError::io(errno);

    state->daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
        nullptr, nullptr, &on_request, state, MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connections_per_address, MHD_OPTION_CONNECTION_TIMEOUT,
        limits.idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        &on_completed, state, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, state, MHD_OPTION_URI_LOG_CALLBACK,
        &on_request_line, state, MHD_OPTION_END);
    if (state->daemon == nullptr) return EngineError::io_text(fmt::format("cannot serve on 127.0.0.1:{}", server->port_));
    impl.heads = std::thread([state] { state->run(); });
    return server;
}

HttpServer::~HttpServer() = default;

}  // namespace quorvel::trainer
