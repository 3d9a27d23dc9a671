/*
 * Checks that each EngineError kind shows its template text and carries its declared tag, that a
 * sentence error keeps its kind but shows only the caller's sentence, and that Result and Status
 * carry values and errors through QV_ASSIGN_OR_RETURN, QV_TRY, copies and moves. The helpers half,
 * quarter and check_even build short chains of calls in which the first failing step decides which
 * error reaches the caller.
 */
#include "traits/error.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(EngineErrorTest, EveryKindDisplaysItsExactText) {
    struct Case {
        EngineError err;
        const char* text;
        int index;
    };
    // Each case pairs a builder with its whole display text and the number its Kind must convert
    // to, so reordering the enum or editing a template fails here.
    const Case cases[] = {
        {EngineError::io_text("disk on fire"), "I/O error: disk on fire", 0},
        {EngineError::invalid_magic(), "Invalid magic bytes: file is not a valid QuorvelDB database", 1},
        {EngineError::unsupported_version(7), "Unsupported QuorvelDB file format version 7", 2},
        {EngineError::invalid_page_size(1000), "Invalid page size 1000: must be power of 2 between 512 and 65536", 3},
        {EngineError::checksum_mismatch(3, 0x1A2B, 0),
         "Page 3 corrupted: checksum mismatch (expected 0x1a2b, found 0x0)", 4},
        {EngineError::page_not_found(42), "Page 42 not found in database file", 5},
        {EngineError::sql_syntax("Unexpected end of input"), "SQL syntax error: Unexpected end of input", 6},
        {EngineError::table_exists("t"), "Table 't' already exists", 7},
        {EngineError::table_not_found("t"), "Table 't' does not exist", 8},
        {EngineError::column_not_found("c"), "Column 'c' does not exist", 9},
        {EngineError::vector_dimension_mismatch(3, 4), "Vector dimension mismatch: expected 3 dimensions, got 4", 10},
        {EngineError::decryption_failed(9),
         "Decryption failed for page 9: invalid encryption key or corrupted ciphertext", 11},
        {EngineError::encryption_key_required(), "Database is encrypted: encryption key required to open", 12},
        {EngineError::transaction("No active transaction"), "Transaction error: No active transaction", 13},
        {EngineError::corrupted(""), "Database corrupted: ", 14},
        {EngineError::constraint("x"), "Constraint violation: x", 15},
        {EngineError::busy("locked"), "Database busy: locked", 16},
        {EngineError::serialization("s"), "Serialization error: s", 17},
        {EngineError::qiv_decision("q"), "Qiv decision error: q", 18},
        {EngineError::internal("i"), "Internal error: i", 19},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.message(), c.text);
        EXPECT_EQ(static_cast<int>(c.err.kind()), c.index);
    }
    // invalid_utf8_error is a Corrupted error whose text is fixed, so its display is the Corrupted
    // template plus that text.
    EXPECT_EQ(invalid_utf8_error().message(), "Database corrupted: Invalid UTF-8 string");
    // Checksum values print as lowercase hex with no padding: 0xABCDEF shows as 0xabcdef, and 0 in
    // the earlier case shows as 0x0.
    EXPECT_EQ(EngineError::checksum_mismatch(1, 0xFFFFFFFFu, 0xABCDEF).message(),
              "Page 1 corrupted: checksum mismatch (expected 0xffffffff, found 0xabcdef)");
}

TEST(EngineErrorTest, SentenceErrorKeepsItsKindAndShowsTheSentenceAlone) {
    const EngineError e = EngineError::sentence(EngineError::Kind::TableExists, "View 'v' already exists");
    EXPECT_EQ(e.kind(), EngineError::Kind::TableExists);
    EXPECT_EQ(e.message(), "View 'v' already exists");
    EXPECT_TRUE(e.is_sentence());
    // Not equal to the plain error carrying the same text, whose display wraps it.
    EXPECT_NE(e, EngineError::table_exists("View 'v' already exists"));
    // The plain builder puts the same kind of text inside its template, which is why the two
    // errors above differ in display and compare unequal.
    EXPECT_EQ(EngineError::table_exists("v").message(), "Table 'v' already exists");
}

// Both an EngineError and an int convert to Result<int>, so each return picks its side of the
// variant.
Result<int> half(int x) {
    if (x % 2) return EngineError::constraint("odd");
    return x / 2;
}

Result<int> quarter(int x) {
    // For 8, half gives 4 and half(4) gives 2; for 6, half gives 3 and the second half fails, so
    // quarter(6) returns that Constraint error.
    QV_ASSIGN_OR_RETURN(int h, half(x));
    return half(h);
}

Status check_even(int x) {
    // QV_TRY drops half's int and forwards only the error, which converts from Result<int> to
    // Status.
    QV_TRY(half(x));
    return ok_status();
}

TEST(EngineErrorTest, ResultPropagatesErrors) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message(), "Constraint violation: odd");
    EXPECT_TRUE(check_even(2).ok());
    EXPECT_FALSE(check_even(3).ok());
    EXPECT_EQ(EngineError::io(2).message(), "I/O error: No such file or directory");
}

// A Status keeps its error through copies and moves; a success reads as an empty Internal error,
// as callers that log whatever error() holds have always seen.
TEST(EngineErrorTest, StatusCarriesItsErrorAndASuccessReadsAsEmpty) {
    // check_even(3) fails inside half, so failed holds the Constraint "odd" error that the copy
    // and the move must keep.
    const Status failed = check_even(3);
    Status copy = failed;
    Status moved = std::move(copy);
    EXPECT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), failed.error());
    EXPECT_EQ(std::move(moved).error().message(), "Constraint violation: odd");

    Status fine = ok_status();
    EXPECT_TRUE(fine.ok());
    // A success stores no error, so error() on an lvalue returns the shared static empty Internal
    // error.
    EXPECT_EQ(fine.error(), EngineError::internal(""));
    Status assigned = failed;
    // Copy-assigning a success over a failure empties the stored optional, so ok() becomes true.
    assigned = fine;
    EXPECT_TRUE(assigned.ok());
    // On an rvalue success, error() first puts an empty Internal error in place and then moves it
    // out.
    EXPECT_EQ(std::move(fine).error(), EngineError::internal(""));
}

}  // namespace
}  // namespace quorvel
