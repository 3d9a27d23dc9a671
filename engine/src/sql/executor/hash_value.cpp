#include "sql/executor/hash_value.h"

#include <cstring>
#include <vector>

#include "platform/siphash.h"

namespace quorvel {

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint64_t hash_value(const Value& v) {
    std::vector<uint8_t> bytes;
    size_t length = 1 + 8;
    if (v.is_text()) length = 2 + v.text_value().size();
    if (v.is_blob()) length = 9 + v.blob_value().size();
    if (v.is_vector()) length = 1 + 4 * v.vector_value().size();
    bytes.reserve(length);
    bytes.push_back(static_cast<uint8_t>(v.kind()));
    switch (v.kind()) {
        case ValueKind::Null: break;
        case ValueKind::Integer: put_le(bytes, static_cast<uint64_t>(v.integer_value()), 8); break;
        case ValueKind::Real: {
            uint64_t bits;
            double d = v.real_value();
            std::memcpy(&bits, &d, sizeof bits);
            put_le(bytes, bits, 8);
            break;
        }
        case ValueKind::Text:
            bytes.insert(bytes.end(), v.text_value().begin(), v.text_value().end());
            bytes.push_back(0xFF);
            break;
        case ValueKind::Blob:
            put_le(bytes, v.blob_value().size(), 8);
            bytes.insert(bytes.end(), v.blob_value().begin(), v.blob_value().end());
            break;
        case ValueKind::Vector:
            for (float f : v.vector_value()) {
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                put_le(bytes, bits, 4);
            }
            break;
    }
    uint64_t h = platform::siphash13(0, 0, bytes.data(), bytes.size());
    return h == 0 ? 1 : h;
}

}  // namespace quorvel
