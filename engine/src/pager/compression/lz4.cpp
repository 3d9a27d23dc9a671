#include "pager/compression/lz4.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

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

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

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
        const uint64_t diff = load_le64(a + n) ^ load_le64(b + n);
        if (diff != 0) return n + (static_cast<size_t>(__builtin_ctzll(diff)) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Positions fit 32-bit table entries for any realistic input; the wide form keeps larger inputs
// correct without doubling the table that every page compression clears.
template <typename Pos>
size_t compress_block(const uint8_t* in, size_t len, uint8_t* out) {
    Pos table[kHashEntries] = {};
    uint8_t* op = out;
    size_t anchor = 0;
    if (len > kMatchStartMargin) {
        const size_t search_limit = len - kMatchStartMargin;
        const size_t match_end_limit = len - kLastLiterals;
        size_t p = 0;
        while (p < search_limit) {
            const uint32_t word = load_le32(in + p);
            const uint32_t h = hash_word(word);
            const size_t c = table[h];
            table[h] = static_cast<Pos>(p);
            if (c >= p || p - c > kMaxOffset || load_le32(in + c) != word) {
                ++p;
                continue;
            }
            const size_t m =
                kMinMatch + common_length(in + c + kMinMatch, in + p + kMinMatch, match_end_limit - p - kMinMatch);
            const size_t match_code = m - kMinMatch;
            op = write_literals(op, in + anchor, p - anchor,
                                static_cast<uint8_t>(match_code >= kRunMask ? kRunMask : match_code));
            const size_t offset = p - c;
            *op++ = static_cast<uint8_t>(offset);
            *op++ = static_cast<uint8_t>(offset >> 8);
            if (match_code >= kRunMask) op = write_extension(op, match_code - kRunMask);
            const size_t end = p + m;
            if (end < search_limit) table[hash_word(load_le32(in + end - 2))] = static_cast<Pos>(end - 2);
            anchor = p = end;
        }
    }
    op = write_literals(op, in + anchor, len - anchor, 0);
    return static_cast<size_t>(op - out);
}

// Adds length-extension bytes to `value`, stopping at the end of the input; saturates rather
// than wrapping so that an absurd run is still rejected by the bounds checks that follow.
inline size_t read_extension(const uint8_t* in, size_t in_len, size_t& ip, size_t value) {
    while (ip < in_len) {
        const uint8_t b = in[ip++];
        value = value > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : value + b;
        if (b != 255) break;
    }
    return value;
}

}  // namespace

size_t lz4_compress_into(std::span<const uint8_t> input, uint8_t* out) {
    if (input.empty()) {  // the data pointer may be null
        out[0] = 0;
        return 1;
    }
    if (input.size() <= std::numeric_limits<uint32_t>::max())
        return compress_block<uint32_t>(input.data(), input.size(), out);
    return compress_block<uint64_t>(input.data(), input.size(), out);
}

std::vector<uint8_t> lz4_compress(std::span<const uint8_t> input) {
    std::vector<uint8_t> out(lz4_compress_bound(input.size()));
    out.resize(lz4_compress_into(input, out.data()));
    return out;
}

Result<std::vector<uint8_t>> lz4_decompress(std::span<const uint8_t> block, size_t declared_size) {
    std::vector<uint8_t> out(declared_size);
    const uint8_t* in = block.data();
    const size_t in_len = block.size();
    uint8_t* dst = out.data();
    size_t ip = 0;
    size_t olen = 0;
    while (ip < in_len && olen < declared_size) {
        const uint8_t token = in[ip++];
        size_t literals = token >> 4;
        if (literals == kRunMask) literals = read_extension(in, in_len, ip, literals);
        if (literals <= kWideCopy && kWideCopy <= in_len - ip && kWideCopy <= declared_size - olen) {
            // Short run with room on both sides: one fixed-size copy; the bytes past the run are
            // overwritten later or cut off at the end.
            std::memcpy(dst + olen, in + ip, kWideCopy);
        } else {
            if (literals > declared_size - olen || literals > in_len - ip)
                return EngineError::corrupted("LZ4 literal run out of bounds");
            std::memcpy(dst + olen, in + ip, literals);
        }
        olen += literals;
        ip += literals;
        if (ip == in_len || olen == declared_size) break;

        if (in_len - ip < 2) return EngineError::corrupted("LZ4 match offset truncated");
        const size_t offset = size_t(in[ip]) | (size_t(in[ip + 1]) << 8);
        ip += 2;
        if (offset == 0 || offset > olen)
            return EngineError::corrupted(
                fmt::format("LZ4 invalid back-reference offset: {} (current out len: {})", offset, olen));

        size_t match = token & kRunMask;
        match = match == kRunMask ? read_extension(in, in_len, ip, kRunMask + kMinMatch) : match + kMinMatch;
        if (match > declared_size - olen) return EngineError::corrupted("LZ4 match exceeds declared output size");

        const size_t src = olen - offset;
        if (offset >= kWideCopy && kWideCopy <= declared_size - olen - match) {
            // Fixed-size chunks that never overlap; a chunk may spill up to 15 bytes past the
            // match into room that is still free, and later chunks never read those bytes.
            for (size_t done = 0; done < match; done += kWideCopy)
                std::memcpy(dst + olen + done, dst + src + done, kWideCopy);
        } else {
            // A short offset repeats the last `offset` bytes: copy in growing non-overlapping
            // chunks, each a whole number of periods behind the write position.
            size_t done = 0;
            while (done < match) {
                const size_t chunk = std::min(match - done, olen + done - src);
                std::memcpy(dst + olen + done, dst + src, chunk);
                done += chunk;
            }
        }
        olen += match;
    }
    out.resize(olen);
    return out;
}

}  // namespace quorvel
