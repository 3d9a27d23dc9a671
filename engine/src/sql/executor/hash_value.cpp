/*
 * Computes a value's index key: its bytes are laid out in the format the header fixes, then hashed
 * with SipHash-1-3 under key (0, 0). hashed_length sizes the buffer and lay_out fills it, so the
 * two must agree byte for byte. hash_value chooses a stack or a heap buffer between those two
 * steps.
 */
#include "sql/executor/hash_value.h"

#include <cstring>
#include <vector>

#include "platform/siphash.h"

namespace quorvel {

namespace {

// The hashed bytes are laid out in `out`, which has room for them.
size_t put_le(uint8_t* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return static_cast<size_t>(bytes);
}

// Each length is the kind byte plus the payload. For example, "abc" is 1 + 3 + the 0xFF end byte =
// 5, and a 3-byte blob is 1 + 8 + 3 = 12. Integer and Real take the default, 1 + 8.
size_t hashed_length(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null: return 1;
        case ValueKind::Text: return 2 + v.text_value().size();
        case ValueKind::Blob: return 9 + v.blob_value().size();
        case ValueKind::Vector: return 1 + 4 * v.vector_value().size();
        default: return 9;
    }
}

void lay_out(const Value& v, uint8_t* out) {
    size_t at = 0;
    out[at++] = static_cast<uint8_t>(v.kind());
    switch (v.kind()) {
        case ValueKind::Null: break;
        case ValueKind::Integer: put_le(out + at, static_cast<uint64_t>(v.integer_value()), 8); break;
        case ValueKind::Real: {
            uint64_t bits;
            double d = v.real_value();
            std::memcpy(&bits, &d, sizeof bits);
            put_le(out + at, bits, 8);
            break;
        }
        case ValueKind::Text: {
            const std::string& s = v.text_value();
            if (!s.empty()) std::memcpy(out + at, s.data(), s.size());
            out[at + s.size()] = 0xFF;
            break;
        }
        case ValueKind::Blob: {
            const Value::Blob& b = v.blob_value();
            at += put_le(out + at, b.size(), 8);
            if (!b.empty()) std::memcpy(out + at, b.data(), b.size());
            break;
        }
        case ValueKind::Vector:
            for (float f : v.vector_value()) {
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                at += put_le(out + at, bits, 4);
            }
            break;
    }
}

}  // namespace

uint64_t hash_value(const Value& v) {
    // Every posting hashes its value: the bytes of a short one are laid out on the stack.
    const size_t length = hashed_length(v);
    // 128 bytes hold a text of up to 126 bytes; longer values use the heap vector.
    uint8_t local[128];
    std::vector<uint8_t> heap;
    uint8_t* bytes = local;
    if (length > sizeof local) {
        heap.resize(length);
        bytes = heap.data();
    }
    lay_out(v, bytes);
    uint64_t h = platform::siphash13(0, 0, bytes, length);
    // A hash of 0 is never returned: it becomes 1, as the stored format requires.
    return h == 0 ? 1 : h;
}

}  // namespace quorvel
