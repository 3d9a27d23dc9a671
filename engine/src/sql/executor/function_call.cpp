/*
 * Evaluates function calls written inside expression texts. prepare splits a call's text once into
 * one of three forms: vector distances with optional literal vectors, Qiv decisions whose
 * row-independent arguments are stored up front, or generic calls whose arguments become nested
 * Expressions. eval then dispatches on the kind fixed by prepare, resolving anything row-dependent
 * against the given row. Generic names are looked up in the caller's registry first and then in
 * the process-wide built-ins. Nesting depth is carried through prepare so that deeply nested text
 * becomes an error at eval time instead of unbounded recursion.
 */
#include "sql/executor/function_call.h"

#include <cmath>
#include <cstring>

#include "sql/udf/function_registry.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// One name prefix that routes a call to a fixed kind. Matching is case-insensitive and includes
// the "(", so "VECTOR_L2 (" with a space does not match and falls through to the generic path.
struct Prefix {
    std::string_view text;  // upper case, with the "("
    FunctionCall::Kind kind;
};

// None of these is a prefix of another.
constexpr Prefix kPrefixes[] = {
    {"VECTOR_DISTANCE(", FunctionCall::Kind::VectorDistance},
    {"VECTOR_L2(", FunctionCall::Kind::VectorL2},
    {"VECTOR_COSINE(", FunctionCall::Kind::VectorCosine},
    {"QIV_SCORE(", FunctionCall::Kind::QivScore},
    {"QIV_VERIFY(", FunctionCall::Kind::QivVerify},
    {"QIV_ROUTE(", FunctionCall::Kind::QivRoute},
    {"QIV_CLASSIFY(", FunctionCall::Kind::QivClassify},
    {"QIV_VERIFY_GROUNDED(", FunctionCall::Kind::QivVerifyGrounded},
    {"QIV_CLASSIFY_GROUNDED(", FunctionCall::Kind::QivClassifyGrounded},
};

// Reinterprets the 32 bits as a float through memcpy, which avoids the aliasing rules a pointer
// cast would break.
float f32_from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// Splits at commas that are outside quotes, brackets and parentheses. Inside one kind of quote,
// the other kind is an ordinary character, so "it's, here" in double quotes stays whole. The final
// piece is always pushed, so "" gives one empty argument and "a," gives "a" and "".
std::vector<std::string_view> split_arguments(std::string_view text) {
    std::vector<std::string_view> out;
    bool in_single = false;
    bool in_double = false;
    // Brackets and parentheses are counted separately, and neither count goes below zero. In "]],
    // x" the stray closers are ignored and the comma still splits.
    size_t brackets = 0;
    size_t parens = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else if (in_single || in_double) {
            continue;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            if (brackets > 0) --brackets;
        } else if (c == '(') {
            ++parens;
        } else if (c == ')') {
            if (parens > 0) --parens;
        } else if (c == ',' && brackets == 0 && parens == 0) {
            out.push_back(trim_white_space(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(trim_white_space(text.substr(start)));
    return out;
}

float vector_l2_distance(std::span<const float> a, std::span<const float> b) {
    // The sentinel is chosen by bit pattern, so callers can compare it exactly.
    if (a.size() != b.size()) return f32_from_bits(0x5F7FFFFFu);
    float sum = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        float d = a[i] - b[i];
        sum += d * d;
    }
    // NaN or infinity in an input, or a sum that overflows such as 3e38 squared, all end here
    // instead of returning inf or NaN.
    if (!std::isfinite(sum)) return f32_from_bits(0x7F7FFFFFu);
    return std::sqrt(sum);
}

float vector_cosine_distance(std::span<const float> a, std::span<const float> b) {
    // Empty vectors have no direction, so they get the neutral distance 1.0, as mismatched lengths
    // do.
    if (a.size() != b.size() || a.empty()) return 1.0f;
    float aa = 0.0f, bb = 0.0f, ab = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        aa += a[i] * a[i];
        bb += b[i] * b[i];
        ab += a[i] * b[i];
    }
    // Rejects a zero vector, which would divide by zero, and any NaN or infinity in the three
    // sums.
    if (!(aa > 0.0f && std::isfinite(aa) && bb > 0.0f && std::isfinite(bb) && std::isfinite(ab))) return 1.0f;
    // Taking each root before multiplying keeps the product near the vectors' magnitudes, where aa
    // * bb could overflow. The next check still catches a product that rounds to infinity.
    float norms = std::sqrt(aa) * std::sqrt(bb);
    if (!(norms > 0.0f && std::isfinite(norms))) return 1.0f;
    float cos = ab / norms;
    // Rounding can give a cosine slightly beyond ±1, for example a vector with itself. Clamping
    // keeps the result in [0, 2].
    if (cos < -1.0f) cos = -1.0f;
    if (cos > 1.0f) cos = 1.0f;
    return 1.0f - cos;
}

// ---- FunctionCall ----

Result<std::vector<float>> FunctionCall::VectorArg::resolve(const Row& row) const {
    // A bracketed literal was parsed once in prepare. Any other text is resolved against the
    // current row on every evaluation.
    if (literal) return *literal;
    return resolve_vector_argument(row, text);
}

// The depth check comes after the shape check, so text that is not a call still yields nothing at
// any depth.
std::optional<FunctionCall> FunctionCall::prepare(std::string_view text, uint32_t depth) {
    std::string_view t = trim_white_space(text);
    size_t open = t.find('(');
    // The trimmed text must contain a "(" and end with ")". A prefix match therefore leaves at
    // least the closing parenthesis after the prefix.
    if (open == std::string_view::npos || t.empty() || t.back() != ')') return std::nullopt;
    FunctionCall call;
    // Once the limit is reached, no prefix is tried and no arguments are prepared. The error is
    // raised later by eval.
    if (depth >= kMaxExpressionDepth) {
        call.kind_ = Kind::TooDeep;
        return call;
    }
    for (const Prefix& p : kPrefixes) {
        if (!ascii_istarts_with(t, p.text)) continue;
        call.kind_ = p.kind;
        // Takes the text between the prefix's "(" and the final ")". For "VECTOR_L2([0], [2])"
        // that is "[0], [2]".
        std::string_view arg_text = trim_white_space(t.substr(p.text.size(), t.size() - 1 - p.text.size()));
        std::vector<std::string_view> args = split_arguments(arg_text);
        // Missing arguments read as empty text instead of being out of range.
        auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string_view(); };
        if (p.kind == Kind::VectorDistance || p.kind == Kind::VectorL2 || p.kind == Kind::VectorCosine) {
            for (auto [slot, text_of] : {std::pair{&call.va_, arg(0)}, std::pair{&call.vb_, arg(1)}}) {
                slot->text = std::string(text_of);
                // Only text that is wholly bracketed counts as a literal. Anything else, such as a
                // column name, is kept as text to be resolved per row.
                if (text_of.size() >= 2 && text_of.front() == '[' && text_of.back() == ']') {
                    static const Row kNoRow;
                    slot->literal = resolve_vector_argument(kNoRow, text_of).value();
                }
            }
            return call;
        }
        // Drops the trailing "(" to get the upper-case name, for example "QIV_SCORE".
        call.name_ = std::string(p.text.substr(0, p.text.size() - 1));
        for (std::string_view a : args) call.texts_.emplace_back(a);
        // The second, third and fourth arguments do not depend on the row, so they are fixed here.
        // For "QIV_SCORE(name, 'ref', 'docs', 5)" this gives second "ref", corpus "docs" and k 5.
        // A fourth argument that does not parse as an unsigned number leaves k unchanged.
        call.qiv_.second = std::string(unquote_text(arg(1)));
        call.qiv_.corpus = args.size() >= 3 ? std::string(unquote_text(args[2])) : std::string("default");
        if (args.size() >= 4) {
            if (std::optional<uint64_t> k = parse_u64_text(args[3])) call.qiv_.k = *k;
        }
        return call;
    }
    call.kind_ = Kind::Generic;
    // Generic path. For "ABS(-1)", open is 3 and the size is 7, so the argument text is the 7 - 2
    // - 3 = 2 characters "-1".
    call.name_ = FunctionRegistry::normalize_name(t.substr(0, open));
    std::string_view arg_text = trim_white_space(t.substr(open + 1, t.size() - 2 - open));
    // An empty argument list means zero arguments, not the single empty argument split_arguments
    // would return.
    if (!arg_text.empty()) {
        // Each argument is prepared one level deeper. This is where the depth grows until TooDeep
        // stops it.
        for (std::string_view a : split_arguments(arg_text)) call.args_.push_back(Expression::prepare(a, depth + 1));
    }
    return call;
}

Result<std::optional<Value>> FunctionCall::eval(const Row& row, const FunctionRegistry* registry) const {
    switch (kind_) {
        case Kind::VectorDistance:
        case Kind::VectorL2:
        case Kind::VectorCosine: return eval_vector(row);
        case Kind::Generic: return eval_generic(row, registry);
        case Kind::TooDeep: return EngineError::sql_syntax("Expression nested too deeply");
        // Every remaining kind is a Qiv decision. These never produce an error, only a value.
        default: return std::optional<Value>(eval_qiv(row));
    }
}

Result<std::optional<Value>> FunctionCall::eval_vector(const Row& row) const {
    QV_ASSIGN_OR_RETURN(std::vector<float> a, va_.resolve(row));
    QV_ASSIGN_OR_RETURN(std::vector<float> b, vb_.resolve(row));
    // VECTOR_DISTANCE and VECTOR_L2 both give the Euclidean distance. VECTOR_COSINE returns 1
    // minus the cosine distance, which is the clamped cosine similarity.
    float d = kind_ == Kind::VectorCosine ? 1.0f - vector_cosine_distance(a, b) : vector_l2_distance(a, b);
    return std::optional<Value>(Value::real(static_cast<double>(d)));
}

Value FunctionCall::eval_qiv(const Row& row) const {
    QivArguments args = qiv_;
    // The subject is a column's value when the row has one, else the text itself.
    std::string_view text = texts_.empty() ? std::string_view() : std::string_view(texts_[0]);
    // If the first argument names something in the row, that value is the subject. Text values are
    // taken as they are, and other values in their display form.
    if (std::optional<Value> v = row.resolve(text)) {
        args.subject = v->is_text() ? std::move(v->text_value()) : display_value(*v);
    } else {
        args.subject = std::string(unquote_text(text));
    }
    return call_qiv_function(name_, args);
}

Result<std::optional<Value>> FunctionCall::eval_generic(const Row& row, const FunctionRegistry* registry) const {
    std::vector<Value> values;
    values.reserve(args_.size());
    // All arguments are evaluated before the lookup, so an argument's error is returned even for
    // an unknown name.
    for (const Expression& a : args_) {
        QV_ASSIGN_OR_RETURN(Value v, a.eval(row, registry));
        values.push_back(std::move(v));
    }
    ScalarFunctionRef fn = registry != nullptr ? registry->find_normalized(name_) : nullptr;
    if (!fn) fn = FunctionRegistry::builtins().find_normalized(name_);
    // An unknown name yields no value rather than an error, leaving the caller to decide what the
    // text means.
    if (!fn) return std::optional<Value>();
    // An error from the function itself is passed on unchanged.
    QV_ASSIGN_OR_RETURN(Value v, (*fn)(values));
    return std::optional<Value>(std::move(v));
}

Result<std::optional<Value>> eval_function_call(const Row& row, std::string_view text,
                                                const FunctionRegistry* registry) {
    // Called at depth 0, so this text is the outermost level of nesting.
    std::optional<FunctionCall> call = FunctionCall::prepare(text);
    if (!call) return std::optional<Value>();
    return call->eval(row, registry);
}

}  // namespace quorvel
