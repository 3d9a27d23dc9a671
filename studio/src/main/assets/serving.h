// How the embedded set answers a request: routing, Content-Type, headers and the content policy.
// The window's scheme handler and the loopback test server both answer through these, so a
// browser sees what the window sees.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_table.h"

namespace quorvel::assets {

inline constexpr std::string_view kScheme = "quorvel";
inline constexpr std::string_view kAppOrigin = "quorvel://app";

// The content-security policy sent with every HTML and script answer, one line.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
    "script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' quorvel: quorvel://app data: blob: https:; font-src 'self' data:; "
    "connect-src 'self' http://localhost:3020 http://127.0.0.1:3020 http://localhost:11434 "
    "http://127.0.0.1:11434 http://localhost:8080 https://api.groq.com https://api.openai.com "
    "https://api.anthropic.com https://api.together.xyz https://huggingface.co "
    "https://*.huggingface.co https://*.hf.co";

inline constexpr std::string_view kWasmRefusedMessage =
    "WebAssembly compilation refused by the content-security policy";

// The engine does not apply the policy to WebAssembly, so every document and every served
// script starts with these lines, which make each compile entry fail with a CompileError.
// Safe to run twice in one global.
std::string_view wasm_refusal_script();

// Content-Type by the path's extension; application/octet-stream when unknown.
std::string_view mime_for_path(std::string_view path);

bool is_html_mime(std::string_view mime);
bool is_script_mime(std::string_view mime);

// The asset answering a URL path (query and fragment ignored): the exact path; for a path ending
// in "/" that path + "index.html"; then path + ".html"; else "/index.html". Null only when the set
// has no "/index.html" either. `set` must be sorted by path.
const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> set, std::string_view url_path);

using Headers = std::vector<std::pair<std::string, std::string>>;

// With `policy` on, HTML and script answers carry the content policy.
Headers response_headers(const EmbeddedAsset& asset, bool policy);

// The body of an answer: the decoded bytes, a script preceded by the WebAssembly refusal when the
// policy is on. Empty optional when the stored bytes are damaged.
std::optional<std::string> response_body(const EmbeddedAsset& asset, bool policy);

}  // namespace quorvel::assets
