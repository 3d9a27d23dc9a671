// The engine's one error type and the Result<T> that every fallible operation returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

class EngineError {
public:
    // The order is part of the format: the index is the kind's tag.
    enum class Kind : uint8_t {
        Io = 0,
        InvalidMagic = 1,
        UnsupportedVersion = 2,
        InvalidPageSize = 3,
        ChecksumMismatch = 4,
        PageNotFound = 5,
        SqlSyntax = 6,
        TableExists = 7,
        TableNotFound = 8,
        ColumnNotFound = 9,
        VectorDimensionMismatch = 10,
        DecryptionFailed = 11,
        EncryptionKeyRequired = 12,
        Transaction = 13,
        Corrupted = 14,
        Constraint = 15,
        Busy = 16,
        Serialization = 17,
        QivDecision = 18,
        Internal = 19,
    };

    // Builders, one per kind. Text payloads are inserted into the kind's template as they are.
    static EngineError io(int os_errno);                 // description from strerror
    static EngineError io_text(std::string description); // a platform description given as text
    static EngineError invalid_magic() { return EngineError(Kind::InvalidMagic); }
    static EngineError unsupported_version(uint16_t v) { return EngineError(Kind::UnsupportedVersion, v); }
    static EngineError invalid_page_size(uint16_t s) { return EngineError(Kind::InvalidPageSize, s); }
    static EngineError checksum_mismatch(uint32_t page, uint32_t expected, uint32_t found) {
        return EngineError(Kind::ChecksumMismatch, page, expected, found);
    }
    static EngineError page_not_found(uint32_t page) { return EngineError(Kind::PageNotFound, page); }
    static EngineError sql_syntax(std::string t) { return EngineError(Kind::SqlSyntax, std::move(t)); }
    static EngineError table_exists(std::string t) { return EngineError(Kind::TableExists, std::move(t)); }
    static EngineError table_not_found(std::string t) { return EngineError(Kind::TableNotFound, std::move(t)); }
    static EngineError column_not_found(std::string t) { return EngineError(Kind::ColumnNotFound, std::move(t)); }
    static EngineError vector_dimension_mismatch(uint64_t expected, uint64_t got) {
        return EngineError(Kind::VectorDimensionMismatch, expected, got);
    }
    static EngineError decryption_failed(uint32_t page) { return EngineError(Kind::DecryptionFailed, page); }
    static EngineError encryption_key_required() { return EngineError(Kind::EncryptionKeyRequired); }
    static EngineError transaction(std::string t) { return EngineError(Kind::Transaction, std::move(t)); }
    static EngineError corrupted(std::string t) { return EngineError(Kind::Corrupted, std::move(t)); }
    static EngineError constraint(std::string t) { return EngineError(Kind::Constraint, std::move(t)); }
    static EngineError busy(std::string t) { return EngineError(Kind::Busy, std::move(t)); }
    static EngineError serialization(std::string t) { return EngineError(Kind::Serialization, std::move(t)); }
    static EngineError qiv_decision(std::string t) { return EngineError(Kind::QivDecision, std::move(t)); }
    static EngineError internal(std::string t) { return EngineError(Kind::Internal, std::move(t)); }
    // A refusal whose whole sentence is composed by the caller ("View 'v' already exists") but
    // whose kind stays one with its own template (TableExists): message() is the sentence alone.
    static EngineError sentence(Kind k, std::string whole_sentence) {
        EngineError e(k, std::move(whole_sentence));
        e.whole_sentence_ = true;
        return e;
    }

    Kind kind() const { return kind_; }
    // The text payload (kinds with a text payload; for Io the platform's description; for a
    // sentence error the sentence).
    const std::string& text() const { return text_; }
    bool is_sentence() const { return whole_sentence_; }
    // Integer payloads in the order the kind lists them (page, expected, found, ...).
    uint64_t arg(int i) const { return args_[i]; }
    // For Io built from an errno: that errno, else 0.
    int os_errno() const { return os_errno_; }

    // The display text: the kind's template filled with its payload, nothing added.
    std::string message() const;

    bool operator==(const EngineError& o) const {
        return kind_ == o.kind_ && text_ == o.text_ && whole_sentence_ == o.whole_sentence_ &&
               args_[0] == o.args_[0] && args_[1] == o.args_[1] && args_[2] == o.args_[2];
    }

private:
    explicit EngineError(Kind k) : kind_(k) {}
    EngineError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    EngineError(Kind k, uint64_t a, uint64_t b = 0, uint64_t c = 0) : kind_(k), args_{a, b, c} {}

    Kind kind_;
    std::string text_;
    uint64_t args_[3] = {0, 0, 0};
    int os_errno_ = 0;
    bool whole_sentence_ = false;
};

// Builders shared by the row codec and the row getters.
EngineError invalid_utf8_error();

// A value or an EngineError. No exceptions cross module boundaries.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(const EngineError& e) : v_(std::in_place_index<1>, e) {}
    Result(EngineError&& e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <typename U,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, EngineError> &&
                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const EngineError& error() const& { return std::get<1>(v_); }
    EngineError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, EngineError> v_;
};

// A success holds no error object, so making and dropping one costs a flag; error() of a success
// gives an empty Internal error, as it always has.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(const EngineError& e) : err_(e) {}
    Result(EngineError&& e) : err_(std::move(e)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const EngineError& error() const& { return err_ ? *err_ : no_error(); }
    EngineError&& error() && {
        if (!err_) err_.emplace(EngineError::internal(""));
        return std::move(*err_);
    }

private:
    static const EngineError& no_error() {
        static const EngineError none = EngineError::internal("");
        return none;
    }
    std::optional<EngineError> err_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace quorvel

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define QV_TRY(expr)                                              \
    do {                                                          \
        auto&& qv_try_r_ = (expr);                                \
        if (!qv_try_r_.ok()) return std::move(qv_try_r_).error(); \
    } while (0)

// `QV_ASSIGN_OR_RETURN(auto x, f());` declares x with the value of f() or returns its error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_r_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
    auto tmp = (expr);                           \
    if (!tmp.ok()) return std::move(tmp).error(); \
    lhs = std::move(tmp).value()
