// Build-time program: brotli-compresses every file of the given roots into a blob and writes the
// table that describes it, plus an assembler file that pulls the blob in with .incbin (a huge
// array literal would compile slowly).
//
//   embed_assets OUT_DIR URL_PREFIX=DIR [URL_PREFIX=DIR ...]
//
// URL_PREFIX ends in "/" ("/", "/native/"). A URL path given by two roots is an error.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serving.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string url;
    fs::path source;
    std::string original;
    std::string stored;
};

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

// Leaves an unchanged output untouched so the build does not recompile what did not change.
bool write_if_changed(const fs::path& p, const std::string& content) {
    std::string old;
    if (fs::exists(p) && read_file(p, old) && old == content) return true;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            out += buf;
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: embed_assets OUT_DIR URL_PREFIX=DIR...\n";
        return 2;
    }
    fs::path out_dir = argv[1];
    std::map<std::string, Entry> entries;
    for (int i = 2; i < argc; ++i) {
        std::string spec = argv[i];
        size_t eq = spec.find('=');
        if (eq == std::string::npos || spec.empty() || spec[0] != '/' || spec[eq - 1] != '/') {
            std::cerr << "embed_assets: a root is URL_PREFIX=DIR with the prefix ending in '/': " << spec << "\n";
            return 2;
        }
        std::string prefix = spec.substr(0, eq);
        fs::path dir = spec.substr(eq + 1);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            std::cerr << "embed_assets: not a folder: " << dir << "\n";
            return 1;
        }
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            std::string rel = fs::relative(it->path(), dir).generic_string();
            std::string url = prefix + rel;
            auto [pos, inserted] = entries.emplace(url, Entry{url, it->path(), {}, {}});
            if (!inserted) {
                std::cerr << "embed_assets: " << url << " is given by two roots: " << pos->second.source << " and "
                          << it->path() << "\n";
                return 1;
            }
        }
        if (ec) {
            std::cerr << "embed_assets: cannot list " << dir << ": " << ec.message() << "\n";
            return 1;
        }
    }

    std::vector<Entry*> work;
    for (auto& [url, e] : entries) work.push_back(&e);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        for (size_t i; (i = next++) < work.size();) {
            Entry& e = *work[i];
            if (!read_file(e.source, e.original)) {
                std::cerr << "embed_assets: cannot read " << e.source << "\n";
                failed = true;
                continue;
            }
            size_t cap = BrotliEncoderMaxCompressedSize(e.original.size());
            if (cap == 0) cap = e.original.size() + 1024;
            e.stored.resize(cap);
            size_t n = cap;
            if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, e.original.size(),
                                       reinterpret_cast<const uint8_t*>(e.original.data()), &n,
                                       reinterpret_cast<uint8_t*>(e.stored.data()))) {
                std::cerr << "embed_assets: cannot compress " << e.source << "\n";
                failed = true;
                continue;
            }
            e.stored.resize(n);
        }
    };
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 3u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    if (failed) return 1;

    std::string blob;
    std::ostringstream table;
    table << "// Generated by embed_assets; do not edit.\n#include \"asset_table.h\"\n\n"
          << "extern \"C\" const unsigned char quorvel_assets_blob[];\n\n"
          << "namespace quorvel::assets {\n\nnamespace {\nconst EmbeddedAsset kAssets[] = {\n";
    for (auto* e : work) {
        table << "    {" << cpp_string(e->url) << ", " << cpp_string(quorvel::assets::mime_for_path(e->url)) << ", "
              << e->original.size() << "u, quorvel_assets_blob + " << blob.size() << ", " << e->stored.size()
              << "u},\n";
        blob += e->stored;
    }
    if (work.empty()) table << "    {},\n";
    table << "};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() {\n"
          << "    return {kAssets, " << work.size() << "u};\n}\n\n}  // namespace quorvel::assets\n";

    fs::path blob_path = fs::absolute(out_dir / "assets_blob.bin");
    std::string assembler = "    .section .rodata\n    .global quorvel_assets_blob\n    .type quorvel_assets_blob, @object\n"
                            "    .balign 16\nquorvel_assets_blob:\n    .incbin \"" + blob_path.generic_string() +
                            "\"\n    .byte 0\n    .section .note.GNU-stack,\"\",@progbits\n";
    fs::create_directories(out_dir);
    if (!write_if_changed(blob_path, blob) || !write_if_changed(out_dir / "assets_table.cpp", table.str()) ||
        !write_if_changed(out_dir / "assets_blob.S", assembler)) {
        std::cerr << "embed_assets: cannot write into " << out_dir << "\n";
        return 1;
    }
    return 0;
}
