/*
 * Small file helpers for pager tests: reading and rewriting whole files, setting the compressed
 * header byte, deriving credentials from a seed, finding text in raw bytes, recording a folder's
 * entries and producing a dead process id. read_file and write_file throw std::runtime_error
 * naming the path on failure, and mark_file_compressed and entries_of build on them, so a failed
 * step ends the test with that message.
 */
#include "pager/database_files_testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorvel::testing {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Reads the whole file through istreambuf_iterator, so an empty file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t gone_process_id() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<uint32_t>(child);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::map<std::string, std::string> entries_of(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        struct stat st {};
        // lstat rather than stat describes a link itself, not its target.
        if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot look at " + path);
        std::string& seen = entries[entry.path().filename().string()];
        if (S_ISLNK(st.st_mode)) {
            seen = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            std::vector<uint8_t> bytes = read_file(path);
            const size_t digest = std::hash<std::string>()(std::string(bytes.begin(), bytes.end()));
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits.
            seen = "file of mode " + std::to_string(st.st_mode & 07777) + ", " + std::to_string(bytes.size()) +
                   " bytes hashing to " + std::to_string(digest);
        } else {
            seen = S_ISDIR(st.st_mode) ? "folder" : "special file";
        }
    }
    return entries;
}

void mark_file_compressed(const std::string& db_path) {
    std::vector<uint8_t> bytes = read_file(db_path);
    if (bytes.size() < 100) throw std::runtime_error("no header in " + db_path);
    // Offset 81 is the compressed flag, outside the checksummed bytes 0..43, so the header still
    // parses after this change.
    bytes[81] = 1;
    write_file(db_path, bytes);
}

EncryptionCredentials test_credentials(uint8_t seed) {
    EncryptionCredentials c;
    for (size_t i = 0; i < c.key.size(); ++i) c.key[i] = static_cast<uint8_t>(seed * 131 + i * 17 + 1);
    for (size_t i = 0; i < c.salt.size(); ++i) c.salt[i] = static_cast<uint8_t>(seed + 0x40 + i);
    return c;
}

bool contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
    // An empty needle matches at the start, so it counts as found in any non-empty haystack.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }) != haystack.end();
}

}  // namespace quorvel::testing
