// The desktop shell as start-up sees it: one window on the embedded asset set, a bridge from its
// pages to the command handler, and the policies. No toolkit type crosses this header; the
// implementation lives in shell_gtk.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serving.h"

namespace quorvel::shell {

struct WindowSettings {
    std::string label = "main";
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centred = true;
    std::string start_url;
};

// One answer of the asset scheme: headers (Content-Type among them) and body. Empty when the
// request cannot be answered.
struct AssetAnswer {
    assets::Headers headers;
    std::string body;
};
using AssetResolver = std::function<std::optional<AssetAnswer>(std::string_view url_path)>;

// A command's outcome: on success `text` is the reply as JSON text, else the failure message.
struct BridgeReply {
    bool ok = false;
    std::string text;
};
// Called on the shell's command thread, never on the main thread: one call at a time, in the
// order the pages sent their messages.
using BridgeHandler = std::function<BridgeReply(std::string_view command, std::string_view args_json)>;

// Opens an outside address in the desktop's default browser.
using ExternalOpener = std::function<void(const std::string& url)>;

struct ShellConfig {
    std::string application_name;  // shown by the desktop for the process's windows
    WindowSettings window;
    AssetResolver assets;
    BridgeHandler bridge;
    ExternalOpener open_external;  // empty: the desktop's default handler
    std::filesystem::path data_folder;      // local storage and IndexedDB
    std::filesystem::path download_folder;  // where downloads land
    // True while what the page saves must be readable by the user only (an encrypted database is
    // open): such a download is written in a private folder and placed with mode 0600.
    std::function<bool()> private_downloads;
    // Asked before the main window closes while its page has work that the close would lose (a
    // running import): true closes. Empty: a dialog asks the user.
    std::function<bool(const std::string& question)> confirm_close;
};

// Lets a program outside the product drive the windows (the window self-test and benchmark).
class ShellControl {
public:
    virtual ~ShellControl() = default;
    using JsDone = std::function<void(bool ok, std::string json_or_error)>;
    // Runs `body` as the body of an async function in the top frame of window `index` (0 is the
    // main window); `done` gets the awaited result as JSON, or the exception's message.
    virtual void run_js(size_t index, std::string body, JsDone done) = 0;
    virtual size_t window_count() const = 0;
    struct WindowState {
        std::string title;
        std::string uri;
        int width = 0;
        int height = 0;
    };
    virtual WindowState window_state(size_t index) const = 0;
    virtual void resize(size_t index, int width, int height) = 0;
    // Writes a PNG of the visible page; `done(ok, one_colour)`.
    virtual void snapshot_png(size_t index, const std::filesystem::path& png,
                              std::function<void(bool ok, bool one_colour)> done) = 0;
    // The visible page's pixels, row by row from the top left, as 0xAARRGGBB; empty on failure.
    struct Pixels {
        int width = 0;
        int height = 0;
        std::vector<uint32_t> argb;
    };
    virtual void snapshot_pixels(size_t index, std::function<void(Pixels)> done) = 0;
    virtual void after(int milliseconds, std::function<void()> fn) = 0;
    virtual void close_all() = 0;
    // Closes window `index` as its title bar's close button does: the main window's page is asked
    // first whether the close would lose work.
    virtual void request_close(size_t index) = 0;
};
// Called once, when the main window finished loading its first page.
using ReadyHook = std::function<void(ShellControl&)>;

struct RunResult {
    bool ok = false;
    std::string error;
};

// Opens the main window and runs the event loop on this thread until the last window closes.
// Fails when no display can be opened.
RunResult run(const ShellConfig& config, const ReadyHook& on_ready = {});

// Plain parts, tested without a display (bridge.cpp).

// The answers of the embedded set, through the asset library's routing and headers.
AssetResolver embedded_asset_resolver();

// Document-start script of the main window's top frame: defines the frozen
// window.__QUORVEL_IPC__ whose invoke(command, args) posts to `handler_name`.
std::string bridge_script(std::string_view handler_name);

// A bridge message: refused unless the view shows an app address ("Command {} is not available
// to {}"); absent arguments count as {}.
BridgeReply dispatch_bridge(const BridgeHandler& handler, std::string_view page_uri, std::string_view command,
                            std::optional<std::string_view> args_json);

// $XDG_DATA_HOME/quorvel-studio, else ~/.local/share/quorvel-studio.
std::filesystem::path default_data_folder(const char* xdg_data_home, const char* home);

}  // namespace quorvel::shell
