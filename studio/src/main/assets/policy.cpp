#include "policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

namespace {

// Endings of the product's own files that are one ending: a number goes before the whole of it, so
// a second "db.quorvstudio.json" is still known by its name ("db (1).quorvstudio.json").
constexpr std::array<std::string_view, 4> kCompoundEndings = {".quorvstudio.json", ".quorv-model.json",
                                                              ".quorv-adapter.json", ".quorv-project.json"};

bool ends_with_ignoring_case(std::string_view s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    s = s.substr(s.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

// Where a number goes into `name`: before a compound ending, else before the last extension
// (a name that is all extension, ".profile", is all stem).
size_t numbering_point(const std::string& name) {
    for (std::string_view ending : kCompoundEndings)
        if (name.size() > ending.size() && ends_with_ignoring_case(name, ending)) return name.size() - ending.size();
    size_t dot = name.rfind('.');
    return dot == 0 || dot == std::string::npos ? name.size() : dot;
}

bool taken(const std::filesystem::path& p) {
    std::error_code e;
    return std::filesystem::exists(std::filesystem::symlink_status(p, e));
}

// Copies `from` into a new file `to` of mode 0600, never replacing one: 0, or -1 with errno set
// (EEXIST when the name is taken). A partly written copy is removed.
int copy_to_new_private_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        return -1;
    }
    char buffer[64 * 1024];
    bool good = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good = n == 0;
            break;
        }
        for (ssize_t at = 0; at < n && good;) {
            ssize_t w = ::write(out, buffer + at, static_cast<size_t>(n - at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) good = false;
            else at += w;
        }
        if (!good) break;
    }
    int saved = errno;
    if (good && ::fsync(out) != 0) {
        saved = errno;
        good = false;
    }
    if (::close(out) != 0 && good) {
        saved = errno;
        good = false;
    }
    ::close(in);
    if (!good) {
        ::unlink(to.c_str());
        errno = saved == EEXIST ? EIO : saved;  // EEXIST means "try the next name" to the caller
        return -1;
    }
    return 0;
}

}  // namespace

std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
    std::filesystem::path first = folder / name;
    if (!exists(first)) return first;
    const size_t at = numbering_point(name);
    const std::string stem = name.substr(0, at);
    const std::string ext = name.substr(at);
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
                                              const std::string& name, const LinkFile& link_file) {
    const std::filesystem::path staging = staged.parent_path();
    std::filesystem::path placed;
    if (::chmod(staged.c_str(), 0600) == 0) {
        // Neither way ever replaces a file: a name taken meanwhile makes it try the next one. A
        // folder that refuses hard links (FAT, exFAT, some network shares) gets a copy made 0600.
        bool copy = false;
        for (int tries = 0; tries < 1000; ++tries) {
            std::filesystem::path target = unique_download_path(folder, name, taken);
            const int done = copy ? copy_to_new_private_file(staged, target) : link_file(staged.c_str(), target.c_str());
            if (done == 0) {
                placed = target;
                break;
            }
            if (errno == EEXIST) continue;
            if (copy) break;
            copy = true;
            --tries;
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
