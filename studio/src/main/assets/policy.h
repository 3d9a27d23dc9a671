// What the window lets its pages do: navigation, new windows, permissions, downloads and which
// pages may reach the commands. Plain functions of the address, so they are tested without a
// display.
#pragma once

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

// A navigation in a window: app addresses load; the artifact endpoint becomes a download;
// http(s) links of the top frame go to the default browser; the rest is refused.
NavigationAction decide_navigation(std::string_view url, bool main_frame);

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
// "stem (1).ext", "stem (2).ext", ...
std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

// The user's download folder: the XDG one when set, else ~/Downloads.
std::filesystem::path download_folder(std::string_view xdg_download_dir, std::string_view home);

}  // namespace quorvel::assets
