#include "asset_routes.h"

#include "serving.h"
#include "traits/text.h"

namespace quorvel::trainer {

namespace {

// Whether the Accept-Encoding list names br with a non-zero weight.
bool accepts_brotli(const HttpRequest& request) {
    const std::string* accept = request.header("accept-encoding");
    if (accept == nullptr) return false;
    std::string_view rest = *accept;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t semi = item.find(';');
        if (!ascii_iequals(trim_white_space(item.substr(0, semi)), "br")) continue;
        if (semi == std::string_view::npos) return true;
        std::string_view param = trim_white_space(item.substr(semi + 1));
        return !(param == "q=0" || param == "q=0.0" || param == "q=0.00" || param == "q=0.000");
    }
    return false;
}

}  // namespace

std::optional<HttpResponse> serve_embedded_asset(const HttpRequest& request) {
    const assets::EmbeddedAsset* asset = assets::resolve_asset(assets::embedded_assets(), request.path);
    if (asset == nullptr) return std::nullopt;
    // The window's policy is for the window (it refuses WebAssembly there); this page is an
    // ordinary loopback page, so its bytes go out as stored.
    HttpResponse r;
    r.headers = assets::response_headers(*asset, false);
    r.headers.emplace_back("Vary", "Accept-Encoding");
    if (accepts_brotli(request)) {
        r.headers.emplace_back("Content-Encoding", "br");
        r.body.assign(reinterpret_cast<const char*>(asset->stored), asset->stored_size);
        return r;
    }
    auto body = assets::response_body(*asset, false);
    if (!body) return HttpResponse::error(500, "Damaged page asset");
    r.body = std::move(*body);
    return r;
}

}  // namespace quorvel::trainer
