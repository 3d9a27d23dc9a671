// Embind bindings of the engine for the web pages: one class over an in-memory Database. Every
// failure leaves as a script Error carrying the engine's display text; a stray C++ exception
// becomes "Internal error: {}". The ES wrapper (wrapper.js) turns this class into QuorvelWasm.
#include <emscripten/bind.h>
#include <emscripten/emscripten.h>
#include <emscripten/val.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "memory/rabitq.h"
#include "qiv/qiv_json.h"
#include "sql/executor/statement_route.h"
#include "traits/error.h"
#include "traits/json.h"
#include "traits/row.h"

namespace quorvel {
namespace {

using emscripten::val;

constexpr const char* kVersion = "1.0.1";

// An engine failure on its way to script.
struct EngineFailure {
    std::string text;
};

template <typename T>
T take(Result<T> r) {
    if (!r.ok()) throw EngineFailure{r.error().message()};
    return std::move(r).value();
}

// Script throws unwind through wasm frames, so the Error is raised only after every C++ handler
// has finished.
[[noreturn]] void throw_script_error(const std::string& text) { val::global("Error").new_(val(text)).throw_(); }

// Runs body; on a failure returns false with the text script sees.
template <typename F>
bool attempt(F&& body, std::string& failure) {
    try {
        body();
        return true;
    } catch (const EngineFailure& e) {
        failure = e.text;
    } catch (const std::exception& e) {
        failure = std::string("Internal error: ") + e.what();
    } catch (...) {
        failure = "Internal error: unknown exception";
    }
    return false;
}

template <typename F>
auto guarded(F&& body) -> decltype(body()) {
    std::string failure;
    std::optional<decltype(body())> value;
    if (attempt([&] { value.emplace(body()); }, failure)) return std::move(*value);
    throw_script_error(failure);
}

template <typename To>
To saturate(uint64_t n) {
    return n > static_cast<uint64_t>(std::numeric_limits<To>::max()) ? std::numeric_limits<To>::max()
                                                                      : static_cast<To>(n);
}

std::span<const uint8_t> as_bytes(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// A copy of the bytes owned by script.
val to_uint8_array(const std::vector<uint8_t>& bytes) {
    return val::global("Uint8Array").new_(emscripten::typed_memory_view(bytes.size(), bytes.data()));
}

// The ten MemoryConfig limits by name; absent ones keep their defaults.
Result<MemoryConfig> parse_memory_config(const std::string& text) {
    const EngineError invalid = EngineError::constraint("Invalid memory resource/index configuration");
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return invalid;
    MemoryConfig config;
    const std::pair<const char*, uint64_t MemoryConfig::*> fields[] = {
        {"max_documents", &MemoryConfig::max_documents},
        {"max_estimated_bytes", &MemoryConfig::max_estimated_bytes},
        {"max_document_bytes", &MemoryConfig::max_document_bytes},
        {"max_vector_dimensions", &MemoryConfig::max_vector_dimensions},
        {"max_vector_spaces", &MemoryConfig::max_vector_spaces},
        {"max_batch_documents", &MemoryConfig::max_batch_documents},
        {"max_candidates", &MemoryConfig::max_candidates},
        {"hnsw_m", &MemoryConfig::hnsw_m},
        {"ef_construction", &MemoryConfig::ef_construction},
        {"ef_search", &MemoryConfig::ef_search},
    };
    for (const auto& item : j.items()) {
        const std::string& name = item.key();
        const auto* field = std::find_if(std::begin(fields), std::end(fields),
                                         [&](const auto& f) { return name == f.first; });
        if (field == std::end(fields) || !item.value().is_number_unsigned()) return invalid;
        config.*(field->second) = item.value().get<uint64_t>();
    }
    if (Status s = config.validate(); !s.ok()) return s.error();
    return config;
}

// Rows as plain objects, column name to value: numbers, text, vectors as arrays, null, and a
// blob in the value JSON form.
std::string rows_to_plain_json(const std::vector<Row>& rows) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const Row& row : rows) {
        w.begin_object();
        const std::vector<std::string>& names = row.column_names();
        for (size_t i = 0; i < names.size() && i < row.values.size(); ++i) {
            w.key(names[i]);
            const Value& v = row.values[i];
            switch (v.kind()) {
                case ValueKind::Null: w.null(); break;
                case ValueKind::Integer: w.integer(v.integer_value()); break;
                case ValueKind::Real: w.f64(v.real_value()); break;
                case ValueKind::Text: w.string(v.text_value()); break;
                case ValueKind::Vector:
                    w.begin_array();
                    for (float f : v.vector_value()) w.f32(f);
                    w.end_array();
                    break;
                case ValueKind::Blob: v.serialize(w); break;
            }
        }
        w.end_object();
    }
    w.end_array();
    return out;
}

class WasmDatabase {
public:
    WasmDatabase() : db_(guarded([] { return take(Database::open_in_memory()); })) {}
    explicit WasmDatabase(Database db) : db_(std::move(db)) {}

    static WasmDatabase import_bytes(const std::string& bytes) {
        return guarded([&] { return WasmDatabase(take(Database::open_image(as_bytes(bytes), std::nullopt))); });
    }
    static WasmDatabase import_bytes_with_memory_config(const std::string& bytes, const std::string& config) {
        return guarded([&] {
            MemoryConfig memory = take(parse_memory_config(config));
            return WasmDatabase(take(Database::open_image(as_bytes(bytes), std::nullopt, memory)));
        });
    }
    static WasmDatabase import_encrypted_bytes(const std::string& bytes, const std::string& passphrase) {
        return guarded([&] { return WasmDatabase(take(Database::open_image(as_bytes(bytes), passphrase))); });
    }
    val export_bytes() const {
        return guarded([&] { return to_uint8_array(take(db_.export_image())); });
    }

    // The statement calls run through the exports below, not embind.
    int32_t execute(std::string_view sql) const { return saturate<int32_t>(take(db_.execute(sql))); }
    uint32_t execute_params(std::string_view sql, std::string_view params) const {
        return saturate<uint32_t>(take(db_.execute_bound(sql, params)));
    }
    std::string query_json(std::string_view sql) const { return take(db_.query_json(sql)); }
    std::string query_params_json(std::string_view sql, std::string_view params) const {
        return rows_to_plain_json(take(db_.query_bound(sql, params)));
    }
    // The object's address, which script passes back to those exports.
    uintptr_t handle() { return reinterpret_cast<uintptr_t>(this); }
    std::string schema_json() const {
        return guarded([&] { return take(db_.schema_json()); });
    }
    bool is_in_transaction() const {
        return guarded([&] { return db_.is_in_transaction(); });
    }

    uint64_t remember(const std::string& content) const {
        return guarded([&] { return take(db_.remember(content)); });
    }
    uint64_t memory_remember(const std::string& content, double importance, const std::string& tags) const {
        return guarded([&] { return take(db_.memory_remember(content, importance, tags)); });
    }
    std::string recall_json(const std::string& query, uint32_t limit) const {
        return guarded([&] { return take(db_.recall_json(query, limit)); });
    }
    std::string memory_recall_json(const std::string& query, uint32_t limit) const {
        return guarded([&] { return take(db_.memory_recall_json(query, limit)); });
    }
    std::string memory_recall_rrf_json(const std::string& query, uint32_t limit, double rrf_k) const {
        return guarded([&] { return take(db_.memory_recall_rrf_json(query, limit, rrf_k)); });
    }
    std::string recall_prompt(const std::string& query, uint32_t limit) const {
        return guarded([&] { return take(db_.recall_prompt(query, limit)); });
    }
    uint64_t store_memory_json(const std::string& document) const {
        return guarded([&] { return take(db_.store_memory_json(document)); });
    }
    std::string search_memories_json(const std::string& search) const {
        return guarded([&] { return take(db_.search_memories_json(search)); });
    }
    bool forget_memory(uint64_t id) const {
        return guarded([&] { return take(db_.forget_memory(id)); });
    }
    std::string memory_request_json(const std::string& operation, const std::string& payload) const {
        return guarded([&] { return take(db_.memory_request_json(operation, payload)); });
    }
    std::string graph_rag_query_json(const std::string& query, uint32_t top_seeds, uint32_t max_hops,
                                     uint32_t limit) const {
        return guarded([&] { return take(db_.graph_rag_query_json(query, top_seeds, max_hops, limit)); });
    }
    std::string rabitq_quantize_json(const std::string& vector, uint32_t bits) const {
        return guarded([&] { return take(quorvel::rabitq_quantize_json(vector, bits)); });
    }
    std::string qiv_classify(const std::string& text, const std::string& labels) const {
        return guarded([&] { return take(qiv::qiv_classify(text, labels)); });
    }
    std::string qiv_verify(const std::string& premise, const std::string& hypothesis) const {
        return guarded([&] { return take(qiv::qiv_verify(premise, hypothesis)); });
    }

    static std::string version() { return kVersion; }
    // Whether the engine answers the text with rows (query_json) rather than a count (execute):
    // the pages route every text by this, as the native roads do.
    static bool is_query(std::string_view sql) { return statement_answers_rows(sql); }

private:
    Database db_;
};

// ---- Statement calls without embind -------------------------------------------------------------
// A page runs statements one after another, many per second; embind's string conversions and
// generic invokers cost as much as a key lookup itself. Script instead writes the texts as UTF-8
// into one input buffer in module memory and calls these exports with their byte lengths; the
// answer waits in `reply` until the next call. Module code is single-threaded, so one buffer and
// one reply serve every database.
struct Reply {
    const char* data = nullptr;  // the answer text, or the failure text
    uint32_t size = 0;
    uint32_t failed = 0;
    uint32_t count = 0;  // the count of execute calls
};
static_assert(sizeof(Reply) == 16, "script reads the reply as four 32-bit words");

std::string input;
std::string answer;
constexpr size_t kKeptAnswerBytes = size_t{1} << 20;  // a larger answer's buffer goes at the next call
Reply reply;

std::string_view input_text(uint32_t offset, uint32_t size) { return std::string_view(input).substr(offset, size); }

template <typename F>
const Reply* respond(F&& body) {
    reply = Reply{};
    if (answer.capacity() > kKeptAnswerBytes) std::string().swap(answer);
    if (!attempt([&] { body(); }, answer)) reply.failed = 1;
    reply.data = answer.data();
    reply.size = static_cast<uint32_t>(answer.size());
    return &reply;
}

}  // namespace
}  // namespace quorvel

extern "C" {
using quorvel::WasmDatabase;

// The input buffer, grown to at least `size` bytes (its address changes as it grows); 0 frees it.
EMSCRIPTEN_KEEPALIVE char* quorvel_input(uint32_t size) {
    if (size == 0) std::string().swap(quorvel::input);
    if (quorvel::input.size() < size) quorvel::input.resize(size);
    return quorvel::input.data();
}

EMSCRIPTEN_KEEPALIVE const quorvel::Reply* quorvel_execute(const WasmDatabase* db, uint32_t sql_size) {
    return quorvel::respond([&] {
        quorvel::answer.clear();
        quorvel::reply.count = static_cast<uint32_t>(db->execute(quorvel::input_text(0, sql_size)));
    });
}

EMSCRIPTEN_KEEPALIVE const quorvel::Reply* quorvel_execute_params(const WasmDatabase* db, uint32_t sql_size,
                                                                  uint32_t params_size) {
    return quorvel::respond([&] {
        quorvel::answer.clear();
        quorvel::reply.count = db->execute_params(quorvel::input_text(0, sql_size),
                                                  quorvel::input_text(sql_size, params_size));
    });
}

EMSCRIPTEN_KEEPALIVE const quorvel::Reply* quorvel_query_json(const WasmDatabase* db, uint32_t sql_size) {
    return quorvel::respond([&] { quorvel::answer = db->query_json(quorvel::input_text(0, sql_size)); });
}

EMSCRIPTEN_KEEPALIVE const quorvel::Reply* quorvel_query_params_json(const WasmDatabase* db, uint32_t sql_size,
                                                                     uint32_t params_size) {
    return quorvel::respond([&] {
        quorvel::answer = db->query_params_json(quorvel::input_text(0, sql_size),
                                                quorvel::input_text(sql_size, params_size));
    });
}

EMSCRIPTEN_KEEPALIVE int quorvel_is_query(uint32_t sql_size) {
    return WasmDatabase::is_query(quorvel::input_text(0, sql_size)) ? 1 : 0;
}
}

namespace quorvel {
namespace {

// Faults that escape every handler are written to the host console before the runtime stops.
void initialize_runtime() {
    std::set_terminate([] {
        std::string what = "unknown fault";
        if (std::exception_ptr p = std::current_exception()) {
            try {
                std::rethrow_exception(p);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
        }
        val::global("console").call<void>("error", val("[quorvel_wasm] terminated: " + what));
        std::abort();
    });
}

}  // namespace
}  // namespace quorvel

EMSCRIPTEN_BINDINGS(quorvel_wasm) {
    using namespace emscripten;
    using quorvel::WasmDatabase;
    function("initialize_runtime", &quorvel::initialize_runtime);
    class_<WasmDatabase>("QuorvelDatabase")
        .constructor<>()
        .class_function("import_bytes", &WasmDatabase::import_bytes)
        .class_function("import_bytes_with_memory_config", &WasmDatabase::import_bytes_with_memory_config)
        .class_function("import_encrypted_bytes", &WasmDatabase::import_encrypted_bytes)
        .class_function("version", &WasmDatabase::version)
        .function("handle", &WasmDatabase::handle)
        .function("export_bytes", &WasmDatabase::export_bytes)
        .function("schema_json", &WasmDatabase::schema_json)
        .function("is_in_transaction", &WasmDatabase::is_in_transaction)
        .function("remember", &WasmDatabase::remember)
        .function("memory_remember", &WasmDatabase::memory_remember)
        .function("recall_json", &WasmDatabase::recall_json)
        .function("memory_recall_json", &WasmDatabase::memory_recall_json)
        .function("memory_recall_rrf_json", &WasmDatabase::memory_recall_rrf_json)
        .function("recall_prompt", &WasmDatabase::recall_prompt)
        .function("store_memory_json", &WasmDatabase::store_memory_json)
        .function("search_memories_json", &WasmDatabase::search_memories_json)
        .function("forget_memory", &WasmDatabase::forget_memory)
        .function("memory_request_json", &WasmDatabase::memory_request_json)
        .function("graph_rag_query_json", &WasmDatabase::graph_rag_query_json)
        .function("rabitq_quantize_json", &WasmDatabase::rabitq_quantize_json)
        .function("qiv_classify", &WasmDatabase::qiv_classify)
        .function("qiv_verify", &WasmDatabase::qiv_verify);
}
