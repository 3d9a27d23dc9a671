// The thin HTTP layer: libmicrohttpd on 127.0.0.1, handing whole requests to TrainerService.
// libmicrohttpd bounds the request head per connection, limits connections and idle time, and
// hands the body over in pieces, so the body cap holds for chunked uploads too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service.h"
#include "traits/error.h"

namespace quorvel::trainer {

class HttpServer {
public:
    // Binds 127.0.0.1:port (0 picks a free port) and serves on threads of its own. A port in use
    // fails with a text naming it.
    static Result<std::unique_ptr<HttpServer>> start(TrainerService& service, uint16_t port, bool log_requests);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }

private:
    struct Impl;
    HttpServer() = default;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace quorvel::trainer
