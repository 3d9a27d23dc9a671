/*
 * Tests the unicode module: character classes at chosen code points, case mapping of whole texts
 * including the final-sigma rule, trimming, and strict UTF-8 decoding over every scalar value.
 * When built with ICU, oracle tests compare every property and single-code-point case mapping with
 * ICU's answers. They also lower-case random sigma-heavy texts through both implementations and
 * decode random byte strings with both decoders. The ICU comparisons skip unless ICU's Unicode
 * version string equals version(), since character properties change between Unicode versions.
 */
#include "unicode/unicode.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef QUORVEL_HAVE_ICU
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#endif

namespace quorvel::unicode {
namespace {

// Encodes a single code point, so that tests can feed it to the text functions.
std::string utf8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

TEST(UnicodeTest, Classes) {
    // Includes U+0085 (next line) and several no-break spaces, all of which have White_Space.
    for (char32_t cp : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                        0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
    }
    // Zero-width space, the byte order mark and U+180E look blank but are not White_Space; 0x41 is
    // 'A'.
    for (char32_t cp : {0x00, 0x08, 0x0E, 0x1F, 0x200B, 0xFEFF, 0x180E, 0x41}) {
        EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
    }
    for (char32_t cp : {U'a', U'Z', U'é', U'ſ', U'ß', U'Ⅻ', U'中', U'𝔸', U'ª'}) EXPECT_TRUE(is_alphabetic(cp));
    // ½ and the Arabic-Indic digit are numeric but not alphabetic, while the Roman numeral Ⅻ is
    // both; U+10FFFF is a noncharacter.
    for (char32_t cp : {U'_', U'0', U'½', U'٣', U' ', U'€', char32_t(0x10FFFF)}) EXPECT_FALSE(is_alphabetic(cp));
    for (char32_t cp : {U'0', U'9', U'½', U'٣', U'²', U'Ⅻ', U'𝟘'}) EXPECT_TRUE(is_numeric(cp));
    for (char32_t cp : {U'a', U'_', U'.', U'中'}) EXPECT_FALSE(is_numeric(cp));
}

TEST(UnicodeTest, CaseMappings) {
    struct Case {
        const char* in;
        const char* upper;
        const char* lower;
    } cases[] = {
        {"Price_2", "PRICE_2", "price_2"},
        {"stra\u00dfe", "STRASSE", "stra\u00dfe"},             // ß has no single upper-case letter
        {"\ufb03", "FFI", "\ufb03"},                            // ligature ffi
        {"\u0130", "\u0130", "i\u0307"},                        // I with dot above
        {"\u017fELECT", "SELECT", "\u017felect"},               // long s
        {"\u01c5", "\u01c4", "\u01c6"},                         // title-case Dž
        {"\u03a3\u03c3\u03c2", "\u03a3\u03a3\u03a3", "\u03c3\u03c3\u03c2"},  // a leading sigma is not final
        {"\u0390", "\u0399\u0308\u0301", "\u0390"},             // three code points
        {"\u1f88", "\u1f08\u0399", "\u1f80"},
        {"caf\u00e9 \U0001d538", "CAF\u00c9 \U0001d538", "caf\u00e9 \U0001d538"},
        {"\U00010400\U00010428", "\U00010400\U00010400", "\U00010428\U00010428"},  // Deseret
        {"a\xff" "b\xc3", "A\xff" "B\xc3", "a\xff" "b\xc3"},    // invalid bytes pass through
    };
    // Each input is mapped both ways. In the last case a stray 0xFF and a truncated C3 must come
    // through as raw bytes, while the ASCII around them still changes case.
    for (const auto& c : cases) {
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    }
}

// Covers each side of the context. Before the sigma, a cased letter must appear once
// case-ignorable code points are skipped; after it, none may appear. U+0345, which is both cased
// and case-ignorable, is skipped on either side.
TEST(UnicodeTest, CapitalSigmaLowerCasesToFinalFormOnlyAtTheEndOfAWord) {
    struct Case {
        const char* in;
        const char* lower;
    } cases[] = {
        {"\u03a3", "\u03c3"},                                  // alone: nothing cased before
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // word end
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},           // word start and end
        {"\u039f\u03a3 \u039f\u03a3", "\u03bf\u03c2 \u03bf\u03c2"},  // two words
        {"\u039f\u03a3\u039f", "\u03bf\u03c3\u03bf"},           // inside a word
        {"A\u03a3", "a\u03c2"},                                 // any cased letter counts
        {"A'\u03a3", "a'\u03c2"},                               // case-ignorable skipped before
        {"A\u03a3'", "a\u03c2'"},                               // ... and after
        {"A\u03a3'B", "a\u03c3'b"},                             // cased letter after the ignorable
        {"A\u0301\u03a3\u0301", "a\u0301\u03c2\u0301"},          // combining marks are ignorable
        {"A\u03a3\u0345", "a\u03c2\u0345"},                       // cased and ignorable: skipped
        {"\u0345\u03a3", "\u0345\u03c3"},
        {"1\u03a3", "1\u03c3"},                                 // a digit is not cased
        {"A\u03a31", "a\u03c21"},                               // nor does it continue the word
        {"A \u03a3", "a \u03c3"},
        {"\xff\u03a3", "\xff\u03c3"},                           // invalid bytes end the context
        {"A\u03a3\xff" "B", "a\u03c2\xff" "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
}

TEST(UnicodeTest, Trim) {
    // Mixes ASCII and Unicode spaces at both ends; only White_Space code points are removed, and
    // the inner space stays.
    EXPECT_EQ(trim(" \t\n\u00a0a b\u3000\u2029 "), "a b");
    EXPECT_EQ(trim_start("\u2003x "), "x ");
    EXPECT_EQ(trim_end(" x\u0085"), " x");
    EXPECT_EQ(trim("\u00a0\u1680"), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not White_Space
    // Damaged bytes at either end stop the trimming; nothing is read past the text.
    EXPECT_EQ(trim(std::string_view("\x80 x \xa0", 6)), std::string_view("\x80 x \xa0", 6));
    EXPECT_EQ(trim_end(std::string_view("x \xc2", 3)), std::string_view("x \xc2", 3));
}

TEST(UnicodeTest, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii text, long enough for the word loop", true},
        {"\u00e9\u4e2d\U0001f600\U0010ffff", true},
        {std::string("a\0b", 3), true},
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf0\x80\x80\xaf", false},  // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},              // lone continuation
        {"abcdefgh\xc3", false},      // truncated at the end
        {"\xe4\xb8", false},
        {"\xf0\x9f\x98", false},
        {"\xc3(", false},
        {"\xff", false},
    };
    // The long ASCII case runs through the eight-byte skip, and "abcdefgh\xc3" leaves a truncated
    // lead byte directly after it.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(UnicodeTest, Utf8RoundTripOfEveryScalar) {
    // Walks all 1,112,064 scalar values; surrogates are skipped because they are not scalars.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string s = utf8(cp);
        // An exact-size heap copy lets the address sanitizer catch any read past the end.
        std::vector<char> exact(s.begin(), s.end());
        const std::string_view v(exact.data(), exact.size());
        char32_t back = 0;
        ASSERT_EQ(decode_utf8(v, 0, back), s.size()) << std::hex << static_cast<uint32_t>(cp);
        ASSERT_EQ(back, cp);
        ASSERT_TRUE(is_valid_utf8(v));
        // Every proper prefix of a multi-byte sequence is incomplete.
        for (size_t k = 1; k < s.size(); ++k) ASSERT_EQ(decode_utf8(v.substr(0, k), 0, back), 0u);
    }
}

#ifdef QUORVEL_HAVE_ICU

// Maps one code point through ICU's full case mapping and re-encodes the UTF-16 result as UTF-8
// for comparison. Two UTF-16 units hold any code point, and 16 output units hold any single
// mapping.
std::string icu_map(char32_t cp, bool upper) {
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, cp);
    UChar dst[16];
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale string selects the root locale, so no language-specific rules apply.
    const int32_t n = upper ? u_strToUpper(dst, 16, src, src_len, "", &err)
                            : u_strToLower(dst, 16, src, src_len, "", &err);
    EXPECT_TRUE(U_SUCCESS(err));
    std::string out;
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(dst, i, n, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// Exhaustive over every scalar value, and ASSERT stops at the first mismatch, so the log names
// exactly one code point.
TEST(UnicodeOracleTest, MatchesIcuForEveryCodePoint) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    const std::string icu_version = fmt::format("{}.{}.{}", v[0], v[1], v[2]);
    if (icu_version != version()) {
        GTEST_SKIP() << "ICU has Unicode " << icu_version << ", the tables " << version();
    }
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const UChar32 c = static_cast<UChar32>(cp);
        ASSERT_EQ(is_white_space(cp), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))) << std::hex << static_cast<uint32_t>(cp);
        ASSERT_EQ(is_alphabetic(cp), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_ALPHABETIC))) << std::hex << static_cast<uint32_t>(cp);
        const int8_t t = u_charType(c);
        // is_numeric is defined by general category, so the oracle tests the three number
        // categories rather than a binary property.
        const bool numeric = t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
        ASSERT_EQ(is_numeric(cp), numeric) << std::hex << static_cast<uint32_t>(cp);
        const std::string s = utf8(cp);
        // A lone capital sigma has nothing cased before it, so the final-sigma rule never fires
        // here.
        ASSERT_EQ(to_upper(s), icu_map(cp, true)) << std::hex << static_cast<uint32_t>(cp);
        ASSERT_EQ(to_lower(s), icu_map(cp, false)) << std::hex << static_cast<uint32_t>(cp);
    }
}

// Lower-cases a whole text through ICU to serve as the oracle for the context-dependent sigma
// rule. Invalid UTF-8 is reported as a test failure because ICU's input must be well formed.
std::string icu_lower(const std::string& s) {
    std::vector<UChar> src;
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = decode_utf8(s, i, cp);
        if (n == 0) ADD_FAILURE() << "invalid UTF-8 in the oracle's input";
        UChar buf[2];
        int32_t len = 0;
        U16_APPEND_UNSAFE(buf, len, cp);
        src.insert(src.end(), buf, buf + len);
        i += n;
    }
    // The output buffer is sized at three UTF-16 units per input unit plus four.
    std::vector<UChar> dst(src.size() * 3 + 4);
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                   static_cast<int32_t>(src.size()), "", &err);
    EXPECT_TRUE(U_SUCCESS(err));
    std::string out;
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(dst.data(), i, n, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// The final-sigma context depends on the neighbours, so whole texts are compared: sigmas mixed
// with cased, case-ignorable, both-at-once and neutral code points drawn from every plane.
TEST(UnicodeOracleTest, FinalSigmaMatchesIcuOnRandomTexts) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    if (fmt::format("{}.{}.{}", v[0], v[1], v[2]) != version()) GTEST_SKIP() << "ICU has another Unicode version";
    // Every scalar is sorted into the cased and case-ignorable lists, and a code point may land in
    // both. Every 97th code point that is in neither goes into neutral, which keeps that list
    // small but spread across the planes.
    std::vector<char32_t> cased, ignorable, neutral;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const UChar32 c = static_cast<UChar32>(cp);
        const bool is_c = u_hasBinaryProperty(c, UCHAR_CASED);
        const bool is_i = u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
        if (is_c) cased.push_back(cp);
        if (is_i) ignorable.push_back(cp);
        if (!is_c && !is_i && cp % 97 == 0) neutral.push_back(cp);
    }
    // A fixed seed makes any failing text reproducible.
    std::mt19937_64 rng(11);
    auto pick = [&](const std::vector<char32_t>& from) { return from[rng() % from.size()]; };
    for (int iter = 0; iter < 200000; ++iter) {
        std::string s;
        // Texts have one to eight code points, and two picks in five are a capital sigma, so
        // sigmas often stand next to each other and next to each class.
        const int len = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < len; ++k) {
            switch (rng() % 5) {
                case 0:
                case 1: append_utf8(s, 0x3A3); break;
                case 2: append_utf8(s, pick(cased)); break;
                case 3: append_utf8(s, pick(ignorable)); break;
                default: append_utf8(s, pick(neutral)); break;
            }
        }
        ASSERT_EQ(to_lower(s), icu_lower(s)) << testing::PrintToString(s);
    }
}

// Compares decode_utf8 with ICU's strict U8_NEXT on random strings of one to four bytes. Where ICU
// reports an error (negative c), decode_utf8 must return 0; otherwise both must agree on the
// length and the code point.
TEST(UnicodeOracleTest, DecodeMatchesIcuOnRandomBytes) {
    std::mt19937_64 rng(7);
    // Bytes drawn mostly from the interesting lead and continuation ranges.
    const unsigned char pool[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                  0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    for (int iter = 0; iter < 300000; ++iter) {
        unsigned char buf[4];
        const size_t len = 1 + rng() % 4;
        for (size_t k = 0; k < len; ++k) buf[k] = pool[rng() % sizeof(pool)];
        const std::string_view v(reinterpret_cast<const char*>(buf), len);
        int32_t i = 0;
        UChar32 c;
        // U8_NEXT advances i past the bytes it consumed, so on success i is the length of the
        // sequence.
        U8_NEXT(buf, i, static_cast<int32_t>(len), c);
        char32_t cp = 0;
        const size_t got = decode_utf8(v, 0, cp);
        if (c < 0) {
            ASSERT_EQ(got, 0u) << testing::PrintToString(std::string(v));
        } else {
            ASSERT_EQ(got, static_cast<size_t>(i)) << testing::PrintToString(std::string(v));
            ASSERT_EQ(cp, static_cast<char32_t>(c));
        }
    }
}

#endif  // QUORVEL_HAVE_ICU

}  // namespace
}  // namespace quorvel::unicode
