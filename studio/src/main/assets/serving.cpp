#include "serving.h"

#include <algorithm>

namespace quorvel::assets {

std::string_view wasm_refusal_script() {
    // One line, so line numbers of the script it precedes move by one only.
    static constexpr std::string_view kScript =
        "(function(){var W=globalThis.WebAssembly;if(!W||W.__quorvelRefused)return;"
        "var E=W.CompileError,M='WebAssembly compilation refused by the content-security policy';"
        "function rejected(){return Promise.reject(new E(M));}"
        "function Module(){throw new E(M);}"
        "var fix=function(n,v){Object.defineProperty(W,n,{value:v,writable:false,configurable:false});};"
        "fix('compile',rejected);fix('compileStreaming',rejected);fix('instantiate',rejected);"
        "fix('instantiateStreaming',rejected);fix('Module',Module);fix('__quorvelRefused',true);})();\n";
    return kScript;
}

std::string_view mime_for_path(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"},
    };
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string_view ext = name.substr(dot);
    for (const auto& [e, mime] : kTypes) {
        if (ext.size() != e.size()) continue;
        bool same = true;
        for (size_t i = 0; i < e.size() && same; ++i) {
            char c = ext[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == e[i];
        }
        if (same) return mime;
    }
    return "application/octet-stream";
}

bool is_html_mime(std::string_view mime) { return mime.starts_with("text/html"); }
bool is_script_mime(std::string_view mime) { return mime.starts_with("text/javascript"); }

static const EmbeddedAsset* find_exact(std::span<const EmbeddedAsset> set, std::string_view path) {
    auto it = std::lower_bound(set.begin(), set.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    return it != set.end() && it->path == path ? &*it : nullptr;
}

const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> set, std::string_view url_path) {
    std::string path(url_path.substr(0, url_path.find_first_of("?#")));
    if (path.empty()) path = "/";
    if (const auto* a = find_exact(set, path)) return a;
    if (path.back() == '/') {
        if (const auto* a = find_exact(set, path + "index.html")) return a;
    }
    if (const auto* a = find_exact(set, path + ".html")) return a;
    return find_exact(set, "/index.html");
}

Headers response_headers(const EmbeddedAsset& asset, bool policy) {
    Headers h;
    h.emplace_back("Content-Type", std::string(asset.mime));
    h.emplace_back("X-Content-Type-Options", "nosniff");
    if (policy && (is_html_mime(asset.mime) || is_script_mime(asset.mime)))
        h.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    return h;
}

std::optional<std::string> response_body(const EmbeddedAsset& asset, bool policy) {
    auto bytes = decode_asset(asset);
    if (!bytes) return std::nullopt;
    if (policy && is_script_mime(asset.mime)) bytes->insert(0, wasm_refusal_script());
    return bytes;
}

}  // namespace quorvel::assets
