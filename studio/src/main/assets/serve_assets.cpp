// Test server: answers HTTP requests on a loopback port from the embedded set, with the same
// routing and headers as the window, so browser tests see what the window sees.
//
//   serve_assets [--port N] [--no-policy]
//
// Prints "serving http://127.0.0.1:PORT" once listening; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "serving.h"

namespace {

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void answer(int fd, std::string_view status, const quorvel::assets::Headers& headers, std::string_view body,
            bool head_only) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (send_all(fd, out) && !head_only) send_all(fd, body);
}

void serve(int fd, bool policy) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        answer(fd, "400 Bad Request", {}, "", false);
    } else {
        std::string method = request.substr(0, sp1);
        std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
        if (method != "GET" && method != "HEAD") {
            answer(fd, "405 Method Not Allowed", {}, "", false);
        } else {
            const auto* asset = quorvel::assets::resolve_asset(quorvel::assets::embedded_assets(), target);
            auto body = asset ? quorvel::assets::response_body(*asset, policy) : std::nullopt;
            if (!body)
                answer(fd, "404 Not Found", {}, "", method == "HEAD");
            else
                answer(fd, "200 OK", quorvel::assets::response_headers(*asset, policy), *body, method == "HEAD");
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool policy = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--no-policy") == 0) {
            policy = false;
        } else {
            std::fprintf(stderr, "usage: serve_assets [--port N] [--no-policy]\n");
            return 2;
        }
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server, 64) != 0) {
        std::perror("serve_assets");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("serving http://127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(server, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(serve, fd, policy).detach();
    }
}
