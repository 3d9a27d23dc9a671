// Function calls inside expression texts: the vector distances and the Qiv decisions by name
// prefix, every other name through the function registry (then the built-ins).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/expression.h"
#include "traits/error.h"
#include "traits/row.h"
#include "traits/value.h"

namespace quorvel {

class FunctionRegistry;

// Arguments split at top-level commas: quotes, brackets and parentheses are respected, each
// argument is trimmed.
std::vector<std::string_view> split_arguments(std::string_view text);

// Euclidean distance in 32-bit floats; different lengths give 0x5F7FFFFF, a sum that is not
// finite the largest finite float.
float vector_l2_distance(std::span<const float> a, std::span<const float> b);
// 1 - cosine similarity clamped to [0, 2]; 1.0 for different lengths and degenerate vectors.
float vector_cosine_distance(std::span<const float> a, std::span<const float> b);

// The arguments of a Qiv decision function as the call prepared them. The second text is the
// reference, the claim, or the option / candidate list, depending on the function.
struct QivArguments {
    std::string subject;
    std::string second;
    std::string corpus;  // "default" unless given
    uint64_t k = 3;
};

// The Qiv decision functions by upper-case name (QIV_SCORE, QIV_VERIFY, ...). Answers Null
// until the decision component is built into the engine.
Value call_qiv_function(std::string_view name, const QivArguments& args);

class FunctionCall {
public:
    // Nothing when the trimmed text has no "(" or does not end in ")".
    static std::optional<FunctionCall> prepare(std::string_view text, uint32_t depth = 0);

    // Nothing when the name is known neither to the registry nor to the built-ins.
    Result<std::optional<Value>> eval(const Row& row, const FunctionRegistry* registry) const;

    enum class Kind : uint8_t {
        VectorDistance,
        VectorL2,
        VectorCosine,
        QivScore,
        QivVerify,
        QivRoute,
        QivClassify,
        QivVerifyGrounded,
        QivClassifyGrounded,
        Generic,
        TooDeep,
    };

private:
    struct VectorArg {
        std::string text;                    // trimmed
        std::optional<std::vector<float>> literal;
        Result<std::vector<float>> resolve(const Row& row) const;
    };

    Result<std::optional<Value>> eval_generic(const Row& row, const FunctionRegistry* registry) const;
    Result<std::optional<Value>> eval_vector(const Row& row) const;
    Value eval_qiv(const Row& row) const;

    Kind kind_ = Kind::Generic;
    std::string name_;                 // generic: normalised; Qiv: the upper-case name
    std::vector<Expression> args_;     // generic
    VectorArg va_, vb_;                // vector functions
    std::vector<std::string> texts_;   // Qiv: the raw arguments as split
    QivArguments qiv_;                 // Qiv: what does not depend on the row
};

Result<std::optional<Value>> eval_function_call(const Row& row, std::string_view text,
                                                const FunctionRegistry* registry);

}  // namespace quorvel
