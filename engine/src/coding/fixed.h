// Fixed-width little-endian fields, the byte order of every on-disk format: file header, log
// frames, B-tree pages, overflow and freelist pages, compressed page blocks. Callers check the
// bounds; these only move bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvel {

namespace coding_detail {
template <typename T>
inline T from_le(T v) {
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
        if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
        if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(v));
    }
    return v;
}
}  // namespace coding_detail

inline uint16_t load_u16_le(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return coding_detail::from_le(v);
}
inline uint32_t load_u32_le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return coding_detail::from_le(v);
}
inline uint64_t load_u64_le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return coding_detail::from_le(v);
}

inline void store_u16_le(uint8_t* p, uint16_t v) {
    v = coding_detail::from_le(v);
    std::memcpy(p, &v, sizeof v);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
    v = coding_detail::from_le(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace quorvel
