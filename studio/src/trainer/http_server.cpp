#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <microhttpd.h>

#include "traits/text.h"

namespace quorvel::trainer {

namespace {

constexpr unsigned kMaxConnections = 64;
constexpr unsigned kIdleSeconds = 30;
constexpr size_t kConnectionMemory = 64 * 1024;  // bounds the request head

struct Exchange {
    HttpRequest request;
    uint64_t received = 0;
    bool too_large = false;
};

struct ServerState {
    TrainerService* service;
    bool log_requests;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* map = static_cast<std::map<std::string, std::string>*>(cls);
    std::string name(key);
    for (char& c : name) c = ascii_lower(c);
    (*map)[name] = value == nullptr ? "" : value;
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
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (exchange == nullptr) {
        exchange = new Exchange();
        *con_cls = exchange;
        HttpRequest& req = exchange->request;
        req.method = method;
        req.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &req.headers);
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
        if (exchange->too_large) return MHD_YES;
        if (exchange->received > kMaxRequestBodyBytes) {
            // libmicrohttpd answers only once the body has ended, so the rest is counted and
            // dropped; the idle time-out ends a body that never does.
            exchange->too_large = true;
            exchange->request.body.clear();
            exchange->request.body.shrink_to_fit();
            return MHD_YES;
        }
        exchange->request.body.append(upload_data, piece);
        return MHD_YES;
    }
    if (exchange->too_large)
        return send(connection, *state, exchange->request, state->service->handle(exchange->request, exchange->received));
    return send(connection, *state, exchange->request, state->service->handle(exchange->request));
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*con_cls);
    *con_cls = nullptr;
}

}  // namespace

struct HttpServer::Impl {
    ServerState state;
    MHD_Daemon* daemon = nullptr;
    int fd = -1;
    ~Impl() {
        if (daemon != nullptr) MHD_stop_daemon(daemon);
        if (fd >= 0) ::close(fd);
    }
};

Result<std::unique_ptr<HttpServer>> HttpServer::start(TrainerService& service, uint16_t port, bool log_requests) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->impl_ = std::make_unique<Impl>();
    Impl& impl = *server->impl_;
    impl.state = ServerState{&service, log_requests};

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

    impl.daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &on_request, &impl.state,
        MHD_OPTION_LISTEN_SOCKET, impl.fd, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
        nullptr, MHD_OPTION_END);
    if (impl.daemon == nullptr) return EngineError::io_text(fmt::format("cannot serve on 127.0.0.1:{}", server->port_));
    impl.fd = -1;  // the daemon closes it
    return server;
}

HttpServer::~HttpServer() = default;

}  // namespace quorvel::trainer
