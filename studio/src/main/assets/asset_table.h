// The embedded web asset set: every file stored brotli-compressed, looked up by URL path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::assets {

struct EmbeddedAsset {
    std::string_view path;  // URL path, "/index.html"
    std::string_view mime;  // Content-Type
    uint64_t size = 0;      // decoded length
    const unsigned char* stored = nullptr;  // brotli stream
    size_t stored_size = 0;
};

// The set compiled into this program, sorted by path. Defined by the generated table.
std::span<const EmbeddedAsset> embedded_assets();

// The asset's original bytes; empty optional when the stored stream does not decode to exactly
// `size` bytes.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);

}  // namespace quorvel::assets
