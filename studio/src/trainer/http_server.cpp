#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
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

    // Every open connection; the watchdog cuts those that stall. Taken around every change of a
    // Connection and around its removal, so a cut never meets a closed descriptor.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::set<Connection*> open;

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

    void watch() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, kWatchInterval);
            const auto now = Clock::now();
            for (Connection* c : open) {
                if (c->cut || !stalled(*c, now)) continue;
                // libmicrohttpd's thread sees the end of the stream and closes the connection.
                ::shutdown(c->fd, SHUT_RDWR);
                c->cut = true;
            }
        }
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

MHD_Result collect_argument(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* map = static_cast<std::map<std::string, std::string>*>(cls);
    (*map)[key] = value == nullptr ? "" : value;
    return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, const ServerState& state, const HttpRequest& request,
                const HttpResponse& response) {
    MHD_Response* r = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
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
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect_argument, &req.query);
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

}  // namespace

std::string decode_request_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    out.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size()) {
            const int hi = hex_digit(target[i + 1]), lo = hex_digit(target[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += target[i];
    }
    return out;
}

struct HttpServer::Impl {
    ServerState state;
    MHD_Daemon* daemon = nullptr;
    int fd = -1;
    std::thread watchdog;
    ~Impl() {
        if (watchdog.joinable()) {
            {
                std::lock_guard lock(state.mutex);
                state.stopping = true;
            }
            state.wake.notify_all();
            watchdog.join();
        }
        if (daemon != nullptr) MHD_stop_daemon(daemon);
        if (fd >= 0) ::close(fd);
    }
};

Result<std::unique_ptr<HttpServer>> HttpServer::start(TrainerService& service, uint16_t port, bool log_requests,
                                                      ServerLimits limits) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->impl_ = std::make_unique<Impl>();
    Impl& impl = *server->impl_;
    impl.state.service = &service;
    impl.state.log_requests = log_requests;
    impl.state.limits = limits;

    // Our own socket, so that a taken port is reported with the system's reason.
    impl.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.fd < 0) return EngineError::io(errno);
    int one = 1;
    ::setsockopt(impl.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(impl.fd, 64) != 0)
        return EngineError::io_text(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
    socklen_t len = sizeof addr;
    ::getsockname(impl.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    server->port_ = ntohs(addr.sin_port);
    service.set_port(server->port_);

    ServerState* state = &impl.state;
    impl.daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &on_request, state,
        MHD_OPTION_LISTEN_SOCKET, impl.fd, MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connections_per_address, MHD_OPTION_CONNECTION_TIMEOUT,
        limits.idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        &on_completed, state, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, state, MHD_OPTION_URI_LOG_CALLBACK,
        &on_request_line, state, MHD_OPTION_END);
    if (impl.daemon == nullptr) return EngineError::io_text(fmt::format("cannot serve on 127.0.0.1:{}", server->port_));
    impl.fd = -1;  // the daemon closes it
    impl.watchdog = std::thread([state] { state->watch(); });
    return server;
}

HttpServer::~HttpServer() = default;

}  // namespace quorvel::trainer
