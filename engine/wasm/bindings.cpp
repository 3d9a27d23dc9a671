// Embind bindings of the engine for the web pages: one class over an in-memory Database. Every
// failure leaves as a script Error carrying the engine's display text; a stray C++ exception
// becomes "Internal error: {}". The ES wrapper (wrapper.js) turns this class into QuorvelWasm.
#include <emscripten.h>
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "sql/catalog/catalog.h"
#include "traits/error.h"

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

template <typename F>
auto guarded(F&& body) -> decltype(body()) {
    std::string failure;
    try {
        return body();
    } catch (const EngineFailure& e) {
        failure = e.text;
    } catch (const std::exception& e) {
        failure = std::string("Internal error: ") + e.what();
    } catch (...) {
        failure = "Internal error: unknown exception";
    }
    throw_script_error(failure);
}

template <typename To>
To saturate(uint64_t n) {
    return n > static_cast<uint64_t>(std::numeric_limits<To>::max()) ? std::numeric_limits<To>::max()
                                                                      : static_cast<To>(n);
}

class WasmDatabase {
public:
    WasmDatabase() : db_(guarded([] { return take(Database::open_in_memory()); })) {}

    int32_t execute(const std::string& sql) const {
        return guarded([&] { return saturate<int32_t>(take(db_.execute(sql))); });
    }

    std::string query_json(const std::string& sql) const {
        return guarded([&] { return take(db_.query_json(sql)); });
    }

    // The catalog's table definitions in name order, system tables included.
    std::string schema_json() const {
        return guarded([&] {
            std::vector<TableDef> tables =
                db_.with_locked_state([](Pager&, Executor& executor) { return executor.catalog.all_tables(); });
            std::sort(tables.begin(), tables.end(),
                      [](const TableDef& a, const TableDef& b) { return a.name < b.name; });
            std::string out = "[";
            for (size_t i = 0; i < tables.size(); ++i) {
                if (i) out += ',';
                out += tables[i].serialize();
            }
            out += ']';
            return out;
        });
    }

    bool is_in_transaction() const {
        return guarded([&] { return db_.with_locked_state([](Pager& pager, Executor&) { return pager.in_transaction(); }); });
    }

    static std::string version() { return kVersion; }

private:
    Database db_;
};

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
        .function("execute", &WasmDatabase::execute)
        .function("query_json", &WasmDatabase::query_json)
        .function("schema_json", &WasmDatabase::schema_json)
        .function("is_in_transaction", &WasmDatabase::is_in_transaction)
        .class_function("version", &WasmDatabase::version);
}
