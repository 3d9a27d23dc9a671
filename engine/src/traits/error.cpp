/*
 * Builds engine errors and renders them as user-facing messages. Each error carries a kind plus
 * either a free text or numeric arguments. `message` formats these per kind, unless the error
 * holds a whole sentence that is returned as it is.
 */
#include "traits/error.h"

#include <cstring>

#include <fmt/format.h>

namespace quorvel {

// Keeps the OS error number alongside the `strerror` text, which is printed after the "I/O error:
// " prefix.
EngineError EngineError::io(int os_errno) {
    EngineError e(Kind::Io, std::string(std::strerror(os_errno)));
    e.os_errno_ = os_errno;
    return e;
}

// For I/O failures that have a description but no OS error number.
EngineError EngineError::io_text(std::string description) { return EngineError(Kind::Io, std::move(description)); }

std::string EngineError::message() const {
    // Whole-sentence errors skip every per-kind prefix.
    if (whole_sentence_) return text_;
    switch (kind_) {
        case Kind::Io: return fmt::format("I/O error: {}", text_);
        case Kind::InvalidMagic: return "Invalid magic bytes: file is not a valid QuorvelDB database";
        // The numeric kinds read their values by position from `args_`. The checksum kind needs
        // three: page, expected and found.
        case Kind::UnsupportedVersion: return fmt::format("Unsupported QuorvelDB file format version {}", args_[0]);
        case Kind::InvalidPageSize:
            return fmt::format("Invalid page size {}: must be power of 2 between 512 and 65536", args_[0]);
        case Kind::ChecksumMismatch:
            // `{:#x}` prints the checksums as hex with a 0x prefix.
            return fmt::format("Page {} corrupted: checksum mismatch (expected {:#x}, found {:#x})", args_[0],
                               args_[1], args_[2]);
        case Kind::PageNotFound: return fmt::format("Page {} not found in database file", args_[0]);
        case Kind::SqlSyntax: return "SQL syntax error: " + text_;
        case Kind::TableExists: return "Table '" + text_ + "' already exists";
        case Kind::TableNotFound: return "Table '" + text_ + "' does not exist";
        case Kind::ColumnNotFound: return "Column '" + text_ + "' does not exist";
        case Kind::VectorDimensionMismatch:
            return fmt::format("Vector dimension mismatch: expected {} dimensions, got {}", args_[0], args_[1]);
        case Kind::DecryptionFailed:
            return fmt::format("Decryption failed for page {}: invalid encryption key or corrupted ciphertext",
                               args_[0]);
        case Kind::EncryptionKeyRequired: return "Database is encrypted: encryption key required to open";
        case Kind::Transaction: return "Transaction error: " + text_;
        case Kind::Corrupted: return "Database corrupted: " + text_;
        case Kind::Constraint: return "Constraint violation: " + text_;
        case Kind::Busy: return "Database busy: " + text_;
        case Kind::Serialization: return "Serialization error: " + text_;
        case Kind::QivDecision: return "Qiv decision error: " + text_;
        case Kind::Internal: return "Internal error: " + text_;
    }
    // Reached only by a kind value outside the listed enumerators.
    return "Internal error: unknown error kind";
}

EngineError invalid_utf8_error() { return EngineError::corrupted("Invalid UTF-8 string"); }

}  // namespace quorvel
