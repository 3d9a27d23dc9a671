/*
 * Checks memory_text_terms against a table of texts and their exact term lists, then drives
 * MemoryTextIndex through add_document and remove_document, reading back postings, per-memory
 * lengths, distinct-term lists and the length total after each step. Indexing an id again must
 * leave no posting of its old text, and removing one id must leave every other id's postings as
 * they were.
 */
#include "memory/text_index.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Terms = std::vector<std::string>;
using Postings = std::vector<MemoryPosting>;

// Each case pairs a text with its exact term list, and the streamed text names a failing case. The
// cases cover multi-byte letters folded to lower case, scripts written without spaces, digits
// outside ASCII, separators outside ASCII and a byte that is not UTF-8.
TEST(MemoryTextTermsTest, LowerCasesAndCutsAtAllButLettersDigitsUnderscoreAndHyphen) {
    const struct {
        const char* text;
        Terms terms;
    } cases[] = {
        {"Agent-7 saw x_y, a cat!", {"agent-7", "saw", "x_y", "cat"}},
        {"\u00c9T\u00c9 \u00e9t\u00e9", {"\u00e9t\u00e9", "\u00e9t\u00e9"}},
        {"a b c", {}},
        {"", {}},
        {"\u00e9 x", {"\u00e9"}},  // one letter of two bytes is a term
        {"\u0394\u0399\u039a\u0397-\u03c0\u03bf\u03bb\u03b7", {"\u03b4\u03b9\u03ba\u03b7-\u03c0\u03bf\u03bb\u03b7"}},
        {"\u65e5\u672c\u8a9e\u3001\u30c6\u30ad\u30b9\u30c8", {"\u65e5\u672c\u8a9e", "\u30c6\u30ad\u30b9\u30c8"}},
        {"\u0663\u0664 42 \u00bd", {"\u0663\u0664", "42", "\u00bd"}},  // Arabic-Indic digits, a vulgar fraction
        {"foo.bar/baz\u2014qux\u00a0zz", {"foo", "bar", "baz", "qux", "zz"}},  // em dash and no-break space cut
        {"__ -- _a", {"__", "--", "_a"}},
        {"ab\xff" "cd", {"ab", "cd"}},  // a byte that is not UTF-8 cuts
    };
    for (const auto& c : cases) EXPECT_EQ(memory_text_terms(c.text), c.terms) << c.text;
}

TEST(MemoryTextIndexTest, CountsRepeatsLengthsAndTheTotal) {
    MemoryTextIndex index;
    EXPECT_FLOAT_EQ(index.k1(), 1.2f);
    EXPECT_FLOAT_EQ(index.b(), 0.75f);

    // The length counts every term with its repeats, three here, while doc_terms keeps each
    // distinct term once; "Hello" and "hello" fold into one posting with frequency 2.
    index.add_document(7, "Hello hello WORLD");
    EXPECT_EQ(index.doc_lengths().at(7), 3u);
    EXPECT_EQ(index.postings().at("hello"), (Postings{{7, 2}}));
    EXPECT_EQ(index.postings().at("world"), (Postings{{7, 1}}));
    EXPECT_EQ(index.doc_terms().at(7), (Terms{"hello", "world"}));
    EXPECT_EQ(index.total_length(), 3u);

    index.add_document(8, "x y z");  // no term of two bytes
    // A text without terms still records a length of 0, but it gets no doc_terms entry and adds no
    // posting.
    EXPECT_EQ(index.doc_lengths().at(8), 0u);
    EXPECT_EQ(index.doc_terms().count(8), 0u);
    EXPECT_EQ(index.postings().size(), 2u);
    EXPECT_EQ(index.total_length(), 3u);

    // The total is the sum of all lengths: 3 + 0 + 2 = 5.
    index.add_document(9, "world peace");
    EXPECT_EQ(index.postings().at("world"), (Postings{{7, 1}, {9, 1}}));  // in the order added
    EXPECT_EQ(index.total_length(), 5u);
}

TEST(MemoryTextIndexTest, IndexingAnIdAgainRemovesEveryOldPair) {
    MemoryTextIndex index;
    index.add_document(1, "shared only-one only-one");
    index.add_document(2, "shared other");
    // Indexing id 1 again drops its old pairs. "only-one" disappears entirely, "shared" keeps only
    // id 2, and "other" gets id 1 after id 2 because the pair is added anew. The total is 2 for id
    // 2 plus 2 for the new id 1, which is 4.
    index.add_document(1, "other fresh");

    EXPECT_EQ(index.postings().count("only-one"), 0u);
    EXPECT_EQ(index.postings().at("shared"), (Postings{{2, 1}}));
    EXPECT_EQ(index.postings().at("other"), (Postings{{2, 1}, {1, 1}}));
    EXPECT_EQ(index.postings().at("fresh"), (Postings{{1, 1}}));
    EXPECT_EQ(index.doc_lengths().at(1), 2u);
    EXPECT_EQ(index.total_length(), 4u);

    // From terms to none and back.
    index.add_document(1, "a");
    // Content with no term of two bytes empties id 1's postings and term list, so the total falls
    // back to id 2's 2.
    EXPECT_EQ(index.postings().count("fresh"), 0u);
    EXPECT_EQ(index.doc_terms().count(1), 0u);
    EXPECT_EQ(index.total_length(), 2u);
    // Terms given again after an empty indexing come back as fresh postings: 2 + 2 = 4.
    index.add_document(1, "fresh again");
    EXPECT_EQ(index.postings().at("fresh"), (Postings{{1, 1}}));
    EXPECT_EQ(index.total_length(), 4u);
}

TEST(MemoryTextIndexTest, RemovalWithAndWithoutTermsTouchesOnlyThatId) {
    MemoryTextIndex index;
    index.add_document(1, "alpha beta");
    index.add_document(2, "beta");
    index.add_document(3, "- .");  // length 0, no term list

    // Removing id 1 deletes the "alpha" list, which is now empty, and leaves "beta" with id 2
    // only; the total is 3 - 2 = 1.
    index.remove_document(1);
    EXPECT_EQ(index.postings().count("alpha"), 0u);
    EXPECT_EQ(index.postings().at("beta"), (Postings{{2, 1}}));
    EXPECT_EQ(index.doc_lengths().count(1), 0u);
    EXPECT_EQ(index.doc_terms().count(1), 0u);
    EXPECT_EQ(index.total_length(), 1u);

    // Id 3 has a length entry but no term list, so removing it clears the length and leaves the
    // postings as they were.
    index.remove_document(3);
    EXPECT_EQ(index.doc_lengths().count(3), 0u);
    EXPECT_EQ(index.postings().at("beta"), (Postings{{2, 1}}));
    EXPECT_EQ(index.total_length(), 1u);

    index.remove_document(42);  // unknown: nothing happens
    // Only id 2's length entry is left.
    EXPECT_EQ(index.doc_lengths().size(), 1u);
    EXPECT_EQ(index.total_length(), 1u);
}

}  // namespace
}  // namespace quorvel
