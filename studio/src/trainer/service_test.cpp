/*
 * Exercises TrainerService through handle(), check_head, refusal and the ClientRegistry hooks with
 * no HTTP server in between: each test builds HttpRequest values directly and reads the status,
 * headers and body that come back. The Service fixture opens a service over an empty temporary
 * data directory, and reopen() replaces it, which stands for a restart. ServiceTransactions swaps
 * in a clock the test moves by hand and a statement_started hook that can pause a statement while
 * it holds its database, so idle expiry and a release during a statement happen at exact moments.
 * FakeTeacher is a loopback libmicrohttpd server that plays both the teacher API and the model
 * runner's tag list, and records every request it receives. Training tests upload a dataset, start
 * a run, poll or call wait_for_run, then check the bundle, inference and that secrets reach no
 * answer or stored file.
 */
#include "service.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands.h"
#include "database/database.h"
#include "platform/temp_dir.h"
#include "statement_routes_testutil.h"
#include "traits/json.h"

namespace quorvel::trainer {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, not an
// error, so a comparison against it fails instead of throwing.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The Host names the port the fixture opens with (3020), so the head check lets the request
// through. There is no Origin, so answers carry no CORS headers unless a test adds one.
HttpRequest get(std::string path) {
    HttpRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.headers["host"] = "127.0.0.1:3020";
    return r;
}

// Builds on get() so the same Host is kept. application/json is the content type the head check
// takes for the JSON routes; the raw-dataset tests replace it with application/octet-stream.
HttpRequest post(std::string path, std::string body) {
    HttpRequest r = get(std::move(path));
    r.method = "POST";
    r.headers["content-type"] = "application/json";
    r.body = std::move(body);
    return r;
}

// When the body does not parse, the raw body is reported as a test failure and a null json comes
// back, so later comparisons fail quietly instead of throwing from a bad access.
nlohmann::json body_of(const HttpResponse& r) {
    auto j = parse_json(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : nlohmann::json();
}

// A loopback stand-in for an OpenAI-compatible endpoint: answers every request with the
// configured status, headers and body after an optional delay, and keeps what it was sent.
class FakeTeacher {
public:
    // One thread per connection plus the internal polling thread, so a delayed reply holds up only
    // its own connection. The bind address has port 0, so the system picks a free port, which is
    // read back from the running daemon on the next line.
    FakeTeacher() {
        daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
                                   &FakeTeacher::on_request, this, MHD_OPTION_SOCK_ADDR, loopback(),
                                   MHD_OPTION_NOTIFY_COMPLETED, &FakeTeacher::on_done, nullptr, MHD_OPTION_END);
        // The bound port. url() is built from it, and so is the runner's tag URL in
        // SystemSpecsProbesTheRunnerUnlessTheCallerSaysNot.
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    // The daemon is stopped in the destructor body, before the mutex and reply fields that its
    // callbacks read are destroyed.
    ~FakeTeacher() { MHD_stop_daemon(daemon_); }

    // The service appends the chat path to this base (requests arrive as /v1/chat/completions).
    // Dropping the last three characters, "/v1", gives the server root, which the runner-probe
    // test uses for /api/tags.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Sets the answer for every later request, under the mutex because the daemon's threads read
    // these fields. A non-empty location adds a Location header (the redirect case), and delay_ms
    // makes the reply sleep first (the timeout and slow-run cases).
    void reply(int status, std::string body, std::string location = {}, int delay_ms = 0) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        location_ = std::move(location);
        delay_ms_ = delay_ms;
    }
    // One recorded request: its path, its Authorization header, its whole body, and every header
    // as "name: value" lines.
    struct Seen {
        std::string url, authorization, body, all_headers;
    };
    // Returns a copy taken under the mutex, so a test can inspect it while other requests keep
    // arriving.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    static sockaddr* loopback() {
        static sockaddr_in addr = [] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        }();
        return reinterpret_cast<sockaddr*>(&addr);
    }
    // Receives each header from MHD_get_connection_values, with cls pointing at the Seen's
    // all_headers string. A header with no value is written as empty instead of passing a null
    // pointer to std::string.
    static MHD_Result on_header(void* cls, MHD_ValueKind, const char* k, const char* v) {
        *static_cast<std::string*>(cls) += std::string(k) + ": " + (v ? v : "") + "\n";
        return MHD_YES;
    }
    // libmicrohttpd calls this several times for one request: first with *state null once the
    // headers are in, then once for each body chunk with *size above zero, then with *size zero
    // once the body is complete. Only that last call records the request and queues a reply.
    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char*, const char*,
                                 const char* data, size_t* size, void** state) {
        auto* self = static_cast<FakeTeacher*>(cls);
        // The first call reads no body. It allocates the buffer that *state carries through the
        // later calls; on_done frees it.
        if (*state == nullptr) {
            *state = new std::string();
            return MHD_YES;
        }
        auto* body = static_cast<std::string*>(*state);
        // Setting *size to 0 tells libmicrohttpd the chunk was consumed; otherwise it would pass
        // the same bytes again.
        if (*size > 0) {
            body->append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        // The request is recorded before the reply settings are read, so seen() already lists it
        // while a delayed reply is still sleeping.
        Seen s;
        s.url = url;
        const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
        s.authorization = auth ? auth : "";
        s.body = *body;
        MHD_get_connection_values(c, MHD_HEADER_KIND, &FakeTeacher::on_header, &s.all_headers);
        // The reply settings are copied out under the lock, and the lock is released before the
        // sleep, so reply() and seen() from the test thread are not blocked by a slow answer.
        int status, delay;
        std::string reply, location;
        {
            std::lock_guard lock(self->mutex_);
            self->seen_.push_back(s);
            status = self->status_;
            reply = self->body_;
            location = self->location_;
            delay = self->delay_ms_;
        }
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // MHD_RESPMEM_MUST_COPY because `reply` is a local that ends with this function, before
        // the daemon has sent it.
        MHD_Response* r = MHD_create_response_from_buffer(reply.size(), reply.data(), MHD_RESPMEM_MUST_COPY);
        if (!location.empty()) MHD_add_response_header(r, "Location", location.c_str());
        // The queued response keeps its own reference, so dropping this one on the next line
        // leaves the reply intact.
        MHD_Result q = MHD_queue_response(c, static_cast<unsigned>(status), r);
        MHD_destroy_response(r);
        return q;
    }
    // Called however the request ended. It deletes the body buffer from the first call; deleting
    // null is harmless if the request ended before that call.
    static void on_done(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<std::string*>(*state);
    }

    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    // The default answer has the shape of a chat completion with one choice;
    // TeacherTestReportsLatencyAndEveryFailureAsError expects the model name "teacher-1" to be
    // echoed back from it.
    std::string body_ = R"({"model":"teacher-1","choices":[{"message":{"role":"assistant","content":"Jawapan guru."}}]})";
    std::string location_;
    int delay_ms_ = 0;
    std::vector<Seen> seen_;
};

class Service : public ::testing::Test {
protected:
    // tmp_ is a fresh TempDir for each test, so every test starts from an empty data directory.
    void SetUp() override { reopen(); }

    // The runner's list by default on the discard port, where nothing listens.
    void reopen(std::string ollama_tags_url = "http://127.0.0.1:9/api/tags") {
        // The old service is destroyed first, so its databases and its run are closed before a new
        // service opens the same directory. teacher_timeout_ms is 1500: longer than the 800 ms
        // slow teacher, so that run completes, and shorter than the 2500 ms delay case, so that
        // case times out.
        service_.reset();
        ServiceOptions o;
        o.data_dir = data_dir();
        o.port = 3020;
        o.ollama_tags_url = std::move(ollama_tags_url);
        o.teacher_timeout_ms = 1500;
        auto opened = TrainerService::open(o);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        service_ = std::move(opened).value();
    }
    // The data directory is a folder inside the temporary directory. Files the tests make beside
    // it (outside.quorv, other.quorv, bundle.zip) are in tmp_ but outside it, which lets a test
    // tell writes inside the data folder from writes beyond it.
    std::string data_dir() const { return tmp_.file("data"); }

    // No declared length is passed, so only what handle itself checks can refuse the body.
    HttpResponse call(const HttpRequest& r) { return service_->handle(r); }

    // Every file under the data directory, with its contents.
    std::string all_stored_bytes() const {
        // Walks the whole temporary directory, not only the data folder, and joins each file's
        // path with its contents, so one search for a secret covers the names and the bytes of
        // everything written.
        std::string out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
            if (e.is_regular_file()) out += e.path().string() + "\n" + read_all(e.path().string());
        return out;
    }
    std::vector<std::string> stored_paths() const {
        // Directories are included, and the list is sorted so two snapshots can be compared with
        // std::find.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    nlohmann::json upload(const std::string& file, const std::string& content, bool allow_missing = false) {
        // The JSON form of the dataset endpoint. A null source means the dataset came from no
        // export. EXPECT rather than ASSERT, so the caller still gets the parsed body when the
        // status is wrong.
        nlohmann::json req = {{"fileName", file}, {"content", content}, {"source", nullptr},
                              {"systemInstruction", "Jawab."}, {"allowMissingOutput", allow_missing}};
        HttpResponse r = call(post("/api/training/dataset", req.dump()));
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r);
    }

    nlohmann::json start_request(const nlohmann::json& profile) {
        // A start body that passes every check for the given profile: a name with surrounding
        // spaces (the run test expects the card's name trimmed to "FAQ Model"), the offline base
        // model, settings inside their ranges (epochs 8, batch 4, learning rate 0.01 at the top of
        // its range, maxLength 128 at the bottom), and the teacher off. hfToken holds a marker
        // that the run test later searches for in the bundle and in every stored file.
        return {{"modelName", " FAQ Model "}, {"baseModel", "quorvel/ngram-base"},
                {"baseModelPath", "quorvel/ngram-base"}, {"hfToken", "hf_MARKER_TOKEN_123"},
                {"systemInstruction", "Jawab dengan tepat."}, {"datasetPath", profile["path"]},
                {"datasetProfile", {{"name", profile["name"]}, {"rows", profile["rows"]}, {"bytes", profile["bytes"]},
                                    {"sha256", profile["sha256"]}, {"source", nullptr}}},
                {"epochs", 8}, {"batchSize", 4}, {"learningRate", 0.01}, {"maxLength", 128},
                {"teacher", {{"enabled", false}, {"baseUrl", ""}, {"model", ""}, {"apiKey", ""},
                             {"maxSamples", 20}, {"reviewExisting", false}, {"consent", false}}}};
    }

    platform::TempDir tmp_;
    std::unique_ptr<TrainerService> service_;
};

TEST_F(Service, HeadRefusalsCarryExactStatusAndBodyAndNoWildcard) {
    struct Case {
        const char* what;
        std::string method, path, host, origin, content_type;
        int status;
        const char* body;
    };
    // The cases fix the order of the head checks. Host comes first: missing, a foreign name,
    // another port, and even an asset path. Then Origin, where "null" and another scheme or port
    // count as foreign. Then the content type, where a charset parameter on application/json still
    // passes. Then routing: 404 for an unknown path or for an asset when no assets callback is
    // set, and 405 for a known path with the wrong method.
    const Case cases[] = {
        {"no host", "GET", "/api/training/capabilities", "", "", "", 403, R"({"error":"Host not allowed"})"},
        {"foreign host", "GET", "/api/training/capabilities", "evil.example:3020", "", "", 403, R"({"error":"Host not allowed"})"},
        {"other port", "POST", "/api/training/dataset", "127.0.0.1:3021", "", "application/json", 403, R"({"error":"Host not allowed"})"},
        {"asset, foreign host", "GET", "/index.html", "localhost", "", "", 403, R"({"error":"Host not allowed"})"},
        {"foreign origin GET", "GET", "/api/training/status", "localhost:3020", "http://evil.example", "", 403, R"({"error":"Origin not allowed"})"},
        {"foreign origin POST", "POST", "/api/quorvel/query", "127.0.0.1:3020", "null", "application/json", 403, R"({"error":"Origin not allowed"})"},
        {"foreign origin tables", "GET", "/api/quorvel/tables", "127.0.0.1:3020", "http://evil.example", "", 403, R"({"error":"Origin not allowed"})"},
        {"tables, foreign host", "GET", "/api/quorvel/tables", "evil.example:3020", "", "", 403, R"({"error":"Host not allowed"})"},
        {"foreign origin asset", "GET", "/", "127.0.0.1:3020", "http://127.0.0.1:3021", "", 403, R"({"error":"Origin not allowed"})"},
        {"foreign origin preflight", "OPTIONS", "/api/training/start", "127.0.0.1:3020", "https://127.0.0.1:3020", "", 403, R"({"error":"Origin not allowed"})"},
        {"text body", "POST", "/api/training/start", "127.0.0.1:3020", "", "text/plain", 415, R"({"error":"Content-Type must be application/json"})"},
        {"no type", "POST", "/api/quorvel/query", "127.0.0.1:3020", "quorvel://app", "", 415, R"({"error":"Content-Type must be application/json"})"},
        {"form", "POST", "/api/training/dataset", "localhost:3020", "", "application/x-www-form-urlencoded", 415, R"({"error":"Content-Type must be application/json"})"},
        {"download", "POST", "/api/training/model/download", "localhost:3020", "", "application/json; charset=utf-8", 501, R"({"error":"Model downloads are not available: this trainer runs offline"})"},
        {"unknown api", "GET", "/api/nothing", "localhost:3020", "", "", 404, R"({"error":"Not found"})"},
        {"asset without table", "GET", "/index.html", "localhost:3020", "", "", 404, R"({"error":"Not found"})"},
        {"wrong method", "GET", "/api/training/start", "localhost:3020", "", "", 405, R"({"error":"Method not allowed"})"},
        {"tables by POST", "POST", "/api/quorvel/tables", "localhost:3020", "", "application/json", 405, R"({"error":"Method not allowed"})"},
    };
    for (const Case& c : cases) {
        HttpRequest r;
        r.method = c.method;
        r.path = c.path;
        if (!c.host.empty()) r.headers["host"] = c.host;
        if (!c.origin.empty()) r.headers["origin"] = c.origin;
        if (!c.content_type.empty()) r.headers["content-type"] = c.content_type;
        // Every case carries a valid dataset body, so a refusal that let its request through would
        // store a dataset; the emptiness check on datasets/ after the loop catches that.
        r.body = R"({"fileName":"a.jsonl","content":"{\"instruction\":\"a\",\"output\":\"b\"}"})";
        HttpResponse resp = call(r);
        EXPECT_EQ(resp.status, c.status) << c.what;
        EXPECT_EQ(resp.body, c.body) << c.what;
        // No header of any answer, refused or not, uses the "*" wildcard, and a 403 carries no
        // Access-Control-Allow-Origin at all.
        for (const auto& [name, value] : resp.headers) EXPECT_NE(value, "*") << c.what << " " << name;
        if (resp.status == 403) {
            EXPECT_EQ(resp.header("Access-Control-Allow-Origin"), nullptr) << c.what;
        }
    }
    // Nothing was stored by any refused request.
    EXPECT_TRUE(fs::is_empty(data_dir() + "/datasets"));
}

TEST_F(Service, NewDataDirectoryIsPrivateWithItsFolders) {
    // Masking with fs::perms::all and comparing with owner_all checks the 0700 mode exactly: no
    // group or other bits, and no special bits.
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* sub : {"databases", "datasets", "models"}) EXPECT_TRUE(fs::is_directory(data_dir() + "/" + sub)) << sub;
}

TEST_F(Service, DamagedStoredDatasetRecordDoesNotStopTheService) {
    // A record under a valid dataset-id file name whose fields have the wrong types (rows as text,
    // bytes negative, missingOutputs an array). open() still succeeds with it in place.
    std::ofstream(data_dir() + "/datasets/ds_" + std::string(32, 'a') + ".json")
        << R"({"name":"x","rows":"7","bytes":-1,"missingOutputs":[1]})";
    reopen();
    EXPECT_TRUE(service_ != nullptr);
}

TEST_F(Service, OwnOriginsGetCorsAndPreflightsForGetAndPost) {
    for (const char* origin : {"http://127.0.0.1:3020", "http://localhost:3020", "quorvel://app"}) {
        HttpRequest pre = get("/api/training/start");
        pre.method = "OPTIONS";
        pre.headers["origin"] = origin;
        pre.headers["access-control-request-method"] = "POST";
        pre.headers["access-control-request-headers"] = "content-type";
        HttpResponse r = call(pre);
        EXPECT_EQ(r.status, 204);
        ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(*r.header("Vary"), "Origin");
        EXPECT_EQ(*r.header("Access-Control-Allow-Methods"), "GET, POST");
        EXPECT_EQ(*r.header("Access-Control-Allow-Headers"), "Content-Type, X-Quorvel-Client");

        HttpRequest g = get("/api/training/capabilities");
        g.headers["origin"] = origin;
        r = call(g);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(*r.header("Access-Control-Expose-Headers"), "X-Row-Count, Retry-After, X-Quorvel-Client, X-Quorvel-Idle-Seconds");
    }
    // Without an Origin no CORS header is added. The capabilities body is fixed, and its
    // maxUploadMb of 25 is kMaxUploadMb.
    HttpResponse plain = call(get("/api/training/capabilities"));
    EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(plain.body,
              R"({"ready":true,"engine":"quorvel-cpu-ngram","python":null,"dependencies":{"trainer":true,"huggingface_hub":false},"optionalDependencies":{"bitsandbytes":false},"cudaAvailable":false,"maxUploadMb":25})");
    EXPECT_EQ(call(get("/api/training/models/local")).body,
              R"({"models":[{"modelId":"quorvel/ngram-base","available":true,"bytes":0,"localPath":"quorvel/ngram-base"}]})");
    EXPECT_EQ(body_of(call(get("/api/training/model/status")))["status"], "idle");
    // The runner URL points at the discard port, where nothing answers, so the probe reports no
    // runner.
    auto specs = body_of(call(get("/api/system-specs")));
    EXPECT_GT(specs["totalRamGb"].get<double>(), 0);
    EXPECT_GE(specs["cpuCores"].get<int>(), 1);
    EXPECT_EQ(specs["isOllamaRunning"], false);
}

TEST_F(Service, SystemSpecsProbesTheRunnerUnlessTheCallerSaysNot) {
    FakeTeacher runner;
    runner.reply(200, R"({"models":[{"name":"llama3.2:1b"}]})");
    std::string base = runner.url();
    // url() ends in "/v1". Taking three characters off gives the fake's root, so the runner's tag
    // list is fetched from the same fake.
    reopen(base.substr(0, base.size() - 3) + "/api/tags");

    EXPECT_EQ(body_of(call(get("/api/system-specs")))["isOllamaRunning"], true);
    ASSERT_EQ(runner.seen().size(), 1u);
    EXPECT_EQ(runner.seen()[0].url, "/api/tags");

    // runner=0 (the page while it generates nothing): the figures, and no connection to the runner.
    HttpRequest quiet = get("/api/system-specs");
    // runner=0 skips the probe: the fake's count stays at 1. Any other value probes again,
    // bringing it to 2.
    quiet.query["runner"] = "0";
    auto specs = body_of(call(quiet));
    EXPECT_EQ(specs["isOllamaRunning"], false);
    EXPECT_GE(specs["cpuCores"].get<int>(), 1);
    EXPECT_GT(specs["totalRamGb"].get<double>(), 0);
    EXPECT_EQ(runner.seen().size(), 1u);

    // Any other value asks as before.
    quiet.query["runner"] = "1";
    EXPECT_EQ(body_of(call(quiet))["isOllamaRunning"], true);
    EXPECT_EQ(runner.seen().size(), 2u);
}

// The server runs one request per database at a time by the name database_of reads, and lets the
// quick routes go beside statements: a wrong name would put two statements on one database in
// two workers, or a request that opens a database in the lane kept for quick answers.
TEST(ServiceRouting, DatabaseOfAndQuickRoutesReadWhatTheHandlersRead) {
    // A name counts only when it is the string value of a top-level "db" member. A "db" inside the
    // sql text, inside a nested object or inside an array does not count; a non-string value, an
    // invalid name or a body that is not JSON gives "". A body cut short after the name still
    // gives it, because only the start of the body is read.
    const std::pair<std::string, std::string> bodies[] = {
        {R"({"db":"shop.quorv","sql":"SELECT 1"})", "shop.quorv"},
        {R"({"sql":"SELECT '\"db\":\"x.quorv\"'","db":"shop.quorv"})", "shop.quorv"},
        {R"({"sql":{"db":"inner.quorv"},"db":":memory:"})", ":memory:"},
        {R"({"opts":["db","x.quorv"],"db":"a.quorv"})", "a.quorv"},
        {R"({"db":["shop.quorv"]})", ""},
        {R"({"db":"../etc/passwd"})", ""},
        {R"({"db":"shop.quorv")", "shop.quorv"},  // cut short after the name: the handler refuses it anyway
        {R"(not json)", ""},
        {"", ""},
    };
    for (const auto& [body, name] : bodies) EXPECT_EQ(TrainerService::database_of(post("/api/quorvel/query", body)), name) << body;
    // Read no further than the handler would: past its values, the body names no database.
    const auto after_values = [](size_t values) {
        std::string body = "{";
        for (size_t i = 1; i < values; ++i) body += R"("\n":0,)";
        return body + R"("db":"shop.quorv"})";
    };
    EXPECT_EQ(TrainerService::database_of(post("/api/quorvel/query", after_values(4095))), "shop.quorv");
    EXPECT_EQ(TrainerService::database_of(post("/api/quorvel/query", after_values(4096))), "");
    // The catalog route takes its name from the query string; a name with a slash gives "". The
    // dataset route works on no database, whatever its body says.
    HttpRequest tables = get("/api/quorvel/tables");
    tables.query["db"] = "shop.quorv";
    EXPECT_EQ(TrainerService::database_of(tables), "shop.quorv");
    tables.query["db"] = "a/b.quorv";
    EXPECT_EQ(TrainerService::database_of(tables), "");
    EXPECT_EQ(TrainerService::database_of(post("/api/training/dataset", R"({"db":"shop.quorv"})")), "");

    using Kind = TrainerService::RouteKind;
    // Tables, the artifact and queries open databases or stored files, so they are Work. A POST to
    // the status path is not the instant GET route, so it is Work too. system-specs may probe the
    // runner, so it is Quick. The GET status, the trained list, an asset and an unknown path are
    // Instant.
    EXPECT_EQ(TrainerService::route_kind(tables), Kind::Work);
    EXPECT_EQ(TrainerService::route_kind(get("/api/training/artifact")), Kind::Work);
    EXPECT_EQ(TrainerService::route_kind(post("/api/quorvel/query", "{}")), Kind::Work);
    EXPECT_EQ(TrainerService::route_kind(post("/api/training/status", "{}")), Kind::Work);
    EXPECT_EQ(TrainerService::route_kind(get("/api/system-specs")), Kind::Quick);
    for (const char* path : {"/api/training/status", "/api/training/models/trained", "/", "/nope"})
        EXPECT_EQ(TrainerService::route_kind(get(path)), Kind::Instant) << path;
}

// A request refused for want of room keeps the head's own refusals and the page's CORS.
TEST_F(Service, BusyRefusalsCarryRetryAfterAndCors) {
    // The head is allowed, so the busy refusal carries Retry-After and the app origin's CORS. With
    // a foreign origin the head's own 403 wins: no Retry-After and no CORS header.
    HttpRequest head = post("/api/quorvel/query", "");
    head.headers["origin"] = "quorvel://app";
    HttpResponse busy = service_->refusal(head, 503, "busy", 1);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"busy"})");
    ASSERT_NE(busy.header("Retry-After"), nullptr);
    EXPECT_EQ(*busy.header("Retry-After"), "1");
    ASSERT_NE(busy.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*busy.header("Access-Control-Allow-Origin"), "quorvel://app");
    head.headers["origin"] = "http://evil.example";
    HttpResponse foreign = service_->refusal(head, 503, "busy", 1);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(foreign.header("Retry-After"), nullptr);
}

TEST_F(Service, BodySizeLimitHoldsAtItsBoundary) {
    // kMaxRequestBodyBytes is 27262976, which is 26 × 1048576. A declared length at the limit
    // passes and one byte more gives 413. handle refuses on the declared length alone, even though
    // the body here is empty.
    HttpRequest r = post("/api/training/status", "");
    EXPECT_FALSE(service_->check_head(r, kMaxRequestBodyBytes).has_value());
    auto refusal = service_->check_head(r, kMaxRequestBodyBytes + 1);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, 413);
    EXPECT_EQ(refusal->body, R"({"error":"Request body too large"})");
    EXPECT_EQ(service_->handle(r, kMaxRequestBodyBytes + 1).status, 413);
}

TEST_F(Service, DatabaseNamesThatCouldBePathsAreRefused) {
    // outside.quorv sits in the temporary directory beside the data folder. Its full path is one
    // of the bad names, and the last check confirms no file was made there.
    const std::string outside = tmp_.file("outside.quorv");
    // Refused: no ".quorv" ending or an upper-case one, nothing before the ending, a leading dot
    // or hyphen, any path separator or parent step, an absolute path, a NUL (the explicit length
    // of 9 keeps it in the string), percent sequences taken literally, a space, a non-ASCII name,
    // and 123 characters plus the ending.
    const std::string bad[] = {
        "", "a.db", "a.quorv.bak", ".quorv", ".hidden.quorv", "../x.quorv", "..", "sub/x.quorv", "sub\\x.quorv",
        outside, "/x.quorv", std::string("a\0b.quorv", 9), "a%00.quorv", "a%2Fb.quorv", "-x.quorv", "a b.quorv",
        std::string(123, 'n') + ".quorv", "x.QUORV", "\xc3\xa9.quorv",
    };
    for (const std::string& name : bad) {
        nlohmann::json req = {{"db", name}, {"sql", "CREATE TABLE t (a INTEGER)"}};
        HttpResponse r = call(post("/api/quorvel/query", req.dump()));
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.body, R"({"error":"Invalid database name"})") << name;
        // The catalog endpoint takes the same names (decoded from its query string).
        HttpRequest tables = get("/api/quorvel/tables");
        // The same bad names reach the catalog route through its query value.
        tables.query["db"] = name;
        r = call(tables);
        EXPECT_EQ(r.status, 400) << name;
        // A NUL in any query value is refused with the head, before the name is looked at.
        EXPECT_EQ(r.body, name.find('\0') == std::string::npos ? R"({"error":"Invalid database name"})"
                                                               : R"({"error":"A query value holds a NUL"})")
            << name;
    }
    // A number for db is refused like a bad name. A tables request with no db query value at all
    // gets the invalid-name answer.
    EXPECT_EQ(call(post("/api/quorvel/query", R"({"db":5,"sql":"SELECT 1"})")).status, 400);
    EXPECT_EQ(call(get("/api/quorvel/tables")).body, R"({"error":"Invalid database name"})");
    const auto before = stored_paths();
    // Accepted: 122 characters plus ".quorv" (128 in all, one fewer than the refused 129), a
    // doubled dot inside the name, and underscore, hyphen and dot in the stem.
    const std::string good[] = {std::string(122, 'n') + ".quorv", "a..quorv", "_x-1.2.quorv"};
    for (const std::string& name : good) {
        nlohmann::json req = {{"db", name}, {"sql", "CREATE TABLE t (a INTEGER)"}};
        HttpResponse r = call(post("/api/quorvel/query", req.dump()));
        EXPECT_EQ(r.status, 200) << name << r.body;
        EXPECT_TRUE(fs::exists(data_dir() + "/databases/" + name)) << name;
    }
    // Only files inside the databases folder appeared.
    for (const auto& p : stored_paths()) {
        if (std::find(before.begin(), before.end(), p) == before.end()) {
            EXPECT_EQ(p.rfind(data_dir() + "/databases/", 0), 0u) << p;
        }
    }
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(Service, SqlIsRoutedAsExecuteSqlRoutesItAndRowsAreObjects) {
    // Every statement goes to ":memory:", one database kept for the service's life, so each case
    // sees the table made by the cases before it.
    auto q = [&](const std::string& sql) {
        nlohmann::json req = {{"db", ":memory:"}, {"sql", sql}};
        return call(post("/api/quorvel/query", req.dump()));
    };
    struct Case {
        std::string sql;
        int status;
        std::string body;
    };
    // The cases show the rules of the answers. Leading whitespace and a lower-case keyword still
    // route as a query, and a WITH routes as a query. A column name repeated in a row gets ":2"
    // and ":3". A query with no rows answers "rows":[]. Statements that write answer "execute"
    // with the engine's affected-row count (1 for the CREATE).
    const Case cases[] = {
        {"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)", 200, R"({"type":"execute","affectedRows":1})"},
        {"INSERT INTO t (id, name, score) VALUES (1, 'a', 1.5), (2, NULL, 2.0)", 200, R"({"type":"execute","affectedRows":2})"},
        {"  \n select id, name, score FROM t ORDER BY id", 200,
         R"({"type":"query","rows":[{"id":1,"name":"a","score":1.5},{"id":2,"name":null,"score":2.0}]})"},
        {"SELECT name, name, name FROM t WHERE id = 1", 200, R"({"type":"query","rows":[{"name":"a","name:2":"a","name:3":"a"}]})"},
        {"WITH c AS (SELECT id FROM t) SELECT id FROM c ORDER BY id", 200, R"({"type":"query","rows":[{"id":1},{"id":2}]})"},
        {"UPDATE t SET score = 3.0 WHERE id > 0", 200, R"({"type":"execute","affectedRows":2})"},
        {"SELECT id FROM t WHERE id > 5", 200, R"({"type":"query","rows":[]})"},
        {"DELETE FROM t WHERE id = 2", 200, R"({"type":"execute","affectedRows":1})"},
    };
    for (const Case& c : cases) {
        HttpResponse r = q(c.sql);
        EXPECT_EQ(r.status, c.status) << c.sql;
        EXPECT_EQ(r.body, c.body) << c.sql;
        // A query's answer gives its row count ahead of its rows; other answers give none.
        const std::string* count = r.header("X-Row-Count");
        // Only bodies of type "query" carry X-Row-Count, and its value is the number of rows in
        // that body.
        if (c.body.rfind(R"({"type":"query")", 0) == 0) {
            ASSERT_NE(count, nullptr) << c.sql;
            EXPECT_EQ(*count, std::to_string(body_of(r)["rows"].size())) << c.sql;
        } else {
            EXPECT_EQ(count, nullptr) << c.sql;
        }
    }
    // Engine failures keep the engine's own text, under 422, on either path.
    auto reference = Database::open_in_memory();
    ASSERT_TRUE(reference.ok());
    for (const std::string sql : {"SELECT * FROM missing", "INSERT INTO missing VALUES (1)", "SELEC 1", "GRAPH INSERT NODE"}) {
        HttpResponse r = q(sql);
        EXPECT_EQ(r.status, 422) << sql;
        auto expected = studio::classify_statement(sql) == studio::StatementRoute::Query
                            ? reference->query(sql).error().message()
                            : reference->execute(sql).error().message();
        EXPECT_EQ(body_of(r)["error"], expected) << sql;
    }
    // The in-memory database lives as long as the service.
    EXPECT_EQ(q("SELECT id FROM t").body, R"({"type":"query","rows":[{"id":1}]})");
}

// The side panel lists what the query endpoint's database holds, in the desktop's list_tables
// form, without making a database by looking.
TEST_F(Service, TablesEndpointAnswersTheCatalogOfTheQueryDatabase) {
    // The catalog is read with an own-origin header, so these answers also check that the tables
    // route adds CORS.
    auto q = [&](const std::string& db, const std::string& sql) {
        return call(post("/api/quorvel/query", nlohmann::json{{"db", db}, {"sql", sql}}.dump()));
    };
    auto tables = [&](const std::string& db) {
        HttpRequest r = get("/api/quorvel/tables");
        r.query["db"] = db;
        r.headers["origin"] = "http://127.0.0.1:3020";
        return call(r);
    };
    // Before any statement, both names answer [] and no shop.quorv file is made, because the
    // tables route opens without creating.
    for (const std::string db : {"shop.quorv", ":memory:"}) {
        HttpResponse r = tables(db);
        EXPECT_EQ(r.status, 200) << db;
        EXPECT_EQ(r.body, "[]") << db;
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "http://127.0.0.1:3020");
    }
    EXPECT_FALSE(fs::exists(data_dir() + "/databases/shop.quorv"));

    const std::string schema[] = {
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, emb VECTOR(3))",
        "CREATE TABLE notes (a REAL)",
        "CREATE INDEX items_name ON items (name)",
    };
    // A reference database given the same schema and insert produces the expected catalog, so the
    // endpoint must answer the engine's own schema_json text exactly.
    auto reference = Database::open_in_memory();
    ASSERT_TRUE(reference.ok());
    for (const std::string& sql : schema) {
        ASSERT_EQ(q("shop.quorv", sql).status, 200) << sql;
        ASSERT_TRUE(reference->execute(sql).ok()) << sql;
    }
    const std::string insert = "INSERT INTO items (id, name) VALUES (1, 'a')";
    ASSERT_EQ(q("shop.quorv", insert).status, 200);
    ASSERT_TRUE(reference->execute(insert).ok());
    EXPECT_EQ(tables("shop.quorv").body, *reference->schema_json());
    EXPECT_EQ(tables(":memory:").body, "[]") << "another database";

    // A stored database that this run has not opened yet is read from its file.
    auto user_tables = [&] {
        // The catalog also lists the engine's own tables, whose names start "__sys_"; they are
        // filtered out so only user tables are compared.
        std::vector<std::string> names;
        for (const auto& t : body_of(tables("shop.quorv")))
            if (t["name"].get<std::string>().rfind("__sys_", 0) != 0) names.push_back(t["name"]);
        return names;
    };
    // After reopen() shop.quorv is not open yet, so the first listing reads the catalog from the
    // stored file, and the later DROP shows that the listing follows the open database.
    reopen();
    EXPECT_EQ(user_tables(), (std::vector<std::string>{"items", "notes"}));
    ASSERT_EQ(q("shop.quorv", "DROP TABLE notes").status, 200);
    EXPECT_EQ(user_tables(), std::vector<std::string>{"items"});
}

// The answer over a database whose open set a log aside says so once, naming where it went.
TEST_F(Service, TheOpenThatSetALogAsideSaysWhereItWent) {
    // The log path is derived from the database path by platform::database_log_path, the same way
    // for both files, so the copied log lands exactly where shop.quorv's open will look for it.
    const std::string path = data_dir() + "/databases/shop.quorv", log = platform::database_log_path(path);
    auto q = [&](const std::string& sql) {
        return call(post("/api/quorvel/query", nlohmann::json{{"db", "shop.quorv"}, {"sql", sql}}.dump()));
    };
    ASSERT_EQ(q("CREATE TABLE t (id INTEGER PRIMARY KEY)").status, 200);
    // The copy below replaces the log only while shop.quorv is closed; the next statement then
    // opens it with a log that belongs to other.quorv.
    reopen();  // closes shop.quorv, its log left empty
    {
        auto other = Database::open(tmp_.file("other.quorv"));
        ASSERT_TRUE(other.ok() && other->execute("CREATE TABLE u (id INTEGER PRIMARY KEY)").ok());
        fs::copy_file(platform::database_log_path(tmp_.file("other.quorv")), log, fs::copy_options::overwrite_existing);
    }
    // The first answer after that open carries the notice header, naming the ".unmatched" file the
    // log was moved to. The next answer has none, because the notice is given once and then
    // cleared.
    HttpResponse first = q("SELECT COUNT(*) AS n FROM t");
    EXPECT_EQ(first.status, 200) << first.body;
    const std::string* notice = first.header(kOpenNoticeHeader);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(*notice, "The log beside " + path +
                           " was written for another database file or another state of this one; it was set aside as " +
                           log + ".unmatched, bytes unchanged, and the database opened as its file stands");
    EXPECT_EQ(q("SELECT COUNT(*) AS n FROM t").header(kOpenNoticeHeader), nullptr) << "said once";
}

TEST_F(Service, VacuumIntoIsRefusedWhereverItPoints) {
    // The service's working directory is the test's, so a relative name would land beside it.
    const std::string outside = tmp_.file("outside.quorv");
    // The refused forms include lower case, a comment between the words, an absolute path, one
    // through /proc, and relative paths, which would be resolved from the working directory.
    const std::string cases[] = {
        "VACUUM INTO '" + outside + "'",
        "vacuum  /* copy */ into '" + outside + "'",
        "VACUUM INTO '/proc/self/cwd/copied_by_the_service.quorv'",
        "VACUUM INTO '../copied_by_the_service.quorv'",
        "VACUUM INTO 'copied_by_the_service.quorv'",
        "VACUUM INTO 'inside.quorv'",
    };
    // Both the in-memory database and a file database refuse VACUUM INTO with the same 403 text.
    for (const std::string& db : {std::string(":memory:"), std::string("v.quorv")}) {
        ASSERT_EQ(call(post("/api/quorvel/query", nlohmann::json{{"db", db}, {"sql", "CREATE TABLE t (a INTEGER)"}}.dump())).status,
                  200);
        for (const std::string& sql : cases) {
            HttpResponse r = call(post("/api/quorvel/query", nlohmann::json{{"db", db}, {"sql", sql}}.dump()));
            EXPECT_EQ(r.status, 403) << sql;
            EXPECT_EQ(r.body, R"({"error":"VACUUM INTO is not available here: the service writes only inside its data folder"})")
                << sql;
        }
        // VACUUM in place, and a text that only names the words, still run.
        for (const std::string sql : {"VACUUM", "SELECT 'VACUUM INTO x' AS v"})
            EXPECT_EQ(call(post("/api/quorvel/query", nlohmann::json{{"db", db}, {"sql", sql}}.dump())).status, 200) << sql;
    }
    // No copy exists anywhere the refused statements pointed, not even "inside.quorv" within the
    // databases folder.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists("copied_by_the_service.quorv"));
    EXPECT_FALSE(fs::exists("../copied_by_the_service.quorv"));
    EXPECT_FALSE(fs::exists(data_dir() + "/databases/inside.quorv"));
}

TEST_F(Service, BodiesOfManyTinyJsonValuesAreRefusedBeforeTheyAreBuilt) {
    // 5000 empty objects in one array add only about 10 kB, far below any size limit. The refusal
    // comes from the count of JSON values, before they are built, on each of the three JSON
    // routes.
    std::string many = R"({"db":":memory:","sql":"SELECT 1","extra":[)";
    for (int i = 0; i < 5000; ++i) many += i == 0 ? "{}" : ",{}";
    many += "]}";
    for (const char* path : {"/api/quorvel/query", "/api/training/dataset", "/api/training/start"}) {
        HttpResponse r = call(post(path, many));
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.body, R"({"error":"Request body holds too many JSON values"})") << path;
    }
}

// The shared table of texts: the endpoint answers each on the entry the engine names.
TEST_F(Service, EveryTextTakesTheEngineEntryThatAnswersIt) {
    // The routes table supplies setup statements and cases, each marked as a query or not. Every
    // case must answer 200 with the matching type.
    const studio::StatementRoutes routes = studio::read_statement_routes();
    // One client, as the page is: its BEGIN's transaction is its own to go on in.
    auto q = [&](const std::string& sql) {
        // Every statement names the same client, so a BEGIN in the table leaves a transaction that
        // the later cases may use instead of being refused.
        nlohmann::json req = {{"db", "routes.quorv"}, {"sql", sql}, {"client", "routes"}};
        return call(post("/api/quorvel/query", req.dump()));
    };
    for (const std::string& sql : routes.setup) ASSERT_EQ(q(sql).status, 200) << sql;
    for (const auto& c : routes.cases) {
        HttpResponse r = q(c.sql);
        ASSERT_EQ(r.status, 200) << c.sql << ": " << r.body;
        EXPECT_EQ(body_of(r)["type"], c.query ? "query" : "execute") << c.sql;
    }
}

// Clients of one database through the service, on a clock of the test's own: the transaction a
// client begins is its own, and whatever another client was told succeeded stays.
class ServiceTransactions : public Service {
protected:
    // When a clock is given, no sweeper thread runs, so idle transactions expire only when the
    // test calls expire_idle_transactions after moving now_.
    void SetUp() override {
        ServiceOptions o;
        o.data_dir = data_dir();
        o.port = 3020;
        o.ollama_tags_url = "http://127.0.0.1:9/api/tags";
        o.transaction_idle = std::chrono::seconds(30);
        o.clock = [this] { return now_; };
        // hold_ is read from whichever thread runs the statement. Tests set it before starting
        // that thread and clear it only after joining it.
        o.statement_started = [this](const std::string& db) {
            if (hold_) hold_(db);
        };
        auto opened = TrainerService::open(o);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        service_ = std::move(opened).value();
    }
    // A statement on shop.quorv from `client` ("" for a request that names none).
    HttpResponse sql(const std::string& client, const std::string& text) {
        // The client is named in the X-Quorvel-Client header; an empty name sends no header, which
        // makes the request a nameless one.
        HttpRequest r = post("/api/quorvel/query", nlohmann::json{{"db", "shop.quorv"}, {"sql", text}}.dump());
        if (!client.empty()) r.headers["x-quorvel-client"] = client;
        return call(r);
    }
    // Like sql() but for any database, with an optional "work" member saying what the client is
    // doing ("import" changes the refusal's wording).
    HttpResponse sql_on(const std::string& db, const std::string& client, const std::string& text,
                        const std::string& work = {}) {
        nlohmann::json body{{"db", db}, {"sql", text}};
        if (!work.empty()) body["work"] = work;
        HttpRequest r = post("/api/quorvel/query", body.dump());
        if (!client.empty()) r.headers["x-quorvel-client"] = client;
        return call(r);
    }
    HttpResponse named_post(const std::string& path, const std::string& client) {
        // Release and keepalive take the client from the header here; their body is an empty
        // object.
        HttpRequest r = post(path, "{}");
        r.headers["x-quorvel-client"] = client;
        return call(r);
    }
    // The clock starts at the steady clock's epoch. Only differences matter, because the service
    // compares now_ with times it recorded from the same clock.
    std::chrono::steady_clock::time_point now_{};
    // Set before any statement runs: called as each starts (statement_started).
    std::function<void(const std::string&)> hold_;
};

TEST_F(ServiceTransactions, AClientsTransactionRunsNothingOfAnothers) {
    // Tab A imports in a transaction; tab B's work meanwhile is refused, never run inside it.
    HttpResponse begun = sql("tabA", "BEGIN");
    ASSERT_EQ(begun.status, 200) << begun.body;
    ASSERT_NE(begun.header("X-Quorvel-Client"), nullptr);
    EXPECT_EQ(*begun.header("X-Quorvel-Client"), "tabA");
    ASSERT_EQ(sql("tabA", "CREATE TABLE imported (v INTEGER)").status, 200);
    ASSERT_EQ(sql("tabA", "INSERT INTO imported (v) VALUES (1), (2)").status, 200);
    // Another named client and a nameless request are both refused with 409 on tabA's open
    // transaction, whether they create, read or even COMMIT, so none of their statements runs
    // inside it.
    for (const std::string client : {"tabB", ""}) {
        for (const std::string text : {"CREATE TABLE keepme (v TEXT)", "SELECT COUNT(*) AS n FROM imported", "COMMIT"}) {
            HttpResponse refused = sql(client, text);
            EXPECT_EQ(refused.status, 409) << client << ": " << text;
            EXPECT_NE(body_of(refused)["error"].get<std::string>().find("Another client's transaction is open on shop.quorv"),
                      std::string::npos)
                << refused.body;
        }
    }
    // The catalog is refused to a client other than the holder and answered to the holder; here
    // the client is named in the query string.
    HttpRequest tables = get("/api/quorvel/tables");
    tables.query["db"] = "shop.quorv";
    tables.query["client"] = "tabB";
    EXPECT_EQ(call(tables).status, 409);
    tables.query["client"] = "tabA";
    EXPECT_EQ(call(tables).status, 200);
    // A's import fails on a bad line and rolls back; B's work comes after and stays.
    EXPECT_EQ(sql("tabA", "INSERT INTO missing (v) VALUES (3)").status, 422);
    ASSERT_EQ(sql("tabA", "ROLLBACK").status, 200);
    ASSERT_EQ(sql("tabB", "CREATE TABLE keepme (v TEXT)").status, 200);
    ASSERT_EQ(sql("tabB", "INSERT INTO keepme (v) VALUES ('precious')").status, 200);
    ASSERT_EQ(sql("tabA", "BEGIN").status, 200);
    ASSERT_EQ(sql("tabA", "ROLLBACK").status, 200);
    // keepme was made by tabB after the rollback, so every client sees its row. imported was made
    // inside the rolled-back transaction, so it is gone for everyone (422).
    for (const std::string client : {"tabA", "tabB", ""}) {
        HttpResponse kept = sql(client, "SELECT v FROM keepme");
        EXPECT_EQ(kept.body, R"({"type":"query","rows":[{"v":"precious"}]})") << client;
        EXPECT_EQ(sql(client, "SELECT v FROM imported").status, 422) << client;
    }

    // A program that names no client is a client of its own: its BEGIN's answer gives it a name,
    // its unnamed statements are another client's, and with the name it goes on inside.
    HttpResponse anonymous = sql("", "BEGIN");
    ASSERT_EQ(anonymous.status, 200);
    // The generated name starts with "c_" and comes both in the body and in X-Quorvel-Client.
    const std::string name = body_of(anonymous)["client"].get<std::string>();
    EXPECT_EQ(name.rfind("c_", 0), 0u) << anonymous.body;
    ASSERT_NE(anonymous.header("X-Quorvel-Client"), nullptr);
    EXPECT_EQ(*anonymous.header("X-Quorvel-Client"), name);
    EXPECT_EQ(sql("", "INSERT INTO keepme (v) VALUES ('lost')").status, 409);
    EXPECT_EQ(sql(name, "INSERT INTO keepme (v) VALUES ('mine')").status, 200);
    // The same name given in the body's "client" member is taken like the header, so the COMMIT
    // ends that transaction.
    HttpRequest in_body = post("/api/quorvel/query",
                               nlohmann::json{{"db", "shop.quorv"}, {"sql", "COMMIT"}, {"client", name}}.dump());
    EXPECT_EQ(call(in_body).status, 200);
    // Two rows: 'precious' from tabB and 'mine' from the anonymous client's committed transaction.
    // The refused 'lost' was never run.
    EXPECT_EQ(sql("tabB", "SELECT COUNT(*) AS n FROM keepme").body, R"({"type":"query","rows":[{"n":2}]})");
    // A space, 65 characters and a slash each make a client name invalid: 400 before anything
    // runs.
    for (const std::string& bad : {std::string("a b"), std::string(65, 'x'), std::string("x/y")})
        EXPECT_EQ(sql(bad, "SELECT 1").status, 400) << bad;
}

TEST_F(ServiceTransactions, AGoneClientsTransactionIsRolledBackAndItsNextStatementToldSo) {
    // The idle limit is 30 s. The timeline: statements at 0 s; a look at 29 s leaves the
    // transaction; an INSERT at 29 s resets it; a look at 58 s, 29 s after that INSERT, leaves it
    // again; a look at 60 s, 31 s after, rolls it back and writes the log line.
    ASSERT_EQ(sql("old", "CREATE TABLE t (v INTEGER)").status, 200);
    ASSERT_EQ(sql("old", "BEGIN").status, 200);
    ASSERT_EQ(sql("old", "INSERT INTO t (v) VALUES (1), (2), (3)").status, 200);
    // Within the idle limit the transaction stands, however often the service looks.
    now_ += std::chrono::seconds(29);
    service_->expire_idle_transactions();
    EXPECT_EQ(sql("new", "SELECT COUNT(*) AS n FROM t").status, 409);
    ASSERT_EQ(sql("old", "INSERT INTO t (v) VALUES (4)").status, 200);  // its client is still there
    now_ += std::chrono::seconds(29);
    service_->expire_idle_transactions();
    EXPECT_EQ(sql("new", "SELECT COUNT(*) AS n FROM t").status, 409);

    // A page reloaded mid-import: nothing more comes from it, and past the limit it is rolled back.
    now_ += std::chrono::seconds(2);
    ::testing::internal::CaptureStderr();
    service_->expire_idle_transactions();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("rolled back the transaction of client old on shop.quorv: its client sent nothing for 30 s"),
              std::string::npos)
        << log;
    // The new page's work is its own: none of the abandoned rows, a BEGIN of its own, and what it
    // was told succeeded stays through another client's ROLLBACK.
    EXPECT_EQ(sql("new", "SELECT COUNT(*) AS n FROM t").body, R"({"type":"query","rows":[{"n":0}]})");
    ASSERT_EQ(sql("new", "CREATE TABLE keepme (v TEXT)").status, 200);
    ASSERT_EQ(sql("new", "INSERT INTO keepme (v) VALUES ('precious')").status, 200);
    ASSERT_EQ(sql("new", "BEGIN").status, 200);
    ASSERT_EQ(sql("new", "INSERT INTO t (v) VALUES (9)").status, 200);
    ASSERT_EQ(sql("new", "COMMIT").status, 200);
    // The old client's next statement hears of the rollback and is not run; the one after runs.
    HttpResponse told = sql("old", "INSERT INTO t (v) VALUES (5)");
    EXPECT_EQ(told.status, 409);
    EXPECT_NE(body_of(told)["error"].get<std::string>().find("Your transaction on shop.quorv was rolled back"),
              std::string::npos)
        << told.body;
    EXPECT_EQ(sql("old", "ROLLBACK").status, 422);  // no transaction is open any more
    EXPECT_EQ(sql("new", "SELECT v FROM keepme").body, R"({"type":"query","rows":[{"v":"precious"}]})");
    EXPECT_EQ(sql("new", "SELECT v FROM t").body, R"({"type":"query","rows":[{"v":9}]})");

    // A page that unloads says so: its transaction goes at once, without waiting for the limit.
    ASSERT_EQ(sql("closing", "BEGIN").status, 200);
    ASSERT_EQ(sql("closing", "INSERT INTO t (v) VALUES (10)").status, 200);
    // Releasing a client that holds nothing rolls back nothing and leaves the closing client's
    // transaction in place (new is still refused). Releasing the closing client rolls back its one
    // transaction at once and logs why; its row 10 is gone. An empty client name answers 400.
    EXPECT_EQ(call(post("/api/quorvel/release", R"({"client":"other"})")).body, R"({"ok":true,"rolledBack":0})");
    EXPECT_EQ(sql("new", "SELECT 1 AS one").status, 409);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(post("/api/quorvel/release", R"({"client":"closing"})")).body, R"({"ok":true,"rolledBack":1})");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("client closing on shop.quorv: its client went away"),
              std::string::npos);
    EXPECT_EQ(sql("new", "SELECT v FROM t").body, R"({"type":"query","rows":[{"v":9}]})");
    EXPECT_EQ(call(post("/api/quorvel/release", R"({"client":""})")).status, 400);
}

// A client is active while a request naming it is under way (its head in, its body still
// arriving), and as it ends; the sweeper leaves its transaction meanwhile.
TEST_F(ServiceTransactions, ARequestStillArrivingKeepsItsClientsTransaction) {
    // The timeline: the last statement at 0 s, heads of slow and other begin at 20 s, the expiry
    // look at 63 s. That is 63 s since slow's last statement, yet slow's transaction stands
    // because a request of slow's is under way. A nameless head counts for nobody and gives "".
    ASSERT_EQ(sql("slow", "CREATE TABLE t (v INTEGER)").status, 200);
    ASSERT_EQ(sql("slow", "BEGIN").status, 200);
    ASSERT_EQ(sql("slow", "INSERT INTO t (v) VALUES (1)").status, 200);
    now_ += std::chrono::seconds(20);
    // The next INSERT's head is in; its 1 MB body takes 43 s, within the server's pace rules.
    HttpRequest head = post("/api/quorvel/query", "");
    head.headers["x-quorvel-client"] = "slow";
    // Another client's request under way keeps nothing of slow's alive.
    HttpRequest others = head;
    others.headers["x-quorvel-client"] = "other";
    ASSERT_EQ(service_->request_began(head), "slow");
    ASSERT_EQ(service_->request_began(others), "other");
    EXPECT_EQ(service_->request_began(post("/api/quorvel/query", "")), "");  // names none
    now_ += std::chrono::seconds(43);
    service_->expire_idle_transactions();
    EXPECT_EQ(sql("other", "SELECT 1 AS one").status, 409);  // still open
    EXPECT_EQ(sql("slow", "INSERT INTO t (v) VALUES (2)").status, 200);
    // Both ends are recorded at 63 s. The look at 92 s comes 29 s after slow's last request ended,
    // so its transaction is still open and the COMMIT succeeds with two rows.
    service_->request_ended("slow");
    service_->request_ended("other");
    // From the end of its last request the limit counts again.
    now_ += std::chrono::seconds(29);
    service_->expire_idle_transactions();
    ASSERT_EQ(sql("slow", "COMMIT").status, 200);
    EXPECT_EQ(sql("other", "SELECT COUNT(*) AS n FROM t").body, R"({"type":"query","rows":[{"n":2}]})");

    // A request under way whose client then goes silent: past the limit after its end, rolled back.
    ASSERT_EQ(sql("slow", "BEGIN").status, 200);
    // A request under way for 100 s and then ended without a statement: the limit counts from its
    // end, so 30 s later the transaction is rolled back and other can read.
    ASSERT_EQ(service_->request_began(head), "slow");
    now_ += std::chrono::seconds(100);
    service_->request_ended("slow");  // it went without a statement (cut for its pace)
    now_ += std::chrono::seconds(30);
    service_->expire_idle_transactions();
    EXPECT_EQ(sql("other", "SELECT COUNT(*) AS n FROM t").status, 200);
}

// A page open while its transaction is open keeps it with keep-alives; a frozen page sends none
// and loses it at the limit. The keep-alive waits for no database.
TEST_F(ServiceTransactions, KeepAlivesKeepALiveClientsTransaction) {
    ASSERT_EQ(sql("tab", "CREATE TABLE t (v INTEGER)").status, 200);
    HttpResponse begun = sql("tab", "BEGIN");
    // The BEGIN answer tells the page the idle limit in seconds, here 30.
    ASSERT_NE(begun.header(kIdleSecondsHeader), nullptr);
    EXPECT_EQ(*begun.header(kIdleSecondsHeader), "30");
    ASSERT_EQ(sql("tab", "INSERT INTO t (v) VALUES (1)").status, 200);
    // Keep-alives every 10 s keep the transaction open 40 s after its last statement; each answer
    // lists the databases where it is open. After the COMMIT the list is empty.
    for (int i = 0; i < 4; ++i) {
        now_ += std::chrono::seconds(10);
        EXPECT_EQ(named_post("/api/quorvel/keepalive", "tab").body, R"({"open":["shop.quorv"],"idleSeconds":30})");
        service_->expire_idle_transactions();
    }
    ASSERT_EQ(sql("tab", "COMMIT").status, 200);  // 40 s after its last statement
    EXPECT_EQ(named_post("/api/quorvel/keepalive", "tab").body, R"({"open":[],"idleSeconds":30})");
    EXPECT_EQ(sql("new", "SELECT COUNT(*) AS n FROM t").body, R"({"type":"query","rows":[{"n":1}]})");

    ASSERT_EQ(sql("tab", "BEGIN").status, 200);
    ASSERT_EQ(sql("tab", "INSERT INTO t (v) VALUES (2)").status, 200);
    // Exactly 30 s of silence is enough: this look rolls the transaction back (29 s was not enough
    // in the test above). Only row 1 from the committed transaction remains. A keepalive that
    // names no client answers 400.
    now_ += std::chrono::seconds(30);  // frozen: nothing comes
    service_->expire_idle_transactions();
    EXPECT_EQ(named_post("/api/quorvel/keepalive", "tab").body, R"({"open":[],"idleSeconds":30})");
    EXPECT_EQ(sql("new", "SELECT COUNT(*) AS n FROM t").body, R"({"type":"query","rows":[{"n":1}]})");
    EXPECT_EQ(call(post("/api/quorvel/keepalive", "{}")).status, 400);
}

// A release finds its client's transactions without waiting for any database: one held by a
// statement neither holds it up nor keeps another client's release waiting, and a busy one of
// its own is rolled back as its statement ends.
TEST_F(ServiceTransactions, AReleaseWaitsForNoBusyDatabase) {
    // Two databases: holder's transaction on held.quorv, whose next statement will be paused while
    // it holds that database, and tab's on shop.quorv, which is free.
    ASSERT_EQ(sql_on("held.quorv", "holder", "CREATE TABLE h (v INTEGER)").status, 200);
    ASSERT_EQ(sql_on("held.quorv", "holder", "BEGIN").status, 200);
    ASSERT_EQ(sql("tab", "CREATE TABLE t (v INTEGER)").status, 200);
    ASSERT_EQ(sql("tab", "BEGIN").status, 200);
    ASSERT_EQ(sql("tab", "INSERT INTO t (v) VALUES (1)").status, 200);

    std::mutex m;
    std::condition_variable cv;
    bool holding = false, let_go = false;
    // Pauses only statements on held.quorv, after signalling that the pause began, until let_go is
    // set. Statements on other databases run as usual.
    hold_ = [&](const std::string& db) {
        if (db != "held.quorv") return;
        std::unique_lock lock(m);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return let_go; });
    };
    HttpResponse during;
    // The statement runs on its own thread because it blocks in hold_. It is joined before
    // `during` is read and before the locals it captures go away.
    std::thread statement([&] { during = sql_on("held.quorv", "holder", "INSERT INTO h (v) VALUES (1)"); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return holding; });
    }
    // While held.quorv is busy: releases answer (a release that waited would never come back
    // before the statement is let go, below). A guard ends the test instead of a hang.
    auto release = [&](const std::string& client) {
        // Each release runs asynchronously with a 60 s guard, so a release that waited for
        // held.quorv ends the test with a failure instead of hanging it.
        auto answer = std::async(std::launch::async, [&, client] { return named_post("/api/quorvel/release", client); });
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << client;
        return answer.get().body;
    };
    // "nobody" holds nothing, so nothing is rolled back. tab's transaction on the free database is
    // rolled back at once. holder's is busy: the answer says it is pending, and it is rolled back
    // when the paused statement ends.
    EXPECT_EQ(release("nobody"), R"({"ok":true,"rolledBack":0})");
    EXPECT_EQ(release("tab"), R"({"ok":true,"rolledBack":1})");
    EXPECT_EQ(sql("new", "SELECT COUNT(*) AS n FROM t").body, R"({"type":"query","rows":[{"n":0}]})");
    // The holder's own transaction is busy: rolled back once its statement ends.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(release("holder"), R"({"ok":true,"rolledBack":0,"pending":1})");
    {
        std::lock_guard lock(m);
        let_go = true;
    }
    cv.notify_all();
    statement.join();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("client holder on held.quorv: its client went away"),
              std::string::npos);
    // The release was judged before its answer was made: that answer names no transaction, and
    // says the write went with it (the next statement is not told again).
    EXPECT_EQ(during.status, 409) << during.body;
    EXPECT_EQ(body_of(during)["code"], "transaction_rolled_back");
    EXPECT_EQ(during.header(kClientHeader), nullptr);
    EXPECT_EQ(during.header(kIdleSecondsHeader), nullptr);
    EXPECT_EQ(sql_on("held.quorv", "new", "SELECT COUNT(*) AS n FROM h").body, R"({"type":"query","rows":[{"n":0}]})");
    EXPECT_EQ(sql_on("held.quorv", "holder", "SELECT 1 AS one").status, 200);
}

// The two refusals a program meets carry codes it can tell apart, and words it can act on.
TEST_F(ServiceTransactions, RefusalsSayWhoseTransactionAndWhatToSend) {
    // The table is made outside any transaction, so the following cases only have to manage BEGIN
    // and release.
    ASSERT_EQ(sql("", "CREATE TABLE t (v INTEGER)").status, 200);
    // A script that names nobody: its BEGIN's answer gives it a name; its next unnamed statement
    // is told to send that name, without being given anyone's.
    HttpResponse begun = sql("", "BEGIN");
    const std::string name = body_of(begun)["client"].get<std::string>();
    // The nameless INSERT is refused with the guidance words (another tab or program, the 30 s
    // limit, how to send a name), and the holder's generated name is never in them.
    HttpResponse refused = sql("", "INSERT INTO t (v) VALUES (1)");
    EXPECT_EQ(refused.status, 409);
    nlohmann::json words = body_of(refused);
    EXPECT_EQ(words["code"], "another_clients_transaction");
    const std::string text = words["error"].get<std::string>();
    for (const char* part : {"Another client's transaction is open on shop.quorv", "another tab or program",
                             "30 s", "the name its BEGIN's answer gave", "X-Quorvel-Client", "\"client\" member"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    EXPECT_EQ(text.find(name), std::string::npos) << text;
    ASSERT_EQ(sql(name, "ROLLBACK").status, 200);

    // Another tab while a tab's import holds its transaction is told so.
    ASSERT_EQ(sql_on("shop.quorv", "importer", "BEGIN", "import").status, 200);
    HttpResponse during = sql("tab", "SELECT COUNT(*) AS n FROM t");
    EXPECT_NE(body_of(during)["error"].get<std::string>().find("another tab or program is running an import"),
              std::string::npos)
        << during.body;
    HttpRequest tables = get("/api/quorvel/tables");
    tables.query["db"] = "shop.quorv";
    tables.headers["x-quorvel-client"] = "tab";
    EXPECT_EQ(body_of(call(tables))["code"], "another_clients_transaction");
    ASSERT_EQ(named_post("/api/quorvel/release", "importer").status, 200);
    HttpResponse told = sql("importer", "SELECT 1 AS one");
    EXPECT_EQ(told.status, 409);
    EXPECT_EQ(body_of(told)["code"], "transaction_rolled_back");

    // The rolled-back words are kept for the 1,024 latest; the oldest goes first, whatever its name.
    ::testing::internal::CaptureStderr();  // a log line per rollback
    // 1025 clients each begin and are released, so 1025 rolled-back entries are made for a store
    // of 1024. The first, zz-oldest, is the one dropped even though its name sorts last, so it is
    // no longer told; a0001 and a1024 still are.
    for (int i = 0; i < 1025; ++i) {
        const std::string client = i == 0 ? "zz-oldest" : fmt::format("a{:04}", i);
        EXPECT_EQ(sql(client, "BEGIN").status, 200);
        EXPECT_EQ(named_post("/api/quorvel/release", client).body, R"({"ok":true,"rolledBack":1})");
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sql("zz-oldest", "SELECT 1 AS one").status, 200);
    EXPECT_EQ(body_of(sql("a0001", "SELECT 1 AS one"))["code"], "transaction_rolled_back");
    EXPECT_EQ(body_of(sql("a1024", "SELECT 1 AS one"))["code"], "transaction_rolled_back");
}

// Another client's refusal says who holds the transaction (the page puts that in its own words)
// and promises the idle limit only of a holder that does not keep its transaction alive; a
// listing is told it was not listed, a statement that it was not run.
TEST_F(ServiceTransactions, RefusalsSayWhoHoldsTheTransactionAndWhetherItLasts) {
    // Made outside any transaction; the count of 0 at the end shows that no refused INSERT ran.
    ASSERT_EQ(sql("", "CREATE TABLE t (v INTEGER)").status, 200);
    struct Case {
        const char* what;
        const char* work;
        int keepalive_ago;  // seconds before the refusal, -1: none sent
        const char* holder;
        bool lasts;  // stays open while its client is there
    };
    // keepalive_ago is how many seconds before the refusal the last keep-alive came (-1 for none).
    // holder is the kind of holder the refusal should name. lasts is whether the words promise the
    // transaction stays open while its client is there.
    const Case cases[] = {
        {"a program's statements only", "", -1, "program", false},
        {"a tab that keeps it alive", "", 5, "kept_alive", true},
        {"a tab's import", "import", 5, "import", true},
        {"an import that sends no keep-alives", "import", -1, "import", false},
        {"keep-alives that stopped a limit ago, statements since", "", 31, "program", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sql_on("shop.quorv", "holder", "BEGIN", c.work).status, 200);
        if (c.keepalive_ago >= 0) {
            ASSERT_EQ(named_post("/api/quorvel/keepalive", "holder").status, 200);
            // A keep-alive at T and a statement at T+20, then the refusal at T+31. The statement
            // keeps the holder active, but its keep-alive is 31 s old, so the holder is named
            // "program" and no lasting is promised.
            if (c.keepalive_ago >= 30) {  // active since by its statements alone
                now_ += std::chrono::seconds(20);
                ASSERT_EQ(sql("holder", "SELECT 1 AS one").status, 200);
                now_ += std::chrono::seconds(c.keepalive_ago - 20);
            } else {
                now_ += std::chrono::seconds(c.keepalive_ago);
            }
        }
        HttpRequest tables = get("/api/quorvel/tables");
        tables.query["db"] = "shop.quorv";
        tables.headers["x-quorvel-client"] = "other";
        // The braced list builds both refusals in order, the statement first and then the catalog
        // listing. Each pair is checked against its own "not done" words.
        for (const auto& [refused, not_done] : {std::pair{sql("other", "INSERT INTO t (v) VALUES (1)"), "This statement was not run"},
                                                std::pair{call(tables), "The tables were not listed"}}) {
            EXPECT_EQ(refused.status, 409);
            const nlohmann::json answer = body_of(refused);
            EXPECT_EQ(answer["code"], "another_clients_transaction");
            EXPECT_EQ(answer["holder"], c.holder);
            EXPECT_EQ(answer["idleSeconds"], 30);
            const std::string words = answer["error"].get<std::string>();
            EXPECT_EQ(words.rfind("Another client's transaction is open on shop.quorv: another tab or program", 0), 0u) << words;
            EXPECT_NE(words.find(not_done), std::string::npos) << words;
            // Only the refused statement says "was not run"; the listing says instead that the
            // tables were not listed.
            EXPECT_EQ(words.find("was not run") != std::string::npos, std::string(not_done).find("run") != std::string::npos) << words;
            EXPECT_EQ(words.find("is running an import") != std::string::npos, *c.work != '\0') << words;
            EXPECT_EQ(words.find("sends nothing for 30 s") != std::string::npos, !c.lasts) << words;
            EXPECT_EQ(words.find("keeps its transaction alive, so it stays open until then or until that client goes away") !=
                          std::string::npos,
                      c.lasts)
                << words;
            EXPECT_NE(words.find("the name its BEGIN's answer gave"), std::string::npos) << words;
        }
        // The holder ends its transaction so the next case can BEGIN. now_ keeps moving across
        // cases, which the checks do not depend on.
        ASSERT_EQ(sql("holder", "ROLLBACK").status, 200);
    }
    EXPECT_EQ(sql("other", "SELECT COUNT(*) AS n FROM t").body, R"({"type":"query","rows":[{"n":0}]})");
}

// A statement naming its client only in its body counts from the moment that body is in (the
// server asks before it waits for a worker): the name is the one the handler will read, found
// however the body is laid out, and never one inside a text or a nested object.
TEST_F(ServiceTransactions, ABodysClientIsTheOneItsHandlerReads) {
    // The name is read the way a JSON parser reads it. Escaped quotes and backslashes inside a
    // string are skipped over; a "client" inside the sql text, a nested object or an array does
    // not count; the last of repeated members wins; a non-string or an invalid name gives ""; an
    // escaped key and value are read as the handler reads them; a cut-short body gives ""; and a
    // name after a 1 MiB text is still found.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"db":"shop.quorv","sql":"SELECT 1","client":"tab-1"})", "tab-1"},
        {R"({ "client" : "tab_2" , "db":"shop.quorv","sql":"SELECT 1"})", "tab_2"},
        {R"({"db":"shop.quorv","sql":"SELECT '\"client\":\"evil\"'"})", ""},
        {R"({"db":"shop.quorv","sql":"x\\","client":"after-slashes"})", "after-slashes"},
        {R"({"db":"shop.quorv","sql":"\\\"client\\\":\\\\","client":"c8"})", "c8"},
        {R"({"db":"shop.quorv","sql":"a long text, then \\\"client\\\":\\\"x\\\" \\\\","client":"c9"})", "c9"},
        {R"({"db":"shop.quorv","opts":{"client":"inner"},"sql":"SELECT 1"})", ""},
        {R"({"db":"shop.quorv","tags":["client",":"],"client":"c5"})", "c5"},
        {R"({"client":"first","db":"shop.quorv","client":"last"})", "last"},
        {R"({"db":"shop.quorv","client":7})", ""},
        {R"({"db":"shop.quorv","client":["c"]})", ""},
        {R"({"db":"shop.quorv","\u0063lient":"c\u0036"})", "c6"},
        {R"({"db":"shop.quorv","client":"two words"})", ""},
        {R"({"db":"shop.quorv","client":"c7)", ""},
        {std::string(R"({"sql":")") + std::string(1 << 20, 'x') + R"(","client":"big"})", "big"},
    };
    for (const auto& [body, client] : cases) {
        const HttpRequest r = post("/api/quorvel/query", body);
        // Each counted name is ended straight away, so no case leaves its client marked as under
        // way for the next one.
        const std::string named = service_->request_body_arrived(r);
        EXPECT_EQ(named, client) << body.substr(0, 80);
        service_->request_ended(named);
        // What the handler reads of a body it can parse.
        const auto parsed = nlohmann::json::parse(body, nullptr, false);
        // Where the body parses and a name was found, it is the very value the handler's JSON read
        // gives for "client".
        if (!parsed.is_discarded() && !named.empty()) {
            EXPECT_EQ(parsed.value("client", std::string()), named) << body.substr(0, 80);
        }
    }
    // The header's name is counted from the head and is the one the handler takes; other paths
    // name nobody here.
    HttpRequest headed = post("/api/quorvel/query", R"({"db":"shop.quorv","sql":"SELECT 1","client":"body"})");
    headed.headers["x-quorvel-client"] = "header";
    // With a client header present, the body is not read for a name (it was counted from the
    // head), and the release route is never counted from its body here.
    EXPECT_EQ(service_->request_body_arrived(headed), "");
    EXPECT_EQ(service_->request_body_arrived(post("/api/quorvel/release", R"({"client":"tab"})")), "");

    // Under way from its body to its end: its client's transaction outlasts the limit meanwhile.
    const std::string body = R"({"db":"shop.quorv","sql":"SELECT 1 AS one","client":"waiting"})";
    // The timeline: BEGIN at 0 s, the body counted at 0 s, the look at 45 s leaves the transaction
    // because a request is under way, and the statement then runs inside it. The end is recorded
    // at 45 s, so the look at 75 s, 30 s later, rolls it back and the next statement is told so.
    ASSERT_EQ(sql("waiting", "BEGIN").status, 200);
    ASSERT_EQ(service_->request_body_arrived(post("/api/quorvel/query", body)), "waiting");
    now_ += std::chrono::seconds(45);
    service_->expire_idle_transactions();
    HttpResponse ran = call(post("/api/quorvel/query", body));
    EXPECT_EQ(ran.status, 200) << ran.body;
    ASSERT_NE(ran.header(kClientHeader), nullptr);
    service_->request_ended("waiting");
    now_ += std::chrono::seconds(30);
    service_->expire_idle_transactions();
    EXPECT_EQ(body_of(sql("waiting", "SELECT 1 AS one"))["code"], "transaction_rolled_back");
}

// The client the server counts while a statement waits (from its head, else from its body) is the
// one its statement runs as, whatever the layout: a statement counted as tab's runs inside tab's
// transaction, and one counted as nobody's is refused beside it.
TEST_F(ServiceTransactions, TheClientCountedIsTheOneTheStatementRunsAs) {
    ASSERT_EQ(sql("tab", "CREATE TABLE t (v INTEGER)").status, 200);
    ASSERT_EQ(sql("tab", "BEGIN").status, 200);
    // The shared members of every case's body; each case adds a client member before or after
    // them.
    const std::string select = R"("db":"shop.quorv","sql":"SELECT COUNT(*) AS n FROM t")";
    struct Case {
        std::optional<std::string> header;
        std::string body;
        bool tabs;  // counted as tab's and run inside its transaction
    };
    // A duplicate "client" whose last value is null, a number, an object, an empty string or an
    // array counts as nobody, not as the earlier "tab". A number followed by an escaped name that
    // reads as tab counts as tab. An empty or blank header falls back to the body. A valid header
    // wins over the body. An invalid header is not replaced by the body's name.
    const Case cases[] = {
        {std::nullopt, "{" + select + R"(,"client":"tab"})", true},
        {std::nullopt, R"({"client":"tab",)" + select + "}", true},
        {std::nullopt, "{" + select + R"(,"client":"tab","client":null})", false},
        {std::nullopt, "{" + select + R"(,"client":"tab","client":7})", false},
        {std::nullopt, "{" + select + R"(,"client":"tab","client":{"client":"tab"}})", false},
        {std::nullopt, "{" + select + R"(,"client":"tab","client":"")", false},
        {std::nullopt, "{" + select + R"(,"client":"tab","\u0063lient":[]})", false},
        {std::nullopt, "{" + select + R"(,"client":7,"\u0063lient":"t\u0061b"})", true},
        {"", "{" + select + R"(,"client":"tab"})", true},
        {" ", "{" + select + R"(,"client":"tab"})", true},
        {"", "{" + select + "}", false},
        {"tab", "{" + select + R"(,"client":"other"})", true},
        {"other", "{" + select + R"(,"client":"tab"})", false},
        {"a b", "{" + select + R"(,"client":"tab"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.header ? "header '" + *c.header + "' " : std::string()) + c.body);
        HttpRequest r = post("/api/quorvel/query", c.body);
        if (c.header) r.headers["x-quorvel-client"] = *c.header;
        // As the server asks: from the head, else once the body is in.
        std::string counted = service_->request_began(r);
        if (counted.empty()) counted = service_->request_body_arrived(r);
        EXPECT_EQ(counted == "tab", c.tabs) << counted;
        const HttpResponse answer = call(r);
        service_->request_ended(counted);
        if (c.tabs) {
            EXPECT_EQ(answer.status, 200) << answer.body;
            ASSERT_NE(answer.header(kClientHeader), nullptr);
            EXPECT_EQ(*answer.header(kClientHeader), "tab");
        } else {
            // Counted as nobody or as another client: refused beside tab's transaction with 409,
            // or with 400 for an invalid name or a body that does not parse.
            EXPECT_TRUE(answer.status == 409 || answer.status == 400) << answer.body;
        }
    }
    ASSERT_EQ(sql("tab", "ROLLBACK").status, 200);
}

// A statement of a client whose release comes while it runs: its transaction is rolled back as it
// ends. A write that ran inside it says its change went with it (and the next statement is not
// told again); a read keeps its rows, and the next statement is told.
TEST_F(ServiceTransactions, AStatementDuringItsClientsReleaseSaysWhatBecameOfIt) {
    // Every case starts from a committed empty table: each BEGIN and INSERT of 0 is rolled back in
    // its turn, so "other" reads 0 rows at the end of each case.
    ASSERT_EQ(sql("holder", "CREATE TABLE h (v INTEGER)").status, 200);
    struct Case {
        const char* sql;
        bool write;
    };
    const Case cases[] = {
        {"INSERT INTO h (v) VALUES (1)", true},
        {"UPDATE h SET v = 2", true},
        {"INSERT INTO h (v) VALUES (3) RETURNING v", true},
        {"SELECT COUNT(*) AS n FROM h", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_EQ(sql("holder", "BEGIN").status, 200);
        ASSERT_EQ(sql("holder", "INSERT INTO h (v) VALUES (0)").status, 200);
        std::mutex m;
        std::condition_variable cv;
        bool holding = false, let_go = false;
        // Pauses every statement, whatever its database, until let_go is set; hold_ is cleared
        // after the join so later statements run freely.
        hold_ = [&](const std::string&) {
            std::unique_lock lock(m);
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return let_go; });
        };
        HttpResponse during;
        std::thread statement([&] { during = sql("holder", c.sql); });
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return holding; });
        }
        // The release comes while the statement holds the database, so it answers pending: 1, and
        // the rollback happens when the statement ends.
        EXPECT_EQ(named_post("/api/quorvel/release", "holder").body, R"({"ok":true,"rolledBack":0,"pending":1})");
        ::testing::internal::CaptureStderr();
        {
            std::lock_guard lock(m);
            let_go = true;
        }
        cv.notify_all();
        statement.join();
        hold_ = nullptr;
        (void)::testing::internal::GetCapturedStderr();
        // Neither outcome names a client or an idle limit, because no transaction is left open.
        EXPECT_EQ(during.header(kClientHeader), nullptr);
        EXPECT_EQ(during.header(kIdleSecondsHeader), nullptr);
        // A write ran inside the transaction that was then rolled back, so its own answer reports
        // that and holder's next statement runs normally. A read keeps its rows, where the count
        // of 1 is the INSERT of 0 seen inside the transaction, and holder's next statement is the
        // one told of the rollback.
        if (c.write) {
            EXPECT_EQ(during.status, 409) << during.body;
            const nlohmann::json words = body_of(during);
            EXPECT_EQ(words["code"], "transaction_rolled_back");
            EXPECT_NE(words["error"].get<std::string>().find(
                          "Your transaction on shop.quorv was rolled back as this statement ended (its client went away): "
                          "the statement ran inside it, and none of the transaction's changes were kept"),
                      std::string::npos)
                << during.body;
            EXPECT_EQ(sql("holder", "SELECT 1 AS one").status, 200);
        } else {
            EXPECT_EQ(during.body, R"({"type":"query","rows":[{"n":1}]})");
            EXPECT_EQ(body_of(sql("holder", "SELECT 1 AS one"))["code"], "transaction_rolled_back");
        }
        EXPECT_EQ(sql("other", "SELECT COUNT(*) AS n FROM h").body, R"({"type":"query","rows":[{"n":0}]})");
    }
}

// Whether a long answer may be refused as busy (asked again, it changes nothing) is read from the
// parsed statement, whatever its first word.
TEST_F(Service, AnAnswerIsRepeatableExactlyWhenItsStatementOnlyReads) {
    // All cases share the one in-memory database, so the writes change the table that the later
    // cases and the final check see.
    auto ask = [&](const std::string& text) { return post("/api/quorvel/query", nlohmann::json{{"db", ":memory:"}, {"sql", text}}.dump()); };
    auto q = [&](const std::string& text) { return call(ask(text)); };
    ASSERT_EQ(q("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").status, 200);
    // Reads include comments before the keyword, EXPLAIN and a MATCH graph query. Writes include
    // RETURNING forms, a WITH whose main statement writes, and a WITH with a writing CTE at any
    // depth. A nested WITH that only selects is a read.
    const std::pair<const char*, bool> cases[] = {
        {"SELECT id FROM t", true},
        {"WITH c AS (SELECT id FROM t) SELECT id FROM c", true},
        {"/* a note */ SELECT id FROM t", true},
        {"-- a note\nWITH c AS (SELECT 1 AS x) SELECT x FROM c", true},
        {"EXPLAIN SELECT id FROM t", true},
        {"MATCH (n) RETURN n", true},
        {"INSERT INTO t (id, v) VALUES (1, 'a') RETURNING id", false},
        {"UPDATE t SET v = 'b' RETURNING id", false},
        {"DELETE FROM t WHERE id = 1 RETURNING v", false},
        // A WITH writes when its main statement or any CTE body does, however deep.
        {"WITH one AS (SELECT 1 AS x) INSERT INTO t (id, v) VALUES (2, 'b') RETURNING v", false},
        {"WITH w AS (INSERT INTO t (id, v) VALUES (3, 'c') RETURNING v) SELECT v FROM w", false},
        {"WITH r AS (SELECT 1 AS x), w AS (UPDATE t SET v = 'd' WHERE id = 3 RETURNING id) SELECT id FROM w", false},
        {"WITH a AS (WITH w AS (INSERT INTO t (id, v) VALUES (4, 'e') RETURNING id) SELECT id FROM w) SELECT id FROM a", false},
        {"WITH w AS (DELETE FROM t WHERE id = 99 RETURNING v) SELECT v FROM w", false},
        {"WITH one AS (SELECT 1 AS x) DELETE FROM t WHERE id = 4", false},
        {"WITH a AS (WITH b AS (SELECT id FROM t) SELECT id FROM b) SELECT id FROM a", true},
    };
    // repeatable on the answer and a non-empty read_key on the request must agree for every case;
    // a statement that writes gets neither.
    for (const auto& [text, repeatable] : cases) {
        HttpResponse r = q(text);
        EXPECT_EQ(r.status, 200) << text << ": " << r.body;
        EXPECT_EQ(r.repeatable, repeatable) << text;
        // The server holds back an address's same read behind its parked answer: never a write.
        EXPECT_EQ(TrainerService::read_key(ask(text)).empty(), !repeatable) << text;
    }
    // Each write ran once: rows 1 to 4 went in, 4 went out again.
    EXPECT_EQ(q("SELECT id, v FROM t").body, R"({"type":"query","rows":[{"id":2,"v":"b"},{"id":3,"v":"d"}]})");
}

TEST(QueryAnswer, BlobsAreLowerHexAndNonFiniteRealsNull) {
    // One row: blob bytes become lower-case hex, NaN and negative infinity become null, the
    // repeated column r becomes "r:2", and a vector becomes a JSON array of its numbers.
    std::vector<Row> rows;
    rows.emplace_back(std::vector<std::string>{"b", "r", "r", "v"},
                      std::vector<Value>{Value::blob({0x00, 0xAB, 0xff}), Value::real(std::nan("")),
                                         Value::real(-INFINITY), Value::vector({0.5f, 1.0f})});
    EXPECT_EQ(query_answer_json(rows), R"({"type":"query","rows":[{"b":"00abff","r":null,"r:2":null,"v":[0.5,1.0]}]})");
}

// A file database keeps its rows across a restart. ":memory:" belongs to the service, so after
// reopen() it has no table k and the query answers 422.
TEST_F(Service, FileDatabaseIsReopenedAfterARestart) {
    auto q = [&](const std::string& sql) {
        nlohmann::json req = {{"db", "keep.quorv"}, {"sql", sql}};
        return call(post("/api/quorvel/query", req.dump()));
    };
    ASSERT_EQ(q("CREATE TABLE k (v TEXT)").status, 200);
    ASSERT_EQ(q("INSERT INTO k (v) VALUES ('tetap')").status, 200);
    reopen();
    EXPECT_EQ(q("SELECT v FROM k").body, R"({"type":"query","rows":[{"v":"tetap"}]})");
    nlohmann::json mem = {{"db", ":memory:"}, {"sql", "SELECT v FROM k"}};
    EXPECT_EQ(call(post("/api/quorvel/query", mem.dump())).status, 422);
}

TEST_F(Service, DatasetFormatsShareOneDigestAndExportDigestHolds) {
    // The same two examples in four forms: JSONL, an NDJSON name, a JSON array using the other
    // field names (prompt/response, question/answer), and a CSV with a leading byte-order mark,
    // CRLF line ends and doubled quotes inside a quoted field.
    const std::string jsonl = "{\"instruction\":\"Soalan satu\",\"output\":\"Jawapan, \\\"satu\\\"\"}\n{\"instruction\":\"Soalan dua\",\"output\":\"Dua\"}\n";
    const std::string json = R"([{"prompt":"Soalan satu","response":"Jawapan, \"satu\""},{"question":"Soalan dua","answer":"Dua"}])";
    const std::string csv = "\xEF\xBB\xBFquestion,completion\r\nSoalan satu,\"Jawapan, \"\"satu\"\"\"\r\nSoalan dua,Dua\r\n";
    std::set<std::string> digests, paths;
    // Every form normalises to the same stored bytes: "bytes" equals the JSONL text's size and
    // only one digest appears. Each upload is still its own dataset with its own path, so there
    // are four paths.
    for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
             {"a.jsonl", jsonl}, {"a.ndjson", jsonl}, {"a.json", json}, {"a.csv", csv}}) {
        auto profile = upload(file, content);
        EXPECT_EQ(profile["rows"], 2) << file;
        EXPECT_EQ(profile["bytes"], jsonl.size()) << file;
        EXPECT_EQ(profile["missingOutputs"], 0) << file;
        EXPECT_EQ(profile["preview"][0]["output"], "Jawapan, \"satu\"") << file;
        digests.insert(profile["sha256"].get<std::string>());
        paths.insert(profile["path"].get<std::string>());
    }
    EXPECT_EQ(digests.size(), 1u);
    EXPECT_EQ(paths.size(), 4u);

    // An export with a source object. Its two missing outputs are refused until allowMissingOutput
    // is set; then the profile's digest is the exportSha256 the source gives, and the source is
    // kept as sent.
    const std::string exported = read_all(QUORVEL_STUDIO_TEST_DATA_DIR "/export/pairs.jsonl");
    nlohmann::json source = {{"kind", "quorveldb"}, {"databaseName", "fixture.quorv"}, {"tableName", "pairs"}, {"rows", 4},
                             {"exportSha256", "23302b55eb9594370e8d34d9a589057cad8d06c575f586c9ee50f9e9bf205d28"}};
    nlohmann::json req = {{"fileName", "quorvel-pairs.jsonl"}, {"content", exported}, {"source", source},
                          {"systemInstruction", "x"}, {"allowMissingOutput", false}};
    HttpResponse refused = call(post("/api/training/dataset", req.dump()));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"2 contoh tiada output"})");
    req["allowMissingOutput"] = true;
    auto profile = body_of(call(post("/api/training/dataset", req.dump())));
    EXPECT_EQ(profile["sha256"], source["exportSha256"]);
    EXPECT_EQ(profile["source"], source);
    EXPECT_EQ(profile["missingOutputs"], 2);
    EXPECT_EQ(profile["rows"], 4);

    // Rows are counted with the header as row 1, so the second data row ",c" is row 3, and its
    // empty instruction is refused.
    HttpResponse bad = call(post("/api/training/dataset", R"({"fileName":"b.csv","content":"instruction,output\na,b\n,c\n"})"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"Row 3: empty instruction"})");
}

TEST_F(Service, DatasetSizeLimitIsTwentyFiveMegabytes) {
    // A full line is 1032 bytes: 29 before the output, 1000 'a', then a quote, a brace and a
    // newline.
    const std::string line = "{\"instruction\":\"q\",\"output\":\"" + std::string(1000, 'a') + "\"}\n";
    std::string content;
    while (content.size() + line.size() <= kMaxDatasetBytes) content += line;
    // The last line is padded so the file is exactly kMaxDatasetBytes. The 32 subtracted is that
    // line's fixed characters: 29 before the output and 3 after it.
    content += "{\"instruction\":\"q\",\"output\":\"" + std::string(kMaxDatasetBytes - content.size() - 32, 'b') + "\"}\n";
    ASSERT_EQ(content.size(), kMaxDatasetBytes);
    nlohmann::json req = {{"fileName", "big.jsonl"}, {"content", content}, {"allowMissingOutput", false}};
    HttpResponse ok = call(post("/api/training/dataset", req.dump()));
    EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    // Turning the final newline into a space and adding one makes the content exactly one byte
    // over, which gives 413 with the 25 MB message.
    content.back() = ' ';
    content += '\n';
    req["content"] = content;
    HttpResponse over = call(post("/api/training/dataset", req.dump()));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"error":"Dataset melebihi had 25 MB"})");
}

// The limit counts the file as chosen, not the service's stored copy of it: CSV files whose
// stored lines are larger than the file (ordinary rows, by two fifths; rows of a few bytes, by
// six or seven times) are taken whole. Only a file of rows of two bytes reaches the bound on
// what its examples hold, and says which bound.
TEST_F(Service, DatasetLimitCountsTheFileNotItsStoredCopy) {
    // About 21.6 MB of ordinary rows with quoted, comma-holding outputs; normalised, their stored
    // copy grows past the file limit.
    std::string ordinary = "instruction,output\n";
    size_t ordinary_rows = 0;
    while (ordinary.size() < 21600000) {
        const std::string n = std::to_string(ordinary_rows++);
        ordinary += "Apakah langkah " + n + "?,\"Semak, simpan dan \"\"hantar\"\" laporan.\"\n";
    }
    // Rows of 5 bytes ("ab,c\n") after the 19-byte header, so the expected row count is (size -
    // 19) / 5.
    std::string short_rows = "instruction,output\n";
    while (short_rows.size() < 4800000) short_rows += "ab,c\n";
    // Rows of 2 bytes with no output column, filling up to the file limit. Every row lacks an
    // output, so allowMissingOutput is set in the query.
    std::string two_bytes = "instruction\n";
    while (two_bytes.size() + 2 <= kMaxDatasetBytes) two_bytes += "x\n";
    struct Case {
        const char* name;
        const std::string& content;
        uint64_t rows;  // 0: refused
    };
    const Case cases[] = {
        {"ordinary.csv", ordinary, ordinary_rows},
        {"short.csv", short_rows, (short_rows.size() - 19) / 5},
        {"two-bytes.csv", two_bytes, 0},
    };
    for (const Case& c : cases) {
        // Sent as the file itself: application/octet-stream, with fileName and allowMissingOutput
        // in the query string. The head check passes each of them, since each is within the file
        // limit.
        HttpRequest r = post("/api/training/dataset", c.content);
        r.headers["content-type"] = "application/octet-stream";
        r.query = {{"fileName", c.name}, {"allowMissingOutput", "true"}};
        EXPECT_FALSE(service_->check_head(r, c.content.size()).has_value()) << c.name;
        const HttpResponse answer = call(r);
        // Only the file of two-byte rows is refused, and its message names the bound on the
        // normalised copy, not the file limit.
        if (c.rows == 0) {
            EXPECT_EQ(answer.status, 400) << c.name;
            EXPECT_EQ(answer.body, R"({"error":"Dataset melebihi had 128 MB selepas normalisasi"})") << c.name;
            continue;
        }
        ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body.substr(0, 200);
        const auto profile = body_of(answer);
        EXPECT_EQ(profile["rows"], c.rows) << c.name;
        // An accepted dataset's stored copy is larger than the file limit, which shows the limit
        // was applied to the file as sent.
        EXPECT_GT(profile["bytes"].get<uint64_t>(), kMaxDatasetBytes) << c.name;  // over the file limit once stored
    }
}

// A dataset of the shown maximum whose lines are full of quoted text: escaped into a JSON
// request it would pass the request limit, so it is sent as the file it is, and taken whole.
// One byte over is refused naming the limit, before its body is read.
TEST_F(Service, ADatasetOfTheShownMaximumIsTakenAsTheFileItIs) {
    std::string quoted;
    // Each output holds 100 escaped quotes, so escaping the file again into a JSON request's
    // "content" doubles its backslashes and quotes and pushes it past kMaxRequestBodyBytes, as
    // checked below.
    for (int i = 0; i < 100; ++i) quoted += R"(\"say\" )";
    const std::string line = R"({"instruction":"q","output":")" + quoted + "\"}\n";
    std::string content;
    while (content.size() + line.size() <= kMaxDatasetBytes) content += line;
    content += R"({"instruction":"q","output":")" + std::string(kMaxDatasetBytes - content.size() - 32, 'b') + "\"}\n";
    ASSERT_EQ(content.size(), kMaxDatasetBytes);
    // Builds a raw dataset request: the file as the body, octet-stream as its type, and the
    // remaining fields in the query string.
    const auto raw = [](std::string body, std::map<std::string, std::string> query) {
        HttpRequest r = post("/api/training/dataset", std::move(body));
        r.headers["content-type"] = "application/octet-stream";
        r.query = std::move(query);
        return r;
    };
    const std::string as_json = nlohmann::json{{"fileName", "big.jsonl"}, {"content", content}}.dump();
    EXPECT_GT(as_json.size(), kMaxRequestBodyBytes);

    const nlohmann::json source = {{"kind", "quorveldb"}, {"tableName", "pairs"}};
    // The source comes as a JSON text in the query string and is kept as the parsed object.
    HttpRequest whole = raw(content, {{"fileName", "big.jsonl"}, {"allowMissingOutput", "true"}, {"source", source.dump()}});
    EXPECT_FALSE(service_->check_head(whole, content.size()).has_value());
    HttpResponse ok = call(whole);
    ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    const auto profile = body_of(ok);
    EXPECT_EQ(profile["name"], "big.jsonl");
    // Full lines plus the one padded last line. The loop stops once another full line would not
    // fit, so the remainder is shorter than a line and the size divided by the line length counts
    // just the full ones.
    EXPECT_EQ(profile["rows"], content.size() / line.size() + 1);
    EXPECT_EQ(profile["source"], source);
    std::string said;
    for (int i = 0; i < 100; ++i) said += "\"say\" ";
    // The preview shows the output decoded: each escaped quote becomes a plain one.
    EXPECT_EQ(profile["preview"][0]["output"], said);

    content += '\n';
    HttpRequest over = raw(content, {{"fileName", "big.jsonl"}});
    // One byte over is refused by the head check on its declared length and by handle, with the
    // same 413 answer.
    for (const auto& refused : {*service_->check_head(over, content.size()), call(over)}) {
        EXPECT_EQ(refused.status, 413);
        EXPECT_EQ(refused.body, R"({"error":"Dataset melebihi had 25 MB"})");
    }

    struct Case {
        HttpRequest request;
        int status;
        const char* body;
    };
    // A raw request with no fileName is refused; a byte that is not valid UTF-8 is refused; source
    // must parse to an object; and an empty output without allowMissingOutput gives the count of
    // missing outputs.
    const Case cases[] = {
        {raw("{\"instruction\":\"a\",\"output\":\"b\"}\n", {}), 400, R"({"error":"fileName and content must be texts"})"},
        {raw("instruction,output\n\xff,b\n", {{"fileName", "x.csv"}}), 400, R"({"error":"Dataset mesti teks UTF-8"})"},
        {raw("{\"instruction\":\"a\",\"output\":\"b\"}\n", {{"fileName", "x.jsonl"}, {"source", "[1]"}}), 400,
         R"({"error":"source must be a JSON object"})"},
        {raw("{\"instruction\":\"a\",\"output\":\"\"}\n", {{"fileName", "x.jsonl"}}), 400, R"({"error":"1 contoh tiada output"})"},
    };
    for (const Case& c : cases) {
        const HttpResponse r = call(c.request);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.body);
    }
    // Only a dataset may come as it is.
    HttpRequest query = raw(R"({"db":":memory:","sql":"SELECT 1"})", {});
    query.path = "/api/quorvel/query";
    EXPECT_EQ(call(query).status, 415);
}

TEST_F(Service, TeacherTestReportsLatencyAndEveryFailureAsError) {
    FakeTeacher fake;
    const std::string key = "sk-TEACHER-KEY-SECRET";
    // The base URL has surrounding spaces and a trailing slash, and the model has spaces; both are
    // trimmed, so the call goes to /v1/chat/completions and the answer names "teacher-1".
    nlohmann::json req = {{"baseUrl", "  " + fake.url() + "/ "}, {"model", " teacher-1 "}, {"apiKey", key}};
    HttpResponse ok = call(post("/api/training/teacher/test", req.dump()));
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto answer = body_of(ok);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["model"], "teacher-1");
    EXPECT_TRUE(answer["latencyMs"].is_number_integer());
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "/v1/chat/completions");
    EXPECT_EQ(seen[0].authorization, "Bearer " + key);
    EXPECT_EQ(seen[0].body.find(key), std::string::npos);
    // The key appears in the headers first right after "Bearer " (7 characters), so it reaches the
    // teacher only in Authorization and is absent from the body.
    EXPECT_EQ(seen[0].all_headers.find(key), seen[0].all_headers.find("Bearer ") + 7);

    struct Case {
        int status;
        std::string body, location;
        int delay_ms;
        const char* error;
    };
    // Each failure answers 502 with a fixed message and never echoes the key. A redirect is
    // reported, not followed; its Location points at the discard port. The 2500 ms delay outlasts
    // the fixture's 1500 ms teacher timeout.
    const Case failures[] = {
        {500, R"({"error":{"message":"boom"}})", "", 0, "Teacher API answered HTTP 500"},
        {401, "{}", "", 0, "Teacher API answered HTTP 401"},
        {200, "<html>not json</html>", "", 0, "Teacher API answer is not JSON"},
        {200, R"({"choices":[]})", "", 0, "Teacher API answer has no message content"},
        {302, "", "http://127.0.0.1:9/elsewhere", 0, "Teacher API answered with a redirect (HTTP 302), which is not followed"},
        {200, "{}", "", 2500, "Teacher API did not answer in time"},
    };
    for (const Case& c : failures) {
        fake.reply(c.status, c.body, c.location, c.delay_ms);
        HttpResponse r = call(post("/api/training/teacher/test", req.dump()));
        EXPECT_EQ(r.status, 502) << c.error;
        EXPECT_EQ(body_of(r), nlohmann::json({{"error", c.error}})) << r.body;
        EXPECT_EQ(r.body.find(key), std::string::npos);
    }
    // Schemes other than HTTP are refused with 502.
    for (const char* url : {"ftp://127.0.0.1/v1", "file:///etc/passwd"}) {
        nlohmann::json bad = {{"baseUrl", url}, {"model", "m"}, {"apiKey", key}};
        HttpResponse r = call(post("/api/training/teacher/test", bad.dump()));
        EXPECT_EQ(r.status, 502) << url;
    }
    // A key with a line break must not smuggle a header into the call.
    const size_t calls_before = fake.seen().size();
    // A key holding a line break is refused before any request is made: the fake's count of
    // requests stays the same. An empty baseUrl answers 400.
    nlohmann::json smuggle = {{"baseUrl", fake.url()}, {"model", "m"}, {"apiKey", "k\r\nX-Injected: 1"}};
    HttpResponse refused = call(post("/api/training/teacher/test", smuggle.dump()));
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(body_of(refused), nlohmann::json({{"error", "Teacher API key must not contain line breaks"}}));
    EXPECT_EQ(fake.seen().size(), calls_before);
    EXPECT_EQ(call(post("/api/training/teacher/test", R"({"baseUrl":"","model":"m"})")).status, 400);
}

// The training tests use the Service fixture unchanged; the subclass only groups them under their
// own name.
class TrainingRun : public Service {};

TEST_F(TrainingRun, BadStartsAreRefused) {
    auto profile = upload("faq.jsonl", read_all(QUORVEL_STUDIO_TEST_DATA_DIR "/trainer/faq.jsonl"));
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        int status;
        std::string error;
    };
    // Each case changes one field of a valid start. An unknown id of the right form and a path
    // both answer 404. A stale digest, a base model not available offline, a name left blank after
    // trimming, values outside 1 to 20 epochs, 1 to 32 whole batches, a learning rate not a number
    // from 0.0000001 to 0.01, or maxLength below 128 answer 400, as does a teacher enabled without
    // consent.
    const Case cases[] = {
        {"unknown dataset", [](auto& r) { r["datasetPath"] = "ds_00000000000000000000000000000000"; }, 404, "Unknown dataset"},
        {"a path as dataset", [](auto& r) { r["datasetPath"] = "../datasets/x"; }, 404, "Unknown dataset"},
        {"stale sha256", [](auto& r) { r["datasetProfile"]["sha256"] = std::string(64, '0'); }, 400,
         "Dataset has changed since it was validated; validate it again"},
        {"hub base", [](auto& r) { r["baseModel"] = "Qwen/Qwen3-0.6B"; }, 400, "Base model Qwen/Qwen3-0.6B is not available offline"},
        {"no name", [](auto& r) { r["modelName"] = "  "; }, 400, "Nama model diperlukan"},
        {"epochs 0", [](auto& r) { r["epochs"] = 0; }, 400, "epochs must be a whole number from 1 to 20"},
        {"epochs 21", [](auto& r) { r["epochs"] = 21; }, 400, "epochs must be a whole number from 1 to 20"},
        {"batch 33", [](auto& r) { r["batchSize"] = 33; }, 400, "batchSize must be a whole number from 1 to 32"},
        {"batch 1.5", [](auto& r) { r["batchSize"] = 1.5; }, 400, "batchSize must be a whole number from 1 to 32"},
        {"lr text", [](auto& r) { r["learningRate"] = "0.0002"; }, 400, "learningRate must be a number from 0.0000001 to 0.01"},
        {"lr high", [](auto& r) { r["learningRate"] = 0.02; }, 400, "learningRate must be a number from 0.0000001 to 0.01"},
        {"max tokens 127", [](auto& r) { r["maxLength"] = 127; }, 400, "maxLength must be a whole number from 128 to 4096"},
        {"teacher without consent",
         [](auto& r) {
             r["teacher"]["enabled"] = true;
             r["teacher"]["baseUrl"] = "http://127.0.0.1:9/v1";
             r["teacher"]["model"] = "m";
         },
         400, "Persetujuan penghantaran data ke teacher API diperlukan"},
    };
    for (const Case& c : cases) {
        nlohmann::json req = start_request(profile);
        c.change(req);
        HttpResponse r = call(post("/api/training/start", req.dump()));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(body_of(r), nlohmann::json({{"error", c.error}})) << c.what;
    }
    // No refused start began a run: the status is still idle.
    EXPECT_EQ(body_of(call(get("/api/training/status")))["status"], "idle");
}

TEST_F(TrainingRun, RealRunReachesDoneAndItsModelAnswersTheSameAfterARestart) {
    auto profile = upload("faq.jsonl", read_all(QUORVEL_STUDIO_TEST_DATA_DIR "/trainer/faq.jsonl"));
    nlohmann::json req = start_request(profile);
    HttpResponse started = call(post("/api/training/start", req.dump()));
    ASSERT_EQ(started.status, 202) << started.body;
    // A second start right after the first may find the run already finished, so it may be
    // accepted; only when it is refused is the 409 answer checked.
    HttpResponse again = call(post("/api/training/start", req.dump()));
    std::vector<nlohmann::json> polls;
    // Polls every 2 ms until the run ends, keeping every answer for the order checks below.
    for (;;) {
        polls.push_back(body_of(call(get("/api/training/status"))));
        const std::string st = polls.back()["status"];
        if (st == "done" || st == "error") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto& last = polls.back();
    ASSERT_EQ(last["status"], "done") << last.dump();
    if (again.status != 202) {
        EXPECT_EQ(again.status, 409);
        EXPECT_EQ(again.body, R"({"error":"A training run is already active"})");
    }

    // Across the polls, the stage never goes back along preparing, training, packaging, done, and
    // neither percent nor epoch ever falls.
    const std::vector<std::string> order = {"preparing", "training", "packaging", "done"};
    size_t rank = 0;
    double percent = 0, epoch = 0;
    for (const auto& p : polls) {
        auto it = std::find(order.begin(), order.end(), p["status"].get<std::string>());
        ASSERT_NE(it, order.end());
        EXPECT_GE(static_cast<size_t>(it - order.begin()), rank);
        rank = it - order.begin();
        EXPECT_GE(p["percent"].get<double>(), percent);
        EXPECT_GE(p["epoch"].get<double>(), epoch);
        percent = p["percent"];
        epoch = p["epoch"];
    }
    EXPECT_EQ(last["percent"], 100.0);
    EXPECT_EQ(last["epochsTotal"], 8);
    EXPECT_FALSE(last["logs"].empty());
    // Each log entry's time "t" is 8 characters long.
    EXPECT_EQ(last["logs"][0]["t"].get<std::string>().size(), 8u);

    const auto card = last["completedModel"];
    const std::string id = card["id"];
    EXPECT_EQ(card["type"], "finetuned");
    EXPECT_EQ(card["baseBrain"], "quorvel/ngram-base");
    EXPECT_EQ(card["artifactPath"], id);
    EXPECT_EQ(card["name"], "FAQ Model");
    EXPECT_EQ(last["artifactPath"], id);

    // The bundle: a valid ZIP whose manifest carries the dataset digest and falling losses.
    HttpRequest art = get("/api/training/artifact");
    art.query["modelId"] = id;
    HttpResponse bundle = call(art);
    ASSERT_EQ(bundle.status, 200);
    EXPECT_EQ(*bundle.header("Content-Disposition"), "attachment; filename=\"faq_model.qiv-model.zip\"");
    const std::string zip_path = tmp_.file("bundle.zip");
    std::ofstream(zip_path, std::ios::binary) << bundle.body;
    // The bundle must pass the unzip tool's own integrity test; its manifest is then read from the
    // archive through a pipe.
    EXPECT_EQ(std::system(("unzip -tq " + zip_path + " > /dev/null").c_str()), 0);
    FILE* pipe = popen(("unzip -p " + zip_path + " manifest.json").c_str(), "r");
    std::string manifest_text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) manifest_text.append(buf, n);
    pclose(pipe);
    auto manifest = nlohmann::json::parse(manifest_text);
    EXPECT_EQ(manifest["datasetSha256"], profile["sha256"]);
    const auto& losses = manifest["losses"];
    // One loss per epoch (8). The last loss is below the first, and the final eval loss is below
    // ln(vocabularySize), which is what a uniform guess over the vocabulary would score.
    ASSERT_EQ(losses.size(), 8u);
    EXPECT_LT(losses.back()["loss"].get<double>(), losses.front()["loss"].get<double>());
    EXPECT_LT(losses.back()["evalLoss"].get<double>(), std::log(manifest["vocabularySize"].get<double>()));
    EXPECT_EQ(manifest["parameterCount"], manifest["vocabularySize"].get<uint64_t>() * 193);

    nlohmann::json infer = {{"modelId", id}, {"prompt", "Apakah fungsi graf dalam QuorvelDB?"}, {"maxNewTokens", 256}};
    // Inference is deterministic: two calls answer the same, and after reopen() the model loaded
    // from its stored files still answers the same.
    auto first = body_of(call(post("/api/training/infer", infer.dump())));
    auto second = body_of(call(post("/api/training/infer", infer.dump())));
    EXPECT_EQ(first["device"], "cpu");
    EXPECT_EQ(first, second);
    EXPECT_LE(first["generatedTokenCount"].get<int>(), 256);

    reopen();
    EXPECT_EQ(body_of(call(post("/api/training/infer", infer.dump()))), first);
    // The validated dataset is still known by its id.
    req["epochs"] = 1;
    EXPECT_EQ(call(post("/api/training/start", req.dump())).status, 202);
    service_->wait_for_run();
    EXPECT_EQ(body_of(call(get("/api/training/status")))["status"], "done");
    auto trained = body_of(call(get("/api/training/models/trained")));
    ASSERT_EQ(trained["models"].size(), 2u);
    EXPECT_TRUE(trained["models"][0] == card || trained["models"][1] == card);
    // A path given as a model id is unknown, and the base model has no artifact to download (404).
    nlohmann::json unknown = {{"modelId", "../models"}, {"prompt", "x"}, {"maxNewTokens", 4}};
    EXPECT_EQ(call(post("/api/training/infer", unknown.dump())).body, R"({"error":"Unknown model"})");
    HttpRequest no_art = get("/api/training/artifact");
    no_art.query["modelId"] = "quorvel/ngram-base";
    EXPECT_EQ(call(no_art).status, 404);

    // Secrets reach no output and no stored file.
    const std::string stored = all_stored_bytes();
    EXPECT_EQ(stored.find("hf_MARKER_TOKEN_123"), std::string::npos);
    EXPECT_EQ(manifest_text.find("hf_MARKER_TOKEN_123"), std::string::npos);
}

TEST_F(TrainingRun, SecondStartDuringARunIsRefused) {
    FakeTeacher slow;
    slow.reply(200, R"({"choices":[{"message":{"content":"Isi."}}]})", "", 800);
    // One added example has no output, so the run asks the teacher before training. The fake waits
    // 800 ms for each answer, which keeps the run active while the second start is sent.
    std::string content = read_all(QUORVEL_STUDIO_TEST_DATA_DIR "/trainer/faq.jsonl") + "{\"instruction\":\"Kosong?\"}\n";
    nlohmann::json dataset_req = {{"fileName", "faq.jsonl"}, {"content", content}, {"allowMissingOutput", true}};
    auto profile = body_of(call(post("/api/training/dataset", dataset_req.dump())));
    nlohmann::json req = start_request(profile);
    req["epochs"] = 1;
    req["teacher"] = {{"enabled", true}, {"baseUrl", slow.url()}, {"model", "t"}, {"apiKey", ""},
                      {"maxSamples", 5}, {"reviewExisting", false}, {"consent", true}};
    ASSERT_EQ(call(post("/api/training/start", req.dump())).status, 202);
    // The run waits on the slow teacher, so it is still active.
    HttpResponse second = call(post("/api/training/start", req.dump()));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, R"({"error":"A training run is already active"})");
    service_->wait_for_run();
    EXPECT_EQ(body_of(call(get("/api/training/status")))["status"], "done");
}

TEST_F(TrainingRun, LoopbackTeacherFillsMissingOutputsWithoutStoringItsKey) {
    FakeTeacher fake;
    const std::string key = "sk-RUN-KEY-77";
    std::string content = read_all(QUORVEL_STUDIO_TEST_DATA_DIR "/trainer/faq.jsonl");
    // Two examples lack outputs: one has an empty output and one has no output field at all.
    content += "{\"instruction\":\"Soalan tanpa jawapan?\",\"output\":\"\"}\n{\"instruction\":\"Satu lagi?\"}\n";
    nlohmann::json dataset_req = {{"fileName", "faq.jsonl"}, {"content", content}, {"allowMissingOutput", true}};
    auto profile = body_of(call(post("/api/training/dataset", dataset_req.dump())));
    ASSERT_EQ(profile["missingOutputs"], 2);

    nlohmann::json req = start_request(profile);
    req["epochs"] = 2;
    // Without the teacher a dataset with missing outputs cannot start.
    EXPECT_EQ(call(post("/api/training/start", req.dump())).body, R"({"error":"2 contoh tiada output"})");

    req["teacher"] = {{"enabled", true}, {"baseUrl", fake.url()}, {"model", "teacher-1"}, {"apiKey", key},
                      {"maxSamples", 1}, {"reviewExisting", false}, {"consent", true}};
    ASSERT_EQ(call(post("/api/training/start", req.dump())).status, 202);
    service_->wait_for_run();
    auto st = body_of(call(get("/api/training/status")));
    // With maxSamples 1 only one missing output is filled, so the run ends in error with one still
    // missing. With 2 both are filled and the run is done.
    EXPECT_EQ(st["status"], "error");  // one sample was not enough
    EXPECT_EQ(st["error"], "1 contoh masih tiada output");

    req["teacher"]["maxSamples"] = 2;
    ASSERT_EQ(call(post("/api/training/start", req.dump())).status, 202);
    service_->wait_for_run();
    st = body_of(call(get("/api/training/status")));
    EXPECT_EQ(st["status"], "done") << st.dump();
    auto seen = fake.seen();
    // Three requests: one from the failed run and two from the successful one. Each carries the
    // key as a bearer token and the system instruction, and the third asks about the second
    // missing example.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.authorization, "Bearer " + key);
        EXPECT_NE(s.body.find("Jawab dengan tepat."), std::string::npos);
    }
    EXPECT_NE(seen[2].body.find("Satu lagi?"), std::string::npos);
    // The key reaches neither the status answer nor any stored file.
    EXPECT_EQ(st.dump().find(key), std::string::npos);
    EXPECT_EQ(all_stored_bytes().find(key), std::string::npos);
}

}  // namespace
}  // namespace quorvel::trainer
