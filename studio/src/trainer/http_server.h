// The thin HTTP layer: libmicrohttpd on 127.0.0.1, handing whole requests to TrainerService.
// One thread runs everything that touches a socket, in one event loop: libmicrohttpd in its
// external epoll mode, and before it a head stage of our own where a connection waits until its
// request head has all arrived (it is peeked at, not read, and refused there when its bytes break
// the syntax). Handlers run on worker threads while their connection is suspended, so a slow
// statement or training step never holds up the loop. No client holds a thread, so slow, silent
// or non-reading clients cost a descriptor and a little memory each. How connections, bodies,
// answers and the queue are shared among clients is the policy's (http_policy.h): the loop
// reports what happens to it and does what it decides. Besides:
// - records in memory are answered on the loop, and quick requests have threads of their own;
// - while a request waits (queued, running, or its answer parked), the loop watches its
//   socket, and a client that goes is let go at once, wherever its request waited;
// - a head must arrive within a deadline, a body must keep a minimum pace.
// Every answer closes its connection, so each request passes the head stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "http_policy.h"
#include "service.h"
#include "traits/error.h"

namespace quorvel::trainer {

// What the server holds now, and the most it has held, for tests and diagnostics.
struct ServerStats {
    uint64_t held_body_bytes = 0;
    uint64_t peak_body_bytes = 0;
    uint64_t held_answer_bytes = 0;
    uint64_t parked_answer_bytes = 0;  // finished answers waiting for their turn
    uint64_t refused = 0;  // connections answered 503 for want of room
    size_t queued = 0;     // requests waiting for a worker or their database
    size_t running = 0;    // handlers running
    uint64_t handled = 0;  // handlers that have finished, whatever became of their answers
    // Connections the policy counts as work in progress (never pushed out to make room), as of
    // the loop's last look (a tenth of a second at most ago).
    size_t working = 0;
};

class HttpServer {
public:
    // Binds 127.0.0.1:port (0 picks a free port) and serves on threads of its own. A port in use
    // fails with a text naming it. With log_requests, one line per answer goes to standard error,
    // never blocking: lines that cannot be written at once are dropped and counted.
    static Result<std::unique_ptr<HttpServer>> start(TrainerService& service, uint16_t port, bool log_requests,
                                                     ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // Log lines dropped because standard error could not take them at once.
    uint64_t dropped_log_lines() const;
    ServerStats stats() const;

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
