// The thin HTTP layer: libmicrohttpd on 127.0.0.1, handing whole requests to TrainerService.
// One thread runs everything that touches a socket, in one event loop: libmicrohttpd in its
// external epoll mode, and before it a head stage of our own where a connection waits until its
// request head has all arrived (it is peeked at, not read, and refused there when its bytes break
// the syntax). Handlers run on a small pool of worker threads while their connection is suspended,
// so a slow statement or training step never holds up the loop. No client holds a thread, so slow,
// silent or non-reading clients cost a descriptor and a little memory each, and both are bounded:
// - every connection counts against the total, and every one not being handled (waiting for its
//   head, its body or its reader) against its address's share; a new connection over either pushes
//   out the oldest one that is not being handled (of its own address, or of the address holding
//   the most), so a prompt client gets in;
// - a head must arrive within a deadline, a body must keep a minimum pace;
// - answer bytes held for clients that do not read are bounded, the oldest unread cut first.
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
    unsigned connections_per_address = 16;
    // From the connection's start, or from the previous answer on it, to a whole request head.
    std::chrono::milliseconds head_deadline{5000};
    // A body may start slowly for this long; after that it must have averaged the pace below.
    std::chrono::milliseconds body_grace{5000};
    uint64_t min_body_bytes_per_second = 16 * 1024;
    // libmicrohttpd's own limit on silence, for the rest (an answer a client does not read).
    unsigned idle_seconds = 30;
    // Answer bytes held for connections still being written to; past it the oldest are cut.
    uint64_t max_held_answer_bytes = 64ull * 1024 * 1024;
    // Threads that run handlers.
    unsigned workers = 8;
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
