// The local training service's request handlers, independent of any HTTP server: a request in,
// a status, headers and body out. The HTTP layer (http_server.h) only moves bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_registry.h"
#include "database/database.h"
#include "ngram_model.h"
#include "traits/error.h"

namespace quorvel::trainer {

// 26 MiB: the largest request body. A dataset of the largest size may be sent as the file it is
// (POST /api/training/dataset with application/octet-stream), so escaping never matters.
inline constexpr uint64_t kMaxRequestBodyBytes = 27262976;
inline constexpr int kMaxUploadMb = 25;
inline constexpr std::string_view kBaseModelId = "quorvel/ngram-base";
inline constexpr std::string_view kEngineName = "quorvel-cpu-ngram";

struct HttpRequest {
    std::string method;
    std::string path;                            // decoded, without the query string
    std::map<std::string, std::string> query;    // decoded query arguments
    std::map<std::string, std::string> headers;  // names in lower case, the last of a repeated one
    std::vector<std::string> repeated_headers;   // names (lower case) that came more than once
    std::string body;

    const std::string* header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
    std::string body;
    // Asking again has the same effect (a read): a long answer may be refused as busy instead.
    bool repeatable = false;

    static HttpResponse json(int status, std::string body);
    static HttpResponse error(int status, std::string_view message);
    const std::string* header(std::string_view name) const;
};

struct ServiceOptions {
    std::string data_dir;
    uint16_t port = 3020;
    std::string ollama_tags_url = "http://127.0.0.1:11434/api/tags";
    long ollama_timeout_ms = 300;
    long teacher_timeout_ms = 10000;
    // Serves GETs outside /api (the page and its assets); none: such GETs get 404.
    std::function<std::optional<HttpResponse>(const HttpRequest&)> assets;
    // Called as each statement starts, with its database's name and the database held; tests
    // make a statement last as long as they choose with it.
    std::function<void(const std::string& db)> statement_started;
    // A transaction whose client sends nothing on it for this long is rolled back. Judged by
    // `clock` (the steady clock when none is given; tests give one of their own and call
    // expire_idle_transactions themselves).
    std::chrono::milliseconds transaction_idle{30000};
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// {"type":"query","rows":[...]}: rows as objects in column order, a repeated column name with
// ":2", ":3"..., blobs as lower-case hex, non-finite numbers as null.
std::string query_answer_json(const std::vector<Row>& rows);

// The header of a query's answer that gives its number of rows.
inline constexpr const char* kRowCountHeader = "X-Row-Count";
// The header of the first answer over a database whose open set a log aside: the notice that
// names where the log went (also written to the service's standard error).
inline constexpr const char* kOpenNoticeHeader = "X-Database-Notice";

struct DatasetRecord {
    std::string id;
    std::string name;
    std::string sha256;
    uint64_t rows = 0;
    uint64_t bytes = 0;
    uint64_t missing_outputs = 0;
    std::string source_json;  // empty when the dataset did not come from an export
};

struct ModelRecord {
    std::string id;
    std::string name;
    std::string card_json;
    std::string created_at;
};

class TrainerService {
public:
    // Creates the data directory (0700) and its folders, and loads the datasets and models that
    // earlier runs stored there.
    static Result<std::unique_ptr<TrainerService>> open(ServiceOptions options);
    ~TrainerService();
    TrainerService(const TrainerService&) = delete;
    TrainerService& operator=(const TrainerService&) = delete;

    // The port the Host and Origin checks expect; the server sets it once it is bound.
    void set_port(uint16_t port) { port_.store(port); }
    uint16_t port() const { return port_.load(); }

    // The refusals that need only the request head: Host, Origin, preflight, method, content type
    // and a declared body length. The HTTP layer calls it before reading any body.
    std::optional<HttpResponse> check_head(const HttpRequest& head, std::optional<uint64_t> declared_length) const;

    // The whole request: head checks, routing, the handler, then CORS headers for the page's own
    // origins. The HTTP layer passes the length it declared or counted when it kept no body.
    HttpResponse handle(const HttpRequest& request, std::optional<uint64_t> declared_length = std::nullopt);

    // A request the server will not take now (its address's share, the total or the memory for
    // bodies is spent, or a body larger than that memory): the head's own refusal when it has
    // one, else `status` with the message, a Retry-After when given, and the page's CORS headers.
    HttpResponse refusal(const HttpRequest& head, int status, std::string_view message,
                         unsigned retry_after_seconds = 0) const;

    // Access-Control-Allow-Origin for an origin the head check has let through.
    static void allow_origin(const HttpRequest& request, HttpResponse& response);

    // How long a request takes, so the server can keep quick answers apart from long work:
    // Instant ones are records or files in memory, Quick ones add at most the model runner's
    // short probe, Work is the rest (databases, stored files, training, outside calls).
    enum class RouteKind { Instant, Quick, Work };
    static RouteKind route_kind(const HttpRequest& head);

    // The database a request works on ("" for none), so the server runs one request per
    // database at a time and a request waiting for one holds no worker. It reads no more of the
    // body than it needs; the handler still locks the database, so a guess that differs from
    // what the handler reads costs only a wait.
    static std::string database_of(const HttpRequest& request);
    // What the request reads, as its database and its text, when it is a statement that only
    // reads (read from the parsed statement, whatever its wording): its long answer may be
    // refused as busy and asked again. "" for any other request.
    static std::string read_key(const HttpRequest& request);

    // Blocks until the current run (if any) has finished.
    void wait_for_run();

    // Rolls back the transactions whose client has been silent for the idle limit, and those
    // released while their statement ran (a thread of the service does so every second when no
    // clock is given).
    void expire_idle_transactions();

    // A request naming its client is under way from its head (or, for a statement naming it only in
    // its body, from the moment that body is in) to its end: its client counts as active
    // meanwhile, waiting for a worker or its database included, and its end as activity. The HTTP
    // layer calls request_began once the head has passed check_head, request_body_arrived once the
    // whole body is in when request_began gave no name, and request_ended with the name either
    // gave ("" none) when the request is over (see ClientRegistry).
    std::string request_began(const HttpRequest& head) { return clients_.request_began(head); }
    std::string request_body_arrived(const HttpRequest& request) { return clients_.request_body_arrived(request); }
    void request_ended(const std::string& client) { clients_.request_ended(client); }

    // Handlers, one per endpoint.
    HttpResponse system_specs(const HttpRequest& request);
    // {"db", "sql", "client", "work"}: the statement runs inside its client's transaction, if one
    // is open; the client is the one client_named() gives.
    HttpResponse sql_query(const HttpRequest& request);
    // POST {"client"}: the client is gone (its page unloads); its open transactions are rolled back,
    // one busy with a statement as that statement ends. Waits for no database.
    HttpResponse sql_release(const HttpRequest& request);
    // POST {"client"}: the client is still there (its page is open while its transaction is);
    // counts as its activity. Answers the databases where its transaction is open and the idle
    // limit in seconds. Waits for no database.
    HttpResponse sql_keepalive(const HttpRequest& request);
    // GET ?db=NAME: the database's catalog as the engine writes it (every table, as the desktop's
    // list_tables answers), read-only: a database that does not exist yet answers [].
    HttpResponse sql_tables(const HttpRequest& request);
    HttpResponse capabilities() const;
    HttpResponse models_local() const;
    HttpResponse model_status() const;
    HttpResponse model_download(const std::string& body) const;
    HttpResponse teacher_test(const std::string& body) const;
    HttpResponse dataset(const HttpRequest& request);
    HttpResponse start(const std::string& body);
    HttpResponse status() const;
    HttpResponse infer(const std::string& body);
    HttpResponse artifact(const HttpRequest& request) const;
    HttpResponse models_trained() const;

private:
    explicit TrainerService(ServiceOptions options);
    struct DbSlot {
        std::mutex mutex;
        std::optional<Database> db;
        // What the open that filled `db` has to tell (a log it set aside), until an answer
        // carries it.
        std::optional<std::string> notice;
        // The client whose transaction is open on `db`, when it last sent a statement, and what
        // it said it is doing ("" when it did not say).
        std::optional<std::string> owner;
        std::chrono::steady_clock::time_point owner_seen;
        std::string owner_work;
    };
    // Sets the slot's owner (its mutex held), keeping clients_ in step.
    void set_owner(const std::string& name, DbSlot& slot, std::optional<std::string> owner);
    // With the slot's mutex held: rolls back its transaction when its client released it or has
    // been silent for the idle limit with no request under way. Gives whether it did.
    bool settle_owner(const std::string& name, DbSlot& slot);
    // Rolls back the slot's open transaction (its mutex held) and tells clients_ why.
    void roll_back_owner(const std::string& name, DbSlot& slot, std::string_view why);
    // The answer with the slot's notice, if one waits, in kOpenNoticeHeader.
    static HttpResponse with_open_notice(DbSlot& slot, HttpResponse answer);
    struct RunState;
    struct RunPlan;


    // The open database of that name, opened (or created) on first use; with create false a
    // database that does not exist yet gives a null slot instead.
    Result<std::shared_ptr<DbSlot>> database_for(const std::string& name, bool create = true);
    void load_stored();
    void run_training(std::shared_ptr<RunPlan> plan);
    std::string dataset_path(const std::string& id) const;
    std::string model_dir(const std::string& id) const;

    ServiceOptions options_;
    std::atomic<uint16_t> port_;

    std::mutex dbs_mutex_;
    std::map<std::string, std::shared_ptr<DbSlot>> dbs_;

    ClientRegistry clients_;

    std::mutex sweep_mutex_;
    std::condition_variable sweep_wake_;
    bool sweep_stop_ = false;
    std::thread sweeper_;

    mutable std::mutex store_mutex_;  // datasets_ and models_
    std::map<std::string, DatasetRecord> datasets_;
    std::map<std::string, ModelRecord> models_;
    std::map<std::string, std::shared_ptr<const NgramModel>> loaded_models_;

    mutable std::mutex run_mutex_;
    std::unique_ptr<RunState> run_;
    std::thread worker_;
    std::atomic<bool> cancel_{false};
};

}  // namespace quorvel::trainer
