#include "cli.h"

#include <filesystem>

#include "database/database.h"
#include "pager/pager.h"

namespace quorvel::cli {

namespace {

constexpr const char* kUsage = "usage: quorvel DATABASE --checkpoint | --vacuum\n";

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2 || (args[1] != "--checkpoint" && args[1] != "--vacuum")) {
        err << kUsage;
        return 2;
    }
    const std::string& path = args[0];
    // Opening creates a missing file; maintenance of a database that is not there is a mistake
    // worth telling, not an empty file to leave behind.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        err << "No database file at " << path << "\n";
        return 1;
    }
    auto db = Database::open(path);
    if (!db.ok()) {
        err << db.error().message() << "\n";
        return 1;
    }
    if (args[1] == "--checkpoint") {
        Result<uint64_t> copied = db->with_locked_state([](Pager& pager, auto&) { return pager.checkpoint(); });
        if (!copied.ok()) {
            err << copied.error().message() << "\n";
            return 1;
        }
        out << "Checkpoint complete: " << *copied << " pages copied into " << path << "\n";
        return 0;
    }
    Result<uint64_t> copied = db->execute("VACUUM");
    if (!copied.ok()) {
        err << copied.error().message() << "\n";
        return 1;
    }
    out << "Vacuum complete: " << *copied << " pages copied into " << path << "\n";
    return 0;
}

}  // namespace quorvel::cli
