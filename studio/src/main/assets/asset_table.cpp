#include "asset_table.h"

#include <brotli/decode.h>

namespace quorvel::assets {

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    size_t decoded = asset.size;
    // One spare byte so a stream longer than promised is caught rather than cut short.
    if (asset.size == 0) {
        char probe = 0;
        size_t n = 1;
        auto r = BrotliDecoderDecompress(asset.stored_size, asset.stored, &n, reinterpret_cast<uint8_t*>(&probe));
        if (r != BROTLI_DECODER_RESULT_SUCCESS || n != 0) return std::nullopt;
        return out;
    }
    out.push_back('\0');
    decoded = out.size();
    auto r = BrotliDecoderDecompress(asset.stored_size, asset.stored, &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    out.resize(asset.size);
    return out;
}

}  // namespace quorvel::assets
