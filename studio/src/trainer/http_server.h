// The thin HTTP layer: libmicrohttpd on 127.0.0.1, handing whole requests to TrainerService.
// Connections wait in a stage of our own until their request head has all arrived (it is peeked
// at, not read, and refused there when its bytes break the syntax); only then does libmicrohttpd
// take them, so waiting heads and requests being answered have separate slots. Each address has
// a share of the waiting slots, and a new connection over the share pushes out that address's
// oldest waiting one: connections that never finish a head cannot keep out a prompt client of
// the same address. libmicrohttpd bounds the head and hands the body over in pieces, so the body
// cap holds for chunked uploads too. A watchdog cuts connections that hold a slot without moving:
// a head must arrive within a deadline and a body must keep a minimum pace. Every answer closes
// its connection, so each request passes the head stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "service.h"
#include "traits/error.h"

namespace quorvel::trainer {

struct ServerLimits {
    // Connections being answered (their head is whole), in all and per client address.
    unsigned max_connections = 256;
    unsigned connections_per_address = 16;
    // Connections whose head is still arriving, in all and per client address.
    unsigned max_waiting_heads = 128;
    unsigned waiting_heads_per_address = 16;
    // From the connection's start, or from the previous answer on it, to a whole request head.
    std::chrono::milliseconds head_deadline{5000};
    // A body may start slowly for this long; after that it must have averaged the pace below.
    std::chrono::milliseconds body_grace{5000};
    uint64_t min_body_bytes_per_second = 16 * 1024;
    // libmicrohttpd's own limit on silence, for the rest (an answer a client does not read).
    unsigned idle_seconds = 30;
};

class HttpServer {
public:
    // Binds 127.0.0.1:port (0 picks a free port) and serves on threads of its own. A port in use
    // fails with a text naming it.
    static Result<std::unique_ptr<HttpServer>> start(TrainerService& service, uint16_t port, bool log_requests,
                                                     ServerLimits limits = {});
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

// The path of a request target as sent (before any "?"), with %XX escapes decoded; a "%" not
// followed by two hexadecimal digits stays as it is. A decoded NUL is kept, so it can be refused.
std::string decode_request_path(std::string_view target);

// The query arguments of a request target: "+" is a space, %XX escapes are decoded (NULs kept, so
// they can be refused) and the last of a repeated name wins.
std::map<std::string, std::string> decode_request_query(std::string_view target);

}  // namespace quorvel::trainer
