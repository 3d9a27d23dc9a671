// Scalar SQL functions by name: a shared table behind a reader-writer lock, and the built-ins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "traits/error.h"
#include "traits/value.h"

namespace quorvel {

// A stateless function of its argument values; shared by every registry that holds it.
using ScalarFunction = std::function<Result<Value>(std::span<const Value>)>;
using ScalarFunctionRef = std::shared_ptr<const ScalarFunction>;

// A handle: copies share one table. Names are kept trimmed and ASCII upper-cased.
class FunctionRegistry {
public:
    FunctionRegistry();

    // A new registry holding UPPER, LOWER, LENGTH, LEN, ABS, ROUND, COALESCE, CONCAT, SUBSTR,
    // TRIM and REVERSE.
    static FunctionRegistry with_builtins();

    // The built-in set used where no registry is given: built once per process.
    static const FunctionRegistry& builtins();

    // The form a name is stored and looked up under: trimmed, ASCII upper-cased.
    static std::string normalize_name(std::string_view name);

    // Registers (or replaces) the function under the name.
    void register_function(std::string_view name, ScalarFunction fn);
    void register_length(std::string_view name);

    // Nothing when the name is not registered; else the function's value or error.
    std::optional<Result<Value>> call(std::string_view name, std::span<const Value> args) const;

    // The function under an already normalised name, or null. The lock is released on return,
    // so the caller runs the function without holding it.
    ScalarFunctionRef find_normalized(std::string_view normalized_name) const;

private:
    struct Table;
    void insert(std::string_view name, ScalarFunctionRef fn);
    std::shared_ptr<Table> table_;
};

}  // namespace quorvel
