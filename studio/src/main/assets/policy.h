// What the window lets its pages do: navigation, new windows, permissions, downloads and which
// pages may reach the commands. Plain functions of the address, so they are tested without a
// display.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::assets {

// True for addresses on the app's own origin: "quorvel://app" followed by nothing, "/", "?" or
// "#". Look-alikes (user info, a port, a longer host, another scheme) are not.
bool is_app_address(std::string_view url);

// scheme://host[:port] of an address, for messages; the address itself when it has no host.
std::string origin_of(std::string_view url);

// The training service's artifact endpoint on the loopback address, either host form.
bool is_training_artifact(std::string_view url);

enum class NavigationAction : uint8_t { Allow, OpenExternal, Download, Refuse };

// A navigation in a window: app addresses (and the page's own blobs and empty documents) load; the
// artifact endpoint becomes a download; http(s) links go to the default browser (frames cannot
// reach them: the content policy keeps frames on the app's origin); the rest is refused.
NavigationAction decide_navigation(std::string_view url);

enum class NewWindowAction : uint8_t { OpenAppWindow, OpenExternal, Refuse };
NewWindowAction decide_new_window(std::string_view url);

enum class PermissionKind : uint8_t {
    Clipboard, Geolocation, Notifications, Camera, Microphone, DisplayCapture, PointerLock,
    DeviceInfo, MediaKeySystem, WebsiteData, Other
};
bool permission_granted(PermissionKind kind);

// The page-chosen name reduced to a file name: its last component after "/" or "\", control
// characters removed; "download" when that leaves "", "." or "..".
std::string download_file_name(std::string_view suggested);

// A path in `folder` for `name` that `exists` says is free: the name itself, else
// "stem (1).ext", "stem (2).ext", ... where ".ext" is the last extension, or the whole of one of
// the product's compound endings ("db (1).quorvstudio.json").
std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

// A download that must be readable by its owner only (rows out of an encrypted database) is
// written inside a fresh folder of mode 0700 in `folder`, so no one else can read it while it is
// written, whatever mode the writer gives it. Empty when the folder cannot be made.
std::filesystem::path make_private_staging(const std::filesystem::path& folder);

// Then, once written: the file at `staged` becomes mode 0600 and takes its place in `folder` under
// `name` (a taken name gets a number, as unique_download_path says; nothing is overwritten), and
// the staging folder goes. It is linked into place, or copied where the folder refuses hard links.
// The path it took, or empty with the file and folder removed. `link_file` stands in for link(2).
using LinkFile = std::function<int(const char* from, const char* to)>;
std::filesystem::path finish_private_download(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                              const std::string& name, const LinkFile& link_file = ::link);

// A private download that failed: the staging folder and whatever is in it go.
void drop_private_staging(const std::filesystem::path& staging);

// The user's download folder: the XDG one when set, else ~/Downloads.
std::filesystem::path download_folder(std::string_view xdg_download_dir, std::string_view home);

}  // namespace quorvel::assets
