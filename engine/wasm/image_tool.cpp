// Native side of the module's image tests: writes database files the module must open and
// reads the files the module exported.
//
//   quorvel_image_tool write <path> [passphrase]      a database with a known table, as a file
//   quorvel_image_tool read <path> <sql> [passphrase] opens the file and prints query_json(sql)
//
// Without a passphrase, read opens the file as a database on disk; with one, through the image
// opener with that passphrase. Failures print the engine's text on stderr and exit 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int write_file(const std::string& path, std::optional<std::string> passphrase) {
    auto db = quorvel::Database::open_image({}, std::move(passphrase));
    if (!db.ok()) return fail(db.error().message());
    for (const char* sql : {
             "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, e VECTOR(2))",
             "INSERT INTO docs VALUES (1, 'written natively', [1,0]), (2, 'second row', [0,1])",
         }) {
        auto r = db->execute(sql);
        if (!r.ok()) return fail(r.error().message());
    }
    auto bytes = db->export_image();
    if (!bytes.ok()) return fail(bytes.error().message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return out.good() ? 0 : fail("could not write " + path);
}

int read_file(const std::string& path, const std::string& sql, std::optional<std::string> passphrase) {
    quorvel::Result<quorvel::Database> db = quorvel::EngineError::internal("not opened");
    if (passphrase) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("could not read " + path);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        db = quorvel::Database::open_image(bytes, std::move(passphrase));
    } else {
        db = quorvel::Database::open(path);
    }
    if (!db.ok()) return fail(db.error().message());
    auto json = db->query_json(sql);
    if (!json.ok()) return fail(json.error().message());
    std::printf("%s\n", json->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "write") {
        return write_file(args[1], args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    }
    if (args.size() >= 3 && args.size() <= 4 && args[0] == "read") {
        return read_file(args[1], args[2], args.size() == 4 ? std::optional<std::string>(args[3]) : std::nullopt);
    }
    return fail("usage: quorvel_image_tool write <path> [passphrase] | read <path> <sql> [passphrase]");
}
