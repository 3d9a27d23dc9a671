#include "platform/platform.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/crc32.h"
#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

TEST(Platform, WithExtension) {
    const struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"db.quorv", "db.quorv-lock"},        {"db", "db.quorv-lock"},
        {"/tmp/a.b/db", "/tmp/a.b/db.quorv-lock"}, {"x/a.tar.gz", "x/a.tar.quorv-lock"},
        {".hidden", ".hidden.quorv-lock"},    {"dir/.hidden", "dir/.hidden.quorv-lock"},
        {"name.", "name.quorv-lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_extension(c.path, "quorv-lock"), c.want) << c.path;
}

TEST(Platform, Crc32KnownValue) {
    const char* text = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    uint32_t running = crc32_update(0, reinterpret_cast<const uint8_t*>(text), 4);
    EXPECT_EQ(crc32_update(running, reinterpret_cast<const uint8_t*>(text) + 4, 5), 0xCBF43926u);
}

TEST(Platform, FilesAndErrors) {
    Platform& p = default_platform();
    TempDir dir;
    const std::string path = dir.file("f");
    auto missing = p.open_file(path, OpenMode::ReadOnly);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_errno(), ENOENT);
    EXPECT_FALSE(p.file_exists(path));

    auto created = p.open_file(path, OpenMode::CreateExclusive);
    ASSERT_TRUE(created.ok());
    auto again = p.open_file(path, OpenMode::CreateExclusive);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_errno(), EEXIST);

    auto f = p.open_file(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(f.ok());
    const uint8_t data[] = {1, 2, 3};
    ASSERT_TRUE((*f)->write_at(10, data, 3).ok());
    EXPECT_EQ(*(*f)->size(), 13u);
    uint8_t buf[8] = {};
    EXPECT_EQ(*(*f)->read_at(10, buf, 8), 3u);
    EXPECT_EQ(buf[2], 3);
    auto short_read = (*f)->read_exact_at(10, buf, 8);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().kind(), EngineError::Kind::Io);
    ASSERT_TRUE((*f)->set_length(2).ok());
    ASSERT_TRUE((*f)->sync().ok());
    EXPECT_EQ(*p.file_size(path), 2u);
    EXPECT_EQ(*read_small_file(p, path), std::string(2, '\0'));
    ASSERT_TRUE(p.remove_file(path).ok());
    EXPECT_EQ(p.remove_file(path).error().os_errno(), ENOENT);
}

TEST(Platform, Processes) {
    Platform& p = default_platform();
    EXPECT_EQ(p.current_process_id(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(p.process_state(p.current_process_id()), ProcessState::Running);
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(p.process_state(static_cast<uint32_t>(child)), ProcessState::NotRunning);
    EXPECT_EQ(p.process_state(0), ProcessState::Unknown) << "0 would address a process group";
    EXPECT_EQ(p.process_state(0x80000000u), ProcessState::Unknown);
}

TEST(Platform, RandomAndClock) {
    Platform& p = default_platform();
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(p.secure_random(a, sizeof a).ok());
    ASSERT_TRUE(p.secure_random(b, sizeof b).ok());
    EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
    EXPECT_GT(p.unix_time_millis(), 1600000000000u);
}

}  // namespace
}  // namespace quorvel::platform
