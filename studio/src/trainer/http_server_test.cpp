#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asset_routes.h"
#include "database/database.h"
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
    timeval tv{30, 0};  // only a guard against a hang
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
    void SetUp() override { start(ServerLimits()); }
    // A service in a fresh data directory and its server on a free loopback port.
    void start(const ServerLimits& limits) {
        ServiceOptions o;
        o.data_dir = tmp_.file("data");
        o.ollama_tags_url = "http://127.0.0.1:9/api/tags";
        // A teacher a test holds silent is let go by that test, never by a timeout.
        o.teacher_timeout_ms = 10 * 60 * 1000;
        o.assets = serve_embedded_asset;
        o.statement_started = statement_started_;
        if (clock_) o.clock = clock_;
        auto s = TrainerService::open(o);
        ASSERT_TRUE(s.ok());
        service_ = std::move(s).value();
        auto server = HttpServer::start(*service_, 0, false, limits);
        ASSERT_TRUE(server.ok()) << server.error().message();
        server_ = std::move(server).value();
        port_ = server_->port();
        host_ = "127.0.0.1:" + std::to_string(port_);
    }
    std::function<void(const std::string&)> statement_started_;  // set before start()
    // Set before start(): the service's clock (then no sweeper runs; the test calls
    // expire_idle_transactions itself).
    std::function<std::chrono::steady_clock::time_point()> clock_;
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

TEST_F(Server, RepeatedHostOrOriginAndNulInThePathAreRefused) {
    const std::string port = std::to_string(port_);
    const std::string tail = "Connection: close\r\n\r\n";
    const std::string nul(1, '\0');
    const std::pair<std::string, const char*> cases[] = {
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 200"},
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nHost: localhost:" + port + "\r\n" + tail,
         "HTTP/1.1 400"},
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: evil.example\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: quorvel://app\r\nOrigin: quorvel://app\r\n" +
             tail,
         "HTTP/1.1 403"},
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://evil.example\r\nOrigin: quorvel://app\r\n" +
             tail,
         "HTTP/1.1 403"},
        {"GET /api/training/capabilities%00.js HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GET /%00/api/training/status HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        // Decoded once, %2500 is the three characters "%00", not a NUL.
        {"GET /api/training/capabilities%2500 HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 404"},
        {"GET /api/training/capabilit%69es HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 200"},
        // A raw NUL anywhere in the request line, or in a header field.
        {"GET /api/training/capabilities" + nul + "x HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GE" + nul + "T /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GET /api/training/capabilities HTTP/1.1" + nul + "\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + nul + "evil\r\n" + tail, "HTTP/1.1 400"},
        // %00 in a query value (or name) is not cut short to a valid one.
        {"GET /api/quorvel/tables?db=shop.quorv%00.x HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GET /api/training/capabilities?a%00=1 HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GET /api/training/capabilities?a=%2500&b=c+d HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail, "HTTP/1.1 200"},
        // White space before the colon: "Host :" may not pass as some other field beside Host.
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nHost : evil.example\r\n" + tail,
         "HTTP/1.1 400"},
        {"GET /api/training/capabilities HTTP/1.1\r\nHost\t: " + host_ + "\r\n" + tail, "HTTP/1.1 400"},
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nX-Note: a : b\r\n" + tail, "HTTP/1.1 200"},
        // A second request on the connection gets no answer, so it cannot slip past the checks.
        {"GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\n\r\nGET /api/training/capabilities" + nul +
             " HTTP/1.1\r\nHost: " + host_ + "\r\n" + tail,
         "HTTP/1.1 200"},
    };
    for (const auto& [request, status] : cases) {
        const std::string reply = round_trip(port_, request);
        EXPECT_EQ(reply.rfind(status, 0), 0u) << request << "\n=> " << reply.substr(0, 200);
        EXPECT_EQ(reply.find("\"engine\"") != std::string::npos, std::string(status) == "HTTP/1.1 200") << request;
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << request << "\n=> " << reply;
    }
    EXPECT_EQ(decode_request_path("/a%2Fb%zz%4?q=%00"), "/a/b%zz%4");
    EXPECT_EQ(decode_request_path("/x%00y"), std::string("/x\0y", 4));
    using Query = std::map<std::string, std::string>;
    EXPECT_EQ(decode_request_query("/p?db=a%2Bb+c&&flag&db=%41&x=%zz"), (Query{{"db", "A"}, {"flag", ""}, {"x", "%zz"}}));
    EXPECT_EQ(decode_request_query("/p?db=a%00b"), (Query{{"db", std::string("a\0b", 3)}}));
    EXPECT_EQ(decode_request_query("/p"), Query{});
}

// A connection from `source` (a loopback address) to the server, or -1.
int connect_from(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection within `limit` (nothing it sends is expected).
bool closed_within(int fd, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    }
    return false;
}

// A server each test starts with limits of its own.
class ServerLimitsTest : public Server {
protected:
    void SetUp() override {}
};

TEST_F(ServerLimitsTest, StalledClientsAreCutAndOthersAnsweredMeanwhile) {
    ServerLimits limits;
    limits.head_deadline = std::chrono::milliseconds(1000);
    limits.body_grace = std::chrono::milliseconds(1000);
    limits.min_bytes_per_second = 4096;
    ASSERT_NO_FATAL_FAILURE(start(limits));
    const uint16_t port = port_;
    const std::string& host = host_;

    // Seventy stalled uploads from one address: half stop inside the head, half inside the body.
    std::vector<int> stalled;
    for (int i = 0; i < 70; ++i) {
        const int fd = connect_from("127.0.0.2", port);
        if (fd < 0) GTEST_SKIP() << "no second loopback address here";
        const std::string head = "POST /api/training/dataset HTTP/1.1\r\nHost: " + host +
                                 (i % 2 == 0 ? std::string("\r\nContent-Type: appl")
                                             : "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"a\":");
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // Another client is answered at once, stalls or not.
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = round_trip(port, "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host +
                                                   "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3000));

    // A body that trickles is cut too, while it still trickles.
    const int trickle = connect_from("127.0.0.3", port);
    ASSERT_GE(trickle, 0);
    const std::string head = "POST /api/quorvel/query HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    (void)::send(trickle, head.data(), head.size(), MSG_NOSIGNAL);
    bool trickle_cut = false;
    const auto trickle_start = std::chrono::steady_clock::now();
    while (!trickle_cut && std::chrono::steady_clock::now() - trickle_start < std::chrono::seconds(5)) {
        if (::send(trickle, " ", 1, MSG_NOSIGNAL) != 1) trickle_cut = true;
        trickle_cut = trickle_cut || closed_within(trickle, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(trickle_cut);
    ::close(trickle);

    // Every stalled connection is gone well before the old 30 seconds of idling.
    for (int fd : stalled) {
        EXPECT_TRUE(closed_within(fd, std::chrono::milliseconds(3000)));
        ::close(fd);
    }
}

// Connections that never finish a head, from the prompt client's own address, do not keep it out:
// the heads wait apart from the requests being answered, and a new connection pushes out the
// oldest waiting one. The deadline is far off, so no time-out can be what lets the client in.
TEST_F(ServerLimitsTest, StalledHeadsOnTheClientsOwnAddressLeaveItAnswered) {
    ServerLimits limits;
    limits.head_deadline = std::chrono::minutes(10);
    limits.connections_per_address = 16;
    ASSERT_NO_FATAL_FAILURE(start(limits));
    const uint16_t port = port_;
    const std::string& host = host_;
    const std::string ask = "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";

    for (int stalls : {16, 40}) {
        std::vector<int> stalled;
        for (int i = 0; i < stalls; ++i) {
            const int fd = connect_from("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            const std::string part = "GET /api/training/status HTTP/1.1\r\nHost: " + host + "\r\nAcc";
            if (i % 2 == 0) (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            stalled.push_back(fd);
        }
        for (int round = 0; round < 3; ++round) {
            const std::string reply = round_trip(port, ask);
            EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << stalls << " stalled: " << reply.substr(0, 200);
        }
        for (int fd : stalled) ::close(fd);
    }
}

// A port that was free a moment ago.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string sql_request(const std::string& host, const std::string& db, const std::string& sql) {
    const std::string body = nlohmann::json{{"db", db}, {"sql", sql}}.dump();
    return "POST /api/quorvel/query HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Field names are token characters only, and lines end in LF or CRLF: anything else could be
// read as another field, or another line, by some reader on the way.
TEST_F(Server, FieldNamesOutsideTheTokenSetAndBareCrAreRefused) {
    const std::string ask = "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\n";
    const std::pair<std::string, const char*> cases[] = {
        {ask + "X-A\v: 1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {ask + "X-A\f: 1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {ask + "Host\xC2\xA0: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {ask + "\vHost: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {ask + "X(A): 1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {ask + ": 1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {ask + "NoColonHere\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {"GET /api/training/capabilities HTTP/1.1\rHost: " + host_ + "\rConnection: close\r\r", "HTTP/1.1 400"},
        {ask + "X-A: 1\rHost: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {ask + "Connection: close\r\n\r\r\n", "HTTP/1.1 400"},
        // Every token character, and bare LF line ends, are fine.
        {ask + "x!#$%&'*+-.^_`|~09AZaz: 1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET /api/training/capabilities HTTP/1.1\nHost: " + host_ + "\nConnection: close\n\n", "HTTP/1.1 200"},
    };
    for (const auto& [request, status] : cases) {
        const std::string reply = round_trip(port_, request);
        EXPECT_EQ(reply.rfind(status, 0), 0u) << testing::PrintToString(request) << "\n=> " << reply.substr(0, 200);
    }
}

// Entries of a /proc/self folder: threads or open descriptors.
size_t count_entries(const char* folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// The attacks below open hundreds of sockets on both ends.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A teacher on 127.0.0.1 that takes connections and never answers: a request asking it holds a
// worker, with no clock involved, until release() closes it and the request fails at once.
class SilentTeacher {
public:
    SilentTeacher() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentTeacher() { release(); }
    SilentTeacher(const SilentTeacher&) = delete;
    SilentTeacher& operator=(const SilentTeacher&) = delete;
    bool ok() const { return port_ != 0; }
    // Closing the listener resets the connections it never took.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Whether the service has called it within `limit` (its connection waits, never taken).
    bool called_within(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    // The request for POST /api/training/teacher/test that asks it.
    std::string ask(const std::string& host) const {
        const std::string body =
            nlohmann::json{{"baseUrl", "http://127.0.0.1:" + std::to_string(port_)}, {"model", "m"}}.dump();
        return "POST /api/training/teacher/test HTTP/1.1\r\nHost: " + host +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Statements on one database that wait, once started and once armed, until the test lets them
// go: a long statement by construction, however fast the engine.
class HeldStatements {
public:
    explicit HeldStatements(std::string db) : state_(std::make_shared<State>()) { state_->db = std::move(db); }
    ~HeldStatements() { release(); }
    // For ServiceOptions::statement_started; it outlives this object safely.
    std::function<void(const std::string&)> hook() const {
        return [state = state_](const std::string& db) {
            std::unique_lock lock(state->mutex);
            if (db != state->db || !state->armed) return;
            ++state->started;
            state->changed.wait(lock, [&] { return !state->armed; });
        };
    }
    void arm() {
        std::lock_guard lock(state_->mutex);
        state_->armed = true;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->armed = false;
        }
        state_->changed.notify_all();
    }
    size_t started() const {
        std::lock_guard lock(state_->mutex);
        return state_->started;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string db;
        bool armed = false;
        size_t started = 0;
    };
    std::shared_ptr<State> state_;
};

// A server each attack test starts, with the tools to probe it from 127.0.0.1 and to see it
// come back to rest.
class ServerUnderAttack : public Server {
protected:
    void SetUp() override { raise_descriptor_limit(); }
    void start_at_rest(const ServerLimits& limits) {
        ASSERT_NO_FATAL_FAILURE(start(limits));
        ASSERT_TRUE(answered());  // the pool and the loop are up before counting
        remember_rest();
    }
    void remember_rest() {
        threads_ = count_entries("/proc/self/task");
        descriptors_ = count_entries("/proc/self/fd");
    }
    // A request from 127.0.0.1 answered 200. No bound on how long it took: on a busy machine any
    // figure is a guess; the round trip's own guard only ends a hang.
    bool answered() {
        const std::string reply =
            round_trip(port_, "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
        return reply.rfind("HTTP/1.1 200", 0) == 0;
    }
    // Once the attackers are gone, the server is back to the threads and descriptors it had at
    // rest (that count may still hold the warm-up request's socket); the deadline only bounds
    // the wait.
    void expect_back_at_rest() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t threads = 0, descriptors = 0;
        do {
            threads = count_entries("/proc/self/task");
            descriptors = count_entries("/proc/self/fd");
            if (threads <= threads_ && descriptors <= descriptors_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_LE(threads, threads_);
        EXPECT_LE(descriptors, descriptors_);
        EXPECT_TRUE(answered());
    }
    // `count` connections spread over 127.0.0.2 onwards, `addresses` of them, each sending `bytes`;
    // empty when no address but 127.0.0.1 can be bound here.
    std::vector<int> connect_many(int count, int addresses, const std::string& bytes) const {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const std::string source = "127.0.0." + std::to_string(2 + i % addresses);
            const int fd = connect_from(source.c_str(), port_);
            if (fd < 0 && i == 0) return fds;
            if (fd < 0) continue;
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        return fds;
    }
    std::string post_head(size_t length) const {
        return "POST /api/quorvel/query HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    }
    void run_sql(const std::string& db, const std::string& sql) {
        const std::string reply = round_trip(port_, sql_request(host_, db, sql));
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << sql.substr(0, 100) << "\n=> " << reply.substr(0, 300);
    }
    // Tables a and b of `rows` rows each, all of one key: COUNT over their join walks rows * rows.
    void make_join_tables(const std::string& db, int rows) {
        std::string values;
        for (int i = 0; i < rows; ++i) values += (i == 0 ? "(" : ",(") + std::to_string(i) + ", 1)";
        for (const std::string& sql : {std::string("CREATE TABLE a (v INTEGER, k INTEGER)"),
                                       std::string("CREATE TABLE b (w INTEGER, k INTEGER)"),
                                       "INSERT INTO a (v, k) VALUES " + values, "INSERT INTO b (w, k) VALUES " + values})
            ASSERT_NO_FATAL_FAILURE(run_sql(db, sql));
    }
    static constexpr const char* kJoinCount = "SELECT COUNT(*) FROM a JOIN b ON a.k = b.k";
    // Table big of `rows` rows of 64 KiB: reading it whole is an answer of rows * 64 KiB and a little.
    void make_big_table(const std::string& db, int rows) {
        std::string values;
        for (int i = 0; i < rows; ++i) values += std::string(i == 0 ? "" : ", ") + "('" + std::string(64 * 1024, 'x') + "')";
        ASSERT_NO_FATAL_FAILURE(run_sql(db, "CREATE TABLE big (v TEXT)"));
        ASSERT_NO_FATAL_FAILURE(run_sql(db, "INSERT INTO big (v) VALUES " + values));
    }
    // A request of 127.0.0.1 that holds a worker until the teacher is released; `hold` its socket.
    void hold_worker(const SilentTeacher& teacher, int& hold) {
        ASSERT_TRUE(teacher.ok());
        hold = connect_from("127.0.0.1", port_);
        ASSERT_GE(hold, 0);
        const std::string slow = teacher.ask(host_);
        ASSERT_EQ(::send(hold, slow.data(), slow.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slow.size()));
        ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.running == 1; }));
    }
    // Waits, at most `limit`, until the server's figures meet `done`.
    bool wait_for_stats(const std::function<bool(const ServerStats&)>& done,
                        std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(server_->stats())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    size_t threads_ = 0, descriptors_ = 0;
};

// Everything the server sends on the connection until it closes it (30 s at most between bytes).
std::string read_reply(int fd, size_t read_size = 65536, time_t guard_seconds = 30) {
    timeval tv{guard_seconds, 0};  // only a guard against a hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    std::vector<char> buf(read_size);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) reply.append(buf.data(), static_cast<size_t>(n));
    return reply;
}

// Over the total, a crowd of addresses that keeps reconnecting pushes out its own idle
// connections, not a client's that has not sent its head yet: however many the crowd opens after
// it, the client's connection is still there to send its head and be answered.
TEST_F(ServerLimitsTest, ACrowdOverTheTotalPushesOutItsOwnNotAClientsNewConnection) {
    ServerLimits limits;
    limits.max_connections = 8;
    limits.head_deadline = std::chrono::minutes(10);
    limits.body_grace = std::chrono::minutes(10);
    ASSERT_NO_FATAL_FAILURE(start(limits));
    const std::string bodiless = "POST /api/quorvel/query HTTP/1.1\r\nHost: " + host_ +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    std::vector<int> crowd;
    const auto join_crowd = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = connect_from(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", port_);
            if (fd < 0) return false;
            (void)::send(fd, bodiless.data(), bodiless.size(), MSG_NOSIGNAL);
            crowd.push_back(fd);
        }
        return true;
    };
    if (!join_crowd(8)) GTEST_SKIP() << "no second loopback address here";
    const int client = connect_from("127.0.0.1", port_);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(join_crowd(16));

    // Seventeen connections over the total, the client's among them: seventeen of the crowd's go.
    std::vector<bool> closed(crowd.size(), false);
    size_t gone = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gone < 17 && std::chrono::steady_clock::now() < deadline)
        for (size_t i = 0; i < crowd.size(); ++i)
            if (!closed[i] && closed_within(crowd[i], std::chrono::milliseconds(5))) {
                closed[i] = true;
                ++gone;
            }
    EXPECT_EQ(gone, 17u);

    const std::string ask = "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    const std::string reply = read_reply(client);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    ::close(client);
    for (int fd : crowd) ::close(fd);
}

// Sends the request from 127.0.0.1 through a small receive buffer and reads the answer `piece`
// bytes at a time with a pause after each: a reader at a steady pace.
std::string ask_and_read_slowly(uint16_t port, const std::string& request, size_t piece, std::chrono::milliseconds pause) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        timeval tv{30, 0};  // only a guard against a hang
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> buf(piece);
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
            reply.append(buf.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(pause);
        }
    }
    ::close(fd);
    return reply;
}

// Whether an answer came whole: a body of the length its head declares.
bool whole_answer(const std::string& reply) {
    const size_t head_end = reply.find("\r\n\r\n");
    const size_t length_at = reply.find("Content-Length: ");
    return head_end != std::string::npos && length_at != std::string::npos && length_at < head_end &&
           reply.size() - head_end - 4 == std::stoull(reply.substr(length_at + 16));
}

// A refusal for want of room: 503, with a time to come back.
bool busy_answer(const std::string& reply) {
    return reply.rfind("HTTP/1.1 503", 0) == 0 && reply.find("\r\nRetry-After: 1\r\n") != std::string::npos &&
           whole_answer(reply);
}

// Clients that send a head (whole or not) and then nothing, or a body in small paced pieces,
// and connect again whenever they are cut; client i comes from sources[i % sources.size()]. They
// run on a thread of their own until stopped, and never longer than 30 s.
class Uploaders {
public:
    Uploaders(std::vector<std::string> sources, uint16_t port, std::string head, size_t clients, size_t piece)
        : sources_(std::move(sources)), port_(port), head_(std::move(head)), piece_(piece, ' ') {
        thread_ = std::thread([this, clients] { run(clients); });
    }
    ~Uploaders() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t connects() const { return connects_.load(); }

private:
    int open(size_t client) {
        const int fd = connect_from(sources_[client % sources_.size()].c_str(), port_);
        if (fd >= 0) (void)::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL);
        connects_.fetch_add(1);
        return fd;
    }
    static bool gone(int fd) {
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    void run(size_t clients) {
        std::vector<int> fds(clients, -1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopping_ && std::chrono::steady_clock::now() < deadline && connects_.load() < 20000) {
            for (size_t i = 0; i < fds.size(); ++i) {
                int& fd = fds[i];
                if (fd >= 0 && (gone(fd) || (!piece_.empty() && ::send(fd, piece_.data(), piece_.size(),
                                                                        MSG_NOSIGNAL | MSG_DONTWAIT) < 0))) {
                    ::close(fd);
                    fd = -1;
                }
                if (fd < 0) fd = open(i);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pace of the pieces
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    std::vector<std::string> sources_;
    uint16_t port_;
    std::string head_, piece_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connects_{0};
    std::thread thread_;
};

// 512 connections from 32 loopback addresses each send a whole POST head and no body, and hold
// on: no thread waits on any of them, and 127.0.0.1 is answered throughout and after.
TEST_F(ServerUnderAttack, BodilessHeadsFromManyAddressesDoNotWedgeIt) {
    // The heads' deadlines are far off, so the attackers are still there whenever the answers
    // come, however slow the machine: none is cut for its pace meanwhile.
    ServerLimits limits;
    limits.head_deadline = std::chrono::minutes(10);
    limits.body_grace = std::chrono::minutes(10);
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    const std::vector<int> heads = connect_many(512, 32, post_head(1000));
    if (heads.empty()) GTEST_SKIP() << "no second loopback address here";
    EXPECT_GT(heads.size(), 500u);
    auto still_there = [&] {
        size_t open = 0;
        for (int fd : heads) {
            char byte = 0;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
        }
        return open;
    };
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(answered()) << "round " << round;
    // Answered beside them, not after they were let go: those not refused at once (the server
    // holds up to its total) are still connected.
    EXPECT_GE(still_there(), 100u);
    for (int fd : heads) ::close(fd);
    expect_back_at_rest();
}

// Sixteen uploads of 127.0.0.1 itself fill its share, reconnecting whenever they are cut. Bodiless
// ones are idle: a prompt client of the same address pushes one out and is answered. Ones paced
// above the floor are work in progress and never cut: the prompt client is refused instead, with
// a time to come back. The probes go once the server itself counts the uploads as paced, so how
// soon a busy machine gets them going does not matter; their pace is forty times the floor.
TEST_F(ServerUnderAttack, IdleUploadsMakeRoomAndPacedOnesAreKept) {
    ServerLimits limits;
    limits.connections_per_address = 16;
    limits.body_grace = std::chrono::milliseconds(500);
    limits.min_bytes_per_second = 128;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    {
        Uploaders bodiless({"127.0.0.1"}, port_, post_head(1000 * 1000), 16, 0);
        // The probes come after the crowd holds the address's share, however slowly it starts.
        while (bodiless.connects() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int round = 0; round < 5; ++round) EXPECT_TRUE(answered()) << "round " << round;
        EXPECT_GE(bodiless.connects(), 16u);
    }
    {
        // 5 KiB/s; a megabyte outlasts the test.
        Uploaders paced({"127.0.0.1"}, port_, post_head(1000 * 1000), 16, 256);
        ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.working >= 16; }));
        for (int round = 0; round < 5; ++round) {
            const std::string reply = round_trip(port_, "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ +
                                                            "\r\nConnection: close\r\n\r\n");
            EXPECT_TRUE(busy_answer(reply)) << reply.substr(0, 300);
        }
        EXPECT_EQ(paced.connects(), 16u);  // none was cut
    }
    expect_back_at_rest();
}

// Reads each client's reply on a thread of its own, all at once.
std::vector<std::string> read_all_replies(const std::vector<int>& fds) {
    std::vector<std::string> replies(fds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fds.size(); ++i) threads.emplace_back([&, i] { replies[i] = read_reply(fds[i]); });
    for (std::thread& t : threads) t.join();
    for (int fd : fds) ::close(fd);
    return replies;
}

// 48 clients on three other addresses ask for an answer of about 1 MiB and read none of it yet;
// no reader is cut here. The server holds about its bound of answer bytes not taken for them (and
// the answers of handlers that had started), parks one per address, and holds each address's
// further reads in the queue, not run, serving on meanwhile. Once the clients read, every one of
// them gets its answer whole, but for the few running when their address's answer was parked,
// refused as busy.
TEST_F(ServerUnderAttack, UnreadAnswersAreBoundedAndLaterReadsWait) {
    ServerLimits limits;
    limits.max_held_answer_bytes = 8 * 1024 * 1024;
    limits.reader_stall = std::chrono::minutes(10);
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    ASSERT_NO_FATAL_FAILURE(make_big_table("big.quorv", 16));
    remember_rest();  // the database stays open
    const std::vector<int> readers = connect_many(48, 3, sql_request(host_, "big.quorv", "SELECT v FROM big"));
    if (readers.empty()) GTEST_SKIP() << "no second loopback address here";
    ASSERT_EQ(readers.size(), 48u);
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(answered()) << "round " << round;
    const uint64_t answer_size = 16 * 64 * 1024 + 4096;
    uint64_t most_held = 0;
    // Once each address has an answer parked, nothing more runs until the clients read.
    EXPECT_TRUE(wait_for_stats([&](const ServerStats& s) {
        most_held = std::max(most_held, s.held_answer_bytes);
        return s.running == 0 && s.parked_answer_bytes >= 3 * 16 * 64 * 1024;
    }));
    EXPECT_LE(most_held, limits.max_held_answer_bytes + (limits.workers + 1) * answer_size);
    EXPECT_LE(server_->stats().parked_answer_bytes, 3 * answer_size);
    EXPECT_GE(server_->stats().queued, 1u);
    size_t whole = 0, refused = 0;
    for (const std::string& reply : read_all_replies(readers)) {
        whole += reply.rfind("HTTP/1.1 200", 0) == 0 && whole_answer(reply);
        refused += busy_answer(reply);
    }
    EXPECT_EQ(whole + refused, readers.size());
    EXPECT_LE(refused, limits.workers);  // at most those running when the bound was reached
    expect_back_at_rest();
}

// 24 such clients, cut once they have taken nothing for a while: the server goes past its bound
// only through the answers it cannot refuse, cuts readers until it is back within it, and the
// answers of the cut readers end early. However slowly the machine runs, the first eight answers
// put it past the bound with no reader yet stopped long enough to be cut.
TEST_F(ServerUnderAttack, StoppedReadersAreCutBackToTheBound) {
    ServerLimits limits;
    limits.max_held_answer_bytes = 8 * 1024 * 1024;
    limits.reader_stall = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    ASSERT_NO_FATAL_FAILURE(make_big_table("big.quorv", 16));
    remember_rest();  // the database stays open
    const uint64_t handled = server_->stats().handled;
    const std::vector<int> readers = connect_many(24, 3, sql_request(host_, "big.quorv", "SELECT v FROM big"));
    if (readers.empty()) GTEST_SKIP() << "no second loopback address here";
    ASSERT_EQ(readers.size(), 24u);
    const uint64_t answer_size = 16 * 64 * 1024 + 4096;
    uint64_t most_held = 0;
    EXPECT_TRUE(wait_for_stats(
        [&](const ServerStats& s) {
            most_held = std::max(most_held, s.held_answer_bytes);
            return s.handled >= handled + readers.size() && s.queued == 0 && s.running == 0 &&
                   s.parked_answer_bytes == 0 && s.held_answer_bytes < limits.max_held_answer_bytes;
        },
        std::chrono::seconds(120)));
    EXPECT_LE(most_held, limits.max_held_answer_bytes + (limits.workers + 1) * answer_size);
    size_t whole = 0, refused = 0, cut = 0;
    for (int fd : readers) {
        const std::string reply = read_reply(fd);
        if (reply.rfind("HTTP/1.1 200", 0) == 0 && whole_answer(reply)) {
            ++whole;
        } else if (busy_answer(reply)) {
            ++refused;
        } else {
            ++cut;
        }
        ::close(fd);
    }
    EXPECT_GE(cut, 1u);
    EXPECT_GE(whole, 1u);
    expect_back_at_rest();
}

// 80 whole requests for a slow statement from one other address, all at once, on one database:
// that address gets its share and no more (the rest are refused with a time to come back, not
// left to fill the total), and 127.0.0.1 is served meanwhile, on that very database too.
TEST_F(ServerUnderAttack, QueuedFloodFromAnotherAddressLeavesTheLocalClientServed) {
    ServerLimits limits;
    limits.max_connections = 64;
    limits.connections_per_address = 16;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    ASSERT_NO_FATAL_FAILURE(make_join_tables("flood.quorv", 200));
    remember_rest();
    const std::vector<int> flood = connect_many(80, 1, sql_request(host_, "flood.quorv", kJoinCount));
    if (flood.empty()) GTEST_SKIP() << "no second loopback address here";
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(answered()) << "round " << round;
        const std::string reply = round_trip(port_, sql_request(host_, "flood.quorv", "SELECT 1 AS one"));
        EXPECT_NE(reply.find(R"({"type":"query","rows":[{"one":1}]})"), std::string::npos) << reply.substr(0, 300);
    }
    // Past as many refusals in flight as its share, the address's newcomers are closed unanswered.
    size_t counted = 0, refused = 0;
    for (int fd : flood) {
        const std::string reply = read_reply(fd);
        if (reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find(R"x("COUNT(*)":40000)x") != std::string::npos) {
            ++counted;
        } else if (busy_answer(reply)) {
            ++refused;
        } else if (!reply.empty()) {
            ADD_FAILURE() << reply.substr(0, 300);
        }
        ::close(fd);
    }
    EXPECT_GE(counted, 1u);
    EXPECT_GE(refused, 1u);
    expect_back_at_rest();
}

// Four long statements from 127.0.0.1 on one database: one runs, the others wait for it without
// holding a worker, and a status, a listing and a health request of the same address are
// answered while the first statement still runs (it waits until the test lets it go).
TEST_F(ServerUnderAttack, LongStatementsLeaveTheSameAddressQuickAnswers) {
    HeldStatements held("long.quorv");
    statement_started_ = held.hook();
    ASSERT_NO_FATAL_FAILURE(start_at_rest(ServerLimits()));
    ASSERT_NO_FATAL_FAILURE(make_join_tables("long.quorv", 70));
    remember_rest();
    held.arm();
    std::vector<int> statements;
    for (int i = 0; i < 4; ++i) {
        const int fd = connect_from("127.0.0.1", port_);
        ASSERT_GE(fd, 0);
        const std::string ask = sql_request(host_, "long.quorv", kJoinCount);
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        statements.push_back(fd);
    }
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.queued + s.running == 4 && s.running == 1; }));
    for (const char* path : {"/api/training/status", "/api/training/models/trained", "/api/system-specs"}) {
        const std::string reply =
            round_trip(port_, std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << path << "\n=> " << reply.substr(0, 300);
    }
    // The first statement still runs, and the others wait for its database, not in a worker.
    const ServerStats after = server_->stats();
    EXPECT_EQ(after.running, 1u);
    EXPECT_EQ(after.queued, 3u);
    EXPECT_EQ(held.started(), 1u);
    held.release();
    for (int fd : statements) {
        const std::string reply = read_reply(fd);
        EXPECT_NE(reply.find(R"x("COUNT(*)":4900)x"), std::string::npos) << reply.substr(0, 300);
        ::close(fd);
    }
    expect_back_at_rest();
}

// Large bodies from four other addresses pile up behind a request that holds the only worker: the
// bodies held never pass their bound (in all, and each address's part), the rest are read without
// being kept and refused, with a time to come back, and a body larger than an address's whole
// part is refused outright. The requests kept are answered once the worker is free.
TEST_F(ServerUnderAttack, LargeQueuedBodiesStayWithinTheirBound) {
    ServerLimits limits;
    limits.workers = 1;
    limits.max_body_bytes = 8 * 1024 * 1024;
    limits.body_bytes_per_address = 4 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    const int probe = connect_from("127.0.0.2", port_);
    if (probe < 0) GTEST_SKIP() << "no second loopback address here";
    ::close(probe);
    SilentTeacher teacher;
    int hold = -1;
    ASSERT_NO_FATAL_FAILURE(hold_worker(teacher, hold));

    const std::string body = nlohmann::json{{"db", ":memory:"}, {"sql", "SELECT 1 AS one"},
                                            {"pad", std::string(3 * 1024 * 1024, 'x')}}.dump();
    const std::string request = post_head(body.size()) + body;
    std::vector<std::string> replies(16);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < replies.size(); ++i) {
        senders.emplace_back([&, i] {
            const int fd = connect_from(("127.0.0." + std::to_string(2 + i % 4)).c_str(), port_);
            if (fd < 0) return;
            for (size_t off = 0; off < request.size();) {
                const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;  // refused: the server does not read the rest
                off += static_cast<size_t>(n);
            }
            replies[i] = read_reply(fd);
            ::close(fd);
        });
    }
    // The refusals come while the worker is still held.
    EXPECT_TRUE(wait_for_stats([](const ServerStats& s) { return s.refused >= 8; }));
    EXPECT_EQ(server_->stats().running, 1u);
    const std::string too_large = round_trip(port_, post_head(5 * 1024 * 1024));
    EXPECT_EQ(too_large.rfind("HTTP/1.1 413", 0), 0u) << too_large.substr(0, 300);
    EXPECT_TRUE(answered());

    teacher.release();
    const std::string held = read_reply(hold);
    EXPECT_EQ(held.rfind("HTTP/1.1 502", 0), 0u) << held.substr(0, 300);
    ::close(hold);
    for (std::thread& t : senders) t.join();
    size_t served = 0, refused = 0;
    for (const std::string& reply : replies) {
        if (reply.find(R"({"type":"query","rows":[{"one":1}]})") != std::string::npos) {
            ++served;
        } else if (busy_answer(reply)) {
            ++refused;
        } else {
            ADD_FAILURE() << reply.substr(0, 300);
        }
    }
    EXPECT_GE(served, 1u);
    EXPECT_GE(refused, 8u);
    const ServerStats stats = server_->stats();
    EXPECT_LE(stats.peak_body_bytes, limits.max_body_bytes);
    EXPECT_EQ(stats.held_body_bytes, 0u);
    expect_back_at_rest();
}

// An upload paced well above the floor and a reader taking a large answer at a steady pace, both
// from 127.0.0.1, beside partial heads that reconnect whenever they are cut: first 40 of the same
// address, then one from each of 100 others. Neither transfer is cut to make room; both end whole.
// The crowd comes once the server itself counts both transfers as work in progress (a transfer
// whose head or first bytes a busy machine has not read yet is idle, and may go), and the
// transfers' pace is a hundred times the floor.
TEST_F(ServerUnderAttack, SteadyTransfersBesidePartialHeadsEndWhole) {
    ServerLimits limits;
    limits.max_connections = 64;
    limits.connections_per_address = 16;
    limits.min_bytes_per_second = 1024;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    ASSERT_NO_FATAL_FAILURE(make_big_table("big.quorv", 40));  // an answer of 2.5 MiB
    remember_rest();
    const std::string partial = "GET /api/training/status HTTP/1.1\r\nHost: " + host_ + "\r\nAcc";
    std::vector<std::string> others;
    for (int i = 0; i < 100; ++i) others.push_back("127.0.1." + std::to_string(1 + i));
    const std::vector<std::pair<const char*, std::vector<std::string>>> crowds = {
        {"40 heads of 127.0.0.1", {"127.0.0.1"}}, {"heads of 100 addresses", others}};
    for (const auto& [name, sources] : crowds) {
        const int probe = connect_from(sources[0].c_str(), port_);
        if (probe < 0) GTEST_SKIP() << "no second loopback address here";
        ::close(probe);
        // 16 KiB every 100 ms: 320 KiB in about two seconds.
        std::string upload_reply;
        std::thread upload([&] {
            const std::string body = nlohmann::json{{"db", ":memory:"}, {"sql", "SELECT 1 AS one"},
                                                    {"pad", std::string(320 * 1024, 'x')}}.dump();
            const int fd = connect_from("127.0.0.1", port_);
            if (fd < 0) return;
            const std::string head = post_head(body.size());
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            for (size_t off = 0; off < body.size(); off += 16 * 1024) {
                const size_t n = std::min<size_t>(16 * 1024, body.size() - off);
                if (::send(fd, body.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            upload_reply = read_reply(fd);
            ::close(fd);
        });
        // 64 KiB every 40 ms: about 1.6 MB/s.
        std::string answer;
        std::thread reader([&] {
            answer = ask_and_read_slowly(port_, sql_request(host_, "big.quorv", "SELECT v FROM big"), 64 * 1024,
                                         std::chrono::milliseconds(40));
        });
        EXPECT_TRUE(wait_for_stats([](const ServerStats& s) { return s.working >= 2; })) << name;
        {
            Uploaders heads(sources, port_, partial, sources.size() == 1 ? 40 : sources.size(), 0);
            // The heads are pushed out meanwhile, however slowly this machine lets them come.
            const size_t opened = sources.size() == 1 ? 40u : 100u;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (heads.connects() <= opened && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GT(heads.connects(), opened) << name;
            upload.join();
            reader.join();
        }
        EXPECT_NE(upload_reply.find(R"({"type":"query","rows":[{"one":1}]})"), std::string::npos)
            << name << ": " << upload_reply.substr(0, 300);
        EXPECT_TRUE(whole_answer(answer)) << name << ": " << answer.size() << " bytes";
    }
    expect_back_at_rest();
}

// Two readers take 2.5 MiB answers at a steady pace, past a bound of 1 MiB on answer bytes not
// yet taken, while 127.0.0.1 polls a status and a statement: neither answer is cut, and every
// poll is answered.
TEST_F(ServerUnderAttack, LargeAnswersReadSlowlyBesidePollsEndWhole) {
    ServerLimits limits;
    limits.max_held_answer_bytes = 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    ASSERT_NO_FATAL_FAILURE(make_big_table("big.quorv", 40));
    remember_rest();
    std::atomic<int> reading{2};
    std::vector<std::string> answers(2);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < answers.size(); ++i) {
        readers.emplace_back([&, i] {
            // 32 KiB every 20 ms: about 1.6 MB/s.
            answers[i] = ask_and_read_slowly(port_, sql_request(host_, "big.quorv", "SELECT v FROM big"), 32 * 1024,
                                             std::chrono::milliseconds(20));
            reading.fetch_sub(1);
        });
    }
    int polls = 0;
    while (reading.load() > 0 && polls < 200) {
        EXPECT_TRUE(answered()) << "poll " << polls;
        const std::string reply = round_trip(port_, sql_request(host_, ":memory:", "SELECT 1 AS one"));
        EXPECT_NE(reply.find(R"({"type":"query","rows":[{"one":1}]})"), std::string::npos) << reply.substr(0, 300);
        ++polls;
    }
    for (std::thread& t : readers) t.join();
    for (const std::string& answer : answers) EXPECT_TRUE(whole_answer(answer)) << answer.size() << " bytes";
    EXPECT_GE(polls, 1);
    expect_back_at_rest();
}

// A client that asks for an answer and reads none of it yet, holding its connection open; the
// reader is never cut here (its stall is minutes), so what the server holds for it stays held.
int ask_and_hold(const char* source, uint16_t port, const std::string& request) {
    const int fd = connect_from(source, port);
    if (fd >= 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Limits under which a 4 MiB answer not read puts its address past its part and the server past
// the bound it had before answers were counted per address; stopped readers are never cut.
ServerLimits held_answer_limits() {
    ServerLimits limits;
    limits.max_held_answer_bytes = 2 * 1024 * 1024;
    limits.answer_bytes_per_address = 1024 * 1024;
    limits.reader_stall = std::chrono::minutes(10);
    return limits;
}

bool answered_one(const std::string& reply) {
    return reply.find(R"({"type":"query","rows":[{"one":1}]})") != std::string::npos;
}

// One client (127.0.0.2) holds a long answer it does not read. Statements of 127.0.0.1 on
// another database start and are answered as if it were not there. Its own next long answer is
// parked, and the same read asked again waits in the queue, not run, until the parked one goes,
// while its other statements are answered; given up, the parked one goes at once, and the
// waiting read runs then, once.
TEST_F(ServerUnderAttack, ASlowReaderHoldsUpOnlyItsOwnStatements) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    statement_started_ = [runs](const std::string& db) {
        if (db == "big.quorv") runs->fetch_add(1);
    };
    ASSERT_NO_FATAL_FAILURE(start_at_rest(held_answer_limits()));
    ASSERT_NO_FATAL_FAILURE(make_big_table("big.quorv", 64));
    ASSERT_NO_FATAL_FAILURE(run_sql("other.quorv", "SELECT 1 AS one"));
    remember_rest();  // both databases stay open
    const int made = runs->load();
    // What a page whose statement has no answer yet asks: whether others' answers hold it back.
    const auto answers_busy = [&] {
        const std::string reply =
            round_trip(port_, "GET /api/quorvel/answers HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 300);
        return reply.find(R"("busy":true)") != std::string::npos;
    };
    EXPECT_FALSE(answers_busy());
    const std::string ask = sql_request(host_, "big.quorv", "SELECT v FROM big");
    const int slow = ask_and_hold("127.0.0.2", port_, ask);
    if (slow < 0) GTEST_SKIP() << "no second loopback address here";
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.held_answer_bytes > 2 * 1024 * 1024; }));
    for (int round = 0; round < 3; ++round) {
        const std::string reply = round_trip(port_, sql_request(host_, "other.quorv", "SELECT 1 AS one"));
        EXPECT_TRUE(answered_one(reply)) << reply.substr(0, 300);
    }
    const int second = ask_and_hold("127.0.0.2", port_, ask);
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.running == 0 && s.parked_answer_bytes > 0; }));
    const int third = ask_and_hold("127.0.0.2", port_, ask);
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.queued == 1 && s.running == 0; }));
    EXPECT_EQ(runs->load() - made, 2);  // the third has not run
    EXPECT_TRUE(answers_busy());
    const int small = ask_and_hold("127.0.0.2", port_, sql_request(host_, "big.quorv", "SELECT 1 AS one"));
    EXPECT_TRUE(answered_one(read_reply(small)));
    ::close(small);
    EXPECT_EQ(runs->load() - made, 3);
    EXPECT_TRUE(answered_one(round_trip(port_, sql_request(host_, "other.quorv", "SELECT 1 AS one"))));
    ::close(second);
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.queued == 0 && s.running == 0 && s.parked_answer_bytes > 0; }));
    EXPECT_EQ(runs->load() - made, 4);
    ::close(third);
    EXPECT_TRUE(wait_for_stats([](const ServerStats& s) { return s.parked_answer_bytes == 0; }));
    EXPECT_EQ(runs->load() - made, 4);
    ::close(slow);
    expect_back_at_rest();
}

// A write's long answer (its rows returned) is never refused as busy after it ran, whatever its
// first word: while its address is past its part and already has an answer parked, the WITH forms
// that write are sent (or parked), and each ran once.
TEST_F(ServerUnderAttack, AWritesLongAnswerIsSentOrParkedNeverRefused) {
    ASSERT_NO_FATAL_FAILURE(start_at_rest(held_answer_limits()));
    ASSERT_NO_FATAL_FAILURE(make_big_table("big.quorv", 64));
    ASSERT_NO_FATAL_FAILURE(run_sql("w.quorv", "CREATE TABLE w (id INTEGER PRIMARY KEY, pad TEXT)"));
    remember_rest();  // both databases stay open
    const std::string ask = sql_request(host_, "big.quorv", "SELECT v FROM big");
    const int slow = ask_and_hold("127.0.0.2", port_, ask);
    if (slow < 0) GTEST_SKIP() << "no second loopback address here";
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.held_answer_bytes > 2 * 1024 * 1024; }));
    const int second = ask_and_hold("127.0.0.2", port_, ask);
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.running == 0 && s.parked_answer_bytes > 0; }));
    const std::string pad(1536 * 1024, 'p');
    const std::string writes[] = {
        "WITH one AS (SELECT 1 AS x) INSERT INTO w (pad) VALUES ('" + pad + "') RETURNING pad",
        "WITH made AS (INSERT INTO w (pad) VALUES ('" + pad + "') RETURNING pad) SELECT pad FROM made",
    };
    const uint64_t handled = server_->stats().handled;
    std::vector<int> fds;
    for (const std::string& sql : writes) fds.push_back(ask_and_hold("127.0.0.2", port_, sql_request(host_, "w.quorv", sql)));
    // Both ran while the reads were held; then the readers go, and whatever was parked with them.
    ASSERT_TRUE(wait_for_stats([&](const ServerStats& s) { return s.handled >= handled + 2; }));
    ::close(second);
    ::close(slow);
    for (size_t i = 0; i < fds.size(); ++i) {
        const std::string reply = read_reply(fds[i]);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << reply.substr(0, 300);
        EXPECT_TRUE(whole_answer(reply)) << i;
        EXPECT_NE(reply.find(pad), std::string::npos) << i;
        ::close(fds[i]);
    }
    const std::string count = round_trip(port_, sql_request(host_, "w.quorv", "SELECT COUNT(*) AS n FROM w"));
    EXPECT_NE(count.find(R"({"type":"query","rows":[{"n":2}]})"), std::string::npos) << count.substr(0, 300);
    expect_back_at_rest();
}

// The user's own long answer, not yet read: its small statements still start and are answered,
// and the long answer then comes whole.
TEST_F(ServerUnderAttack, TheUsersOwnLongAnswerLeavesItsSmallStatementsAnswered) {
    ASSERT_NO_FATAL_FAILURE(start_at_rest(held_answer_limits()));
    ASSERT_NO_FATAL_FAILURE(make_big_table("big.quorv", 64));
    ASSERT_NO_FATAL_FAILURE(run_sql("other.quorv", "SELECT 1 AS one"));
    remember_rest();  // both databases stay open
    const int mine = ask_and_hold("127.0.0.1", port_, sql_request(host_, "big.quorv", "SELECT v FROM big"));
    ASSERT_GE(mine, 0);
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.held_answer_bytes > 2 * 1024 * 1024; }));
    for (const char* db : {"other.quorv", "big.quorv", ":memory:"}) {
        const std::string reply = round_trip(port_, sql_request(host_, db, "SELECT 1 AS one"));
        EXPECT_TRUE(answered_one(reply)) << db << ": " << reply.substr(0, 300);
    }
    EXPECT_TRUE(whole_answer(read_reply(mine)));
    ::close(mine);
    expect_back_at_rest();
}

// Statements queued behind a busy worker whose clients give up leave the queue and their
// address's share at once, so the address is served again without waiting for a worker.
TEST_F(ServerUnderAttack, StatementsGivenUpLeaveTheQueueAndTheShare) {
    ServerLimits limits;
    limits.workers = 1;
    limits.connections_per_address = 8;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    SilentTeacher teacher;
    int hold = -1;
    ASSERT_NO_FATAL_FAILURE(hold_worker(teacher, hold));
    // Clients that close their sending end with the request (before it is queued, or soon
    // after) are let go unanswered while the worker is still held.
    for (int i = 0; i < 3; ++i) {
        const int fd = ask_and_hold("127.0.0.1", port_, sql_request(host_, "a.quorv", "SELECT 1 AS one"));
        ASSERT_GE(fd, 0);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_reply(fd), "");
        ::close(fd);
        EXPECT_EQ(server_->stats().queued, 0u);
    }
    std::vector<int> given_up;
    for (int i = 0; i < 7; ++i) given_up.push_back(ask_and_hold("127.0.0.1", port_, sql_request(host_, "a.quorv", "SELECT 1 AS one")));
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.queued == 7; }));
    const std::string full = round_trip(port_, "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(busy_answer(full)) << full.substr(0, 300);
    for (int fd : given_up) ::close(fd);
    EXPECT_TRUE(wait_for_stats([](const ServerStats& s) { return s.queued == 0; }));
    EXPECT_EQ(server_->stats().running, 1u);  // the worker is still held
    const std::string reply = round_trip(port_, "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 300);
    teacher.release();
    EXPECT_EQ(read_reply(hold).rfind("HTTP/1.1 502", 0), 0u);
    ::close(hold);
    expect_back_at_rest();
}

// A statement naming its client only in its body is that client's activity from the moment its
// body is in, as a header-named one is from its head: one that waits for a worker past the idle
// limit (on the service's clock) still runs inside its client's transaction.
TEST_F(ServerUnderAttack, ABodyNamedStatementWaitingForAWorkerRunsInItsTransaction) {
    // Shared with the service, which outlives this body.
    const auto seconds = std::make_shared<std::atomic<int64_t>>(0);
    clock_ = [seconds] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds->load()); };
    HeldStatements held("other.quorv");
    statement_started_ = held.hook();
    ServerLimits limits;
    limits.workers = 1;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    auto named = [&](const std::string& sql) {
        const std::string body = nlohmann::json{{"db", "shop.quorv"}, {"sql", sql}, {"client", "tab"}}.dump();
        return "POST /api/quorvel/query HTTP/1.1\r\nHost: " + host_ +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    ASSERT_NO_FATAL_FAILURE(run_sql("shop.quorv", "CREATE TABLE t (v INTEGER)"));
    ASSERT_NO_FATAL_FAILURE(run_sql("other.quorv", "SELECT 1 AS one"));
    remember_rest();  // with both databases open
    for (const char* sql : {"BEGIN", "INSERT INTO t (v) VALUES (1)"}) {
        const std::string reply = round_trip(port_, named(sql));
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
        ASSERT_NE(reply.find("X-Quorvel-Client: tab\r\n"), std::string::npos) << reply;
    }
    // The one worker runs a long statement; the client's next statement waits for it.
    held.arm();
    const int hold = ask_and_hold("127.0.0.1", port_, sql_request(host_, "other.quorv", "SELECT 1 AS one"));
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.running == 1; }));
    const int insert = ask_and_hold("127.0.0.1", port_, named("INSERT INTO t (v) VALUES (2)"));
    ASSERT_TRUE(wait_for_stats([](const ServerStats& s) { return s.queued == 1; }));
    *seconds += 31;
    service_->expire_idle_transactions();
    // Asked only now (a keep-alive is activity itself): the transaction is still open.
    const std::string keep = R"({"client":"tab"})";
    const std::string open = round_trip(port_, "POST /api/quorvel/keepalive HTTP/1.1\r\nHost: " + host_ +
                                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(keep.size()) + "\r\nConnection: close\r\n\r\n" + keep);
    EXPECT_NE(open.find(R"({"open":["shop.quorv"],"idleSeconds":30})"), std::string::npos) << open;
    held.release();
    const std::string inserted = read_reply(insert);
    EXPECT_EQ(inserted.rfind("HTTP/1.1 200", 0), 0u) << inserted;
    EXPECT_NE(inserted.find("X-Quorvel-Client: tab\r\n"), std::string::npos) << inserted;
    EXPECT_EQ(read_reply(hold).rfind("HTTP/1.1 200", 0), 0u);
    ::close(insert);
    ::close(hold);
    EXPECT_EQ(round_trip(port_, named("COMMIT")).rfind("HTTP/1.1 200", 0), 0u);
    const std::string count = round_trip(port_, sql_request(host_, "shop.quorv", "SELECT COUNT(*) AS n FROM t"));
    EXPECT_NE(count.find(R"({"type":"query","rows":[{"n":2}]})"), std::string::npos) << count;
    expect_back_at_rest();
}

// Statements of 26 MiB of escaped keys from 127.0.0.2, each naming its client last: the loop looks
// for that client only as far as the handler would read (which refuses such a body for its count
// of values), so 127.0.0.1's requests are answered while the bodies land, and each body is refused
// as the handler's count says.
TEST_F(ServerUnderAttack, BodiesOfEscapedKeysLeaveAnotherAddressAnswered) {
    ASSERT_NO_FATAL_FAILURE(start_at_rest(ServerLimits()));
    if (const int fd = connect_from("127.0.0.2", port_); fd < 0) {
        GTEST_SKIP() << "no second loopback address here";
    } else {
        ::close(fd);
    }
    std::string body = "{";
    while (body.size() < 26 * 1024 * 1024 - 40) body += R"("\n":0,)";
    body += R"("client":"late"})";
    const std::string ask = post_head(body.size()) + body;
    body = std::string();
    constexpr int kBodies = 2;  // the most an address may hold at once
    std::vector<std::string> replies(kBodies);
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kBodies; ++i) {
        senders.emplace_back([&, i] {
            const int fd = connect_from("127.0.0.2", port_);
            if (fd >= 0) {
                for (size_t off = 0; off < ask.size();) {
                    const ssize_t n = ::send(fd, ask.data() + off, ask.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += static_cast<size_t>(n);
                }
                replies[i] = read_reply(fd);
                ::close(fd);
            }
            ++done;
        });
    }
    // The page's address asks again and again while the bodies arrive and are looked at; each ask
    // is answered (the round trip's own guard only ends a hang).
    int asked = 0;
    while (done.load() < kBodies) {
        EXPECT_TRUE(answered()) << "ask " << asked;
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : senders) t.join();
    for (const std::string& reply : replies) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 300);
        EXPECT_NE(reply.find("Request body holds too many JSON values"), std::string::npos) << reply.substr(0, 300);
    }
    expect_back_at_rest();
}

// Three of the largest request bodies from 127.0.0.1 at once, waiting behind a busy worker: two
// are taken and answered; the third, past the address's part, is read to its end and dropped,
// and its client, which sent all of it, hears that the service is busy rather than a reset.
TEST_F(ServerUnderAttack, TwoLargestUploadsFromOneAddressAreTakenAndAThirdHearsBusy) {
    ServerLimits limits;
    limits.workers = 1;
    ASSERT_NO_FATAL_FAILURE(start_at_rest(limits));
    SilentTeacher teacher;
    int hold = -1;
    ASSERT_NO_FATAL_FAILURE(hold_worker(teacher, hold));
    const std::string start = R"({"db":":memory:","sql":"SELECT 1 AS one","pad":")", end = R"("})";
    const std::string body = start + std::string(kMaxRequestBodyBytes - start.size() - end.size(), 'x') + end;
    const std::string request = post_head(body.size()) + body;
    std::vector<std::string> replies(3);
    std::vector<bool> sent_whole(3, false);
    std::vector<std::thread> uploads;
    for (size_t i = 0; i < replies.size(); ++i) {
        uploads.emplace_back([&, i] {
            const int fd = connect_from("127.0.0.1", port_);
            if (fd < 0) return;
            size_t off = 0;
            while (off < request.size()) {
                const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            sent_whole[i] = off == request.size();
            // Handled one after another by the one worker: the last waits for the others.
            replies[i] = read_reply(fd, 65536, 600);
            ::close(fd);
        });
    }
    EXPECT_TRUE(wait_for_stats([](const ServerStats& s) { return s.queued == 2 && s.refused == 1; }));
    teacher.release();
    for (std::thread& t : uploads) t.join();
    size_t answered = 0, refused = 0;
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_TRUE(sent_whole[i]) << i;
        answered += answered_one(replies[i]);
        refused += busy_answer(replies[i]);
    }
    EXPECT_EQ(answered, 2u);
    EXPECT_EQ(refused, 1u);
    ::close(hold);
    expect_back_at_rest();
}

// Heads paused inside the deadline are answered once they end, and the server sleeps while they
// wait: peeked bytes that stay in the socket do not wake it again and again.
TEST_F(ServerUnderAttack, PausedHeadsAreAnsweredAndNothingSpinsMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(start_at_rest(ServerLimits()));
    const std::string first = "GET /api/training/capabilities HTTP/1.1\r\nHost: " + host_ + "\r\n";
    const std::string rest = "Connection: close\r\n\r\n";
    const std::vector<int> paused = connect_many(32, 4, first);
    if (paused.empty()) GTEST_SKIP() << "no second loopback address here";
    ASSERT_EQ(paused.size(), 32u);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto paused_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(answered());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the pause the attack is made of
    ::getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // A loop that spun on the waiting heads would burn the whole pause.
    EXPECT_LT(cpu(after) - cpu(before), (std::chrono::steady_clock::now() - paused_at) / 2);
    for (int fd : paused) {
        (void)::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        timeval tv{30, 0};  // only a guard against a hang
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string reply;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
        ::close(fd);
    }
    expect_back_at_rest();
}

// Standard error a pipe that nobody drains: the request log drops what does not fit and
// counts it, and requests are answered all the same.
TEST_F(ServerLimitsTest, AFullLogPipeDoesNotHoldUpAnswers) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ServiceOptions o;
    o.data_dir = tmp_.file("data");
    o.ollama_tags_url = "http://127.0.0.1:9/api/tags";
    auto service = TrainerService::open(o);
    ASSERT_TRUE(service.ok());
    auto server = HttpServer::start(**service, 0, true);
    ASSERT_TRUE(server.ok());
    const uint16_t port = (*server)->port();
    const std::string ask = "GET /api/training/capabilities HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    int answered = 0;
    for (int i = 0; i < 300; ++i) answered += round_trip(port, ask).rfind("HTTP/1.1 200", 0) == 0;
    const uint64_t dropped = (*server)->dropped_log_lines();
    server->reset();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(answered, 300);
    EXPECT_GT(dropped, 0u);
}

TEST(TrainerProcess, StopsAfterItsGraceOnSigtermWhileAStatementRuns) {
    platform::TempDir tmp;
    const uint16_t port = free_port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string port_text = std::to_string(port), data = tmp.file("data");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 2);
        ::execl(QUORVEL_TRAINER_BINARY, "quorvel-trainer", "--port", port_text.c_str(), "--data-dir", data.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    bool reaped = false;
    auto reap = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (!reaped && std::chrono::steady_clock::now() < deadline) {
            reaped = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reaped;
    };
    // Whatever fails below, the service does not outlive the test.
    struct Reaper {
        std::function<void()> stop;
        ~Reaper() { stop(); }
    } reaper{[&] {
        if (!reaped && ::kill(pid, SIGKILL) == 0) reap(std::chrono::milliseconds(5000));
    }};
    auto ok = [&](const std::string& sql) {
        return round_trip(port, sql_request(host, "keep.quorv", sql)).rfind("HTTP/1.1 200", 0) == 0;
    };
    // A loaded machine may take a while to start a sanitized binary; the wait only bounds a hang.
    bool up = false;
    const auto up_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!up && std::chrono::steady_clock::now() < up_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up = ok("CREATE TABLE k (v TEXT)");
    }
    ASSERT_TRUE(up);
    ASSERT_TRUE(ok("INSERT INTO k (v) VALUES ('tetap')"));

    // A request that runs until the test lets it go, whatever the build: it waits on a teacher
    // that never answers (the service gives it ten seconds), and it has reached it.
    SilentTeacher teacher;
    ASSERT_TRUE(teacher.ok());
    const int busy = connect_from("127.0.0.1", port);
    ASSERT_GE(busy, 0);
    const std::string slow = teacher.ask(host);
    ASSERT_EQ(::send(busy, slow.data(), slow.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slow.size()));
    ASSERT_TRUE(teacher.called_within(std::chrono::seconds(30)));
    ASSERT_FALSE(closed_within(busy, std::chrono::milliseconds(10)));  // still running, no answer yet

    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const bool exited = reap(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    ::close(busy);
    EXPECT_TRUE(exited);
    // It ended after its short grace, not when the statement did: the service gives the silent
    // teacher ten seconds. (The grace itself is 1.5 s; a busy machine adds to it, so no finer
    // figure is asserted.)
    EXPECT_LT(took, std::chrono::seconds(10));

    // What was committed is there after the stop.
    auto db = Database::open(data + "/databases/keep.quorv");
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto rows = db->query("SELECT v FROM k");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].values[0].text_value(), "tetap");
}

TEST_F(Server, ATakenPortFailsWithItsReason) {
    auto second = HttpServer::start(*service_, port_, false);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("127.0.0.1:" + std::to_string(port_)), std::string::npos);
    EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace quorvel::trainer
