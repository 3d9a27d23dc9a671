#include "policy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <set>
#include <vector>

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
    struct Case { std::string_view url; A action; } cases[] = {
        {"quorvel://app/index.html", A::Allow},
        {"quorvel://app/native/", A::Allow},
        {"blob:quorvel://app/5f0c", A::Allow},
        {"blob:https://example.com/5f0c", A::Refuse},
        {"about:blank", A::Allow},
        {"https://example.com/docs", A::OpenExternal},
        {"http://example.com/", A::OpenExternal},
        {"http://localhost:3020/api/training/artifact?id=7", A::Download},
        {"http://127.0.0.1:3020/api/training/artifact", A::Download},
        {"http://127.0.0.1:3020/api/training/artifact#x", A::Download},
        {"http://localhost:3020/api/training/artifactx", A::OpenExternal},
        {"http://localhost:3020/api/training/artifact/../x", A::OpenExternal},
        {"http://localhost:3021/api/training/artifact", A::OpenExternal},
        {"https://localhost:3020/api/training/artifact", A::OpenExternal},
        {"http://localhost:3020@evil/api/training/artifact", A::OpenExternal},
        {"file:///etc/passwd", A::Refuse},
        {"javascript:alert(1)", A::Refuse},
        {"data:text/html,hi", A::Refuse},
        {"quorvel://application/", A::Refuse},
        {"quorvel://app:1/", A::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.url), c.action) << c.url;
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

// The product's own compound endings stay whole, so a numbered export is still known by its name.
TEST(Downloads, NumbersGoBeforeACompoundEnding) {
    const std::filesystem::path dir = "/tmp/dl";
    struct Case {
        std::set<std::string> taken;
        std::string name, placed;
    } cases[] = {
        {{"enc.quorvstudio.json"}, "enc.quorvstudio.json", "enc (1).quorvstudio.json"},
        {{"enc.quorvstudio.json", "enc (1).quorvstudio.json"}, "enc.quorvstudio.json", "enc (2).quorvstudio.json"},
        {{"Vault.QuorvStudio.JSON"}, "Vault.QuorvStudio.JSON", "Vault (1).QuorvStudio.JSON"},
        {{"m.quorv-model.json"}, "m.quorv-model.json", "m (1).quorv-model.json"},
        {{"p.quorv-project.json"}, "p.quorv-project.json", "p (1).quorv-project.json"},
        // The ending alone is a name with the last extension numbered, as any other.
        {{".quorvstudio.json"}, ".quorvstudio.json", ".quorvstudio (1).json"},
        {{"plain.json"}, "plain.json", "plain (1).json"},
    };
    for (const auto& c : cases) {
        auto exists = [&](const std::filesystem::path& p) { return c.taken.count(p.filename().string()) > 0; };
        EXPECT_EQ(unique_download_path(dir, c.name, exists), dir / c.placed) << c.name;
    }
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A download staged as a writer leaves it (world-readable), in a private folder of `downloads`.
std::filesystem::path stage(const std::filesystem::path& downloads, const std::string& name, const std::string& text) {
    const std::filesystem::path staging = make_private_staging(downloads);
    EXPECT_FALSE(staging.empty());
    EXPECT_EQ(mode_of(staging), 0700u);
    const std::filesystem::path file = staging / name;
    std::ofstream(file, std::ios::binary) << text;
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    return file;
}

TEST(Downloads, PrivateDownloadsAreOwnerOnlyAndNeverReplaceAFile) {
    std::string root_pattern = (std::filesystem::temp_directory_path() / "quorvel-dl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root_pattern.data()), nullptr);
    const std::filesystem::path root = root_pattern;
    const std::filesystem::path downloads = root / "Downloads";  // made by the first staging

    const std::filesystem::path first = stage(downloads, "db.quorvstudio.json", "rows");
    EXPECT_EQ(finish_private_download(first, downloads, "db.quorvstudio.json"), downloads / "db.quorvstudio.json");
    EXPECT_EQ(mode_of(downloads / "db.quorvstudio.json"), 0600u);
    EXPECT_EQ(read_all(downloads / "db.quorvstudio.json"), "rows");

    // The name is taken: the file already there stays as it was.
    const std::filesystem::path second = stage(downloads, "db.quorvstudio.json", "other rows");
    EXPECT_EQ(finish_private_download(second, downloads, "db.quorvstudio.json"), downloads / "db (1).quorvstudio.json");
    EXPECT_EQ(read_all(downloads / "db.quorvstudio.json"), "rows");
    EXPECT_EQ(read_all(downloads / "db (1).quorvstudio.json"), "other rows");
    EXPECT_EQ(mode_of(downloads / "db (1).quorvstudio.json"), 0600u);

    // A download that wrote nothing places nothing; a failed one is dropped with its folder.
    const std::filesystem::path staging = make_private_staging(downloads);
    EXPECT_TRUE(finish_private_download(staging / "gone.json", downloads, "gone.json").empty());
    const std::filesystem::path failed = stage(downloads, "half.json", "half");
    drop_private_staging(failed.parent_path());

    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(downloads)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"db (1).quorvstudio.json", "db.quorvstudio.json"}));
    std::filesystem::remove_all(root);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A download folder on FAT or exFAT refuses hard links: the file is still placed, owner-only, and
// still never over a file of the same name.
TEST(Downloads, PrivateDownloadsArePlacedWhereHardLinksAreRefused) {
    std::string root_pattern = (std::filesystem::temp_directory_path() / "quorvel-dl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root_pattern.data()), nullptr);
    const std::filesystem::path root = root_pattern;
    const std::filesystem::path downloads = root / "Downloads";
    for (int refusal : {EPERM, EOPNOTSUPP, EXDEV, EMLINK}) {
        int links_tried = 0;
        const LinkFile no_links = [&](const char*, const char*) {
            ++links_tried;
            errno = refusal;
            return -1;
        };
        const std::filesystem::path staged = stage(downloads, "enc.quorvstudio.json", "secret rows");
        const auto placed = finish_private_download(staged, downloads, "enc.quorvstudio.json", no_links);
        EXPECT_EQ(links_tried, 1) << refusal;
        ASSERT_FALSE(placed.empty()) << refusal;
        EXPECT_EQ(read_all(placed), "secret rows");
        EXPECT_EQ(mode_of(placed), 0600u);
        EXPECT_FALSE(std::filesystem::exists(staged.parent_path())) << "the staging folder is left behind";
    }
    EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"enc (1).quorvstudio.json", "enc (2).quorvstudio.json",
                                                             "enc (3).quorvstudio.json", "enc.quorvstudio.json"}));
    EXPECT_EQ(read_all(downloads / "enc.quorvstudio.json"), "secret rows");

    // Nowhere to put it (the folder went meanwhile): nothing is placed, the staged file goes, and
    // the caller hears it.
    const LinkFile no_links = [](const char*, const char*) {
        errno = EPERM;
        return -1;
    };
    const std::filesystem::path staged = stage(downloads, "lost.json", "rows");
    EXPECT_TRUE(finish_private_download(staged, root / "gone", "lost.json", no_links).empty());
    EXPECT_FALSE(std::filesystem::exists(staged.parent_path()));
    std::filesystem::remove_all(root);
}

TEST(Downloads, FolderIsXdgElseHomeDownloads) {
    EXPECT_EQ(download_folder("/data/dl", "/home/u"), std::filesystem::path("/data/dl"));
    EXPECT_EQ(download_folder("", "/home/u"), std::filesystem::path("/home/u/Downloads"));
}

}  // namespace
}  // namespace quorvel::assets
