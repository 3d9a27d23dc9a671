/*
 * Maps normalised names to shared, immutable function objects in a table guarded by a
 * reader-writer lock. Registration takes the lock exclusively and lookup takes it shared. `call`
 * normalises the name, copies the function's pointer out under the lock, then runs the function
 * unlocked. The built-in registry is a function-local static, built on first use.
 */
#include "sql/udf/function_registry.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "sql/udf/builtins.h"
#include "traits/text.h"

namespace quorvel {

// Kept behind a shared_ptr, so copies of a registry share one table and registrations made through
// any of them are seen by all.
struct FunctionRegistry::Table {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, ScalarFunctionRef> functions;
};

FunctionRegistry::FunctionRegistry() : table_(std::make_shared<Table>()) {}

// Only ASCII letters change case: " len " becomes "LEN". Other bytes are kept.
std::string FunctionRegistry::normalize_name(std::string_view name) {
    std::string out(trim_white_space(name));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void FunctionRegistry::insert(std::string_view name, ScalarFunctionRef fn) {
    std::string key = normalize_name(name);
    std::unique_lock guard(table_->lock);
    // A second registration under an equal normalised name replaces the first.
    table_->functions.insert_or_assign(std::move(key), std::move(fn));
}

void FunctionRegistry::register_function(std::string_view name, ScalarFunction fn) {
    insert(name, std::make_shared<const ScalarFunction>(std::move(fn)));
}

void FunctionRegistry::register_length(std::string_view name) { register_function(name, builtin_length); }

ScalarFunctionRef FunctionRegistry::find_normalized(std::string_view normalized_name) const {
    // The returned pointer is a copy, so the function stays alive even if it is replaced after the
    // lock is released.
    std::shared_lock guard(table_->lock);
    auto it = table_->functions.find(std::string(normalized_name));
    return it == table_->functions.end() ? nullptr : it->second;
}

std::optional<Result<Value>> FunctionRegistry::call(std::string_view name, std::span<const Value> args) const {
    ScalarFunctionRef fn = find_normalized(normalize_name(name));
    if (!fn) return std::nullopt;
    return (*fn)(args);
}

FunctionRegistry FunctionRegistry::with_builtins() {
    FunctionRegistry r;
    r.register_function("UPPER", builtin_upper);
    r.register_function("LOWER", builtin_lower);
    r.register_length("LENGTH");
    r.register_length("LEN");
    r.register_function("ABS", builtin_abs);
    r.register_function("ROUND", builtin_round);
    r.register_function("COALESCE", builtin_coalesce);
    r.register_function("CONCAT", builtin_concat);
    r.register_function("SUBSTR", builtin_substr);
    r.register_function("TRIM", builtin_trim);
    r.register_function("REVERSE", builtin_reverse);
    return r;
}

const FunctionRegistry& FunctionRegistry::builtins() {
    // Initialisation of a function-local static runs once, even when first reached from several
    // threads.
    static const FunctionRegistry shared = with_builtins();
    return shared;
}

}  // namespace quorvel
