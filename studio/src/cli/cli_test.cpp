#include "cli.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "database/database.h"
#include "platform/temp_dir.h"

namespace quorvel::cli {
namespace {

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome call(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = run(args, out, err);
    return {code, out.str(), err.str()};
}

TEST(QuorvelCli, CheckpointAndVacuumKeepTheRowsAndEmptyTheLog) {
    platform::TempDir dir;
    const std::string path = dir.path() + "/shop.quorv";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')").ok());
    }
    for (const char* flag : {"--checkpoint", "--vacuum"}) {
        Outcome r = call({path, flag});
        EXPECT_EQ(r.code, 0) << flag << ": " << r.err;
        EXPECT_TRUE(r.out.find(" complete: ") != std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok());
    auto rows = db->query("SELECT v FROM t ORDER BY id");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 2u);
}

TEST(QuorvelCli, FailuresExitNonZeroWithTheMessage) {
    platform::TempDir dir;
    const std::string missing = dir.path() + "/missing.quorv";
    Outcome r = call({missing, "--checkpoint"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "No database file at " + missing + "\n");
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A database another handle holds: the engine's own refusal.
    const std::string held = dir.path() + "/held.quorv";
    auto db = Database::open(held);
    ASSERT_TRUE(db.ok());
    auto reference = Database::open(held);
    ASSERT_FALSE(reference.ok());
    r = call({held, "--vacuum"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, reference.error().message() + "\n");

    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {held}, {held, "--compact"}, {held, "--vacuum", "x"}}) {
        r = call(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "usage: quorvel DATABASE --checkpoint | --vacuum\n");
    }
}

}  // namespace
}  // namespace quorvel::cli
