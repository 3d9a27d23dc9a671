#include "asset_table.h"

#include <brotli/decode.h>

namespace quorvel::assets {

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
    // One spare byte so a stream longer than promised is caught rather than cut short; it also
    // gives an empty asset a buffer to decode into.
    std::string out(asset.size + 1, '\0');
    size_t decoded = out.size();
    auto r = BrotliDecoderDecompress(asset.stored_size, asset.stored, &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    out.resize(asset.size);
    return out;
}

}  // namespace quorvel::assets
