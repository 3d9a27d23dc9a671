#include "policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "serving.h"

namespace quorvel::assets {

namespace {

bool ends_address(std::string_view rest) {
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool starts_with_origin(std::string_view url, std::string_view origin) {
    return url.starts_with(origin) && ends_address(url.substr(origin.size()));
}

bool is_web_address(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

bool is_app_address(std::string_view url) { return starts_with_origin(url, kAppOrigin); }

std::string origin_of(std::string_view url) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    size_t host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

bool is_training_artifact(std::string_view url) {
    for (std::string_view host : {"http://localhost:3020", "http://127.0.0.1:3020"}) {
        if (!url.starts_with(host)) continue;
        std::string_view rest = url.substr(host.size());
        constexpr std::string_view kPath = "/api/training/artifact";
        if (rest.starts_with(kPath)) {
            std::string_view after = rest.substr(kPath.size());
            if (after.empty() || after.front() == '?' || after.front() == '#') return true;
        }
    }
    return false;
}

NavigationAction decide_navigation(std::string_view url) {
    if (is_app_address(url)) return NavigationAction::Allow;
    // Blob downloads the page starts carry its own origin inside.
    if (url.starts_with("blob:") && is_app_address(url.substr(5))) return NavigationAction::Allow;
    if (url == "about:blank" || url == "about:srcdoc") return NavigationAction::Allow;
    if (is_training_artifact(url)) return NavigationAction::Download;
    if (is_web_address(url)) return NavigationAction::OpenExternal;
    return NavigationAction::Refuse;
}

NewWindowAction decide_new_window(std::string_view url) {
    if (is_app_address(url)) return NewWindowAction::OpenAppWindow;
    if (is_web_address(url)) return NewWindowAction::OpenExternal;
    return NewWindowAction::Refuse;
}

bool permission_granted(PermissionKind kind) { return kind == PermissionKind::Clipboard; }

std::string download_file_name(std::string_view suggested) {
    size_t cut = suggested.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
    std::string name;
    for (size_t i = 0; i < last.size(); ++i) {
        auto c = static_cast<unsigned char>(last[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < last.size()) {
            auto next = static_cast<unsigned char>(last[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        name.push_back(static_cast<char>(c));
    }
    if (name.empty() || name == "." || name == "..") return "download";
    return name;
}

std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
    std::filesystem::path first = folder / name;
    if (!exists(first)) return first;
    size_t dot = name.rfind('.');
    if (dot == 0) dot = std::string::npos;  // ".profile" is all stem
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (uint64_t n = 1;; ++n) {
        std::filesystem::path p = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!exists(p)) return p;
    }
}

std::filesystem::path make_private_staging(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string pattern = (folder / ".quorvel-download-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};  // mkdtemp makes it 0700
    return pattern;
}

void drop_private_staging(const std::filesystem::path& staging) {
    std::error_code ec;
    if (!staging.empty()) std::filesystem::remove_all(staging, ec);
}

std::filesystem::path finish_private_download(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                              const std::string& name) {
    const std::filesystem::path staging = staged.parent_path();
    std::filesystem::path placed;
    if (::chmod(staged.c_str(), 0600) == 0) {
        // link() never replaces a file: a name taken meanwhile makes it try the next one.
        for (int tries = 0; tries < 1000; ++tries) {
            std::filesystem::path target = unique_download_path(folder, name, [](const std::filesystem::path& p) {
                std::error_code e;
                return std::filesystem::exists(std::filesystem::symlink_status(p, e));
            });
            if (::link(staged.c_str(), target.c_str()) == 0) {
                placed = target;
                break;
            }
            if (errno != EEXIST) break;
        }
    }
    drop_private_staging(staging);
    return placed;
}

std::filesystem::path download_folder(std::string_view xdg_download_dir, std::string_view home) {
    if (!xdg_download_dir.empty()) return std::filesystem::path(xdg_download_dir);
    return std::filesystem::path(home) / "Downloads";
}

}  // namespace quorvel::assets
