// The thin HTTP layer: libmicrohttpd on 127.0.0.1, handing whole requests to TrainerService.
// One thread runs everything that touches a socket, in one event loop: libmicrohttpd in its
// external epoll mode, and before it a head stage of our own where a connection waits until its
// request head has all arrived (it is peeked at, not read, and refused there when its bytes break
// the syntax). Handlers run on worker threads while their connection is suspended, so a slow
// statement or training step never holds up the loop. No client holds a thread, so slow, silent
// or non-reading clients cost a descriptor and a little memory each, and both are bounded:
// - every connection, in every phase (head, body, queued, running, answer), counts against the
//   total and its address's share. A newcomer over either may push out only an idle connection (a
//   head still coming, an upload or reader below the minimum rate); otherwise it is answered 503
//   with Retry-After once its head is in, before any body is read. The fuller the server, the
//   less an address already holding many may add, so a crowd of addresses leaves room for one more;
// - request bodies held (arriving, queued or being handled) are bounded in all and per address:
//   the declared length is reserved before any of it is read, and a body that does not fit is
//   refused the same way (413 when it could never fit);
// - one request runs per database at a time, and one waiting for its database holds no worker;
//   records in memory are answered on the loop, and quick requests have threads of their own;
// - answer bytes a client has not yet taken are bounded: past the bound no handler with a
//   possibly large answer starts, and only a reader that has stopped taking bytes is cut;
// - a head must arrive within a deadline, a body must keep a minimum pace.
// Every answer closes its connection, so each request passes the head stage.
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
    // Answer bytes not yet taken by their clients. Past it, handlers that may answer at length
    // wait, and readers that have taken nothing for `reader_stall` are cut.
    uint64_t max_held_answer_bytes = 64ull * 1024 * 1024;
    std::chrono::milliseconds reader_stall{3000};
    // Request bodies held, from their head to the end of their handler, in all and per address.
    uint64_t max_body_bytes = 128ull * 1024 * 1024;
    uint64_t body_bytes_per_address = 32ull * 1024 * 1024;
    // Threads that run handlers, and threads beside them for requests answered from memory.
    unsigned workers = 8;
    unsigned quick_workers = 2;
    // What a refused client is told to wait before it asks again.
    unsigned retry_after_seconds = 1;
};

// What the server holds now, and the most it has held, for tests and diagnostics.
struct ServerStats {
    uint64_t held_body_bytes = 0;
    uint64_t peak_body_bytes = 0;
    uint64_t held_answer_bytes = 0;
    uint64_t refused = 0;  // connections answered 503 for want of room
    size_t queued = 0;     // requests waiting for a worker or their database
    size_t running = 0;    // handlers running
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
