/*
 * Tests the serving rules and the embedded table: how request paths resolve to assets,
 * Content-Type by extension, which answers carry the content policy and nosniff, and that the
 * table matches the files it was built from. The routing and header tests use hand-made assets
 * with no stored bytes. The decoding and body tests read the real table from embedded_assets().
 * The body test checks that, with the policy on, only script answers gain the WebAssembly refusal
 * prefix.
 */
#include "serving.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorvel::assets {
namespace {

// Paths only: routing never looks at the bytes.
std::vector<EmbeddedAsset> fixture_set() {
    std::vector<EmbeddedAsset> set;
    // The literal order puts "/assets/app-1a2b.js" before "/assets/app-1a2b.css", which is not
    // sorted by path. resolve_asset requires a sorted set, so the sort below is needed.
    for (std::string_view p : {"/about.html", "/assets/app-1a2b.js", "/assets/app-1a2b.css", "/index.html",
                               "/native/index.html", "/native/workspace.js", "/vite.svg"})
        set.push_back(EmbeddedAsset{p, mime_for_path(p), 0, nullptr, 0});
    std::sort(set.begin(), set.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return set;
}

TEST(AssetRouting, PathsResolveAsTheRoutingRuleSays) {
    auto set = fixture_set();
    // Worked example: "/about?tab=2" drops its query to "/about", finds no exact match, then finds
    // "/about.html". "/native" has no ".html" twin, and only "/native/" gets "index.html"
    // appended, so it falls back to "/index.html".
    struct Case { std::string_view request, served; } cases[] = {
        {"/index.html", "/index.html"},
        {"/assets/app-1a2b.js", "/assets/app-1a2b.js"},
        {"/assets/app-1a2b.js?v=3#x", "/assets/app-1a2b.js"},
        {"/vite.svg", "/vite.svg"},
        {"/about", "/about.html"},
        {"/about?tab=2", "/about.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/native/", "/native/index.html"},
        {"/native", "/index.html"},  // no "/native.html": the fallback
        {"/native/workspace", "/index.html"},
        {"/assets/missing-0000.js", "/index.html"},
        {"/assets/", "/index.html"},
        {"/no/such/page", "/index.html"},
        {"/ABOUT", "/index.html"},  // paths are case-sensitive
    };
    for (const auto& c : cases) {
        const auto* a = resolve_asset(set, c.request);
        ASSERT_NE(a, nullptr) << c.request;
        EXPECT_EQ(a->path, c.served) << c.request;
    }
    // An empty set lacks even "/index.html", the one case where resolve_asset gives null.
    EXPECT_EQ(resolve_asset(std::span<const EmbeddedAsset>{}, "/x"), nullptr);
}

TEST(AssetRouting, MimeTypesFollowTheExtension) {
    // Extension matching ignores case ("/s.CSS"), unlike routing. A dot in a directory name
    // ("/dir.v2/noext") is not an extension.
    struct Case { std::string_view path, mime; } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/a/b.js", "text/javascript; charset=utf-8"},
        {"/pdf.worker.min-x.mjs", "text/javascript; charset=utf-8"},
        {"/s.CSS", "text/css; charset=utf-8"},
        {"/manifest.json", "application/json"},
        {"/vite.svg", "image/svg+xml"},
        {"/native/wasm/quorvel_wasm_bg.wasm", "application/wasm"},
        {"/assets/font-latin.woff2", "font/woff2"},
        {"/native/wasm/LICENSE", "application/octet-stream"},
        {"/dir.v2/noext", "application/octet-stream"},
        {"/x.unknown", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(AssetHeaders, PolicyOnHtmlAndScriptAnswersOnlyAndNosniffOnAll) {
    // The policy is spelled out here rather than taken from kContentSecurityPolicy, so any edit to
    // that constant fails this test.
    const std::string kExpected =
        "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; script-src 'self'; "
        "style-src 'self' 'unsafe-inline'; img-src 'self' quorvel: quorvel://app data: blob: https:; "
        "font-src 'self' data:; connect-src 'self' http://localhost:3020 http://127.0.0.1:3020 "
        "http://localhost:11434 http://127.0.0.1:11434 http://localhost:8080 https://api.groq.com "
        "https://api.openai.com https://api.anthropic.com https://api.together.xyz https://huggingface.co "
        "https://*.huggingface.co https://*.hf.co";
    // Only HTML and the two script extensions (.js, .mjs) take the policy. Styles, JSON, wasm,
    // images and fonts never do.
    struct Case { std::string_view path; bool has_policy; } cases[] = {
        {"/index.html", true}, {"/a.js", true}, {"/w.mjs", true}, {"/a.css", false},
        {"/m.json", false}, {"/x.wasm", false}, {"/i.svg", false}, {"/f.woff2", false},
    };
    for (const auto& c : cases) {
        EmbeddedAsset a{c.path, mime_for_path(c.path), 0, nullptr, 0};
        for (bool policy : {true, false}) {
            Headers h = response_headers(a, policy);
            // A map keeps one entry per name, so equal sizes show that no header appears twice.
            std::map<std::string, std::string> m(h.begin(), h.end());
            EXPECT_EQ(m.size(), h.size()) << "a header repeated for " << c.path;
            EXPECT_EQ(m["Content-Type"], std::string(a.mime));
            EXPECT_EQ(m["X-Content-Type-Options"], "nosniff");
            // The policy header must be absent both when the policy is off and for non-HTML,
            // non-script answers.
            if (policy && c.has_policy)
                EXPECT_EQ(m["Content-Security-Policy"], kExpected) << c.path;
            else
                EXPECT_EQ(m.count("Content-Security-Policy"), 0u) << c.path << " policy=" << policy;
        }
    }
}

std::string read_file(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as stored, so the comparison with the decoded asset is exact.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(EmbeddedAssets, EveryFileOfEveryRootDecodesToItsSource) {
    // The roots as the build gave them to embed_assets, "PREFIX=DIR|PREFIX=DIR".
    std::string roots = QUORVEL_ASSET_ROOTS;
    size_t files = 0;
    auto set = embedded_assets();
    // Trace for "P=D|Q=E": the first pass reads "P=D" and sets start to 4. The second finds no
    // '|', reads "Q=E" to the end and sets start to 8, which ends the loop. Empty segments, such
    // as one after a trailing '|', are skipped.
    for (size_t start = 0; start <= roots.size();) {
        size_t end = roots.find('|', start);
        if (end == std::string::npos) end = roots.size();
        std::string root = roots.substr(start, end - start);
        start = end + 1;
        if (root.empty()) continue;
        size_t eq = root.find('=');
        std::string prefix = root.substr(0, eq);
        std::filesystem::path dir = root.substr(eq + 1);
        for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            // The URL is the prefix joined with the forward-slash relative path, so prefix "/" and
            // file "index.html" give "/index.html".
            std::string url = prefix + std::filesystem::relative(f.path(), dir).generic_string();
            // This is a plain search rather than resolve_asset, whose fallback to "/index.html"
            // would hide a file that is not embedded.
            auto it = std::find_if(set.begin(), set.end(), [&](const auto& a) { return a.path == url; });
            ASSERT_NE(it, set.end()) << url << " is not embedded";
            auto bytes = decode_asset(*it);
            ASSERT_TRUE(bytes.has_value()) << url;
            EXPECT_TRUE(*bytes == read_file(f.path())) << url << " differs from " << f.path();
            EXPECT_EQ(it->mime, mime_for_path(url));
            ++files;
        }
    }
    // Each found file is counted once. A table larger than the count holds entries with no source
    // file.
    EXPECT_EQ(files, set.size()) << "the table holds files no root gave";
    EXPECT_TRUE(std::is_sorted(set.begin(), set.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));
    EXPECT_NE(resolve_asset(set, "/index.html"), nullptr);
}

TEST(EmbeddedAssets, DamagedOrMisSizedStreamsAreRefused) {
    const auto* index = resolve_asset(embedded_assets(), "/index.html");
    ASSERT_NE(index, nullptr);
    EmbeddedAsset longer = *index;
    // size is the decoded length the table claims. A mismatch in either direction, a truncated
    // stream, or a zero claim for non-empty bytes must each be refused.
    longer.size -= 1;  // the stream holds one byte more than the table says
    EXPECT_FALSE(decode_asset(longer).has_value());
    EmbeddedAsset shorter = *index;
    shorter.size += 1;
    EXPECT_FALSE(decode_asset(shorter).has_value());
    EmbeddedAsset cut = *index;
    cut.stored_size /= 2;
    EXPECT_FALSE(decode_asset(cut).has_value());
    EmbeddedAsset empty_claim = *index;
    empty_claim.size = 0;
    EXPECT_FALSE(decode_asset(empty_claim).has_value());
}

TEST(EmbeddedAssets, EmptyAssetDecodesToNoBytes) {
    uint8_t stored[16];
    size_t stored_size = sizeof stored;
    // stored_size goes in as the buffer's capacity and comes back as the encoded length of the
    // empty input.
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, 0,
                                      reinterpret_cast<const uint8_t*>(""), &stored_size, stored));
    const EmbeddedAsset empty{"/empty.txt", mime_for_path("/empty.txt"), 0, stored, stored_size};
    // A valid stream of zero bytes with a zero size must decode, unlike the zero claim on a
    // non-empty stream above.
    auto bytes = decode_asset(empty);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
}

TEST(AssetBodies, ScriptsStartWithTheWasmRefusalWhenThePolicyIsOn) {
    auto set = embedded_assets();
    for (const auto& a : set) {
        auto plain = decode_asset(a);
        ASSERT_TRUE(plain.has_value());
        // With the policy off, every body equals the decoded bytes. With it on, only script MIME
        // types are prefixed with the refusal script.
        auto with_policy = response_body(a, true);
        auto without = response_body(a, false);
        ASSERT_TRUE(with_policy && without);
        EXPECT_EQ(*without, *plain) << a.path;
        if (is_script_mime(a.mime))
            EXPECT_EQ(*with_policy, std::string(wasm_refusal_script()) + *plain) << a.path;
        else
            EXPECT_EQ(*with_policy, *plain) << a.path;
    }
    // The refusal script must carry the message that its CompileError reports.
    EXPECT_NE(wasm_refusal_script().find(kWasmRefusedMessage), std::string_view::npos);
}

}  // namespace
}  // namespace quorvel::assets
