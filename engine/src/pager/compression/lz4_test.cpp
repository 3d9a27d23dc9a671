/*
 * Tests the LZ4 codec three ways. A data file of operations lists exact expected results. A plain
 * reference compressor and decoder, written byte by byte here, must match the real codec's output.
 * Fuzzing feeds the decoder random, plausible and damaged blocks, and each result must equal the
 * reference's, error messages included. The reference copies the real compressor's hash, table and
 * limits, so their blocks can be compared byte for byte.
 */
#include "pager/compression/lz4.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "pager/compression/page_compression.h"
#include "pager/compression/sample_pages_testutil.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- The case file ----

// Hex pairs, HH*N repeats, "text", or - for nothing.
Bytes parse_bytes(const std::string& text) {
    Bytes out;
    size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        } else if (text[i] == '-') {
            ++i;
        } else if (text[i] == '"') {
            // A quoted run is copied as it stands without the quotes, and it has no way to hold a
            // quote itself.
            const size_t end = text.find('"', i + 1);
            if (end == std::string::npos) throw std::runtime_error("unterminated text in: " + text);
            out.insert(out.end(), text.begin() + i + 1, text.begin() + end);
            i = end + 1;
        } else {
            // Anything else is read as two hex characters for one byte; stoul throws on a pair
            // that is not hex, and the test reports that as a failure.
            const uint8_t b = static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16));
            i += 2;
            size_t count = 1;
            // A '*' and a decimal count repeat the byte, and `used` tells how many digits were
            // read; for example "00*3" gives three zero bytes.
            if (i < text.size() && text[i] == '*') {
                size_t used = 0;
                count = std::stoul(text.substr(i + 1), &used);
                i += 1 + used;
            }
            out.insert(out.end(), count, b);
        }
    }
    return out;
}

// Upper-case hex with a space after each byte, so results compare as strings and a mismatch prints
// readably.
std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, "%02X ", v);
        s += buf;
    }
    return s;
}

std::string display(const Result<Bytes>& r) { return r.ok() ? hex(*r) : "error " + r.error().message(); }

// An expected side that starts with "error " is compared as message text; anything else is parsed
// as bytes and rendered in hex, so the case file's spacing does not matter.
std::string expected_display(const std::string& expected) {
    return expected.rfind("error ", 0) == 0 ? expected : hex(parse_bytes(expected));
}

TEST(Lz4CaseFile, EveryCaseGivesItsExactResult) {
    const std::string path = std::string(QUORVEL_TEST_DATA_DIR) + "/lz4/codec_cases.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    int line_no = 0;
    int cases = 0;
    while (std::getline(in, line)) {
        ++line_no;
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        const size_t arrow = line.find(" => ");
        ASSERT_NE(arrow, std::string::npos) << "line " << line_no;
        std::istringstream lhs(line.substr(0, arrow));
        std::string op;
        lhs >> op;
        std::string rest;
        std::getline(lhs, rest);
        const std::string expected = expected_display(line.substr(arrow + 4));
        std::string got;
        if (op == "compress") {
            got = hex(lz4_compress(parse_bytes(rest)));
        } else if (op == "compress_page") {
            got = hex(compress_page(parse_bytes(rest)));
        } else if (op == "decode" || op == "page") {
            // For decode and page, a declared output size comes before the block.
            std::istringstream args(rest);
            size_t size = 0;
            args >> size;
            std::string block;
            std::getline(args, block);
            // "page" goes through decompress_page with the size narrowed to 16 bits.
            got = op == "decode" ? display(lz4_decompress(parse_bytes(block), size))
                                 : display(decompress_page(parse_bytes(block), static_cast<uint16_t>(size)));
        } else {
            FAIL() << "unknown operation on line " << line_no << ": " << op;
        }
        EXPECT_EQ(got, expected) << "line " << line_no << ": " << line;
        ++cases;
    }
    // Without this check, a file that yields no cases would pass.
    EXPECT_GT(cases, 0);
}

// ---- Reference codec: the algorithm written as plainly as possible, byte by byte ----

void ref_extension(Bytes& out, size_t v) {
    for (; v >= 255; v -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(v));
}

Bytes ref_compress(const Bytes& in) {
    const size_t n = in.size();
    // Up to 3 bytes take one token with the count in the high nibble, followed by the literals; 3
    // bytes give the token 0x30.
    if (n <= 3) {
        Bytes out{static_cast<uint8_t>(n * 16)};
        out.insert(out.end(), in.begin(), in.end());
        return out;
    }
    auto word = [&](size_t i) {
        return uint32_t(in[i]) | uint32_t(in[i + 1]) << 8 | uint32_t(in[i + 2]) << 16 | uint32_t(in[i + 3]) << 24;
    };
    // The same hash as the compressor: the word times 2654435761, kept to 32 bits and shifted down
    // to 12 bits.
    auto hash = [&](size_t i) { return static_cast<uint32_t>(uint64_t(word(i)) * 2654435761u % (1ull << 32)) >> 20; };
    // 64-bit entries with an explicit distance test stand in for every position width the real
    // compressor chooses by input size.
    std::vector<uint64_t> table(4096, 0);
    Bytes out;
    size_t anchor = 0;
    auto literals = [&](size_t from, size_t to, uint8_t low) {
        const size_t count = to - from;
        out.push_back(static_cast<uint8_t>(std::min<size_t>(count, 15) * 16 | low));
        if (count >= 15) ref_extension(out, count - 15);
        out.insert(out.end(), in.begin() + from, in.begin() + to);
    };
    // Matches start only below n - 12, as in the compressor, and the n > 12 test keeps n - 12 from
    // wrapping.
    for (size_t p = 0; n > 12 && p < n - 12;) {
        const uint32_t h = hash(p);
        const size_t c = table[h];
        table[h] = p;
        // At p = 0 the entry is 0 as well, and the c < p test rejects it; that matches the real
        // scan, which starts at 1.
        if (!(c < p && p - c <= 65535 && word(c) == word(p))) {
            ++p;
            continue;
        }
        size_t m = 4;
        while (p + m + 1 <= n - 5 && in[c + m] == in[p + m]) ++m;
        // Match lengths 4 to 18 are stored as codes 0 to 14. Longer ones take nibble 15 and an
        // extension of m - 19; for example, m = 300 writes 255 and then 26.
        literals(anchor, p, static_cast<uint8_t>(m <= 18 ? m - 4 : 15));
        out.push_back(static_cast<uint8_t>((p - c) & 0xFF));
        out.push_back(static_cast<uint8_t>((p - c) >> 8));
        if (m >= 19) ref_extension(out, m - 19);
        const size_t e = p + m;
        // As in the compressor, the position two bytes before the match's end goes into the table,
        // but only when the end lies below the search limit.
        if (e < n - 12) table[hash(e - 2)] = e - 2;
        anchor = p = e;
    }
    literals(anchor, n, 0);
    return out;
}

Result<Bytes> ref_decompress(const Bytes& in, size_t declared) {
    Bytes out;
    size_t ip = 0;
    // Extensions add up in 64 bits, and a sum that large still fails the bounds tests that follow.
    auto extension = [&](uint64_t v) {
        while (ip < in.size()) {
            const uint8_t b = in[ip++];
            v += b;
            if (b != 255) break;
        }
        return v;
    };
    // Decoding stops when the input is used up or the output reaches the declared size, and any
    // input left over is ignored.
    while (ip < in.size() && out.size() < declared) {
        const uint8_t token = in[ip++];
        uint64_t lit = token >> 4;
        if (lit == 15) lit = extension(lit);
        if (out.size() + lit > declared || ip + lit > in.size())
            return EngineError::corrupted("LZ4 literal run out of bounds");
        out.insert(out.end(), in.begin() + ip, in.begin() + ip + lit);
        ip += lit;
        // A block may end after literals, either at the end of its input or when the output is
        // exactly full.
        if (ip == in.size() || out.size() == declared) break;
        if (in.size() - ip < 2) return EngineError::corrupted("LZ4 match offset truncated");
        const size_t off = in[ip] | in[ip + 1] << 8;
        ip += 2;
        // An offset of 0, or one reaching before the start of the output, is rejected with the
        // same text the real decoder formats.
        if (off == 0 || off > out.size())
            return EngineError::corrupted("LZ4 invalid back-reference offset: " + std::to_string(off) +
                                          " (current out len: " + std::to_string(out.size()) + ")");
        uint64_t m = (token & 15) == 15 ? extension(19) : (token & 15) + 4;
        if (out.size() + m > declared) return EngineError::corrupted("LZ4 match exceeds declared output size");
        // The copy goes byte by byte, so an offset shorter than the match repeats its period;
        // offset 1 repeats the last byte m times.
        for (uint64_t i = 0; i < m; ++i) out.push_back(out[out.size() - off]);
    }
    return out;
}

// Inputs that reach the compressor's corners: runs, short periods, literal runs of every length
// around 15 and 270, matches near the end, and text-like pages.
std::vector<Bytes> varied_inputs() {
    std::vector<Bytes> inputs;
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 320; ++n) {
        Bytes runs(n);
        // Runs of the values 0, 1 and 2, each 1 + n % 7 bytes long, give short periods.
        for (size_t i = 0; i < n; ++i) runs[i] = static_cast<uint8_t>((i / (1 + n % 7)) % 3);
        inputs.push_back(runs);
        Bytes two_letters(n);
        // Noise of two letters gives many four-byte repeats at short, random distances.
        for (auto& b : two_letters) b = "ab"[rng() % 2];
        inputs.push_back(two_letters);
        Bytes mixed = testing::random_bytes(static_cast<uint32_t>(n), n);
        // A stretch of zeros from n/3 to n/2 sits inside the random bytes.
        for (size_t i = n / 3; i < n / 2; ++i) mixed[i] = 0;
        inputs.push_back(mixed);
    }
    for (uint32_t seed = 0; seed < 40; ++seed) {
        inputs.push_back(testing::table_leaf_page(seed, 4096, (seed % 10) / 10.0 + 0.05));
        inputs.push_back(testing::random_bytes(seed, 4096));
    }
    for (size_t size = 512; size <= 32768; size *= 2) inputs.push_back(testing::table_leaf_page(99, size));
    // Periods beyond the 65535-byte window, and a long run: offsets must stay in range.
    Bytes far = testing::random_bytes(3, 70000);
    Bytes repeated = far;
    repeated.insert(repeated.end(), far.begin(), far.end());
    repeated.insert(repeated.end(), 100000, 0x20);
    inputs.push_back(repeated);
    // Either side of the largest input whose positions all fit 16 bits, with repeats at the far
    // end of the window (65535 back is in reach, 65536 is not). Short random pieces on zeros, so
    // that the table still holds a piece's positions when its copy comes.
    for (size_t size : {size_t{65536}, size_t{65537}, size_t{70000}}) {
        Bytes window(size, 0);
        auto repeat = [&](size_t from, size_t to, size_t count) {
            // A piece is skipped when its copy would reach the last 12 bytes, where no match can
            // start.
            if (to + count > size - 12) return;
            const Bytes piece = testing::random_bytes(static_cast<uint32_t>(from), count);
            std::copy(piece.begin(), piece.end(), window.begin() + from);
            std::copy(piece.begin(), piece.end(), window.begin() + to);
        };
        // The distances are 65450, 65536 and 65535: one well inside the window, one a byte past it
        // that must not be used, and one exactly at its edge.
        repeat(20, 65470, 50);
        repeat(1000, 1000 + 65536, 60);
        repeat(2000, 2000 + 65535, 60);
        inputs.push_back(window);
    }
    return inputs;
}

TEST(Lz4Compress, MatchesTheReferenceAndRoundTrips) {
    for (const Bytes& in : varied_inputs()) {
        const Bytes block = lz4_compress(in);
        // The block must equal the reference's byte for byte; the comparison is in hex so a
        // mismatch prints both blocks.
        ASSERT_EQ(hex(block), hex(ref_compress(in))) << "input of " << in.size() << " bytes";
        ASSERT_LE(block.size(), lz4_compress_bound(in.size()));
        const Result<Bytes> back = lz4_decompress(block, in.size());
        ASSERT_TRUE(back.ok()) << back.error().message();
        ASSERT_TRUE(*back == in) << "input of " << in.size() << " bytes";
    }
}

// ---- Fuzzing the decoder: random and damaged blocks, compared with the reference ----

void expect_same_as_reference(const Bytes& block, size_t declared) {
    // Both decoders must agree on the whole result: the same bytes or the same error message.
    const Result<Bytes> got = lz4_decompress(block, declared);
    const Result<Bytes> want = ref_decompress(block, declared);
    ASSERT_EQ(display(got), display(want)) << "block " << hex(block) << " declared " << declared;
    // A success longer than the declared size would mean the decoder wrote past its output.
    if (got.ok()) {
        ASSERT_LE(got->size(), declared);
    }
}

// Mostly well-formed sequences with offsets near the output produced so far, so that matches of
// every offset and length get decoded, with some lengths and offsets just out of range.
Bytes plausible_block(std::mt19937& rng) {
    Bytes block;
    size_t produced = 0;
    for (int seq = 0, n = 1 + static_cast<int>(rng() % 6); seq < n; ++seq) {
        // A third of the literal runs are up to 39 bytes long and a third of the matches up to
        // 303, so both need length extensions.
        const size_t lit = rng() % 3 == 0 ? rng() % 40 : rng() % 15;
        const size_t match = 4 + (rng() % 3 == 0 ? rng() % 300 : rng() % 15);
        block.push_back(static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4 | std::min<size_t>(match - 4, 15)));
        if (lit >= 15) ref_extension(block, lit - 15);
        for (size_t i = 0; i < lit; ++i) block.push_back(static_cast<uint8_t>(rng()));
        produced += lit;
        // Half the time the last sequence ends after its literals, as a well-formed block does.
        if (seq + 1 == n && rng() % 2) break;  // ends after literals, as a block should
        // One offset in eight is any 16-bit value, 0 included; the rest fall in 1 to produced + 2,
        // so they can point up to two bytes past what exists.
        const size_t offset = rng() % 8 == 0 ? rng() % 65536 : 1 + rng() % (produced + 2);
        block.push_back(static_cast<uint8_t>(offset));
        block.push_back(static_cast<uint8_t>(offset >> 8));
        if (match >= 19) ref_extension(block, match - 19);
        produced += match;
    }
    // A quarter of the blocks are cut at a random point, possibly down to nothing.
    if (rng() % 4 == 0 && !block.empty()) block.resize(rng() % block.size());
    return block;
}

// One match after a literal run, for every short offset and lengths around the copy widths: a
// run of one byte value and a mixed pattern, with the output exactly full, nearly full and roomy.
TEST(Lz4Decompress, ShortOffsetRunsOfEveryLengthRepeatTheirPeriod) {
    for (size_t offset = 1; offset <= 17; ++offset) {
        for (const bool uniform : {true, false}) {
            // There are offset + 3 literals, so the match's source always exists, and from offset
            // 12 on the run reaches 15 and needs an extension.
            Bytes literals(offset + 3);
            // Because 37 is odd, i * 37 + 1 gives distinct bytes for each i below 256. For any
            // offset above 1 the mixed pattern therefore takes the period copy, not the
            // single-byte fill.
            for (size_t i = 0; i < literals.size(); ++i) literals[i] = uniform ? 0x5A : static_cast<uint8_t>(i * 37 + 1);
            // The lengths straddle the 8- and 16-byte copy widths and the 18-byte shortcut match,
            // and some are long enough to need extensions.
            for (size_t match : {4, 15, 16, 17, 18, 19, 31, 32, 33, 47, 64, 65, 300, 2700}) {
                Bytes block{static_cast<uint8_t>(std::min<size_t>(literals.size(), 15) << 4 |
                                                 std::min<size_t>(match - 4, 15))};
                if (literals.size() >= 15) ref_extension(block, literals.size() - 15);
                block.insert(block.end(), literals.begin(), literals.end());
                block.push_back(static_cast<uint8_t>(offset));
                block.push_back(0);
                if (match >= 19) ref_extension(block, match - 19);
                block.push_back(0x10);  // a last literal, as blocks end
                block.push_back(0xEE);
                // The decoded size is the literals, the match and the one final literal.
                const size_t whole = literals.size() + match + 1;
                // The output is exactly full, one byte short (it fills at the match's end and the
                // last literal is left over), or 40 bytes roomy.
                for (const size_t declared : {whole, whole - 1, whole + 40}) {
                    SCOPED_TRACE("offset " + std::to_string(offset) + " match " + std::to_string(match) +
                                 (uniform ? " uniform" : " mixed") + " declared " + std::to_string(declared));
                    expect_same_as_reference(block, declared);
                    // The test stops at the first fatal failure so it is not repeated for every
                    // later case.
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Every cut of a block's end, and every output size near its decoded size, give the reference's
// result. The decoder takes shortcuts while both buffers keep room for the longest short run and
// match; the second block has those up to its end.
TEST(Lz4Decompress, BlocksCutShortOrDecodedIntoTightOutputNearTheirEnds) {
    Bytes dense;
    std::mt19937 rng(11);
    for (int seq = 0; seq < 40; ++seq) {
        dense.push_back(0xEE);  // 14 literals, an 18-byte match
        for (int i = 0; i < 14; ++i) dense.push_back(static_cast<uint8_t>(rng()));
        // The offsets run from 9 to 28. All are at least 8 and lie within the bytes already
        // written, so each sequence adds 32 bytes through the shortcut's 18-byte copy.
        dense.push_back(static_cast<uint8_t>(9 + seq % 20));
        dense.push_back(0);
    }
    // A closing run of 5 literals, so the block decodes to 40 * 32 + 5 bytes.
    dense.push_back(0x50);
    for (int i = 0; i < 5; ++i) dense.push_back(static_cast<uint8_t>(rng()));
    const std::pair<Bytes, size_t> blocks[] = {
        {lz4_compress(testing::table_leaf_page(1, 4096, 0.9)), 4096},
        {dense, 40 * 32 + 5},
    };
    for (const auto& [block, size] : blocks) {
        // Cuts of 0 to 40 bytes from the end, each decoded with declared sizes from 40 below the
        // full size to 1 above it.
        for (size_t cut = 0; cut <= 40; ++cut) {
            const Bytes part(block.begin(), block.end() - static_cast<ptrdiff_t>(cut));
            for (size_t declared = size - 40; declared <= size + 1; ++declared) {
                expect_same_as_reference(part, declared);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(Lz4DecompressFuzz, RandomBlocksNeverEscapeTheirBuffers) {
    std::mt19937 rng(2024);
    for (int iter = 0; iter < 200000; ++iter) {
        Bytes block;
        if (iter % 2 == 0) {
            block = plausible_block(rng);
        } else {
            // The other half are raw noise of up to 47 bytes.
            block.resize(rng() % 48);
            for (auto& b : block) b = static_cast<uint8_t>(rng());
        }
        // Declared sizes are mostly below 1200, and one time in four they are below 70000.
        const size_t declared = rng() % 4 == 0 ? rng() % 70000 : rng() % 1200;
        expect_same_as_reference(block, declared);
        if (HasFatalFailure()) return;
    }
}

TEST(Lz4DecompressFuzz, DamagedBlocksOfRealPagesNeverEscapeTheirBuffers) {
    std::mt19937 rng(77);
    for (uint32_t seed = 0; seed < 60; ++seed) {
        const Bytes page = seed % 3 == 0 ? testing::random_bytes(seed, 4096) : testing::table_leaf_page(seed);
        const Bytes block = lz4_compress(page);
        for (int iter = 0; iter < 300; ++iter) {
            Bytes damaged = block;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                // Each edit flips bits in one byte, cuts the block short or inserts a byte. Once
                // the block is empty the edits stop, so no later pick takes a remainder by zero.
                switch (rng() % 3) {
                    case 0: damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
                    case 1: damaged.resize(rng() % damaged.size()); break;
                    default: damaged.insert(damaged.begin() + rng() % damaged.size(), static_cast<uint8_t>(rng()));
                }
                if (damaged.empty()) break;
            }
            // Half the time the declared size is the page's true size, otherwise any size below
            // 8192.
            const size_t declared = rng() % 2 ? page.size() : rng() % 8192;
            expect_same_as_reference(damaged, declared);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace quorvel
