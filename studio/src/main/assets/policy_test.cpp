#include "policy.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::assets {
namespace {

TEST(AppOrigin, OnlyTheAppOriginItselfIsAnAppAddress) {
    struct Case { std::string_view url; bool app; } cases[] = {
        {"quorvel://app", true},
        {"quorvel://app/", true},
        {"quorvel://app/index.html", true},
        {"quorvel://app?x=1", true},
        {"quorvel://app#top", true},
        {"quorvel://application/index.html", false},  // longer host
        {"quorvel://app.evil/index.html", false},
        {"quorvel://app:8080/index.html", false},      // port
        {"quorvel://app@evil/index.html", false},      // user info after the host
        {"quorvel://user@app/index.html", false},      // user info before it
        {"quorvel://evil/app/index.html", false},      // other host
        {"https://app/index.html", false},             // other scheme
        {"quorvelx://app/", false},
        {"QUORVEL://APP/", false},
        {"blob:quorvel://app/1234", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_address(c.url), c.app) << c.url;
}

TEST(AppOrigin, OriginOfAnAddressForRefusals) {
    EXPECT_EQ(origin_of("https://example.com:8443/a/b?c#d"), "https://example.com:8443");
    EXPECT_EQ(origin_of("quorvel://app/index.html"), "quorvel://app");
    EXPECT_EQ(origin_of("http://localhost:3020"), "http://localhost:3020");
    EXPECT_EQ(origin_of("about:blank"), "about:blank");
}

TEST(WindowPolicy, NavigationDecisions) {
    using A = NavigationAction;
    struct Case { std::string_view url; bool main_frame; A action; } cases[] = {
        {"quorvel://app/index.html", true, A::Allow},
        {"quorvel://app/native/", false, A::Allow},
        {"blob:quorvel://app/5f0c", true, A::Allow},
        {"blob:https://example.com/5f0c", true, A::Refuse},
        {"https://example.com/docs", true, A::OpenExternal},
        {"http://example.com/", true, A::OpenExternal},
        {"https://example.com/docs", false, A::Refuse},  // frames never leave for the browser
        {"http://localhost:3020/api/training/artifact?id=7", true, A::Download},
        {"http://127.0.0.1:3020/api/training/artifact", false, A::Download},
        {"http://localhost:3020/api/training/artifactx", true, A::OpenExternal},
        {"http://localhost:3021/api/training/artifact", true, A::OpenExternal},
        {"https://localhost:3020/api/training/artifact", true, A::OpenExternal},
        {"http://localhost:3020@evil/api/training/artifact", true, A::OpenExternal},
        {"file:///etc/passwd", true, A::Refuse},
        {"javascript:alert(1)", true, A::Refuse},
        {"data:text/html,hi", true, A::Refuse},
        {"about:blank", true, A::Refuse},
        {"about:blank", false, A::Allow},
        {"quorvel://application/", true, A::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_navigation(c.url, c.main_frame), c.action) << c.url << " main=" << c.main_frame;
}

TEST(WindowPolicy, NewWindowsAndPermissions) {
    EXPECT_EQ(decide_new_window("quorvel://app/native/index.html"), NewWindowAction::OpenAppWindow);
    EXPECT_EQ(decide_new_window("https://huggingface.co/"), NewWindowAction::OpenExternal);
    EXPECT_EQ(decide_new_window("http://localhost:3020/"), NewWindowAction::OpenExternal);
    EXPECT_EQ(decide_new_window("quorvel://app.evil/"), NewWindowAction::Refuse);
    EXPECT_EQ(decide_new_window("file:///tmp/x.html"), NewWindowAction::Refuse);
    EXPECT_EQ(decide_new_window("about:blank"), NewWindowAction::Refuse);

    EXPECT_TRUE(permission_granted(PermissionKind::Clipboard));
    for (auto k : {PermissionKind::Geolocation, PermissionKind::Notifications, PermissionKind::Camera,
                   PermissionKind::Microphone, PermissionKind::DisplayCapture, PermissionKind::PointerLock,
                   PermissionKind::DeviceInfo, PermissionKind::MediaKeySystem, PermissionKind::WebsiteData,
                   PermissionKind::Other})
        EXPECT_FALSE(permission_granted(k)) << static_cast<int>(k);
}

TEST(Downloads, NamesKeepTheLastComponentWithoutControls) {
    struct Case { std::string_view suggested, name; } cases[] = {
        {"export.json", "export.json"},
        {"../../etc/passwd", "passwd"},
        {"/abs/dir/data.csv", "data.csv"},
        {"C:\\Users\\x\\model.gguf", "model.gguf"},
        {"mixed/dir\\name.txt", "name.txt"},
        {"dir/", "download"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"a/..", "download"},
        {"a\\.", "download"},
        {"new\nline\t.txt", "newline.txt"},
        {"bell\x07\x7f.bin", "bell.bin"},
        {"c1\xc2\x85x.txt", "c1x.txt"},        // U+0085
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},  // other UTF-8 stays
        {"\x01\x02", "download"},
        {".\x01.", "download"},
        {".hidden", ".hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
}

TEST(Downloads, TakenNamesGetANumberBeforeTheExtension) {
    std::set<std::string> taken;
    auto exists = [&](const std::filesystem::path& p) { return taken.count(p.filename().string()) > 0; };
    const std::filesystem::path dir = "/tmp/dl";
    EXPECT_EQ(unique_download_path(dir, "data.csv", exists), dir / "data.csv");
    taken = {"data.csv"};
    EXPECT_EQ(unique_download_path(dir, "data.csv", exists), dir / "data (1).csv");
    taken = {"data.csv", "data (1).csv", "data (2).csv"};
    EXPECT_EQ(unique_download_path(dir, "data.csv", exists), dir / "data (3).csv");
    taken = {"archive.tar.gz"};
    EXPECT_EQ(unique_download_path(dir, "archive.tar.gz", exists), dir / "archive.tar (1).gz");
    taken = {"README", ".profile"};
    EXPECT_EQ(unique_download_path(dir, "README", exists), dir / "README (1)");
    EXPECT_EQ(unique_download_path(dir, ".profile", exists), dir / ".profile (1)");
}

TEST(Downloads, FolderIsXdgElseHomeDownloads) {
    EXPECT_EQ(download_folder("/data/dl", "/home/u"), std::filesystem::path("/data/dl"));
    EXPECT_EQ(download_folder("", "/home/u"), std::filesystem::path("/home/u/Downloads"));
}

}  // namespace
}  // namespace quorvel::assets
