/*
 * Answers Unicode property and case-mapping queries by binary search over the generated sorted
 * tables, most of them after an inline ASCII shortcut, and converts UTF-8 in both directions with
 * strict validation. Text case mapping walks the UTF-8 bytes and copies invalid bytes unchanged.
 * It maps ASCII through a table built per mapping on first use. When lower-casing, it turns a
 * capital sigma into the final form if its neighbours end a word. Trimming decodes inward from
 * each end and stops at the first sequence that is invalid or not white space.
 */
#include "unicode/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "unicode/tables.h"

namespace quorvel::unicode {
namespace {

using tables::CaseRun;
using tables::CodeRange;
using tables::SpecialCase;

// Finds the range that could hold cp. The result is correct only because the table ranges are
// sorted and disjoint. Example: with ranges [10,20] and [30,40], cp 25 finds [30,40] as the first
// range starting above it, then checks [10,20]; 25 > 20, so the answer is false.
bool in_ranges(const CodeRange* ranges, size_t count, char32_t cp) {
    // First range that starts after cp; the one before it is the only candidate.
    const CodeRange* end = ranges + count;
    const CodeRange* it =
        std::upper_bound(ranges, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
    // it == ranges means cp lies below the first range and so is in none of them.
    return it != ranges && cp <= (it - 1)->last;
}

// Looks for an exact hit in the special table first, so its one to three code points take
// precedence over the runs. Otherwise the run that covers cp adds its delta, and failing both, cp
// maps to itself. The return value is always at least 1.
int map_case(const CaseRun* runs, size_t runs_count, const SpecialCase* special, size_t special_count,
             char32_t cp, char32_t out[3]) {
    const SpecialCase* send = special + special_count;
    const SpecialCase* s = std::lower_bound(special, send, cp, [](const SpecialCase& e, char32_t c) {
        return e.code_point < c;
    });
    if (s != send && s->code_point == cp) {
        int n = 0;
        // Mapped slots end at the first 0, so a special entry with one code point fills only
        // out[0].
        while (n < 3 && s->mapped[n] != 0) {
            out[n] = s->mapped[n];
            ++n;
        }
        return n;
    }
    const CaseRun* rend = runs + runs_count;
    const CaseRun* it = std::upper_bound(runs, rend, cp, [](char32_t c, const CaseRun& r) { return c < r.first; });
    if (it != runs) {
        const CaseRun& r = *(it - 1);
        const uint32_t off = cp - r.first;
        // Only every stride-th point of a run maps. Example: a run with first 0x100, span 4,
        // stride 2 and delta 1 raises 0x100, 0x102 and 0x104 by one each, while 0x101 falls
        // through to the identity.
        if (off <= r.span && off % r.stride == 0) {
            // The sum is computed in signed 64-bit arithmetic so that a negative delta lowers cp.
            out[0] = static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta);
            return 1;
        }
    }
    out[0] = cp;
    return 1;
}

// A UTF-8 continuation byte has 10 as its top two bits.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_cased(char32_t cp) {
    // Among ASCII, only A-Z and a-z are cased. OR-ing in 0x20 folds upper case onto lower, so a
    // single range test covers both.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return in_ranges(tables::cased, tables::cased_count, cp);
}

bool is_case_ignorable(char32_t cp) { return in_ranges(tables::case_ignorable, tables::case_ignorable_count, cp); }

// Decodes the code point that ends just before `end`; 0 when the bytes there are not one valid
// UTF-8 sequence.
size_t decode_utf8_before(std::string_view text, size_t end, char32_t& cp) {
    // Steps back over at most three continuation bytes to find a lead byte. The sequence decoded
    // from there must end exactly at end, otherwise the result is 0. Example: for C3 A9 with end
    // just past A9, start moves back to C3 and decodes 2 == end - start. Callers pass end > 0.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const size_t len = decode_utf8(text, start, cp);
    return len == end - start ? len : 0;
}

// Whether the capital sigma at [pos, pos + len) ends a word: a cased letter comes before it and
// none after it, case-ignorable code points (apostrophes, combining marks) skipped on both
// sides. A code point that is both cased and case-ignorable (a modifier letter such as U+1D3A)
// is skipped, as ICU's root locale does.
bool is_final_sigma(std::string_view text, size_t pos, size_t len) {
    // Walks backward from the sigma over case-ignorable code points, and the first other code
    // point decides whether a cased letter comes before. Invalid bytes stop the walk, which then
    // counts as nothing cased.
    bool cased_before = false;
    for (size_t end = pos; end > 0;) {
        char32_t cp;
        const size_t n = decode_utf8_before(text, end, cp);
        if (n == 0) break;
        if (!is_case_ignorable(cp)) {
            cased_before = is_cased(cp);
            break;
        }
        end -= n;
    }
    if (!cased_before) return false;
    // After the sigma, the first code point that is not case-ignorable must be uncased. Reaching
    // the end of the text, or an invalid byte, counts as the end of the word.
    for (size_t i = pos + len; i < text.size();) {
        char32_t cp;
        const size_t n = decode_utf8(text, i, cp);
        if (n == 0) break;
        if (!is_case_ignorable(cp)) return !is_cased(cp);
        i += n;
    }
    return true;
}

// Shared loop for both text mappings. Map is the per-code-point mapping and kFinalSigma enables
// the sigma rule, so for upper-casing the check is a compile-time false.
template <int (*Map)(char32_t, char32_t*), bool kFinalSigma>
void append_mapped(std::string& out, std::string_view text) {
    // ASCII maps to one ASCII code point; the mapping's own answers, looked up once.
    static const std::array<char, 128> kAscii = [] {
        std::array<char, 128> table{};
        for (char32_t c = 0; c < 128; ++c) {
            char32_t m[3];
            Map(c, m);
            table[c] = static_cast<char>(m[0]);
        }
        return table;
    }();
    // The input length is only a lower bound on the result; expansions such as ß to SS still grow
    // the string.
    out.reserve(out.size() + text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(kAscii[b]);
            ++i;
            continue;
        }
        char32_t cp;
        const size_t len = decode_utf8(text, i, cp);
        // An invalid or truncated sequence copies only its first byte, and decoding restarts at
        // the next one. Example: for "\xc3(", C3 is copied and '(' is then handled normally.
        if (len == 0) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Only the capital sigma needs context, and is_final_sigma reads it from the whole input
        // text rather than from what has been appended so far.
        if (kFinalSigma && cp == 0x3A3 && is_final_sigma(text, i, len)) {
            append_utf8(out, 0x3C2);
            i += len;
            continue;
        }
        char32_t m[3];
        const int n = Map(cp, m);
        for (int k = 0; k < n; ++k) append_utf8(out, m[k]);
        i += len;
    }
}

}  // namespace

std::string_view version() { return tables::kUnicodeVersion; }

bool is_white_space(char32_t cp) {
    // Among ASCII, white space is the space and tab through carriage return (0x09-0x0D).
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return in_ranges(tables::white_space, tables::white_space_count, cp);
}

bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return in_ranges(tables::alphabetic, tables::alphabetic_count, cp);
}

bool is_numeric(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return in_ranges(tables::numeric, tables::numeric_count, cp);
}

int to_upper(char32_t cp, char32_t out[3]) {
    if (cp < 0x80) {
        // For ASCII, only a-z change, each by 32, and exactly one code point is produced.
        out[0] = (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
        return 1;
    }
    return map_case(tables::upper_runs, tables::upper_runs_count, tables::upper_special,
                    tables::upper_special_count, cp, out);
}

int to_lower(char32_t cp, char32_t out[3]) {
    if (cp < 0x80) {
        out[0] = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
        return 1;
    }
    return map_case(tables::lower_runs, tables::lower_runs_count, tables::lower_special,
                    tables::lower_special_count, cp, out);
}

void append_upper(std::string& out, std::string_view text) { append_mapped<to_upper, false>(out, text); }
void append_lower(std::string& out, std::string_view text) { append_mapped<to_lower, true>(out, text); }

std::string to_upper(std::string_view text) {
    std::string out;
    append_upper(out, text);
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out;
    append_lower(out, text);
    return out;
}

std::string_view trim_start(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // A printable ASCII character, the usual first one, is no white space.
        if (const auto b = static_cast<unsigned char>(text[i]); b > 0x20 && b < 0x7F) break;
        char32_t cp;
        const size_t len = decode_utf8(text, i, cp);
        if (len == 0 || !is_white_space(cp)) break;
        i += len;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    // Steps back by whole code points through decode_utf8_before, and damaged bytes at the end
    // stop the trimming right there.
    while (end > 0) {
        if (const auto b = static_cast<unsigned char>(text[end - 1]); b > 0x20 && b < 0x7F) break;
        char32_t cp;
        const size_t len = decode_utf8_before(text, end, cp);
        if (len == 0 || !is_white_space(cp)) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    // Printable ASCII at both ends, as nearly every statement and parameter list has: no space.
    auto printable = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
    if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
    return trim_end(trim_start(text));
}

// Validates while decoding. The lead byte picks the length and its payload bits, the allowed range
// of the second byte excludes overlong forms, surrogates and values above U+10FFFF, and later
// bytes only need to be continuations. Example: E4 B8 AD gives 4, then (4<<6)|0x38 = 0x138, then
// (0x138<<6)|0x2D = 0x4E2D.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& cp) {
    const size_t n = text.size();
    if (pos >= n) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b0 = s[pos];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The length is checked before any continuation byte is read, so a truncated sequence at the
    // end of the text reads nothing past it.
    if (n - pos < len) return 0;
    const unsigned char b1 = s[pos + 1];
    if (b1 < lo || b1 > hi) return 0;
    c = (c << 6) | (b1 & 0x3F);
    for (size_t k = 2; k < len; ++k) {
        const unsigned char b = s[pos + k];
        if (!is_continuation(b)) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    cp = c;
    return len;
}

bool is_valid_utf8(std::string_view text) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            // The mask tests the top bit of all eight bytes at once, and memcpy keeps the load
            // free of alignment requirements.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const size_t len = decode_utf8(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The byte count follows the magnitude of cp: one byte below 0x80, two below 0x800, three below
// 0x10000, otherwise four. Example: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace quorvel::unicode
