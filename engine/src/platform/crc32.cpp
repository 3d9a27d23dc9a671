#include "platform/crc32.h"

#ifndef QUORVEL_WASM
#include <zlib.h>
#endif

namespace quorvel::platform {

#ifndef QUORVEL_WASM

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
    // zlib takes uInt lengths; feed large inputs in pieces.
    while (len > 0) {
        uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        crc = static_cast<uint32_t>(::crc32(crc, data, n));
        data += n;
        len -= n;
    }
    return crc;
}

#else

// The WebAssembly build has no zlib; a table-driven CRC gives the same values.
namespace {
struct Crc32Table {
    uint32_t t[256];
    constexpr Crc32Table() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr Crc32Table kTable;
}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < len; ++i) c = kTable.t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

#endif

}  // namespace quorvel::platform
