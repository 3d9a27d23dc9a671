#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "asset_routes.h"
#include "platform/temp_dir.h"

namespace quorvel::trainer {
namespace {

// Sends the bytes on a fresh loopback connection and reads until the server closes it.
std::string round_trip(uint16_t port, const std::string& request, size_t body_repeat = 0, const std::string& piece = {},
                       const std::string& tail = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto send_all = [&](const std::string& s) {
        for (size_t off = 0; off < s.size();) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    };
    send_all(request);
    for (size_t i = 0; i < body_repeat; ++i)
        if (!send_all(piece)) break;  // the server may answer and close before the end
    send_all(tail);
    std::string reply;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOptions o;
        o.data_dir = tmp_.file("data");
        o.ollama_tags_url = "http://127.0.0.1:9/api/tags";
        o.assets = serve_embedded_asset;
        auto s = TrainerService::open(o);
        ASSERT_TRUE(s.ok());
        service_ = std::move(s).value();
        auto server = HttpServer::start(*service_, 0, false);
        ASSERT_TRUE(server.ok()) << server.error().message();
        server_ = std::move(server).value();
        port_ = server_->port();
        host_ = "127.0.0.1:" + std::to_string(port_);
    }
    platform::TempDir tmp_;
    std::unique_ptr<TrainerService> service_;
    std::unique_ptr<HttpServer> server_;
    uint16_t port_ = 0;
    std::string host_;
};

TEST_F(Server, AnswersOverLoopbackAndRefusesBeforeReadingBodies) {
    std::string ok = round_trip(port_, "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ +
                                         "\r\nOrigin: quorvel://app\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
    EXPECT_NE(ok.find("Access-Control-Allow-Origin: quorvel://app\r\n"), std::string::npos);
    EXPECT_NE(ok.find("\"engine\":\"quorvel-cpu-ngram\""), std::string::npos);
    EXPECT_EQ(ok.find(": *\r\n"), std::string::npos);

    std::string host = round_trip(port_, "GET /api/training/status HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(host.rfind("HTTP/1.1 403", 0), 0u) << host;
    EXPECT_NE(host.find(R"({"error":"Host not allowed"})"), std::string::npos);

    std::string pre = round_trip(port_, "OPTIONS /api/quorvel/query HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                                          "\r\nOrigin: http://localhost:" + std::to_string(port_) +
                                          "\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(pre.rfind("HTTP/1.1 204", 0), 0u) << pre;
    EXPECT_NE(pre.find("Vary: Origin\r\n"), std::string::npos);

    const std::string declared = round_trip(port_, "POST /api/training/dataset HTTP/1.1\r\nHost: " + host_ +
                                                     "\r\nContent-Type: application/json\r\nContent-Length: 27262977\r\n"
                                                     "Connection: close\r\n\r\n");
    EXPECT_EQ(declared.rfind("HTTP/1.1 413", 0), 0u) << declared;
    EXPECT_NE(declared.find(R"({"error":"Request body too large"})"), std::string::npos);

    // A chunked body is counted as it arrives: 27 chunks of 1 MiB pass the cap.
    const std::string mib(1048576, 'x');
    std::string chunk = "100000\r\n" + mib + "\r\n";
    std::string chunked = round_trip(port_, "POST /api/training/dataset HTTP/1.1\r\nHost: " + host_ +
                                              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                                              "Connection: close\r\n\r\n",
                                   27, chunk, "0\r\n\r\n");
    EXPECT_EQ(chunked.rfind("HTTP/1.1 413", 0), 0u) << "[" << chunked.substr(0, 200) << "]";

    std::string typed = round_trip(port_, "POST /api/training/start HTTP/1.1\r\nHost: " + host_ +
                                            "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(typed.rfind("HTTP/1.1 415", 0), 0u) << typed;

    std::string sql_body = R"({"db":":memory:","sql":"SELECT 1 AS one"})";
    std::string sql = round_trip(port_, "POST /api/quorvel/query HTTP/1.1\r\nHost: " + host_ +
                                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(sql_body.size()) + "\r\nConnection: close\r\n\r\n" + sql_body);
    EXPECT_EQ(sql.rfind("HTTP/1.1 200", 0), 0u) << sql;
    EXPECT_NE(sql.find(R"({"type":"query","rows":[{"one":1}]})"), std::string::npos) << sql;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.file("data") + "/datasets"));
}

TEST_F(Server, ServesThePageFromTheEmbeddedSetBrotliWhenAccepted) {
    const std::string head = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n";
    std::string plain = round_trip(port_, head + "Connection: close\r\n\r\n");
    EXPECT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u) << plain.substr(0, 300);
    EXPECT_NE(plain.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(plain.find("<"), std::string::npos);
    EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos);

    std::string br = round_trip(port_, head + "Accept-Encoding: gzip, br\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(br.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(br.find("Content-Encoding: br\r\n"), std::string::npos);
    std::string refused = round_trip(port_, head + "Accept-Encoding: br;q=0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(refused.find("Content-Encoding"), std::string::npos);

    std::string foreign = round_trip(port_, head + "Origin: http://evil.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(foreign.rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_NE(foreign.find(R"({"error":"Origin not allowed"})"), std::string::npos);
}

TEST_F(Server, ATakenPortFailsWithItsReason) {
    auto second = HttpServer::start(*service_, port_, false);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("127.0.0.1:" + std::to_string(port_)), std::string::npos);
    EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace quorvel::trainer
