/*
 * Serves the trainer's local HTTP API: head checks and routing, SQL over named database files with
 * per-client transaction ownership, dataset upload, CPU training on a worker thread, inference and
 * model bundles. handle() runs check_head, matches a fixed route table and calls one handler, and
 * every answer it makes passes through allow_origin. Database slots live in dbs_ under dbs_mutex_,
 * each with its own mutex held while a statement runs; a sweeper thread and each statement settle
 * abandoned transactions through clients_. Datasets and models are files under the data folder
 * mirrored in maps under store_mutex_ and reloaded by load_stored, while run state is guarded by
 * run_mutex_ and written by the worker as training proceeds.
 */
#include "service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "commands.h"
#include "crypto/cipher_backend.h"
#include "dataset.h"
#include "dataset_export.h"
#include "http_client.h"
#include "platform/platform.h"
#include "graph/cypher/cypher.h"
#include "sql/executor/cte.h"
#include "sql/executor/executor.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "traits/json.h"
#include "traits/text.h"
#include "unicode/unicode.h"
#include "zip_store.h"

namespace quorvel::trainer {

namespace fs = std::filesystem;

namespace {

// Bounds on names a request may give; longer ones are refused before any path or file name is
// built from them.
constexpr size_t kMaxDbNameBytes = 128;
constexpr size_t kMaxModelNameBytes = 128;
// How many parsed examples an upload's answer echoes back as its preview.
constexpr size_t kPreviewExamples = 5;
// The token cap passed to the teacher for each answer it writes during a run.
constexpr int kTeacherMaxTokens = 512;

// The text as a quoted, escaped JSON string, for splicing into hand-built bodies.
std::string json_text(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// Plain byte comparisons, so the result never depends on the process locale and any non-ASCII byte
// fails.
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [A-Za-z0-9_][A-Za-z0-9_.-]*\.quorv, at most 128 bytes: a plain file name, never a path.
bool valid_db_name(std::string_view name) {
    constexpr std::string_view kExt = ".quorv";
    // A name no longer than the extension, such as ".quorv" alone, has no stem and is refused.
    if (name.size() > kMaxDbNameBytes || name.size() <= kExt.size()) return false;
    if (name.substr(name.size() - kExt.size()) != kExt) return false;
    // A leading '.' or '-' is refused, so "..x.quorv" and "-x.quorv" fail, and since '/' is never
    // allowed the name cannot reach outside the databases folder.
    if (!ascii_alnum(name[0]) && name[0] != '_') return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

// What the SQL endpoints accept: ":memory:" or a plain file name inside the databases folder.
bool service_db_name(std::string_view name) { return name == ":memory:" || valid_db_name(name); }

// Issued ids: a prefix and 32 lower-case hex digits.
bool valid_issued_id(std::string_view id, std::string_view prefix) {
    // With "ds_" the id is exactly 35 bytes: the prefix, then 32 digits from 0-9 and a-f;
    // upper-case hex fails.
    if (id.size() != prefix.size() + 32 || id.substr(0, prefix.size()) != prefix) return false;
    for (char c : id.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string issue_id(std::string_view prefix) {
    // 16 random bytes render as the 32 lower-case hex digits valid_issued_id accepts.
    uint8_t bytes[16];
    if (!platform::default_platform().secure_random(bytes, sizeof bytes).ok()) {
        // The clock and a counter still give distinct ids within this data directory.
        static std::atomic<uint64_t> counter{0};
        // Eight bytes of time and eight of counter fill the same 16 bytes, so a fallback id keeps
        // the issued form and passes valid_issued_id.
        uint64_t a = static_cast<uint64_t>(std::time(nullptr)), b = ++counter;
        std::memcpy(bytes, &a, 8);
        std::memcpy(bytes + 8, &b, 8);
    }
    return std::string(prefix) + studio::hex_lower(bytes);
}

std::string sha256_hex(std::string_view text) {
    uint8_t digest[cipher::kSha256Bytes];
    cipher::sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    return studio::hex_lower(digest);
}

// HH:MM:SS in UTC, the time stamp on each run log line.
std::string utc_clock() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// YYYY-MM-DD in UTC, the card's dates; as text these sort in date order, which models_trained
// relies on.
std::string utc_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Full UTC time stamp, written as the manifest's createdAt.
std::string utc_iso() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// A model name as part of a file name: lower case, anything but a-z, 0-9, "_" and "-" as "_".
std::string file_name_form(std::string_view name) {
    // Each byte is judged alone, so "My Model!" becomes "my_model_" and every byte of a multi-byte
    // character becomes its own '_'.
    std::string out;
    for (char c : name) {
        char l = ascii_lower(c);
        out += ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-') ? l : '_';
    }
    return out;
}

// One decimal in B from a billion, in M from 100,000, and in K below that: 600,000 gives "0.6M"
// and 99,999 gives "100.0K".
std::string param_size_text(uint64_t count) {
    if (count >= 1000000000) return fmt::format("{:.1f}B", static_cast<double>(count) / 1e9);
    if (count >= 100000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1e6);
    return fmt::format("{:.1f}K", static_cast<double>(count) / 1e3);
}

// The whole file in binary; any failure to open it, a missing file included, becomes an I/O error
// naming the path.
Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return EngineError::io_text("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
Status write_file(const std::string& path, std::string_view bytes) {
    // The temporary sits beside the target, so the rename stays within one folder.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return EngineError::io_text("cannot write " + tmp);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Checked after writing so a short write is reported before the rename replaces anything.
        if (!out) return EngineError::io_text("cannot write " + tmp);
    }
    std::error_code ec;
    // The rename replaces an existing target; when it fails the old file, if any, stays as it was.
    fs::rename(tmp, path, ec);
    if (ec) return EngineError::io_text("cannot write " + path);
    return {};
}

// Requests are small objects. A document of many tiny values takes many times the bytes of its
// text once built, so a body holding more values than any request needs (kMaxBodyValues) is
// refused before a document is built from it.

class ValueCounter : public nlohmann::json_sax<nlohmann::json> {
public:
    // Each scalar and each object or array opened counts one value; keys and closings count
    // nothing, and returning false stops sax_parse at once so a body past the limit is read no
    // further.
    bool null() override { return count(); }
    bool boolean(bool) override { return count(); }
    bool number_integer(number_integer_t) override { return count(); }
    bool number_unsigned(number_unsigned_t) override { return count(); }
    bool number_float(number_float_t, const string_t&) override { return count(); }
    bool string(string_t&) override { return count(); }
    bool binary(binary_t&) override { return count(); }
    bool start_object(std::size_t) override { return count(); }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return count(); }
    bool end_array() override { return true; }
    bool key(string_t&) override { return true; }
    // A syntax error ends the count; parse_json below then refuses the body as not JSON.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // True only when the limit was crossed, not when parsing stopped on a syntax error.
    bool too_many() const { return values_ > kMaxBodyValues; }

private:
    // Counts before comparing, so the value that makes kMaxBodyValues + 1 is the first one
    // refused.
    bool count() { return ++values_ <= kMaxBodyValues; }
    size_t values_ = 0;
};

// The body as a JSON object, or the refusal.
std::optional<HttpResponse> parse_body(const std::string& body, nlohmann::json& out) {
    ValueCounter counter;
    (void)nlohmann::json::sax_parse(body, &counter);
    if (counter.too_many()) return HttpResponse::error(400, "Request body holds too many JSON values");
    auto doc = parse_json(body, kMaxBodyDepth);
    // An array, a scalar, too deep a document or bad syntax all get the same 400.
    if (!doc.ok() || !doc->is_object()) return HttpResponse::error(400, "Request body must be a JSON object");
    out = std::move(doc).value();
    // nullopt means success with out holding the object; any returned response is the refusal to
    // send.
    return std::nullopt;
}

// A pointer into obj, valid as long as obj is, or null when the member is absent.
const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* name) {
    const auto* m = member(obj, name);
    // A present member that is not a string reads the same as an absent one.
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// A count kept in a stored record; a damaged value reads as 0 rather than throwing.
uint64_t count_member(const nlohmann::json& obj, const char* name) {
    const auto* m = member(obj, name);
    // Only an unsigned integer counts: -3, 2.5 or "7" as text all read as 0.
    return m != nullptr && m->is_number_unsigned() ? m->get<uint64_t>() : 0;
}

bool true_member(const nlohmann::json& obj, const char* name) {
    const auto* m = member(obj, name);
    // Only a JSON true counts; the text "true" or the number 1 reads as false.
    return m != nullptr && m->is_boolean() && m->get<bool>();
}

// A statement that changes nothing and may be asked again, from its parsed form whatever its
// wording (WITH, a leading comment, EXPLAIN, graph and openCypher reads): judged as the engine
// judges what it runs, every CTE body included. Rows returned by a write (RETURNING, also inside
// a WITH) are not.
bool statement_only_reads(std::string_view sql) {
    // Leading white space is trimmed first, so " MATCH ..." also takes the openCypher path.
    const std::string_view text = trim_white_space(sql);
    // The handle sends these to the openCypher reader before any SQL parsing.
    if (ascii_istarts_with(text, "MATCH") || ascii_istarts_with(text, "CYPHER")) {
        auto cypher = parse_cypher(text);
        // Only a parsed MATCH counts as a read; any other openCypher kind or a parse failure
        // counts as not.
        return cypher.ok() && std::holds_alternative<CypherMatch>(cypher->kind);
    }
    auto tokens = tokenize(text);
    // A text that does not lex, or holds no tokens, is never treated as a read.
    if (!tokens.ok() || tokens->empty()) return false;
    auto parsed = parse_statement(*tokens);
    // Both tests must hold; a query kind alone does not make a statement a read.
    return parsed.ok() && is_query_kind(parsed->kind()) && !statement_writes(*parsed);
}

// VACUUM INTO writes a copy wherever its path points (absolute, "..", /proc/self/cwd), and the
// service writes only inside its data folder, so the SQL endpoint refuses it. A text the lexer
// rejects is left to the engine, which rejects it the same way.
bool copies_database_out(std::string_view sql) {
    auto tokens = tokenize(sql);
    if (!tokens.ok()) return false;
    // Any adjacent VACUUM then INTO token pair counts, in any statement of a multi-statement text.
    for (size_t i = 0; i + 1 < tokens->size(); ++i)
        if ((*tokens)[i].kind() == TokenKind::Vacuum && (*tokens)[i + 1].kind() == TokenKind::Into) return true;
    return false;
}

// Engine values as JSON: blobs become lower-case hex text and vectors become arrays of floats.
void write_value(JsonWriter& w, const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null:
            w.null();
            break;
        case ValueKind::Integer:
            w.integer(v.integer_value());
            break;
        case ValueKind::Real:
            w.f64(v.real_value());  // non-finite as null
            break;
        case ValueKind::Text:
            w.string(v.text_value());
            break;
        case ValueKind::Blob:
            w.string(studio::hex_lower(v.blob_value()));
            break;
        case ValueKind::Vector:
            w.begin_array();
            for (float f : v.vector_value()) w.f32(f);
            w.end_array();
            break;
    }
}

}  // namespace

// Rows as objects keyed by column name; repeated names get a count suffix so no value is lost,
// e.g. columns id, id, name give keys "id", "id:2", "name", and a value past the row's named
// columns is keyed by its 1-based position, e.g. "column3".
std::string query_answer_json(const std::vector<Row>& rows) {
    std::string out = R"({"type":"query","rows":)";
    JsonWriter w(out);
    w.begin_array();
    for (const Row& row : rows) {
        w.begin_object();
        // Restarted for each row, since each row carries its own column names.
        std::map<std::string, int> seen;
        const auto& names = row.column_names();
        for (size_t i = 0; i < row.values.size(); ++i) {
            const std::string name = i < names.size() ? names[i] : fmt::format("column{}", i + 1);
            const int n = ++seen[name];
            w.key(n == 1 ? name : fmt::format("{}:{}", name, n));
            write_value(w, row.values[i]);
        }
        w.end_object();
    }
    w.end_array();
    // Closes the object opened in the literal prefix around the rows array.
    out += '}';
    return out;
}

// Sets only the status, the JSON Content-Type and the body; callers add any other headers.
HttpResponse HttpResponse::json(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::error(int status, std::string_view message) {
    // The message is escaped, so any text gives a valid {"error": ...} body.
    return json(status, "{\"error\":" + json_text(message) + "}");
}

// Case-insensitive name match; the first header with that name wins, and null means absent.
const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return &v;
    return nullptr;
}

// The run's state as the status endpoint reports it.
struct TrainerService::RunState {
    // Starts idle with no losses; start() replaces the whole state for each run, so nothing of an
    // earlier run leaks into the next.
    std::string status = "idle";
    double percent = 0;
    double epoch = 0;
    uint32_t epochs_total = 0;
    // Unset until the run reports a value; status writes null for an unset one.
    std::optional<double> loss, eval_loss;
    std::string current_step = "Belum dijalankan";
    std::string output_dir, manifest_path, artifact_path;
    std::string completed_model_json;  // the card, once done
    std::vector<std::pair<std::string, std::string>> logs;
    std::string error;

    // The three working phases; idle, done and error all let a new run start.
    bool active() const { return status == "preparing" || status == "training" || status == "packaging"; }
};

// What a validated start request asks for. The teacher key lives only here, for the run.
struct TrainerService::RunPlan {
    std::string model_name;
    std::string system_instruction;
    // A copy of the record taken at start, so the run no longer depends on datasets_.
    DatasetRecord dataset;
    TrainSettings settings;
    bool teacher_enabled = false;
    TeacherConfig teacher;
    // Used as given only when the request names no number; start() otherwise clamps the given one
    // to 1..200.
    uint32_t teacher_max_samples = 20;
    bool teacher_review_existing = false;
};

// open() prepares the folders and loads stored records around this constructor; the run state
// starts idle.
TrainerService::TrainerService(ServiceOptions options)
    : options_(std::move(options)),
      port_(options_.port),
      clients_(options_.transaction_idle, options_.clock),
      run_(std::make_unique<RunState>()) {}

TrainerService::~TrainerService() {
    // Setting cancel_ first makes train_ngram stop between batches, so the join does not wait out
    // a whole run.
    cancel_.store(true);
    if (worker_.joinable()) worker_.join();
    {
        // sweep_stop_ is set under sweep_mutex_ so the sweeper's wait predicate cannot miss it.
        std::lock_guard lock(sweep_mutex_);
        sweep_stop_ = true;
    }
    sweep_wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

Result<std::unique_ptr<TrainerService>> TrainerService::open(ServiceOptions options) {
    std::error_code ec;
    // A directory the service creates is its own (0700); one that exists keeps its mode.
    if (!fs::exists(options.data_dir, ec)) {
        fs::create_directories(options.data_dir, ec);
        if (ec) return EngineError::io_text(fmt::format("cannot create {}: {}", options.data_dir, ec.message()));
        // The 0700 mode goes on the data folder itself; parent folders created along the way keep
        // the process default.
        if (::chmod(options.data_dir.c_str(), 0700) != 0) return EngineError::io(errno);
    }
    for (const char* sub : {"databases", "datasets", "models"}) {
        // create_directory on a folder that already exists is no error, so reopening the same data
        // folder succeeds.
        fs::create_directory(fs::path(options.data_dir) / sub, ec);
        if (ec) return EngineError::io_text(fmt::format("cannot create {}/{}: {}", options.data_dir, sub, ec.message()));
    }
    std::unique_ptr<TrainerService> service(new TrainerService(std::move(options)));
    // Records are loaded before the sweeper starts and before the service is returned to take
    // requests.
    service->load_stored();
    // A transaction whose client went is rolled back even if nobody else comes to that database.
    if (!service->options_.clock) {
        // The thread holds a raw pointer; the destructor joins it before the service is freed.
        TrainerService* self = service.get();
        service->sweeper_ = std::thread([self] {
            std::unique_lock lock(self->sweep_mutex_);
            // wait_for returns false after each idle second, which runs a sweep, and true once
            // sweep_stop_ is set and notified, which ends the loop.
            while (!self->sweep_wake_.wait_for(lock, std::chrono::seconds(1), [self] { return self->sweep_stop_; })) {
                // sweep_mutex_ is released during the sweep so the destructor can set sweep_stop_
                // without waiting for it.
                lock.unlock();
                self->expire_idle_transactions();
                lock.lock();
            }
        });
    }
    return service;
}

std::string TrainerService::dataset_path(const std::string& id) const {
    // The content file; its metadata sits beside it under the same id with the extension .json.
    return options_.data_dir + "/datasets/" + id + ".jsonl";
}

std::string TrainerService::model_dir(const std::string& id) const { return options_.data_dir + "/models/" + id; }

// Rebuilds datasets_ and models_ from disk; an unreadable, badly named or damaged entry is skipped
// rather than failing the open.
void TrainerService::load_stored() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(options_.data_dir + "/datasets", ec)) {
        const std::string file = entry.path().filename().string();
        // Only the .json metadata files list a dataset; the .jsonl content beside each is read
        // when a run starts.
        if (file.size() < 5 || file.substr(file.size() - 5) != ".json") continue;
        const std::string id = file.substr(0, file.size() - 5);
        // Names that are not issued ids are ignored, so a stray file never becomes a record.
        if (!valid_issued_id(id, "ds_")) continue;
        auto text = read_file(entry.path().string());
        if (!text.ok()) continue;
        auto doc = parse_json(*text, 64);
        if (!doc.ok() || !doc->is_object()) continue;
        DatasetRecord rec;
        rec.id = id;
        // Missing or mistyped fields fall back to empty text or 0.
        rec.name = string_member(*doc, "name").value_or("");
        rec.sha256 = string_member(*doc, "sha256").value_or("");
        rec.rows = count_member(*doc, "rows");
        rec.bytes = count_member(*doc, "bytes");
        rec.missing_outputs = count_member(*doc, "missingOutputs");
        if (const auto* src = member(*doc, "source"); src != nullptr && src->is_object()) {
            // source is kept as re-serialised JSON text so profile_json can splice it back with
            // w.raw.
            JsonWriter w(rec.source_json);
            write_json(w, *src);
        }
        datasets_[id] = std::move(rec);
    }
    for (const auto& entry : fs::directory_iterator(options_.data_dir + "/models", ec)) {
        const std::string id = entry.path().filename().string();
        if (!valid_issued_id(id, "m_")) continue;
        auto card = read_file(model_dir(id) + "/card.json");
        if (!card.ok()) continue;
        auto doc = parse_json(*card, 64);
        if (!doc.ok() || !doc->is_object()) continue;
        // The card text is kept whole and served as is by models_trained; the name falls back to
        // the id.
        models_[id] = ModelRecord{id, string_member(*doc, "name").value_or(id), *card,
                                  string_member(*doc, "createdAt").value_or("")};
    }
}

namespace {

static_assert(kMaxDatasetBytes == uint64_t{kMaxUploadMb} * 1048576, "the limit shown to the user is the one kept");
constexpr std::string_view kDatasetTooLargeText = "Dataset melebihi had 25 MB";

// The request's media type, without its parameters.
std::string_view media_type(const HttpRequest& head) {
    // "application/json; charset=utf-8" gives "application/json"; an absent header gives empty
    // text.
    const std::string* type = head.header("content-type");
    const std::string_view media = type == nullptr ? std::string_view() : std::string_view(*type);
    return trim_white_space(media.substr(0, media.find(';')));
}

// A dataset sent as the file it is (see dataset()).
bool raw_dataset(const HttpRequest& head) {
    // All three must hold: POST, this exact path and the octet-stream media type.
    return head.method == "POST" && head.path == "/api/training/dataset" &&
           ascii_iequals(media_type(head), "application/octet-stream");
}

}  // namespace

std::optional<HttpResponse> TrainerService::check_head(const HttpRequest& head,
                                                       std::optional<uint64_t> declared_length) const {
    // Whether a header name is among those the request sent more than once.
    auto repeated = [&](const char* name) {
        return std::find(head.repeated_headers.begin(), head.repeated_headers.end(), name) != head.repeated_headers.end();
    };
    // One Host line, as HTTP/1.1 requires; a path or query value that decodes to a NUL would be
    // cut short by whatever reads it as a C string, so it is no path or value at all.
    if (repeated("host")) return HttpResponse::error(400, "Only one Host header is allowed");
    if (head.path.find('\0') != std::string::npos) return HttpResponse::error(400, "The request path holds a NUL");
    for (const auto& [name, value] : head.query)
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return HttpResponse::error(400, "A query value holds a NUL");
    // port_ is atomic and read afresh for every request.
    const std::string port = std::to_string(port_.load());
    const std::string* host = head.header("host");
    // Host must be exactly one of the two forms with this port; a missing Host, another port or
    // another name gets 403.
    if (host == nullptr || (*host != "127.0.0.1:" + port && *host != "localhost:" + port))
        return HttpResponse::error(403, "Host not allowed");
    if (repeated("origin")) return HttpResponse::error(403, "Origin not allowed");
    if (const std::string* origin = head.header("origin")) {
        // A request without Origin passes; one with it must name the service's own origin or the
        // app's scheme.
        if (*origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port && *origin != "quorvel://app")
            return HttpResponse::error(403, "Origin not allowed");
    }
    if (head.method == "OPTIONS") {
        const std::string* wanted = head.header("access-control-request-method");
        // A preflight passes when it asks for GET or POST or names no method; handle then answers
        // it.
        if (wanted != nullptr && *wanted != "GET" && *wanted != "POST") return HttpResponse::error(405, "Method not allowed");
        return std::nullopt;
    }
    // Only GET, POST, HEAD and OPTIONS get past this point.
    if (head.method != "GET" && head.method != "POST" && head.method != "HEAD")
        return HttpResponse::error(405, "Method not allowed");
    if (head.method == "POST") {
        // A dataset may come as the file it is, so that JSON escaping never makes it larger than
        // its limit; the type is still one a page of another origin cannot send unasked.
        if (raw_dataset(head)) {
            // A raw dataset is checked here against kMaxDatasetBytes, and the general body limit
            // below applies to it as well.
            if (declared_length && *declared_length > kMaxDatasetBytes) return HttpResponse::error(413, kDatasetTooLargeText);
        } else if (!ascii_iequals(media_type(head), "application/json")) {
            return HttpResponse::error(415, "Content-Type must be application/json");
        }
    }
    // An absent length means nothing to check here; handle passes the larger of the body received
    // and the declared size.
    if (declared_length && *declared_length > kMaxRequestBodyBytes) return HttpResponse::error(413, "Request body too large");
    return std::nullopt;
}

HttpResponse TrainerService::handle(const HttpRequest& request, std::optional<uint64_t> declared_length) {
    HttpResponse response = [&]() -> HttpResponse {
        // The larger of the two, so a body longer than its declared length is judged by what
        // arrived.
        const uint64_t length = std::max<uint64_t>(request.body.size(), declared_length.value_or(0));
        if (auto refusal = check_head(request, length)) return std::move(*refusal);
        if (request.method == "OPTIONS") {
            HttpResponse r;
            r.status = 204;
            r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
            // Lets the page send its client header, and lets the browser cache this preflight for
            // 600 seconds.
            r.headers.emplace_back("Access-Control-Allow-Headers", fmt::format("Content-Type, {}", kClientHeader));
            r.headers.emplace_back("Access-Control-Max-Age", "600");
            return r;
        }
        const std::string& path = request.path;
        const bool get = request.method == "GET" || request.method == "HEAD";
        struct Route {
            const char* path;
            bool post;
        };
        // post marks the routes that take POST; every other route takes GET or HEAD.
        static const Route kRoutes[] = {
            {"/api/system-specs", false},           {"/api/quorvel/query", true},
            {"/api/quorvel/tables", false},         {"/api/quorvel/release", true},
            {"/api/quorvel/keepalive", true},
            {"/api/training/capabilities", false},  {"/api/training/models/local", false},
            {"/api/training/model/status", false},  {"/api/training/model/download", true},
            {"/api/training/teacher/test", true},   {"/api/training/dataset", true},
            {"/api/training/start", true},          {"/api/training/status", false},
            {"/api/training/infer", true},          {"/api/training/artifact", false},
            {"/api/training/models/trained", false},
        };
        const Route* route = nullptr;
        // Exact path match only; the query is held apart in request.query, so it never affects the
        // match.
        for (const Route& r : kRoutes)
            if (path == r.path) route = &r;
        if (route == nullptr) {
            // Unrouted GETs and HEADs outside /api go to the asset callback when one is given;
            // anything else unrouted, or an asset the callback declines, gets 404.
            if (get && path.rfind("/api/", 0) != 0 && path != "/api" && options_.assets) {
                if (auto asset = options_.assets(request)) return std::move(*asset);
            }
            return HttpResponse::error(404, "Not found");
        }
        // HEAD counts as GET, so a GET or HEAD to a POST route, or a POST to a GET route, gets
        // 405.
        if (route->post != (request.method == "POST")) return HttpResponse::error(405, "Method not allowed");
        const std::string& b = request.body;
        if (path == "/api/system-specs") return system_specs(request);
        if (path == "/api/quorvel/query") return sql_query(request);
        if (path == "/api/quorvel/release") return sql_release(request);
        if (path == "/api/quorvel/keepalive") return sql_keepalive(request);
        if (path == "/api/quorvel/tables") return sql_tables(request);
        if (path == "/api/training/capabilities") return capabilities();
        if (path == "/api/training/models/local") return models_local();
        if (path == "/api/training/model/status") return model_status();
        if (path == "/api/training/model/download") return model_download(b);
        if (path == "/api/training/teacher/test") return teacher_test(b);
        if (path == "/api/training/dataset") return dataset(request);
        if (path == "/api/training/start") return start(b);
        if (path == "/api/training/status") return status();
        if (path == "/api/training/infer") return infer(b);
        if (path == "/api/training/artifact") return artifact(request);
        // The one route left once every other path has been matched above.
        return models_trained();
    }();
    // Every GET or HEAD answer is marked repeatable whatever its status; sql_query sets the mark
    // itself for read-only POSTs.
    if (request.method == "GET" || request.method == "HEAD") response.repeatable = true;
    // Runs on every answer, refusals included, so the page can read its errors.
    allow_origin(request, response);
    return response;
}

void TrainerService::allow_origin(const HttpRequest& request, HttpResponse& response) {
    // CORS only for the page's own origins, which the head check has already let through.
    if (const std::string* origin = request.header("origin"); origin != nullptr && response.status != 403) {
        response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
        // The page reads a query's count, and how long a busy service asks it to wait.
        response.headers.emplace_back("Access-Control-Expose-Headers",
                                      fmt::format("{}, Retry-After, {}, {}", kRowCountHeader, kClientHeader, kIdleSecondsHeader));
        // The answer's headers differ by Origin, so caches must keep them apart.
        response.headers.emplace_back("Vary", "Origin");
    }
}

// An answer given without running the route: a head that fails check_head gets that refusal
// instead of the given one, and Retry-After is added only for a wait above zero.
HttpResponse TrainerService::refusal(const HttpRequest& head, int status, std::string_view message,
                                     unsigned retry_after_seconds) const {
    HttpResponse response = [&] {
        // No length is passed, so only the head itself is judged here.
        if (auto refused = check_head(head, std::nullopt)) return std::move(*refused);
        HttpResponse r = HttpResponse::error(status, message);
        if (retry_after_seconds > 0) r.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
        return r;
    }();
    allow_origin(head, response);
    return response;
}

TrainerService::RouteKind TrainerService::route_kind(const HttpRequest& head) {
    // A preflight needs no work, so it is answered at once.
    if (head.method == "OPTIONS") return RouteKind::Instant;
    // A keep-alive only notes the time: answered at once, never behind statements.
    if (head.method == "POST" && head.path == "/api/quorvel/keepalive") return RouteKind::Instant;
    // Every other POST is Work.
    if (head.method != "GET" && head.method != "HEAD") return RouteKind::Work;
    // These GETs open a database or read a bundle file.
    if (head.path == "/api/quorvel/tables" || head.path == "/api/training/artifact") return RouteKind::Work;
    // Reads /proc/meminfo and may call the runner's tags URL, so it is neither instant nor full
    // work.
    if (head.path == "/api/system-specs") return RouteKind::Quick;
    // Everything else a GET reaches is a record in memory or an embedded asset.
    return RouteKind::Instant;
}

namespace {

// Finds a top-level text member ("db" unless told otherwise) of a request body and stops there,
// or once past the values or depth the handler accepts.
class DatabaseMember : public nlohmann::json_sax<nlohmann::json> {
public:
    // Looks for "db" by default; read_key reuses it with "sql". wanted_ is a view, so the text
    // passed must outlive the parser.
    explicit DatabaseMember(std::string_view wanted = "db") : wanted_(wanted) {}
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    // Taken only as the value of the wanted key directly inside the top-level object; returning
    // false then ends the parse with name filled, so the first such string wins.
    bool string(string_t& s) override {
        const bool wanted = depth_ == 1 && at_db_;
        if (!value()) return false;
        if (wanted) name = std::move(s);
        return !wanted;
    }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool key(string_t& k) override {
        // Only keys at depth 1 can mark the next value as wanted.
        at_db_ = depth_ == 1 && k == wanted_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // Empty unless the wanted member was found as a string.
    std::string name;

private:
    // Past the handler's bounds the body is refused: no need to read on.
    bool value() {
        // Every value clears at_db_, so a wanted key whose value is not a string leaves name
        // empty.
        at_db_ = false;
        return ++values_ <= kMaxBodyValues;
    }
    bool enter() {
        at_db_ = false;
        // Opening a container also clears at_db_, so a wanted key holding an object or array never
        // yields a nested string.
        return ++values_ <= kMaxBodyValues && ++depth_ <= static_cast<int>(kMaxBodyDepth);
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::string_view wanted_;
    int depth_ = 0;
    size_t values_ = 0;
    bool at_db_ = false;
};

}  // namespace

// The database a request will use, read without building a document; empty for other routes or an
// invalid name.
std::string TrainerService::database_of(const HttpRequest& request) {
    if (request.path == "/api/quorvel/tables" && (request.method == "GET" || request.method == "HEAD")) {
        auto q = request.query.find("db");
        // The tables route names its database in the query rather than the body.
        return q == request.query.end() || !service_db_name(q->second) ? std::string() : q->second;
    }
    if (request.path != "/api/quorvel/query" || request.method != "POST") return {};
    DatabaseMember sax;
    (void)nlohmann::json::sax_parse(request.body, &sax);
    return service_db_name(sax.name) ? sax.name : std::string();
}

// Equal for two requests only when both run the same read-only SQL text on the same database;
// empty for anything else.
std::string TrainerService::read_key(const HttpRequest& request) {
    if (request.path != "/api/quorvel/query" || request.method != "POST") return {};
    DatabaseMember sql("sql");
    (void)nlohmann::json::sax_parse(request.body, &sql);
    if (!statement_only_reads(sql.name)) return {};
    // A newline separates the two parts, and no valid database name can hold one.
    return database_of(request) + '\n' + sql.name;
}

HttpResponse TrainerService::system_specs(const HttpRequest& request) {
    double total_gb = 0;
    if (auto meminfo = read_file("/proc/meminfo"); meminfo.ok()) {
        std::istringstream in(*meminfo);
        std::string key;
        uint64_t kb = 0;
        // Reads a key and its number per line until MemTotal, skipping the rest of each other
        // line.
        while (in >> key >> kb) {
            if (key == "MemTotal:") {
                // kB to GiB with one decimal: 16,384,000 kB is 15.625, times 10 rounds to 156,
                // giving 15.6.
                total_gb = std::round(static_cast<double>(kb) / 1048576.0 * 10) / 10;
                break;
            }
            in.ignore(256, '\n');
        }
    }
    // A failed sysconf returns -1, so the answer falls back to 1 core below.
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // "runner=0": the caller generates nothing (Retrieval Only, generation off) or wants only the
    // machine's figures, so the runner's port is left alone and counts as not seen.
    const auto runner = request.query.find("runner");
    bool ollama = false;
    // Absent or any value but "0" probes the tags URL with a 1 MiB reply cap; only a 2xx reply
    // counts as running.
    if (runner == request.query.end() || runner->second != "0") {
        HttpCall call;
        call.url = options_.ollama_tags_url;
        call.timeout_ms = options_.ollama_timeout_ms;
        call.max_reply_bytes = 1048576;
        const HttpReply tags = http_call(call);
        ollama = tags.outcome == HttpReply::Outcome::Ok && tags.status >= 200 && tags.status < 300;
    }

    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("totalRamGb");
    w.f64(total_gb);
    w.key("cpuCores");
    w.integer(cores > 0 ? cores : 1);
    w.key("isOllamaRunning");
    w.boolean(ollama);
    w.end_object();
    return HttpResponse::json(200, std::move(out));
}

// The slot for a database name, opened on first use; a null slot, not an error, when a reader asks
// for one that does not exist.
Result<std::shared_ptr<TrainerService::DbSlot>> TrainerService::database_for(const std::string& name, bool create) {
    const std::string path = options_.data_dir + "/databases/" + name;
    // A database that does not exist yet has no tables; a reader neither makes its file nor
    // keeps a slot for it.
    auto absent = [&] {
        std::error_code ec;
        return !create && (name == ":memory:" || !fs::exists(path, ec));
    };
    std::shared_ptr<DbSlot> slot;
    {
        // dbs_mutex_ is held only to find or add the slot; the open happens under the slot's own
        // mutex, so other databases are not held up by it.
        std::lock_guard lock(dbs_mutex_);
        auto it = dbs_.find(name);
        if (it == dbs_.end()) {
            // A reader never adds a slot for a missing file.
            if (absent()) return std::shared_ptr<DbSlot>();
            it = dbs_.emplace(name, std::make_shared<DbSlot>()).first;
        }
        slot = it->second;
    }
    std::lock_guard lock(slot->mutex);
    if (!slot->db) {
        // Checked again here because a slot can exist without an open database, as after a failed
        // open by a writer.
        if (absent()) return std::shared_ptr<DbSlot>();
        // An in-memory database is opened once and kept in its slot, so later statements see the
        // same data.
        auto opened = name == ":memory:" ? Database::open_in_memory() : Database::open(path);
        if (!opened.ok()) return std::move(opened).error();
        // Printed once now and kept for the next answer on this slot.
        slot->notice = opened->set_aside_notice(path);
        if (slot->notice) std::fprintf(stderr, "quorvel-trainer: %s\n", slot->notice->c_str());
        slot->db.emplace(std::move(opened).value());
    }
    // The slot mutex is released on return; callers lock it again before using the database.
    return slot;
}

HttpResponse TrainerService::with_open_notice(DbSlot& slot, HttpResponse answer) {
    // std::exchange clears the notice, so only the first answer after the open carries the header.
    if (slot.notice) answer.headers.emplace_back(kOpenNoticeHeader, *std::exchange(slot.notice, std::nullopt));
    return answer;
}

void TrainerService::set_owner(const std::string& name, DbSlot& slot, std::optional<std::string> owner) {
    // Each real change goes through clients_ so it sees every handover; the work label belonged to
    // the old owner and is cleared.
    if (slot.owner == owner) return;
    clients_.transaction_passed(name, slot.owner, owner);
    slot.owner = std::move(owner);
    slot.owner_work.clear();
}

bool TrainerService::settle_owner(const std::string& name, DbSlot& slot) {
    if (!slot.owner) return false;
    // Judged from when the owner was last seen; true is returned only when the transaction was
    // rolled back.
    const auto verdict = clients_.judge(*slot.owner, name, slot.owner_seen);
    if (verdict == ClientRegistry::Verdict::Stays) return false;
    roll_back_owner(name, slot, clients_.reason(verdict));
    return true;
}

void TrainerService::roll_back_owner(const std::string& name, DbSlot& slot, std::string_view why) {
    if (!slot.owner) return;
    // Copied because set_owner clears slot.owner before the registry is told.
    const std::string client = *slot.owner;
    set_owner(name, slot, std::nullopt);
    // ROLLBACK runs only if a transaction is really open, and its result is not used.
    if (slot.db && slot.db->is_in_transaction()) (void)slot.db->execute("ROLLBACK");
    // Recorded so the client can be told at its next statement.
    clients_.rolled_back(client, name, why);
}

void TrainerService::expire_idle_transactions() {
    // Copied so dbs_mutex_ is not held while slots are settled.
    std::vector<std::pair<std::string, std::shared_ptr<DbSlot>>> slots;
    {
        std::lock_guard lock(dbs_mutex_);
        for (const auto& [name, slot] : dbs_) slots.emplace_back(name, slot);
    }
    for (auto& [name, slot] : slots) {
        // A slot busy with a statement is looked at the next time round (or by that statement).
        std::unique_lock lock(slot->mutex, std::try_to_lock);
        // A slot that cannot be locked at once is left for a later sweep.
        if (lock.owns_lock()) settle_owner(name, *slot);
    }
}

namespace {

// The client a release or keep-alive names (see client_named), which must be one.
std::optional<std::string> named_in(const HttpRequest& request, std::optional<HttpResponse>& refusal) {
    nlohmann::json req;
    // Refused unless the body is a JSON object and a valid client name is given; refusal is set
    // whenever nullopt is returned.
    if (auto bad = parse_body(request.body, req)) {
        refusal = std::move(bad);
        return std::nullopt;
    }
    // An absent name is refused here too, since a release or keep-alive has no one to act for
    // otherwise.
    ClientName named = client_named(request.header("x-quorvel-client"), body_client(request.body));
    if (named.kind != ClientName::Kind::Named) {
        refusal = HttpResponse::error(400, "Invalid client name");
        return std::nullopt;
    }
    return std::move(named.name);
}

}  // namespace

HttpResponse TrainerService::sql_release(const HttpRequest& request) {
    std::optional<HttpResponse> refusal;
    const auto client = named_in(request, refusal);
    if (!client) return std::move(*refusal);
    // Its databases from the clients' record, not by locking each database in turn: a statement
    // running on one must not hold this up, nor another client's database be waited for.
    const std::set<std::string> owned = clients_.release(*client);
    // rolled counts slots this client still owned when locked; pending counts those busy at the
    // time.
    uint64_t rolled = 0, pending = 0;
    for (const std::string& name : owned) {
        std::shared_ptr<DbSlot> slot;
        {
            std::lock_guard lock(dbs_mutex_);
            if (auto it = dbs_.find(name); it != dbs_.end()) slot = it->second;
        }
        // A database whose slot is gone has nothing left to roll back.
        if (slot == nullptr) continue;
        // A database busy with a statement: rolled back as that statement ends (or by the sweeper).
        std::unique_lock lock(slot->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            ++pending;
            continue;
        }
        // Ownership may have passed on since the registry's record; only slots this client still
        // owns are touched.
        if (slot->owner != *client) continue;
        settle_owner(name, *slot);
        ++rolled;
    }
    // pending appears in the answer only when some database was busy.
    return HttpResponse::json(200, pending == 0 ? fmt::format(R"({{"ok":true,"rolledBack":{}}})", rolled)
                                                : fmt::format(R"({{"ok":true,"rolledBack":{},"pending":{}}})", rolled, pending));
}

HttpResponse TrainerService::sql_keepalive(const HttpRequest& request) {
    std::optional<HttpResponse> refusal;
    const auto client = named_in(request, refusal);
    if (!client) return std::move(*refusal);
    std::string out = R"({"open":[)";
    bool first = true;
    // The databases the client still holds open, answered with the idle limit as
    // {"open":[...],"idleSeconds":n}.
    for (const std::string& name : clients_.keep_alive(*client)) {
        if (!first) out += ',';
        first = false;
        out += json_text(name);
    }
    out += fmt::format(R"(],"idleSeconds":{}}})", clients_.idle_seconds());
    return HttpResponse::json(200, std::move(out));
}

HttpResponse TrainerService::sql_tables(const HttpRequest& request) {
    auto q = request.query.find("db");
    if (q == request.query.end() || !service_db_name(q->second)) return HttpResponse::error(400, "Invalid database name");
    const auto client_arg = request.query.find("client");
    // The client comes from the header or the client query parameter; an absent one is allowed
    // here, only an invalid one is refused.
    const ClientName named = client_named(request.header("x-quorvel-client"),
                                          client_arg == request.query.end() ? ClientName()
                                                                            : ClientName::of_text(client_arg->second));
    if (named.kind == ClientName::Kind::Invalid) return HttpResponse::error(400, "Invalid client name");
    const std::string& client = named.name;
    auto slot = database_for(q->second, /*create=*/false);
    if (!slot.ok()) return HttpResponse::error(422, studio::error_to_string(slot.error()));
    // A database that does not exist lists no tables, and asking does not create it.
    if (*slot == nullptr) return HttpResponse::json(200, "[]");
    std::lock_guard lock((*slot)->mutex);
    DbSlot& s = **slot;
    // A stale owner is settled first, so an abandoned transaction does not block the listing.
    settle_owner(q->second, s);
    // Inside another client's transaction the catalog would show what it has not committed.
    if (s.owner && *s.owner != client)
        return clients_.others_transaction(q->second, s.owner, s.owner_work, "The tables were not listed");
    auto json = s.db->schema_json();
    if (!json.ok()) return HttpResponse::error(422, studio::error_to_string(json.error()));
    return with_open_notice(s, HttpResponse::json(200, std::move(json).value()));
}

HttpResponse TrainerService::sql_query(const HttpRequest& request) {
    nlohmann::json req;
    if (auto bad = parse_body(request.body, req)) return std::move(*bad);
    auto db_name = string_member(req, "db");
    if (!db_name || !service_db_name(*db_name)) return HttpResponse::error(400, "Invalid database name");
    auto sql = string_member(req, "sql");
    // Any text passes here, empty included; the engine judges it.
    if (!sql) return HttpResponse::error(400, "sql must be a text");
    // The client the server counted while this waited, by the same rule.
    const ClientName named = client_named(request.header("x-quorvel-client"), body_client(request.body));
    if (named.kind == ClientName::Kind::Invalid) return HttpResponse::error(400, "Invalid client name");
    const std::string& client = named.name;
    // An optional label kept with the transaction this statement leaves open, passed to
    // others_transaction when another client is refused.
    const std::string work = string_member(req, "work").value_or("");
    // Refused before any database is opened or created.
    if (copies_database_out(*sql))
        return HttpResponse::error(403, "VACUUM INTO is not available here: the service writes only inside its data folder");
    auto slot = database_for(*db_name);
    if (!slot.ok()) return HttpResponse::error(422, studio::error_to_string(slot.error()));
    std::lock_guard lock((*slot)->mutex);
    DbSlot& s = **slot;
    settle_owner(*db_name, s);
    // A client whose transaction was rolled back in its absence is told so once, before anything
    // else it sends runs.
    if (!client.empty()) {
        if (auto note = clients_.take_rollback_note(client, *db_name))
            return ClientRegistry::rolled_back_before(std::move(*note));
    }
    // Any other owner blocks the statement; an anonymous client, whose name is empty, is blocked
    // by every owner.
    if (s.owner && *s.owner != client)
        return clients_.others_transaction(*db_name, s.owner, s.owner_work, "This statement was not run");
    // Called only once the statement is sure to run.
    if (options_.statement_started) options_.statement_started(*db_name);
    const Database& db = *s.db;
    HttpResponse answer = [&] {
        if (studio::classify_statement(*sql) == studio::StatementRoute::Query) {
            auto rows = db.query(*sql);
            if (!rows.ok()) return HttpResponse::error(422, studio::error_to_string(rows.error()));
            // The count ahead of the rows: the page shows a large result once its first rows are read.
            HttpResponse r = HttpResponse::json(200, query_answer_json(*rows));
            r.headers.emplace_back(kRowCountHeader, std::to_string(rows->size()));
            // A query answer is marked repeatable only when the statement provably writes nothing.
            r.repeatable = statement_only_reads(*sql);
            return r;
        }
        auto affected = db.execute(*sql);
        if (!affected.ok()) return HttpResponse::error(422, studio::error_to_string(affected.error()));
        return HttpResponse::json(200, fmt::format(R"({{"type":"execute","affectedRows":{}}})", *affected));
    }();
    // Whatever the statement did, the transaction it leaves open is its client's.
    if (db.is_in_transaction()) {
        const bool was_open = s.owner.has_value();
        // An anonymous client that opens a transaction gets a fresh c_ id, returned in headers
        // and, for execute answers, in the body, so it can continue.
        if (!s.owner) set_owner(*db_name, s, client.empty() ? issue_id("c_") : client);
        // A label without work words leaves the previous label in place.
        if (!ClientRegistry::work_words(work).empty()) s.owner_work = work;
        // Refreshed on every statement inside the transaction, which keeps the owner from being
        // judged idle.
        s.owner_seen = clients_.now();
        // Released while this statement ran: its client has gone, and nobody else may wait on it.
        // Judged before the answer is made, so that the answer names no transaction rolled back.
        // A write that ran inside it is told its change went with it (and its client's next
        // statement is not told again); a read keeps its rows, and the next statement is told.
        if (settle_owner(*db_name, s) && was_open && answer.status == 200 && !statement_only_reads(*sql)) {
            (void)clients_.take_rollback_note(client, *db_name);
            answer = ClientRegistry::rolled_back_under(*db_name);
        }
    } else {
        // No transaction is left open, as after a COMMIT, so ownership ends whichever client held
        // it.
        set_owner(*db_name, s, std::nullopt);
    }
    if (s.owner) {
        // Sent on every answer while a transaction is open, so its client learns its id and the
        // idle limit.
        answer.headers.emplace_back(kClientHeader, *s.owner);
        answer.headers.emplace_back(kIdleSecondsHeader, std::to_string(clients_.idle_seconds()));
        // Only execute answers gain the field, replacing the closing brace:
        // {"type":"execute","affectedRows":1} becomes
        // {"type":"execute","affectedRows":1,"client":"c_..."}.
        if (client.empty() && answer.status == 200 && answer.body.rfind(R"({"type":"execute")", 0) == 0) {
            answer.body.pop_back();
            answer.body += R"(,"client":)" + json_text(*s.owner) + "}";
        }
    }
    return with_open_notice(s, std::move(answer));
}
// A fixed answer: the built-in trainer is ready, with no CUDA and no optional dependencies.
HttpResponse TrainerService::capabilities() const {
    return HttpResponse::json(
        200, fmt::format(R"({{"ready":true,"engine":"{}","python":null,"dependencies":{{"trainer":true,)"
                         R"("huggingface_hub":false}},"optionalDependencies":{{"bitsandbytes":false}},)"
                         R"("cudaAvailable":false,"maxUploadMb":{}}})",
                         kEngineName, kMaxUploadMb));
}

// Lists only the built-in base model, with its id also given as its path.
HttpResponse TrainerService::models_local() const {
    return HttpResponse::json(200, fmt::format(R"({{"models":[{{"modelId":"{0}","available":true,"bytes":0,)"
                                               R"("localPath":"{0}"}}]}})",
                                               kBaseModelId));
}

// A fixed idle answer: there is never a download in progress.
HttpResponse TrainerService::model_status() const {
    return HttpResponse::json(200, R"({"status":"idle","modelId":"","localPath":"","bytes":0,"error":null})");
}

HttpResponse TrainerService::model_download(const std::string&) const {
    return HttpResponse::error(501, "Model downloads are not available: this trainer runs offline");
}

HttpResponse TrainerService::teacher_test(const std::string& body) const {
    nlohmann::json req;
    if (auto bad = parse_body(body, req)) return std::move(*bad);
    TeacherConfig config;
    // baseUrl and model are trimmed; apiKey is taken exactly as given.
    config.base_url = std::string(trim_white_space(string_member(req, "baseUrl").value_or("")));
    config.model = std::string(trim_white_space(string_member(req, "model").value_or("")));
    config.api_key = string_member(req, "apiKey").value_or("");
    config.timeout_ms = options_.teacher_timeout_ms;
    if (config.base_url.empty() || config.model.empty()) return HttpResponse::error(400, "API base URL dan model ID diperlukan");
    const auto started = std::chrono::steady_clock::now();
    // One short request with no system text and an 8-token cap; latency is measured around the
    // whole call.
    TeacherAnswer answer = ask_teacher(config, "", "Reply with OK.", 8);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A failed call becomes 502 carrying the teacher's message.
    if (!answer.ok) return HttpResponse::error(502, answer.text);
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("ok");
    w.boolean(true);
    w.key("model");
    w.string(answer.model);
    w.key("latencyMs");
    w.integer(ms.count());
    w.end_object();
    return HttpResponse::json(200, std::move(out));
}

namespace {

// The dataset's metadata as stored and as answered; with an empty list the preview is empty, which
// is how the stored .json is written.
std::string profile_json(const DatasetRecord& rec, const std::vector<Example>& examples) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(rec.name);
    w.key("rows");
    w.unsigned_integer(rec.rows);
    w.key("bytes");
    w.unsigned_integer(rec.bytes);
    w.key("sha256");
    w.string(rec.sha256);
    // Spliced raw only when the upload carried a source object.
    if (!rec.source_json.empty()) {
        w.key("source");
        w.raw(rec.source_json);
    }
    w.key("path");
    w.string(rec.id);
    w.key("missingOutputs");
    w.unsigned_integer(rec.missing_outputs);
    w.key("preview");
    w.begin_array();
    for (size_t i = 0; i < examples.size() && i < kPreviewExamples; ++i) {
        w.begin_object();
        w.key("instruction");
        w.string(examples[i].instruction);
        w.key("output");
        w.string(examples[i].output);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace

HttpResponse TrainerService::dataset(const HttpRequest& request) {
    // As JSON {"fileName", "content", "source", "allowMissingOutput"}, or the file as it is with
    // the other fields in the query (source as JSON text).
    nlohmann::json req, raw_source;
    std::optional<std::string> file_name;
    const std::string* content = nullptr;
    const nlohmann::json* source = nullptr;
    bool allow_missing = false;
    // In the raw form the body is the file and every other field comes from the query.
    if (raw_dataset(request)) {
        const auto name = request.query.find("fileName");
        if (name == request.query.end() || name->second.empty())
            return HttpResponse::error(400, "fileName and content must be texts");
        file_name = name->second;
        content = &request.body;
        // The raw body is checked as UTF-8 before any parsing.
        if (!unicode::is_valid_utf8(*content)) return HttpResponse::error(400, "Dataset mesti teks UTF-8");
        const auto allow = request.query.find("allowMissingOutput");
        // Only "true" or "1" allow missing outputs.
        allow_missing = allow != request.query.end() && (allow->second == "true" || allow->second == "1");
        if (const auto src = request.query.find("source"); src != request.query.end()) {
            // A query source is JSON text held to the same value and depth bounds as a body, and
            // must be an object.
            if (parse_body(src->second, raw_source)) return HttpResponse::error(400, "source must be a JSON object");
            source = &raw_source;
        }
    } else {
        if (auto bad = parse_body(request.body, req)) return std::move(*bad);
        file_name = string_member(req, "fileName");
        const nlohmann::json* content_value = member(req, "content");
        if (!file_name || content_value == nullptr || !content_value->is_string())
            return HttpResponse::error(400, "fileName and content must be texts");
        // content points into req, which lives to the end of this function.
        content = &content_value->get_ref<const std::string&>();
        source = member(req, "source");
        allow_missing = true_member(req, "allowMissingOutput");
    }
    // Applied to both forms; for the JSON form it is the decoded content that is measured.
    if (content->size() > kMaxDatasetBytes) return HttpResponse::error(413, kDatasetTooLargeText);
    ParsedDataset parsed = parse_dataset(*file_name, *content);
    if (!parsed.ok()) return HttpResponse::error(400, parsed.failure);

    DatasetRecord rec;
    rec.id = issue_id("ds_");
    rec.name = *file_name;
    rec.rows = parsed.examples.size();
    for (const Example& ex : parsed.examples)
        if (output_missing(ex.output)) ++rec.missing_outputs;
    // Refused unless allowed; start() later accepts such a dataset only with a teacher to fill the
    // gaps.
    if (rec.missing_outputs > 0 && !allow_missing)
        return HttpResponse::error(400, fmt::format("{} contoh tiada output", rec.missing_outputs));
    // Stored, sized and hashed in normalised form; this hash is what start() compares against and
    // seeds training from.
    const std::string normalised = normalise_examples(parsed.examples);
    rec.bytes = normalised.size();
    rec.sha256 = sha256_hex(normalised);
    if (source != nullptr && source->is_object()) {
        JsonWriter w(rec.source_json);
        write_json(w, *source);
    }

    // The content is written first, so load_stored, which lists datasets by their .json, never
    // lists one whose content was not stored.
    std::string meta = profile_json(rec, {});
    if (auto st = write_file(dataset_path(rec.id), normalised); !st.ok())
        return HttpResponse::error(500, "Dataset could not be stored");
    if (auto st = write_file(options_.data_dir + "/datasets/" + rec.id + ".json", meta); !st.ok())
        return HttpResponse::error(500, "Dataset could not be stored");
    std::string profile = profile_json(rec, parsed.examples);
    {
        std::lock_guard lock(store_mutex_);
        // Added to the map only after both files are written.
        datasets_[rec.id] = std::move(rec);
    }
    return HttpResponse::json(200, std::move(profile));
}

HttpResponse TrainerService::status() const {
    // Read under run_mutex_, so one answer never mixes two moments of the worker.
    std::lock_guard lock(run_mutex_);
    const RunState& r = *run_;
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("status");
    w.string(r.status);
    w.key("percent");
    w.f64(r.percent);
    w.key("epoch");
    w.f64(r.epoch);
    w.key("epochsTotal");
    w.unsigned_integer(r.epochs_total);
    w.key("loss");
    // null until the run has reported a loss.
    r.loss ? w.f64(*r.loss) : w.null();
    w.key("evalLoss");
    r.eval_loss ? w.f64(*r.eval_loss) : w.null();
    w.key("currentStep");
    w.string(r.current_step);
    w.key("outputDir");
    w.string(r.output_dir);
    w.key("manifestPath");
    w.string(r.manifest_path);
    w.key("artifactPath");
    w.string(r.artifact_path);
    w.key("completedModel");
    r.completed_model_json.empty() ? w.null() : w.raw(r.completed_model_json);
    w.key("logs");
    w.begin_array();
    for (const auto& [t, msg] : r.logs) {
        w.begin_object();
        w.key("t");
        w.string(t);
        w.key("msg");
        w.string(msg);
        w.end_object();
    }
    w.end_array();
    w.key("error");
    r.error.empty() ? w.null() : w.string(r.error);
    w.end_object();
    return HttpResponse::json(200, std::move(out));
}

namespace {

// An integer member within [lo, hi], or the refusal naming it.
std::optional<HttpResponse> ranged_integer(const nlohmann::json& req, const char* name, int64_t lo, int64_t hi,
                                           uint32_t& out) {
    const auto* m = member(req, name);
    if (m == nullptr || !m->is_number()) return HttpResponse::error(400, fmt::format("{} must be a number", name));
    // Read as a double, so 3.0 passes and 2.5 fails; a value past the range, such as 1e10, fails
    // before the cast.
    const double v = m->get<double>();
    if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || v != std::floor(v))
        return HttpResponse::error(400, fmt::format("{} must be a whole number from {} to {}", name, lo, hi));
    out = static_cast<uint32_t>(v);
    return std::nullopt;
}

}  // namespace

HttpResponse TrainerService::start(const std::string& body) {
    nlohmann::json req;
    if (auto bad = parse_body(body, req)) return std::move(*bad);
    {
        std::lock_guard lock(run_mutex_);
        // An early refusal before validation work; checked again below under the lock that starts
        // the worker.
        if (run_->active()) return HttpResponse::error(409, "A training run is already active");
    }
    auto plan = std::make_shared<RunPlan>();
    plan->model_name = std::string(trim_white_space(string_member(req, "modelName").value_or("")));
    if (plan->model_name.empty()) return HttpResponse::error(400, "Nama model diperlukan");
    if (plan->model_name.size() > kMaxModelNameBytes) return HttpResponse::error(400, "Model name is too long");
    const std::string base(trim_white_space(string_member(req, "baseModel").value_or("")));
    // Only the built-in base model, compared exactly after trimming.
    if (base != kBaseModelId) return HttpResponse::error(400, fmt::format("Base model {} is not available offline", base));
    plan->system_instruction = string_member(req, "systemInstruction").value_or("");

    // This member carries the dataset id, the "path" field of profile_json.
    const std::string dataset_id = string_member(req, "datasetPath").value_or("");
    {
        std::lock_guard lock(store_mutex_);
        auto it = datasets_.find(dataset_id);
        if (it == datasets_.end()) return HttpResponse::error(404, "Unknown dataset");
        plan->dataset = it->second;
    }
    const auto* profile = member(req, "datasetProfile");
    // The profile the page validated must carry the stored hash; a missing one never matches.
    if (profile == nullptr || !profile->is_object() || string_member(*profile, "sha256") != plan->dataset.sha256)
        return HttpResponse::error(400, "Dataset has changed since it was validated; validate it again");

    uint32_t epochs = 0, batch = 0, max_length = 0;
    if (auto bad = ranged_integer(req, "epochs", 1, 20, epochs)) return std::move(*bad);
    if (auto bad = ranged_integer(req, "batchSize", 1, 32, batch)) return std::move(*bad);
    const auto* lr = member(req, "learningRate");
    // Written as a negated range test, so any value outside 1e-7..0.01 is refused.
    if (lr == nullptr || !lr->is_number() || !(lr->get<double>() >= 1e-7 && lr->get<double>() <= 0.01))
        return HttpResponse::error(400, "learningRate must be a number from 0.0000001 to 0.01");
    if (auto bad = ranged_integer(req, "maxLength", 128, 4096, max_length)) return std::move(*bad);
    // Seeded by the dataset's hash, so the same dataset with the same settings trains the same
    // model.
    plan->settings = TrainSettings{epochs, batch, lr->get<double>(), max_length, seed_from_hex(plan->dataset.sha256)};

    if (const auto* teacher = member(req, "teacher"); teacher != nullptr && teacher->is_object()) {
        plan->teacher_enabled = true_member(*teacher, "enabled");
        if (plan->teacher_enabled) {
            if (!true_member(*teacher, "consent"))
                return HttpResponse::error(400, "Persetujuan penghantaran data ke teacher API diperlukan");
            plan->teacher.base_url = std::string(trim_white_space(string_member(*teacher, "baseUrl").value_or("")));
            plan->teacher.model = std::string(trim_white_space(string_member(*teacher, "model").value_or("")));
            plan->teacher.api_key = string_member(*teacher, "apiKey").value_or("");
            plan->teacher.timeout_ms = options_.teacher_timeout_ms;
            if (plan->teacher.base_url.empty() || plan->teacher.model.empty())
                return HttpResponse::error(400, "API base URL dan model ID diperlukan");
            const auto* limit = member(*teacher, "maxSamples");
            double n = (limit != nullptr && limit->is_number()) ? limit->get<double>() : 20;
            // A floor of the given number clamped to 1..200: 3.7 gives 3, 500 gives 200, 0 gives
            // 1, a non-finite value gives 1.
            plan->teacher_max_samples = static_cast<uint32_t>(std::clamp(std::isfinite(n) ? std::floor(n) : 1.0, 1.0, 200.0));
            plan->teacher_review_existing = true_member(*teacher, "reviewExisting");
        }
    }
    // Without a teacher nothing can fill missing outputs, so such a dataset is refused here rather
    // than failing in the worker.
    if (!plan->teacher_enabled && plan->dataset.missing_outputs > 0)
        return HttpResponse::error(400, fmt::format("{} contoh tiada output", plan->dataset.missing_outputs));

    std::lock_guard lock(run_mutex_);
    if (run_->active()) return HttpResponse::error(409, "A training run is already active");
    // The state is not active, so the previous worker has set its final status and is returning;
    // this join is short.
    if (worker_.joinable()) worker_.join();  // the previous run has finished
    *run_ = RunState{};
    run_->status = "preparing";
    run_->epochs_total = epochs;
    run_->current_step = "Menyediakan dataset";
    run_->logs.emplace_back(utc_clock(), fmt::format("Run for {} on {} examples", plan->model_name, plan->dataset.rows));
    // The plan is held by the thread's copy of the shared pointer, so it outlives this call.
    worker_ = std::thread([this, plan] { run_training(plan); });
    // 202: the run continues in the background and is followed through status().
    return HttpResponse::json(202, R"({"ok":true,"status":"preparing"})");
}

void TrainerService::wait_for_run() {
    std::thread t;
    {
        std::lock_guard lock(run_mutex_);
        // Moved out under the lock and joined outside it, since the worker needs run_mutex_ to
        // finish.
        t = std::move(worker_);
    }
    if (t.joinable()) t.join();
}

void TrainerService::run_training(std::shared_ptr<RunPlan> plan) {
    auto log = [this](std::string msg) {
        std::lock_guard lock(run_mutex_);
        run_->logs.emplace_back(utc_clock(), std::move(msg));
    };
    // Setting "error" makes active() false, so a new run may start after any failure.
    auto fail = [this](std::string msg) {
        std::lock_guard lock(run_mutex_);
        run_->status = "error";
        run_->current_step = "Latihan gagal";
        run_->error = msg;
        run_->logs.emplace_back(utc_clock(), std::move(msg));
    };

    auto content = read_file(dataset_path(plan->dataset.id));
    if (!content.ok()) return fail("The stored dataset cannot be read");
    // Parsed as .jsonl, the form dataset() wrote through normalise_examples.
    ParsedDataset parsed = parse_dataset(".jsonl", *content);
    if (!parsed.ok()) return fail("The stored dataset is damaged: " + parsed.failure);
    std::vector<Example>& examples = parsed.examples;

    if (plan->teacher_enabled) {
        // One budget for both passes, spent on every call made: with 20 calls and 30 missing
        // outputs, 20 are tried and no review happens.
        uint32_t budget = plan->teacher_max_samples;
        size_t filled = 0, reviewed = 0;
        for (int pass = 0; pass < 2; ++pass) {
            const bool review = pass == 1;
            if (review && !plan->teacher_review_existing) break;
            for (Example& ex : examples) {
                if (budget == 0) break;
                // Pass 0 takes only examples with missing outputs, pass 1 only those that have
                // one.
                if (output_missing(ex.output) == review) continue;
                TeacherAnswer answer = ask_teacher(plan->teacher, plan->system_instruction, ex.instruction, kTeacherMaxTokens);
                // Any teacher failure ends the whole run.
                if (!answer.ok) return fail("Teacher API: " + answer.text);
                --budget;
                // An answer output_missing rejects still costs one from the budget and leaves the
                // example as it was.
                if (output_missing(answer.text)) continue;
                ex.output = answer.text;
                ++(review ? reviewed : filled);
            }
        }
        log(fmt::format("Teacher filled {} outputs and reviewed {}", filled, reviewed));
    }
    size_t still_missing = 0;
    for (const Example& ex : examples)
        if (output_missing(ex.output)) ++still_missing;
    // Any output still missing, as when the budget ran out, ends the run before training.
    if (still_missing > 0) return fail(fmt::format("{} contoh masih tiada output", still_missing));

    {
        std::lock_guard lock(run_mutex_);
        run_->status = "training";
        run_->percent = 5;
        run_->current_step = "Melatih model n-gram";
        run_->logs.emplace_back(utc_clock(), fmt::format("Training {} epochs on the CPU", plan->settings.epochs));
    }
    uint32_t last_logged_epoch = 0;
    auto outcome = train_ngram(
        examples, plan->settings,
        [&](const TrainProgress& p) {
            std::lock_guard lock(run_mutex_);
            // Training spans 5 to 95 percent: halfway through is 50; max keeps the figure from
            // moving back.
            run_->percent = std::max(run_->percent, 5 + 90 * p.fraction);
            run_->epoch = std::max(run_->epoch, p.epoch);
            run_->loss = p.loss;
            // The small margin makes a fractional epoch just under a whole, such as 0.9999999999,
            // count as 1, so "Epoch 1" is logged once when the first epoch ends.
            const auto whole = static_cast<uint32_t>(std::floor(p.epoch + 1e-9));
            if (whole > last_logged_epoch) {
                last_logged_epoch = whole;
                run_->logs.emplace_back(utc_clock(), fmt::format("Epoch {} train loss {:.4f}", whole, p.loss));
            }
        },
        &cancel_);
    // Also the path of a cancel, which train_ngram reports as an error.
    if (!outcome.ok()) return fail(outcome.error().message());
    const auto& losses = outcome->epochs;
    {
        std::lock_guard lock(run_mutex_);
        run_->status = "packaging";
        run_->percent = std::max(run_->percent, 95.0);
        run_->current_step = "Membina artifak";
        if (!losses.empty()) {
            run_->loss = losses.back().loss;
            // A non-finite eval loss is left unset rather than reported.
            if (std::isfinite(losses.back().eval_loss)) run_->eval_loss = losses.back().eval_loss;
        }
        run_->logs.emplace_back(utc_clock(), "Packaging the model bundle");
    }

    const NgramModel& model = outcome->model;
    const std::string id = issue_id("m_");
    std::string manifest;
    {
        JsonWriter w(manifest);
        w.begin_object();
        w.key("name");
        w.string(plan->model_name);
        w.key("base");
        w.string(kBaseModelId);
        w.key("engine");
        w.string(kEngineName);
        w.key("vocabularySize");
        w.unsigned_integer(model.vocabulary().size());
        w.key("embeddingWidth");
        w.unsigned_integer(kEmbeddingWidth);
        w.key("contextTokens");
        // The model predicts from the two tokens before each one.
        w.unsigned_integer(2);
        w.key("parameterCount");
        w.unsigned_integer(model.parameter_count());
        w.key("trainExamples");
        w.unsigned_integer(outcome->train_examples);
        w.key("evalExamples");
        w.unsigned_integer(outcome->eval_examples);
        w.key("settings");
        w.begin_object();
        w.key("epochs");
        w.unsigned_integer(plan->settings.epochs);
        w.key("batchSize");
        w.unsigned_integer(plan->settings.batch_size);
        w.key("learningRate");
        w.f64(plan->settings.learning_rate);
        w.key("maxLength");
        w.unsigned_integer(plan->settings.max_length);
        w.end_object();
        w.key("losses");
        w.begin_array();
        for (size_t e = 0; e < losses.size(); ++e) {
            w.begin_object();
            w.key("epoch");
            w.unsigned_integer(e + 1);
            w.key("loss");
            w.f64(losses[e].loss);
            w.key("evalLoss");
            w.f64(losses[e].eval_loss);
            w.end_object();
        }
        w.end_array();
        w.key("datasetName");
        w.string(plan->dataset.name);
        w.key("datasetSha256");
        w.string(plan->dataset.sha256);
        w.key("createdAt");
        w.string(utc_iso());
        w.end_object();
    }
    std::string vocab;
    {
        JsonWriter w(vocab);
        w.begin_array();
        for (const auto& word : model.vocabulary().words()) w.string(word);
        w.end_array();
    }
    // infer reads vocab.json and weights.bin back from this archive by name.
    const std::string zip = write_stored_zip({{"manifest.json", manifest}, {"vocab.json", vocab}, {"weights.bin", model.weights_bytes()}});

    // The eval loss when finite, else the train loss, and 0 when no epoch ran.
    const double final_loss = losses.empty() ? 0
                              : std::isfinite(losses.back().eval_loss) ? losses.back().eval_loss
                                                                        : losses.back().loss;
    // MiB to two decimals: 1,572,864 bytes gives 1.5.
    const double size_mb = std::round(static_cast<double>(zip.size()) / 1048576.0 * 100) / 100;
    const std::string today = utc_date();
    std::string card;
    {
        JsonWriter w(card);
        w.begin_object();
        w.key("id");
        w.string(id);
        w.key("name");
        w.string(plan->model_name);
        w.key("version");
        w.string("1.0.0");
        w.key("type");
        w.string("finetuned");
        w.key("baseBrain");
        w.string(kBaseModelId);
        w.key("paramB");
        w.string(param_size_text(model.parameter_count()));
        w.key("adapterSizeMb");
        w.f64(size_mb);
        w.key("totalSizeMb");
        w.f64(size_mb);
        w.key("trainedOn");
        w.begin_array();
        w.string(plan->dataset.name);
        w.end_array();
        w.key("createdAt");
        w.string(today);
        w.key("lastUsed");
        w.string(today);
        w.key("status");
        w.string("ready");
        w.key("accuracy");
        w.null();
        w.key("finalLoss");
        // Rounded to four decimals: 2.345678 gives 2.3457.
        w.f64(std::round(final_loss * 10000) / 10000);
        w.key("description");
        w.string(fmt::format("Model n-gram perkataan dilatih pada CPU daripada {}", plan->dataset.name));
        w.key("tags");
        w.begin_array();
        for (const char* tag : {"finetuned", "cpu", "ngram"}) w.string(tag);
        w.end_array();
        w.key("artifactPath");
        // The model id, which artifact() and infer() take as modelId.
        w.string(id);
        w.end_object();
    }
    std::error_code ec;
    // The card is written after the bundle, so load_stored, which needs card.json, never lists a
    // model without its bundle.
    fs::create_directory(model_dir(id), ec);
    if (ec || !write_file(model_dir(id) + "/bundle.qiv-model.zip", zip).ok() ||
        !write_file(model_dir(id) + "/card.json", card).ok())
        return fail("The model bundle could not be stored");
    {
        std::lock_guard lock(store_mutex_);
        // Registered before status shows done, so a page that sees done finds the model listed.
        models_[id] = ModelRecord{id, plan->model_name, card, today};
    }
    std::lock_guard lock(run_mutex_);
    run_->status = "done";
    run_->percent = 100;
    // Ends at the full epoch count even if the last progress report fell short of it.
    run_->epoch = std::max(run_->epoch, static_cast<double>(plan->settings.epochs));
    run_->current_step = "Sedia diterbitkan";
    run_->output_dir = id;
    run_->manifest_path = id + "/manifest.json";
    run_->artifact_path = id;
    run_->completed_model_json = card;
    run_->logs.emplace_back(utc_clock(), fmt::format("Bundle ready: {} parameters", model.parameter_count()));
}

HttpResponse TrainerService::infer(const std::string& body) {
    nlohmann::json req;
    if (auto bad = parse_body(body, req)) return std::move(*bad);
    const std::string id = string_member(req, "modelId").value_or("");
    const std::string prompt = string_member(req, "prompt").value_or("");
    // Empty or white-space-only prompts are refused.
    if (trim_white_space(prompt).empty()) return HttpResponse::error(400, "Masukkan prompt ujian offline");
    size_t max_new = 256;
    if (const auto* m = member(req, "maxNewTokens"); m != nullptr && m->is_number()) {
        const double v = m->get<double>();
        // Defaults to 256; 0.5 gives 1 and 5000 gives kMaxGeneratedTokens.
        max_new = v >= 1 ? static_cast<size_t>(std::min(v, static_cast<double>(kMaxGeneratedTokens))) : 1;
    }
    std::shared_ptr<const NgramModel> model;
    {
        std::lock_guard lock(store_mutex_);
        // Only models known to models_ are loaded, so an id never reaches a path unchecked.
        if (models_.find(id) == models_.end()) return HttpResponse::error(404, "Unknown model");
        // A model parsed once is kept in loaded_models_ and shared by later calls.
        if (auto it = loaded_models_.find(id); it != loaded_models_.end()) model = it->second;
    }
    if (!model) {
        auto zip = read_file(model_dir(id) + "/bundle.qiv-model.zip");
        if (!zip.ok()) return HttpResponse::error(500, "The model bundle cannot be read");
        auto entries = read_stored_zip(*zip);
        if (!entries.ok()) return HttpResponse::error(500, entries.error().message());
        const ZipEntry *vocab_entry = nullptr, *weights_entry = nullptr;
        for (const auto& e : *entries) {
            if (e.name == "vocab.json") vocab_entry = &e;
            if (e.name == "weights.bin") weights_entry = &e;
        }
        if (vocab_entry == nullptr || weights_entry == nullptr)
            return HttpResponse::error(500, "Damaged model bundle: missing entries");
        // Depth 4 is enough for a flat array of strings.
        auto words_doc = parse_json(vocab_entry->data, 4);
        if (!words_doc.ok() || !words_doc->is_array()) return HttpResponse::error(500, "Damaged model bundle: vocabulary");
        std::vector<std::string> words;
        for (const auto& w : *words_doc) {
            if (!w.is_string()) return HttpResponse::error(500, "Damaged model bundle: vocabulary");
            words.push_back(w.get<std::string>());
        }
        auto vocabulary = Vocabulary::from_words(std::move(words));
        if (!vocabulary.ok()) return HttpResponse::error(500, vocabulary.error().message());
        auto loaded = NgramModel::from_bytes(std::move(vocabulary).value(), weights_entry->data);
        if (!loaded.ok()) return HttpResponse::error(500, loaded.error().message());
        // Held as const, so concurrent generate calls share it read-only.
        model = std::make_shared<const NgramModel>(std::move(loaded).value());
        std::lock_guard lock(store_mutex_);
        loaded_models_[id] = model;
    }
    const auto gen = model->generate(prompt, max_new);
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("answer");
    w.string(gen.text);
    w.key("device");
    w.string("cpu");
    w.key("generatedTokenCount");
    w.unsigned_integer(gen.tokens);
    w.end_object();
    return HttpResponse::json(200, std::move(out));
}

HttpResponse TrainerService::artifact(const HttpRequest& request) const {
    auto q = request.query.find("modelId");
    std::string name;
    {
        std::lock_guard lock(store_mutex_);
        // A missing modelId gets the same 404 as an unknown one.
        auto it = q == request.query.end() ? models_.end() : models_.find(q->second);
        if (it == models_.end()) return HttpResponse::error(404, "Unknown model");
        name = it->second.name;
    }
    // Read outside the lock; a model's bundle is written before it is ever added to models_.
    auto zip = read_file(model_dir(q->second) + "/bundle.qiv-model.zip");
    if (!zip.ok()) return HttpResponse::error(500, "The model bundle cannot be read");
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "application/zip");
    // The download name comes from file_name_form, so "My Model!" downloads as
    // "my_model_.qiv-model.zip".
    r.headers.emplace_back("Content-Disposition",
                           fmt::format("attachment; filename=\"{}.qiv-model.zip\"", file_name_form(name)));
    r.body = std::move(zip).value();
    return r;
}

HttpResponse TrainerService::models_trained() const {
    std::vector<const ModelRecord*> list;
    std::lock_guard lock(store_mutex_);
    for (const auto& [id, rec] : models_) list.push_back(&rec);
    // Newest date first; stable, so models of the same date keep the map's id order.
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->created_at > b->created_at; });
    std::string out = R"({"models":[)";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        out += list[i]->card_json;
    }
    out += "]}";
    return HttpResponse::json(200, std::move(out));
}

}  // namespace quorvel::trainer
