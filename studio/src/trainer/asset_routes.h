// The page and its files for the service: GETs outside /api answered from the embedded asset set
// with its routing and headers, so the page served at 127.0.0.1:{port} runs in native mode.
#pragma once

#include <optional>

#include "service.h"

namespace quorvel::trainer {

// The answer from the embedded set; none when the set has no page for the path. A request that
// accepts br gets the stored brotli stream as it is.
std::optional<HttpResponse> serve_embedded_asset(const HttpRequest& request);

}  // namespace quorvel::trainer
