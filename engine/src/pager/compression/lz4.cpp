#include "pager/compression/lz4.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "coding/fixed.h"

namespace quorvel {
namespace {

constexpr size_t kHashEntries = 4096;
constexpr unsigned kHashShift = 20;  // 32-bit product down to 12 bits
constexpr uint32_t kHashMultiplier = 2654435761u;
constexpr size_t kMinMatch = 4;
// Matches may only start below input length - 12 and must end at least 5 bytes before the end.
constexpr size_t kMatchStartMargin = 12;
constexpr size_t kLastLiterals = 5;
constexpr size_t kMaxOffset = 65535;
constexpr unsigned kRunMask = 15;
constexpr size_t kWideCopy = 16;  // decoder's fixed copy size where both buffers have room
// The decoder's shortcut for a short literal run: the run's wide copy and the match offset must
// fit the input, and the run plus a short match (at most 18 bytes, copied whole) the output.
constexpr ptrdiff_t kShortcutInput = kWideCopy + 2;
constexpr ptrdiff_t kShortcutOutput = 32;

inline uint32_t hash_word(uint32_t word) { return (word * kHashMultiplier) >> kHashShift; }

// Length extension: 255s continue, the first byte below 255 ends it.
inline uint8_t* write_extension(uint8_t* op, size_t value) {
    while (value >= 255) {
        *op++ = 255;
        value -= 255;
    }
    *op++ = static_cast<uint8_t>(value);
    return op;
}

inline uint8_t* write_literals(uint8_t* op, const uint8_t* literals, size_t count, uint8_t match_nibble) {
    *op++ = static_cast<uint8_t>((count >= kRunMask ? kRunMask : count) << 4 | match_nibble);
    if (count >= kRunMask) op = write_extension(op, count - kRunMask);
    std::memcpy(op, literals, count);
    return op + count;
}

// Number of equal bytes at a and b, comparing at most `limit` bytes.
inline size_t common_length(const uint8_t* a, const uint8_t* b, size_t limit) {
    size_t n = 0;
    while (n + 8 <= limit) {
        const uint64_t diff = load_u64_le(a + n) ^ load_u64_le(b + n);
        if (diff != 0) return n + (static_cast<size_t>(__builtin_ctzll(diff)) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Copies a literal run in 8-byte pieces, writing up to 7 bytes past its end. Only for a run that a
// match follows: the offset and the last sequence (a token and at least 5 literals) come after it,
// so the spill lands on bytes the block writes anyway, and the source run ends 12 or more bytes
// before the input's end.
inline uint8_t* copy_literals_spilling(uint8_t* op, const uint8_t* src, size_t count) {
    uint8_t* const end = op + count;
    do {
        std::memcpy(op, src, 8);
        op += 8;
        src += 8;
    } while (op < end);
    return end;
}

// Table entries are positions: 16 bits while the whole input is within one offset's reach (half
// the table to clear per page, and no distance test), wider beyond.
template <typename Pos>
size_t compress_block(const uint8_t* in, size_t len, uint8_t* out) {
    constexpr bool kWithinReach = sizeof(Pos) == 2;
    Pos table[kHashEntries];
    std::memset(table, 0, sizeof table);
    uint8_t* op = out;
    size_t anchor = 0;
    if (len > kMatchStartMargin) {
        const size_t search_limit = len - kMatchStartMargin;
        const size_t match_end_limit = len - kLastLiterals;
        // Position 0 finds its own entry (0) and leaves it 0, so the scan starts at 1; from there
        // every entry holds an earlier position than the one probing it.
        size_t p = 1;
        while (p < search_limit) {
            const uint32_t word = load_u32_le(in + p);
            const uint32_t h = hash_word(word);
            const size_t c = table[h];
            table[h] = static_cast<Pos>(p);
            // Most probes miss: kept on the straight path, the scan is a short loop without jumps.
            if (__builtin_expect(load_u32_le(in + c) != word || (!kWithinReach && p - c > kMaxOffset), 1)) {
                ++p;
                continue;
            }
            const size_t m =
                kMinMatch + common_length(in + c + kMinMatch, in + p + kMinMatch, match_end_limit - p - kMinMatch);
            const size_t match_code = m - kMinMatch;
            const size_t run = p - anchor;
            *op++ = static_cast<uint8_t>((run >= kRunMask ? kRunMask : run) << 4 |
                                         (match_code >= kRunMask ? kRunMask : match_code));
            if (run >= kRunMask) op = write_extension(op, run - kRunMask);
            if (run > 0) op = copy_literals_spilling(op, in + anchor, run);
            const size_t offset = p - c;
            *op++ = static_cast<uint8_t>(offset);
            *op++ = static_cast<uint8_t>(offset >> 8);
            if (match_code >= kRunMask) op = write_extension(op, match_code - kRunMask);
            const size_t end = p + m;
            if (end < search_limit) table[hash_word(load_u32_le(in + end - 2))] = static_cast<Pos>(end - 2);
            anchor = p = end;
        }
    }
    op = write_literals(op, in + anchor, len - anchor, 0);
    return static_cast<size_t>(op - out);
}

// Adds length-extension bytes to `value`, stopping at the end of the input; saturates rather
// than wrapping so that an absurd run is still rejected by the bounds checks that follow.
inline size_t read_extension(const uint8_t*& ip, const uint8_t* iend, size_t value) {
    while (ip < iend) {
        const uint8_t b = *ip++;
        value = value > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : value + b;
        if (b != 255) break;
    }
    return value;
}

enum class DecodeFault { None, LiteralRun, OffsetTruncated, BadOffset, MatchOverrun };

// Where a decode stopped: the output end it reached, and the fault (with the offending offset)
// that stopped it early. Errors are built by the caller so the loop keeps its registers.
struct DecodeEnd {
    uint8_t* op;
    size_t offset;
    DecodeFault fault;
};

// Copies `len` bytes from `src` (behind `op` by `offset`) to `op`. The caller has checked that
// the match ends inside the output; `room` is what follows the match there, which lets whole
// chunks spill past its end into bytes that later sequences overwrite or the result cuts off.
inline void copy_match(uint8_t* op, const uint8_t* src, size_t len, size_t offset, size_t room) {
    if (offset >= kWideCopy && room >= kWideCopy) {
        // Chunks never overlap: each reads only bytes written before it.
        for (size_t done = 0; done < len; done += kWideCopy) std::memcpy(op + done, src + done, kWideCopy);
    } else if (offset >= 8 && room >= 8) {
        for (size_t done = 0; done < len; done += 8) std::memcpy(op + done, src + done, 8);
    } else if (offset < 8 && len >= kWideCopy) {
        // A short offset repeats the last `offset` bytes: the run is stored from a 16-byte
        // pattern held aside, never loaded back from bytes just written (such loads straddle
        // earlier stores and wait for them to reach the cache). Each store advances by the
        // largest whole number of periods that fits, so the pattern stays in phase.
        // One byte value over and over (a page's zero tail) is a plain fill.
        if (std::all_of(src + 1, src + offset, [&](uint8_t b) { return b == src[0]; })) {
            std::memset(op, src[0], len);
            return;
        }
        uint8_t pattern[kWideCopy];
        for (size_t i = 0; i < offset; ++i) pattern[i] = src[i];
        for (size_t i = offset; i < kWideCopy; ++i) pattern[i] = pattern[i - offset];
        const size_t step = offset * (kWideCopy / offset);
        size_t done = 0;
        for (; len - done >= kWideCopy; done += step) std::memcpy(op + done, pattern, kWideCopy);
        for (; done < len; ++done) op[done] = op[done - offset];
    } else {
        for (size_t i = 0; i < len; ++i) op[i] = src[i];
    }
}

}  // namespace

size_t lz4_compress_into(std::span<const uint8_t> input, uint8_t* out) {
    if (input.empty()) {  // the data pointer may be null
        out[0] = 0;
        return 1;
    }
    if (input.size() <= size_t{1} << 16) return compress_block<uint16_t>(input.data(), input.size(), out);
    if (input.size() <= std::numeric_limits<uint32_t>::max())
        return compress_block<uint32_t>(input.data(), input.size(), out);
    return compress_block<uint64_t>(input.data(), input.size(), out);
}

std::vector<uint8_t> lz4_compress(std::span<const uint8_t> input) {
    std::vector<uint8_t> out(lz4_compress_bound(input.size()));
    out.resize(lz4_compress_into(input, out.data()));
    return out;
}

namespace {

[[gnu::noinline]] DecodeEnd decode_block(const uint8_t* ip, const uint8_t* const iend, uint8_t* const out, uint8_t* const oend) {
    uint8_t* op = out;
    // Below these a sequence with a short run and a short match fits both buffers whole; a
    // buffer too small for any has its start there, which no position is below.
    const uint8_t* const ishort = iend - ip > kShortcutInput ? iend - kShortcutInput : ip;
    uint8_t* const oshort = oend - out >= kShortcutOutput ? oend - (kShortcutOutput - 1) : out;
    while (ip < iend && op < oend) {
        const unsigned token = *ip;
        size_t literals = token >> 4;
        size_t offset;
        if (literals != kRunMask && ip < ishort && op < oshort) {
            // Short run, and room on both sides for it, its match's offset and a short match: one
            // fixed-size copy, whose bytes past the run are overwritten by the match.
            std::memcpy(op, ip + 1, kWideCopy);
            op += literals;
            offset = load_u16_le(ip + 1 + literals);
            // Token, run and offset in one add: the next token's load waits on nothing longer.
            ip += literals + 3;
            // One test for both 0 (which wraps) and an offset behind the start of the output.
            if (offset - 1 >= size_t(op - out)) return {op, offset, DecodeFault::BadOffset};
            const size_t match_code = token & kRunMask;
            if (match_code != kRunMask && offset >= 8) {
                // At most 18 bytes, copied whole in pieces that never overlap their source.
                const uint8_t* const src = op - offset;
                std::memcpy(op, src, 8);
                std::memcpy(op + 8, src + 8, 8);
                std::memcpy(op + 16, src + 16, 2);
                op += match_code + kMinMatch;
                continue;
            }
        } else {
            ++ip;
            if (literals == kRunMask) literals = read_extension(ip, iend, literals);
            if (literals > size_t(oend - op) || literals > size_t(iend - ip)) return {op, 0, DecodeFault::LiteralRun};
            std::memcpy(op, ip, literals);
            op += literals;
            ip += literals;
            if (ip == iend || op == oend) break;
            if (iend - ip < 2) return {op, 0, DecodeFault::OffsetTruncated};
            offset = load_u16_le(ip);
            ip += 2;
            if (offset - 1 >= size_t(op - out)) return {op, offset, DecodeFault::BadOffset};
        }

        const size_t match_code = token & kRunMask;
        const size_t match =
            match_code == kRunMask ? read_extension(ip, iend, kRunMask + kMinMatch) : match_code + kMinMatch;
        const size_t room = size_t(oend - op);
        if (match > room) return {op, 0, DecodeFault::MatchOverrun};
        copy_match(op, op - offset, match, offset, room - match);
        op += match;
    }
    return {op, 0, DecodeFault::None};
}

}  // namespace

Result<size_t> lz4_decompress_into(std::span<const uint8_t> block, uint8_t* out, size_t declared_size) {
    const DecodeEnd end = decode_block(block.data(), block.data() + block.size(), out, out + declared_size);
    const size_t written = size_t(end.op - out);
    switch (end.fault) {
        case DecodeFault::None: return written;
        case DecodeFault::LiteralRun: return EngineError::corrupted("LZ4 literal run out of bounds");
        case DecodeFault::OffsetTruncated: return EngineError::corrupted("LZ4 match offset truncated");
        case DecodeFault::BadOffset:
            return EngineError::corrupted(
                fmt::format("LZ4 invalid back-reference offset: {} (current out len: {})", end.offset, written));
        case DecodeFault::MatchOverrun: return EngineError::corrupted("LZ4 match exceeds declared output size");
    }
    return written;
}

Result<std::vector<uint8_t>> lz4_decompress(std::span<const uint8_t> block, size_t declared_size) {
    std::vector<uint8_t> out(declared_size);
    QV_ASSIGN_OR_RETURN(size_t n, lz4_decompress_into(block, out.data(), declared_size));
    out.resize(n);
    return out;
}

}  // namespace quorvel
